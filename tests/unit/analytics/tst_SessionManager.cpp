/*
 * Tests the session bookkeeping of SessionManager against a QSettings INI file in a per-test
 * fixture directory, with the current time taken from a test clock that the tests move by hand.
 * Each test seeds the file with store() before it builds a manager through provider(). It then
 * checks the manager's answers and, through stored(), what the manager wrote back. Writes from the
 * manager go through the persistence executor, so stored() waits for that executor to go idle
 * before it reads. Session lists are seeded in the encoded form that encodeSessions produces.
 */
#include "TavlinTestSupport.h"
#include "analytics/ApplicationActivity.h"
#include "analytics/SerialExecutor.h"

#include <QTimeZone>
#include <QTimer>

class tst_SessionManager : public QObject {
    Q_OBJECT
    std::unique_ptr<TavlinFixture> m_fixture;
    // Fake current time, handed to the code under test by init(); tests advance it to simulate
    // elapsed time instead of sleeping.
    QDateTime m_clock;

    QString suitePath() const { return m_fixture->dir.filePath(QStringLiteral("suite.conf")); }
    // Each call of the returned factory opens a new QSettings on the suite file; the path is
    // captured by value, so the lambda does not reach back into the fixture.
    SessionManager::SuiteProvider provider() const
    {
        const QString path = suitePath();
        return [path] { return std::make_unique<QSettings>(path, QSettings::IniFormat); };
    }
    // Seeds the file synchronously, before a manager exists; the local QSettings is written out
    // when it goes out of scope.
    void store(const QString &key, const QVariant &value)
    {
        QSettings suite(suitePath(), QSettings::IniFormat);
        suite.setValue(key, value);
    }
    QVariant stored(const QString &key)
    {
        // Waits up to 5 s for the manager's queued writes to land, then reads through a fresh
        // QSettings on the file.
        tavlin::persistenceExecutor().waitForIdle(std::chrono::seconds(5));
        return QSettings(suitePath(), QSettings::IniFormat).value(key);
    }
    // Builds the encoded recentSessions value from pairs of (start in seconds since the epoch,
    // duration in seconds), with each start in UTC.
    QByteArray sessions(const QList<std::pair<qint64, qint64>> &startAndDuration)
    {
        QList<SessionManager::StoredSession> list;
        for (const auto &[start, duration] : startAndDuration)
            list.append({QDateTime::fromSecsSinceEpoch(start, QTimeZone::utc()), duration});
        return SessionManager::encodeSessions(list);
    }

private Q_SLOTS:
    void init()
    {
        m_fixture = std::make_unique<TavlinFixture>();
        // 2024-06-03 12:00 at a fixed UTC+1 offset; firstSessionDate and distinctDaysUsed below
        // expect this day.
        m_clock = QDateTime(QDate(2024, 6, 3), QTime(12, 0), QTimeZone(3600));
        tavlin::setNowProviderForTesting([this] { return m_clock; });
    }
    void cleanup() { m_fixture.reset(); }

    // A session started exactly kRetentionSeconds before now is pruned, and one started a second
    // later is kept. Pruning adds the dropped session to deletedSessionsCount, so 3 becomes 4.
    // totalSessionsCount is deleted plus kept: 4 + 1 = 5.
    void retentionBoundary()
    {
        const qint64 now = m_clock.toSecsSinceEpoch();
        store("recentSessions", sessions({{now - SessionManager::kRetentionSeconds, 5}, {now - SessionManager::kRetentionSeconds + 1, 7}}));
        store("deletedSessionsCount", 3);
        SessionManager manager(provider());
        QCOMPARE(manager.recentSessions().size(), 1);
        QCOMPARE(manager.recentSessions().first().durationInSeconds, 7);
        QCOMPARE(stored("deletedSessionsCount").toLongLong(), 4);
        QCOMPARE(manager.totalSessionsCount(), 5);
    }

    // With two or more sessions the expected average leaves out the newest, so 10, 20, 31 give (10
    // + 20) / 2 = 15 and 10, 11 give 10. A lone session of 42 is its own average. The previous
    // session is the second newest and is absent with fewer than two. The none row expects -1 from
    // averageSessionSeconds itself.
    void averages_data()
    {
        QTest::addColumn<QList<qint64>>("durations");
        QTest::addColumn<qint64>("average");
        QTest::addColumn<qint64>("previous"); // -1: absent
        QTest::newRow("none") << QList<qint64>{} << qint64(-1) << qint64(-1);
        QTest::newRow("one") << QList<qint64>{42} << qint64(42) << qint64(-1);
        QTest::newRow("three") << QList<qint64>{10, 20, 31} << qint64(15) << qint64(20);
        QTest::newRow("two") << QList<qint64>{10, 11} << qint64(10) << qint64(10);
    }
    void averages()
    {
        QFETCH(QList<qint64>, durations);
        QFETCH(qint64, average);
        QFETCH(qint64, previous);
        QList<std::pair<qint64, qint64>> list;
        for (int i = 0; i < durations.size(); ++i)
            list.append({m_clock.toSecsSinceEpoch() - 1000 + i, durations.at(i)});
        store("recentSessions", sessions(list));
        SessionManager manager(provider());
        QCOMPARE(manager.averageSessionSeconds(), average);
        QCOMPARE(manager.previousSessionSeconds().value_or(-1), previous);
    }

    void firstSessionAndTicks()
    {
        auto config = m_fixture->install();
        // With Tavlin::sendInternalSignal, the new-install signal goes out through the installed
        // client, where takeBodies can collect it.
        SessionManager manager(provider(), Tavlin::sendInternalSignal);
        manager.startNewSession();
        // The first session stores the clock's date and sends exactly one newInstallDetected
        // signal that carries the same date.
        QCOMPARE(stored("firstSessionDate").toString(), QStringLiteral("2024-06-03"));
        const auto bodies = TavlinFixture::takeBodies(1);
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first().type, QStringLiteral("Tavlin.Acquisition.newInstallDetected"));
        QCOMPARE(bodies.first().payload.value("Tavlin.Acquisition.firstSessionDate"), QStringLiteral("2024-06-03"));
        // No session is listed until the first duration update.
        QVERIFY(manager.recentSessions().isEmpty());
        // 1.9 s of elapsed time is stored as 1, so durations are truncated to whole seconds; 3
        // more seconds make 4.9, stored as 4, and the one entry is updated in place rather than a
        // second one appended.
        m_clock = m_clock.addMSecs(1900);
        manager.updateSessionDuration();
        QCOMPARE(manager.recentSessions().size(), 1);
        QCOMPARE(manager.recentSessions().first().durationInSeconds, 1);
        m_clock = m_clock.addSecs(3);
        manager.updateSessionDuration();
        QCOMPARE(manager.recentSessions().size(), 1);
        QCOMPARE(manager.recentSessions().first().durationInSeconds, 4);
        // The persisted list matches the in-memory one after the last update.
        const auto restored = SessionManager::decodeSessions(stored("recentSessions").toByteArray());
        QVERIFY(restored);
        QCOMPARE(restored->first().durationInSeconds, 4);
    }

    void inactiveTimeIsNotCounted()
    {
        // Only active time counts: 2 s before resigning active plus 1 s after returning give 3,
        // and the 300 s in between are skipped.
        SessionManager manager(provider());
        manager.startNewSession();
        QVERIFY(manager.isTimerRunning());
        m_clock = m_clock.addSecs(2);
        tavlin::ApplicationActivity::instance().notifyDidResignActive();
        QVERIFY(!manager.isTimerRunning());
        m_clock = m_clock.addSecs(300);
        tavlin::ApplicationActivity::instance().notifyWillBecomeActive();
        // A repeated become-active notice must not start a second timer; the manager keeps a
        // single QTimer child.
        tavlin::ApplicationActivity::instance().notifyWillBecomeActive();
        QVERIFY(manager.isTimerRunning());
        QCOMPARE(manager.findChildren<QTimer *>().size(), 1);
        m_clock = m_clock.addSecs(1);
        manager.updateSessionDuration();
        QCOMPARE(manager.recentSessions().last().durationInSeconds, 3);
    }

    void distinctDays()
    {
        // Three stored days; building a manager on 2024-06-03 adds today.
        store("distinctDaysUsed", QStringList{"2024-04-01", "2024-05-04", "2024-05-05"});
        {
            SessionManager manager(provider());
            stored("distinctDaysUsed"); // the write is queued
            // Four days in all; for the month, the cutoff day itself counts, so 05-04, 05-05 and
            // today make 3, and only 04-01 is left out.
            QCOMPARE(manager.distinctDaysUsed(), 4);
            // Cutoff 30 days back: 2024-05-04.
            QCOMPARE(manager.distinctDaysUsedLastMonth(), 3);
        }
        SessionManager again(provider()); // same day: not added twice
        QCOMPARE(again.distinctDaysUsed(), 4);
        // Today is appended at the end of the stored list.
        QCOMPARE(stored("distinctDaysUsed").toStringList().last(), QStringLiteral("2024-06-03"));
    }

    void decodeSessions_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<qint64>("startMSecs"); // -1: does not decode
        QTest::addColumn<qint64>("duration");
        // Starts are seconds, possibly fractional, kept to the millisecond (.5 becomes 500 ms). An
        // out-of-range start, or a duration that is out of range, fractional or missing, makes
        // decodeSessions return nothing.
        QTest::newRow("whole") << QByteArray(R"([{"st":1717408800,"dn":42}])") << qint64(1717408800000) << qint64(42);
        QTest::newRow("fractional start") << QByteArray(R"([{"st":1717408800.5,"dn":1}])") << qint64(1717408800500)
                                          << qint64(1);
        QTest::newRow("start far out of range") << QByteArray(R"([{"st":1e300,"dn":1}])") << qint64(-1) << qint64(0);
        QTest::newRow("start far below") << QByteArray(R"([{"st":-1e300,"dn":1}])") << qint64(-1) << qint64(0);
        QTest::newRow("duration out of range") << QByteArray(R"([{"st":1,"dn":1e300}])") << qint64(-1) << qint64(0);
        QTest::newRow("fractional duration") << QByteArray(R"([{"st":1,"dn":2.5}])") << qint64(-1) << qint64(0);
        QTest::newRow("duration missing") << QByteArray(R"([{"st":1}])") << qint64(-1) << qint64(0);
    }
    void decodeSessions()
    {
        QFETCH(QByteArray, stored);
        QFETCH(qint64, startMSecs);
        QFETCH(qint64, duration);
        const auto sessions = SessionManager::decodeSessions(stored);
        QCOMPARE(sessions.has_value(), startMSecs >= 0);
        if (sessions) {
            QCOMPARE(sessions->size(), 1);
            QCOMPARE(sessions->first().startedAt.toMSecsSinceEpoch(), startMSecs);
            QCOMPARE(sessions->first().durationInSeconds, duration);
        }
    }

    void undecodableSessionsCountAsNone()
    {
        // A blob that is not JSON reads as no sessions, and deletedSessionsCount is not written at
        // all.
        store("recentSessions", QByteArray("{not json"));
        SessionManager manager(provider());
        QVERIFY(manager.recentSessions().isEmpty());
        QVERIFY(!stored("deletedSessionsCount").isValid());
    }
};

QTEST_GUILESS_MAIN(tst_SessionManager)
#include "tst_SessionManager.moc"
