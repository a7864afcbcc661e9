#include "AnalyticsBridge.h"
#include "DisplayLossExit.h"
#include "SingleInstance.h"
#include "UnixSignalQuitter.h"

#include "AppDelegate.h"
#include "MenuBarView.h"
#include "OndrelApp.h"
#include "capture/ClipboardMonitor.h"
#include "crashlog/CrashLogger.h"
#include "hud/HUDMessageView.h"
#include "hud/PasteStackHUDView.h"
#include "links/LinkPreviewManager.h"
#include "panel/ClipCardPictures.h"
#include "panel/FloatingPanelController.h"
#include "panel/FloatingPanelState.h"
#include "panel/Motion.h"
#include "panel/PanelStyle.h"
#include "paste/PasteEngine.h"
#include "paste/PasteStackManager.h"
#include "preferences/Preferences.h"
#include "recognition/OCRManager.h"
#include "services/AnalyticsService.h"
#include "services/HotkeyManager.h"
#include "services/NotesExporter.h"
#include "services/PurgeManager.h"
#include "settings/SettingsWindows.h"
#include "store/DataStore.h"

#include "platform/AppPaths.h"
#include "platform/SettingsUserDefaults.h"
#include "platform/dbus/DBusScreenLockObserver.h"
#include "platform/network/NetworkLinkMetadataProvider.h"
#include "platform/tesseract/ProcessTextRecognizer.h"
#include "platform/x11/X11GlobalHotKeys.h"
#include "platform/x11/X11KeyboardSynthesizer.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/X11Workspace.h"
#include "platform/xdg/DesktopApplicationCatalog.h"
#include "platform/xdg/XdgAutostartLoginItem.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QThreadPool>

#include <malloc.h>

#include <memory>

Q_LOGGING_CATEGORY(lcMain, "com.morvane.clipboard.App")

int main(int argc, char *argv[])
{
    // WORKAROUND: glibc raises its mmap threshold each time a large block is freed, so the bytes
    // of a big clip read for a paste would stay resident after the store lets them go. A fixed
    // threshold keeps large buffers mapped on their own and hands them back when freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    // Global hot keys and the simulated paste need X11; under Wayland, XWayland serves them.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    QApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("morvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    app.setProperty("buildNumber", QStringLiteral(MORVANE_BUILD));
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        qCWarning(lcMain, "Not running on X11 (platform %s): global hot keys and pasting need an X11 session",
                  qPrintable(QGuiApplication::platformName()));

    const platform::AppPaths paths = platform::AppPaths::fromEnvironment();
    for (const QString &dir : {paths.applicationSupport, paths.logs, paths.caches, paths.config})
        QDir().mkpath(dir);

    // Before anything opens a file of the running one's: its log would be moved aside by the
    // crash log's rotation, its preferences read or set aside.
    SingleInstance instance(paths.logs);
    if (!instance.acquire()) {
        qCWarning(lcMain, "Morvane is already running (process %lld); this start ends", instance.holderPid());
        return 0;
    }

    platform::SettingsUserDefaults defaults(paths.config + QStringLiteral("/Morvane.conf"));
    platform::SystemClock clock;
    // Each opens its X connections here, on this thread, one after the other: two opened at once
    // would share libXau's static buffers.
    platform::X11Pasteboard pasteboard;
    platform::X11Workspace workspace;
    platform::X11KeyboardSynthesizer keyboard;
    platform::X11GlobalHotKeys globalHotKeys;
    platform::DBusScreenLockObserver screenLock;

    CrashLogger crashLogger(paths.logs, QApplication::applicationVersion());
    crashLogger.forwardProgramMessages();
    if (!defaults.loadProblem().isEmpty())
        crashLogger.log(defaults.loadProblem());
    // The worker pools, made after the log so that the last lines of their threads still reach it,
    // and before the services that hand them work, so that they outlive them. The store's run one
    // task at a time.
    QThreadPool storeReads;
    storeReads.setMaxThreadCount(1);
    QThreadPool storeSearches;
    storeSearches.setMaxThreadCount(1);
    const std::unique_ptr<QThreadPool> capturePasses = PreparedCopy::makePassPool();
    const std::unique_ptr<QThreadPool> pictureWorkers = ClipCardPictures::makeWorkers();
    DataStore dataStore(paths.applicationSupport, defaults, clock,
                        DataStore::Workers{.readers = &storeReads, .searcher = &storeSearches});
    // Reads not begun are for no one once the store goes: dropped just before it, as the store
    // does with a pool of its own, so the quit waits for the read in hand alone.
    const auto dropStoreReads = qScopeGuard([&storeReads] { storeReads.clear(); });
    // Made before the monitor that hands them its new clips, so they outlive it.
    OCRManager ocrManager(platform::ProcessTextRecognizer::factory());
    ocrManager.setLog(&crashLogger);
    // After the log, so its threads are gone before the log they write to.
    platform::NetworkLinkMetadataProvider linkMetadata;
    LinkPreviewManager linkPreviews(linkMetadata, paths.applicationSupport);
    linkPreviews.setLog(&crashLogger);
    PasteStackManager pasteStackManager;
    pasteStackManager.setHudFactory(&PasteStackHUDView::create);
    ClipboardMonitor monitor(pasteboard, workspace, defaults, clock, dataStore,
                             {&ocrManager, &linkPreviews, &pasteStackManager, &HUDMessageView::present,
                              capturePasses.get()});
    HotkeyManager hotkeyManager(globalHotKeys, defaults, &crashLogger);
    HUDWindow::setWorkspace(&workspace);
    PasteEngine pasteEngine(pasteboard, keyboard, workspace);
    AnalyticsService analytics(Preferences::analyticsApplicationID(defaults));
    PurgeManager purgeManager(dataStore, defaults, screenLock, &crashLogger);
    purgeManager.setPasteEngine(&pasteEngine);
    // Before the menu, the panel or quick paste can show a clip of a session that ended unpurged.
    purgeManager.purgeIfOwed();

    AnalyticsBridge bridge(defaults, paths.caches, analytics, crashLogger);
    AppDelegate delegate({dataStore, monitor, pasteEngine, crashLogger, analytics, defaults, &hotkeyManager,
                          &pasteStackManager, &purgeManager},
                         [&bridge](const QString &appID) { bridge.start(appID); });
    OndrelApp ondrel(dataStore, pasteEngine, &analytics);
    ondrel.menuBarView().setDelegate(&delegate);

    platform::XdgAutostartLoginItem loginItem(QApplication::desktopFileName() + QStringLiteral(".desktop"),
                                              QApplication::applicationFilePath(), QApplication::applicationName());
    platform::DesktopApplicationCatalog applications;
    SettingsWindows windows({defaults, dataStore, loginItem, applications, {}, &hotkeyManager, &purgeManager});
    delegate.setWindowPresenter(&windows);
    windows.setSettingsOpener([&delegate] { delegate.openSettings(); });
    Motion::followDesktopSetting();
    PanelStyle::followDesktopAppearance();
    FloatingPanelController panel({dataStore, pasteEngine, workspace, &analytics, clock, pictureWorkers.get()});
    delegate.setPanelToggle([&panel] { panel.togglePanel(); });
    delegate.setPanelWarmUp([&panel] { panel.warmUp(); });
    delegate.setPanelHandoff([&panel]() -> quint64 {
        if (!panel.isPanelVisible())
            return 0;
        const quint64 target = panel.state().pasteTarget();
        panel.hidePanelNow();
        return target;
    });
    NotesExporter notes;
    // Written off the main thread: a clip may hold tens of megabytes of text.
    panel.state().hud = &HUDMessageView::present;
    panel.state().notesExporter = [&notes](const ClipItemPtr &item) {
        if (!item)
            return false;
        notes.addToNotesInBackground(*item);
        return true;
    };
    ondrel.show();

    UnixSignalQuitter quitter;
    // A copy made just before the signal is still captured (it is read as it comes); an owner
    // that does not deliver holds the quit no longer than half a second.
    QObject::connect(&quitter, &UnixSignalQuitter::quitRequested, &monitor, [&monitor] {
        monitor.finishCaptures(std::chrono::milliseconds(500), [] { QCoreApplication::quit(); });
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&] {
        delegate.applicationWillTerminate();
        bridge.finishAtQuit();
        dataStore.finishWrites(QDeadlineTimer(DataStore::quitBound));
        defaults.sync();
    });
    // The same work when the display goes, without the event loop: the copies on their way are
    // dropped, the purge at quit and the writes end in the file within their bound.
    DisplayLossExit::install(crashLogger, [&] {
        monitor.endCaptures();
        delegate.applicationWillTerminate();
        purgeManager.appWillTerminate();
        dataStore.finishWrites(QDeadlineTimer(DataStore::quitBound));
        bridge.finishAtQuit();
        defaults.sync();
    });
    QMetaObject::invokeMethod(&delegate, &AppDelegate::applicationDidFinishLaunching, Qt::QueuedConnection);
    const int status = app.exec();
    DisplayLossExit::disarm();
    return status;
}
