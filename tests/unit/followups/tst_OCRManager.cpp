#include "FollowUpTestSupport.h"

#include "CrashLogger.h"
#include "OCRManager.h"

#include "platform/memory/MemoryTextRecognizer.h"
#include "platform/tesseract/TesseractTextRecognizer.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

struct Result {
    bool delivered = false;
    std::optional<QString> text;
};

// Starts a recognition; the returned result fills in when the manager answers.
std::shared_ptr<Result> start(OCRManager &manager, const QByteArray &bytes, QObject *context)
{
    auto result = std::make_shared<Result>();
    manager.performOCR(bytes, context, [result](const std::optional<QString> &text) {
        QVERIFY2(!result->delivered, "one result per call");
        result->delivered = true;
        result->text = text;
    });
    return result;
}

} // namespace

class tst_OCRManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void tesseract_data();
    void tesseract();
    void notAPictureIsAnsweredWithoutWork();
    void callReturnsBeforeTheResult();
    void oneEnginePerThreadMadeOnce();
    void idleEngineIsLetGo();
    void pictureOverTheLimitIsRefused();
    void contextGoneDropsTheResult();
    void quittingWithWorkInFlight();
};

void tst_OCRManager::tesseract_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::optional<QString>>("expected");
    const QImage twoLines =
        followups::textPicture({QStringLiteral("Quarterly report ready"), QStringLiteral("Meeting moved to Friday")});
    QTest::newRow("two lines, PNG") << followups::encode(twoLines)
                                    << std::optional<QString>(QStringLiteral("Quarterly report ready Meeting moved to Friday"));
    QTest::newRow("two lines, TIFF") << followups::encode(twoLines, "TIFF")
                                     << std::optional<QString>(QStringLiteral("Quarterly report ready Meeting moved to Friday"));
    QImage transparent(600, 120, QImage::Format_ARGB32);
    transparent.fill(Qt::transparent);
    {
        QPainter painter(&transparent);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(40);
        painter.setFont(font);
        painter.drawText(30, 75, QStringLiteral("Invoice overdue"));
    }
    QTest::newRow("dark text on a transparent background")
        << followups::encode(transparent) << std::optional<QString>(QStringLiteral("Invoice overdue"));
    QTest::newRow("blank picture") << followups::png(800, 400, Qt::white) << std::optional<QString>();
}

void tst_OCRManager::tesseract()
{
    QFETCH(QByteArray, bytes);
    QFETCH(std::optional<QString>, expected);
    OCRManager manager(platform::TesseractTextRecognizer::factory(), 1);
    QObject context;
    auto result = start(manager, bytes, &context);
    QVERIFY(!result->delivered); // the main thread goes on while the engine works
    QTRY_VERIFY_WITH_TIMEOUT(result->delivered, 30000);
    QCOMPARE(result->text, expected);
}

void tst_OCRManager::notAPictureIsAnsweredWithoutWork()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    OCRManager manager(platform::MemoryTextRecognizer::factory(script));
    QObject context;
    for (const QByteArray &bytes : {QByteArray("just some text"), QByteArray(), QByteArray("\x89PNG\r\n", 6)}) {
        auto result = start(manager, bytes, &context);
        QVERIFY(!result->delivered);
        QCoreApplication::processEvents(); // one turn of the loop
        QVERIFY(result->delivered);
        QCOMPARE(result->text, std::nullopt);
    }
    QCOMPARE(manager.workerThreadCount(), 0);
    QCOMPARE(script->enginesMade.load(), 0);
}

void tst_OCRManager::callReturnsBeforeTheResult()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    script->answerWith([](const QImage &) { return std::optional<QStringList>(QStringList{QStringLiteral("Hello"), QStringLiteral("world")}); });
    script->hold();
    OCRManager manager(platform::MemoryTextRecognizer::factory(script));
    QObject context;
    auto result = start(manager, followups::png(20, 20), &context);
    QTest::qWait(50);
    QVERIFY(!result->delivered);
    script->release();
    QTRY_VERIFY(result->delivered);
    QCOMPARE(result->text, QStringLiteral("Hello world"));
}

void tst_OCRManager::oneEnginePerThreadMadeOnce()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    std::mutex mutex;
    QSet<std::thread::id> threads;
    script->answerWith([&](const QImage &) {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        return std::optional<QStringList>(QStringList{QStringLiteral("x")});
    });
    OCRManager manager(platform::MemoryTextRecognizer::factory(script), 2);
    QObject context;
    QList<std::shared_ptr<Result>> results;
    for (int i = 0; i < 12; ++i)
        results.append(start(manager, followups::png(10 + i, 10), &context));
    QTRY_VERIFY(std::all_of(results.cbegin(), results.cend(), [](const auto &r) { return r->delivered; }));
    QCOMPARE(script->recognitions.load(), 12);
    QVERIFY(manager.workerThreadCount() <= 2);
    QCOMPARE(script->enginesMade.load(), int(threads.size()));
    QVERIFY(!threads.contains(std::this_thread::get_id()));
}

// An engine holds its language model: kept for a burst of pictures, let go once idle with its
// thread, and made again on a new thread for the next picture.
void tst_OCRManager::idleEngineIsLetGo()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    script->answerWith([](const QImage &) { return std::optional<QStringList>(QStringList{QStringLiteral("x")}); });
    OCRManager manager(platform::MemoryTextRecognizer::factory(script), 1);
    QObject context;
    auto first = start(manager, followups::png(20, 20), &context);
    QTRY_VERIFY(first->delivered);
    QCOMPARE(manager.engineCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(manager.engineCount(), 0, 5000);
    QCOMPARE(manager.workerThreadCount(), 0);
    auto second = start(manager, followups::png(20, 20), &context);
    QTRY_VERIFY(second->delivered);
    QCOMPARE(second->text, QStringLiteral("x"));
    QCOMPARE(script->enginesMade.load(), 2);
    QCOMPARE(manager.workerThreadCount(), 1);
}

void tst_OCRManager::pictureOverTheLimitIsRefused()
{
    QTemporaryDir dir;
    CrashLogger logger(dir.path());
    CrashLogger::setShared(&logger);
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    OCRManager manager(platform::MemoryTextRecognizer::factory(script));
    QObject context;
    auto result = start(manager, followups::pngHeaderOnly(50000, 50000), &context);
    QTRY_VERIFY(result->delivered);
    QCOMPARE(result->text, std::nullopt);
    QCOMPARE(script->recognitions.load(), 0);
    CrashLogger::setShared(nullptr);
    QFile log(logger.logFilePath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("Picture of 50000 x 50000 pixels is too large for text recognition"));
}

void tst_OCRManager::contextGoneDropsTheResult()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    script->hold();
    OCRManager manager(platform::MemoryTextRecognizer::factory(script));
    bool called = false;
    {
        QObject context;
        manager.performOCR(followups::png(20, 20), &context, [&called](const auto &) { called = true; });
    }
    script->release();
    QTRY_COMPARE(script->recognitions.load(), 1);
    QTest::qWait(20);
    QVERIFY(!called);
}

void tst_OCRManager::quittingWithWorkInFlight()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    script->hold();
    bool called = false;
    {
        OCRManager manager(platform::MemoryTextRecognizer::factory(script), 1);
        QObject context;
        for (int i = 0; i < 5; ++i)
            manager.performOCR(followups::png(20, 20), &context, [&called](const auto &) { called = true; });
        QTRY_COMPARE(script->enginesMade.load(), 1);
    } // must neither hang nor crash
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

QTEST_MAIN(tst_OCRManager)
#include "tst_OCRManager.moc"
