/*
 * Holds the panel's light or dark appearance in one file-wide flag, and derives each colour from
 * it at the moment of the call, so a widget takes on a new appearance when it next repaints.
 * followDesktopAppearance asks the desktop settings portal once over the session bus, and changes
 * the flag only when a usable reply arrives. The label colours are black or white with an alpha.
 * Symbols are rendered from bundled SVGs, tinted with one colour, and cached per name, colour,
 * size and pixel ratio.
 */
#include "panel/PanelStyle.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace PanelStyle
{

namespace
{

bool s_dark = false;

// Black in light mode and white in dark, with alpha scaled to 0..255: primary() at full opacity
// passes 0.85, so the alpha is qRound(216.75) = 217.
QColor label(qreal alpha)
{
    const int v = s_dark ? 255 : 0;
    return QColor(v, v, v, qRound(255 * alpha));
}

} // namespace

bool isDark()
{
    return s_dark;
}

void setDark(bool dark)
{
    s_dark = dark;
}

void followDesktopAppearance()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call));
    // The watcher is its own context and deletes itself later. A failed call, an error reply or an
    // empty argument list leaves the appearance as it was.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return;
        QVariant value = reply.arguments().constFirst();
        // The portal nests the value in one or two variants; 1 means "prefer dark".
        for (int i = 0; i < 3 && value.canConvert<QDBusVariant>() && value.typeId() != QMetaType::UInt; ++i)
            value = value.value<QDBusVariant>().variant();
        // A value that is still not unsigned after three unwrappings is ignored; any unsigned
        // value other than 1 gives light.
        if (value.typeId() == QMetaType::UInt)
            s_dark = value.toUInt() == 1;
    });
}

QColor accent()
{
    return s_dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x7A, 0xFF);
}

QColor primary(qreal opacity)
{
    return label(0.85 * opacity);
}

QColor secondary()
{
    return label(s_dark ? 0.55 : 0.50);
}

QColor tertiary()
{
    return label(0.26);
}

QColor quaternary()
{
    return label(0.10);
}

QColor yellow()
{
    return s_dark ? QColor(0xFF, 0xD6, 0x0A) : QColor(0xFF, 0xCC, 0x00);
}

QColor orange()
{
    return s_dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xFF, 0x95, 0x00);
}

QColor windowBackground()
{
    return s_dark ? QColor(0x24, 0x24, 0x27) : QColor(0xEC, 0xEC, 0xEE);
}

QColor separator(qreal opacity)
{
    return label(0.10 * opacity);
}

QColor material(qreal strength)
{
    return s_dark ? QColor(255, 255, 255, qRound(20 * strength)) : QColor(255, 255, 255, qRound(150 * strength));
}

QFont font(qreal pixelSize, QFont::Weight weight, bool monospaced)
{
    QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    // Rounded and kept at least 1, so a size of 0.4 still gives a 1-pixel font.
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(weight);
    return f;
}

QPixmap symbolPixmap(const QString &name, const QColor &color, int pixelSize, qreal devicePixelRatio)
{
    // One process-wide cache that is never cleared: each distinct name, colour, size and ratio
    // keeps its pixmap for the rest of the run.
    static QHash<QString, QPixmap> cache;
    const QString key = name + QLatin1Char('|') + color.name(QColor::HexArgb) + QLatin1Char('|') +
                        QString::number(pixelSize) + QLatin1Char('|') + QString::number(devicePixelRatio);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    // Rendered in device pixels: 13 logical pixels at ratio 2 give a 26-pixel square, which is
    // marked with that ratio below so that it paints at 13 logical pixels.
    const int side = qMax(1, qRound(pixelSize * devicePixelRatio));
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
    // A missing or unreadable SVG leaves a transparent square, which is cached like any other.
    if (renderer.isValid()) {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p);
        // SourceIn keeps only the alpha of what the SVG drew and replaces its colours, so every
        // symbol comes out as a flat tint of `color`.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(pixmap.rect(), color);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, pixmap);
    return pixmap;
}

void paintSymbol(QPainter &painter, const QRectF &box, const QString &name, const QColor &color, qreal pixelSize)
{
    // A painter without a device falls back to ratio 1. The pixmap is built at the rounded size
    // but drawn into the unrounded square, so a size of 12.5 draws a 13-pixel pixmap into 12.5
    // logical pixels.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = symbolPixmap(name, color, qRound(pixelSize), dpr);
    const QSizeF size(pixelSize, pixelSize);
    painter.drawPixmap(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), pixmap,
                       QRectF(pixmap.rect()));
}

} // namespace PanelStyle
