#pragma once

#include "SignalCache.h"
#include "TelemetryManagerConfiguration.h"

#include <QObject>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QTimer;
class Transport;
namespace tavlin {
class SerialExecutor;
}

// Turns accepted signals into bodies, caches them and uploads them in batches: at once, every
// 10 seconds and on request. An inert manager (placeholder or disabled client) keeps nothing,
// reads and writes no file, runs no timer and sends nothing.
// Lives on the main thread; enqueue() and sendNextBatch() may be called from any thread.
class SignalManager : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kSendInterval{10000};
    static constexpr std::chrono::milliseconds kQuitDrainTimeout{1000};

    struct PendingSignal {
        QString type;
        SignalParameters parameters;
        std::optional<double> floatValue;
        std::optional<QString> customUserID;
        std::shared_ptr<TelemetryManagerConfiguration> configuration;
    };

    // `sessions` gives the statistics each signal carries, read as it is accepted.
    SignalManager(std::shared_ptr<TelemetryManagerConfiguration> configuration, bool active,
                  SessionStatisticsProvider sessions);
    ~SignalManager() override;

    bool isActive() const { return m_active; }
    // The hand-off to the main thread; signals from one thread keep their order.
    void enqueue(PendingSignal signal);
    void processSignal(const QString &type, const SignalParameters &parameters, std::optional<double> floatValue,
                       std::optional<QString> customUserID,
                       const std::shared_ptr<TelemetryManagerConfiguration> &configuration);
    void sendNextBatch();
    QString defaultUserIdentifier() const;
    // Main thread: runs the pending hand-offs, waits for the previous run's file to be read and
    // (bounded) for bodies being built, then writes the cache file. Safe to run more than once:
    // a run that finds nothing new writes nothing.
    void appWillTerminate();

    SignalCache *signalCache() const { return m_cache.get(); }
    // Batches taken from the cache whose upload has not answered yet.
    int batchesInFlight() const;
    // Waits until bodies queued so far are in the cache (tests and the quit hook).
    bool waitForWorker(std::chrono::milliseconds timeout) const;

private:
    void processPending();
    void startSendTimer();
    void sendBatchOnWorker();
    void uploadBatch(quint64 batchID, const QList<SignalPostBody> &batch);
    void finishUpload(quint64 batchID, const std::optional<TelemetryError> &error, const QString &transportError,
                      const QByteArray &data);
    std::optional<QList<SignalPostBody>> takeInFlight(quint64 batchID);

    const std::shared_ptr<TelemetryManagerConfiguration> m_configuration;
    const bool m_active;
    const SessionStatisticsProvider m_sessions;
    std::unique_ptr<SignalCache> m_cache;
    Transport *m_transport = nullptr;
    QTimer *m_sendTimer = nullptr;
    std::mutex m_pendingMutex;
    std::vector<PendingSignal> m_pending;
    bool m_pendingScheduled = false;
    // Held until the upload answers: at quit they go back into the cache, so a server that
    // never answers loses nothing.
    mutable std::mutex m_inFlightMutex;
    std::map<quint64, QList<SignalPostBody>> m_inFlight;
    quint64 m_nextBatchID = 0;
    // Declared last: destroyed first, so its remaining tasks still see the members above.
    std::unique_ptr<tavlin::SerialExecutor> m_worker;
};
