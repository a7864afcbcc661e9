#include "PanelStyle.h"

#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace PanelStyle {

QColor accent()
{
    return QColor(0x00, 0x7A, 0xFF);
}

QColor primary(qreal opacity)
{
    return QColor(0, 0, 0, qRound(255 * 0.85 * opacity));
}

QColor secondary()
{
    return QColor(0, 0, 0, qRound(255 * 0.50));
}

QColor tertiary()
{
    return QColor(0, 0, 0, qRound(255 * 0.26));
}

QColor quaternary()
{
    return QColor(0, 0, 0, qRound(255 * 0.10));
}

QColor yellow()
{
    return QColor(0xFF, 0xCC, 0x00);
}

QColor orange()
{
    return QColor(0xFF, 0x95, 0x00);
}

QColor windowBackground()
{
    return QColor(0xEC, 0xEC, 0xEE);
}

QFont font(qreal pixelSize, QFont::Weight weight, bool monospaced)
{
    QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(weight);
    return f;
}

QPixmap symbolPixmap(const QString &name, const QColor &color, int pixelSize, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const QString key =
        name + QLatin1Char('|') + color.name(QColor::HexArgb) + QLatin1Char('|') + QString::number(pixelSize) +
        QLatin1Char('|') + QString::number(devicePixelRatio);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    const int side = qMax(1, qRound(pixelSize * devicePixelRatio));
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
    if (renderer.isValid()) {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(pixmap.rect(), color);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, pixmap);
    return pixmap;
}

void paintSymbol(QPainter &painter, const QRectF &box, const QString &name, const QColor &color, qreal pixelSize)
{
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = symbolPixmap(name, color, qRound(pixelSize), dpr);
    const QSizeF size(pixelSize, pixelSize);
    painter.drawPixmap(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), pixmap,
                       QRectF(pixmap.rect()));
}

} // namespace PanelStyle
