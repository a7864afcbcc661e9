// The X11 backends against a real X server, window manager and other programs: what this
// program writes to the clipboard, the windows in front, the paste keystroke.
// Runs under scripts/test-desktop.sh with QT_QPA_PLATFORM=xcb.
#include "platform/x11/X11KeyboardSynthesizer.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/X11Workspace.h"

#include "X11TestKit.h"
#include "XclipReader.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

using namespace std::chrono_literals;
using platform::PasteboardType::Png;
using namespace x11test;

namespace {

constexpr const char *kWindowClass = "MorvaneE2E";

// Activates a window the way the program does, the test's event loop waiting for the answer.
bool activate(platform::Workspace &workspace, quint64 window)
{
    std::optional<bool> answer;
    QObject context;
    workspace.requestActivation(window, &context, [&answer](bool exists) { answer = exists; });
    return QTest::qWaitFor([&answer] { return answer.has_value(); }, kProcessTimeoutMs) && *answer;
}

} // namespace

class tst_X11Backend : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void writtenBytesComeBackUnchanged();
    void writtenTextIsOfferedInEveryEncoding();
    void largeClipIsServedWhileTheMainThreadIsBusy();
    void stalledReaderHoldsNoOtherReader_data();
    void stalledReaderHoldsNoOtherReader();
    void clipboardOwnerNamesItsProgram();
    void frontmostApplicationFollowsTheActiveWindow();
    void postPasteTypesIntoTheFocusedField();

private:
    // Asks for a snapshot of the current change and waits for it here (only a test may wait on
    // the reader).
    platform::PasteboardSnapshot snapshot();

    QTemporaryDir m_dir;
    std::unique_ptr<platform::X11Pasteboard> m_pasteboard;
    x11test::Programs m_programs;
};

void tst_X11Backend::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable()); // the test desktop's tray host is up
    for (const char *tool : {"xclip", "xmessage", "xdotool"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    // The workspace reads desktop entries from here only.
    QDir(m_dir.path()).mkpath(QStringLiteral("share/applications"));
    QFile entry(m_dir.filePath(QStringLiteral("share/applications/morvane-e2e.desktop")));
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Morvane Test Window\nExec=true\n"
                "StartupWMClass=MorvaneE2E\nIcon=" + m_dir.filePath(QStringLiteral("icon.png")).toUtf8() + "\n");
    entry.close();
    QImage icon(16, 16, QImage::Format_RGB32);
    icon.fill(Qt::red);
    QVERIFY(icon.save(m_dir.filePath(QStringLiteral("icon.png"))));
    qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("share")).toUtf8());
    qputenv("XDG_DATA_DIRS", m_dir.filePath(QStringLiteral("nothing")).toUtf8());
    // The class of our windows' WM_CLASS; read by Qt when the first window is made.
    QCoreApplication::setApplicationName(QString::fromLatin1(kWindowClass));

    m_pasteboard = std::make_unique<platform::X11Pasteboard>();
}

void tst_X11Backend::cleanup()
{
    m_programs.endAll();
}

platform::PasteboardSnapshot tst_X11Backend::snapshot()
{
    const quint64 ticket = ++x11test::Changes::s_ticket;
    std::optional<platform::PasteboardSnapshot> answer;
    const auto connection = connect(m_pasteboard.get(), &platform::Pasteboard::snapshotReady, this,
                                    [&](quint64 t, const platform::PasteboardSnapshot &s) {
                                        if (t == ticket)
                                            answer = s;
                                    });
    m_pasteboard->requestSnapshot(ticket);
    QDeadlineTimer deadline(kSlowReadTimeoutMs);
    while (!answer && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    disconnect(connection);
    return answer.value_or(platform::PasteboardSnapshot());
}

void tst_X11Backend::writtenTextIsOfferedInEveryEncoding()
{
    const QByteArray text = "Grüße ✓";
    const QByteArray files = "file:///tmp/a%20b\r\n";
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text},
                                 {QString::fromLatin1(platform::PasteboardType::FileURL), files}}));
    QVERIFY(m_pasteboard->ownsClipboard());
    QTRY_VERIFY_WITH_TIMEOUT(m_pasteboard->changeCount() != before, kProcessTimeoutMs);
    const QList<QByteArray> targets = readClipboardWithXclip(QStringLiteral("TARGETS"), kProcessTimeoutMs).split('\n');
    for (const char *target : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT",
                               "text/uri-list", "text/x-moz-url", "TARGETS", "MULTIPLE", "TIMESTAMP"})
        QVERIFY2(targets.contains(target), target);

    const struct {
        const char *target;
        QByteArray bytes;
    } forms[] = {
        {"text/plain;charset=utf-8", text},
        {"text/plain", text},
        {"UTF8_STRING", text},
        {"STRING", QString::fromUtf8(text).toLatin1()}, // the check mark cannot be Latin-1: "?"
        {"TEXT", QString::fromUtf8(text).toLatin1()},
        {"text/uri-list", files},
        {"text/x-moz-url", QByteArray(reinterpret_cast<const char *>(u"file:///tmp/a%20b\r\n"), 2 * 19)},
    };
    for (const auto &form : forms)
        QVERIFY2(readClipboardWithXclip(QString::fromLatin1(form.target), kProcessTimeoutMs) == form.bytes, form.target);
    QVERIFY(!readClipboardWithXclip(QStringLiteral("TIMESTAMP"), kProcessTimeoutMs).isEmpty());
    // What the capture reads back is what was written, without asking the server for it.
    QCOMPARE(snapshot().string(), std::optional<QString>(QString::fromUtf8(text)));
}

void tst_X11Backend::largeClipIsServedWhileTheMainThreadIsBusy()
{
    // 20 MB goes out in pieces; the main thread does nothing for it: it waits for the reader
    // here without running its event loop, which would never end if it had to serve.
    QByteArray text(20 * 1000 * 1000, 'a');
    for (qsizetype i = 0; i < text.size(); i += 97)
        text[i] = '\n';
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text}}));
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                          QStringLiteral("clipboard"), QStringLiteral("-t"),
                                          QStringLiteral("UTF8_STRING")});
    QByteArray read;
    QDeadlineTimer deadline(kSlowReadTimeoutMs);
    while (xclip.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        xclip.waitForReadyRead(100); // blocks this thread; no event is processed here
        read += xclip.readAllStandardOutput();
    }
    xclip.waitForFinished(0);
    read += xclip.readAllStandardOutput();
    QCOMPARE(xclip.exitCode(), 0);
    QCOMPARE(read.size(), text.size());
    QVERIFY(read == text);
}

void tst_X11Backend::stalledReaderHoldsNoOtherReader_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("stalledAt");
    QTest::newRow("told, takes no piece") << QStringList{QStringLiteral("--stall")} << QByteArray("told 0 incr");
    QTest::newRow("in mid-transfer") << QStringList{QStringLiteral("--stall-after-pieces"), QStringLiteral("1")}
                                     << QByteArray("stalled 0");
}

void tst_X11Backend::stalledReaderHoldsNoOtherReader()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, stalledAt);
    const QByteArray text(8 * 1024 * 1024, 'b');
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text}}));
    // A reader that stops before its transfer began or in mid-transfer: another one still
    // gets it all.
    QProcess *stalled = m_programs.start(QStringLiteral(HOSTILE_PEER_PATH), args << QStringLiteral("UTF8_STRING"));
    QVERIFY(stalled);
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += stalled->readAll()).contains(stalledAt + '\n'), kProcessTimeoutMs);
    QCOMPARE(readClipboardWithXclip(QStringLiteral("UTF8_STRING"), kSlowReadTimeoutMs).size(), text.size());
}

void tst_X11Backend::clipboardOwnerNamesItsProgram()
{
    platform::X11Workspace workspace;
    // Our own write: the window that serves it carries the toolkit's class of this program.
    QWidget window;
    window.resize(100, 50);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), QByteArray("ours")}}));
    // Once the window manager has taken the window in.
    std::optional<platform::RunningApplication> ours;
    QTRY_VERIFY_WITH_TIMEOUT((ours = workspace.clipboardOwnerApplication()).has_value(), kProcessTimeoutMs);
    QCOMPARE(ours->bundleIdentifier, std::optional<QString>(QString::fromLatin1(kWindowClass)));

    // An owner whose window names nothing: no application.
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(m_programs.start(QStringLiteral(HUNG_OWNER_PATH), {}));
    QTRY_VERIFY_WITH_TIMEOUT(m_pasteboard->changeCount() != before, kProcessTimeoutMs);
    QTRY_VERIFY(!workspace.clipboardOwnerApplication());
}

void tst_X11Backend::writtenBytesComeBackUnchanged()
{
    // Not what Qt would write for this image: a re-encoding would change the bytes.
    const QByteArray png = noisePng(600, 0);
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(Png), png}}));
    QTRY_VERIFY(m_pasteboard->changeCount() != before);
    QVERIFY(readClipboardWithXclip(QString::fromLatin1(Png), kProcessTimeoutMs) == png);
    QCOMPARE(snapshot().data(QString::fromLatin1(Png)),
             std::optional<QByteArray>(png));

    const QString text = QStringLiteral("written by us ✓");
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text.toUtf8()}}));
    QCOMPARE(QString::fromUtf8(readClipboardWithXclip(QStringLiteral("UTF8_STRING"), kProcessTimeoutMs)), text);
    QCOMPARE(QString::fromUtf8(readClipboardWithXclip(QStringLiteral("text/plain"), kProcessTimeoutMs)), text);
    QCOMPARE(snapshot().string(), std::optional<QString>(text));
}

void tst_X11Backend::frontmostApplicationFollowsTheActiveWindow()
{
    platform::X11Workspace workspace;

    // Another program's window, with no desktop entry: its class names it.
    QVERIFY(m_programs.start(QStringLiteral("xmessage"), {QStringLiteral("-name"), QStringLiteral("morvane-e2e"),
                                               QStringLiteral("another program")}));
    std::optional<platform::RunningApplication> front;
    QTRY_VERIFY_WITH_TIMEOUT((front = workspace.frontmostApplication())
                                 && front->bundleIdentifier == QStringLiteral("Xmessage"),
                             kProcessTimeoutMs);
    QCOMPARE(front->localizedName, std::optional<QString>(QStringLiteral("Xmessage")));
    const quint64 otherWindow = front->windowId;
    QVERIFY(otherWindow != 0);

    // Our own window, named by the desktop entry whose StartupWMClass is its class.
    QWidget window;
    window.resize(200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(activate(workspace, window.winId()));
    front = workspace.frontmostApplication();
    QVERIFY(front);
    QCOMPARE(front->windowId, quint64(window.winId()));
    QCOMPARE(front->bundleIdentifier, std::optional<QString>(QString::fromLatin1(kWindowClass)));
    QCOMPARE(front->localizedName, std::optional<QString>(QStringLiteral("Morvane Test Window")));
    QVERIFY(!workspace.iconForApplication(QString::fromLatin1(kWindowClass)).isNull());
    QVERIFY(workspace.iconForApplication(QStringLiteral("Xmessage")).isNull());

    // The windows other programs activate are followed as they come: the one that was in
    // front before ours is known.
    platform::X11Workspace follower;
    const auto activateWithXdotool = [](quint64 id) {
        return QProcess::execute(QStringLiteral("xdotool"),
                                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(id)});
    };
    QCOMPARE(activateWithXdotool(otherWindow), 0);
    // The window manager's announcement reaches the follower on a later turn of the event loop,
    // later still on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(follower.recentActiveWindows().value(0), otherWindow, kProcessTimeoutMs);
    QCOMPARE(activateWithXdotool(window.winId()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(follower.recentActiveWindows().mid(0, 2), (QList<quint64>{window.winId(), otherWindow}),
                              kProcessTimeoutMs);

    // Back to the other program, then it goes away: its id is stale, not an error.
    QVERIFY(activate(workspace, otherWindow));
    cleanup();
    QTRY_VERIFY_WITH_TIMEOUT(!activate(workspace, otherWindow), kProcessTimeoutMs);
    front = workspace.frontmostApplication();
    QVERIFY(!front || front->windowId != otherWindow);
}

void tst_X11Backend::postPasteTypesIntoTheFocusedField()
{
    platform::X11Workspace workspace;
    platform::X11KeyboardSynthesizer keyboard;
    QWidget window;
    auto *field = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(field);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(activate(workspace, window.winId()));
    field->setFocus();
    QTRY_VERIFY(field->hasFocus() && window.isActiveWindow());

    const QString text = QStringLiteral("pasted by keystroke");
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text.toUtf8()}}));
    // Shift still held from a hot key would turn the keystroke into Ctrl+Shift+V.
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("shift")}), 0);
    QVERIFY(keyboard.postPaste(platform::PasteKeystroke::ControlV));
    QTRY_COMPARE(field->text(), text);
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("shift")}), 0);
}

QTEST_MAIN(tst_X11Backend)
#include "tst_x11backend.moc"
