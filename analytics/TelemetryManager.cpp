/*
 * Keeps the one installed TelemetryManager behind a shared lock and routes every send through it.
 * Static calls fetch it through shared(), which hands back an inert placeholder when nothing is
 * installed. The send, sync and session calls return early for any kind but active. Public sends
 * pass through validateAndSendSignal, which adds the configured prefixes and logs reserved names,
 * into sendInternalSignal, which merges default parameters and enqueues a PendingSignal on the
 * manager's SignalManager. Active managers also schedule a session renewal on the main thread.
 */
#include "TelemetryManager.h"

#include "SessionManager.h"
#include "SignalManager.h"
#include "TavlinClock.h"
#include "UserHashing.h"

#include <cmath>
#include <shared_mutex>

namespace {
struct Storage {
    std::shared_mutex mutex;
    std::shared_ptr<TelemetryManager> manager;
};

Storage &storage()
{
    // A function-local static does not depend on the order in which globals of other files are
    // built.
    static Storage instance;
    return instance;
}

const QString kOwnPrefix = QStringLiteral("Tavlin.");
const QString kOwnPrefixLower = QStringLiteral("tavlin.");

// Compares case-insensitively: "TAVLIN.x" and "Platform" both log an error. A key starting with
// the own prefix is not also looked up in the reserved set.
void warnAboutKey(const std::optional<LogHandler> &logHandler, const QString &key)
{
    const QString lower = key.toLower();
    if (lower.startsWith(kOwnPrefixLower)) {
        tavlin::log(logHandler, LogHandler::LogLevel::error, [] {
            return QStringLiteral("Sending parameter with reserved key prefix 'Tavlin.' will cause unexpected "
                                  "behavior. Please use another prefix instead.");
        });
    } else if (TelemetryManager::reservedKeysLowercased().contains(lower)) {
        tavlin::log(logHandler, LogHandler::LogLevel::error, [&] {
            return QStringLiteral("Sending parameter with reserved key '") + key
                   + QStringLiteral("' will cause unexpected behavior. Please use another key instead.");
        });
    }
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
    // Deletes at once on the main thread, or when the manager reports it isn't active. Otherwise
    // deleteLater leaves destruction to the event loop of the object's own thread.
    if (tavlin::isMainThread() || !manager->isActive())
        delete manager;
    else
        manager->deleteLater();
}

TelemetryManager::TelemetryManager(std::shared_ptr<TelemetryManagerConfiguration> configuration, Kind kind)
    : m_configuration(std::move(configuration))
    , m_kind(kind)
    , m_signalManager(new SignalManager(m_configuration, kind == Kind::active,
                                        [] { return SessionManager::shared().statistics(); }))
{
    // Whichever manager is installed when the session changes gets the signal, as with any send.
    if (m_configuration)
        m_configuration->setSessionHooks({[] { SessionManager::shared().startNewSession(); }, sendInternalSignal});
    if (m_kind == Kind::active) {
        // The renewal belongs to this client: one installed in its place meanwhile keeps its own.
        std::weak_ptr<TelemetryManagerConfiguration> configuration = m_configuration;
        // The constructor runs before initialize() installs this manager, so the check waits. A
        // configuration destroyed meanwhile locks to null, matches nothing, and no renewal
        // happens.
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
    // With nothing installed, each call outside the preview environment builds a fresh inert
    // placeholder with an empty app ID.
    auto placeholder = std::make_shared<TelemetryManager>(
        std::make_shared<TelemetryManagerConfiguration>(QString()), Kind::placeholder);
    if (!previewEnvironment())
        return placeholder;
    {
        // A manager installed by another thread meanwhile is kept. In preview the placeholder
        // stays installed, so isInitialized() then reports true.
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
    // An empty base URL still installs a manager, a disabled one, so later sends find it and
    // return early.
    const Kind kind = configuration->isDisabledByMissingBaseURL() ? Kind::disabled : Kind::active;
    if (kind == Kind::disabled)
        tavlin::log(configuration->logHandler(), LogHandler::LogLevel::info,
                    [] { return QStringLiteral("Analytics disabled: no ingest base URL configured"); });
    auto manager = std::make_shared<TelemetryManager>(std::move(configuration), kind);
    std::shared_ptr<TelemetryManager> previous;
    {
        std::unique_lock lock(storage().mutex);
        // Readers see either the old or the new manager, never none. Releasing the old one
        // unlocked keeps the SignalManager deleter from running under the storage lock.
        previous = std::exchange(storage().manager, std::move(manager));
    }
    // previous is let go here, outside the lock.
}

void TelemetryManager::terminate()
{
    std::shared_ptr<TelemetryManager> previous;
    std::unique_lock lock(storage().mutex);
    // previous is declared before the lock and so outlives it; the old manager is released only
    // after unlock().
    previous = std::exchange(storage().manager, nullptr);
    lock.unlock();
}

void TelemetryManager::send(const QString &signalName, const SignalParameters &parameters)
{
    validateAndSendSignal(signalName, parameters, std::nullopt, std::nullopt);
}

void TelemetryManager::send(const QString &signalName, const std::optional<QString> &customUserID,
                            std::optional<double> floatValue, const SignalParameters &parameters)
{
    validateAndSendSignal(signalName, parameters, floatValue, customUserID);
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
        // At most one request per 10000 ms. With the last at 0 s, calls at 9.5 s or exactly 10 s
        // return; one at 10.001 s goes through.
        if (last.isValid() && last.msecsTo(current) <= kImmediateSyncThrottleMs)
            return;
        // The stamp is set under the mutex before scheduling, so concurrent callers cannot both
        // pass the check.
        manager->m_lastTimeImmediateSyncRequested = tavlin::now();
    }
    std::weak_ptr<TelemetryManager> weak = manager;
    // The weak pointer lets a manager replaced within the 50 ms delay be freed; nothing is then
    // sent.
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
    // setSessionID then runs the configuration's session hooks: statistics restart and the
    // session-started signal.
    manager->configuration()->setSessionID(QUuid::createUuid());
}

std::unique_ptr<QSettings> TelemetryManager::suiteUserDefaults()
{
    const auto manager = installed();
    if (!manager || manager->isInert())
        return nullptr;
    const auto configuration = manager->configuration();
    return ::suiteUserDefaults(configuration->settingsDirectory(), configuration->telemetryAppID());
}

QString TelemetryManager::hashedDefaultUser() const
{
    // Hashes the default user identifier with the configuration's salt, which is empty when none
    // was given.
    return sha256Hex(m_signalManager->defaultUserIdentifier(), m_configuration->salt());
}

const QSet<QString> &TelemetryManager::reservedKeysLowercased()
{
    // Built once on first use and stored lowercased, so callers compare a lowercased name and the
    // check ignores case.
    static const QSet<QString> keys = [] {
        const char *const names[] = {"type", "clientUser", "appID", "sessionID", "floatValue", "newSessionBegan",
                                     "platform", "systemVersion", "majorSystemVersion", "majorMinorSystemVersion",
                                     "appVersion", "buildNumber", "isSimulator", "isDebug", "isTestFlight",
                                     "isAppStore", "modelName", "architecture", "operatingSystem",
                                     "targetEnvironment", "locale", "region", "appLanguage", "preferredLanguage",
                                     "telemetryClientVersion"};
        QSet<QString> set;
        for (const char *name : names)
            set.insert(QString::fromLatin1(name).toLower());
        return set;
    }();
    return keys;
}

SignalParameters TelemetryManager::prefixedParameters(const SignalParameters &parameters,
                                                      const TelemetryManagerConfiguration &configuration)
{
    // No prefix means an empty one. The own-prefix test is case-sensitive: "Tavlin.x" stays as is,
    // while "tavlin.x" with prefix "App." becomes "App.tavlin.x".
    const QString prefix = configuration.defaultParameterPrefix().value_or(QString());
    SignalParameters result;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        const QString key = it.key().startsWith(kOwnPrefix) ? it.key() : prefix + it.key();
        result.insert(key, it.value());
    }
    return result;
}

void TelemetryManager::validateAndSendSignal(const QString &signalName, const SignalParameters &parameters,
                                             std::optional<double> floatValue, std::optional<QString> customUserID)
{
    const auto manager = shared();
    if (manager->isInert())
        return;
    const auto configuration = manager->configuration();
    if (configuration->swiftUIPreviewMode() || configuration->analyticsDisabled())
        return;
    // Prefix "App." and name "opened" give "App.opened". The checks below see this prefixed name,
    // so a prefix of "Tavlin." triggers the error.
    const QString name = configuration->defaultSignalPrefix().value_or(QString()) + signalName;
    const SignalParameters prefixed = prefixedParameters(parameters, *configuration);
    if (configuration->reservedParameterWarningsEnabled()) {
        const auto logHandler = configuration->logHandler();
        const QString lower = name.toLower();
        if (lower.startsWith(kOwnPrefixLower)) {
            tavlin::log(logHandler, LogHandler::LogLevel::error, [] {
                return QStringLiteral("Sending signal with reserved prefix 'Tavlin.' will cause unexpected behavior. "
                                      "Please use another prefix instead.");
            });
        } else if (reservedKeysLowercased().contains(lower)) {
            tavlin::log(logHandler, LogHandler::LogLevel::error, [&] {
                return QStringLiteral("Sending signal with reserved name '") + name
                       + QStringLiteral("' will cause unexpected behavior. Please use another name instead.");
            });
        }
        // Keys are checked after prefixing, so with prefix "App." a caller's "platform" becomes
        // "App.platform" and no longer matches.
        for (auto it = prefixed.cbegin(); it != prefixed.cend(); ++it)
            warnAboutKey(logHandler, it.key());
    }
    sendInternalSignal(name, prefixed, floatValue, std::move(customUserID));
}

void TelemetryManager::sendInternalSignal(const QString &signalName, const SignalParameters &parameters,
                                          std::optional<double> floatValue, std::optional<QString> customUserID)
{
    // The inert and disabled checks are repeated because this is also called directly, for example
    // by the session hooks, without name prefixing or reserved-name warnings.
    const auto manager = shared();
    if (manager->isInert())
        return;
    const auto configuration = manager->configuration();
    if (configuration->swiftUIPreviewMode() || configuration->analyticsDisabled())
        return;
    const auto logHandler = configuration->logHandler();
    if (floatValue && !std::isfinite(*floatValue)) {
        // A NaN or infinity cannot be written as JSON and would make the whole batch unsendable.
        tavlin::log(logHandler, LogHandler::LogLevel::error, [&] {
            return QStringLiteral("Dropped the non-finite float value of signal '") + signalName + QLatin1Char('\'');
        });
        floatValue.reset();
    }
    // The default-parameters callback is copied out of the configuration and called here, on the
    // sending thread, outside the configuration's lock.
    const SignalParameters defaults = prefixedParameters(configuration->defaultParameters()(), *configuration);
    SignalParameters merged = defaults;
    // Caller parameters are inserted last, so on a shared key they win: default {"App.a": 1} with
    // caller {"App.a": 2} gives 2.
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        merged.insert(it.key(), it.value());
    // Only default keys are warned about here, and regardless of reservedParameterWarningsEnabled.
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        warnAboutKey(logHandler, it.key());
    manager->signalManager().enqueue(
        SignalManager::PendingSignal{signalName, merged, floatValue, std::move(customUserID), configuration});
}
