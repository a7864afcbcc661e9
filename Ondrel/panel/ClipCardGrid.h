#pragma once

#include "panel/ClipCardDelegate.h"
#include "store/ClipItem.h"

#include <QAbstractScrollArea>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <memory>

class ClipCardPictures;
class FloatingPanelState;
class QAbstractItemModel;
class QMenu;
class QPlainTextEdit;

// The clip column's grid: two columns of painted cards, the clips at even positions down the
// left and those at odd positions down the right, each column stacking its own cards. One
// hover and one inline editor, each keyed by clip id, so both follow their clip across
// reloads. Clicks go to the panel's selection rules; a double click pastes the card's clip.
class ClipCardGrid : public QAbstractScrollArea
{
    Q_OBJECT
    Q_PROPERTY(qreal hoverProgress READ hoverProgress WRITE setHoverProgress)
public:
    static constexpr int margin = 12;
    static constexpr int spacing = 8;

    // `model` lists the clips (the list's model); `clipAt` gives the clip of a row.
    ClipCardGrid(FloatingPanelState &state, QAbstractItemModel &model, std::function<ClipItemPtr(int)> clipAt,
                 ClipCardPictures &pictures, platform::Clock &clock, std::function<QIcon(const QString &)> appIcon = {},
                 QWidget *parent = nullptr);
    ~ClipCardGrid() override;

    // Card rectangle of a row in viewport coordinates; empty when the row is not laid out.
    QRect cardRect(int row) const;
    int rowAt(const QPoint &viewportPos) const;
    QUuid hoveredID() const { return m_hovered; }
    qreal hoverProgress() const { return m_hoverProgress; }
    void setHoverProgress(qreal progress);
    void clearHover();
    // The card menu of a row, built when asked.
    QMenu *buildCardMenu(int row, QWidget *parent);
    // The inline editor: which clip it edits (null when closed) and its text box.
    QUuid editingID() const;
    QPlainTextEdit *editor() const;
    void startEditing(const ClipItemPtr &clip);
    void cancelEditing();
    void saveEditedText();
    void scrollToClip(const QUuid &id);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Card {
        QRect rect; // content coordinates
        ClipItemPtr clip;
    };
    class Editor;

    void relayout();
    void scheduleRelayout();
    void placeEditor();
    void setHovered(const QUuid &id);
    // The selected card as assistive technologies read it.
    void describeSelection();
    ClipItemPtr clipAtRow(int row) const;

    FloatingPanelState &m_state;
    QAbstractItemModel &m_model;
    std::function<ClipItemPtr(int)> m_clipAt;
    ClipCardPictures &m_pictures;
    ClipCardDelegate m_delegate;
    QList<Card> m_cards;
    int m_contentHeight = 0;
    bool m_relayoutPending = false;
    bool m_dirty = true;
    // The clips or their pictures may have changed since cards were last painted.
    bool m_cardsStale = true;
    bool m_paintedDark = false;
    QUuid m_hovered;
    qreal m_hoverProgress = 0;
    QPointer<QObject> m_hoverAnimation;
    void showEditingState();
    Editor *m_editor = nullptr;
    int m_pressedRow = -1;
    QPoint m_pressPos;
};
