#pragma once

// The analytics client's front door.
//
// Threads: initialize(), terminate() and flushAndSaveOnQuit() belong to the thread that owns the
// QCoreApplication (the main thread), which must exist before initialize(). signal() and every
// other send operation may be called from any thread: it returns at once, and the signal is
// processed later on the main thread, then built and cached on the client's worker thread.
//
// At quit: send "app.quit", then call Tavlin::flushAndSaveOnQuit() (the client also does this
// itself on QCoreApplication::aboutToQuit; running it twice is safe).

#include "ErrorSignals.h"
#include "PurchaseSignals.h"
#include "TelemetryManagerConfiguration.h"

#include <QSet>

#include <cstdint>
#include <memory>
#include <optional>

class Tavlin {
public:
    Tavlin() = delete;

    static void initialize(std::shared_ptr<TelemetryManagerConfiguration> config);
    static void terminate();
    static void signal(const QString &signalName, const SignalParameters &parameters = {},
                       std::optional<double> floatValue = std::nullopt,
                       std::optional<QString> customUserID = std::nullopt);
    // Lets signals already handed over finish (bounded, about a second) and writes the cache file.
    static void flushAndSaveOnQuit();
    static void generateNewSession();
    static void requestImmediateSync();
    static void updateDefaultUserID(const std::optional<QString> &user);

    static void startDurationSignal(const QString &signalName, const SignalParameters &parameters = {},
                                    bool includeBackgroundTime = false);
    static void stopAndSendDurationSignal(const QString &signalName, const SignalParameters &parameters = {},
                                          std::optional<double> floatValue = std::nullopt,
                                          std::optional<QString> customUserID = std::nullopt);
    static void cancelDurationSignal(const QString &signalName);

    // Ready-made signals.
    static void acquiredUser(const QString &channel, const SignalParameters &parameters = {},
                             std::optional<QString> customUserID = std::nullopt);
    static void leadStarted(const QString &leadID, const SignalParameters &parameters = {},
                            std::optional<QString> customUserID = std::nullopt);
    static void leadConverted(const QString &leadID, const SignalParameters &parameters = {},
                              std::optional<QString> customUserID = std::nullopt);
    static void onboardingCompleted(const SignalParameters &parameters = {},
                                    std::optional<QString> customUserID = std::nullopt);
    static void coreFeatureUsed(const QString &featureName, const SignalParameters &parameters = {},
                                std::optional<QString> customUserID = std::nullopt);
    static void referralSent(std::int64_t receiversCount = 1, std::optional<QString> kind = std::nullopt,
                             const SignalParameters &parameters = {}, std::optional<QString> customUserID = std::nullopt);
    static void userRatingSubmitted(std::int64_t rating, std::optional<QString> comment = std::nullopt,
                                    const SignalParameters &parameters = {},
                                    std::optional<QString> customUserID = std::nullopt);
    static void paywallShown(const QString &reason, const SignalParameters &parameters = {},
                             std::optional<QString> customUserID = std::nullopt);

    static void errorOccurred(const QString &id, std::optional<ErrorCategory> category = std::nullopt,
                              std::optional<QString> message = std::nullopt, const SignalParameters &parameters = {},
                              std::optional<double> floatValue = std::nullopt,
                              std::optional<QString> customUserID = std::nullopt);
    static void errorOccurred(const IdentifiableError &identifiableError, ErrorCategory category,
                              const SignalParameters &parameters = {}, std::optional<double> floatValue = std::nullopt,
                              std::optional<QString> customUserID = std::nullopt);
    static void errorOccurred(const IdentifiableError &identifiableError, ErrorCategory category,
                              std::optional<QString> message, const SignalParameters &parameters = {},
                              std::optional<double> floatValue = std::nullopt,
                              std::optional<QString> customUserID = std::nullopt);
    static void navigationPathChanged(const QString &from, const QString &to,
                                      std::optional<QString> customUserID = std::nullopt);
    static void navigate(const QString &from, const QString &to, std::optional<QString> customUserID = std::nullopt);
    static void navigationPathChanged(const QString &to, std::optional<QString> customUserID = std::nullopt);
    static void navigate(const QString &to, std::optional<QString> customUserID = std::nullopt);

    static void purchaseCompleted(const Transaction &transaction, const SignalParameters &parameters = {},
                                  std::optional<QString> customUserID = std::nullopt);

    // The two send paths: public (prefixes, reserved-name warnings) and internal (the client's own signals).
    static void validateAndSendSignal(const QString &signalName, const SignalParameters &parameters,
                                      std::optional<double> floatValue, std::optional<QString> customUserID);
    static void sendInternalSignal(const QString &signalName, const SignalParameters &parameters,
                                   std::optional<double> floatValue, std::optional<QString> customUserID);
    static SignalParameters prefixedParameters(const SignalParameters &parameters,
                                               const TelemetryManagerConfiguration &configuration);
    static const QSet<QString> &reservedKeysLowercased();
    // floor(seconds * 1000) / 1000 as the shortest decimal text, always with a point.
    static QString durationText(double seconds);
};
