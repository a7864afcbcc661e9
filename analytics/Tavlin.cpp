/*
 * A static front door that forwards setup, signals, session and sync requests to TelemetryManager,
 * and duration signals to the shared DurationSignalTracker. Stopping a duration signal merges the
 * elapsed seconds, the parameters given at start and those given at stop into one internal signal.
 */
#include "Tavlin.h"

#include "DurationSignalTracker.h"
#include "SignalManager.h"
#include "TelemetryManager.h"

#include <cmath>

const QSet<QString> &Tavlin::reservedKeysLowercased() { return TelemetryManager::reservedKeysLowercased(); }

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
    // Does nothing when no manager is installed; otherwise runs the same save as the aboutToQuit
    // hook, and a second run that finds nothing new writes nothing.
    if (const auto manager = TelemetryManager::installed())
        manager->signalManager().appWillTerminate();
}

void Tavlin::generateNewSession() { TelemetryManager::generateNewSession(); }
void Tavlin::requestImmediateSync() { TelemetryManager::requestImmediateSync(); }
void Tavlin::updateDefaultUserID(const std::optional<QString> &user) { TelemetryManager::updateDefaultUser(user); }

SignalParameters Tavlin::prefixedParameters(const SignalParameters &parameters,
                                            const TelemetryManagerConfiguration &configuration)
{
    return TelemetryManager::prefixedParameters(parameters, configuration);
}

void Tavlin::validateAndSendSignal(const QString &signalName, const SignalParameters &parameters,
                                   std::optional<double> floatValue, std::optional<QString> customUserID)
{
    TelemetryManager::validateAndSendSignal(signalName, parameters, floatValue, std::move(customUserID));
}

void Tavlin::sendInternalSignal(const QString &signalName, const SignalParameters &parameters,
                                std::optional<double> floatValue, std::optional<QString> customUserID)
{
    TelemetryManager::sendInternalSignal(signalName, parameters, floatValue, std::move(customUserID));
}

QString Tavlin::durationText(double seconds)
{
    // Truncated, not rounded, to whole milliseconds, then written in the shortest form: 1.23456
    // becomes 1234.56, then 1234, then "1.234".
    const double rounded = std::floor(seconds * 1000.0) / 1000.0;
    QString text = QString::number(rounded, 'f', QLocale::FloatingPointShortest);
    // A whole number still gets a decimal point: 2 is written "2" and becomes "2.0".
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
    // Drops the tracked start without sending anything; the returned entry is ignored.
    DurationSignalTracker::shared().stopTracking(signalName);
}

void Tavlin::stopAndSendDurationSignal(const QString &signalName, const SignalParameters &parameters,
                                       std::optional<double> floatValue, std::optional<QString> customUserID)
{
    const auto tracked = DurationSignalTracker::shared().stopTracking(signalName);
    // An untracked or already-stopped name sends nothing.
    if (!tracked)
        return;
    // The duration goes in first, then the start parameters, then the stop parameters, each
    // inserted after the one before, so a stop parameter is the last value inserted for its key.
    SignalParameters merged{{QStringLiteral("Tavlin.Signal.durationInSeconds"), durationText(tracked->first)}};
    for (auto it = tracked->second.cbegin(); it != tracked->second.cend(); ++it)
        merged.insert(it.key(), it.value());
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        merged.insert(it.key(), it.value());
    // Sent through sendInternalSignal rather than validateAndSendSignal.
    sendInternalSignal(signalName, merged, floatValue, std::move(customUserID));
}
