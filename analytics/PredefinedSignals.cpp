/*
 * Implements Tavlin's predefined signals for acquisition, activation, referral, revenue, errors,
 * navigation and purchases. Each builds its own namespaced parameters, merges the caller's
 * parameters over them, and hands the result to Tavlin::sendInternalSignal. Navigation also
 * records the destination in NavigationStatus, so the next one-argument call can use it as the
 * source. A purchase that starts a free trial is stored in TrialConversionTracker, which is then
 * told to start listening, instead of being sent as a completed purchase.
 */
#include "Tavlin.h"

#include "TelemetryManager.h"
#include "TrialConversionTracker.h"

namespace {
// Inclusive bounds checked by userRatingSubmitted.
constexpr std::int64_t kLowestRating = 0;
constexpr std::int64_t kHighestRating = 10;

const QString kErrorSignal = QStringLiteral("Tavlin.Error.occurred");
const QString kErrorId = QStringLiteral("Tavlin.Error.id");
const QString kErrorCategory = QStringLiteral("Tavlin.Error.category");
const QString kErrorMessage = QStringLiteral("Tavlin.Error.message");

// Caller parameters are inserted after the signal's own, so a caller key of the same name
// overwrites the predefined value; own is taken by value so it can be extended freely.
void sendOwn(const QString &name, SignalParameters own, const SignalParameters &callerParameters,
             std::optional<QString> customUserID, std::optional<double> floatValue = std::nullopt)
{
    for (auto it = callerParameters.cbegin(); it != callerParameters.cend(); ++it)
        own.insert(it.key(), it.value());
    Tavlin::sendInternalSignal(name, own, floatValue, std::move(customUserID));
}

// Every error overload ends here under the single Tavlin.Error.occurred name, with floatValue
// passed through unchanged.
void sendError(const SignalParameters &own, const SignalParameters &parameters, std::optional<double> floatValue,
               std::optional<QString> customUserID)
{
    sendOwn(kErrorSignal, own, parameters, std::move(customUserID), floatValue);
}
} // namespace

void Tavlin::acquiredUser(const QString &channel, const SignalParameters &parameters, std::optional<QString> customUserID)
{
    sendOwn(QStringLiteral("Tavlin.Acquisition.userAcquired"), {{QStringLiteral("Tavlin.Acquisition.channel"), channel}},
            parameters, std::move(customUserID));
}

void Tavlin::leadStarted(const QString &leadID, const SignalParameters &parameters, std::optional<QString> customUserID)
{
    sendOwn(QStringLiteral("Tavlin.Acquisition.leadStarted"), {{QStringLiteral("Tavlin.Acquisition.leadID"), leadID}},
            parameters, std::move(customUserID));
}

void Tavlin::leadConverted(const QString &leadID, const SignalParameters &parameters, std::optional<QString> customUserID)
{
    sendOwn(QStringLiteral("Tavlin.Acquisition.leadConverted"), {{QStringLiteral("Tavlin.Acquisition.leadID"), leadID}},
            parameters, std::move(customUserID));
}

void Tavlin::onboardingCompleted(const SignalParameters &parameters, std::optional<QString> customUserID)
{
    sendOwn(QStringLiteral("Tavlin.Activation.onboardingCompleted"), {}, parameters, std::move(customUserID));
}

void Tavlin::coreFeatureUsed(const QString &featureName, const SignalParameters &parameters,
                             std::optional<QString> customUserID)
{
    sendOwn(QStringLiteral("Tavlin.Activation.coreFeatureUsed"),
            {{QStringLiteral("Tavlin.Activation.featureName"), featureName}}, parameters, std::move(customUserID));
}

void Tavlin::referralSent(std::int64_t receiversCount, std::optional<QString> kind, const SignalParameters &parameters,
                          std::optional<QString> customUserID)
{
    SignalParameters own{{QStringLiteral("Tavlin.Referral.receiversCount"), QString::number(receiversCount)}};
    if (kind)
        own.insert(QStringLiteral("Tavlin.Referral.kind"), *kind);
    sendOwn(QStringLiteral("Tavlin.Referral.sent"), own, parameters, std::move(customUserID));
}

void Tavlin::userRatingSubmitted(std::int64_t rating, std::optional<QString> comment,
                                 const SignalParameters &parameters, std::optional<QString> customUserID)
{
    // Out-of-range ratings are logged at error level and dropped, so nothing is sent: -1 and 11
    // fail, while 0 and 10 pass.
    if (rating < kLowestRating || rating > kHighestRating) {
        tavlin::log(TelemetryManager::shared()->configuration()->logHandler(), LogHandler::LogLevel::error,
                    [] { return QStringLiteral("Rating must be between 0 and 10"); });
        return;
    }
    SignalParameters own{{QStringLiteral("Tavlin.Referral.ratingValue"), QString::number(rating)}};
    if (comment)
        own.insert(QStringLiteral("Tavlin.Referral.ratingComment"), *comment);
    sendOwn(QStringLiteral("Tavlin.Referral.userRatingSubmitted"), own, parameters, std::move(customUserID));
}

void Tavlin::paywallShown(const QString &reason, const SignalParameters &parameters, std::optional<QString> customUserID)
{
    sendOwn(QStringLiteral("Tavlin.Revenue.paywallShown"),
            {{QStringLiteral("Tavlin.Revenue.paywallShowReason"), reason}}, parameters, std::move(customUserID));
}

void Tavlin::errorOccurred(const QString &id, std::optional<ErrorCategory> category, std::optional<QString> message,
                           const SignalParameters &parameters, std::optional<double> floatValue,
                           std::optional<QString> customUserID)
{
    // The id key is always present; category and message keys are added only when given.
    SignalParameters own{{kErrorId, id}};
    if (category)
        own.insert(kErrorCategory, rawValue(*category));
    if (message)
        own.insert(kErrorMessage, *message);
    sendError(own, parameters, floatValue, std::move(customUserID));
}

void Tavlin::errorOccurred(const IdentifiableError &identifiableError, ErrorCategory category,
                           const SignalParameters &parameters, std::optional<double> floatValue,
                           std::optional<QString> customUserID)
{
    // This overload takes the message from the error's own localized description.
    sendError({{kErrorId, identifiableError.id()},
               {kErrorCategory, rawValue(category)},
               {kErrorMessage, identifiableError.localizedDescription()}},
              parameters, floatValue, std::move(customUserID));
}

void Tavlin::errorOccurred(const IdentifiableError &identifiableError, ErrorCategory category,
                           std::optional<QString> message, const SignalParameters &parameters,
                           std::optional<double> floatValue, std::optional<QString> customUserID)
{
    // Here an explicit message is used in place of the description, and with no message the key is
    // left out.
    SignalParameters own{{kErrorId, identifiableError.id()}, {kErrorCategory, rawValue(category)}};
    if (message)
        own.insert(kErrorMessage, *message);
    sendError(own, parameters, floatValue, std::move(customUserID));
}

void Tavlin::navigationPathChanged(const QString &from, const QString &to, std::optional<QString> customUserID)
{
    // Recorded before sending, so a later one-argument navigation call uses this destination as
    // its source.
    NavigationStatus::shared().setPreviousNavigationPath(to);
    // The identifier joins both paths, so "home" and "settings" give "home -> settings".
    sendInternalSignal(QStringLiteral("Tavlin.Navigation.pathChanged"),
                       {{QStringLiteral("Tavlin.Navigation.schemaVersion"), QStringLiteral("1")},
                        {QStringLiteral("Tavlin.Navigation.identifier"), from + QStringLiteral(" -> ") + to},
                        {QStringLiteral("Tavlin.Navigation.sourcePath"), from},
                        {QStringLiteral("Tavlin.Navigation.destinationPath"), to}},
                       std::nullopt, std::move(customUserID));
}

void Tavlin::navigate(const QString &from, const QString &to, std::optional<QString> customUserID)
{
    navigationPathChanged(from, to, std::move(customUserID));
}

void Tavlin::navigationPathChanged(const QString &to, std::optional<QString> customUserID)
{
    // With no earlier navigation in the process the source is empty, giving an identifier such as
    // " -> settings".
    navigationPathChanged(NavigationStatus::shared().previousNavigationPath().value_or(QString()), to,
                          std::move(customUserID));
}

void Tavlin::navigate(const QString &to, std::optional<QString> customUserID)
{
    navigationPathChanged(to, std::move(customUserID));
}

void Tavlin::purchaseCompleted(const Transaction &transaction, const SignalParameters &parameters,
                               std::optional<QString> customUserID)
{
    // Caller parameters overwrite purchase-derived ones when keys clash.
    SignalParameters merged = purchaseParameters(transaction);
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        merged.insert(it.key(), it.value());
    // A trial start sends its own signal with no float value, saves the trial for later conversion
    // checks and returns, so no completed signal is sent for it.
    if (startsFreeTrial(transaction)) {
        sendInternalSignal(QStringLiteral("Tavlin.Purchase.freeTrialStarted"), merged, std::nullopt,
                           std::move(customUserID));
        auto &tracker = TrialConversionTracker::shared();
        tracker.saveTrial(TrialConversionTracker::StoredTrial{transaction.productID, transaction.originalID});
        tracker.startListening();
        return;
    }
    // Completed purchases carry the value returned by priceInUSD as their float value.
    sendInternalSignal(QStringLiteral("Tavlin.Purchase.completed"), merged, priceInUSD(transaction),
                       std::move(customUserID));
}
