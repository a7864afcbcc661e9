#include "CoreFixture.h"

#include "AppDelegate.h"
#include "MenuBarView.h"
#include "crashlog/CrashLogger.h"
#include "paste/PasteEngine.h"
#include "paste/PasteStackManager.h"
#include "preferences/Preferences.h"
#include "services/AnalyticsService.h"
#include "services/HotkeyManager.h"
#include "services/PurgeManager.h"

#include "platform/KeyMap.h"
#include "platform/memory/MemoryGlobalHotKeys.h"
#include "platform/memory/MemoryKeyboardSynthesizer.h"
#include "platform/memory/MemoryScreenLockObserver.h"

#include <QFile>
#include <QMenu>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <exception>
#include <iterator>

class tst_AppDelegate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void startUpRunsInOrder();
    void quickPaste();
    void quickPasteWithAMenuOpen();
    void pasteOfAPictureOrLongTextReadsItOffTheMainThread_data();
    void pasteOfAPictureOrLongTextReadsItOffTheMainThread();
    void pasteOvertakenWhileItsPictureIsReadIsDropped();
    void quitSendsOneSignal();
    void crashHandlersLeaveWithTheFixture();
    void hotKeysReachTheirActions();
    void windowsOpenThroughThePresenter();
};

namespace {

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};

using SignalHandler = void (*)(int);
SignalHandler currentHandler(int signalNumber)
{
    struct sigaction action{};
    ::sigaction(signalNumber, nullptr, &action);
    return action.sa_handler;
}

// Start-up installs the real crash handlers into this process. They write into the fixture's
// folder, which goes with the fixture: the handlers that were there before come back with it.
class CrashHandlersRestorer {
public:
    CrashHandlersRestorer() : m_terminate(std::get_terminate())
    {
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
            ::sigaction(kFatalSignals[i], nullptr, &m_actions[i]);
    }
    ~CrashHandlersRestorer()
    {
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
            ::sigaction(kFatalSignals[i], &m_actions[i], nullptr);
        std::set_terminate(m_terminate);
    }

private:
    struct sigaction m_actions[std::size(kFatalSignals)] {};
    std::terminate_handler m_terminate;
};

struct DelegateFixture : CrashHandlersRestorer, CoreFixture {
    platform::MemoryKeyboardSynthesizer keyboard;
    PasteEngine engine{pasteboard, keyboard, workspace};
    AnalyticsService analytics{QStringLiteral("5E98D6B3-6A4F-3E90-F82D-5F3F4E82F62E")};
    std::unique_ptr<CrashLogger> crashLogger;
    QStringList events;
    std::unique_ptr<AppDelegate> delegate;

    platform::MemoryGlobalHotKeys hotKeys;
    HotkeyManager hotkeyManager{hotKeys, defaults};
    PasteStackManager pasteStack;
    platform::MemoryScreenLockObserver screenLock;
    PurgeManager purge{*store, defaults, screenLock};

    DelegateFixture()
    {
        crashLogger = std::make_unique<CrashLogger>(dir.path() + QStringLiteral("/logs"), QStringLiteral("1.0.0"));
        auto sender = [this](const QString &name, const QMap<QString, QString> &params) {
            QStringList parts{name};
            for (auto it = params.cbegin(); it != params.cend(); ++it)
                parts.append(it.key() + QLatin1Char('=') + it.value());
            events.append(parts.join(QLatin1Char(' ')));
        };
        delegate = std::make_unique<AppDelegate>(
            AppDelegate::Services{*store, *monitor, engine, *crashLogger, analytics, defaults, &hotkeyManager,
                                  &pasteStack, &purge},
            [this, sender](const QString &appID) {
                events.append(QStringLiteral("initialize ") + appID);
                analytics.setSender(sender);
                crashLogger->setCrashReportSender(sender);
            });
    }
};

} // namespace

void tst_AppDelegate::startUpRunsInOrder()
{
    DelegateFixture f;
    f.crashLogger->writePendingCrash(QStringLiteral("SIGSEGV"), QStringLiteral("Segmentation fault"), QString());

    int warmUps = 0;
    f.delegate->setPanelWarmUp([&warmUps] { ++warmUps; });
    f.delegate->applicationDidFinishLaunching();
    QCOMPARE(f.events, (QStringList{QStringLiteral("initialize 5E98D6B3-6A4F-3E90-F82D-5F3F4E82F62E"),
                                    QStringLiteral("app.launched version=") + AnalyticsService::appVersion(),
                                    QStringLiteral("app.crash message=Segmentation fault type=SIGSEGV version=1.0.0")}));
    QVERIFY(!QFile::exists(f.crashLogger->pendingCrashPath()));
    QVERIFY(f.monitor->isMonitoring());
    for (const int signalNumber : kFatalSignals)
        QVERIFY(currentHandler(signalNumber) == &CrashLogger::handleSignal);
    QVERIFY(std::get_terminate() == &CrashLogger::handleUncaughtException);
    QFile log(f.crashLogger->logFilePath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    QVERIFY(lines.size() >= 2);
    QVERIFY2(lines.at(0).endsWith("] --- Morvane session started ---"), lines.at(0).constData());
    QVERIFY2(lines.at(1).endsWith("] App launched"), lines.at(1).constData());
    QVERIFY(!f.delegate->updater().isStarted()); // one main-loop turn later
    QTRY_VERIFY(f.delegate->updater().isStarted());
    // The panel is readied once, later, on the event loop.
    QCOMPARE(warmUps, 0);
    QTRY_COMPARE(warmUps, 1);

    // A second launch without a record sends no crash.
    f.events.clear();
    {
        DelegateFixture g;
        g.delegate->applicationDidFinishLaunching();
        QCOMPARE(g.events.size(), 2);
    }
}

void tst_AppDelegate::crashHandlersLeaveWithTheFixture()
{
    const SignalHandler before = currentHandler(SIGSEGV);
    const std::terminate_handler terminateBefore = std::get_terminate();
    {
        DelegateFixture f;
        f.delegate->applicationDidFinishLaunching();
        QVERIFY(currentHandler(SIGSEGV) == &CrashLogger::handleSignal);
    }
    QVERIFY(currentHandler(SIGSEGV) == before);
    QVERIFY(std::get_terminate() == terminateBefore);
}

void tst_AppDelegate::quickPaste()
{
    DelegateFixture f;
    f.delegate->applicationDidFinishLaunching();
    f.events.clear();
    // Only the quick paste's own effects: the capture of its write (a touch) is not looked at.
    QObject::disconnect(&f.pasteboard, &platform::Pasteboard::changed, f.monitor.get(), nullptr);

    f.delegate->quickPaste(0); // empty history
    QCOMPARE(f.pasteboard.writeCount, 0);
    QVERIFY(f.events.isEmpty());

    const ClipItemPtr favourite = f.addClip(QStringLiteral("old favourite"), true);
    f.addClip(QStringLiteral("b"));
    const ClipItemPtr newest = f.addClip(QStringLiteral("c"));
    const QDateTime stamped = *favourite->lastUsedAt();

    f.delegate->quickPaste(3); // beyond the history
    QCOMPARE(f.pasteboard.writeCount, 0);
    f.delegate->quickPaste(0);
    QCOMPARE(f.pasteboard.content().value(0).second, QByteArray("old favourite"));
    QCOMPARE(f.events, QStringList{QStringLiteral("clip.retrieved source=hotkey")});
    QCOMPARE(*favourite->lastUsedAt(), stamped); // quick paste stamps nothing
    f.delegate->quickPaste(2);
    QCOMPARE(f.pasteboard.content().value(0).second, QByteArray("b"));
    QTRY_COMPARE(f.keyboard.pasteCount, 2);

    // A target left by another path (a menu opened over window 77) is not quick paste's:
    // it pastes into the window that has the key now.
    f.workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 77);
    f.engine.recordPasteTarget();
    f.workspace.setFrontmost(QStringLiteral("morvane"), QStringLiteral("Morvane"), 5);
    f.workspace.activations.clear();
    f.delegate->quickPaste(0);
    QTRY_COMPARE(f.keyboard.pasteCount, 3);
    QCOMPARE(f.workspace.activations, QList<quint64>{5});
}

void tst_AppDelegate::quickPasteWithAMenuOpen()
{
    // A digit past the end leaves the open menu alone; one that pastes closes it first, so the
    // paste keystroke reaches the window in front.
    DelegateFixture f;
    f.delegate->applicationDidFinishLaunching();
    QObject::disconnect(&f.pasteboard, &platform::Pasteboard::changed, f.monitor.get(), nullptr);
    f.addClip(QStringLiteral("only clip"));
    QMenu menu;
    menu.addAction(QStringLiteral("row"));
    menu.popup(QPoint(10, 10));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));

    QTest::keyClick(&menu, Qt::Key_5, Qt::ControlModifier);
    QVERIFY(menu.isVisible());
    QCOMPARE(f.pasteboard.writeCount, 0);

    QTest::keyClick(&menu, Qt::Key_0, Qt::ControlModifier);
    QVERIFY(!menu.isVisible());
    QCOMPARE(f.pasteboard.content().value(0).second, QByteArray("only clip"));
}

void tst_AppDelegate::pasteOfAPictureOrLongTextReadsItOffTheMainThread_data()
{
    QTest::addColumn<bool>("fromMenu");
    QTest::addColumn<bool>("picture");
    QTest::newRow("quick paste, picture") << false << true;
    QTest::newRow("quick paste, long text") << false << false;
    QTest::newRow("tray menu, picture") << true << true;
    QTest::newRow("tray menu, long text") << true << false;
}

// The tray menu's rows and quick paste put the clip on the clipboard at once, reading a
// picture's bytes (tens of megabytes) or a long text on the main thread.
void tst_AppDelegate::pasteOfAPictureOrLongTextReadsItOffTheMainThread()
{
    QFETCH(bool, fromMenu);
    QFETCH(bool, picture);
    DelegateFixture f;
    f.delegate->applicationDidFinishLaunching();
    QObject::disconnect(&f.pasteboard, &platform::Pasteboard::changed, f.monitor.get(), nullptr);
    MenuBarView menu(*f.store, f.engine, nullptr);
    const QByteArray bytes = CoreFixture::png(1600, 1200, Qt::darkCyan);
    const QString text = QStringLiteral("a long line of text ").repeated(20'000);
    f.addClip(QStringLiteral("older"));
    ClipItemPtr clip;
    if (picture) {
        clip = f.addClip(QString());
        clip->setContentType(QStringLiteral("image"));
        clip->setPlainText(std::nullopt);
        clip->setContentData(bytes);
    } else {
        clip = f.addClip(text);
    }
    f.store->save();
    for (int i = 0; i < 5; ++i) // saved and let go: only a text's start stays in memory
        QCoreApplication::processEvents();
    const QDateTime used = *clip->lastUsedAt();
    f.clock.advance(60'000);
    const int loads = f.store->largeValueLoads();

    if (fromMenu) {
        // The menu took its target when it opened and drops it as it closes, before the read is back.
        menu.rebuild();
        f.engine.setPasteTarget(77);
        menu.chooseClip(0);
        f.engine.forgetPasteTarget();
    } else {
        f.workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 77);
        f.delegate->quickPaste(0);
    }
    QCOMPARE(f.store->largeValueLoads(), loads);
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.store->largeValueLoads(), loads);
    const QByteArray expected = picture ? bytes : text.toUtf8();
    QCOMPARE(f.pasteboard.content().value(0).first,
             picture ? QStringLiteral("image/png") : QString::fromLatin1(platform::PasteboardType::PlainText));
    QVERIFY(f.pasteboard.content().value(0).second == expected);
    QCOMPARE(f.workspace.activations, QList<quint64>{77});
    // The menu stamps the clip; quick paste leaves that to the capture of its write.
    QCOMPARE(*clip->lastUsedAt(), fromMenu ? f.clock.now() : used);
}

namespace {
QStringList s_warnings;
QtMessageHandler s_previousHandler = nullptr;
void keepWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        s_warnings.append(message);
    s_previousHandler(type, context, message);
}
} // namespace

// A later paste, made while the picture chosen first is read, keeps the clipboard: the
// picture does not land over it afterwards.
void tst_AppDelegate::pasteOvertakenWhileItsPictureIsReadIsDropped()
{
    DelegateFixture f;
    f.delegate->applicationDidFinishLaunching();
    QObject::disconnect(&f.pasteboard, &platform::Pasteboard::changed, f.monitor.get(), nullptr);
    f.addClip(QStringLiteral("short"));
    const ClipItemPtr picture = f.addClip(QString());
    picture->setContentType(QStringLiteral("image"));
    picture->setPlainText(std::nullopt);
    picture->setContentData(CoreFixture::png(1600, 1200, Qt::darkCyan));
    f.store->save();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    s_warnings.clear();
    s_previousHandler = qInstallMessageHandler(keepWarnings);
    auto restore = qScopeGuard([] { qInstallMessageHandler(s_previousHandler); });

    f.delegate->quickPaste(0); // the picture, read first
    f.delegate->quickPaste(1);
    QCOMPARE(f.pasteboard.content().value(0).second, QByteArray("short"));
    QTRY_VERIFY(s_warnings.contains(
        QStringLiteral("A paste was overtaken by a later one while its clip was read; it is dropped")));
    QCoreApplication::processEvents();
    QCOMPARE(f.pasteboard.content().value(0).second, QByteArray("short"));
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
}

void tst_AppDelegate::quitSendsOneSignal()
{
    DelegateFixture f;
    f.delegate->applicationDidFinishLaunching();
    f.events.clear();
    f.delegate->applicationWillTerminate();
    f.delegate->applicationWillTerminate();
    QCOMPARE(f.events, QStringList{QStringLiteral("app.quit")});
}

void tst_AppDelegate::hotKeysReachTheirActions()
{
    namespace Bit = platform::keymap::HotKeyBit;
    DelegateFixture f;
    QCOMPARE(f.hotKeys.registered.size(), 0);
    f.delegate->applicationDidFinishLaunching();
    QCOMPARE(f.hotKeys.registered.size(), 3); // registered at launch
    QVERIFY(f.screenLock.started);

    // Paste stack: the first key toggles, the cancel key always stops.
    QVERIFY(f.hotKeys.press(8, Bit::Command | Bit::Shift));
    QTRY_VERIFY(f.pasteStack.isActive());
    QVERIFY(f.hotKeys.press(8, Bit::Command | Bit::Shift));
    QTRY_VERIFY(!f.pasteStack.isActive());
    QVERIFY(f.hotKeys.press(7, Bit::Command | Bit::Shift));
    QTest::qWait(10);
    QVERIFY(!f.pasteStack.isActive());
    f.pasteStack.startStack();
    QVERIFY(f.hotKeys.press(7, Bit::Command | Bit::Shift));
    QTRY_VERIFY(!f.pasteStack.isActive());

    // The panel key records the window in front as the paste target.
    QCOMPARE(f.engine.pasteTarget(), quint64(0));
    QVERIFY(f.hotKeys.press(8, Bit::Control | Bit::Option));
    QTRY_COMPARE(f.engine.pasteTarget(), quint64(42));

    // Quick paste goes to that window.
    f.addClip(QStringLiteral("first"));
    f.hotkeyManager.onQuickPaste(0);
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.workspace.activations, QList<quint64>{42});

    // Purge starts with the launch: a lock purges with the default trigger.
    f.defaults.setValue(Preferences::purgeEnabled, true);
    f.screenLock.lock();
    QCOMPARE(f.store->fetchHistory(10).size(), 0);
}

void tst_AppDelegate::windowsOpenThroughThePresenter()
{
    // Makes a window on the first request of each kind, then brings it forward.
    struct Presenter : WindowPresenter {
        int about = 0, settings = 0;
        bool presentAbout() override { return ++about == 1; }
        bool presentSettings() override { return ++settings == 1; }
    } presenter;
    DelegateFixture f;
    f.delegate->openSettings(); // no presenter yet: logged only
    f.delegate->setWindowPresenter(&presenter);
    f.delegate->openAbout();
    f.delegate->openAbout();
    f.delegate->openSettings();
    QCOMPARE(presenter.about, 2);
    QCOMPARE(presenter.settings, 1);
    QFile log(f.crashLogger->logFilePath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QCOMPARE(text.count(QStringLiteral("openAbout called")), 2);
    QCOMPARE(text.count(QStringLiteral("About window created")), 1);
    QCOMPARE(text.count(QStringLiteral("openSettings called")), 2);
}

QTEST_MAIN(tst_AppDelegate)
#include "tst_AppDelegate.moc"
