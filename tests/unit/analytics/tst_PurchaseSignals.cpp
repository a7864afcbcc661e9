/*
 * Tests purchase signals: the USD conversion, the one-time and free-trial signals, and
 * TrialConversionTracker. The tracker stores a started trial, listens to a TransactionSource and
 * sends one conversion signal when a paid renewal of that trial arrives. init() puts a fake source
 * in place, and deliver() pushes transactions into the tracker's callback by hand. Storage runs on
 * the persistence executor, so tests call settle() before reading the stored trial or checking
 * listening().
 */
#include "TavlinTestSupport.h"
#include "analytics/SerialExecutor.h"
#include "analytics/TrialConversionTracker.h"

namespace {
// Holds the callback the tracker registers; listening() reports whether one is set.
class FakeTransactionSource : public TransactionSource {
public:
    void startListening(std::function<void(const TransactionUpdate &)> onUpdate) override { m_onUpdate = std::move(onUpdate); }
    void stopListening() override { m_onUpdate = nullptr; }
    bool listening() const { return bool(m_onUpdate); }
    void deliver(const Transaction &transaction, bool verified = true)
    {
        // The callback is copied first because it may call stopListening(), which clears
        // m_onUpdate while the copy runs. With no callback set, nothing happens.
        if (auto callback = m_onUpdate)
            callback(TransactionUpdate{transaction, verified});
    }

private:
    std::function<void(const TransactionUpdate &)> m_onUpdate;
};

// A plain purchase of pro with no product or offer type, which reports as one-time-purchase.
Transaction paid(const QString &currency, double price)
{
    Transaction t;
    t.productID = QStringLiteral("pro");
    t.storefrontCountryCode = QStringLiteral("AUT");
    t.currency = currency;
    t.price = price;
    return t;
}

// An introductory free trial on an auto-renewable product with original ID 77 and no price.
// Removing offerType and offerPaymentMode and adding a price turns a copy into its paid renewal.
Transaction trial()
{
    Transaction t;
    t.productType = Transaction::ProductType::autoRenewable;
    t.offerType = Transaction::OfferType::introductory;
    t.offerPaymentMode = Transaction::PaymentMode::freeTrial;
    t.subscriptionGroupID = QStringLiteral("group");
    t.productID = QStringLiteral("pro.monthly");
    t.originalID = 77;
    t.currency = QStringLiteral("USD");
    return t;
}
} // namespace

class tst_PurchaseSignals : public QObject {
    Q_OBJECT
    std::unique_ptr<TavlinFixture> m_fixture;
    std::shared_ptr<FakeTransactionSource> m_source;

    // Waits up to five seconds for queued stored-trial writes and reads to finish.
    static void settle() { tavlin::persistenceExecutor().waitForIdle(std::chrono::seconds(5)); }

private Q_SLOTS:
    void init()
    {
        m_fixture = std::make_unique<TavlinFixture>();
        m_fixture->install();
        m_source = std::make_shared<FakeTransactionSource>();
        // The tracker is shared, so its state is cleared before the fake source is set.
        TrialConversionTracker::resetSharedForTesting();
        TrialConversionTracker::setTransactionSource(m_source);
    }
    void cleanup()
    {
        TrialConversionTracker::resetSharedForTesting();
        TrialConversionTracker::setTransactionSource(nullptr);
        m_fixture.reset();
    }

    void priceInUSD_data()
    {
        QTest::addColumn<QString>("currency");
        QTest::addColumn<double>("usd");
        QTest::newRow("USD") << "USD" << 9.99;
        // 9.99 EUR divided by the 0.9533 table rate is about 10.48 USD.
        QTest::newRow("EUR") << "EUR" << 9.99 / 0.9533;
        // Unknown codes and lower-case spellings both give 0; the lookup takes the code exactly as
        // written.
        QTest::newRow("unknown") << "ABC" << 0.0;
        QTest::newRow("lower-case usd") << "usd" << 0.0;
    }
    void priceInUSD()
    {
        QFETCH(QString, currency);
        QFETCH(double, usd);
        QCOMPARE(::priceInUSD(paid(currency, 9.99)), usd);
        // The table's entry count is fixed here, so any change to the table fails this check.
        QCOMPARE(usdExchangeRates().size(), 161);
        Transaction none = paid(currency, 9.99);
        // A transaction with no currency is worth 0 and carries no currency parameter.
        none.currency.reset();
        QCOMPARE(::priceInUSD(none), 0.0);
        QVERIFY(!purchaseParameters(none).contains("Tavlin.Purchase.currencyCode"));
    }

    void paidPurchase()
    {
        // ABC has no rate, so floatValue is 0 while currencyCode still records it; the caller's
        // productID replaces pro.
        Tavlin::purchaseCompleted(paid(QStringLiteral("ABC"), 5), {{"Tavlin.Purchase.productID", "caller"}});
        const auto body = TavlinFixture::takeBodies(1).value(0);
        QCOMPARE(body.type, QStringLiteral("Tavlin.Purchase.completed"));
        QCOMPARE(body.floatValue, std::optional<double>(0.0));
        QCOMPARE(body.payload.value("Tavlin.Purchase.currencyCode"), QStringLiteral("ABC"));
        QCOMPARE(body.payload.value("Tavlin.Purchase.productID"), QStringLiteral("caller"));
        QCOMPARE(body.payload.value("Tavlin.Purchase.type"), QStringLiteral("one-time-purchase"));
    }

    void introductoryWithPriceIsNoTrial()
    {
        Transaction upfront = trial();
        // A nonzero introductory price rules out a free trial. So does a non-renewable product,
        // even with the free-trial offer.
        upfront.price = 4.99;
        QVERIFY(!startsFreeTrial(upfront));
        Transaction other = trial();
        other.productType = Transaction::ProductType::nonRenewable;
        QVERIFY(!startsFreeTrial(other));
        QVERIFY(startsFreeTrial(trial()));
    }

    void trialConvertsOnce()
    {
        Tavlin::purchaseCompleted(trial());
        auto bodies = TavlinFixture::takeBodies(1);
        QCOMPARE(bodies.value(0).type, QStringLiteral("Tavlin.Purchase.freeTrialStarted"));
        // The trial start carries no float value.
        QVERIFY(!bodies.value(0).floatValue);
        settle();
        // After settle(), the trial is stored and the tracker is listening.
        QVERIFY(TrialConversionTracker::shared().loadStoredTrial());
        QVERIFY(m_source->listening());

        // Three updates that must not convert: the trial itself, the same original ID on another
        // product, and an unverified renewal.
        m_source->deliver(trial()); // still in the free trial
        Transaction otherProduct = trial();
        otherProduct.productID = QStringLiteral("other");
        otherProduct.offerType.reset();
        m_source->deliver(otherProduct);
        Transaction unverified = trial();
        unverified.offerType.reset();
        m_source->deliver(unverified, false);
        QVERIFY(TavlinFixture::takeBodies(0).isEmpty());

        // A verified renewal without offer fields and with a price converts; the price, already in
        // USD, becomes the float value.
        Transaction renewal = trial();
        renewal.offerType.reset();
        renewal.offerPaymentMode.reset();
        renewal.price = 9.99;
        m_source->deliver(renewal);
        bodies = TavlinFixture::takeBodies(1);
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first().type, QStringLiteral("Tavlin.Purchase.convertedFromTrial"));
        QCOMPARE(bodies.first().floatValue, std::optional<double>(9.99));
        QCOMPARE(bodies.first().payload.value("Tavlin.Purchase.type"), QStringLiteral("subscription"));
        settle();
        // Conversion clears the stored trial and stops listening, so a second renewal sends
        // nothing.
        QVERIFY(!TrialConversionTracker::shared().loadStoredTrial());
        QVERIFY(!m_source->listening());
        m_source->deliver(renewal);
        QVERIFY(TavlinFixture::takeBodies(0).isEmpty());
    }

    void trialEndsWithoutSignal_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("revoked") << 0;
        QTest::newRow("expired") << 1;
        QTest::newRow("upgraded") << 2;
    }
    void trialEndsWithoutSignal()
    {
        QFETCH(int, how);
        Tavlin::purchaseCompleted(trial());
        TavlinFixture::takeBodies(1);
        settle();
        // Each ending clears the stored trial and stops listening without any signal: a revocation
        // date, an expiration a minute in the past, or an upgrade.
        Transaction end = trial();
        end.offerType.reset();
        if (how == 0)
            end.revocationDate = QDateTime::currentDateTime();
        else if (how == 1)
            end.expirationDate = QDateTime::currentDateTime().addSecs(-60);
        else
            end.isUpgraded = true;
        m_source->deliver(end);
        settle();
        QVERIFY(TavlinFixture::takeBodies(0).isEmpty());
        QVERIFY(!TrialConversionTracker::shared().loadStoredTrial());
        QVERIFY(!m_source->listening());
    }

    void trialWithAnIdAboveTwoToTheSixtyThreeConverts()
    {
        Transaction started = trial();
        // 2^63 + 5, above the largest signed 64-bit value; it must survive storage unchanged and
        // still match the renewal.
        started.originalID = 0x8000000000000005ULL;
        Tavlin::purchaseCompleted(started);
        TavlinFixture::takeBodies(1);
        settle();
        // value_or with a default StoredTrial turns a missing trial into a failed comparison
        // instead of an empty-optional access.
        QCOMPARE(TrialConversionTracker::shared().loadStoredTrial().value_or(TrialConversionTracker::StoredTrial{})
                     .originalTransactionID,
                 started.originalID);
        Transaction renewal = started;
        renewal.offerType.reset();
        renewal.offerPaymentMode.reset();
        renewal.price = 9.99;
        m_source->deliver(renewal);
        const auto bodies = TavlinFixture::takeBodies(1);
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first().type, QStringLiteral("Tavlin.Purchase.convertedFromTrial"));
    }

    void storedTrialDecoding_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<quint64>("id");
        // Decoding accepts any id in the unsigned 64-bit range, in any key order and with spaces
        // around it.
        QTest::newRow("small") << QByteArray(R"({"productID":"p","originalTransactionID":12})") << true << quint64(12);
        QTest::newRow("largest signed") << QByteArray(R"({"productID":"p","originalTransactionID":9223372036854775807})")
                                        << true << quint64(0x7fffffffffffffffULL);
        QTest::newRow("above 2^63, every digit kept")
            << QByteArray(R"({ "originalTransactionID" : 18446744073709551615 , "productID":"p"})") << true
            << quint64(0xffffffffffffffffULL);
        // What earlier versions wrote for 2^63 + 1.
        QTest::newRow("negative two's complement")
            << QByteArray(R"({"productID":"p","originalTransactionID":-9223372036854775807})") << true
            << quint64(0x8000000000000001ULL);
        // A quoted key inside the productID string must not be taken for the real field.
        QTest::newRow("key inside the product text")
            << QByteArray("{\"productID\":\"\\\"originalTransactionID\\\":1\",\"originalTransactionID\":18446744073709551614}")
            << true << quint64(0xfffffffffffffffeULL);
        // 2^64 overflows and is rejected, as are exponent and fraction forms, a missing key, a
        // string id and a top-level array.
        QTest::newRow("beyond 64 bits") << QByteArray(R"({"productID":"p","originalTransactionID":18446744073709551616})")
                                        << false << quint64(0);
        QTest::newRow("huge") << QByteArray(R"({"productID":"p","originalTransactionID":1e300})") << false << quint64(0);
        QTest::newRow("fraction") << QByteArray(R"({"productID":"p","originalTransactionID":1.5})") << false << quint64(0);
        QTest::newRow("no id") << QByteArray(R"({"productID":"p"})") << false << quint64(0);
        QTest::newRow("id as text") << QByteArray(R"({"productID":"p","originalTransactionID":"12"})") << false << quint64(0);
        QTest::newRow("array") << QByteArray("[1]") << false << quint64(0);
    }
    void storedTrialDecoding()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, decodes);
        QFETCH(quint64, id);
        const auto trial = TrialConversionTracker::decodeTrial(stored);
        QCOMPARE(trial.has_value(), decodes);
        if (trial) {
            QCOMPARE(trial->originalTransactionID, id);
            // Every accepted row also has a nonempty productID.
            QCOMPARE(trial->productID.isEmpty(), false);
        }
    }

    void storedTrialRoundTrip()
    {
        // 0, 2^63 and the all-ones maximum cover the edges of the range, and the quotes in
        // productID test escaping in encodeTrial.
        for (const std::uint64_t id : {std::uint64_t(0), std::uint64_t(12), std::uint64_t(0x8000000000000000ULL),
                                       std::uint64_t(0xffffffffffffffffULL)}) {
            const TrialConversionTracker::StoredTrial stored{QStringLiteral("pro \"monthly\""), id};
            QCOMPARE(TrialConversionTracker::decodeTrial(TrialConversionTracker::encodeTrial(stored)), std::optional(stored));
        }
    }
};

QTEST_GUILESS_MAIN(tst_PurchaseSignals)
#include "tst_PurchaseSignals.moc"
