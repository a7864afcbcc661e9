#pragma once

#include "platform/CrashReporting.h"
#include "platform/Updater.h"
#include "platform/UserDefaults.h"

#include <QObject>
#include <QPointer>

class AnalyticsService;
class ClipboardMonitor;
class CrashLogger;
class DataStore;
class PasteEngine;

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
    };
    // Sets up the analytics client with the application identifier; the entry supplies it.
    using AnalyticsStarter = std::function<void(const QString &appID)>;

    AppDelegate(Services services, AnalyticsStarter startAnalytics, QObject *parent = nullptr);
    ~AppDelegate() override;

    static AppDelegate *shared();

    DataStore &dataStore() const { return m_services.dataStore; }
    ClipboardMonitor &clipboardMonitor() const { return m_services.clipboardMonitor; }
    PasteEngine &pasteEngine() const { return m_services.pasteEngine; }
    platform::Updater &updater() { return m_updater; }

    static QString releaseName();

    // Shows or hides the floating panel; the entry hands in the panel's controller.
    void setPanelToggle(std::function<void()> toggle) { m_togglePanel = std::move(toggle); }

public Q_SLOTS:
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void quickPaste(int digit);
    void togglePanel();
    void openAbout();
    void openSettings();
    void checkForUpdates();

private:
    Services m_services;
    AnalyticsStarter m_startAnalytics;
    std::function<void()> m_togglePanel;
    platform::Updater m_updater;
    bool m_launched = false;
    bool m_terminated = false;
};
