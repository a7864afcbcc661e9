#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>

class ClipColumn;
class DetailPane;
class FloatingPanelState;
class PanelFooter;
class QLineEdit;
class QMessageBox;
class QThreadPool;
class SidebarView;

namespace platform
{
class Clock;
}

// The panel's root view: the header with the search field, the sidebar, the clip column,
// the place of the detail pane, the footer and the two alerts. It draws the state and hands
// it what the user does; the keys that reach it act as the panel's keys.
class FloatingPanelView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int width = 1100;
    static constexpr int height = 700;

    // `pictures`: where the cards' and the detail's pictures decode; it outlives the view.
    FloatingPanelView(FloatingPanelState &state, platform::Clock &clock, std::function<QIcon(const QString &)> appIcon,
                      QThreadPool &pictures, QWidget *parent = nullptr);

    FloatingPanelState &state() const { return m_state; }
    QLineEdit *searchField() const { return m_search; }
    SidebarView *sidebar() const { return m_sidebar; }
    ClipColumn *clipColumn() const { return m_column; }
    DetailPane *detailPane() const { return m_detail; }
    PanelFooter *footer() const { return m_footer; }
    QMessageBox *openAlert() const { return m_alert; }
    // The header, the sidebar, the list, the detail and the footer: together they cover all
    // the panel draws but its background and dividers.
    QList<QWidget *> parts() const;

    // The pointer has left with the panel: nothing may stay hovered.
    void clearHover();
    // An alert belongs to the panel: it goes (as cancelled) when the panel hides.
    void dismissAlert();
    // Called each time the panel shows.
    void panelWillAppear();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeMainRow(platform::Clock &clock, std::function<QIcon(const QString &)> appIcon,
                         QThreadPool &pictureWorkers);
    void showDeleteAlert(bool show);
    void showClearFavoritesAlert(bool show);
    QMessageBox *makeAlert(const QString &title, const QString &message, const QString &confirm,
                           std::function<void()> onConfirm, std::function<void()> onClose);

    FloatingPanelState &m_state;
    QWidget *m_header = nullptr;
    QLineEdit *m_search = nullptr;
    SidebarView *m_sidebar = nullptr;
    ClipColumn *m_column = nullptr;
    DetailPane *m_detail = nullptr;
    PanelFooter *m_footer = nullptr;
    QPointer<QMessageBox> m_alert;
};
