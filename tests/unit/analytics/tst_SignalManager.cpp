/*
 * Drives the whole upload path. Tavlin::signal queues bodies into the signal manager's cache,
 * sendNextBatch posts them as JSON to a LoopbackIngestServer, and the server records each request
 * and answers as the test tells it. The checks cover the request line and URL, the body fields,
 * and how each status or broken answer decides whether a batch is let go or put back. They also
 * cover saving the cache at quit, reading the previous run's cache file off the main thread, and
 * the 100-signal batch limit. Every test function gets a fresh fixture and server.
 */
#include "LoopbackIngestServer.h"
#include "TavlinTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The upload road against a real HTTP/1.1 server on the loopback interface.
class tst_SignalManager : public QObject {
    Q_OBJECT

    std::unique_ptr<TavlinFixture> m_fixture;
    std::unique_ptr<LoopbackIngestServer> m_server;

    // Signals reach the cache asynchronously, so the count is awaited with QTRY before one upload
    // is forced; each signal's source payload is its index.
    void sendAndUpload(int count)
    {
        for (int i = 0; i < count; ++i)
            Tavlin::signal(QStringLiteral("clip.retrieved"), {{QStringLiteral("source"), QString::number(i)}});
        auto &manager = TavlinFixture::signalManager();
        QTRY_COMPARE(manager.signalCache()->count(), count);
        manager.sendNextBatch();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Far from UTC, so a local-time receivedAt would show.
        qputenv("TZ", "Pacific/Chatham");
        // tzset makes the C runtime pick up the new TZ for this process.
        tzset();
    }
    void init()
    {
        m_fixture = std::make_unique<TavlinFixture>();
        m_server = std::make_unique<LoopbackIngestServer>();
        // Each test needs a listening server before the client is installed at its URL.
        QVERIFY(m_server->start());
    }
    void cleanup()
    {
        m_fixture.reset();
        m_server.reset();
    }

    void requestLineAndUrl_data()
    {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QByteArray>("target");
        // Base paths with and without a trailing slash give a single slash before v2. The
        // namespace is percent-encoded as one path segment, with '/' as %2F and space as %20.
        QTest::newRow("root") << "" << "" << QByteArray("/v2/");
        QTest::newRow("root slash") << "/" << "" << QByteArray("/v2/");
        QTest::newRow("path no slash") << "/ingest" << "" << QByteArray("/ingest/v2/");
        QTest::newRow("path slash") << "/ingest/" << "" << QByteArray("/ingest/v2/");
        QTest::newRow("namespace") << "/" << "team a/b" << QByteArray("/v2/namespace/team%20a%2Fb/");
    }
    void requestLineAndUrl()
    {
        QFETCH(QString, basePath);
        QFETCH(QString, nameSpace);
        QFETCH(QByteArray, target);
        // An empty namespace column means no namespace at all, not an empty one.
        m_fixture->install(m_server->baseUrl(basePath), nameSpace.isEmpty() ? std::nullopt : std::optional(nameSpace));
        sendAndUpload(1);
        QTRY_COMPARE(m_server->requests.size(), 1);
        const auto &request = m_server->requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, target);
        QCOMPARE(request.version, QByteArray("HTTP/1.1"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    }

    void bodyFields()
    {
        auto config = m_fixture->install(m_server->baseUrl());
        // Test mode makes isTestMode the string "true", not a JSON boolean.
        config->setTestMode(true);
        Tavlin::signal(QStringLiteral("a"), {{QStringLiteral("k"), QStringLiteral("v")}});
        // The second signal carries a float value and its own user, so its clientUser must differ
        // from the default one.
        Tavlin::signal(QStringLiteral("b"), {}, 2.5, QStringLiteral("custom-user"));
        auto &manager = TavlinFixture::signalManager();
        QTRY_COMPARE(manager.signalCache()->count(), 2);
        manager.sendNextBatch();
        QTRY_COMPARE(m_server->requests.size(), 1);

        const QJsonDocument document = QJsonDocument::fromJson(m_server->requests.first().body);
        QVERIFY(document.isArray());
        const QJsonArray array = document.array();
        QCOMPARE(array.size(), 2);
        const QJsonObject a = array.at(0).toObject();
        const QJsonObject b = array.at(1).toObject();
        QCOMPARE(a.value("type").toString(), QStringLiteral("a"));
        QCOMPARE(a.value("appID").toString(), QStringLiteral("APP-ID"));
        // The default clientUser is 64 lowercase hex digits; a custom user is hashed with
        // sha256Hex and an empty second argument.
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(a.value("clientUser").toString()).hasMatch());
        QCOMPARE(b.value("clientUser").toString(), sha256Hex(QStringLiteral("custom-user"), QString()));
        QVERIFY(a.value("clientUser") != b.value("clientUser"));
        // The session ID is an uppercase UUID.
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(a.value("sessionID").toString()).hasMatch());
        // floatValue is omitted when unset and written as a JSON number when set.
        QVERIFY(!a.contains("floatValue"));
        QVERIFY(b.value("floatValue").isDouble());
        QCOMPARE(b.value("floatValue").toDouble(), 2.5);
        QVERIFY(a.value("isTestMode").isString());
        QCOMPARE(a.value("isTestMode").toString(), QStringLiteral("true"));
        // receivedAt has no fractional seconds and ends in a literal +0000. Chopping those 5
        // characters and reading the rest as UTC must land within a minute of now. A Chatham local
        // time labelled +0000 would be more than twelve hours off.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+0000$")
                    .match(a.value("receivedAt").toString()).hasMatch());
        QDateTime received = QDateTime::fromString(a.value("receivedAt").toString().chopped(5),
                                                   QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        received.setTimeZone(QTimeZone::utc());
        QVERIFY(qAbs(received.secsTo(QDateTime::currentDateTimeUtc())) < 60); // written in UTC, not local time
        const QJsonObject payload = a.value("payload").toObject();
        QCOMPARE(payload.value("k").toString(), QStringLiteral("v"));
        // The payload gains platform "Linux" besides the caller's keys, and every value is a
        // string.
        QCOMPARE(payload.value("platform").toString(), QStringLiteral("Linux"));
        for (auto it = payload.begin(); it != payload.end(); ++it)
            QVERIFY2(it.value().isString(), qPrintable(it.key()));
    }

    void statusTable_data()
    {
        // answer holds the server mode as an int; status is the code to send, or 0 when the mode
        // sends none.
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<QString>("logLine");
        const int status = int(LoopbackIngestServer::Answer::status);
        QTest::newRow("200") << status << 200 << true << "";
        QTest::newRow("204") << status << 204 << true << "";
        QTest::newRow("299") << status << 299 << true << "";
        QTest::newRow("301") << status << 301 << false << "invalidStatusCode(statusCode: 301)";
        QTest::newRow("401") << status << 401 << false << "unauthorised";
        QTest::newRow("403") << status << 403 << false << "forbidden";
        QTest::newRow("413") << status << 413 << false << "payloadTooLarge";
        QTest::newRow("404") << status << 404 << false << "invalidStatusCode(statusCode: 404)";
        QTest::newRow("500") << status << 500 << false << "invalidStatusCode(statusCode: 500)";
        // A dropped connection or a non-HTTP reply fails the batch without any case text to look
        // for.
        QTest::newRow("dropped") << int(LoopbackIngestServer::Answer::dropConnection) << 0 << false << "";
        QTest::newRow("not http") << int(LoopbackIngestServer::Answer::notHttp) << 0 << false << "";
    }
    void statusTable()
    {
        QFETCH(int, answer);
        QFETCH(int, status);
        QFETCH(bool, delivered);
        QFETCH(QString, logLine);
        m_server->answerWith(LoopbackIngestServer::Answer(answer));
        // Only modes that answer with a status take a code.
        if (status)
            m_server->answerWithStatus(status);
        m_fixture->install(m_server->baseUrl());
        sendAndUpload(3);
        QTRY_VERIFY(!m_server->requests.isEmpty());
        auto &manager = TavlinFixture::signalManager();
        auto *cache = manager.signalCache();
        // The 2xx rows expect nothing in flight and nothing cached.
        if (delivered) {
            // The answer was handled: the batch is let go, not held or put back.
            QTRY_COMPARE(manager.batchesInFlight(), 0);
            QCOMPARE(cache->count(), 0);
        } else {
            // Failing rows expect all three signals back in the cache and at least one log line,
            // plus the error's case text where the row gives one.
            QTRY_COMPARE(cache->count(), 3);
            const int logsBefore = int(m_fixture->logs.size());
            QVERIFY(logsBefore > 0);
            if (!logLine.isEmpty())
                QVERIFY(m_fixture->logged(logLine));
        }
        // Qt's HTTP layer may resend after a broken answer, a bounded number of times.
        const bool dropped = answer != int(LoopbackIngestServer::Answer::status);
        QVERIFY2(m_server->requests.size() == 1 || (dropped && m_server->requests.size() <= 4),
                 qPrintable(QString::number(m_server->requests.size())));
    }

    void failedBatchGoesBehindNewerSignals()
    {
        // A 500 puts the batch back behind the signal sent after it. The cache then holds 3, with
        // "newer" first and then source 0.
        m_server->answerWithStatus(500);
        m_fixture->install(m_server->baseUrl());
        sendAndUpload(2);
        Tavlin::signal(QStringLiteral("newer"));
        QTRY_COMPARE(m_server->requests.size(), 1);
        QTRY_COMPARE(TavlinFixture::signalManager().signalCache()->count(), 3);
        const auto bodies = TavlinFixture::signalManager().signalCache()->pop();
        QCOMPARE(bodies.first().type, QStringLiteral("newer"));
        QCOMPARE(bodies.at(1).payload.value("source"), QStringLiteral("0"));
    }

    void unansweredBatchIsSavedAtQuit()
    {
        // With no answer, the 5-signal batch stays in flight and leaves the cache empty, while one
        // later signal waits in the cache.
        m_server->answerWith(LoopbackIngestServer::Answer::never);
        const auto config = m_fixture->install(m_server->baseUrl());
        sendAndUpload(5);
        QTRY_COMPARE(m_server->requests.size(), 1);
        auto &manager = TavlinFixture::signalManager();
        QCOMPARE(manager.signalCache()->count(), 0);
        Tavlin::signal(QStringLiteral("after"));
        QTRY_COMPARE(manager.signalCache()->count(), 1);

        // appWillTerminate writes both the in-flight batch and the cached signal to the cache
        // file. The types are sorted because this test does not fix their order in the file.
        manager.appWillTerminate();
        QFile file(TavlinFixture::cacheFile(*config));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray saved = QJsonDocument::fromJson(file.readAll()).array();
        QStringList types;
        for (const QJsonValue &body : saved)
            types.append(body.toObject().value("type").toString());
        types.sort();
        QCOMPARE(types, (QStringList{"after", "clip.retrieved", "clip.retrieved", "clip.retrieved", "clip.retrieved",
                                     "clip.retrieved"}));
    }

    // The entry saves the cache at quit and the client's own quit hook runs as well: the file
    // of thousands of signals was written twice, each write seconds long.
    void quitWritesTheCacheOnce()
    {
        // The sum counts each signal whether it sits in the cache or in an upload in flight.
        const auto config = m_fixture->install(TavlinFixture::closedLoopbackUrl());
        for (int i = 0; i < 3; ++i)
            Tavlin::signal(QStringLiteral("s%1").arg(i));
        auto &manager = TavlinFixture::signalManager();
        QTRY_COMPARE(manager.signalCache()->count() + manager.batchesInFlight(), 3);

        // Both quit paths run: the explicit flushAndSaveOnQuit, then the application's aboutToQuit
        // emitted synchronously. Only one save may be logged, and the file holds all three
        // signals.
        Tavlin::flushAndSaveOnQuit();
        QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
        QCOMPARE(m_fixture->logs.filter(QStringLiteral("Saved Telemetry cache")).size(), 1);
        QFile file(TavlinFixture::cacheFile(*config));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).array().size(), 3);
    }

    // The previous run's file comes through a pipe that the test fills only after the manager is
    // made and a signal is sent: a manager that read it on the constructing thread would still be
    // waiting for it then.
    void cacheFileIsReadOffTheMainThread()
    {
        m_server->answerWith(LoopbackIngestServer::Answer::never);
        auto config = m_fixture->makeConfig(m_server->baseUrl());
        // The cache file's path is made a FIFO, so a reader opening it blocks until the feeder
        // opens the write end, and then waits for the data.
        const QByteArray fifo = QFile::encodeName(TavlinFixture::cacheFile(*config));
        QVERIFY(QDir().mkpath(config->cacheDirectory()));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        // The content is a JSON array of 50 bodies in cache form, typed saved.0 to saved.49.
        QByteArray content = "[";
        for (int i = 0; i < 50; ++i) {
            SignalPostBody body;
            body.receivedAt = QDateTime::currentDateTimeUtc();
            body.appID = QStringLiteral("APP-ID");
            body.type = QStringLiteral("saved.%1").arg(i);
            body.isTestMode = QStringLiteral("false");
            content += QJsonDocument(body.toCacheJson()).toJson(QJsonDocument::Compact) + (i < 49 ? "," : "]");
        }
        std::atomic<QThread *> readBy{nullptr};
        const LogHandler::Callback logs = config->logHandler()->handler;
        // Wraps the fixture's log handler to note which thread logs the "Loaded " message, and
        // forwards every message on.
        config->setLogHandler(
            LogHandler(LogHandler::LogLevel::info, [&readBy, logs](LogHandler::LogLevel level, const QString &message) {
                if (message.startsWith(QStringLiteral("Loaded ")))
                    readBy.store(QThread::currentThread());
                logs(level, message);
            }));

        // Fills the pipe when told, or after a long while so that a reader on the main thread
        // does not hang the test; gives up when nobody opens the pipe to read.
        const double scale = qEnvironmentVariable("MORVANE_TEST_TIMEOUT_SCALE", QStringLiteral("1")).toDouble();
        // 20 s, multiplied by the scale read from the environment.
        const auto patience = std::chrono::milliseconds(qint64(20000 * scale));
        std::promise<void> fill;
        std::atomic<bool> filledUntold{false};
        std::atomic<bool> filled{false};
        std::thread feeder([&, told = fill.get_future()] {
            // If the test never says fill within the patience, initialize was blocked on the pipe;
            // filledUntold records that.
            if (told.wait_for(patience) != std::future_status::ready)
                filledUntold = true;
            const auto until = std::chrono::steady_clock::now() + patience;
            int fd = -1;
            // Opening a FIFO's write end with O_NONBLOCK fails with ENXIO while no reader has it
            // open, so this polls every 10 ms until a reader appears or the patience runs out.
            while ((fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Gives up if no reader ever opened the pipe. Otherwise the descriptor is switched
            // back to blocking, so the write waits until all the content is taken, and filled is
            // true only for a complete write.
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETFL, 0);
            filled = ::write(fd, content.constData(), size_t(content.size())) == ssize_t(content.size());
            ::close(fd);
        });
        Tavlin::initialize(config);
        // Read right after initialize returns; it is false only if initialize had to wait out the
        // feeder's patience.
        const bool answeredFirst = !filledUntold;
        Tavlin::signal(QStringLiteral("during.read"));
        QCoreApplication::processEvents(); // the hand-off to the worker
        fill.set_value();
        feeder.join();
        QVERIFY2(answeredFirst, "the manager was made only once the file had been read");
        QVERIFY(filled);

        auto &manager = TavlinFixture::signalManager();
        QTRY_VERIFY(readBy.load() != nullptr);
        // The load was logged from a thread other than the application's main thread.
        QVERIFY(readBy.load() != qApp->thread());
        // The file's signals went out first, in the file's order; the one sent during the read after.
        QTRY_COMPARE(m_server->requests.size(), 1);
        // The first request, which this test does not trigger with sendNextBatch, carries just the
        // file's 50 signals in order; during.read stays in the cache for a second request.
        const QJsonArray first = QJsonDocument::fromJson(m_server->requests.at(0).body).array();
        QCOMPARE(first.size(), 50);
        for (int i = 0; i < first.size(); ++i)
            QCOMPARE(first.at(i).toObject().value("type").toString(), QStringLiteral("saved.%1").arg(i));
        QTRY_COMPARE(manager.signalCache()->count(), 1);
        manager.sendNextBatch();
        QTRY_COMPARE(m_server->requests.size(), 2);
        const QJsonArray second = QJsonDocument::fromJson(m_server->requests.at(1).body).array();
        QCOMPARE(second.size(), 1);
        QCOMPARE(second.at(0).toObject().value("type").toString(), QStringLiteral("during.read"));
    }

    void batchesOfAtMostHundred()
    {
        m_fixture->install(m_server->baseUrl());
        // 150 signals go out as 100 and then 50, and the split is logged.
        sendAndUpload(150);
        QTRY_COMPARE(m_server->requests.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(m_server->requests.at(0).body).array().size(), 100);
        QVERIFY(m_fixture->logged("Sending 100 signals leaving a cache of 50 signals"));
        TavlinFixture::signalManager().sendNextBatch();
        QTRY_COMPARE(m_server->requests.size(), 2);
        QCOMPARE(QJsonDocument::fromJson(m_server->requests.at(1).body).array().size(), 50);
        QTRY_COMPARE(TavlinFixture::signalManager().signalCache()->count(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_SignalManager)
#include "tst_SignalManager.moc"
