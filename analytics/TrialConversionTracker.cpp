/*
 * Keeps one free-trial record, a product id and an original transaction id, in a settings suite.
 * It watches transaction updates until that trial ends, which clears the record quietly, or until
 * a paid transaction of the same trial appears, which sends one conversion signal and then clears
 * the record. Writes run on the persistence executor; reads run on the caller. A generation
 * counter under m_listenerMutex makes callbacks from a stopped or replaced listener return early.
 * The record is hand-built JSON so that unsigned 64-bit ids keep every digit.
 */
#include "TrialConversionTracker.h"

#include "SerialExecutor.h"
#include "TavlinClock.h"

#include <QJsonDocument>
#include <QTimeZone>
#include <QJsonObject>

#include <cmath>

namespace {
const QString kLastTrial = QStringLiteral("lastTrial");
} // namespace

TrialConversionTracker::TrialConversionTracker(std::shared_ptr<TransactionSource> source, SuiteProvider suiteProvider,
                                               SignalSender sendSignal)
    : m_source(std::move(source))
    , m_suiteProvider(std::move(suiteProvider))
    , m_sendSignal(std::move(sendSignal))
{
    // With no stored record, or one that fails to decode, the tracker does not subscribe.
    if (loadStoredTrial())
        startListening();
}

TrialConversionTracker::~TrialConversionTracker()
{
    // Bumping the generation first makes any callback still in flight return at its check.
    stopListening();
}

namespace {
const QByteArray kOriginalTransactionIDKey = "originalTransactionID";

// The literal digits of a top-level member's number in a JSON object. A JSON value holds a
// number above 2^63 only as a double, which has lost its low digits.
std::optional<std::uint64_t> rawUnsignedMember(const QByteArray &json, const QByteArray &key)
{
    // Trace: for {"originalTransactionID":18446744073709551615,"productID":"p"} the key is found
    // at depth 1 and the digits parse to 2^64 - 1.
    const QByteArray quotedKey = '"' + key + '"';
    // Counts open braces and brackets, so members of the top-level object are seen at depth 1.
    int depth = 0;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            const qsizetype start = i;
            // Skips the rest of the string. A backslash skips the next byte, so an escaped quote,
            // or a brace inside a string, does not end the string or change the depth.
            for (++i; i < json.size() && json.at(i) != '"'; ++i) {
                if (json.at(i) == '\\')
                    ++i;
            }
            // The bytes must match the quoted key exactly, so a key written with escapes is not
            // found.
            if (depth != 1 || json.mid(start, i + 1 - start) != quotedKey)
                continue;
            qsizetype j = i + 1;
            while (j < json.size() && QChar::isSpace(json.at(j)))
                ++j;
            if (j >= json.size() || json.at(j) != ':')
                continue; // a value, not a key
            for (++j; j < json.size() && QChar::isSpace(json.at(j));)
                ++j;
            qsizetype end = j;
            while (end < json.size() && json.at(end) >= '0' && json.at(end) <= '9')
                ++end;
            // A minus sign gives no digits, and a fraction or exponent means the value is not a
            // plain integer; both return nothing.
            if (end == j || (end < json.size() && (json.at(end) == '.' || json.at(end) == 'e' || json.at(end) == 'E')))
                return std::nullopt;
            bool ok = false;
            const std::uint64_t value = json.mid(j, end - j).toULongLong(&ok); // fails above 2^64 - 1
            return ok ? std::optional(value) : std::nullopt;
        }
    }
    return std::nullopt;
}
} // namespace

QByteArray TrialConversionTracker::encodeTrial(const StoredTrial &trial)
{
    // Written by hand around the product: QJsonValue has no unsigned 64-bit integers, and an
    // id above 2^63 must keep every digit.
    QJsonObject product;
    product.insert(QStringLiteral("productID"), trial.productID);
    const QByteArray productJson = QJsonDocument(product).toJson(QJsonDocument::Compact);
    // Example: productID "p" compacts to {"productID":"p"}. mid(1) drops its opening brace, giving
    // {"originalTransactionID":42,"productID":"p"}.
    return "{\"" + kOriginalTransactionIDKey + "\":" + QByteArray::number(trial.originalTransactionID) + ','
           + productJson.mid(1);
}

std::optional<TrialConversionTracker::StoredTrial> TrialConversionTracker::decodeTrial(const QByteArray &data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue product = document.object().value(QStringLiteral("productID"));
    const QJsonValue original = document.object().value(QString::fromLatin1(kOriginalTransactionIDKey));
    // QJsonValue reports every JSON number as Double, including integers.
    if (!product.isString() || !original.isDouble())
        return std::nullopt;
    // Within the signed range the parsed value is exact. Earlier versions wrote ids above 2^63
    // as their negative two's complement; those are read back as the unsigned id they were.
    constexpr qint64 notAnInteger = 0x7fffffffffffffff;
    const qint64 exact = original.toInteger(notAnInteger);
    if (exact != notAnInteger)
        return StoredTrial{product.toString(), static_cast<std::uint64_t>(exact)};
    const auto raw = rawUnsignedMember(data, kOriginalTransactionIDKey);
    if (!raw)
        return std::nullopt;
    return StoredTrial{product.toString(), *raw};
}

void TrialConversionTracker::saveTrial(const std::optional<StoredTrial> &trial)
{
    // The lambda copies the trial and the provider, so the write does not touch this object after
    // saveTrial returns, and the caller does not wait for it.
    tavlin::persistenceExecutor().post([trial, provider = m_suiteProvider] {
        const auto suite = provider ? provider() : nullptr;
        if (!suite)
            return;
        if (trial)
            suite->setValue(kLastTrial, encodeTrial(*trial));
        else
            suite->remove(kLastTrial);
        // sync() pushes the change to the INI file instead of leaving it for the suite's
        // destructor.
        suite->sync();
    });
}

std::optional<TrialConversionTracker::StoredTrial> TrialConversionTracker::loadStoredTrial() const
{
    const auto suite = m_suiteProvider ? m_suiteProvider() : nullptr;
    if (!suite)
        return std::nullopt;
    const QVariant stored = suite->value(kLastTrial);
    // A missing key and a malformed value both give no trial.
    return stored.isValid() ? decodeTrial(stored.toByteArray()) : std::nullopt;
}

void TrialConversionTracker::startListening()
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_listenerMutex);
        // The new callback captures this generation; any older callback holds a smaller one and is
        // ignored.
        generation = ++m_generation;
        m_listening = true;
    }
    // Drops any previous subscription first, so only one callback stays registered with the
    // source.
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
    // The mutex is not mutable, so the const method casts it in order to lock it.
    std::lock_guard lock(const_cast<std::mutex &>(m_listenerMutex));
    return m_listening;
}

bool TrialConversionTracker::isFreeTrial(const Transaction &transaction)
{
    // Only an introductory offer in free-trial mode counts as unpaid; any other introductory
    // payment mode counts as paying.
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
    // Unverified updates never change the record or send a signal.
    if (!update.verified)
        return;
    // The record is read again on each update, so the latest saved trial is the one matched.
    const auto stored = loadStoredTrial();
    const Transaction &transaction = update.transaction;
    if (!stored || transaction.productID != stored->productID || transaction.originalID != stored->originalTransactionID)
        return;
    // A revoked, already expired or upgraded trial ended without a conversion: the record is
    // cleared and no signal is sent.
    const bool ended = transaction.revocationDate || (transaction.expirationDate && *transaction.expirationDate < tavlin::now())
                       || transaction.isUpgraded;
    if (ended) {
        saveTrial(std::nullopt);
        stopListening();
        return;
    }
    // A renewal still in its free trial keeps the record and the listener.
    if (isFreeTrial(transaction))
        return;
    // The first matching paid transaction is reported once; clearing the record and stopping below
    // keep it from being reported again.
    if (m_sendSignal)
        m_sendSignal(QStringLiteral("Tavlin.Purchase.convertedFromTrial"), purchaseParameters(transaction),
                     priceInUSD(transaction), std::nullopt);
    saveTrial(std::nullopt);
    stopListening();
}
