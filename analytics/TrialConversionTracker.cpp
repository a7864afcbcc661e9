#include "TrialConversionTracker.h"

#include "SerialExecutor.h"
#include "Tavlin.h"
#include "TavlinClock.h"
#include "UserHashing.h"

#include <QJsonDocument>
#include <QTimeZone>
#include <QJsonObject>

#include <cmath>

namespace {
const QString kLastTrial = QStringLiteral("lastTrial");

struct SharedState {
    std::mutex mutex;
    std::shared_ptr<TransactionSource> source = std::make_shared<NullTransactionSource>();
    std::unique_ptr<TrialConversionTracker> tracker;
};

SharedState &state()
{
    static SharedState instance;
    return instance;
}
} // namespace

void TrialConversionTracker::setTransactionSource(std::shared_ptr<TransactionSource> source)
{
    std::lock_guard lock(state().mutex);
    state().source = source ? std::move(source) : std::make_shared<NullTransactionSource>();
}

TrialConversionTracker &TrialConversionTracker::shared()
{
    std::unique_lock lock(state().mutex);
    if (!state().tracker) {
        auto source = state().source;
        lock.unlock();
        auto tracker = std::make_unique<TrialConversionTracker>(source);
        lock.lock();
        if (!state().tracker)
            state().tracker = std::move(tracker);
    }
    return *state().tracker;
}

void TrialConversionTracker::resetSharedForTesting()
{
    std::unique_ptr<TrialConversionTracker> tracker;
    std::lock_guard lock(state().mutex);
    tracker = std::move(state().tracker);
}

TrialConversionTracker::TrialConversionTracker(std::shared_ptr<TransactionSource> source)
    : m_source(std::move(source))
{
    if (loadStoredTrial())
        startListening();
}

TrialConversionTracker::~TrialConversionTracker()
{
    stopListening();
}

QByteArray TrialConversionTracker::encodeTrial(const StoredTrial &trial)
{
    QJsonObject object;
    object.insert(QStringLiteral("productID"), trial.productID);
    object.insert(QStringLiteral("originalTransactionID"), static_cast<qint64>(trial.originalTransactionID));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<TrialConversionTracker::StoredTrial> TrialConversionTracker::decodeTrial(const QByteArray &data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    const QJsonValue product = document.object().value(QStringLiteral("productID"));
    const QJsonValue original = document.object().value(QStringLiteral("originalTransactionID"));
    if (!document.isObject() || !product.isString() || !original.isDouble() || original.toDouble() < 0
        || original.toDouble() != std::trunc(original.toDouble()))
        return std::nullopt;
    return StoredTrial{product.toString(), static_cast<std::uint64_t>(original.toInteger())};
}

void TrialConversionTracker::saveTrial(const std::optional<StoredTrial> &trial)
{
    tavlin::persistenceExecutor().post([trial] {
        const auto suite = suiteUserDefaults();
        if (!suite)
            return;
        if (trial)
            suite->setValue(kLastTrial, encodeTrial(*trial));
        else
            suite->remove(kLastTrial);
        suite->sync();
    });
}

std::optional<TrialConversionTracker::StoredTrial> TrialConversionTracker::loadStoredTrial() const
{
    const auto suite = suiteUserDefaults();
    if (!suite)
        return std::nullopt;
    const QVariant stored = suite->value(kLastTrial);
    return stored.isValid() ? decodeTrial(stored.toByteArray()) : std::nullopt;
}

void TrialConversionTracker::startListening()
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_listenerMutex);
        generation = ++m_generation;
        m_listening = true;
    }
    m_source->stopListening();
    m_source->startListening([this, generation](const TransactionUpdate &update) { handleUpdate(generation, update); });
}

void TrialConversionTracker::stopListening()
{
    {
        std::lock_guard lock(m_listenerMutex);
        ++m_generation;
        m_listening = false;
    }
    m_source->stopListening();
}

bool TrialConversionTracker::isListening() const
{
    std::lock_guard lock(const_cast<std::mutex &>(m_listenerMutex));
    return m_listening;
}

bool TrialConversionTracker::isFreeTrial(const Transaction &transaction)
{
    return transaction.offerType == Transaction::OfferType::introductory
           && transaction.offerPaymentMode == Transaction::PaymentMode::freeTrial;
}

void TrialConversionTracker::handleUpdate(std::uint64_t generation, const TransactionUpdate &update)
{
    {
        std::lock_guard lock(m_listenerMutex);
        if (generation != m_generation)
            return; // a cancelled listener
    }
    if (!update.verified)
        return;
    const auto stored = loadStoredTrial();
    const Transaction &transaction = update.transaction;
    if (!stored || transaction.productID != stored->productID || transaction.originalID != stored->originalTransactionID)
        return;
    const bool ended = transaction.revocationDate || (transaction.expirationDate && *transaction.expirationDate < tavlin::now())
                       || transaction.isUpgraded;
    if (ended) {
        saveTrial(std::nullopt);
        stopListening();
        return;
    }
    if (isFreeTrial(transaction))
        return;
    Tavlin::sendInternalSignal(QStringLiteral("Tavlin.Purchase.convertedFromTrial"), purchaseParameters(transaction),
                               priceInUSD(transaction), std::nullopt);
    saveTrial(std::nullopt);
    stopListening();
}
