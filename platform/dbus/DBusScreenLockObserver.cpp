/*
 * Reports a screen lock when a screen saver service on the given bus signals ActiveChanged(true).
 * start() watches owner changes of each name in screenSaverNames(), subscribes to the signal from
 * any sender and path, and asks each current owner without waiting. Both answers fill m_owners,
 * and activeChanged() drops signals whose sender differs from the recorded owner. An answer to the
 * owner query is used only when no owner change was recorded first.
 */
#include "platform/dbus/DBusScreenLockObserver.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcScreenLock, "com.morvane.clipboard.ScreenLock")

namespace platform
{

DBusScreenLockObserver::DBusScreenLockObserver(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_bus(std::move(bus))
{
}

DBusScreenLockObserver::~DBusScreenLockObserver() = default;

const QStringList &DBusScreenLockObserver::screenSaverNames()
{
    static const QStringList names{QStringLiteral("org.freedesktop.ScreenSaver"),
                                   QStringLiteral("org.gnome.ScreenSaver")};
    return names;
}

void DBusScreenLockObserver::start()
{
    // m_started is set before the bus check, so a later call does not retry a start() made on a
    // disconnected bus.
    if (m_started)
        return;
    m_started = true;
    if (!m_bus.isConnected()) {
        qCWarning(lcScreenLock, "No session bus: screen locks are not seen");
        return;
    }
    m_watcher = new QDBusServiceWatcher(this);
    m_watcher->setConnection(m_bus);
    m_watcher->setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
    for (const QString &name : screenSaverNames()) {
        m_watcher->addWatchedService(name);
        // Any object path: desktops publish the interface at different paths.
        if (!m_bus.connect(QString(), QString(), name, QStringLiteral("ActiveChanged"), this,
                           SLOT(activeChanged(bool, QDBusMessage))))
            qCWarning(lcScreenLock, "Cannot listen to %s.ActiveChanged", qPrintable(name));
        askOwner(name);
    }
    // A lost name arrives with an empty new owner, which activeChanged() then treats as no owner.
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &name, const QString &, const QString &newOwner) { setOwner(name, newOwner); });
}

void DBusScreenLockObserver::askOwner(const QString &name)
{
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"))
        << name;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, name](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        // GetNameOwner fails when the name has no owner, and nothing is recorded then.
        const QDBusPendingReply<QString> reply = *w;
        // An owner change seen meanwhile is newer than this answer.
        if (!reply.isError() && !m_owners.contains(name))
            setOwner(name, reply.value());
    });
}

void DBusScreenLockObserver::setOwner(const QString &name, const QString &owner)
{
    m_owners.insert(name, owner);
}

void DBusScreenLockObserver::activeChanged(bool active, const QDBusMessage &message)
{
    // The signal was subscribed with the well-known name as its interface, so that name is also
    // the key into m_owners.
    const QString name = message.interface();
    const QString owner = m_owners.value(name);
    if (owner.isEmpty() || message.service() != owner) {
        qCWarning(lcScreenLock, "Ignored %s.ActiveChanged from %s, which does not own that name", qPrintable(name),
                  qPrintable(message.service()));
        return;
    }
    // Only a lock is reported; ActiveChanged(false) is ignored.
    if (active)
        screenLocked();
}

} // namespace platform
