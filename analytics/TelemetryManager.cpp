#include "TelemetryManager.h"

#include "SignalManager.h"
#include "Tavlin.h"
#include "TavlinClock.h"
#include "UserHashing.h"

#include <shared_mutex>

namespace {
struct Storage {
    std::shared_mutex mutex;
    std::shared_ptr<TelemetryManager> manager;
};

Storage &storage()
{
    static Storage instance;
    return instance;
}

bool previewEnvironment()
{
    return qgetenv("XCODE_RUNNING_FOR_PREVIEWS") == "1";
}
} // namespace

void TelemetryManager::MainThreadDeleter::operator()(SignalManager *manager) const
{
    if (!manager)
        return;
    if (tavlin::isMainThread() || !manager->isActive())
        delete manager;
    else
        manager->deleteLater();
}

TelemetryManager::TelemetryManager(std::shared_ptr<TelemetryManagerConfiguration> configuration, Kind kind)
    : m_configuration(std::move(configuration))
    , m_kind(kind)
    , m_signalManager(new SignalManager(m_configuration, kind == Kind::active))
{
    if (m_kind == Kind::active) {
        // The renewal belongs to this client: one installed in its place meanwhile keeps its own.
        std::weak_ptr<TelemetryManagerConfiguration> configuration = m_configuration;
        tavlin::runOnMainThread([configuration] {
            const auto manager = installed();
            if (manager && manager->configuration() == configuration.lock())
                TelemetryManager::generateNewSession();
        }, kSessionRenewalDelayMs);
    }
}

TelemetryManager::~TelemetryManager() = default;

std::shared_ptr<TelemetryManager> TelemetryManager::installed()
{
    std::shared_lock lock(storage().mutex);
    return storage().manager;
}

std::shared_ptr<TelemetryManager> TelemetryManager::shared()
{
    if (auto manager = installed())
        return manager;
    auto placeholder = std::make_shared<TelemetryManager>(
        std::make_shared<TelemetryManagerConfiguration>(QString()), Kind::placeholder);
    if (!previewEnvironment())
        return placeholder;
    {
        std::unique_lock lock(storage().mutex);
        if (!storage().manager)
            storage().manager = placeholder;
    }
    return installed();
}

bool TelemetryManager::isInitialized()
{
    return installed() != nullptr;
}

void TelemetryManager::initialize(std::shared_ptr<TelemetryManagerConfiguration> configuration)
{
    if (!configuration)
        return;
    const Kind kind = configuration->isDisabledByMissingBaseURL() ? Kind::disabled : Kind::active;
    if (kind == Kind::disabled)
        tavlin::log(configuration->logHandler(), LogHandler::LogLevel::info,
                    [] { return QStringLiteral("Analytics disabled: no ingest base URL configured"); });
    auto manager = std::make_shared<TelemetryManager>(std::move(configuration), kind);
    std::shared_ptr<TelemetryManager> previous;
    {
        std::unique_lock lock(storage().mutex);
        previous = std::exchange(storage().manager, std::move(manager));
    }
    // previous is let go here, outside the lock.
}

void TelemetryManager::terminate()
{
    std::shared_ptr<TelemetryManager> previous;
    std::unique_lock lock(storage().mutex);
    previous = std::exchange(storage().manager, nullptr);
    lock.unlock();
}

void TelemetryManager::send(const QString &signalName, const SignalParameters &parameters)
{
    Tavlin::validateAndSendSignal(signalName, parameters, std::nullopt, std::nullopt);
}

void TelemetryManager::send(const QString &signalName, const std::optional<QString> &customUserID,
                            std::optional<double> floatValue, const SignalParameters &parameters)
{
    Tavlin::validateAndSendSignal(signalName, parameters, floatValue, customUserID);
}

void TelemetryManager::requestImmediateSync()
{
    const auto manager = shared();
    if (manager->isInert())
        return;
    const QDateTime current = tavlin::now();
    {
        std::lock_guard lock(manager->m_syncMutex);
        const QDateTime &last = manager->m_lastTimeImmediateSyncRequested;
        if (last.isValid() && last.msecsTo(current) <= kImmediateSyncThrottleMs)
            return;
        manager->m_lastTimeImmediateSyncRequested = tavlin::now();
    }
    std::weak_ptr<TelemetryManager> weak = manager;
    tavlin::runOnMainThread([weak] {
        if (const auto strong = weak.lock())
            strong->signalManager().sendNextBatch();
    }, kImmediateSyncDelayMs);
}

void TelemetryManager::updateDefaultUser(const std::optional<QString> &user)
{
    shared()->configuration()->setDefaultUser(user);
}

void TelemetryManager::generateNewSession()
{
    const auto manager = shared();
    if (manager->isInert())
        return;
    manager->configuration()->setSessionID(QUuid::createUuid());
}

QString TelemetryManager::hashedDefaultUser() const
{
    return sha256Hex(m_signalManager->defaultUserIdentifier(), m_configuration->salt());
}
