/*
 * Keeps the start times of named duration signals. On return to the foreground it moves forward
 * the start of each entry that excludes background time by the length of the background gap. The
 * shared instance subscribes to ApplicationActivity in its constructor, and every method takes the
 * mutex, so start, stop and the activity handlers may run on different threads.
 */
#include "DurationSignalTracker.h"

#include "ApplicationActivity.h"
#include "TavlinClock.h"

DurationSignalTracker &DurationSignalTracker::shared()
{
    static DurationSignalTracker tracker;
    return tracker;
}

DurationSignalTracker::DurationSignalTracker()
{
    auto &activity = tavlin::ApplicationActivity::instance();
    QObject::connect(&activity, &tavlin::ApplicationActivity::didResignActive,
                     [this] { handleDidEnterBackgroundNotification(); });
    QObject::connect(&activity, &tavlin::ApplicationActivity::willBecomeActive,
                     [this] { handleWillEnterForegroundNotification(); });
}

void DurationSignalTracker::startTracking(const QString &signalName, const SignalParameters &parameters,
                                          bool includeBackgroundTime)
{
    std::lock_guard lock(m_mutex);
    // Starting a name that is already tracked replaces its start time, parameters and flag.
    m_startedSignals.insert(signalName, CachedData{tavlin::now(), parameters, includeBackgroundTime});
}

std::optional<std::pair<double, SignalParameters>> DurationSignalTracker::stopTracking(const QString &signalName)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_startedSignals.find(signalName);
    if (it == m_startedSignals.end())
        return std::nullopt;
    const CachedData data = it.value();
    m_startedSignals.erase(it);
    // Elapsed seconds with millisecond resolution: 2500 ms gives 2.5.
    return std::make_pair(data.startTime.msecsTo(tavlin::now()) / 1000.0, data.parameters);
}

void DurationSignalTracker::handleDidEnterBackgroundNotification()
{
    std::lock_guard lock(m_mutex);
    m_lastEnteredBackground = tavlin::now();
}

void DurationSignalTracker::handleWillEnterForegroundNotification()
{
    std::lock_guard lock(m_mutex);
    // A foreground notice with no preceding background notice changes nothing.
    if (!m_lastEnteredBackground)
        return;
    const qint64 gapMs = m_lastEnteredBackground->msecsTo(tavlin::now());
    for (auto it = m_startedSignals.begin(); it != m_startedSignals.end(); ++it) {
        if (!it->includeBackgroundTime)
            it->startTime = it->startTime.addMSecs(gapMs);
    }
    m_lastEnteredBackground.reset();
}
