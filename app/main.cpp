#include "AnalyticsBridge.h"
#include "UnixSignalQuitter.h"

#include "AnalyticsService.h"
#include "AppDelegate.h"
#include "ClipboardMonitor.h"
#include "CrashLogger.h"
#include "DataStore.h"
#include "OndrelApp.h"
#include "PasteEngine.h"
#include "Preferences.h"
#include "panel/FloatingPanelController.h"
#include "panel/Motion.h"
#include "panel/PanelStyle.h"

#include "platform/AppPaths.h"
#include "platform/SettingsUserDefaults.h"
#include "platform/x11/X11KeyboardSynthesizer.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/X11Workspace.h"

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMain, "com.morvane.clipboard.App")

int main(int argc, char *argv[])
{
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

    platform::SettingsUserDefaults defaults(paths.config + QStringLiteral("/Morvane.conf"));
    platform::SystemClock clock;
    platform::X11Pasteboard pasteboard;
    platform::X11Workspace workspace;
    platform::X11KeyboardSynthesizer keyboard;

    CrashLogger crashLogger(paths.logs, QApplication::applicationVersion());
    CrashLogger::setShared(&crashLogger);
    DataStore dataStore(paths.applicationSupport, defaults, clock);
    DataStore::setShared(&dataStore);
    ClipboardMonitor monitor(pasteboard, workspace, defaults, clock, dataStore);
    ClipboardMonitor::setShared(&monitor);
    PasteEngine pasteEngine(pasteboard, keyboard, workspace);
    PasteEngine::setShared(&pasteEngine);
    AnalyticsService analytics(Preferences::analyticsApplicationID(defaults));
    AnalyticsService::setShared(&analytics);

    AnalyticsBridge bridge(defaults, paths.caches, analytics, crashLogger);
    AppDelegate delegate({dataStore, monitor, pasteEngine, crashLogger, analytics, defaults},
                         [&bridge](const QString &appID) { bridge.start(appID); });
    OndrelApp ondrel(dataStore, pasteEngine);
    Motion::followDesktopSetting();
    PanelStyle::followDesktopAppearance();
    FloatingPanelController panel({dataStore, pasteEngine, workspace, &analytics, clock});
    delegate.setPanelToggle([&panel] { panel.togglePanel(); });
    ondrel.show();

    UnixSignalQuitter quitter;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&] {
        delegate.applicationWillTerminate();
        bridge.finishAtQuit();
        dataStore.save();
        defaults.sync();
    });
    QMetaObject::invokeMethod(&delegate, &AppDelegate::applicationDidFinishLaunching, Qt::QueuedConnection);
    return app.exec();
}
