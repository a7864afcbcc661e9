#include "panel/ClipCardDelegate.h"

#include "panel/ClipCardPictures.h"
#include "panel/PanelFormat.h"
#include "panel/PanelStyle.h"

#include "platform/Clock.h"
#include "store/DataStore.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

namespace ClipCardLook
{
// The named system colours, in their light and dark variants.
QColor green()
{
    return PanelStyle::isDark() ? QColor(0x30, 0xD1, 0x58) : QColor(0x34, 0xC7, 0x59);
}
QColor indigo()
{
    return PanelStyle::isDark() ? QColor(0x5E, 0x5C, 0xE6) : QColor(0x58, 0x56, 0xD6);
}
QColor blue()
{
    return PanelStyle::isDark() ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x7A, 0xFF);
}
QColor red()
{
    return PanelStyle::isDark() ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
}
QColor gray()
{
    return QColor(0x8E, 0x8E, 0x93);
}
QColor controlBackground()
{
    return PanelStyle::isDark() ? QColor(0x3A, 0x3A, 0x3C) : QColor(0xFF, 0xFF, 0xFF);
}
QColor textBackground()
{
    return PanelStyle::isDark() ? QColor(0x1E, 0x1E, 0x1E) : QColor(0xFF, 0xFF, 0xFF);
}
QString css(const QColor &color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha());
}
} // namespace ClipCardLook

namespace
{

// Height of the inline editor: its text box and its row of buttons.
constexpr int editorMinHeight = 80;
constexpr int editorButtonsHeight = 24;
// Painted cards kept, in bytes: a whole panel of cards at the usual pixel ratios.
constexpr qint64 maxCachedBytes = 64ll * 1024 * 1024;
// Clips whose heights are kept: a few full lists of the grid.
constexpr qsizetype maxMeasured = 4096;
// Sizes kept for one clip.
constexpr qsizetype maxSizesKept = 2;
// Steps of the shadow around a card at rest.
constexpr int restingShadow = 2;

// One step of a card's shadow: the band between the tile and a rectangle `i` larger, made
// with the odd-even rule (cheaper than subtracting paths).
QPainterPath shadowRing(const QRectF &tile, int i)
{
    QPainterPath ring;
    ring.setFillRule(Qt::OddEvenFill);
    ring.addRoundedRect(tile.adjusted(-i, -i + 1, i, i + 1), ClipCardDelegate::cornerRadius + i,
                        ClipCardDelegate::cornerRadius + i);
    ring.addRoundedRect(tile, ClipCardDelegate::cornerRadius, ClipCardDelegate::cornerRadius);
    return ring;
}

void strokeBorder(QPainter &painter, const QRectF &tile, bool selected)
{
    painter.setBrush(Qt::NoBrush);
    if (selected) {
        painter.setPen(QPen(PanelStyle::accent(), 2));
        painter.drawRoundedRect(tile.adjusted(1, 1, -1, -1), ClipCardDelegate::cornerRadius - 1,
                                ClipCardDelegate::cornerRadius - 1);
    } else {
        painter.setPen(QPen(PanelStyle::quaternary(), 0.5));
        painter.drawRoundedRect(tile.adjusted(0.25, 0.25, -0.25, -0.25), ClipCardDelegate::cornerRadius,
                                ClipCardDelegate::cornerRadius);
    }
}

bool isWhole(qreal value)
{
    return qFuzzyCompare(value, qreal(qRound(value)));
}

} // namespace

ClipCardDelegate::ClipCardDelegate(DataStore &store, ClipCardPictures &pictures, platform::Clock &clock,
                                   std::function<QIcon(const QString &)> appIcon)
    : m_store(store), m_pictures(pictures), m_clock(clock), m_appIcon(std::move(appIcon))
{
}

QString ClipCardDelegate::accessibilityLabel(const ClipItem &item)
{
    const QString app = item.sourceAppName().value_or(QStringLiteral("Unknown"));
    const auto metadata = PanelFormat::metadataDictionary(item);
    switch (item.category()) {
    case ContentCategory::code:
        return QStringLiteral("Code from ") + app;
    case ContentCategory::link:
        return QStringLiteral("Link from ") + app + QStringLiteral(": ") +
               PanelFormat::textStart(item.linkDomain().value_or(item.plainTextPreview().value_or(QString())),
                                      PanelFormat::lineLimit);
    case ContentCategory::image:
        return QStringLiteral("Image from ") + app;
    case ContentCategory::file:
        if (metadata.contains(QStringLiteral("fileCount")))
            return metadata.value(QStringLiteral("fileCount")) + QStringLiteral(" files from ") + app;
        return QStringLiteral("File: ") + metadata.value(QStringLiteral("fileName"), QStringLiteral("unknown"));
    case ContentCategory::color:
        return QStringLiteral("Color ") + item.colorHex().value_or(QString());
    case ContentCategory::design:
        return QStringLiteral("Design from ") + app;
    case ContentCategory::text:
        break;
    }
    // The first 100 characters as the reader sees them: a cut never splits one.
    const QString text = item.plainTextPreview().value_or(QString());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int end = 0;
    for (int n = 0; n < 100 && finder.toNextBoundary() != -1; ++n)
        end = int(finder.position());
    return QStringLiteral("Text from ") + app + QStringLiteral(": ") + text.left(end);
}

void ClipCardDelegate::clearCache() const
{
    m_contents.clear();
    m_contentOrder.clear();
    m_cachedKeysOf.clear();
    m_cachedBytes = 0;
    m_heights.clear();
}

void ClipCardDelegate::dropCached(const QString &key) const
{
    m_contentOrder.removeOne(key);
    const auto found = m_contents.constFind(key);
    if (found == m_contents.constEnd())
        return;
    m_cachedBytes -= qint64(found->width()) * found->height() * 4;
    m_contents.erase(found);
}

void ClipCardDelegate::keepCachedOnly(const QSet<QUuid> &ids) const
{
    for (auto it = m_cachedKeysOf.begin(); it != m_cachedKeysOf.end();) {
        if (ids.contains(it.key())) {
            ++it;
            continue;
        }
        for (const QString &key : std::as_const(it.value()))
            dropCached(key);
        it = m_cachedKeysOf.erase(it);
    }
}

// Stroking a rounded border costs more than the rest of a kept card; its corners are the same
// at any size and its edges straight, so a card at rest on whole pixels gets it pieced
// together from a small one painted once. A thin stroke spills a pixel past the tile: the
// small one keeps that pixel too.
bool ClipCardDelegate::paintKeptBorder(QPainter &painter, const QRectF &tile, bool selected, qreal dpr) const
{
    constexpr int margin = cornerRadius + 1;
    constexpr int pad = 1;
    constexpr int side = 2 * margin + 1;
    const QTransform world = painter.worldTransform();
    if (world.type() > QTransform::TxTranslate || !isWhole(world.dx()) || !isWhole(world.dy()) || !isWhole(dpr) ||
        !isWhole(tile.x()) || !isWhole(tile.y()) || !isWhole(tile.width()) || !isWhole(tile.height()) ||
        tile.width() <= 2 * margin || tile.height() <= 2 * margin)
        return false;
    Border &border = m_borders[selected ? 1 : 0];
    const QColor colour = selected ? PanelStyle::accent() : PanelStyle::quaternary();
    const int scale = qRound(dpr);
    if (border.corners.isNull() || border.colour != colour || border.corners.devicePixelRatio() != scale) {
        border.corners = QPixmap(QSize(side + 2 * pad, side + 2 * pad) * scale);
        border.corners.setDevicePixelRatio(scale);
        border.corners.fill(Qt::transparent);
        QPainter p(&border.corners);
        p.setRenderHint(QPainter::Antialiasing);
        strokeBorder(p, QRectF(pad, pad, side, side), selected);
        border.colour = colour;
    }
    const QRect t = tile.toRect();
    const int w = t.width() - 2 * margin;
    const int h = t.height() - 2 * margin;
    const int right = t.right() + 1 - margin;
    const int bottom = t.bottom() + 1 - margin;
    const int edge = margin + pad; // a corner piece, spill included
    const int far = pad + margin + 1;
    const auto piece = [&](int x, int y, int width, int height, int sx, int sy, int sw, int sh) {
        painter.drawPixmap(QRect(x, y, width, height), border.corners,
                           QRect(sx * scale, sy * scale, sw * scale, sh * scale));
    };
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    piece(t.x() - pad, t.y() - pad, edge, edge, 0, 0, edge, edge);
    piece(right, t.y() - pad, edge, edge, far, 0, edge, edge);
    piece(t.x() - pad, bottom, edge, edge, 0, far, edge, edge);
    piece(right, bottom, edge, edge, far, far, edge, edge);
    piece(t.x() + margin, t.y() - pad, w, edge, pad + margin, 0, 1, edge);
    piece(t.x() + margin, bottom, w, edge, pad + margin, far, 1, edge);
    piece(t.x() - pad, t.y() + margin, edge, h, 0, pad + margin, edge, 1);
    piece(right, t.y() + margin, edge, h, far, pad + margin, edge, 1);
    return true;
}

int ClipCardDelegate::editorHeight()
{
    return padding + editorMinHeight + 8 + editorButtonsHeight + padding;
}

int ClipCardDelegate::height(const ClipItem &item, int width, qreal devicePixelRatio) const
{
    const std::optional<QUuid> id = item.optionalId();
    if (id) {
        for (const Measured &known : m_heights.value(*id)) {
            if (known.width == width && known.devicePixelRatio == devicePixelRatio)
                return known.height;
        }
    }
    const int height = qCeil(walk(nullptr, QRectF(0, 0, width, 0), item, devicePixelRatio));
    if (id) {
        if (m_heights.size() >= maxMeasured && !m_heights.contains(*id))
            m_heights.clear();
        QList<Measured> &sizes = m_heights[*id];
        if (sizes.size() >= maxSizesKept)
            sizes.removeFirst();
        sizes.append(Measured{width, devicePixelRatio, height});
    }
    return height;
}

void ClipCardDelegate::paint(QPainter &painter, const QRectF &rect, const ClipItem &item, bool selected,
                             qreal lift) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF tile = rect;
    const bool hovered = lift > 0;
    if (hovered) {
        // The lift: scaled about the centre.
        const QPointF c = rect.center();
        const qreal scale = 1.0 + (hoverScale - 1.0) * lift;
        painter.translate(c);
        painter.scale(scale, scale);
        painter.translate(-c);
    }
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    if (hovered) {
        // The deeper shadow of the lifted card, outside the translucent tile.
        painter.setPen(Qt::NoPen);
        const int extra = qRound(2 * lift);
        for (int i = restingShadow + extra; i > restingShadow; --i) {
            painter.fillPath(shadowRing(tile, i), QColor(0, 0, 0, 10));
        }
    }
    // Shadow, tile and content are painted once and kept: a scrolling frame only copies them.
    const QString age = QLatin1Char('|') + ageText(item);
    const QString key = item.id().toString() + QLatin1Char('|') + QString::number(tile.width()) + QLatin1Char('x') +
                        QString::number(tile.height()) + QLatin1Char('@') + QString::number(dpr) + age;
    auto cached = m_contents.constFind(key);
    if (cached == m_contents.constEnd()) {
        // A card painted before at another age is stale now, and a third size is not kept.
        QList<QString> &keys = m_cachedKeysOf[item.id()];
        keys.removeIf([&](const QString &before) {
            const bool drop = !before.endsWith(age);
            if (drop)
                dropCached(before);
            return drop;
        });
        while (keys.size() >= maxSizesKept)
            dropCached(keys.takeFirst());
        const QSizeF outer = tile.size() + QSizeF(2 * restingShadow, 2 * restingShadow + 1);
        QPixmap base(QSize(qCeil(outer.width() * dpr), qCeil(outer.height() * dpr)));
        base.setDevicePixelRatio(dpr);
        base.fill(Qt::transparent);
        {
            QPainter p(&base);
            p.setRenderHint(QPainter::Antialiasing);
            const QRectF local(QPointF(restingShadow, restingShadow), tile.size());
            QPainterPath shape;
            shape.addRoundedRect(local, cornerRadius, cornerRadius);
            p.setPen(Qt::NoPen);
            for (int i = restingShadow; i >= 1; --i) {
                p.fillPath(shadowRing(local, i), QColor(0, 0, 0, 6));
            }
            QColor fill = ClipCardLook::controlBackground();
            fill.setAlphaF(0.5f);
            p.fillPath(shape, fill);
            p.setClipPath(shape);
            walk(&p, local, item, dpr);
            // The border at rest goes with it; a selected card's is drawn over it each time.
            p.setClipping(false);
            strokeBorder(p, local, false);
        }
        const qint64 bytes = qint64(base.width()) * base.height() * 4;
        while (!m_contentOrder.isEmpty() && m_cachedBytes + bytes > maxCachedBytes)
            dropCached(m_contentOrder.first());
        m_contentOrder.append(key);
        m_cachedBytes += bytes;
        m_cachedKeysOf[item.id()].append(key);
        cached = m_contents.insert(key, base);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, hovered);
    painter.drawPixmap(tile.topLeft() - QPointF(restingShadow, restingShadow), *cached);

    // The border at rest came with the kept card.
    if (selected && (hovered || !paintKeptBorder(painter, tile, true, dpr)))
        strokeBorder(painter, tile, true);
    if (item.isPinned()) {
        const QRectF star(tile.right() - 6 - 12, tile.top() + 6, 12, 12);
        PanelStyle::paintSymbol(painter, star, QStringLiteral("star.fill"), PanelStyle::yellow(), 10);
    }
    painter.restore();
}
