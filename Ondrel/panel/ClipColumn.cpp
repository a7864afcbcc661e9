/*
 * Builds the panel's clip column: a header with the clip count and view-mode button, a favorites
 * banner, and a stack that shows an empty-state page, the clip list, or the card grid once
 * setGrid() adds it. refresh() is the one place that brings these in line with the model and panel
 * state. It runs on model resets and on filter, count and view-mode changes. ClipListView passes
 * hover to the model and starts drags from the pressed row. Clicks and menu actions go to
 * FloatingPanelState, and selection changes scroll the list with an animation.
 */
#include "panel/ClipColumn.h"

#include "panel/ClipCardGrid.h"
#include "panel/ClipListModel.h"
#include "panel/ClipRowDelegate.h"
#include "panel/FloatingPanelState.h"
#include "panel/Motion.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"

#include "store/DataStore.h"

#include <QApplication>
#include <QDrag>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace
{

// Pixels of empty viewport margin above and below the list rows.
constexpr int kListPaddingY = 4;

// Paints only a flat fill; refreshBanner() sets the colour and asks for the repaint.
class Banner : public QWidget
{
public:
    using QWidget::QWidget;
    QColor background;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), background);
    }
};

} // namespace

ClipListView::ClipListView(ClipListModel &model, QWidget *parent) : QListView(parent), m_model(model)
{
    setModel(&model);
    // The view keeps no selection of its own; clicks go through the clicked signal to the panel
    // state, which owns the selection.
    setSelectionMode(QAbstractItemView::NoSelection);
    // Every row has the same height, so the view can size all rows from one.
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    // A click moves the keyboard here, off the search field, as the panel's keys expect.
    setFocusPolicy(Qt::ClickFocus);
    // Right-clicks emit customContextMenuRequested, which ClipColumn turns into its row menu.
    setContextMenuPolicy(Qt::CustomContextMenu);
    setViewportMargins(0, kListPaddingY, 0, kListPaddingY);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral(
        "QListView { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(0,0,0,60); border-radius: 4px; min-height: 30px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
}

void ClipListView::clearHover()
{
    m_model.clearHover();
}

void ClipListView::mousePressEvent(QMouseEvent *event)
{
    // Records the row under the press so that startDrag drags that clip rather than the current
    // index.
    m_pressed = indexAt(event->position().toPoint());
    QListView::mousePressEvent(event);
}

void ClipListView::mouseMoveEvent(QMouseEvent *event)
{
    // Off any row, indexAt gives an invalid index whose row() is -1, so blank space clears the
    // hover.
    m_model.setHoveredRow(indexAt(event->position().toPoint()).row());
    QListView::mouseMoveEvent(event);
}

void ClipListView::leaveEvent(QEvent *event)
{
    m_model.setHoveredRow(-1);
    QListView::leaveEvent(event);
}

// Ignores the proposed actions and always offers a copy. Nothing starts when the press missed a
// row or the model gives no mime data.
void ClipListView::startDrag(Qt::DropActions)
{
    if (!m_pressed.isValid())
        return;
    QMimeData *mime = m_model.mimeData({QModelIndex(m_pressed)});
    if (!mime)
        return;
    auto *drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->exec(Qt::CopyAction);
}

ClipColumn::ClipColumn(FloatingPanelState &state, platform::Clock &clock, QWidget *parent)
    : QWidget(parent), m_state(state)
{
    setMinimumWidth(300);
    // The model is parented to the column and the delegate to the list, so Qt frees both with
    // them.
    m_model = new ClipListModel(state, clock, this);
    m_list = new ClipListView(*m_model, this);
    m_list->setItemDelegate(new ClipRowDelegate(*m_model, m_list));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());
    layout->addWidget(PanelWidgets::divider(0.3));
    m_banner = makeBanner();
    layout->addWidget(m_banner);
    m_bannerDivider = PanelWidgets::divider(0.3);
    layout->addWidget(m_bannerDivider);
    // The stack starts with the empty page and the list; setGrid() adds the grid later.
    m_stack = new QStackedWidget(this);
    m_empty = makeEmptyState();
    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_list);
    layout->addWidget(m_stack, 1);

    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) {
        if (const ClipItemPtr clip = m_model->clipAt(index.row()))
            m_state.handleItemClick(clip, QGuiApplication::keyboardModifiers());
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        const int row = m_list->indexAt(pos).row();
        if (QMenu *menu = buildRowMenu(row, this)) {
            // A menu deletes itself when closed. A right-click off any row gets no menu, because
            // buildRowMenu returns null when the row has no clip.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(m_list->viewport()->mapToGlobal(pos));
        }
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, &ClipColumn::refresh);
    connect(&m_state, &FloatingPanelState::filtersChanged, this, &ClipColumn::refresh);
    connect(&m_state, &FloatingPanelState::countsChanged, this, &ClipColumn::refresh);
    // Selection changes only scroll here; the list itself repaints from the model.
    connect(&m_state, &FloatingPanelState::selectedItemIDChanged, this, &ClipColumn::scrollToClip);
    connect(&m_state, &FloatingPanelState::viewModeChanged, this, &ClipColumn::refresh);
    // Fills the count, banner and page before the first show.
    refresh();
}

QWidget *ClipColumn::makeHeader()
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(12, 6, 12, 6);
    m_count = PanelWidgets::label(QString(), 11, PanelStyle::secondary(), QFont::Medium, header);
    m_count->setObjectName(QStringLiteral("clipCount"));
    row->addWidget(m_count);
    row->addStretch(1);
    m_modeButton = new QToolButton(header);
    m_modeButton->setObjectName(QStringLiteral("viewModeButton"));
    m_modeButton->setAutoRaise(true);
    m_modeButton->setFixedSize(24, 24);
    m_modeButton->setIconSize(QSize(12, 12));
    m_modeButton->setFocusPolicy(Qt::NoFocus);
    m_modeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    // The grid arrives with the clip cards; until then the list is the one layout.
    m_modeButton->setEnabled(false);
    // Only changes the state; the viewModeChanged signal then calls refresh(), which swaps the
    // page.
    connect(m_modeButton, &QToolButton::clicked, &m_state, &FloatingPanelState::toggleViewMode);
    row->addWidget(m_modeButton);
    return header;
}

QWidget *ClipColumn::makeBanner()
{
    auto *banner = new Banner(this);
    banner->setObjectName(QStringLiteral("favoritesBanner"));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(6);
    m_bannerIcon = PanelWidgets::symbol(QStringLiteral("star.fill"), PanelStyle::yellow(), 11, 14, banner);
    m_bannerText = PanelWidgets::label(QString(), 12, PanelStyle::primary(), QFont::Medium, banner);
    m_bannerLimit = PanelWidgets::label(QStringLiteral("\u00B7 Remove one to add more"), 12, PanelStyle::secondary(),
                                        QFont::Normal, banner);
    row->addWidget(m_bannerIcon);
    row->addWidget(m_bannerText);
    row->addWidget(m_bannerLimit);
    row->addStretch(1);
    return banner;
}

QWidget *ClipColumn::makeEmptyState()
{
    auto *empty = new QWidget(this);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto *column = new QVBoxLayout(empty);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(PanelWidgets::symbol(QStringLiteral("clipboard"), PanelStyle::tertiary(), 36, 44, empty), 0,
                      Qt::AlignHCenter);
    m_emptyTitle = PanelWidgets::label(QString(), 14, PanelStyle::secondary(), QFont::Medium, empty);
    m_emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
    column->addWidget(m_emptyTitle, 0, Qt::AlignHCenter);
    m_emptyHint = PanelWidgets::label(QStringLiteral("Try a different search term"), 12, PanelStyle::tertiary(),
                                      QFont::Normal, empty);
    column->addWidget(m_emptyHint, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return empty;
}

void ClipColumn::refreshBanner()
{
    const bool shown = m_state.showFavoritesOnly();
    m_banner->setVisible(shown);
    m_bannerDivider->setVisible(shown);
    if (!shown)
        return;
    // Full at or above the limit: an orange warning icon, an 8% tint and the removal hint. Below
    // it: a yellow star and a 5% tint.
    const int pinned = m_state.dataStore().pinnedCount();
    const bool full = pinned >= FloatingPanelState::favoritesLimit;
    PanelWidgets::setSymbol(m_bannerIcon,
                            full ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("star.fill"),
                            full ? PanelStyle::orange() : PanelStyle::yellow(), 11);
    m_bannerText->setText(QStringLiteral("%1 / %2 favorites used").arg(pinned).arg(FloatingPanelState::favoritesLimit));
    m_bannerLimit->setVisible(full);
    QColor background = full ? PanelStyle::orange() : PanelStyle::yellow();
    background.setAlphaF(full ? 0.08f : 0.05f);
    // The cast holds because m_banner is only ever the Banner made in makeBanner().
    static_cast<Banner *>(m_banner)->background = background;
    m_banner->update();
}

void ClipColumn::refresh()
{
    const int count = m_model->rowCount();
    m_count->setText(QStringLiteral("%1 clips").arg(count));
    const bool grid = m_state.viewMode() == ViewMode::grid;
    // A new icon redraws the button: made only when what it shows changes, not at each list.
    const ModeLook look{grid, PanelStyle::secondary(), devicePixelRatioF()};
    if (look != m_modeLook) {
        m_modeLook = look;
        PanelWidgets::setTextColor(m_modeButton, look.colour);
        m_modeButton->setIcon(
            QIcon(PanelStyle::symbolPixmap(grid ? QStringLiteral("square.grid.2x2") : QStringLiteral("list.bullet"),
                                           look.colour, 12, look.devicePixelRatio)));
        m_modeButton->setToolTip(grid ? QStringLiteral("Switch to list view") : QStringLiteral("Switch to grid view"));
    }
    refreshBanner();
    const bool searching = !m_state.searchText().isEmpty();
    m_emptyTitle->setText(searching ? QStringLiteral("No results") : QStringLiteral("No clips"));
    m_emptyHint->setVisible(searching);
    // Grid mode falls back to the list until setGrid() has supplied a grid.
    QWidget *clips = grid && m_grid ? static_cast<QWidget *>(m_grid) : static_cast<QWidget *>(m_list);
    // True only when the list is about to replace the empty page or the grid and has rows to show.
    const bool listShows = m_stack->currentWidget() != m_list && clips == m_list && count > 0;
    m_stack->setCurrentWidget(count == 0 ? m_empty : clips);
    // The list did not follow the selection while it was hidden: bring the selected row into
    // view once it has its size again.
    if (listShows)
        QTimer::singleShot(0, m_list, [this] {
            const int row = m_model->rowOf(m_state.selectedItem() ? m_state.selectedItem()->id() : QUuid());
            if (row >= 0 && m_list->isVisible())
                m_list->scrollTo(m_model->index(row), QAbstractItemView::EnsureVisible);
        });
}

void ClipColumn::setGrid(ClipCardGrid *grid)
{
    m_grid = grid;
    // The stack reparents the grid and takes ownership of it.
    m_stack->addWidget(grid);
    m_modeButton->setEnabled(true);
    refresh();
}

void ClipColumn::clearHover()
{
    m_list->clearHover();
    if (m_grid)
        m_grid->clearHover();
}

void ClipColumn::scrollToClip(const QUuid &id)
{
    const int row = m_model->rowOf(id);
    // A hidden list has no geometry to scroll by; it catches up when it shows.
    if (row < 0 || !m_list->isVisible())
        return;
    QScrollBar *bar = m_list->verticalScrollBar();
    const QRect rect = m_list->visualRect(m_model->index(row));
    // Centres the row, for example with value 100, row centre 500 and a viewport 300 high: 100 +
    // 500 - 150 = 450, clamped to the bar's range.
    const int target =
        std::clamp(bar->value() + rect.center().y() - m_list->viewport()->height() / 2, bar->minimum(), bar->maximum());
    Motion::animate(bar, "value", target, Motion::selectionMs, QEasingCurve::InOutQuad);
}

QMenu *ClipColumn::buildRowMenu(int row, QWidget *parent)
{
    // Each action captures the clip itself, not the row, so it still acts on the right clip if the
    // list reloads while the menu is open.
    const ClipItemPtr clip = m_model->clipAt(row);
    if (!clip)
        return nullptr;
    auto *menu = new QMenu(parent);
    const QColor iconColor = PanelStyle::primary();
    const bool pinned = clip->isPinned();
    menu->addAction(QIcon(PanelStyle::symbolPixmap(pinned ? QStringLiteral("star.slash") : QStringLiteral("star"),
                                                   iconColor, 16, devicePixelRatioF())),
                    pinned ? QStringLiteral("Remove from Favorites") : QStringLiteral("Add to Favorites"), this,
                    [this, clip] { m_state.toggleFavoriteFromMenu(clip); });
    menu->addAction(QStringLiteral("Copy as Plain Text"), this, [this, clip] { m_state.copyPlainText(clip); });
    const ContentCategory category = clip->category();
    // Edit is offered only for text, code and link clips.
    if (category == ContentCategory::text || category == ContentCategory::code || category == ContentCategory::link)
        menu->addAction(QIcon(PanelStyle::symbolPixmap(QStringLiteral("pencil"), iconColor, 16, devicePixelRatioF())),
                        QStringLiteral("Edit"), this, [this, clip] { m_state.editFromMenu(clip); });
    menu->addAction(QIcon(PanelStyle::symbolPixmap(QStringLiteral("note.text"), iconColor, 16, devicePixelRatioF())),
                    QStringLiteral("Add to Notes"), this, [this, clip] { m_state.sendToNotes(clip); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete"), this, [this, clip] { m_state.softDeleteClip(clip); });
    return menu;
}
