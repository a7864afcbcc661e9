#include "Tavlin.h"

#include "DurationSignalTracker.h"
#include "SignalManager.h"
#include "TelemetryManager.h"

#include <cmath>

namespace {
const QString kOwnPrefix = QStringLiteral("Tavlin.");
const QString kOwnPrefixLower = QStringLiteral("tavlin.");

void warnAboutKey(const std::optional<LogHandler> &logHandler, const QString &key)
{
    const QString lower = key.toLower();
    if (lower.startsWith(kOwnPrefixLower)) {
        tavlin::log(logHandler, LogHandler::LogLevel::error, [] {
            return QStringLiteral("Sending parameter with reserved key prefix 'Tavlin.' will cause unexpected "
                                  "behavior. Please use another prefix instead.");
        });
    } else if (Tavlin::reservedKeysLowercased().contains(lower)) {
        tavlin::log(logHandler, LogHandler::LogLevel::error, [&] {
            return QStringLiteral("Sending parameter with reserved key '") + key
                   + QStringLiteral("' will cause unexpected behavior. Please use another key instead.");
        });
    }
}
} // namespace

const QSet<QString> &Tavlin::reservedKeysLowercased()
{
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

void Tavlin::initialize(std::shared_ptr<TelemetryManagerConfiguration> config)
{
    TelemetryManager::initialize(std::move(config));
}

void Tavlin::terminate()
{
    TelemetryManager::terminate();
}

void Tavlin::signal(const QString &signalName, const SignalParameters &parameters, std::optional<double> floatValue,
                    std::optional<QString> customUserID)
{
    validateAndSendSignal(signalName, parameters, floatValue, std::move(customUserID));
}

void Tavlin::flushAndSaveOnQuit()
{
    if (const auto manager = TelemetryManager::installed())
        manager->signalManager().appWillTerminate();
}

void Tavlin::generateNewSession() { TelemetryManager::generateNewSession(); }
void Tavlin::requestImmediateSync() { TelemetryManager::requestImmediateSync(); }
void Tavlin::updateDefaultUserID(const std::optional<QString> &user) { TelemetryManager::updateDefaultUser(user); }

SignalParameters Tavlin::prefixedParameters(const SignalParameters &parameters,
                                            const TelemetryManagerConfiguration &configuration)
{
    const QString prefix = configuration.defaultParameterPrefix().value_or(QString());
    SignalParameters result;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        const QString key = it.key().startsWith(kOwnPrefix) ? it.key() : prefix + it.key();
        result.insert(key, it.value());
    }
    return result;
}

void Tavlin::validateAndSendSignal(const QString &signalName, const SignalParameters &parameters,
                                   std::optional<double> floatValue, std::optional<QString> customUserID)
{
    const auto manager = TelemetryManager::shared();
    if (manager->isInert())
        return;
    const auto configuration = manager->configuration();
    if (configuration->swiftUIPreviewMode() || configuration->analyticsDisabled())
        return;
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
        for (auto it = prefixed.cbegin(); it != prefixed.cend(); ++it)
            warnAboutKey(logHandler, it.key());
    }
    sendInternalSignal(name, prefixed, floatValue, std::move(customUserID));
}

void Tavlin::sendInternalSignal(const QString &signalName, const SignalParameters &parameters,
                                std::optional<double> floatValue, std::optional<QString> customUserID)
{
    const auto manager = TelemetryManager::shared();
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
    const SignalParameters defaults = prefixedParameters(configuration->defaultParameters()(), *configuration);
    SignalParameters merged = defaults;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        merged.insert(it.key(), it.value());
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        warnAboutKey(logHandler, it.key());
    manager->signalManager().enqueue(
        SignalManager::PendingSignal{signalName, merged, floatValue, std::move(customUserID), configuration});
}

QString Tavlin::durationText(double seconds)
{
    const double rounded = std::floor(seconds * 1000.0) / 1000.0;
    QString text = QString::number(rounded, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

void Tavlin::startDurationSignal(const QString &signalName, const SignalParameters &parameters,
                                 bool includeBackgroundTime)
{
    DurationSignalTracker::shared().startTracking(signalName, parameters, includeBackgroundTime);
}

void Tavlin::cancelDurationSignal(const QString &signalName)
{
    DurationSignalTracker::shared().stopTracking(signalName);
}

void Tavlin::stopAndSendDurationSignal(const QString &signalName, const SignalParameters &parameters,
                                       std::optional<double> floatValue, std::optional<QString> customUserID)
{
    const auto tracked = DurationSignalTracker::shared().stopTracking(signalName);
    if (!tracked)
        return;
    SignalParameters merged{{QStringLiteral("Tavlin.Signal.durationInSeconds"), durationText(tracked->first)}};
    for (auto it = tracked->second.cbegin(); it != tracked->second.cend(); ++it)
        merged.insert(it.key(), it.value());
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        merged.insert(it.key(), it.value());
    sendInternalSignal(signalName, merged, floatValue, std::move(customUserID));
}
