/*
 * Lays the model's clips out as cards in two columns inside a scroll area, paints them through
 * ClipCardDelegate, and turns pointer input into selection, paste, drag, hover lift and a context
 * menu. relayout rebuilds m_cards, one content-space rectangle per model row, and painting, hit
 * testing, menus and scrolling all read that list, shifted by the scroll bar's value. The edit
 * state lives in FloatingPanelState: the grid only mirrors it by laying the single Editor over the
 * edited card and sending each keystroke back. Model changes and newly ready pictures mark the
 * delegate's painted cards stale, and the next relayout clears them before measuring.
 */
#include "panel/ClipCardGrid.h"

#include "panel/ClipCardPictures.h"
#include "panel/DetailPreview.h"
#include "panel/FloatingPanelState.h"
#include "panel/Motion.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace
{
// The card's lift follows the pointer over this long.
constexpr int hoverMs = 150;
} // namespace

// The one inline editor of the grid: a text box with Cancel and Save, laid over the card of
// the clip being edited.
class ClipCardGrid::Editor : public QWidget
{
public:
    explicit Editor(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("cardEditor"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        // The 8 between the text box and the button row, and the 80 minimum height of the box,
        // match the delegate's editorHeight (padding, 80, 8, a 24 button row, padding); changing
        // one side alone leaves the editor overflowing or short of the card reserved for it.
        column->setSpacing(8);
        text = new QPlainTextEdit(this);
        text->setObjectName(QStringLiteral("cardEditorText"));
        text->setFont(PanelStyle::font(13));
        PanelWidgets::setTextColor(text, PanelStyle::primary());
        text->setMinimumHeight(80);
        text->setFrameShape(QFrame::NoFrame);
        text->document()->setDocumentMargin(4);
        text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: 1px solid %1;"
                                           " border-radius: 6px; }")
                                .arg(PanelStyle::accent().name()));
        column->addWidget(text, 1);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        cancel = new QPushButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("cardEditorCancel"));
        save = new QPushButton(QStringLiteral("Save"), this);
        save->setObjectName(QStringLiteral("cardEditorSave"));
        for (QPushButton *button : {cancel, save}) {
            button->setFont(PanelStyle::font(11));
            button->setFixedHeight(22);
            // The buttons never take focus, so a click on Cancel or Save leaves the keyboard in
            // the text box.
            button->setFocusPolicy(Qt::NoFocus);
        }
        save->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 5px;"
                                           " padding: 0 10px; }")
                                .arg(PanelStyle::accent().name()));
        cancel->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: %2; border-radius: 5px;"
                           " padding: 0 10px; }")
                .arg(ClipCardLook::css(PanelStyle::primary()), ClipCardLook::css(PanelStyle::primary(0.08))));
        row->addWidget(cancel);
        row->addWidget(save);
        column->addLayout(row);
    }

    QPlainTextEdit *text = nullptr;
    QPushButton *cancel = nullptr;
    QPushButton *save = nullptr;
};

ClipCardGrid::ClipCardGrid(FloatingPanelState &state, QAbstractItemModel &model, std::function<ClipItemPtr(int)> clipAt,
                           ClipCardPictures &pictures, platform::Clock &clock,
                           std::function<QIcon(const QString &)> appIcon, QWidget *parent)
    : QAbstractScrollArea(parent), m_state(state), m_model(model), m_clipAt(std::move(clipAt)), m_pictures(pictures),
      m_delegate(state.dataStore(), pictures, clock, std::move(appIcon))
{
    setObjectName(QStringLiteral("clipGrid"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A click moves the keyboard here, off the search field, as the panel's keys expect.
    setFocusPolicy(Qt::ClickFocus);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral(
        "QAbstractScrollArea { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(0,0,0,60); border-radius: 4px; min-height: 30px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    verticalScrollBar()->setSingleStep(24);

    m_editor = new Editor(viewport());
    m_editor->hide();
    connect(m_editor->cancel, &QPushButton::clicked, this, &ClipCardGrid::cancelEditing);
    connect(m_editor->save, &QPushButton::clicked, this, &ClipCardGrid::saveEditedText);
    // Every keystroke is stored in the panel state, so a grid built again later finds the unsaved
    // text there and shows it.
    connect(m_editor->text, &QPlainTextEdit::textChanged, this,
            [this] { m_state.setCardEditText(m_editor->text->toPlainText()); });
    connect(&m_state, &FloatingPanelState::cardEditingChanged, this, &ClipCardGrid::showEditingState);
    // An edit left open when the panel's views were last given back shows again.
    if (m_state.cardEditingItem()) {
        m_editor->text->setPlainText(m_state.cardEditText());
        m_editor->text->moveCursor(QTextCursor::End);
    }

    // A search answered lists other clips as they were: their cards stand.
    auto listChanged = [this] {
        if (!m_state.isListingSearchAnswer())
            m_cardsStale = true;
        relayout();
    };
    connect(&m_model, &QAbstractItemModel::modelReset, this, listChanged);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, listChanged);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, listChanged);
    // A changed row is only repainted: its height is not measured again and its painted card is
    // not dropped.
    connect(&m_model, &QAbstractItemModel::dataChanged, viewport(), qOverload<>(&QWidget::update));
    connect(&m_state, &FloatingPanelState::selectionChanged, viewport(), qOverload<>(&QWidget::update));
    connect(&m_state, &FloatingPanelState::selectionChanged, this, &ClipCardGrid::describeSelection);
    setAccessibleName(QStringLiteral("Clips"));
    connect(&m_state, &FloatingPanelState::selectedItemIDChanged, this, &ClipCardGrid::scrollToClip);
    // Pictures may arrive in bursts; scheduleRelayout folds them into one relayout on the next
    // turn of the event loop.
    connect(&m_pictures, &ClipCardPictures::pictureReady, this, [this] {
        m_cardsStale = true;
        scheduleRelayout();
    });
    relayout();
}

ClipCardGrid::~ClipCardGrid() = default;

QPlainTextEdit *ClipCardGrid::editor() const
{
    // Null whenever no inline edit is on screen, so callers can tell whether keys should go to the
    // editor.
    return m_editor->isVisible() ? m_editor->text : nullptr;
}

ClipItemPtr ClipCardGrid::clipAtRow(int row) const
{
    return row >= 0 && row < m_cards.size() ? m_cards.at(row).clip : nullptr;
}

void ClipCardGrid::scheduleRelayout()
{
    // At most one deferred relayout is queued, however many requests come before it runs.
    if (m_relayoutPending)
        return;
    m_relayoutPending = true;
    QTimer::singleShot(0, this, [this] {
        m_relayoutPending = false;
        relayout();
    });
}

void ClipCardGrid::relayout()
{
    // The list's layout does not pay for the grid's.
    if (!isVisible()) {
        // showEvent lays out again when this flag is set, so a hidden grid's layout waits until it
        // is shown.
        m_dirty = true;
        return;
    }
    m_dirty = false;
    if (m_cardsStale) {
        m_delegate.clearCache();
        m_cardsStale = false;
    }
    const int rows = m_model.rowCount();
    const qreal dpr = devicePixelRatioF();
    const int width = viewport()->width();
    // Two equal columns share the width left after both outer margins and one gap. For instance, a
    // width of 400 with a margin of 10 and a spacing of 8 gives (400 - 20 - 8) / 2 = 186; the
    // floor of 1 keeps a collapsed viewport from giving zero or negative widths.
    const int columnWidth = std::max(1, (width - 2 * margin - spacing) / 2);
    int y[2] = {margin, margin};
    m_cards.clear();
    m_cards.reserve(rows);
    bool editing = false;
    for (int row = 0; row < rows; ++row) {
        const ClipItemPtr clip = m_clipAt(row);
        // Rows alternate columns by index, not by the shorter column: rows 0, 2, 4 stack on the
        // left and 1, 3, 5 on the right, each column keeping its own running y.
        const int column = row % 2;
        const int x = margin + column * (columnWidth + spacing);
        int height = 0;
        // The clip under edit gets the editor's fixed height instead of a measured content height.
        if (clip && clip == m_state.cardEditingItem()) {
            height = ClipCardDelegate::editorHeight();
            editing = true;
        } else if (clip) {
            height = m_delegate.height(*clip, columnWidth, dpr);
        }
        // A row without a clip still gets a zero-height entry, so an index into m_cards is always
        // a model row.
        m_cards.append(Card{QRect(x, y[column], columnWidth, height), clip});
        y[column] += height + spacing;
    }
    // The taller column's running y, less the gap added after its last card, plus the bottom
    // margin. With margin 10, spacing 8 and a single card 100 high: y becomes 10 + 100 + 8 = 118,
    // and the content height is 118 - 8 + 10 = 120.
    m_contentHeight = std::max(y[0], y[1]) - spacing + margin;
    // An empty list would still give 2 * margin - spacing from the formula above, so it is set to
    // nothing.
    if (rows == 0)
        m_contentHeight = 0;
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // The range is 0 to 0 when all cards fit, which leaves nothing to scroll.
    bar->setRange(0, std::max(0, m_contentHeight - viewport()->height()));
    if (!editing && m_state.cardEditingItem()) {
        // The clip left the list (deleted, filtered out): its edit ends unsaved.
        m_editor->hide();
        m_state.cancelCardEditing();
    }
    placeEditor();
    viewport()->update();
}

void ClipCardGrid::placeEditor()
{
    const ClipItemPtr editing = m_state.cardEditingItem();
    if (!editing)
        return;
    for (const Card &card : std::as_const(m_cards)) {
        if (card.clip == editing) {
            // Card rectangles are in content coordinates, so the editor is moved up by the scroll
            // offset and inset by the card's padding.
            const QRect r = card.rect.translated(0, -verticalScrollBar()->value())
                                .adjusted(ClipCardDelegate::padding, ClipCardDelegate::padding,
                                          -ClipCardDelegate::padding, -ClipCardDelegate::padding);
            m_editor->setGeometry(r);
            m_editor->show();
            return;
        }
    }
}

QRect ClipCardGrid::cardRect(int row) const
{
    if (row < 0 || row >= m_cards.size())
        return {};
    return m_cards.at(row).rect.translated(0, -verticalScrollBar()->value());
}

int ClipCardGrid::rowAt(const QPoint &viewportPos) const
{
    // Turns a viewport point into content coordinates and scans every card in order; a point in a
    // margin or a gap gives -1.
    const QPoint p = viewportPos + QPoint(0, verticalScrollBar()->value());
    for (int row = 0; row < m_cards.size(); ++row) {
        if (m_cards.at(row).rect.contains(p))
            return row;
    }
    return -1;
}

void ClipCardGrid::paintEvent(QPaintEvent *)
{
    // Painted cards hold the theme's colours, so a switch between light and dark drops them all
    // before drawing.
    if (m_paintedDark != PanelStyle::isDark()) {
        m_delegate.clearCache();
        m_paintedDark = PanelStyle::isDark();
    }
    QPainter painter(viewport());
    const int offset = verticalScrollBar()->value();
    // The band reaches 8 pixels past each edge so the shadows and the hover growth of cards just
    // outside the viewport are still drawn.
    const QRect visible = viewport()->rect().translated(0, offset).adjusted(0, -8, 0, 8);
    painter.translate(0, -offset);
    for (const Card &card : std::as_const(m_cards)) {
        if (!card.clip || !card.rect.intersects(visible))
            continue;
        const bool selected = m_state.isClipSelected(*card.clip);
        // The edited card is drawn in place each time, without the delegate's kept pictures, with
        // the editor widget standing over it.
        if (card.clip == m_state.cardEditingItem()) {
            // The editor stands in for the content; the tile keeps its border.
            painter.setRenderHint(QPainter::Antialiasing);
            QColor fill = ClipCardLook::controlBackground();
            fill.setAlphaF(0.5f);
            painter.setPen(selected ? QPen(PanelStyle::accent(), 2) : QPen(PanelStyle::quaternary(), 0.5));
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(card.rect).adjusted(1, 1, -1, -1), ClipCardDelegate::cornerRadius,
                                    ClipCardDelegate::cornerRadius);
            continue;
        }
        // Only the hovered card gets the running lift; every other card is drawn at rest.
        const bool hovered = !m_hovered.isNull() && card.clip->optionalId() == m_hovered;
        m_delegate.paint(painter, card.rect, *card.clip, selected, hovered ? m_hoverProgress : 0.0);
    }
}

void ClipCardGrid::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void ClipCardGrid::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    if (m_dirty)
        relayout();
}

void ClipCardGrid::hideEvent(QHideEvent *event)
{
    QAbstractScrollArea::hideEvent(event);
    // A hidden panel keeps only the painted cards it shows: the next showing draws them again
    // at once, and a long scroll's worth is not held.
    const QRect visible = viewport()->rect().translated(0, verticalScrollBar()->value()).adjusted(0, -8, 0, 8);
    QSet<QUuid> shown;
    for (const Card &card : std::as_const(m_cards)) {
        // Clips without an id are left out, since the delegate keeps its painted cards by id.
        if (card.clip && card.clip->optionalId() && card.rect.intersects(visible))
            shown.insert(card.clip->id());
    }
    m_delegate.keepCachedOnly(shown);
}

void ClipCardGrid::scrollContentsBy(int, int)
{
    // Painting already takes the offset from the scroll bar, so nothing is scrolled here: only the
    // editor is moved and the viewport repainted.
    placeEditor();
    viewport()->update();
}

void ClipCardGrid::setHovered(const QUuid &id)
{
    if (id == m_hovered)
        return;
    m_hovered = id;
    // The previous card's animation is dropped, so each newly hovered card lifts from 0 to 1 over
    // hoverMs, and leaving every card stops at 0.
    delete m_hoverAnimation;
    m_hoverProgress = 0;
    if (!id.isNull())
        m_hoverAnimation = Motion::animate(this, "hoverProgress", 1.0, hoverMs, QEasingCurve::InOutQuad);
    viewport()->update();
}

void ClipCardGrid::setHoverProgress(qreal progress)
{
    m_hoverProgress = progress;
    viewport()->update();
}

void ClipCardGrid::clearHover()
{
    setHovered(QUuid());
}

void ClipCardGrid::mousePressEvent(QMouseEvent *event)
{
    // Cleared on every press, so a right or middle press can never start a drag from an earlier
    // row.
    m_pressedRow = -1;
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const int row = rowAt(event->position().toPoint());
    // The row and position start a possible drag, which mouseMoveEvent begins once the pointer has
    // moved far enough.
    m_pressedRow = row;
    m_pressPos = event->position().toPoint();
    // Selected at once: nothing is left waiting to reselect after a double click hid the panel.
    if (const ClipItemPtr clip = clipAtRow(row))
        m_state.handleItemClick(clip, event->modifiers());
    event->accept();
}

void ClipCardGrid::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int row = rowAt(event->position().toPoint());
    // Cleared so that moving on after a double click does not begin a drag of the clip just
    // pasted.
    m_pressedRow = -1;
    if (const ClipItemPtr clip = clipAtRow(row))
        m_state.pasteClip(clip);
    event->accept();
}

void ClipCardGrid::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    const ClipItemPtr hovered = clipAtRow(rowAt(pos));
    setHovered(hovered ? hovered->id() : QUuid());
    // A drag begins once the pointer is startDragDistance away from the press by Manhattan
    // distance; the pressed row is cleared first, so one press gives at most one drag.
    if ((event->buttons() & Qt::LeftButton) && m_pressedRow >= 0 &&
        (pos - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        const ClipItemPtr clip = clipAtRow(m_pressedRow);
        m_pressedRow = -1;
        if (clip) {
            auto *mime = new QMimeData;
            mime->setText(FloatingPanelState::dragText(*clip));
            auto *drag = new QDrag(this);
            drag->setMimeData(mime);
            // exec runs until the drop ends and offers only a copy, so the clip stays in the list.
            drag->exec(Qt::CopyAction);
        }
    }
}

void ClipCardGrid::mouseReleaseEvent(QMouseEvent *event)
{
    m_pressedRow = -1;
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void ClipCardGrid::leaveEvent(QEvent *event)
{
    clearHover();
    QAbstractScrollArea::leaveEvent(event);
}

void ClipCardGrid::contextMenuEvent(QContextMenuEvent *event)
{
    const int row = rowAt(event->pos());
    QMenu *menu = buildCardMenu(row, this);
    if (!menu)
        return;
    // The menu deletes itself once closed, so each right click builds a fresh one.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

QMenu *ClipCardGrid::buildCardMenu(int row, QWidget *parent)
{
    // No menu for a gap or an empty row; the caller owns the returned menu through its parent.
    const ClipItemPtr clip = clipAtRow(row);
    if (!clip)
        return nullptr;
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("cardMenu"));
    const QColor iconColor = PanelStyle::primary();
    const qreal dpr = devicePixelRatioF();
    auto icon = [&](const QString &name) { return QIcon(PanelStyle::symbolPixmap(name, iconColor, 14, dpr)); };
    const bool pinned = clip->isPinned();
    QAction *favorite =
        menu->addAction(icon(pinned ? QStringLiteral("star.slash") : QStringLiteral("star")),
                        pinned ? QStringLiteral("Remove from Favorites") : QStringLiteral("Add to Favorites"), this,
                        [this, clip] { m_state.toggleFavoriteFromMenu(clip); });
    favorite->setEnabled(m_state.canToggleFavorite(*clip));
    menu->addAction(QStringLiteral("Copy as Plain Text"), this, [this, clip] { m_state.copyPlainText(clip); });
    const ContentCategory category = clip->category();
    // Editing is offered only for text, code and links.
    if (category == ContentCategory::text || category == ContentCategory::code || category == ContentCategory::link)
        menu->addAction(icon(QStringLiteral("pencil")), QStringLiteral("Edit"), this,
                        [this, clip] { startEditing(clip); });
    if (category == ContentCategory::text || category == ContentCategory::code)
        menu->addAction(QStringLiteral("Quick Look"));
    menu->addAction(icon(QStringLiteral("note.text")), QStringLiteral("Add to Notes"), this,
                    [this, clip] { m_state.sendToNotes(clip); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete"), this, [this, clip] { m_state.softDeleteFromCard(clip); });
    return menu;
}

QUuid ClipCardGrid::editingID() const
{
    const ClipItemPtr &editing = m_state.cardEditingItem();
    return editing ? editing->id() : QUuid();
}

void ClipCardGrid::startEditing(const ClipItemPtr &clip)
{
    // A long text would fill the card's editor at once and hold the panel: the detail pane's
    // editor takes it in slices.
    if (clip && DetailPreview::hasLongText(*clip)) {
        m_state.editFromMenu(clip);
        return;
    }
    m_state.startCardEditing(clip);
}

void ClipCardGrid::cancelEditing()
{
    m_state.cancelCardEditing();
}

void ClipCardGrid::saveEditedText()
{
    // Saved into the clip the edit was started on, whatever is selected now.
    m_state.saveCardEditing();
}

void ClipCardGrid::showEditingState()
{
    const bool editing = bool(m_state.cardEditingItem());
    // The text is replaced only when it differs, so an echo of the user's own typing leaves the
    // cursor where it is; the blocker stops the replacement from being sent back to the state.
    if (editing && m_editor->text->toPlainText() != m_state.cardEditText()) {
        const QSignalBlocker quiet(m_editor->text);
        m_editor->text->setPlainText(m_state.cardEditText());
        m_editor->text->moveCursor(QTextCursor::End);
    }
    // The clear is blocked too, so closing the edit never stores empty text in the state.
    if (!editing) {
        m_editor->hide();
        const QSignalBlocker quiet(m_editor->text);
        m_editor->text->clear();
    }
    // relayout sizes the edited card and shows the editor over it, so focus is given only
    // afterwards, and only if the card was found.
    relayout();
    if (editing && m_editor->isVisible())
        m_editor->text->setFocus();
}

void ClipCardGrid::describeSelection()
{
    const ClipItemPtr selected = m_state.selectedItem();
    // The label and hint are read together; with nothing selected the description is emptied.
    setAccessibleDescription(selected ? ClipCardDelegate::accessibilityLabel(*selected) + QStringLiteral(". ") +
                                            ClipCardDelegate::accessibilityHint()
                                      : QString());
}

void ClipCardGrid::scrollToClip(const QUuid &id)
{
    // A hidden grid may hold a stale layout, so its card positions are not used for scrolling.
    if (id.isNull() || !isVisible())
        return;
    for (const Card &card : std::as_const(m_cards)) {
        if (card.clip && card.clip->optionalId() == id) {
            QScrollBar *bar = verticalScrollBar();
            // Puts the card's centre in the middle of the viewport, clamped to the scroll range: a
            // centre at 900 in a viewport 400 high aims at 700, then at most the bar's maximum.
            const int target =
                std::clamp(card.rect.center().y() - viewport()->height() / 2, bar->minimum(), bar->maximum());
            Motion::animate(bar, "value", target, Motion::selectionMs, QEasingCurve::InOutQuad);
            return;
        }
    }
}
