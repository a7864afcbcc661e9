#include "Tavlin.h"

#include "TelemetryManager.h"

namespace {
constexpr std::int64_t kLowestRating = 0;
constexpr std::int64_t kHighestRating = 10;

void sendOwn(const QString &name, SignalParameters own, const SignalParameters &callerParameters,
             std::optional<QString> customUserID)
{
    for (auto it = callerParameters.cbegin(); it != callerParameters.cend(); ++it)
        own.insert(it.key(), it.value());
    Tavlin::sendInternalSignal(name, own, std::nullopt, std::move(customUserID));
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
