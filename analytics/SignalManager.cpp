/*
 * Accepts signals from any thread, hands them to the main thread, and builds each upload body on
 * one serial worker that also does every cache read, push and pop. Construction posts the cache
 * file load as the worker's first task, so bodies built and batches taken afterwards queue behind
 * it. A main-thread timer and explicit requests post batch sends to the worker; each popped batch
 * waits in an id-keyed in-flight map until finishUpload takes it, and a failed upload pushes it
 * back into the cache. At quit, appWillTerminate drains the hand-offs, waits for the worker,
 * returns every unanswered batch to the cache and writes the cache file.
 */
#include "SignalManager.h"

#include "DefaultSignalPayload.h"
#include "SerialExecutor.h"
#include "TavlinClock.h"
#include "Transport.h"
#include "UserHashing.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace {
const QString kDefaultUserIdentifierKey = QStringLiteral("defaultUserIdentifier");

// Empty when the configuration has no cache directory; otherwise the directory and the cache's
// file name joined by a "/".
QString cacheFilePath(const TelemetryManagerConfiguration &configuration)
{
    const QString folder = configuration.cacheDirectory();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + SignalCache::cacheFileName();
}
} // namespace

SignalManager::SignalManager(std::shared_ptr<TelemetryManagerConfiguration> configuration, bool active,
                             SessionStatisticsProvider sessions)
    : m_configuration(std::move(configuration))
    , m_active(active && QCoreApplication::instance() != nullptr)
    , m_sessions(std::move(sessions))
{
    // m_active is false without a QCoreApplication instance, and then nothing below is created:
    // m_cache, m_worker and m_transport stay null, which is why every entry point checks m_active
    // first.
    if (!m_active)
        return;
    const bool preview = m_configuration->swiftUIPreviewMode();
    // In preview mode the cache gets no log handler.
    m_cache = std::make_unique<SignalCache>(preview ? std::nullopt : m_configuration->logHandler(),
                                            cacheFilePath(*m_configuration), SignalCache::Reading::byCaller);
    m_worker = std::make_unique<tavlin::SerialExecutor>();
    // A full cache file is tens of megabytes: read on the worker, ahead of every body it builds
    // and every batch it takes, so the file's signals keep their place before the new ones.
    m_worker->post([cache = m_cache.get()] { cache->loadCachedSignals(); });
    // Parented to the manager, so moveToThread below moves it too and uploadBatch's queued call
    // reaches it on the manager's thread.
    m_transport = new Transport(this);
    // Queued calls, the timer and the quit connection run in the object's thread, so a manager
    // built on another thread is moved to the application's thread first.
    if (!tavlin::isMainThread())
        moveToThread(QCoreApplication::instance()->thread());
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &SignalManager::appWillTerminate);
    // AutoConnection runs startSendTimer at once when already on the manager's thread and queues
    // it there otherwise, so the QTimer is created in the thread that owns the manager.
    QMetaObject::invokeMethod(this, &SignalManager::startSendTimer, Qt::AutoConnection);
    // Posts an immediate send, which the worker runs only after the file load above, so signals
    // left from the previous run go out first.
    sendNextBatch();
}

SignalManager::~SignalManager()
{
    // The destructor body runs before any member is destroyed, so the worker is released while the
    // cache and configuration its tasks use still exist.
    m_worker.reset();
}

void SignalManager::startSendTimer()
{
    // Created once; a second call only restarts the interval.
    if (!m_sendTimer) {
        m_sendTimer = new QTimer(this);
        m_sendTimer->setTimerType(Qt::CoarseTimer);
        connect(m_sendTimer, &QTimer::timeout, this, &SignalManager::sendNextBatch);
    }
    // Every kSendInterval (10 s) a timeout posts another send to the worker.
    m_sendTimer->start(kSendInterval);
}

void SignalManager::enqueue(PendingSignal signal)
{
    if (!m_active)
        return;
    bool schedule = false;
    {
        std::lock_guard lock(m_pendingMutex);
        m_pending.push_back(std::move(signal));
        // Only the enqueue that finds no drain scheduled posts one: three calls before the main
        // thread gets to it give one processPending that handles all three in arrival order.
        schedule = !std::exchange(m_pendingScheduled, true);
    }
    if (schedule)
        QMetaObject::invokeMethod(this, &SignalManager::processPending, Qt::QueuedConnection);
}

void SignalManager::processPending()
{
    // Swapping under the lock and processing after releasing it keeps other threads' enqueue from
    // waiting on body building; clearing the flag in the same critical section makes the next
    // enqueue schedule a fresh drain.
    std::vector<PendingSignal> pending;
    {
        std::lock_guard lock(m_pendingMutex);
        pending.swap(m_pending);
        m_pendingScheduled = false;
    }
    for (PendingSignal &signal : pending)
        processSignal(signal.type, signal.parameters, signal.floatValue, signal.customUserID, signal.configuration);
}

QString SignalManager::defaultUserIdentifier() const
{
    // Precedence: the configured default user, then a non-empty string stored in the suite
    // settings, then a new uppercase UUID stored there for later calls; an inactive manager reads
    // no settings and so gets a new UUID on every call.
    if (const auto user = m_configuration->defaultUser())
        return *user;
    const auto suite = m_active
                           ? suiteUserDefaults(m_configuration->settingsDirectory(), m_configuration->telemetryAppID())
                           : nullptr;
    if (suite) {
        const QVariant stored = suite->value(kDefaultUserIdentifierKey);
        if (stored.typeId() == QMetaType::QString && !stored.toString().isEmpty())
            return stored.toString();
    }
    const QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (suite)
        suite->setValue(kDefaultUserIdentifierKey, identifier);
    return identifier;
}

void SignalManager::processSignal(const QString &type, const SignalParameters &parameters,
                                  std::optional<double> floatValue, std::optional<QString> customUserID,
                                  const std::shared_ptr<TelemetryManagerConfiguration> &configuration)
{
    if (!m_active)
        return;
    // Both read on the calling thread at acceptance, so the user and session statistics are those
    // of that moment, not of when the worker runs.
    const QString defaultUser = defaultUserIdentifier();
    const SignalParameters automatic = DefaultSignalPayload::parameters(m_sessions ? m_sessions() : SessionStatistics{});
    // Everything is captured by value; the per-signal configuration, not m_configuration, decides
    // the app ID, salt, session, test mode and enrichers.
    m_worker->post([this, type, parameters, floatValue, customUserID, configuration, defaultUser, automatic] {
        SignalParameters enriched;
        // Enrichers run in list order and null entries are skipped; their entries are collected
        // before merging.
        for (const auto &enricher : configuration->metadataEnrichers()) {
            if (!enricher)
                continue;
            const SignalParameters entries = enricher->enrich(type, customUserID, floatValue);
            for (auto it = entries.cbegin(); it != entries.cend(); ++it)
                enriched.insert(it.key(), it.value());
        }
        // Three layers inserted in order, automatic values, then enricher entries, then the
        // caller's parameters, so for a shared key the caller's value is inserted last.
        SignalPostBody body;
        body.payload = automatic;
        for (auto it = enriched.cbegin(); it != enriched.cend(); ++it)
            body.payload.insert(it.key(), it.value());
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
            body.payload.insert(it.key(), it.value());
        body.receivedAt = tavlin::now();
        body.appID = configuration->telemetryAppID();
        // The salted SHA-256 hex of the custom ID when one is given, else of the default
        // identifier.
        body.clientUser = sha256Hex(customUserID.value_or(defaultUser), configuration->salt());
        body.sessionID = configuration->sessionID().toString(QUuid::WithoutBraces).toUpper();
        body.type = type;
        body.floatValue = floatValue;
        body.isTestMode = configuration->testMode() ? QStringLiteral("true") : QStringLiteral("false");
        tavlin::log(configuration->logHandler(), LogHandler::LogLevel::debug,
                    [&] { return QStringLiteral("Process signal: ") + body.debugDescription(); });
        // Pushed on the worker, so bodies reach the cache in processing order and after the
        // previous run's signals.
        m_cache->push(std::move(body));
    });
}

void SignalManager::sendNextBatch()
{
    if (!m_active)
        return;
    // Popping on the worker puts the batch behind the file load and any bodies still being built.
    m_worker->post([this] { sendBatchOnWorker(); });
}

void SignalManager::sendBatchOnWorker()
{
    const auto logHandler = m_configuration->logHandler();
    tavlin::log(logHandler, LogHandler::LogLevel::debug,
                [&] { return QStringLiteral("Current signal cache count: %1").arg(m_cache->count()); });
    // An empty cache produces no id and no upload.
    const QList<SignalPostBody> batch = m_cache->pop();
    if (batch.isEmpty())
        return;
    tavlin::log(logHandler, LogHandler::LogLevel::info, [&] {
        return QStringLiteral("Sending %1 signals leaving a cache of %2 signals").arg(batch.size()).arg(m_cache->count());
    });
    // Ids start at 1 and increase; the batch is registered before the upload starts, so a quit in
    // between still returns it to the cache.
    quint64 batchID = 0;
    {
        std::lock_guard lock(m_inFlightMutex);
        batchID = ++m_nextBatchID;
        m_inFlight.emplace(batchID, batch);
    }
    uploadBatch(batchID, batch);
}

int SignalManager::batchesInFlight() const
{
    std::lock_guard lock(m_inFlightMutex);
    return static_cast<int>(m_inFlight.size());
}

// Removes and returns the batch once; a second call for the same id, or one after appWillTerminate
// swapped the map out, gets nothing.
std::optional<QList<SignalPostBody>> SignalManager::takeInFlight(quint64 batchID)
{
    std::lock_guard lock(m_inFlightMutex);
    const auto it = m_inFlight.find(batchID);
    if (it == m_inFlight.end())
        return std::nullopt;
    QList<SignalPostBody> batch = std::move(it->second);
    m_inFlight.erase(it);
    return batch;
}

// Runs on the worker thread.
void SignalManager::uploadBatch(quint64 batchID, const QList<SignalPostBody> &batch)
{
    const auto logHandler = m_configuration->logHandler();
    const auto nameSpace = m_configuration->nameSpace();
    const auto url = ingestURL(m_configuration->apiBaseURL(), nameSpace);
    QPointer<SignalManager> self(this);
    // Without a usable URL the batch is still finished on the manager's thread as a failure, so
    // finishUpload pushes it back into the cache and the next send tries again.
    if (!url) {
        tavlin::log(logHandler, LogHandler::LogLevel::error, [&] {
            return QStringLiteral("Unable to construct signal API URL for namespace ")
                   + nameSpace.value_or(QStringLiteral("nil"));
        });
        QMetaObject::invokeMethod(this, [self, batchID] {
            if (self)
                self->finishUpload(batchID, TelemetryError(TelemetryError::Kind::invalidEndpointUrl), {}, {});
        }, Qt::QueuedConnection);
        return;
    }
    const auto bytes = encodeRequestBatch(batch);
    // Encoding fails only on a non-finite float value, which would fail the same way on every
    // retry, so the batch leaves the in-flight map and does not return to the cache.
    if (!bytes) {
        takeInFlight(batchID);
        return;
    }
    tavlin::log(logHandler, LogHandler::LogLevel::debug, [&] { return QString::fromUtf8(*bytes); });
    // The transport is used on its own thread; URL and encoded bytes are copied into the call, and
    // the QPointer drops the call and its answer if the manager is gone.
    QMetaObject::invokeMethod(m_transport, [self, batchID, url = *url, body = *bytes] {
        if (!self)
            return;
        self->m_transport->post(url, body, [self, batchID](const UploadOutcome &outcome) {
            if (self)
                self->finishUpload(batchID, outcome.telemetryError, outcome.transportError, outcome.data);
        });
    }, Qt::QueuedConnection);
}

void SignalManager::finishUpload(quint64 batchID, const std::optional<TelemetryError> &error,
                                 const QString &transportError, const QByteArray &data)
{
    // Absent when the quit already put the batch back into the cache.
    const std::optional<QList<SignalPostBody>> batch = takeInFlight(batchID);
    if (!batch)
        return;
    const auto logHandler = m_configuration->logHandler();
    // Either kind of error puts the whole batch back into the cache for a later send; on success
    // the taken batch is simply dropped.
    if (error || !transportError.isEmpty()) {
        tavlin::log(logHandler, LogHandler::LogLevel::error,
                    [&] { return error ? error->caseText() : transportError; });
        m_cache->pushAll(*batch);
        return;
    }
    if (!data.isEmpty()) {
        const QString text = QString::fromUtf8(data);
        // The response body is logged only when it round-trips through UTF-8 unchanged.
        if (text.toUtf8() == data)
            tavlin::log(logHandler, LogHandler::LogLevel::debug, [&] { return text; });
    }
}

bool SignalManager::waitForWorker(std::chrono::milliseconds timeout) const
{
    // An inactive manager has no worker and reports idle at once.
    return !m_worker || m_worker->waitForIdle(timeout);
}

void SignalManager::appWillTerminate()
{
    if (!m_active)
        return;
    const auto logHandler = m_configuration->logHandler();
    tavlin::log(logHandler, LogHandler::LogLevel::debug, [] { return QStringLiteral("appWillTerminate()"); });
    // Hand-offs not yet processed are run first, so their bodies are posted before the worker is
    // waited on.
    processPending();
    // The previous run's file, read first on the worker, is not bounded like the bodies behind it.
    m_cache->waitUntilLoaded();
    // Bounded by kQuitDrainTimeout (1 s); bodies still unbuilt then are missing from the file
    // written below.
    if (!m_worker->waitForIdle(kQuitDrainTimeout))
        tavlin::log(logHandler, LogHandler::LogLevel::error,
                    [] { return QStringLiteral("Signals still being prepared at quit were not saved"); });
    // Uploads that have not answered may never arrive: their signals are saved for the next run
    // (sent twice at worst, never lost). A late answer then finds nothing to do.
    std::map<quint64, QList<SignalPostBody>> inFlight;
    {
        std::lock_guard lock(m_inFlightMutex);
        // Swapped out under the lock, so a late finishUpload finds no entry and cannot push the
        // same batch a second time.
        inFlight.swap(m_inFlight);
    }
    for (const auto &entry : inFlight)
        m_cache->pushAll(entry.second);
    // Writes the cache file, now holding the returned batches as well.
    m_cache->backupCache();
}
