#pragma once

#include "platform/UserDefaults.h"

#include <QString>

class AnalyticsService;
class CrashLogger;

// Connects the application's signal senders to the analytics client, configured from the
// preferences: with no ingest URL set the client stays disabled and touches no network.
class AnalyticsBridge {
public:
    AnalyticsBridge(platform::UserDefaults &defaults, QString cacheDirectory, AnalyticsService &analytics,
                    CrashLogger &crashLogger);

    void start(const QString &appID);
    // Lets signals already handed over reach the cache before the process ends.
    void finishAtQuit();

private:
    platform::UserDefaults &m_defaults;
    QString m_cacheDirectory;
    AnalyticsService &m_analytics;
    CrashLogger &m_crashLogger;
    bool m_started = false;
};
