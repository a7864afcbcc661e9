/*
 * Paints each clip row from the model without widgets: a rounded box tinted by selection or hover
 * level, the category symbol at the left, a star at the right for a pinned clip, then an elided
 * preview line over a meta line of source, separator and age. Cached texts come through the
 * model's roles; selection and hover come from SelectedRole and HoveredRole.
 */
#include "panel/ClipRowDelegate.h"

#include "panel/ClipListModel.h"
#include "panel/PanelFormat.h"
#include "panel/PanelStyle.h"

#include <QPainter>
#include <QPainterPath>

namespace
{

constexpr int kIconBox = 24;
constexpr qreal kIconSize = 14;
constexpr qreal kStarSize = 9;
constexpr int kStackSpacing = 10;
constexpr int kLineSpacing = 2;
constexpr int kMetaSpacing = 4;
constexpr qreal kRadius = 4;

} // namespace

ClipRowDelegate::ClipRowDelegate(ClipListModel &model, QObject *parent) : QStyledItemDelegate(parent), m_model(model) {}

QSize ClipRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // Every row is one height, 52 + 2 = 54 pixels, and as wide as the view offers.
    return QSize(option.rect.width(), rowHeight + rowSpacing);
}

void ClipRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const ClipItemPtr clip = m_model.clipAt(index.row());
    if (!clip)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Inset by outerPadding at the sides and half of rowSpacing above and below, so neighbouring
    // boxes are rowSpacing apart: a 54-pixel slot holds a 52-pixel box.
    const QRectF row = QRectF(option.rect).adjusted(outerPadding, rowSpacing / 2.0, -outerPadding, -rowSpacing / 2.0);
    QPainterPath shape;
    shape.addRoundedRect(row, kRadius, kRadius);
    const bool selected = index.data(ClipListModel::SelectedRole).toBool();
    // Selection wins: a selected row shows no hover tint.
    if (selected) {
        QColor fill = PanelStyle::accent();
        fill.setAlphaF(0.15f);
        painter->fillPath(shape, fill);
        QColor border = PanelStyle::accent();
        border.setAlphaF(0.40f);
        QPainterPath inner;
        // Inset by half a pixel so the one-pixel pen lies inside the filled box.
        inner.addRoundedRect(row.adjusted(0.5, 0.5, -0.5, -0.5), kRadius - 0.5, kRadius - 0.5);
        painter->setPen(QPen(border, 1));
        painter->drawPath(inner);
    } else if (const qreal hover = index.data(ClipListModel::HoveredRole).toReal(); hover > 0) {
        // Scaled by the hover level, so the tint follows the model's fade and vanishes at 0.
        painter->fillPath(shape, PanelStyle::primary(0.04 / 0.85 * hover));
    }

    qreal x = row.left() + innerPadding;
    qreal right = row.right() - innerPadding;
    const ContentCategory category = clip->category();
    PanelStyle::paintSymbol(*painter, QRectF(x, row.center().y() - kIconBox / 2.0, kIconBox, kIconBox),
                            categoryIcon(category), categoryColor(category), kIconSize);
    x += kIconBox + kStackSpacing;
    if (clip->isPinned()) {
        PanelStyle::paintSymbol(*painter,
                                QRectF(right - kStarSize, row.center().y() - kStarSize / 2, kStarSize, kStarSize),
                                QStringLiteral("star.fill"), PanelStyle::yellow(), kStarSize);
        // The preview and meta lines stop before the star and its spacing.
        right -= kStarSize + kStackSpacing;
    }
    // Clamped so a very narrow row gets no negative text width.
    const qreal width = std::max<qreal>(0, right - x);

    const QFont previewFont = PanelStyle::font(13);
    const QFont metaFont = PanelStyle::font(10);
    const QFontMetricsF previewMetrics(previewFont);
    const QFontMetricsF metaMetrics(metaFont);
    const qreal blockHeight = previewMetrics.height() + kLineSpacing + metaMetrics.height();
    // Both lines are centred together as one block in the row.
    qreal y = row.center().y() - blockHeight / 2;

    painter->setFont(previewFont);
    painter->setPen(PanelStyle::primary());
    const QString preview = index.data(ClipListModel::PreviewRole).toString();
    painter->drawText(QRectF(x, y, width, previewMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      PanelFormat::elidedLine(previewMetrics, preview, width));
    y += previewMetrics.height() + kLineSpacing;

    painter->setFont(metaFont);
    qreal mx = x;
    const qreal metaRight = x + width;
    auto drawMeta = [&](const QString &text, const QColor &color) {
        // Once the line is full, the remaining parts are skipped.
        if (mx >= metaRight)
            return;
        const QString shown = PanelFormat::elidedLine(metaMetrics, text, metaRight - mx);
        painter->setPen(color);
        painter->drawText(QRectF(mx, y, metaRight - mx, metaMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        // Advances by the elided text actually drawn, so the next part follows it.
        mx += metaMetrics.horizontalAdvance(shown) + kMetaSpacing;
    };
    const QString source = index.data(ClipListModel::SourceAppRole).toString();
    if (!source.isEmpty())
        drawMeta(source, PanelStyle::tertiary());
    drawMeta(QStringLiteral("\u00B7"), PanelStyle::quaternary());
    drawMeta(index.data(ClipListModel::AgeRole).toString(), PanelStyle::tertiary());
    painter->restore();
}
