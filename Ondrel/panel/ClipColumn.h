#pragma once

#include <QColor>
#include <QListView>
#include <QUuid>
#include <QWidget>

class ClipCardGrid;
class ClipListModel;
class FloatingPanelState;
class QLabel;
class QStackedWidget;
class QToolButton;

namespace platform
{
class Clock;
}

// The list itself: clicks go to the panel's selection rules with the modifiers held, a
// drag carries the clip's text, the pointer's row is hovered.
class ClipListView : public QListView
{
    Q_OBJECT
public:
    ClipListView(ClipListModel &model, QWidget *parent = nullptr);
    void clearHover();
    // Typing over the list neither jumps nor scrolls: the search field is where text goes.
    void keyboardSearch(const QString &) override {}

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    ClipListModel &m_model;
    QPersistentModelIndex m_pressed;
};

// The middle column: the count and the layout switch, the favourites banner, then the
// clips or the empty state.
class ClipColumn : public QWidget
{
    Q_OBJECT
public:
    ClipColumn(FloatingPanelState &state, platform::Clock &clock, QWidget *parent = nullptr);

    ClipListView *listView() const { return m_list; }
    // The grid of cards, shown instead of the list in grid mode.
    void setGrid(ClipCardGrid *grid);
    ClipCardGrid *grid() const { return m_grid; }
    ClipListModel *model() const { return m_model; }
    void clearHover();
    // The row menu of one clip, built when asked.
    QMenu *buildRowMenu(int row, QWidget *parent);

public Q_SLOTS:
    void refresh();

private:
    QWidget *makeHeader();
    QWidget *makeBanner();
    QWidget *makeEmptyState();
    void scrollToClip(const QUuid &id);
    void refreshBanner();

    FloatingPanelState &m_state;
    ClipListModel *m_model = nullptr;
    ClipListView *m_list = nullptr;
    ClipCardGrid *m_grid = nullptr;
    QLabel *m_count = nullptr;
    QToolButton *m_modeButton = nullptr;
    struct ModeLook {
        bool grid = false;
        QColor colour;
        qreal devicePixelRatio = 0;
        bool operator==(const ModeLook &) const = default;
    };
    ModeLook m_modeLook; // what the mode button shows
    QWidget *m_banner = nullptr;
    QWidget *m_bannerDivider = nullptr;
    QLabel *m_bannerIcon = nullptr;
    QLabel *m_bannerText = nullptr;
    QLabel *m_bannerLimit = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_emptyTitle = nullptr;
    QLabel *m_emptyHint = nullptr;
};
