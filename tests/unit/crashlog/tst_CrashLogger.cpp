/*
 * Tests CrashLogger through its public calls: timestamped entries in a log file, forwarding of
 * chosen Qt logging categories into that file, moving an oversized log aside at construction, a
 * compact JSON crash record, and sending then removing that record on a later run through an
 * injected sender callback. The crash tests fork a child that installs the crash handlers and dies
 * by a chosen signal or uncaught exception. The parent waits for the child and inspects the files
 * left in the shared temporary folder. The helpers in the anonymous namespace read and write whole
 * files, capture messages reaching the Qt handler into a global list, and provoke each crash kind.
 * Each test makes its own QTemporaryDir, so tests share no files.
 */
#include "crashlog/CrashLogger.h"
#include "platform/CrashReporting.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Matches "yyyy-MM-dd HH:mm:ss.zzz", e.g. "2024-01-01 10:00:00.000". It has no anchors of its own
// because it is spliced into larger expressions with arg().
const QString timePattern = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}");

// Gives an empty array when the file can't be opened, so a missing file reads like an empty one
// and the contains() checks on it simply fail.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY in a void helper returns only from this helper on failure. The caller carries on, but
// the test is already marked failed.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Invalid JSON, or JSON that is not an object, yields an empty QJsonObject, so the later value()
// lookups give empty strings instead of stopping here.
QJsonObject readRecord(const QString &path)
{
    return QJsonDocument::fromJson(readAll(path)).object();
}

// Captures what reaches the logging categories.
struct CapturedMessage {
    QtMsgType type;
    QString category;
    QString text;
};
// Global, so it keeps earlier captures until a test clears it.
QList<CapturedMessage> g_captured;
// Keeps the category name from the context, so a test can check which category a message went to
// as well as its level and text.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_captured.append({type, QString::fromUtf8(context.category), text});
}

// The crash kinds the child process can die of.
volatile int g_zero = 0;
// Volatile like g_zero, so the compiler can't fold the fpe division into a constant.
volatile int g_one = 1;
// Volatile at INT_MAX, so the compiler can't prove the recursion ends. The stack runs out long
// before the limit, giving the stackOverflow crash.
volatile int g_recursionLimit = INT_MAX;

// Each frame holds a 1 KiB volatile buffer, and noinline keeps every call a real call, so each
// level really uses stack.
[[gnu::noinline]] int recurse(int depth)
{
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_recursionLimit)
        return pad[0];
    // Adding pad[0] after the call stops this from being a tail call that could reuse the frame.
    return recurse(depth + 1) + pad[0];
}

// Provokes the crash named by kind in the calling process. An unknown kind, or a bus mapping that
// fails, returns normally, and the child then exits with 99, which the parent's WIFSIGNALED check
// reports as a failure.
void crash(const QByteArray &kind, const QString &folder)
{
    if (kind == "segv") {
        // The volatile pointer keeps the store through null from being optimised away.
        volatile int *volatile pointer = nullptr;
        *pointer = 1;
    } else if (kind == "stackOverflow") {
        recurse(0);
    } else if (kind == "bus") {
        // Touching a mapped page past the end of an empty file is a true bus error.
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/empty"));
        // O_TRUNC leaves the file at zero length, so even the first mapped page lies beyond its
        // end.
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        auto *page = static_cast<volatile char *>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        if (page != MAP_FAILED)
            g_zero = page[0];
    } else if (kind == "abort") {
        // Expected to end the child with SIGABRT.
        std::abort();
    } else if (kind == "ill") {
        // The data row expects this trap to end the child with SIGILL.
        __builtin_trap();
    } else if (kind == "fpe") {
        g_zero = g_one / g_zero; // both volatile: a constant dividend lets the division be folded away
    } else if (kind == "exception") {
        // An exception escaping a std::thread body calls std::terminate. The row expects SIGABRT
        // and a record naming the exception type and its what() text.
        std::thread thrower([] { throw std::runtime_error("disk on fire"); });
        thrower.join();
    }
}

} // namespace

class tst_CrashLogger : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Test mode points QStandardPaths at test locations, away from the user's real folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void entriesHaveTimeAndIndentedDetails()
    {
        QTemporaryDir dir;
        // The folder does not exist yet; the log must still be readable afterwards through
        // logFilePath().
        CrashLogger logger(dir.path() + QStringLiteral("/nested/Morvane"));
        logger.log(QStringLiteral("App launched"));
        // The detail goes on its own lines, each indented by two spaces and without a timestamp.
        logger.log(QStringLiteral("Two lines"), QStringLiteral("first\nsecond"));

        const QStringList lines = QString::fromUtf8(readAll(logger.logFilePath())).split(QLatin1Char('\n'));
        // Banner, "App launched", "Two lines" and two detail lines make five; splitting on the
        // final line feed adds an empty sixth.
        QCOMPARE(lines.size(), 6); // five lines and the closing line feed
        const QRegularExpression entry(QStringLiteral("^\\[%1\\] (.*)$").arg(timePattern));
        QCOMPARE(entry.match(lines[0]).captured(1), QStringLiteral("--- Morvane session started ---"));
        QCOMPARE(entry.match(lines[1]).captured(1), QStringLiteral("App launched"));
        QCOMPARE(entry.match(lines[2]).captured(1), QStringLiteral("Two lines"));
        QCOMPARE(lines[3], QStringLiteral("  first"));
        QCOMPARE(lines[4], QStringLiteral("  second"));
        QCOMPARE(lines[5], QString());
    }

    void programWarningsAndErrorsReachTheFile()
    {
        QTemporaryDir dir;
        {
            CrashLogger logger(dir.path());
            // From here on, warnings and criticals of the app's own categories are copied into the
            // file. The ignoreMessage calls show that the earlier handler still receives each
            // message.
            logger.forwardProgramMessages();
            QLoggingCategory store("com.morvane.clipboard.DataStore");
            const QLoggingCategory x11("com.morvane.clipboard.X11");
            // A category outside the app's prefix, whose messages must not be copied (checked by
            // "not ours" below).
            const QLoggingCategory foreign("qt.foreign");
            QTest::ignoreMessage(QtCriticalMsg, "CoreData save error: disk full");
            qCCritical(store, "CoreData save error: %s", "disk full");
            QTest::ignoreMessage(QtWarningMsg, "BadWindow for 0x42");
            qCWarning(x11, "BadWindow for 0x%x", 0x42);
            QTest::ignoreMessage(QtWarningMsg, "not ours");
            qCWarning(foreign, "not ours");
            // Info is enabled on DataStore but expected absent from the file, while
            // ClipboardMonitor info is expected present. So forwarding info depends on the
            // category.
            store.setEnabled(QtInfoMsg, true);
            QTest::ignoreMessage(QtInfoMsg, "CoreData store loaded: file:///x");
            qCInfo(store, "CoreData store loaded: file:///x");
            // A copy lost to a newer one is told at info level; it must reach the file too.
            QLoggingCategory monitor("com.morvane.clipboard.ClipboardMonitor");
            monitor.setEnabled(QtInfoMsg, true);
            QTest::ignoreMessage(QtInfoMsg, "A copy was replaced by a newer one before it could be read; the newer one is kept");
            qCInfo(monitor) << "A copy was replaced by a newer one before it could be read; the newer one is kept";
            // log() also emits a critical message on its own category. The count below expects the
            // entry in the file once, not a second time through forwarding.
            QTest::ignoreMessage(QtCriticalMsg, "App launched");
            logger.log(QStringLiteral("App launched"));
        }
        // The logger was destroyed when the inner scope closed; the file name morvane.log inside
        // the folder is fixed.
        const QString text = QString::fromUtf8(readAll(QDir(dir.path()).filePath(QStringLiteral("morvane.log"))));
        // A forwarded line reads "[time] <last part of the category> <level>: text", e.g.
        // "DataStore error:" for a critical message.
        QVERIFY2(QRegularExpression(
                     QStringLiteral("\\[%1\\] DataStore error: CoreData save error: disk full\n").arg(timePattern))
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("] X11 warning: BadWindow for 0x42\n")));
        QVERIFY(!text.contains(QStringLiteral("not ours")));
        QVERIFY(!text.contains(QStringLiteral("store loaded")));
        QVERIFY(text.contains(QStringLiteral("] ClipboardMonitor info: A copy was replaced by a newer one before it "
                                             "could be read; the newer one is kept\n")));
        QCOMPARE(text.count(QStringLiteral("App launched")), 1);
        // The logger is gone: messages go where they went before, and nothing writes the file.
        QLoggingCategory store("com.morvane.clipboard.DataStore");
        // The message still reaches the test's handler after the logger is gone, so its destructor
        // put the earlier handler back.
        QTest::ignoreMessage(QtCriticalMsg, "after the logger");
        qCCritical(store, "after the logger");
        QVERIFY(!readAll(QDir(dir.path()).filePath(QStringLiteral("morvane.log"))).contains("after the logger"));
    }

    // At display loss the work at quit runs inside Qt's message handler, where Qt passes every
    // further message of that thread to stderr alone.
    void linesWrittenInsideTheMessageHandlerReachTheFile()
    {
        QTemporaryDir dir;
        // Static, so the captureless lambda, which must convert to a plain function pointer, can
        // reach the logger and the earlier handler.
        static CrashLogger *s_logger = nullptr;
        static QtMessageHandler s_previous = nullptr;
        {
            CrashLogger logger(dir.path());
            logger.forwardProgramMessages();
            s_logger = &logger;
            // Passes every message on, then on the trigger text runs quit-like work inside
            // logStderrDuring, from within the message handler itself.
            s_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context,
                                                   const QString &text) {
                s_previous(type, context, text);
                if (text != QLatin1String("The X11 connection broke"))
                    return;
                // The warning from this thread, the direct log() call and a critical from another
                // thread must each reach the file exactly once (checked by the counts below).
                s_logger->logStderrDuring([] {
                    const QLoggingCategory monitor("com.morvane.clipboard.ClipboardMonitor");
                    qCWarning(monitor) << 1 << "copies still being read at quit were not kept";
                    s_logger->log(QStringLiteral("Auto-purge removed every clip that is not a favourite"));
                    // A second thread's message takes the normal handler path instead of the
                    // nested one, and must still be written just once.
                    std::thread other([] {
                        const QLoggingCategory store("com.morvane.clipboard.DataStore");
                        qCCritical(store, "Dropped a new clip of 7 bytes (text): the disk is full");
                    });
                    other.join();
                });
            });
            // Keeps a close-on-exec duplicate of stderr, so its inode can be compared once
            // logStderrDuring has finished with file descriptor 2.
            const int stderrBefore = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
            QTest::ignoreMessage(QtWarningMsg, "The X11 connection broke");
            // The nested warning is not listed, because it doesn't reach the test handler: only
            // the other thread's critical does.
            QTest::ignoreMessage(QtCriticalMsg, "Dropped a new clip of 7 bytes (text): the disk is full");
            qWarning("The X11 connection broke");
            // Put back before the logger leaves scope, so the static handler never runs with
            // s_logger pointing at a destroyed object.
            qInstallMessageHandler(s_previous);
            // stderr is the same file again.
            struct stat before{}, after{};
            QCOMPARE(::fstat(stderrBefore, &before), 0);
            QCOMPARE(::fstat(STDERR_FILENO, &after), 0);
            // Same inode: stderr refers to the original file again.
            QCOMPARE(after.st_ino, before.st_ino);
            ::close(stderrBefore);
        }
        const QString text = QString::fromUtf8(readAll(QDir(dir.path()).filePath(QStringLiteral("morvane.log"))));
        QCOMPARE(text.count(QStringLiteral("1 copies still being read at quit were not kept")), 1);
        QCOMPARE(text.count(QStringLiteral("Auto-purge removed every clip that is not a favourite")), 1);
        QCOMPARE(text.count(QStringLiteral("Dropped a new clip of 7 bytes (text): the disk is full")), 1);
    }

    void everyEntryReachesTheCategoryAtErrorLevel()
    {
        QTemporaryDir dir;
        CrashLogger logger(dir.path());
        // Cleared first, since the list is global and may hold captures from elsewhere.
        g_captured.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        // Only the title goes to the category, at critical level; the detail "not in the copy" is
        // left out.
        logger.log(QStringLiteral("Global hotkeys registered (Carbon)"), QStringLiteral("not in the copy"));
        qInstallMessageHandler(previous);

        QCOMPARE(g_captured.size(), 1);
        QCOMPARE(g_captured[0].type, QtCriticalMsg);
        // Entries go to the logger's own category, which carries the app's prefix.
        QCOMPARE(g_captured[0].category, QStringLiteral("com.morvane.clipboard.CrashLogger"));
        QCOMPARE(g_captured[0].text, QStringLiteral("Global hotkeys registered (Carbon)"));
    }

    void concurrentEntriesStayWhole()
    {
        constexpr int threadCount = 4;
        constexpr int entriesPerThread = 200;
        QTemporaryDir dir;
        CrashLogger logger(dir.path());
        std::vector<std::thread> writers;
        for (int t = 0; t < threadCount; ++t) {
            writers.emplace_back([&logger, t] {
                for (int i = 0; i < entriesPerThread; ++i)
                    logger.log(QStringLiteral("thread %1 entry %2").arg(t).arg(i), QStringLiteral("detail"));
            });
        }
        for (std::thread &writer : writers)
            writer.join();

        const QStringList lines = QString::fromUtf8(readAll(logger.logFilePath())).split(QLatin1Char('\n'));
        // Banner and final empty string make 2; 4 threads × 200 entries × (title + detail) add
        // 1600, for 1602.
        QCOMPARE(lines.size(), 2 + threadCount * entriesPerThread * 2);
        const QRegularExpression entry(QStringLiteral("^\\[%1\\] thread \\d entry \\d+$").arg(timePattern));
        // Starting after the banner, each odd index must be a title followed directly by its own
        // detail. So no other thread's write landed inside an entry.
        for (int i = 1; i + 1 < lines.size(); i += 2) {
            QVERIFY2(entry.match(lines[i]).hasMatch(), qPrintable(lines[i]));
            QCOMPARE(lines[i + 1], QStringLiteral("  detail"));
        }
    }

    void oversizedLogIsMovedAsideAtStart_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        // The limit is inclusive: exactly 1,000,000 bytes stays in place, and 1,000,001 is moved
        // aside.
        QTest::newRow("at the limit") << qint64(1000000) << false;
        QTest::newRow("one byte over") << qint64(1000001) << true;
    }

    void oversizedLogIsMovedAsideAtStart()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        QTemporaryDir dir;
        const QByteArray previousRun(size, 'x');
        writeFile(dir.filePath(QStringLiteral("morvane.log")), previousRun);
        // An existing old log shows that moving aside replaces it, while staying below the limit
        // leaves it untouched.
        writeFile(dir.filePath(QStringLiteral("morvane.old.log")), "older run\n");

        CrashLogger logger(dir.path());
        const QByteArray current = readAll(logger.logFilePath());
        const QByteArray old = readAll(logger.oldLogFilePath());
        if (rotated) {
            // The previous log moves whole to the old path, replacing "older run", and the new
            // file holds only the banner line.
            QCOMPARE(old, previousRun);
            QVERIFY(current.startsWith('['));
            QVERIFY(current.endsWith("] --- Morvane session started ---\n"));
            QCOMPARE(current.count('\n'), 1);
        } else {
            QCOMPARE(old, QByteArray("older run\n"));
            // Below the limit, the new banner is appended straight after the previous content.
            QVERIFY(current.startsWith(previousRun + '['));
        }
    }

    void pendingRecordIsTruncatedByCharacters()
    {
        QTemporaryDir dir;
        CrashLogger logger(dir.path());
        // "e" with a combining accent: one character, two UTF-16 units.
        QString message;
        for (int i = 0; i < 300; ++i)
            message += QStringLiteral("e\u0301");
        // 300 pairs make 600 UTF-16 units. The expected message is the first 400 units (200 whole
        // pairs), and the 2000-unit stack is expected cut to 500.
        logger.writePendingCrash(QStringLiteral("exception"), message, QString(2000, QLatin1Char('s')));

        const QJsonObject record = readRecord(logger.pendingCrashPath());
        // keys() is sorted; the record must hold exactly these four keys.
        QCOMPARE(record.keys(), (QStringList{"message", "stack", "timestamp", "type"}));
        QCOMPARE(record.value("type").toString(), QStringLiteral("exception"));
        QCOMPARE(record.value("message").toString(), message.left(400));
        QCOMPARE(record.value("stack").toString(), QString(500, QLatin1Char('s')));
        QVERIFY(QRegularExpression("^" + timePattern + "$").match(record.value("timestamp").toString()).hasMatch());
        QVERIFY(!readAll(logger.pendingCrashPath()).contains('\n')); // compact
    }

    void sendPendingCrashReport_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file; "<dir>": an unreadable one
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("withSender");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<bool>("setAside"); // unreadable: moved out of the way, and logged
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");

        // The timestamp is written in the same format that timePattern matches.
        const QByteArray full = "{\"type\":\"signal\",\"message\":\"SIGSEGV\",\"stack\":\"a\\nb\",\"timestamp\":\"2024-01-01 10:00:00.000\"}";
        QTest::newRow("full record") << full << "1.2.3" << true << true << false << "signal" << "SIGSEGV";
        // Missing fields are sent as "unknown", and an empty version is also sent as "unknown".
        QTest::newRow("without message") << QByteArray("{\"type\":\"exception\"}") << "1.2.3" << true << true
                                         << false << "exception" << "unknown";
        QTest::newRow("empty object, no version") << QByteArray("{}") << "" << true << true << false << "unknown"
                                                  << "unknown";
        QTest::newRow("no file") << QByteArray() << "1.2.3" << true << false << false << "" << "";
        // Valid JSON that is not an object, or a field of the wrong type, counts as unreadable and
        // is set aside like corrupt text.
        QTest::newRow("json array") << QByteArray("[\"signal\"]") << "1.2.3" << true << false << true << "" << "";
        QTest::newRow("number value") << QByteArray("{\"type\":\"signal\",\"message\":11}") << "1.2.3" << true
                                      << false << true << "" << "";
        QTest::newRow("corrupt") << QByteArray("{\"type\":\"sig") << "1.2.3" << true << false << true << "" << "";
        // A broken record is set aside even when no sender is installed.
        QTest::newRow("cut short") << QByteArray("{\"type\":\"signal\",\"mess") << "1.2.3" << false << false
                                   << true << "" << "";
        QTest::newRow("unreadable") << QByteArray("<dir>") << "1.2.3" << true << false << true << "" << "";
        // A good record with no sender stays in place for a later run.
        QTest::newRow("no sender keeps it") << full << "1.2.3" << false << false << false << "" << "";
    }

    void sendPendingCrashReport()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, version);
        QFETCH(bool, withSender);
        QFETCH(bool, sent);
        QFETCH(bool, setAside);
        QFETCH(QString, type);
        QFETCH(QString, message);

        QTemporaryDir dir;
        CrashLogger logger(dir.path(), version);
        // A directory at the record path exists but can't be read as a file.
        if (content == "<dir>")
            QVERIFY(QDir().mkpath(logger.pendingCrashPath()));
        else if (!content.isEmpty())
            writeFile(logger.pendingCrashPath(), content);

        QList<QPair<QString, QMap<QString, QString>>> signalsSent;
        if (withSender) {
            // Records each call so the test can check that exactly one "app.crash" event went out,
            // with type, message and version.
            logger.setCrashReportSender([&](const QString &name, const QMap<QString, QString> &params) {
                signalsSent.append({name, params});
            });
        }
        logger.sendPendingCrashReport();

        const QString log = QString::fromUtf8(readAll(logger.logFilePath()));
        if (sent) {
            QCOMPARE(signalsSent.size(), 1);
            QCOMPARE(signalsSent[0].first, QStringLiteral("app.crash"));
            const QMap<QString, QString> expected{
                {"type", type}, {"message", message}, {"version", version.isEmpty() ? "unknown" : version}};
            QCOMPARE(signalsSent[0].second, expected);
            QVERIFY(log.contains("] Sent pending crash report to Tavlin: " + message + "\n"));
            // After a send the record is removed, so it is reported only once.
            QVERIFY(!QFileInfo::exists(logger.pendingCrashPath()));
        } else {
            QVERIFY(signalsSent.isEmpty());
            QVERIFY(!log.contains(QStringLiteral("Sent pending crash report")));
            // When nothing is sent, the record remains only if it existed and was not set aside.
            QCOMPARE(QFileInfo::exists(logger.pendingCrashPath()), !content.isEmpty() && !setAside);
        }
        // Dirs are listed too, because the "<dir>" case moves a directory aside under the
        // "pending_crash.json.broken-" name.
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("pending_crash.json.broken-*")},
                                                             QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(aside.size(), setAside ? 1 : 0);
        QCOMPARE(log.contains(QStringLiteral("] Crash record ") + logger.pendingCrashPath() +
                              QStringLiteral(" could not be read (")),
                 setAside);
        if (setAside) {
            QVERIFY2(log.contains(QStringLiteral("; set aside as ") + dir.filePath(aside.first()) + "\n"),
                     qPrintable(log));
            // The set-aside copy keeps the original bytes unchanged.
            if (content != "<dir>")
                QCOMPARE(readAll(dir.filePath(aside.first())), content);
        }
    }

    void signalNames()
    {
        QCOMPARE(CrashLogger::signalName(SIGSEGV), QStringLiteral("SIGSEGV"));
        QCOMPARE(CrashLogger::signalName(SIGBUS), QStringLiteral("SIGBUS"));
        // A signal with no known name falls back to "SIG" plus its number, e.g. "SIG10" where
        // SIGUSR1 is 10.
        QCOMPARE(CrashLogger::signalName(SIGUSR1), QStringLiteral("SIG%1").arg(SIGUSR1));
    }

    // On a full disk the record was cut short and still renamed into place, where every later
    // start passed over it.
    void crashRecordThatCannotBeWrittenWholeIsNotLeft_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::newRow("signal") << QByteArray("segv");
        QTest::newRow("uncaught exception") << QByteArray("exception");
    }
    void crashRecordThatCannotBeWrittenWholeIsNotLeft()
    {
        QFETCH(QByteArray, kind);
        QTemporaryDir dir;
        // The crash ends only the child; the parent checks the shared folder afterwards.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Turns off core dumps, so the deliberate crashes leave no core files.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            // Created with new; the child never leaves this block normally, so the logger is never
            // destroyed.
            auto *logger = new CrashLogger(dir.path());
            logger->installCrashHandlers();
            // Files stop growing at 16 bytes, as on a disk that fills: a write past it fails.
            ::signal(SIGXFSZ, SIG_IGN);
            // With SIGXFSZ ignored, a write past 16 bytes fails with an error instead of killing
            // the process, so the record can't be written whole.
            const rlimit tiny{16, 16};
            ::setrlimit(RLIMIT_FSIZE, &tiny);
            crash(kind, dir.path());
            ::_exit(99);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Exit status 99 would mean crash() returned without crashing.
        QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));

        // No finished record may be left, and the listing below also rules out any partial file
        // with the same prefix.
        QVERIFY2(!QFileInfo::exists(dir.filePath(QStringLiteral("pending_crash.json"))),
                 readAll(dir.filePath(QStringLiteral("pending_crash.json"))).constData());
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("pending_crash.json*")}, QDir::Files), QStringList());
    }

    void crashIsRecordedAndSentNextLaunch_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("endingSignal");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logLine");

        // E.g. caught(11, "SIGSEGV") gives "SIGNAL CAUGHT: 11 (SIGSEGV)".
        auto caught = [](int n, const char *name) { return QStringLiteral("SIGNAL CAUGHT: %1 (%2)").arg(n).arg(name); };
        QTest::newRow("segv") << QByteArray("segv") << SIGSEGV << "signal" << "SIGSEGV" << caught(SIGSEGV, "SIGSEGV");
        QTest::newRow("stack overflow") << QByteArray("stackOverflow") << SIGSEGV << "signal" << "SIGSEGV"
                                        << caught(SIGSEGV, "SIGSEGV");
        QTest::newRow("bus") << QByteArray("bus") << SIGBUS << "signal" << "SIGBUS" << caught(SIGBUS, "SIGBUS");
        QTest::newRow("abort") << QByteArray("abort") << SIGABRT << "signal" << "SIGABRT" << caught(SIGABRT, "SIGABRT");
        QTest::newRow("ill") << QByteArray("ill") << SIGILL << "signal" << "SIGILL" << caught(SIGILL, "SIGILL");
        QTest::newRow("fpe") << QByteArray("fpe") << SIGFPE << "signal" << "SIGFPE" << caught(SIGFPE, "SIGFPE");
        // Ends by SIGABRT but is recorded as type "exception", with the exception's type name and
        // what() text.
        QTest::newRow("uncaught exception") << QByteArray("exception") << SIGABRT << "exception"
                                            << "std::runtime_error: disk on fire"
                                            << "UNCAUGHT EXCEPTION: std::runtime_error";
    }

    void crashIsRecordedAndSentNextLaunch()
    {
        QFETCH(QByteArray, kind);
        QFETCH(int, endingSignal);
        QFETCH(QString, type);
        QFETCH(QString, message);
        QFETCH(QString, logLine);

        QTemporaryDir dir;
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            auto *logger = new CrashLogger(dir.path(), QStringLiteral("9.9.9"));
            logger->installCrashHandlers();
            // Expected in the log under "Breadcrumbs:" with its time, level, category and text.
            platform::CrashReporting::addBreadcrumb(platform::BreadcrumbLevel::Info, QStringLiteral("lifecycle"),
                                                    QStringLiteral("App launched"));
            crash(kind, dir.path());
            ::_exit(99);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));
        // The child must end by the same signal as the crash, so the handlers let the original
        // signal finish the process.
        QCOMPARE(WTERMSIG(status), endingSignal);

        const QString pendingPath = dir.filePath(QStringLiteral("pending_crash.json"));
        const QJsonObject record = readRecord(pendingPath);
        QCOMPARE(record.value("type").toString(), type);
        QCOMPARE(record.value("message").toString(), message);
        QVERIFY(!record.value("stack").toString().isEmpty());
        const QDateTime stamped = QDateTime::fromString(record.value("timestamp").toString(),
                                                        QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QVERIFY(stamped.isValid());
        // The local-time stamp must fall within two minutes of now.
        QVERIFY(qAbs(stamped.secsTo(QDateTime::currentDateTime())) < 120);

        const QString log = QString::fromUtf8(readAll(dir.filePath(QStringLiteral("morvane.log"))));
        QVERIFY2(log.contains("] " + logLine + "\n"), qPrintable(log));
        QVERIFY(QRegularExpression("\\] Breadcrumbs:\n  " + timePattern + " info lifecycle: App launched\n")
                    .match(log).hasMatch());
        if (type == QStringLiteral("exception")) {
            // An exception entry carries Reason and Stack details and no signal line, even though
            // the process then ends by SIGABRT.
            QVERIFY(log.contains(QStringLiteral("\n  Reason: disk on fire\n  Stack:\n")));
            QVERIFY(!log.contains(QStringLiteral("SIGNAL CAUGHT")));
        } else {
            // For signal crashes, the flush line is the last thing in the log.
            QVERIFY(log.endsWith(QStringLiteral("] --- Flush before exit ---\n")));
        }

        // The next launch reports it once and removes it.
        CrashLogger nextRun(dir.path(), QStringLiteral("9.9.9"));
        QMap<QString, QString> sentParams;
        // The sender must get the same type and message, plus the version given to this run's
        // constructor.
        nextRun.setCrashReportSender([&](const QString &name, const QMap<QString, QString> &params) {
            QCOMPARE(name, QStringLiteral("app.crash"));
            sentParams = params;
        });
        nextRun.sendPendingCrashReport();
        QCOMPARE(sentParams, (QMap<QString, QString>{{"type", type}, {"message", message}, {"version", "9.9.9"}}));
        QVERIFY(!QFileInfo::exists(pendingPath));
    }
};

// Builds a main on QCoreApplication; no GUI is needed.
QTEST_GUILESS_MAIN(tst_CrashLogger)
#include "tst_CrashLogger.moc"
