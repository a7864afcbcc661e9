/*
 * Tests SignalCache, a FIFO of SignalPostBody items. It hands out batches of at most 100, caps its
 * size by dropping the oldest, and can back itself up to a file that the next cache reads back and
 * deletes. A cache built with an empty path stays in memory only. With a path, it reads the
 * previous file on construction, or with Reading::byCaller only when loadCachedSignals is called.
 * Bodies are numbered through their type so that numbers() can check order, and logger() collects
 * messages into m_logs.
 */
#include "analytics/SignalCache.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

#include <sys/stat.h>

class tst_SignalCache : public QObject {
    Q_OBJECT

    static SignalPostBody body(int n)
    {
        SignalPostBody b;
        // The type is "s<n>", so numbers() reads n back from it; receivedAt also grows with n.
        b.receivedAt = QDateTime::fromSecsSinceEpoch(1700000000 + n, QTimeZone::utc());
        b.type = QStringLiteral("s%1").arg(n);
        b.isTestMode = QStringLiteral("false");
        return b;
    }
    static QList<int> numbers(const QList<SignalPostBody> &bodies)
    {
        QList<int> result;
        for (const auto &b : bodies)
            result.append(b.type.mid(1).toInt());
        return result;
    }
    QString path() const { return m_dir.filePath(QStringLiteral("sub/telemetrysignalcache")); }

    // One directory serves all test functions; init() removes the cache file and clears the logs
    // between them.
    QTemporaryDir m_dir;
    QStringList m_logs;
    LogHandler logger()
    {
        // Passes info as the level and appends each message it receives to m_logs.
        return LogHandler(LogHandler::LogLevel::info, [this](LogHandler::LogLevel, const QString &m) { m_logs << m; });
    }

private Q_SLOTS:
    void init() { QFile::remove(path()); m_logs.clear(); }

    void popTakesOldestHundred()
    {
        SignalCache cache(std::nullopt, QString());
        QVERIFY(cache.pop().isEmpty());
        // 250 bodies pop as 100, 100 and the remaining 50, oldest first; popping an empty cache
        // gives an empty list.
        for (int i = 0; i < 250; ++i)
            cache.push(body(i));
        const auto first = cache.pop();
        QCOMPARE(first.size(), 100);
        QCOMPARE(numbers(first).first(), 0);
        QCOMPARE(numbers(first).last(), 99);
        QCOMPARE(cache.pop().size(), 100);
        const auto last = cache.pop();
        QCOMPARE(numbers(last).first(), 200);
        QCOMPARE(last.size(), 50);
        QCOMPARE(cache.count(), 0);
    }

    void pushAllGoesBehindNewer()
    {
        SignalCache cache(std::nullopt, QString());
        cache.push(body(1));
        cache.push(body(2));
        const auto batch = cache.pop();
        cache.push(body(3));
        // A batch put back with pushAll goes behind body 3, which was pushed after the batch was
        // taken, so the order is 3, 1, 2.
        cache.pushAll(batch);
        QCOMPARE(numbers(cache.pop()), (QList<int>{3, 1, 2}));
    }

    void boundDropsOldestWithLog()
    {
        SignalCache cache(logger(), QString());
        for (int i = 0; i < SignalCache::maximumNumberOfCachedSignals; ++i)
            cache.push(body(i));
        QVERIFY(m_logs.isEmpty());
        // At the cap, two more bodies drop the two oldest (0 and 1) and join the tail. The count
        // stays at the maximum, 2 is at the head, and the drop is logged with its count.
        cache.pushAll({body(-1), body(-2)});
        QCOMPARE(cache.count(), SignalCache::maximumNumberOfCachedSignals);
        QCOMPARE(numbers(cache.pop()).first(), 2);
        QVERIFY(m_logs.last().contains("dropped the 2 oldest"));
    }

    void backupThenLoadAcrossRuns()
    {
        {
            SignalCache cache(logger(), path());
            SignalPostBody withFloat = body(2);
            withFloat.floatValue = 1.5;
            cache.push(body(1));
            cache.push(withFloat);
            // A backup moves everything into the file and empties the cache; the log gives the
            // byte count and the signal count.
            QVERIFY(cache.backupCache());
            QCOMPARE(cache.count(), 0);
            QVERIFY(m_logs.last().startsWith("Saved Telemetry cache "));
            QVERIFY(m_logs.last().endsWith(" bytes of 2 signals"));
            // A second backup in the same run (quit hook twice) keeps what the first one wrote.
            cache.push(body(3));
            QVERIFY(cache.backupCache());
        }
        // The file is created readable and writable by its owner only.
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        // A cache built on the same path loads the file at once and deletes it. The three bodies
        // keep their order, and floatValue round-trips both when absent and when set.
        SignalCache next(logger(), path());
        QVERIFY(!QFile::exists(path()));
        QVERIFY(m_logs.contains("Loaded 3 signals"));
        const auto restored = next.pop();
        QCOMPARE(numbers(restored), (QList<int>{1, 2, 3}));
        QVERIFY(!restored.at(0).floatValue);
        QCOMPARE(restored.at(1).floatValue, std::optional<double>(1.5));
    }

    void bodiesPushedBeforeTheReadComeAfterTheFile()
    {
        {
            SignalCache cache(logger(), path());
            cache.push(body(1));
            cache.push(body(2));
            QVERIFY(cache.backupCache());
        }
        // Reading::byCaller leaves the file untouched until loadCachedSignals. A body pushed
        // before that call goes after the file's bodies, and a second load does nothing.
        SignalCache next(logger(), path(), SignalCache::Reading::byCaller);
        next.push(body(3));
        QVERIFY(QFile::exists(path()));
        next.loadCachedSignals();
        next.loadCachedSignals(); // once only
        QVERIFY(!QFile::exists(path()));
        QCOMPARE(numbers(next.pop()), (QList<int>{1, 2, 3}));
    }

    void failedWriteKeepsEverything()
    {
        // A plain file named blocker stands where the cache's directory would be, so the write has
        // to fail.
        QFile blocker(m_dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        SignalCache cache(logger(), m_dir.filePath("blocker/telemetrysignalcache"));
        cache.push(body(1));
        // A failed backup returns false, keeps the signal in memory and logs the error.
        QVERIFY(!cache.backupCache());
        QCOMPARE(cache.count(), 1);
        QCOMPARE(m_logs.last(), QStringLiteral("Error saving Telemetry cache"));
    }

    void corruptFileIsDropped_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Content that is not a JSON array of complete bodies, including an object, missing keys
        // or bare numbers, is discarded, and the file is deleted, leaving an empty cache.
        QTest::newRow("not json") << QByteArray("garbage{");
        QTest::newRow("object") << QByteArray("{\"a\":1}");
        QTest::newRow("missing keys") << QByteArray("[{\"type\":\"x\"}]");
        QTest::newRow("number list") << QByteArray("[1,2,3]");
    }
    void corruptFileIsDropped()
    {
        QFETCH(QByteArray, content);
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        SignalCache cache(logger(), path());
        QCOMPARE(cache.count(), 0);
        QVERIFY(!QFile::exists(path()));
    }

    void memoryOnlyCacheTouchesNoFile()
    {
        // With no path, backupCache returns false without logging and keeps the signal.
        SignalCache cache(logger(), QString());
        cache.push(body(1));
        QVERIFY(!cache.backupCache());
        QCOMPARE(cache.count(), 1);
        QVERIFY(m_logs.isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_SignalCache)
#include "tst_SignalCache.moc"
