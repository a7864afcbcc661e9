/*
 * Sends each predefined signal through the installed client and reads it back from the cache. Each
 * test checks the signal type, the parameters it adds, how caller parameters merge in, and the
 * range check on ratings. Every test or data row starts from a freshly installed fixture.
 */
#include "TavlinTestSupport.h"

// The ready-made signals: milestones, errors and navigation.
class tst_PredefinedSignals : public QObject {
    Q_OBJECT
    std::unique_ptr<TavlinFixture> m_fixture;

    // An error with a description but no identifier of its own; withId adds one.
    class PlainError : public LocalizedError {
    public:
        QString localizedDescription() const override { return QStringLiteral("disk full"); }
    };

    // Waits for one body and returns the first. If none arrived, value(0) gives a default body and
    // the following comparisons fail.
    static SignalPostBody one()
    {
        const auto bodies = TavlinFixture::takeBodies(1);
        return bodies.value(0);
    }

private Q_SLOTS:
    void init()
    {
        m_fixture = std::make_unique<TavlinFixture>();
        auto config = m_fixture->install();
        // Set on the installed configuration so that the checks below show predefined types and
        // keys come out without them.
        config->setDefaultSignalPrefix(QStringLiteral("pre."));
        config->setDefaultParameterPrefix(QStringLiteral("p."));
    }
    void cleanup() { m_fixture.reset(); }

    void milestones()
    {
        // The caller's channel replaces the built-in one, and extra keys pass through.
        Tavlin::acquiredUser(QStringLiteral("web"), {{"Tavlin.Acquisition.channel", "caller"}, {"x", "1"}});
        auto body = one();
        QCOMPARE(body.type, QStringLiteral("Tavlin.Acquisition.userAcquired"));
        QCOMPARE(body.payload.value("Tavlin.Acquisition.channel"), QStringLiteral("caller"));
        QCOMPARE(body.payload.value("x"), QStringLiteral("1")); // no parameter prefix on this path

        Tavlin::referralSent(3, std::nullopt, {{"y", "2"}});
        body = one();
        QCOMPARE(body.type, QStringLiteral("Tavlin.Referral.sent"));
        QCOMPARE(body.payload.value("Tavlin.Referral.receiversCount"), QStringLiteral("3"));
        // A nullopt kind leaves the key out rather than writing an empty value.
        QVERIFY(!body.payload.contains("Tavlin.Referral.kind"));

        Tavlin::onboardingCompleted();
        QCOMPARE(one().type, QStringLiteral("Tavlin.Activation.onboardingCompleted"));
        Tavlin::paywallShown(QStringLiteral(""));
        QCOMPARE(one().payload.value("Tavlin.Revenue.paywallShowReason"), QString());
    }

    void ratingRange_data()
    {
        QTest::addColumn<qint64>("rating");
        QTest::addColumn<bool>("sent");
        // 0 and 10 are both accepted; one step outside either end is rejected.
        QTest::newRow("0") << qint64(0) << true;
        QTest::newRow("10") << qint64(10) << true;
        QTest::newRow("11") << qint64(11) << false;
        QTest::newRow("-1") << qint64(-1) << false;
    }
    void ratingRange()
    {
        QFETCH(qint64, rating);
        QFETCH(bool, sent);
        // Drops the lines logged during install so the count below sees only this call.
        m_fixture->logs.clear();
        Tavlin::userRatingSubmitted(rating, QStringLiteral("nice"));
        // With an expected count of 0, takeBodies still runs its three minimum rounds, so a late
        // body would be caught.
        const auto bodies = TavlinFixture::takeBodies(sent ? 1 : 0);
        QCOMPARE(bodies.size(), sent ? 1 : 0);
        // QStringList::count matches whole entries, so the logged line must be exactly this text.
        QCOMPARE(m_fixture->logs.count(QStringLiteral("Rating must be between 0 and 10")), sent ? 0 : 1);
        if (sent)
            QCOMPARE(bodies.first().payload.value("Tavlin.Referral.ratingValue"), QString::number(rating));
    }

    void errors()
    {
        // With only an identifier, the category and message keys are left out.
        Tavlin::errorOccurred(QStringLiteral("E1"));
        auto body = one();
        QCOMPARE(body.type, QStringLiteral("Tavlin.Error.occurred"));
        QCOMPARE(body.payload.value("Tavlin.Error.id"), QStringLiteral("E1"));
        QVERIFY(!body.payload.contains("Tavlin.Error.category"));
        QVERIFY(!body.payload.contains("Tavlin.Error.message"));

        const auto wrapped = withId(std::make_shared<PlainError>(), QStringLiteral("disk"));
        // The caller's category parameter wins over the appState argument, and the last argument
        // becomes the signal's float value.
        Tavlin::errorOccurred(wrapped, ErrorCategory::appState, {{"Tavlin.Error.category", "override"}}, 4.0);
        body = one();
        QCOMPARE(body.payload.value("Tavlin.Error.id"), QStringLiteral("disk"));
        QCOMPARE(body.payload.value("Tavlin.Error.message"), QStringLiteral("disk full"));
        QCOMPARE(body.payload.value("Tavlin.Error.category"), QStringLiteral("override"));
        QCOMPARE(body.floatValue, std::optional<double>(4.0));

        // An empty optional message suppresses the key even though the error has a description.
        Tavlin::errorOccurred(wrapped, ErrorCategory::userInput, std::optional<QString>());
        body = one();
        QCOMPARE(body.payload.value("Tavlin.Error.category"), QStringLiteral("user-input"));
        QVERIFY(!body.payload.contains("Tavlin.Error.message"));

        QCOMPARE(errorCategoryFromRawValue(QStringLiteral("user-input")), std::optional(ErrorCategory::userInput));
        // Raw category names are matched case-sensitively.
        QVERIFY(!errorCategoryFromRawValue(QStringLiteral("User-Input")));
    }

    void navigation()
    {
        // NavigationStatus is shared, so the previous path is cleared first. With no source, the
        // identifier has an empty left side.
        NavigationStatus::shared().setPreviousNavigationPath(std::nullopt);
        Tavlin::navigate(QStringLiteral("A"));
        auto body = one();
        QCOMPARE(body.type, QStringLiteral("Tavlin.Navigation.pathChanged"));
        QCOMPARE(body.payload.value("Tavlin.Navigation.sourcePath"), QString());
        QCOMPARE(body.payload.value("Tavlin.Navigation.identifier"), QStringLiteral(" -> A"));
        // navigate and navigationPathChanged share that previous path, so A becomes the source
        // here.
        Tavlin::navigationPathChanged(QStringLiteral("B"));
        body = one();
        QCOMPARE(body.payload.value("Tavlin.Navigation.identifier"), QStringLiteral("A -> B"));
        QCOMPARE(body.payload.value("Tavlin.Navigation.schemaVersion"), QStringLiteral("1"));
        // The two-argument form sets the source itself, and its destination Y becomes the next
        // source.
        Tavlin::navigationPathChanged(QStringLiteral("X"), QStringLiteral("Y"));
        one();
        Tavlin::navigate(QStringLiteral("Z"));
        QCOMPARE(one().payload.value("Tavlin.Navigation.sourcePath"), QStringLiteral("Y"));
    }
};

QTEST_GUILESS_MAIN(tst_PredefinedSignals)
#include "tst_PredefinedSignals.moc"
