#pragma once

#include "services/ClipRetrieval.h"
#include "store/ClipItem.h"

#include <QMenu>
#include <QPointer>

#include <functional>

class AnalyticsService;
class AppDelegate;
class DataStore;
class PasteEngine;

// The tray icon's menu: the first ten clips of the history, then the program's commands.
// The clip rows are fetched anew whenever the menu is about to show and whenever the store
// publishes a new count. Main thread only.
class MenuBarView : public QObject {
    Q_OBJECT
public:
    // Without analytics, choosing a row sends no signal.
    MenuBarView(DataStore &dataStore, PasteEngine &pasteEngine, AnalyticsService *analytics, QObject *parent = nullptr);
    ~MenuBarView() override;

    // Runs the program's commands (open the panel, the preferences, About, updates); until
    // one is set they do nothing.
    void setDelegate(AppDelegate *delegate);

    QMenu *menu() const { return m_menu.get(); }
    static QString menuItemTitle(const ClipItem &clip);

    // Asks before removing, in place of the alert; replaceable in tests. Returns true for
    // "Delete All".
    std::function<bool()> confirmDeleteAll;

    static constexpr int rowCount = 10;
    static constexpr int textTitleLength = 60;

public Q_SLOTS:
    void rebuild();
    void chooseClip(int position);
    void deleteAllHistory();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void addClipRows();
    void addCommands();
    void askDeleteAll();

    DataStore &m_dataStore;
    PasteEngine &m_pasteEngine;
    ClipRetrieval m_retrieval;
    QPointer<AppDelegate> m_delegate;
    std::unique_ptr<QMenu> m_menu;
    QList<ClipItemPtr> m_rows;
    QPointer<QWidget> m_deleteAllAlert;
};
