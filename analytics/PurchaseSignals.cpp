#include "PurchaseSignals.h"

#include "Tavlin.h"
#include "TrialConversionTracker.h"

PurchaseParameters purchaseParameters(const Transaction &transaction)
{
    PurchaseParameters parameters;
    parameters.insert(QStringLiteral("Tavlin.Purchase.type"), transaction.subscriptionGroupID
                                                                  ? QStringLiteral("subscription")
                                                                  : QStringLiteral("one-time-purchase"));
    parameters.insert(QStringLiteral("Tavlin.Purchase.countryCode"), transaction.storefrontCountryCode);
    parameters.insert(QStringLiteral("Tavlin.Purchase.productID"), transaction.productID);
    if (transaction.currency)
        parameters.insert(QStringLiteral("Tavlin.Purchase.currencyCode"), *transaction.currency);
    return parameters;
}

double priceInUSD(const Transaction &transaction)
{
    const double price = transaction.price.value_or(0.0);
    if (!transaction.currency)
        return 0.0;
    if (*transaction.currency == QLatin1String("USD"))
        return price;
    const auto &rates = usdExchangeRates();
    const auto it = rates.constFind(*transaction.currency);
    return it == rates.constEnd() ? 0.0 : price / it.value();
}

bool startsFreeTrial(const Transaction &transaction)
{
    return transaction.productType == Transaction::ProductType::autoRenewable
           && transaction.offerType == Transaction::OfferType::introductory
           && (!transaction.price || *transaction.price == 0.0);
}

void Tavlin::purchaseCompleted(const Transaction &transaction, const SignalParameters &parameters,
                               std::optional<QString> customUserID)
{
    SignalParameters merged = purchaseParameters(transaction);
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        merged.insert(it.key(), it.value());
    if (startsFreeTrial(transaction)) {
        sendInternalSignal(QStringLiteral("Tavlin.Purchase.freeTrialStarted"), merged, std::nullopt,
                           std::move(customUserID));
        auto &tracker = TrialConversionTracker::shared();
        tracker.saveTrial(TrialConversionTracker::StoredTrial{transaction.productID, transaction.originalID});
        tracker.startListening();
        return;
    }
    sendInternalSignal(QStringLiteral("Tavlin.Purchase.completed"), merged, priceInUSD(transaction),
                       std::move(customUserID));
}
