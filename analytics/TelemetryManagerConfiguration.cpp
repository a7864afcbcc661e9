/*
 * Implements the configuration's constructor defaults and its guarded accessors. Each getter
 * copies its field under a shared lock and each setter writes it under an exclusive lock, through
 * read() and write(). setSessionID is the one setter with effects: it runs the session hooks a
 * manager installed. Values captured at construction, such as the cache and settings folders, do
 * not follow later changes to the application name.
 */
#include "TelemetryManagerConfiguration.h"

#include "TavlinClock.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace {
// Preview mode is on when this variable is exactly "1", unless a value was set explicitly.
const char *const kPreviewVariable = "XCODE_RUNNING_FOR_PREVIEWS";

QString defaultSettingsDirectory()
{
    // Depends on the application name at construction time: an empty name leaves a trailing slash.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
           + QCoreApplication::applicationName();
}
} // namespace

TelemetryManagerConfiguration::TelemetryManagerConfiguration(const QString &appID, const std::optional<QString> &salt,
                                                             const std::optional<QUrl> &baseURL,
                                                             const std::optional<QString> &nameSpace)
    : m_telemetryAppID(appID)
    , m_apiBaseURL(baseURL.value_or(QUrl()))
    , m_namespace(nameSpace)
    , m_salt(salt.value_or(QString()))
    , m_defaultParameters([] { return SignalParameters(); })
    , m_sessionID(QUuid::createUuid())
    , m_logHandler(LogHandler::standard(LogHandler::LogLevel::info))
    , m_cacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
    , m_settingsDirectory(defaultSettingsDirectory())
{
}

std::optional<QString> TelemetryManagerConfiguration::defaultUser() const { return read(m_defaultUser); }
void TelemetryManagerConfiguration::setDefaultUser(const std::optional<QString> &value) { write(m_defaultUser, value); }
std::optional<QString> TelemetryManagerConfiguration::defaultSignalPrefix() const { return read(m_defaultSignalPrefix); }
void TelemetryManagerConfiguration::setDefaultSignalPrefix(const std::optional<QString> &value) { write(m_defaultSignalPrefix, value); }
std::optional<QString> TelemetryManagerConfiguration::defaultParameterPrefix() const { return read(m_defaultParameterPrefix); }
void TelemetryManagerConfiguration::setDefaultParameterPrefix(const std::optional<QString> &value) { write(m_defaultParameterPrefix, value); }
// Returns a copy of the callback, so callers run it without holding the lock, and it may read this
// configuration.
std::function<SignalParameters()> TelemetryManagerConfiguration::defaultParameters() const { return read(m_defaultParameters); }
void TelemetryManagerConfiguration::setDefaultParameters(std::function<SignalParameters()> callback)
{
    // An empty callback is replaced, so defaultParameters()() is always callable.
    if (!callback)
        callback = [] { return SignalParameters(); };
    write(m_defaultParameters, std::move(callback));
}
bool TelemetryManagerConfiguration::sendNewSessionBeganSignal() const { return read(m_sendNewSessionBeganSignal); }
void TelemetryManagerConfiguration::setSendNewSessionBeganSignal(bool value) { write(m_sendNewSessionBeganSignal, value); }
QUuid TelemetryManagerConfiguration::sessionID() const { return read(m_sessionID); }

void TelemetryManagerConfiguration::setSessionID(const QUuid &value)
{
    write(m_sessionID, value);
    // The hooks are copied out and called after the lock is released, since they read this
    // configuration again and the mutex is not recursive.
    const SessionHooks hooks = read(m_sessionHooks);
    if (sessionStatsEnabled() && hooks.startSessionStatistics) {
        // The session statistics belong to the main thread.
        if (tavlin::isMainThread())
            hooks.startSessionStatistics();
        else
            tavlin::runOnMainThread(hooks.startSessionStatistics);
    }
    if (sendNewSessionBeganSignal() && hooks.sendSignal)
        hooks.sendSignal(QStringLiteral("Tavlin.Session.started"), {}, std::nullopt, std::nullopt);
}

void TelemetryManagerConfiguration::setSessionHooks(SessionHooks hooks) { write(m_sessionHooks, std::move(hooks)); }

bool TelemetryManagerConfiguration::sendSignalsInDebugConfiguration() const { return read(m_sendSignalsInDebugConfiguration); }
void TelemetryManagerConfiguration::setSendSignalsInDebugConfiguration(bool value) { write(m_sendSignalsInDebugConfiguration, value); }
// Unset means false.
bool TelemetryManagerConfiguration::testMode() const { return read(m_testMode).value_or(false); }
void TelemetryManagerConfiguration::setTestMode(bool value) { write(m_testMode, value); }

bool TelemetryManagerConfiguration::swiftUIPreviewMode() const
{
    // An explicit setting wins. Otherwise the environment is read again on each call, so changing
    // it later takes effect.
    if (const auto overridden = read(m_swiftUIPreviewMode))
        return *overridden;
    return qgetenv(kPreviewVariable) == "1";
}

void TelemetryManagerConfiguration::setSwiftUIPreviewMode(bool value) { write(m_swiftUIPreviewMode, value); }
bool TelemetryManagerConfiguration::analyticsDisabled() const { return read(m_analyticsDisabled); }
void TelemetryManagerConfiguration::setAnalyticsDisabled(bool value) { write(m_analyticsDisabled, value); }
bool TelemetryManagerConfiguration::reservedParameterWarningsEnabled() const { return read(m_reservedParameterWarningsEnabled); }
void TelemetryManagerConfiguration::setReservedParameterWarningsEnabled(bool value) { write(m_reservedParameterWarningsEnabled, value); }
bool TelemetryManagerConfiguration::sessionStatsEnabled() const { return read(m_sessionStatsEnabled); }
void TelemetryManagerConfiguration::setSessionStatsEnabled(bool value) { write(m_sessionStatsEnabled, value); }
bool TelemetryManagerConfiguration::showDebugLogs() const { return read(m_showDebugLogs); }
void TelemetryManagerConfiguration::setShowDebugLogs(bool value) { write(m_showDebugLogs, value); }
std::optional<LogHandler> TelemetryManagerConfiguration::logHandler() const { return read(m_logHandler); }
// An empty optional is stored as is; the constructor starts it at the standard handler with level
// info.
void TelemetryManagerConfiguration::setLogHandler(const std::optional<LogHandler> &value) { write(m_logHandler, value); }
std::vector<std::shared_ptr<const SignalEnricher>> TelemetryManagerConfiguration::metadataEnrichers() const { return read(m_metadataEnrichers); }
void TelemetryManagerConfiguration::setMetadataEnrichers(std::vector<std::shared_ptr<const SignalEnricher>> value) { write(m_metadataEnrichers, std::move(value)); }
QString TelemetryManagerConfiguration::cacheDirectory() const { return read(m_cacheDirectory); }
void TelemetryManagerConfiguration::setCacheDirectory(const QString &value) { write(m_cacheDirectory, value); }
QString TelemetryManagerConfiguration::settingsDirectory() const { return read(m_settingsDirectory); }
void TelemetryManagerConfiguration::setSettingsDirectory(const QString &value) { write(m_settingsDirectory, value); }
