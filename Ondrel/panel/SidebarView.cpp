/*
 * Builds the sidebar's filter column: a scroll area whose rows are rebuilt from the store and the
 * panel state whenever the filters or the counts change. Each SidebarRow paints itself from a
 * Content value, fades a hover level with an animation, and emits clicked on a left release inside
 * it. The view wires each click to a toggle on the state, and the state's signals then trigger the
 * rebuild that shows the new selection. A factory, installed when the first row is built, gives
 * screen readers a selectable button for each row.
 */
#include "panel/SidebarView.h"

#include "panel/FloatingPanelState.h"
#include "panel/Motion.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"

#include "store/DataStore.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace
{

// Sizes in logical pixels: a row's rounded box is inset kOuterPadding from each side, and its
// contents sit a further kInnerPadding inside it.
constexpr int kRowHeight = 28;
constexpr int kOuterPadding = 8;
constexpr int kInnerPadding = 8;
constexpr int kSpacing = 8;
constexpr qreal kRadius = 4;

struct CategoryRow {
    ContentCategory category;
    const char *label;
};
// The category rows in the order they are shown, each with its label.
constexpr CategoryRow kCategoryRows[] = {
    {ContentCategory::text, "Text"},    {ContentCategory::code, "Code"},  {ContentCategory::link, "Links"},
    {ContentCategory::image, "Images"}, {ContentCategory::file, "Files"}, {ContentCategory::color, "Colors"},
};

} // namespace

// A row reads as a button with its label and count, selected while its filter is on.
class SidebarRowAccessible : public QAccessibleWidget
{
public:
    explicit SidebarRowAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Button) {}
    // The cast holds because the factory makes this interface only for objects whose class name is
    // SidebarRow.
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = static_cast<SidebarRow *>(widget())->content().isSelected;
        return s;
    }
};

// Answers only for SidebarRow widgets; returning nullptr leaves every other object to Qt's other
// factories.
QAccessibleInterface *sidebarRowAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("SidebarRow") && object && object->isWidgetType())
        return new SidebarRowAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

SidebarRow::SidebarRow(QWidget *parent) : QWidget(parent)
{
    // Installed once per process, on the first row built, through a static initialised by a
    // lambda.
    static const bool installed = [] {
        QAccessible::installFactory(sidebarRowAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setFixedHeight(kRowHeight);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
}

void SidebarRow::setContent(const Content &content)
{
    m_content = content;
    // Read as, for example, "Text, 12 items"; a row without a count reads "0 items".
    setAccessibleName(content.label + QStringLiteral(", ") + QString::number(content.count.value_or(0)) +
                      QStringLiteral(" items"));
    update();
}

void SidebarRow::setHoverLevel(qreal level)
{
    m_hoverLevel = level;
    update();
}

void SidebarRow::fadeHover(qreal to)
{
    // Any running fade is deleted first, so the new one starts from the current level and two
    // animations never drive it together; with no fade running, a null pointer is deleted, which
    // does nothing.
    delete m_hoverAnimation.data();
    m_hoverAnimation = Motion::animateValue(this, m_hoverLevel, to, Motion::hoverMs, QEasingCurve::InOutQuad,
                                            [this](qreal level) { setHoverLevel(level); });
}

void SidebarRow::clearHover()
{
    // Stops the fade and drops the level to 0 at once, with no animation.
    delete m_hoverAnimation.data();
    m_hovering = false;
    setHoverLevel(0);
}

void SidebarRow::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    fadeHover(1.0);
    QWidget::enterEvent(event);
}

void SidebarRow::leaveEvent(QEvent *event)
{
    m_hovering = false;
    fadeHover(0.0);
    QWidget::leaveEvent(event);
}

void SidebarRow::mousePressEvent(QMouseEvent *event)
{
    // Taken here, so the press does not reach the window and start moving it.
    event->accept();
}

void SidebarRow::mouseReleaseEvent(QMouseEvent *event)
{
    // A release outside the row, for instance after dragging off it, emits nothing, so moving away
    // cancels a press.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
    QWidget::mouseReleaseEvent(event);
}

void SidebarRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The box leaves 8 pixels on each side, so on a 220-pixel row it runs from 8 to 212.
    const QRectF box = QRectF(rect()).adjusted(kOuterPadding, 0, -kOuterPadding, 0);
    QPainterPath shape;
    shape.addRoundedRect(box, kRadius, kRadius);
    // Selection wins over hover. primary() multiplies its argument by 0.85, so dividing by 0.85
    // here gives a fill at alpha 0.05 at full hover, which is 13 of 255.
    const bool selected = m_content.isSelected;
    if (selected)
        p.fillPath(shape, PanelStyle::accent());
    else if (m_hoverLevel > 0)
        p.fillPath(shape, PanelStyle::primary(0.05 / 0.85 * m_hoverLevel));

    qreal x = box.left() + kInnerPadding;
    const qreal cy = box.center().y();
    // Application rows take a 16-pixel icon and fall back to the tinted app symbol. The other rows
    // take an 18-pixel box with a 13-pixel symbol, drawn white on the selected fill. With x
    // starting at 16, the label starts at 40 or at 42.
    if (m_content.isAppRow) {
        const QRectF iconBox(x, cy - 8, 16, 16);
        if (!m_content.appIcon.isNull())
            m_content.appIcon.paint(&p, iconBox.toRect());
        else
            PanelStyle::paintSymbol(p, iconBox, QStringLiteral("app"), PanelStyle::secondary(), 13);
        x += 16 + kSpacing;
    } else {
        PanelStyle::paintSymbol(p, QRectF(x, cy - 9, 18, 18), m_content.symbol,
                                selected ? QColor(Qt::white) : m_content.symbolColor, 13);
        x += 18 + kSpacing;
    }
    qreal right = box.right() - kInnerPadding;
    // The count is laid out first, from the right edge (204 on a 220-pixel row), and the label
    // gets whatever is left; a row without a count keeps the whole width for its label.
    if (m_content.count) {
        const QFont countFont = PanelStyle::font(11);
        const QString number = QString::number(*m_content.count);
        const QFontMetricsF metrics(countFont);
        const qreal w = metrics.horizontalAdvance(number);
        p.setFont(countFont);
        QColor color = selected ? QColor(255, 255, 255, 204) : PanelStyle::secondary();
        p.setPen(color);
        p.drawText(QRectF(right - w, box.top(), w, box.height()), Qt::AlignRight | Qt::AlignVCenter, number);
        right -= w + kSpacing;
    }
    const QFont labelFont = PanelStyle::font(13);
    const QFontMetricsF metrics(labelFont);
    p.setFont(labelFont);
    p.setPen(selected ? QColor(Qt::white) : PanelStyle::primary());
    // Clamped at 0, so a count wider than the row cannot give a negative width; elision then cuts
    // the label to fit, ending it with an ellipsis.
    const qreal width = std::max<qreal>(0, right - x);
    p.drawText(QRectF(x, box.top(), width, box.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               metrics.elidedText(m_content.label, Qt::ElideRight, width));
}

SidebarView::SidebarView(FloatingPanelState &state, AppIconProvider appIcon, QWidget *parent)
    : QScrollArea(parent), m_state(state), m_appIcon(std::move(appIcon))
{
    setObjectName(QStringLiteral("sidebar"));
    // A fixed 220-pixel column with no frame, no scroll bars and a transparent background.
    setFixedWidth(220);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setAutoFillBackground(false);
    m_layout = new QVBoxLayout(m_content);
    m_layout->setContentsMargins(0, 8, 0, 8);
    m_layout->setSpacing(0);
    setWidget(m_content);
    // setWidget turns the fill on; the column's own tint shows through instead.
    m_content->setAutoFillBackground(false);

    // Both signals lead to a full rebuild; the first one runs now, so the column is filled from
    // the start.
    connect(&m_state, &FloatingPanelState::filtersChanged, this, &SidebarView::refresh);
    connect(&m_state, &FloatingPanelState::countsChanged, this, &SidebarView::refresh);
    refresh();
}

void SidebarView::clearHover()
{
    // Reaches only the rows of the latest rebuild, since refresh empties m_rows.
    for (SidebarRow *row : rows())
        row->clearHover();
}

SidebarRow *SidebarView::addRow(const std::function<void()> &action)
{
    auto *row = new SidebarRow(m_content);
    // The view is the connection's context, so a click no longer reaches the action once the view
    // has been destroyed.
    connect(row, &SidebarRow::clicked, this, action);
    m_layout->addWidget(row);
    m_rows.append(row);
    return row;
}

void SidebarView::addHeader(const QString &title, int extraTop)
{
    QLabel *header = PanelWidgets::label(title, 11, PanelStyle::secondary(), QFont::DemiBold, m_content);
    QFont font = header->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    header->setFont(font);
    // Every section after the first gets 12 extra pixels above its header.
    header->setContentsMargins(16, 4 + extraTop, 16, 4);
    m_layout->addWidget(header);
}

void SidebarView::refresh()
{
    // Rebuilt whole: a handful of rows, and the source applications come and go.
    while (QLayoutItem *item = m_layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Hidden now, deleted later: the row being clicked may still be on the stack.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The previous rebuild's stretch was also taken out by the loop above, as a layout item
    // without a widget.
    m_rows.clear();
    DataStore &store = m_state.dataStore();

    addHeader(QStringLiteral("FAVORITES"), 0);
    // Selected while the favourites filter is on; its count is the store's pinned count.
    addRow([this] { m_state.toggleFavoritesFilter(); })
        ->setContent({QStringLiteral("star.fill"),
                      PanelStyle::yellow(),
                      {},
                      false,
                      QStringLiteral("Favorites"),
                      store.pinnedCount(),
                      m_state.showFavoritesOnly()});

    addHeader(QStringLiteral("CATEGORIES"), 12);
    addRow([this] { m_state.showAllClips(); })
        ->setContent({QStringLiteral("tray.full"),
                      PanelStyle::accent(),
                      {},
                      false,
                      QStringLiteral("All"),
                      store.itemCount(),
                      m_state.isAllSelected()});
    // A category row shows as selected only while the favourites filter is off, so favourites and
    // a category are never both shown as selected.
    for (const CategoryRow &entry : kCategoryRows) {
        const ContentCategory category = entry.category;
        addRow([this, category] { m_state.toggleCategoryFilter(category); })
            ->setContent({categoryIcon(category),
                          categoryColor(category),
                          {},
                          false,
                          QString::fromLatin1(entry.label),
                          store.countForCategory(category),
                          m_state.selectedCategory() == category && !m_state.showFavoritesOnly()});
    }

    addHeader(QStringLiteral("SOURCE APPS"), 12);
    // The bundle ID is copied into each action, so each row toggles its own application. Without
    // an icon provider, the icon is null and the row paints the fallback symbol.
    for (const DataStore::SourceApp &app : store.sourceApps()) {
        const QString bundleID = app.bundleID;
        addRow([this, bundleID] { m_state.toggleSourceAppFilter(bundleID); })
            ->setContent({QString(), QColor(), m_appIcon ? m_appIcon(bundleID) : QIcon(), true, app.name, app.count,
                          m_state.selectedSourceApp() == bundleID});
    }
    // The stretch keeps the rows packed at the top of a taller column.
    m_layout->addStretch(1);
}
