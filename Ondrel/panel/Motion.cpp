/*
 * Keeps one process-wide reduced-motion flag and routes every animation through duration(), which
 * returns zero when the flag is set or when Qt's test mode is on. The flag is set directly by
 * setReduceMotion, or later by the desktop settings portal's reply to followDesktopSetting.
 * Because that reply is asynchronous, animations started before it arrives still use the previous
 * flag. With a zero duration, animate and animateValue apply the end value synchronously and
 * return null. Otherwise they create a self-deleting animation parented to the target or owner.
 */
#include "panel/Motion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPropertyAnimation>
#include <QStandardPaths>
#include <QVariantAnimation>

namespace Motion
{

namespace
{
bool s_reduce = false;

// Peels off at most three layers of QDBusVariant until a bool appears. It returns false and leaves
// *out untouched when none is found, as with a string reply.
bool unwrapBool(QVariant value, bool *out)
{
    // The portal nests the value in one or two variants.
    for (int i = 0; i < 3 && value.canConvert<QDBusVariant>() && value.typeId() != QMetaType::Bool; ++i)
        value = value.value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Bool)
        return false;
    *out = value.toBool();
    return true;
}
} // namespace

void setReduceMotion(bool reduce)
{
    s_reduce = reduce;
}

void followDesktopSetting()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
    // The call does not block; the watcher schedules its own deletion once the finished signal
    // runs.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        // If the reply is an error, has no arguments or holds no bool, s_reduce is never assigned
        // and keeps its earlier value.
        bool enabled = true;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
            unwrapBool(reply.arguments().constFirst(), &enabled))
            s_reduce = !enabled;
    });
}

int duration(int ms)
{
    if (s_reduce || QStandardPaths::isTestModeEnabled())
        return 0;
    return ms;
}

QObject *animate(QObject *target, const QByteArray &property, const QVariant &end, int ms, QEasingCurve::Type curve,
                 std::function<void()> done)
{
    const int length = duration(ms);
    // On this path the property is set and done runs before animate returns, so a caller cannot
    // rely on done firing later.
    if (length == 0) {
        target->setProperty(property.constData(), end);
        if (done)
            done();
        return nullptr;
    }
    // Parenting to the target ties the animation's lifetime to it, and DeleteWhenStopped frees it
    // once it finishes.
    auto *animation = new QPropertyAnimation(target, property, target);
    animation->setDuration(length);
    animation->setEasingCurve(curve);
    animation->setEndValue(end);
    // The target is the connection's context, so done is not called after the target has been
    // destroyed.
    if (done)
        QObject::connect(animation, &QPropertyAnimation::finished, target, std::move(done));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

QObject *animateValue(QObject *owner, qreal from, qreal to, int ms, QEasingCurve::Type curve,
                      std::function<void(qreal)> step)
{
    const int length = duration(ms);
    if (length == 0) {
        step(to);
        return nullptr;
    }
    auto *animation = new QVariantAnimation(owner);
    animation->setDuration(length);
    animation->setEasingCurve(curve);
    animation->setStartValue(from);
    animation->setEndValue(to);
    // With owner as context, step stops receiving values once owner is destroyed; each QVariant
    // frame is converted to qreal.
    QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                     [step = std::move(step)](const QVariant &value) { step(value.toReal()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

} // namespace Motion
