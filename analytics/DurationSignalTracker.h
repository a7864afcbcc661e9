/*
 * Declares the duration tracker: a hash from signal name to its start record, plus the time the
 * application last entered the background, both guarded by one mutex.
 */
#pragma once

#include "TelemetryManagerConfiguration.h"

#include <QDateTime>
#include <QHash>

#include <mutex>
#include <optional>
#include <utility>

// Measures named durations, by default counting only the time the application is active.
class DurationSignalTracker {
public:
    struct CachedData {
        QDateTime startTime;
        SignalParameters parameters;
        bool includeBackgroundTime = false;
    };

    static DurationSignalTracker &shared();
    DurationSignalTracker(); // follows tavlin::ApplicationActivity

    void startTracking(const QString &signalName, const SignalParameters &parameters, bool includeBackgroundTime);
    std::optional<std::pair<double, SignalParameters>> stopTracking(const QString &signalName);
    void handleDidEnterBackgroundNotification();
    void handleWillEnterForegroundNotification();

private:
    std::mutex m_mutex;
    QHash<QString, CachedData> m_startedSignals;
    // Set on entering the background and cleared once the gap has been applied on return.
    std::optional<QDateTime> m_lastEnteredBackground;
};
