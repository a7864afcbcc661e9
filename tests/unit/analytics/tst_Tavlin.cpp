/*
 * Tests the Tavlin telemetry facade through a TavlinFixture created in init and reset in cleanup.
 * Each test installs or builds a configuration, drives the static Tavlin calls, and checks one or
 * more of these: captured log lines, bodies taken from the fixture, the cache file on disk, or
 * requests seen by a LoopbackIngestServer. Several tests replace the clock through
 * tavlin::setNowProviderForTesting with a lambda over a local QDateTime, so moving that variable
 * moves the time used for throttling, durations and activity tracking. Tavlin::terminate followed
 * by a second install is how a test plays a second run against the same cache location.
 */
#include "LoopbackIngestServer.h"
#include "TavlinTestSupport.h"
#include "analytics/ApplicationActivity.h"

#include <QDir>
#include <QFile>

#include <cmath>

// The facade: send paths, warnings, precedence, the disabled and placeholder clients, quit and restart.
class tst_Tavlin : public QObject {
    Q_OBJECT

    std::unique_ptr<TavlinFixture> m_fixture;

    // Ignores the signal name, parameters and float value, and returns the parameter set given at
    // construction, so each test decides exactly what every enricher adds.
    class Enricher : public SignalEnricher {
    public:
        explicit Enricher(SignalParameters values) : m_values(std::move(values)) {}
        SignalParameters enrich(const QString &, const std::optional<QString> &, const std::optional<double> &) const override
        {
            return m_values;
        }
    private:
        SignalParameters m_values;
    };

private Q_SLOTS:
    // Every test function gets a new fixture, so install state and the captured logs start fresh
    // for it.
    void init() { m_fixture = std::make_unique<TavlinFixture>(); }
    void cleanup() { m_fixture.reset(); }

    // The first check expects no client before install, so each fixture has to begin uninstalled.
    void isInitializedFollowsInstallAndTerminate()
    {
        QVERIFY(!TelemetryManager::isInitialized());
        m_fixture->install();
        QVERIFY(TelemetryManager::isInitialized());
        Tavlin::terminate();
        QVERIFY(!TelemetryManager::isInitialized());
    }

    // Each row sets optional default prefixes, a signal name and a parameter key, and lists the
    // leading text of each warning the send should log. With parameter prefix "p.", the key
    // "tavlin.k" goes out as "p.tavlin.k" and draws no warning. Sent bare, the same lower-case key
    // still warns, so the bare-key check ignores case.
    void reservedNameWarnings_data()
    {
        QTest::addColumn<QString>("signalPrefix");
        QTest::addColumn<QString>("parameterPrefix");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("expected");
        const QString prefixWarning = "Sending signal with reserved prefix 'Tavlin.'";
        QTest::newRow("crash type key") << "" << "" << "app.crash" << "type"
                                        << QStringList{"Sending parameter with reserved key 'type' will cause unexpected behavior. Please use another key instead."};
        QTest::newRow("own prefix name") << "" << "" << "Tavlin.x" << "ok" << QStringList{prefixWarning};
        QTest::newRow("reserved name any case") << "" << "" << "Platform" << "ok"
                                                << QStringList{"Sending signal with reserved name 'Platform' will cause unexpected behavior. Please use another name instead."};
        // With the signal prefix "my.", the name goes out as "my.type", and the empty list means
        // that full name draws no warning.
        QTest::newRow("signal prefix clears") << "my." << "" << "type" << "ok" << QStringList{};
        QTest::newRow("key keeps own prefix") << "" << "p." << "ok" << "Tavlin.k"
                                              << QStringList{"Sending parameter with reserved key prefix 'Tavlin.'"};
        QTest::newRow("lower own prefix prefixed") << "" << "p." << "ok" << "tavlin.k" << QStringList{};
        QTest::newRow("lower own prefix bare") << "" << "" << "ok" << "tavlin.k"
                                               << QStringList{"Sending parameter with reserved key prefix 'Tavlin.'"};
    }
    void reservedNameWarnings()
    {
        QFETCH(QString, signalPrefix);
        QFETCH(QString, parameterPrefix);
        QFETCH(QString, name);
        QFETCH(QString, key);
        QFETCH(QStringList, expected);
        auto config = m_fixture->install();
        // An empty prefix in a row leaves that configuration default untouched.
        if (!signalPrefix.isEmpty())
            config->setDefaultSignalPrefix(signalPrefix);
        if (!parameterPrefix.isEmpty())
            config->setDefaultParameterPrefix(parameterPrefix);
        // Install can log, so the log is cleared first and only holds what this one send produces.
        m_fixture->logs.clear();
        Tavlin::signal(name, {{key, QStringLiteral("v")}});
        QCOMPARE(m_fixture->logs.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(m_fixture->logs.at(i).startsWith(expected.at(i)), qPrintable(m_fixture->logs.at(i)));
        // A warning never stops the send: every row still expects one body, named with the signal
        // prefix.
        const auto bodies = TavlinFixture::takeBodies(1);
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first().type, signalPrefix + name);
        // A key that starts with the exact-case "Tavlin." is sent without the parameter prefix.
        // Any other key, including the lower-case "tavlin.k", gets the prefix, e.g. "p." +
        // "tavlin.k".
        const QString sentKey = key.startsWith("Tavlin.") ? key : parameterPrefix + key;
        QCOMPARE(bodies.first().payload.value(sentKey), QStringLiteral("v"));
    }

    // With reserved-parameter warnings turned off, the name "platform" and the key "type" pass
    // silently. The default key "locale" from the configured provider still warns, and it is the
    // only log line.
    void warningsOffStillWarnAboutDefaults()
    {
        auto config = m_fixture->install();
        config->setReservedParameterWarningsEnabled(false);
        config->setDefaultParameters([] { return SignalParameters{{QStringLiteral("locale"), QStringLiteral("x")}}; });
        m_fixture->logs.clear();
        Tavlin::signal(QStringLiteral("platform"), {{QStringLiteral("type"), QStringLiteral("t")}});
        QCOMPARE(m_fixture->logs, QStringList{"Sending parameter with reserved key 'locale' will cause unexpected behavior. Please use another key instead."});
    }

    // The checks fix these merge outcomes. The signal's own "a" beats both the default and the
    // enricher value. The later enricher's "b" replaces the earlier one's. The default-only key
    // "d" survives. An enricher's "platform" replaces the built-in value, and the built-in
    // "operatingSystem" stays where nothing overrides it.
    void parameterPrecedence()
    {
        auto config = m_fixture->install();
        config->setMetadataEnrichers({std::make_shared<Enricher>(SignalParameters{{"a", "enricher"}, {"b", "enricher"}, {"platform", "enricher"}}),
                                      std::make_shared<Enricher>(SignalParameters{{"b", "later"}})});
        config->setDefaultParameters([] { return SignalParameters{{"a", "default"}, {"d", "default"}}; });
        Tavlin::signal(QStringLiteral("s"), {{"a", "own"}});
        const auto payload = TavlinFixture::takeBodies(1).value(0).payload;
        QCOMPARE(payload.value("a"), QStringLiteral("own"));
        QCOMPARE(payload.value("b"), QStringLiteral("later"));
        QCOMPARE(payload.value("d"), QStringLiteral("default"));
        QCOMPARE(payload.value("platform"), QStringLiteral("enricher"));
        // The expected "Linux" ties this check to the platform the suite runs on.
        QCOMPARE(payload.value("operatingSystem"), QStringLiteral("Linux"));
    }

    // Once analytics is disabled, the signal call does no work: the default-parameter provider is
    // never invoked, the reserved "Tavlin." prefix logs nothing, and no body reaches the fixture.
    void analyticsDisabledCallsNothing()
    {
        auto config = m_fixture->install();
        bool called = false;
        config->setDefaultParameters([&called] { called = true; return SignalParameters(); });
        config->setAnalyticsDisabled(true);
        m_fixture->logs.clear();
        Tavlin::signal(QStringLiteral("Tavlin.reserved"));
        QVERIFY(!called);
        QVERIFY(m_fixture->logs.isEmpty());
        QVERIFY(TavlinFixture::takeBodies(1).isEmpty());
    }

    // NaN and infinity are removed from the float value, but their signals are still sent. The
    // finite 1.5 passes unchanged, and each drop is logged with the signal's name.
    void nonFiniteFloatIsDroppedNotTheSignal()
    {
        m_fixture->install();
        Tavlin::signal(QStringLiteral("nan"), {}, std::nan(""));
        Tavlin::signal(QStringLiteral("inf"), {}, INFINITY);
        Tavlin::signal(QStringLiteral("fine"), {}, 1.5);
        const auto bodies = TavlinFixture::takeBodies(3);
        QCOMPARE(bodies.size(), 3);
        QVERIFY(!bodies.at(0).floatValue);
        QVERIFY(!bodies.at(1).floatValue);
        QCOMPARE(bodies.at(2).floatValue, std::optional<double>(1.5));
        QVERIFY(m_fixture->logged("Dropped the non-finite float value of signal 'nan'"));
        // The whole batch has to encode, which works only if no non-finite number is left in any
        // body.
        QVERIFY(encodeRequestBatch(bodies));
    }

    // A configuration without a base URL still initializes, but the client is inert: signals, sync
    // requests and the quit flush have no observable effect.
    void disabledClientWithoutBaseUrl()
    {
        LoopbackIngestServer server;
        QVERIFY(server.start());
        auto config = m_fixture->makeConfig(std::nullopt);
        // A cache file from an earlier run stays untouched.
        QDir().mkpath(config->cacheDirectory());
        QFile old(TavlinFixture::cacheFile(*config));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("[]");
        old.close();
        Tavlin::initialize(config);
        QVERIFY(TelemetryManager::isInitialized());
        QVERIFY(TelemetryManager::shared()->isInert());
        Tavlin::signal(QStringLiteral("app.launched"));
        Tavlin::requestImmediateSync();
        Tavlin::flushAndSaveOnQuit();
        // Leaves time for deferred work, such as the delayed session start, to run before the
        // checks.
        QTest::qWait(700);
        QCOMPARE(TavlinFixture::signalManager().signalCache(), nullptr);
        // The file still holds exactly the two bytes "[]" written above, so the inert client
        // neither deleted nor rewrote it.
        QCOMPARE(QFile(TavlinFixture::cacheFile(*config)).size(), 2);
        QCOMPARE(server.connections, 0);
        // No settings directory is created either, so this path writes nothing to disk.
        QVERIFY(!QDir(config->settingsDirectory()).exists());
    }

    // Before Tavlin::initialize, each call to TelemetryManager::shared returns a new inert
    // placeholder (a != b). None of them opens a cache, so the existing cache file stays where it
    // is.
    void placeholderIsInert()
    {
        auto config = m_fixture->makeConfig();
        QDir().mkpath(config->cacheDirectory());
        QFile previous(TavlinFixture::cacheFile(*config));
        QVERIFY(previous.open(QIODevice::WriteOnly));
        previous.write("[]");
        previous.close();
        Tavlin::signal(QStringLiteral("before.initialize"));
        const auto a = TelemetryManager::shared();
        const auto b = TelemetryManager::shared();
        QVERIFY(a != b);
        QVERIFY(a->isInert());
        QCOMPARE(a->signalManager().signalCache(), nullptr);
        QVERIFY(QFile::exists(TavlinFixture::cacheFile(*config)));
    }

    // In the first run the server answers 503. Two signals and a doubled quit flush must leave a
    // cache file and send no request. The second install, against a server answering 200, must
    // load that file, delete it and send both signals in one request.
    void quitSavesLastSignalAndNextRunSendsIt()
    {
        LoopbackIngestServer server;
        QVERIFY(server.start());
        server.answerWithStatus(503);
        auto config = m_fixture->install(server.baseUrl());
        Tavlin::signal(QStringLiteral("app.launched"));
        Tavlin::signal(QStringLiteral("app.quit")); // straight before quit: never reached the main loop
        Tavlin::flushAndSaveOnQuit();
        Tavlin::flushAndSaveOnQuit(); // the aboutToQuit hook may run as well
        const QString file = TavlinFixture::cacheFile(*config);
        QVERIFY(QFile::exists(file));
        // Not a single request reaches the server before quit, so the flush saves the signals to
        // disk rather than sending them.
        QCOMPARE(server.requests.size(), 0);

        // Next run.
        Tavlin::terminate();
        server.answerWithStatus(200);
        m_fixture->logs.clear();
        // The second install uses the same cache location, so it finds the file saved above.
        auto next = m_fixture->install(server.baseUrl());
        QTRY_VERIFY(!QFile::exists(file));
        // Both signals are read back from the file, matching the two sent before quit.
        QTRY_VERIFY(m_fixture->logged("Loaded 2 signals"));
        QTRY_COMPARE(server.requests.size(), 1);
        const QByteArray body = server.requests.first().body;
        QVERIFY(body.contains("\"app.launched\""));
        QVERIFY(body.contains("\"app.quit\""));
    }

    // A cache file that cannot be parsed at start is deleted, and the cache ends up empty instead
    // of initialization failing.
    void corruptCacheAtStart()
    {
        auto config = m_fixture->makeConfig();
        QDir().mkpath(config->cacheDirectory());
        QFile file(TavlinFixture::cacheFile(*config));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("\x00\xff[{{", 5);
        file.close();
        Tavlin::initialize(config);
        QTRY_VERIFY(!QFile::exists(TavlinFixture::cacheFile(*config)));
        // Waiting for the load to finish makes the count reflect the completed load, not a cache
        // still being filled.
        TavlinFixture::signalManager().signalCache()->waitUntilLoaded();
        QCOMPARE(TavlinFixture::signalManager().signalCache()->count(), 0);
    }

    // The server answers 500, so the signal stays cached and every accepted sync has something to
    // send. With the test clock: the sync at t sends; the syncs at t+2 and t+10 are refused, so
    // exactly ten seconds later is still inside the throttle; the sync at t+11 sends the second
    // request.
    void immediateSyncIsThrottled()
    {
        LoopbackIngestServer server;
        QVERIFY(server.start());
        server.answerWithStatus(500);
        QDateTime clock = QDateTime::currentDateTime();
        tavlin::setNowProviderForTesting([&clock] { return clock; });
        m_fixture->install(server.baseUrl());
        Tavlin::signal(QStringLiteral("s"));
        // The signal has to be in the cache before the first sync, or that sync would have nothing
        // to send.
        QTRY_COMPARE(TavlinFixture::signalManager().signalCache()->count(), 1);
        Tavlin::requestImmediateSync();
        QTRY_COMPARE(server.requests.size(), 1);
        // After the failed send the signal is still cached.
        QTRY_COMPARE(TavlinFixture::signalManager().signalCache()->count(), 1);
        clock = clock.addSecs(2);
        Tavlin::requestImmediateSync();
        clock = clock.addSecs(8); // exactly 10 s after the accepted one
        Tavlin::requestImmediateSync();
        // The short wait gives a request from either refused sync time to arrive, if one had been
        // sent.
        QTest::qWait(300);
        QCOMPARE(server.requests.size(), 1);
        clock = clock.addSecs(1);
        Tavlin::requestImmediateSync();
        QTRY_COMPARE(server.requests.size(), 2);
    }

    // The stored hash is stable across reads. Setting an ID replaces it with sha256Hex of that ID
    // with an empty second argument, and passing std::nullopt brings the stored value back.
    void hashedDefaultUser()
    {
        m_fixture->install();
        const auto manager = TelemetryManager::shared();
        const QString stored = manager->hashedDefaultUser();
        QCOMPARE(manager->hashedDefaultUser(), stored); // kept in the suite
        Tavlin::updateDefaultUserID(QStringLiteral("someone"));
        QCOMPARE(manager->hashedDefaultUser(), sha256Hex(QStringLiteral("someone"), QString()));
        Tavlin::updateDefaultUserID(std::nullopt);
        QCOMPARE(manager->hashedDefaultUser(), stored);
    }

    // Stopping a duration that was never started, or one that was cancelled, sends nothing, so the
    // only body is "task". Its duration is the clock time from start to stop: 1235 ms becomes
    // "1.235". Start and stop parameters are merged, and stop's "both" replaces start's.
    void durationSignals()
    {
        QDateTime clock = QDateTime::currentDateTime();
        tavlin::setNowProviderForTesting([&clock] { return clock; });
        m_fixture->install();
        Tavlin::stopAndSendDurationSignal(QStringLiteral("never"));
        Tavlin::startDurationSignal(QStringLiteral("cancelled"));
        Tavlin::cancelDurationSignal(QStringLiteral("cancelled"));
        Tavlin::stopAndSendDurationSignal(QStringLiteral("cancelled"));
        Tavlin::startDurationSignal(QStringLiteral("task"), {{"from", "start"}, {"both", "start"}});
        clock = clock.addMSecs(1235);
        Tavlin::stopAndSendDurationSignal(QStringLiteral("task"), {{"both", "stop"}});
        const auto bodies = TavlinFixture::takeBodies(1);
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first().type, QStringLiteral("task"));
        QCOMPARE(bodies.first().payload.value("Tavlin.Signal.durationInSeconds"), QStringLiteral("1.235"));
        QCOMPARE(bodies.first().payload.value("from"), QStringLiteral("start"));
        QCOMPARE(bodies.first().payload.value("both"), QStringLiteral("stop"));
    }

    // The timeline is 2 s active, 300 s inactive between resign and become-active, then 1 s
    // active. Without background time the duration is 2 + 1 = 3, written "3.0". With background
    // time it is 2 + 300 + 1 = 303, written "303.0".
    void durationSignalsLeaveOutInactiveTime_data()
    {
        QTest::addColumn<bool>("includeBackgroundTime");
        QTest::addColumn<QString>("duration");
        QTest::newRow("active time only") << false << "3.0";
        QTest::newRow("background time included") << true << "303.0";
    }
    void durationSignalsLeaveOutInactiveTime()
    {
        QFETCH(bool, includeBackgroundTime);
        QFETCH(QString, duration);
        QDateTime clock = QDateTime::currentDateTime();
        tavlin::setNowProviderForTesting([&clock] { return clock; });
        m_fixture->install();
        // The notifications go to the shared ApplicationActivity instance, whose state the running
        // duration signal follows.
        auto &activity = tavlin::ApplicationActivity::instance();
        Tavlin::startDurationSignal(QStringLiteral("task"), {}, includeBackgroundTime);
        clock = clock.addSecs(2);
        activity.notifyDidResignActive();
        clock = clock.addSecs(300); // five minutes away
        activity.notifyWillBecomeActive();
        clock = clock.addSecs(1);
        Tavlin::stopAndSendDurationSignal(QStringLiteral("task"));
        const auto bodies = TavlinFixture::takeBodies(1);
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first().payload.value("Tavlin.Signal.durationInSeconds"), duration);
    }

    // With the session signal and session statistics both enabled, the session ID changes after a
    // delay: not within 100 ms of initialize, but within two seconds.
    void sessionStartsHalfASecondAfterInitialize()
    {
        auto config = m_fixture->makeConfig();
        config->setSendNewSessionBeganSignal(true);
        config->setSessionStatsEnabled(true);
        const QUuid initial = config->sessionID();
        Tavlin::initialize(config);
        QTest::qWait(100);
        QCOMPARE(config->sessionID(), initial); // not at once
        QTRY_VERIFY_WITH_TIMEOUT(config->sessionID() != initial, 2000);
        // Bodies carry the session ID in upper case without braces, so the expected value is built
        // the same way.
        const QString session = config->sessionID().toString(QUuid::WithoutBraces).toUpper();

        // The statistics begin a session (a first one: the install is new), then the signal.
        QVERIFY(SessionManager::shared().isTimerRunning());
        // The new-install signal has to come before the session-start signal, and the
        // session-start body carries the new ID.
        const auto bodies = TavlinFixture::takeBodies(2);
        QStringList types;
        for (const auto &body : bodies)
            types.append(body.type);
        QCOMPARE(types, (QStringList{"Tavlin.Acquisition.newInstallDetected", "Tavlin.Session.started"}));
        QCOMPARE(bodies.last().sessionID, session);

        // A session asked for by hand: a new id, and its signal. The first session lasted less
        // than a second and was never stored, so the install still counts as new.
        Tavlin::generateNewSession();
        const QString next = config->sessionID().toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(next != session);
        const auto again = TavlinFixture::takeBodies(2);
        QCOMPARE(again.size(), 2);
        QCOMPARE(again.last().type, QStringLiteral("Tavlin.Session.started"));
        QCOMPARE(again.last().sessionID, next);
    }

    // Durations are truncated, not rounded, to at most three decimals. 1.2349 gives "1.234", whole
    // numbers keep one decimal ("12.0"), and 0.0004 becomes "0.0".
    void durationText_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("1.23456") << 1.23456 << "1.234";
        QTest::newRow("1.2349") << 1.2349 << "1.234";
        QTest::newRow("whole") << 12.0 << "12.0";
        QTest::newRow("3.4567") << 3.4567 << "3.456";
        QTest::newRow("tiny") << 0.0004 << "0.0";
    }
    void durationText()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(Tavlin::durationText(seconds), text);
    }
};

// The moc include below supplies the Q_OBJECT code for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_Tavlin)
#include "tst_Tavlin.moc"
