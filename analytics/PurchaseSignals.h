#pragma once

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// A store transaction as the purchase signals read it. Linux has no store: a TransactionSource
// supplies these (none on this platform; a fake one in tests).
struct Transaction {
    enum class ProductType { consumable, nonConsumable, nonRenewable, autoRenewable };
    enum class OfferType { introductory, promotional, code };
    enum class PaymentMode { freeTrial, payAsYouGo, payUpFront };

    ProductType productType = ProductType::nonConsumable;
    std::optional<OfferType> offerType;
    std::optional<PaymentMode> offerPaymentMode;
    std::optional<double> price;
    std::optional<QString> subscriptionGroupID;
    QString storefrontCountryCode;
    QString productID;
    std::optional<QString> currency;
    std::uint64_t originalID = 0;
    std::optional<QDateTime> revocationDate;
    std::optional<QDateTime> expirationDate;
    bool isUpgraded = false;
};

struct TransactionUpdate {
    Transaction transaction;
    bool verified = true;
};

// The stream of transaction updates.
class TransactionSource {
public:
    virtual ~TransactionSource() = default;
    // Delivers every later update to onUpdate until stopListening(); replaces an earlier listener.
    virtual void startListening(std::function<void(const TransactionUpdate &)> onUpdate) = 0;
    virtual void stopListening() = 0;
};

// This platform has no store: no transaction ever arrives.
class NullTransactionSource final : public TransactionSource {
public:
    void startListening(std::function<void(const TransactionUpdate &)>) override {}
    void stopListening() override {}
};

using PurchaseParameters = QMap<QString, QString>;

// Units of each currency that one US dollar buys (no row for the dollar itself).
const QHash<QString, double> &usdExchangeRates();
PurchaseParameters purchaseParameters(const Transaction &transaction);
double priceInUSD(const Transaction &transaction);
bool startsFreeTrial(const Transaction &transaction);
