/*
 * Derives analytics values from a single store transaction: a parameter map of purchase type,
 * storefront country, product and currency when known, a price in US dollars via the shared rate
 * table, and whether it opens a free trial. The functions are independent and keep no state.
 */
#include "PurchaseSignals.h"

PurchaseParameters purchaseParameters(const Transaction &transaction)
{
    PurchaseParameters parameters;
    // A present subscriptionGroupID, whatever its text, makes the type subscription.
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
    // Rates are units per dollar, so the price is divided: 90 at 0.9 per dollar gives 100. An
    // unknown currency, like a missing one, gives 0.
    return it == rates.constEnd() ? 0.0 : price / it.value();
}

bool startsFreeTrial(const Transaction &transaction)
{
    // A missing price counts as free, as does an explicit 0.
    return transaction.productType == Transaction::ProductType::autoRenewable
           && transaction.offerType == Transaction::OfferType::introductory
           && (!transaction.price || *transaction.price == 0.0);
}
