#pragma once

#include "services/ClipRetrieval.h"

#include "platform/CrashReporting.h"
#include "platform/Updater.h"
#include "platform/UserDefaults.h"
#include "settings/WindowPresenter.h"

#include <QObject>
#include <QPointer>

class AnalyticsService;
class ClipboardMonitor;
class CrashLogger;
class DataStore;
class HotkeyManager;
class PasteEngine;
class PasteStackManager;
class PurgeManager;

// The program's spine: owns the long-lived services, runs start-up in its fixed order,
// performs quick paste and drives the updater. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Services {
        DataStore &dataStore;
        ClipboardMonitor &clipboardMonitor;
        PasteEngine &pasteEngine;
        CrashLogger &crashLogger;
        AnalyticsService &analytics;
        platform::UserDefaults &defaults;
        // Optional so a test can leave out what it does not exercise.
        HotkeyManager *hotkeyManager = nullptr;
        PasteStackManager *pasteStackManager = nullptr;
        PurgeManager *purgeManager = nullptr;
    };
    // Sets up the analytics client with the application identifier; the entry supplies it.
    using AnalyticsStarter = std::function<void(const QString &appID)>;

    AppDelegate(Services services, AnalyticsStarter startAnalytics, QObject *parent = nullptr);
    ~AppDelegate() override;

    DataStore &dataStore() const { return m_services.dataStore; }
    ClipboardMonitor &clipboardMonitor() const { return m_services.clipboardMonitor; }
    PasteEngine &pasteEngine() const { return m_services.pasteEngine; }
    HotkeyManager *hotkeyManager() const { return m_services.hotkeyManager; }
    PasteStackManager *pasteStackManager() const { return m_services.pasteStackManager; }
    platform::Updater &updater() { return m_updater; }

    static QString releaseName();
    void setWindowPresenter(WindowPresenter *presenter) { m_windows = presenter; }

    // Shows or hides the floating panel; the entry hands in the panel's controller.
    void setPanelToggle(std::function<void()> toggle) { m_togglePanel = std::move(toggle); }
    // Hides a shown panel at once and gives the window that was in front when it opened (0
    // when the panel is not shown), so quick paste from the panel reaches that window.
    void setPanelHandoff(std::function<quint64()> handoff) { m_panelHandoff = std::move(handoff); }
    // Run once, a moment after launch: readies the panel while nothing else is going on.
    void setPanelWarmUp(std::function<void()> warmUp) { m_panelWarmUp = std::move(warmUp); }

public Q_SLOTS:
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void setupHotkeys();
    void quickPaste(int digit);
    void togglePanel();
    void openAbout();
    void openSettings();
    void checkForUpdates();

private:
    Services m_services;
    ClipRetrieval m_retrieval;
    AnalyticsStarter m_startAnalytics;
    std::function<void()> m_togglePanel;
    std::function<quint64()> m_panelHandoff;
    std::function<void()> m_panelWarmUp;
    platform::Updater m_updater;
    WindowPresenter *m_windows = nullptr;
    bool m_launched = false;
    bool m_terminated = false;
};
