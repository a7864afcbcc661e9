#include "FollowUpTestSupport.h"

#include "crashlog/CrashLogger.h"
#include "recognition/OCRManager.h"

#include "platform/memory/MemoryTextRecognizer.h"
#include "platform/tesseract/ProcessTextRecognizer.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QRandomGenerator>
#include <QRegularExpression>

#include <unistd.h>

#include <csignal>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>

// Lets std::optional<QString> serve as the type of the expected column in tesseract_data.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Shared between the test and the callback, so it stays valid however late the answer comes.
struct Result {
    bool delivered = false;
    std::optional<QString> text;
};

// Starts a recognition; the returned result fills in when the manager answers.
std::shared_ptr<Result> start(OCRManager &manager, const QByteArray &bytes, QObject *context)
{
    // The lambda holds its own copy of the shared pointer. delivered flips once, and a second call
    // fails the check inside the callback.
    auto result = std::make_shared<Result>();
    manager.performOCR(bytes, context, [result](const std::optional<QString> &text) {
        QVERIFY2(!result->delivered, "one result per call");
        result->delivered = true;
        result->text = text;
    });
    return result;
}

platform::TextRecognizerFactory tesseractEngines()
{
    // MORVANE_OCR_HELPER is the helper program's path, set at build time; the factory gives the
    // manager engines that run that program.
    return platform::ProcessTextRecognizer::factory(QStringLiteral(MORVANE_OCR_HELPER));
}

// The time a process has spent on a core, or 0 once it is gone.
double cpuSeconds(pid_t pid)
{
    // A missing stat file means the process has ended and been reaped, so the function returns 0.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // After the name in parentheses: utime and stime are the 12th and 13th fields.
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    if (fields.size() < 13)
        return 0;
    // Ticks are divided by ticks per second: 30 ticks at 100 per second are 0.3 s.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// Black and white noise: the engine's layout analysis takes long on it and cannot be stopped.
QImage noise(int side)
{
    QImage image(side, side, QImage::Format_Grayscale8);
    // A fixed seed of 7, so every run reads the same picture.
    QRandomGenerator random(7);
    for (int y = 0; y < side; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < side; ++x)
            line[x] = random.bounded(2) ? 255 : 0;
    }
    return image;
}

// A flat grey picture with no text, for tests where only its size or the cost of decoding it
// matters.
QByteArray grayPng(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(200);
    return followups::encode(image);
}

// A stand-in helper that behaves as `name` says (see recognition_standin.cpp), in a folder of
// its own, so its "first start" is this test's.
struct StandIn {
    // Declared before path, because members are built in declaration order and path is made from
    // dir.
    QTemporaryDir dir;
    QString path;
    explicit StandIn(const QString &name) : path(dir.filePath(name))
    {
        QFile::link(QStringLiteral(MORVANE_OCR_STANDIN), path);
    }
};

// Whether the process has ended, without reaping it.
bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    // WNOHANG returns at once, and WNOWAIT leaves the child waitable so the engine can still reap
    // it. si_pid stays 0 in the zeroed info while the child has not ended.
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The logger for one test; the log's text when asked.
struct TestLog {
    QTemporaryDir dir;
    // Built after dir and placed in its path, so the log goes away with the folder.
    CrashLogger logger{dir.path()};
    QByteArray text() const
    {
        QFile file(logger.logFilePath());
        // Empty when the logger has written nothing yet.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

} // namespace

class tst_OCRManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Points QStandardPaths at test locations for every test here.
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
    void recognitionPastItsDeadlineKeepsNoText();
    void largePicturesAreScaledDown_data();
    void largePicturesAreScaledDown();
    void largePictureIsShrunkInGrey();
    void oneLargePictureAtATime();
    void pictureThatDoesNotDecodeIsLogged();
    void tesseractStopsAtItsDeadline();
    void tesseractCancelEndsTheHelperAtOnce();
    void stalledHelperEndsAtItsWallClockDeadline_data();
    void stalledHelperEndsAtItsWallClockDeadline();
    void helperThatEndedWhileIdleIsReplaced_data();
    void helperThatEndedWhileIdleIsReplaced();
    void oversizedAnswerEndsTheHelper();
};

void tst_OCRManager::tesseract_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::optional<QString>>("expected");
    // The same two-line picture in two file formats; the engine's lines come back joined by a
    // single space.
    const QImage twoLines =
        followups::textPicture({QStringLiteral("Quarterly report ready"), QStringLiteral("Meeting moved to Friday")});
    QTest::newRow("two lines, PNG") << followups::encode(twoLines)
                                    << std::optional<QString>(QStringLiteral("Quarterly report ready Meeting moved to Friday"));
    QTest::newRow("two lines, TIFF") << followups::encode(twoLines, "TIFF")
                                     << std::optional<QString>(QStringLiteral("Quarterly report ready Meeting moved to Friday"));
    // Text drawn straight onto a transparent background, so the result depends on how transparency
    // is flattened before recognition.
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
    // A blank picture gives no text at all, not an empty string.
    QTest::newRow("blank picture") << followups::png(800, 400, Qt::white) << std::optional<QString>();
    // The engine refuses sides over 32,767 pixels: such a picture is read narrower.
    const QImage banner = followups::textPicture({QStringLiteral("Wide banner ahead")}, {700, 100})
                              .convertToFormat(QImage::Format_Grayscale8);
    // A 40000 × 100 white strip. The banner's 700 × 100 rows are copied into its left end one row
    // at a time, which works because both images are Grayscale8 with one byte per pixel.
    QImage wide(40000, 100, QImage::Format_Grayscale8);
    wide.fill(255);
    for (int y = 0; y < banner.height(); ++y)
        memcpy(wide.scanLine(y), banner.constScanLine(y), size_t(banner.width()));
    QTest::newRow("side over 32767 pixels") << followups::encode(wide)
                                            << std::optional<QString>(QStringLiteral("Wide banner ahead"));
}

void tst_OCRManager::tesseract()
{
    QFETCH(QByteArray, bytes);
    QFETCH(std::optional<QString>, expected);
    // The real engine, with one worker thread.
    OCRManager manager(tesseractEngines(), 1);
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
    // Plain text, no bytes at all, and six bytes that only begin like a PNG: none of them decodes
    // to a picture.
    for (const QByteArray &bytes : {QByteArray("just some text"), QByteArray(), QByteArray("\x89PNG\r\n", 6)}) {
        auto result = start(manager, bytes, &context);
        QVERIFY(!result->delivered);
        // The answer does not come inside performOCR but on the next turn of the event loop.
        QCoreApplication::processEvents(); // one turn of the loop
        QVERIFY(result->delivered);
        QCOMPARE(result->text, std::nullopt);
    }
    // No worker thread was started and no engine was made for any of them.
    QCOMPARE(manager.workerThreadCount(), 0);
    QCOMPARE(script->enginesMade.load(), 0);
}

void tst_OCRManager::callReturnsBeforeTheResult()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    // The scripted engine's two lines come back joined by a space.
    script->answerWith([](const QImage &) { return std::optional<QStringList>(QStringList{QStringLiteral("Hello"), QStringLiteral("world")}); });
    // hold keeps the recognition waiting on the worker until release, so the test can look at it
    // while it is in progress.
    script->hold();
    OCRManager manager(platform::MemoryTextRecognizer::factory(script));
    QObject context;
    auto result = start(manager, followups::png(20, 20), &context);
    QVERIFY(!result->delivered);
    QTRY_COMPARE(script->running.load(), 1); // held on the worker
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
    // Twelve pictures, 10 to 21 pixels wide, shared between two workers.
    for (int i = 0; i < 12; ++i)
        results.append(start(manager, followups::png(10 + i, 10), &context));
    QTRY_VERIFY(std::all_of(results.cbegin(), results.cend(), [](const auto &r) { return r->delivered; }));
    QCOMPARE(script->recognitions.load(), 12);
    QVERIFY(manager.workerThreadCount() <= 2);
    // Engines made equals the number of distinct threads that ran a recognition: one engine per
    // thread, made once however many pictures that thread read.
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
    // Right after the answer, the engine is still kept.
    QCOMPARE(manager.engineCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(manager.engineCount(), 0, 5000);
    QCOMPARE(manager.workerThreadCount(), 0);
    auto second = start(manager, followups::png(20, 20), &context);
    QTRY_VERIFY(second->delivered);
    QCOMPARE(second->text, QStringLiteral("x"));
    // A second engine was made, on a new thread.
    QCOMPARE(script->enginesMade.load(), 2);
    QCOMPARE(manager.workerThreadCount(), 1);
}

void tst_OCRManager::pictureOverTheLimitIsRefused()
{
    QTemporaryDir dir;
    CrashLogger logger(dir.path());
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    OCRManager manager(platform::MemoryTextRecognizer::factory(script));
    manager.setLog(&logger);
    QObject context;
    // A header claiming 50000 × 50000 pixels with no pixel data, refused by its size before it
    // reaches the engine.
    auto result = start(manager, followups::pngHeaderOnly(50000, 50000), &context);
    QTRY_VERIFY(result->delivered);
    QCOMPARE(result->text, std::nullopt);
    QCOMPARE(script->recognitions.load(), 0);
    QFile log(logger.logFilePath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("Picture of 50000 x 50000 pixels is too large for text recognition"));
}

void tst_OCRManager::contextGoneDropsTheResult()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    script->hold();
    // One worker: a later call's answer comes after the dropped one.
    OCRManager manager(platform::MemoryTextRecognizer::factory(script), 1);
    bool called = false;
    {
        QObject context;
        // The context is destroyed at the end of the block while its recognition is still held.
        manager.performOCR(followups::png(20, 20), &context, [&called](const auto &) { called = true; });
    }
    script->release();
    // One finished recognition shows that the dropped call did run; only its answer was thrown
    // away.
    QTRY_COMPARE(script->recognitions.load(), 1);
    QObject live;
    auto later = start(manager, followups::png(20, 20), &live);
    // release lets one held recognition through, so the later call needs a release of its own.
    script->release();
    QTRY_VERIFY(later->delivered);
    // With one worker, the dropped answer would have been posted before this one, so by now it
    // would have arrived.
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
        // Five calls on one worker: one is held in the engine and four wait behind it when the
        // manager is destroyed.
        for (int i = 0; i < 5; ++i)
            manager.performOCR(followups::png(20, 20), &context, [&called](const auto &) { called = true; });
        QTRY_COMPARE(script->enginesMade.load(), 1);
    } // must neither hang nor crash
    // Runs any answer posted before destruction; none may reach the callback.
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

void tst_OCRManager::recognitionPastItsDeadlineKeepsNoText()
{
    TestLog log;
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    script->answerWith([](const QImage &) { return std::optional<QStringList>(QStringList{QStringLiteral("late")}); });
    script->hold();
    OCRManager manager(platform::MemoryTextRecognizer::factory(script), 1);
    manager.setLog(&log.logger);
    // A 100 ms deadline, which the held recognition passes; the log gives it as 0.1 s.
    manager.setDeadline(std::chrono::milliseconds(100));
    QObject context;
    auto late = start(manager, followups::png(30, 20), &context);
    QTRY_VERIFY(late->delivered);
    QCOMPARE(late->text, std::nullopt);
    QVERIFY(log.text().contains("Text recognition of a picture of 30 x 20 pixels stopped at its deadline of 0.1 s"));
    // The engine goes on with the next picture.
    script->release();
    // Queued after the released late recognition on the same engine, which still answers with the
    // scripted text.
    auto next = start(manager, followups::png(20, 20), &context);
    QTRY_VERIFY(next->delivered);
    QCOMPARE(next->text, QStringLiteral("late"));
}

void tst_OCRManager::largePicturesAreScaledDown_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("expected");
    // Sizes must match within one pixel. 3840 × 2160 is 8,294,400 pixels and is left alone. 6000 ×
    // 3000 is cut to 4072 × 2036, the same 2:1 shape at 8,290,592 pixels. 2880 × 5120 becomes 2160
    // × 3840, a scale of 0.75. 40000 × 50 has its width capped at 32767 and its height scaled by
    // 32767/40000 to about 41, which is within one pixel of 40.
    QTest::newRow("4K screenshot, kept") << QSize(3840, 2160) << QSize(3840, 2160);
    QTest::newRow("18 megapixels") << QSize(6000, 3000) << QSize(4072, 2036);
    QTest::newRow("tall 5K") << QSize(2880, 5120) << QSize(2160, 3840);
    QTest::newRow("side over 32767") << QSize(40000, 50) << QSize(32767, 40);
}

void tst_OCRManager::largePicturesAreScaledDown()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, expected);
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    QSize seen;
    script->answerWith([&seen](const QImage &image) {
        seen = image.size();
        return std::optional<QStringList>(QStringList{QStringLiteral("x")});
    });
    OCRManager manager(platform::MemoryTextRecognizer::factory(script), 1);
    QObject context;
    auto result = start(manager, grayPng(picture.width(), picture.height()), &context);
    QTRY_VERIFY_WITH_TIMEOUT(result->delivered, 15000);
    QVERIFY2(qAbs(seen.width() - expected.width()) <= 1 && qAbs(seen.height() - expected.height()) <= 1,
             qPrintable(QStringLiteral("%1 x %2").arg(seen.width()).arg(seen.height())));
    // Whatever the row, the picture handed to the engine fits within
    // OCRManager::largePicturePixels.
    QVERIFY(qint64(seen.width()) * seen.height() <= OCRManager::largePicturePixels);
}

// Shrunk by area: transparent areas come out white, and dark text stays dark.
void tst_OCRManager::largePictureIsShrunkInGrey()
{
    // 4000 × 2400: the left half is transparent, and the right half is black with a 1000 × 400
    // mid-grey block spanning x 2000–3000 and y 1000–1400.
    QImage picture(4000, 2400, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.fillRect(2000, 0, 2000, 2400, Qt::black);
        painter.fillRect(2000, 1000, 1000, 400, QColor(128, 128, 128));
    }
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    QImage seen;
    script->answerWith([&seen](const QImage &image) {
        seen = image;
        return std::optional<QStringList>(QStringList{QStringLiteral("x")});
    });
    OCRManager manager(platform::MemoryTextRecognizer::factory(script), 1);
    QObject context;
    auto result = start(manager, followups::encode(picture), &context);
    QTRY_VERIFY_WITH_TIMEOUT(result->delivered, 15000);
    QCOMPARE(seen.format(), QImage::Format_Grayscale8);
    // Samples by fractions of the size, so the checks hold whatever the shrunk dimensions turn out
    // to be.
    const auto at = [&seen](double x, double y) { return qGray(seen.pixel(int(x * seen.width()), int(y * seen.height()))); };
    QCOMPARE(at(0.25, 0.5), 255);
    QCOMPARE(at(0.9, 0.5), 0);
    // 0.6 of the width and 0.5 of the height fall near (2400, 1200) in the original, inside the
    // grey block, so the value stays at 128 give or take one.
    QVERIFY(qAbs(at(0.6, 0.5) - 128) <= 1);
}

// Two large pictures are not decoded and read at once; a small one does not wait for them.
void tst_OCRManager::oneLargePictureAtATime()
{
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    script->hold();
    // Two workers, so only the manager's own rule can keep the two large pictures from running
    // together.
    OCRManager manager(platform::MemoryTextRecognizer::factory(script), 2);
    QObject context;
    const QByteArray large = grayPng(4000, 2500);
    auto first = start(manager, large, &context);
    auto second = start(manager, large, &context);
    // Each large picture is decoded first: seconds on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(script->running.load(), 1, 30000);
    QTest::qWait(200);
    // After 200 ms still only one runs, so the second large picture is waiting and not merely slow
    // to start.
    QCOMPARE(script->running.load(), 1);
    script->release();
    QTRY_VERIFY_WITH_TIMEOUT(first->delivered || second->delivered, 30000);
    // Once one large answer is out, the other large picture starts.
    QTRY_COMPARE_WITH_TIMEOUT(script->running.load(), 1, 30000);
    auto small = start(manager, followups::png(20, 20), &context);
    // The small picture runs next to the large one instead of waiting for it.
    QTRY_COMPARE_WITH_TIMEOUT(script->running.load(), 2, 30000);
    script->release(2);
    QTRY_VERIFY_WITH_TIMEOUT(first->delivered && second->delivered && small->delivered, 30000);
    // Over the whole test no more than two recognitions ran at once.
    QCOMPARE(script->mostRunning.load(), 2);
}

// A picture within the limits whose data does not decode (broken, or 16-bit colour beyond
// the decoder's memory limit) gets a line, not silence.
void tst_OCRManager::pictureThatDoesNotDecodeIsLogged()
{
    TestLog log;
    auto script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    OCRManager manager(platform::MemoryTextRecognizer::factory(script), 1);
    manager.setLog(&log.logger);
    QObject context;
    // A 3000 × 2000 header passes the size check but carries no pixel data to decode.
    auto result = start(manager, followups::pngHeaderOnly(3000, 2000), &context);
    QTRY_VERIFY(result->delivered);
    QCOMPARE(result->text, std::nullopt);
    QCOMPARE(script->recognitions.load(), 0);
    QVERIFY(log.text().contains("Picture of 3000 x 2000 pixels could not be decoded for text recognition"));
}

void tst_OCRManager::tesseractStopsAtItsDeadline()
{
    TestLog log;
    OCRManager manager(tesseractEngines(), 1);
    manager.setLog(&log.logger);
    // The deadline counts work, here 300 ms, and the noise picture keeps the real engine busy far
    // longer than that.
    manager.setDeadline(std::chrono::milliseconds(300));
    QObject context;
    auto result = start(manager, followups::encode(noise(1500)), &context);
    QTRY_VERIFY_WITH_TIMEOUT(result->delivered, 30000);
    QCOMPARE(result->text, std::nullopt);
    QVERIFY(log.text().contains("stopped at its deadline of 0.3 s of work"));
}

void tst_OCRManager::tesseractCancelEndsTheHelperAtOnce()
{
    // Used directly, without a manager, so cancel can be called from the main thread while
    // recognize blocks a worker thread.
    platform::ProcessTextRecognizer engine{QStringLiteral(MORVANE_OCR_HELPER)};
    // Starts as an empty list rather than nullopt, so a nullopt at the end can only have come from
    // recognize.
    std::optional<QStringList> lines{QStringList()};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        lines = engine.recognize(noise(1500));
        done = true;
    });
    // helperPid turns positive once the helper process has started.
    QTRY_VERIFY_WITH_TIMEOUT(engine.helperPid() > 0, 30000);
    const pid_t helper = engine.helperPid();
    // Into the layout analysis, which does not look for a cancel: the helper has worked a while.
    QTRY_VERIFY_WITH_TIMEOUT(cpuSeconds(helper) >= 0.3, 30000);
    engine.cancel();
    // Left alone, the analysis runs far longer; ended, the helper gives no lines.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 30000);
    worker.join();
    QCOMPARE(lines, std::nullopt);
    // kill with signal 0 only tests whether the process exists; -1 means it is gone.
    QCOMPARE(::kill(helper, 0), -1); // ended and reaped
    // After a cancel, the engine gives no lines for a later picture either.
    QCOMPARE(engine.recognize(followups::textPicture({QStringLiteral("after")})), std::nullopt);
}

void tst_OCRManager::stalledHelperEndsAtItsWallClockDeadline_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QSize>("size");
    // A large picture fills the socket before the helper would answer.
    QTest::newRow("stopped, small picture") << "stops-first" << QSize(40, 30);
    QTest::newRow("stopped, large picture") << "stops-first" << QSize(2000, 2000);
    QTest::newRow("reads nothing, large picture") << "reads-nothing" << QSize(2000, 2000);
}

void tst_OCRManager::stalledHelperEndsAtItsWallClockDeadline()
{
    QFETCH(QString, helper);
    QFETCH(QSize, size);
    TestLog log;
    StandIn standIn(helper);
    OCRManager manager(platform::ProcessTextRecognizer::factory(standIn.path), 1);
    manager.setLog(&log.logger);
    // Long enough for a stand-in to start on a busy machine, sanitized.
    manager.setWallClockDeadline(std::chrono::seconds(3));
    QObject context;
    auto stalled = start(manager, grayPng(size.width(), size.height()), &context);
    // Queued behind the stalled picture on the single worker, so it can only be answered after the
    // stalled helper is ended.
    auto next = start(manager, grayPng(30, 20), &context);
    QTRY_VERIFY_WITH_TIMEOUT(stalled->delivered, 30000);
    QCOMPARE(stalled->text, std::nullopt);
    QVERIFY(log.text().contains(QStringLiteral("Text recognition of a picture of %1 x %2 pixels stopped at its "
                                               "wall-clock deadline of 3 s")
                                    .arg(size.width())
                                    .arg(size.height())
                                    .toUtf8()));
    QTRY_VERIFY_WITH_TIMEOUT(next->delivered, 30000);
    QCOMPARE(next->text, std::optional<QString>(QStringLiteral("seen 30x20")));
}

void tst_OCRManager::helperThatEndedWhileIdleIsReplaced_data()
{
    QTest::addColumn<bool>("waitForTheEnd");
    QTest::newRow("next picture at once") << false;
    QTest::newRow("next picture after the helper ended") << true;
}

void tst_OCRManager::helperThatEndedWhileIdleIsReplaced()
{
    QFETCH(bool, waitForTheEnd);
    StandIn standIn(QStringLiteral("answers-once"));
    platform::ProcessTextRecognizer engine{standIn.path};
    QImage picture(10, 10, QImage::Format_Grayscale8);
    picture.fill(255);
    QCOMPARE(engine.recognize(picture), std::optional<QStringList>(QStringList{QStringLiteral("seen 10x10")}));
    const pid_t first = engine.helperPid();
    QVERIFY(first > 0);
    if (waitForTheEnd)
        QTRY_VERIFY(hasEnded(first));
    picture = QImage(20, 10, QImage::Format_Grayscale8);
    picture.fill(255);
    QCOMPARE(engine.recognize(picture), std::optional<QStringList>(QStringList{QStringLiteral("seen 20x10")}));
    // A different helper answered, and the old one was reaped.
    QVERIFY(engine.helperPid() != first);
    QCOMPARE(::kill(first, 0), -1); // reaped
}

void tst_OCRManager::oversizedAnswerEndsTheHelper()
{
    StandIn standIn(QStringLiteral("huge-answer"));
    platform::ProcessTextRecognizer engine{standIn.path};
    // Peak resident size before the call, compared with the peak after it.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // The helper claims a 2147483648-byte answer; the engine rejects it against its 1048576-byte
    // limit and ends the helper, and the expected warning is absorbed so it does not fail the
    // test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "announced an answer of 2147483648 bytes, over the limit of 1048576")));
    QImage picture(10, 10, QImage::Format_Grayscale8);
    picture.fill(255);
    QCOMPARE(engine.recognize(picture), std::nullopt);
    QCOMPARE(engine.helperPid(), 0); // ended and reaped
    // Ending the helper over a bad answer is not reported as an overrun.
    QCOMPARE(engine.overrun(), platform::TextRecognizer::Overrun::none);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // The peak resident size, in kilobytes: the claimed length was never taken in.
    QVERIFY2(after.ru_maxrss - before.ru_maxrss < 64 * 1024, qPrintable(QString::number(after.ru_maxrss)));
}

// One QTest main per file, running every private slot above in declaration order.
QTEST_MAIN(tst_OCRManager)
#include "tst_OCRManager.moc"
