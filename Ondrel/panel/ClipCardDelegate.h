#pragma once

#include "store/ClipItem.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QSet>
#include <QUuid>

#include <functional>

class ClipCardPictures;
class DataStore;
class QPainter;

namespace platform
{
class Clock;
}

// Named colours the cards and the detail pane use besides the panel's own.
namespace ClipCardLook
{
QColor green();
QColor indigo();
QColor blue();
QColor red();
QColor gray();
QColor controlBackground();
QColor textBackground();
// A colour as a style sheet writes it.
QString css(const QColor &color);
} // namespace ClipCardLook

// Paints one clip as a card of the grid, by its category: the tile, its border, the star of
// a favourite and the body with its footer. The same walk through a card's elements gives
// its height, so what is measured is what is painted. Cards are painted, never built.
class ClipCardDelegate
{
public:
    static constexpr int cornerRadius = 10;
    static constexpr int padding = 12;
    static constexpr qreal hoverScale = 1.02;

    ClipCardDelegate(DataStore &store, ClipCardPictures &pictures, platform::Clock &clock,
                     std::function<QIcon(const QString &)> appIcon = {});

    // Height of the card at `width`, with the grid's sizes.
    int height(const ClipItem &item, int width, qreal devicePixelRatio) const;
    // `lift` runs from 0 to 1 as the pointer's hover takes effect.
    void paint(QPainter &painter, const QRectF &rect, const ClipItem &item, bool selected, qreal lift) const;
    // Height of the card while its inline editor replaces the content.
    static int editorHeight();
    // What assistive technologies say of the card.
    static QString accessibilityLabel(const ClipItem &item);
    static QString accessibilityHint() { return QStringLiteral("Double-click to paste"); }
    // Painted cards and heights are kept between frames and lists (scrolling and typing a
    // search show the same cards again), each card until its age reads otherwise; drop them
    // whenever the clips or their pictures may have changed.
    void clearCache() const;
    // Drops the painted cards of every clip but these (a hidden grid keeps those in view).
    void keepCachedOnly(const QSet<QUuid> &ids) const;

private:
    qreal walk(QPainter *painter, const QRectF &rect, const ClipItem &item, qreal devicePixelRatio) const;
    qreal textBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const;
    qreal codeBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const;
    qreal linkBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const;
    qreal imageBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const;
    qreal fileBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const;
    qreal colorBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const;
    qreal designBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const;
    qreal footer(QPainter *p, qreal x, qreal y, qreal width, const ClipItem &item) const;
    QString ageText(const ClipItem &item) const;
    void dropCached(const QString &key) const;
    bool paintKeptBorder(QPainter &painter, const QRectF &tile, bool selected, qreal dpr) const;

    DataStore &m_store;
    ClipCardPictures &m_pictures;
    platform::Clock &m_clock;
    std::function<QIcon(const QString &)> m_appIcon;
    mutable QHash<QString, QPixmap> m_contents;
    mutable QList<QString> m_contentOrder;
    mutable qint64 m_cachedBytes = 0;
    // The cards kept for each clip, newest last: two, as a list with a scroll bar and one
    // without lay a clip out at two widths.
    mutable QHash<QUuid, QList<QString>> m_cachedKeysOf;
    struct Measured {
        int width = 0;
        qreal devicePixelRatio = 0;
        int height = 0;
    };
    mutable QHash<QUuid, QList<Measured>> m_heights;
    struct Border {
        QPixmap corners; // the four corners around one pixel of each edge
        QColor colour;
    };
    mutable Border m_borders[2]; // at rest, selected
};

// Wrapped text cut after `maxLines` (0: no limit), the last line ending in an ellipsis when
// cut. Paints when `painter` is set; gives the height either way.
qreal paintWrappedText(QPainter *painter, const QRectF &area, const QString &text, const QFont &font,
                       const QColor &color, int maxLines);
