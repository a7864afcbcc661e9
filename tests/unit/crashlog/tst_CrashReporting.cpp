/*
 * Tests the crash-reporting wrapper in three ways: its breadcrumb ring keeps only the newest
 * entries, each breadcrumb becomes one short line, and start() takes effect once per process
 * without the DSN ever reaching the log. Breadcrumbs are read back through breadcrumbText(), split
 * into lines. The start() cases fork a child per data row, because start() holds for the whole
 * process. The child reports its verdict only through its exit status.
 */
#include "platform/CrashReporting.h"

#include <QStandardPaths>
#include <QStringList>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

using platform::BreadcrumbLevel;
using platform::CrashReporting;
using platform::CrashReportingOptions;

namespace {

// Empty lines are skipped, so a trailing newline never counts as a breadcrumb.
QStringList breadcrumbLines()
{
    return QString::fromUtf8(CrashReporting::breadcrumbText()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Filled only in a forked child, after captureMessage is installed as the Qt message handler, so
// every message logged from then on can be scanned for DSN fragments.
QStringList g_logged;
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_logged.append(text);
}

} // namespace

class tst_CrashReporting : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Test mode redirects QStandardPaths to test locations, so nothing written here lands in the
    // user's real directories.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void ringKeepsTheLatestFifty()
    {
        // Sixty crumbs go into a ring of maxBreadcrumbs; with fifty, crumbs 0 to 9 fall out,
        // leaving crumb 10 as the oldest and crumb 59 as the newest.
        for (int i = 0; i < 60; ++i)
            CrashReporting::addBreadcrumb(BreadcrumbLevel::Info, QStringLiteral("ui.action"),
                                          QStringLiteral("crumb %1").arg(i));
        const QStringList lines = breadcrumbLines();
        QCOMPARE(lines.size(), int(CrashReporting::maxBreadcrumbs));
        // Only the " <level> <category>: <message>" tail is checked; whatever precedes it on the
        // line is free.
        QVERIFY(lines.first().endsWith(QStringLiteral(" info ui.action: crumb 10")));
        QVERIFY(lines.last().endsWith(QStringLiteral(" info ui.action: crumb 59")));
    }

    void aBreadcrumbIsOneBoundedLine()
    {
        // The newline inside the message must come out as a space, so one crumb stays one line.
        CrashReporting::addBreadcrumb(BreadcrumbLevel::Warning, QStringLiteral("lifecycle"),
                                      QStringLiteral("two\nlines"));
        QVERIFY(breadcrumbLines().last().endsWith(QStringLiteral(" warning lifecycle: two lines")));

        // A thousand é characters are 2000 UTF-8 bytes, so the line must be cut below 256 bytes.
        // The cut must fall between characters, since splitting a two-byte sequence would decode
        // to a replacement character.
        CrashReporting::addBreadcrumb(BreadcrumbLevel::Info, QStringLiteral("ui.action"), QString(1000, QChar(0xe9)));
        const QByteArray last = breadcrumbLines().last().toUtf8();
        QVERIFY(last.size() < 256);
        QVERIFY(!QString::fromUtf8(last).contains(QChar::ReplacementCharacter)); // no cut UTF-8 sequence
    }

    // start() is once per process: each case runs in a child of its own.
    void startOnceAndNeverLogsTheDsn_data()
    {
        QTest::addColumn<QString>("dsn");
        QTest::addColumn<bool>("started");
        QTest::newRow("empty DSN stays off") << QString() << false;
        QTest::newRow("with DSN") << QStringLiteral("https://0123456789abcdef0123456789abcdef@ingest.example/42")
                                  << true;
    }

    void startOnceAndNeverLogsTheDsn()
    {
        QFETCH(QString, dsn);
        QFETCH(bool, started);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        // In the child, a second start() with another DSN must change nothing: options() must
        // still report the first DSN.
        if (child == 0) {
            qInstallMessageHandler(captureMessage);
            CrashReportingOptions options;
            options.dsn = dsn;
            options.releaseName = QStringLiteral("com.morvane.clipboard@1.0+1");
            CrashReporting::start(options);
            CrashReportingOptions second;
            second.dsn = QStringLiteral("https://ffffffffffffffffffffffffffffffff@other.example/1");
            CrashReporting::start(second);
            CrashReporting::addBreadcrumb(BreadcrumbLevel::Info, QStringLiteral("lifecycle"),
                                          QStringLiteral("App launched"));

            // With an empty DSN, isStarted() must be false, yet breadcrumbs are still recorded.
            bool ok = CrashReporting::isStarted() == started && CrashReporting::options().dsn == dsn
                      && breadcrumbLines().last().endsWith(QStringLiteral("lifecycle: App launched"));
            for (const QString &line : g_logged)
                ok = ok && !line.contains(QStringLiteral("0123456789abcdef")) && !line.contains(QStringLiteral("ffff"));
            ::_exit(ok ? 0 : 1);
        }
        // The parent checks only that the child exited normally with status 0; a crash or any
        // failed check in the child shows up here.
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

QTEST_GUILESS_MAIN(tst_CrashReporting)
#include "tst_CrashReporting.moc"
