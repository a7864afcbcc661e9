#pragma once

#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

class AnalyticsService;
class MenuBarView;
class DataStore;
class PasteEngine;

// The tray presence: the icon titled "Morvane" whose menu is MenuBarView.
class OndrelApp : public QObject {
    Q_OBJECT
public:
    OndrelApp(DataStore &dataStore, PasteEngine &pasteEngine, AnalyticsService *analytics, QObject *parent = nullptr);
    ~OndrelApp() override;

    MenuBarView &menuBarView() const { return *m_menuBarView; }
    QSystemTrayIcon &trayIcon() { return m_trayIcon; }
    void show();

private:
    std::unique_ptr<MenuBarView> m_menuBarView;
    QSystemTrayIcon m_trayIcon;
};
