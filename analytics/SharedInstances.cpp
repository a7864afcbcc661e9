// The process-wide session statistics and trial tracker. They are made on first use, before or
// after the client is initialised, so what they are handed looks up the installed manager at
// each call: before initialize and after terminate there is no suite and nothing is sent.
#include "SessionManager.h"
#include "TelemetryManager.h"
#include "TrialConversionTracker.h"

namespace {
std::unique_ptr<QSettings> installedSuite()
{
    return TelemetryManager::suiteUserDefaults();
}

std::unique_ptr<SessionManager> &sessionManagerInstance()
{
    static std::unique_ptr<SessionManager> instance;
    return instance;
}

struct TrialTrackerState {
    std::mutex mutex;
    std::shared_ptr<TransactionSource> source = std::make_shared<NullTransactionSource>();
    std::unique_ptr<TrialConversionTracker> tracker;
};

TrialTrackerState &trialTrackerState()
{
    static TrialTrackerState instance;
    return instance;
}
} // namespace

SessionManager &SessionManager::shared()
{
    auto &instance = sessionManagerInstance();
    if (!instance)
        instance = std::make_unique<SessionManager>(installedSuite, TelemetryManager::sendInternalSignal);
    return *instance;
}

void SessionManager::resetSharedForTesting()
{
    sessionManagerInstance().reset();
}

void TrialConversionTracker::setTransactionSource(std::shared_ptr<TransactionSource> source)
{
    std::lock_guard lock(trialTrackerState().mutex);
    trialTrackerState().source = source ? std::move(source) : std::make_shared<NullTransactionSource>();
}

TrialConversionTracker &TrialConversionTracker::shared()
{
    auto &state = trialTrackerState();
    std::unique_lock lock(state.mutex);
    if (!state.tracker) {
        auto source = state.source;
        lock.unlock();
        auto tracker =
            std::make_unique<TrialConversionTracker>(source, installedSuite, TelemetryManager::sendInternalSignal);
        lock.lock();
        if (!state.tracker)
            state.tracker = std::move(tracker);
    }
    return *state.tracker;
}

void TrialConversionTracker::resetSharedForTesting()
{
    std::unique_ptr<TrialConversionTracker> tracker;
    std::lock_guard lock(trialTrackerState().mutex);
    tracker = std::move(trialTrackerState().tracker);
}
