/*
 * Wires the program's services together at launch and routes hotkeys, menu actions and quick paste
 * to them. applicationDidFinishLaunching runs a fixed sequence once: crash reporting, the crash
 * log, analytics, hotkeys, clipboard polling and purge observation, then the updater and the panel
 * warm-up on later event-loop turns. The panel is reached only through callbacks the entry hands
 * in (toggle, handoff, warm-up), and each is skipped while unset. Hotkey callbacks hold a QPointer
 * to the delegate, so a key that arrives after the delegate is destroyed does nothing.
 */
#include "AppDelegate.h"

#include "capture/ClipboardMonitor.h"
#include "crashlog/CrashLogger.h"
#include "paste/PasteEngine.h"
#include "paste/PasteStackManager.h"
#include "preferences/Preferences.h"
#include "services/AnalyticsService.h"
#include "services/HotkeyManager.h"
#include "services/PurgeManager.h"
#include "store/DataStore.h"

#include <QCoreApplication>
#include <QTimer>

namespace {
// Past the start-up's own work (the first clipboard read, the updater).
constexpr int kPanelWarmUpDelayMs = 300;
}

// m_retrieval is built from the references held in services; the delegate keeps only references
// and pointers to these services, so they must outlive it.
AppDelegate::AppDelegate(Services services, AnalyticsStarter startAnalytics, QObject *parent)
    : QObject(parent), m_services(services),
      m_retrieval(services.dataStore, services.pasteEngine, &services.analytics),
      m_startAnalytics(std::move(startAnalytics))
{
}

AppDelegate::~AppDelegate() = default;

QString AppDelegate::releaseName()
{
    // Each empty part becomes "unknown", so the name always has both the '@' and '+' separators;
    // with neither a version nor a build it ends in unknown+unknown.
    const QString version = QCoreApplication::applicationVersion();
    const QString build = QStringLiteral(MORVANE_BUILD);
    return QStringLiteral("com.morvane.clipboard@") + (version.isEmpty() ? QStringLiteral("unknown") : version) +
           QLatin1Char('+') + (build.isEmpty() ? QStringLiteral("unknown") : build);
}

void AppDelegate::applicationDidFinishLaunching()
{
    // A second call returns at once, so no service is started twice.
    if (m_launched)
        return;
    m_launched = true;

    // 1. Crash reporting, before our own handlers replace its ones.
    platform::CrashReportingOptions options;
    options.dsn = Preferences::crashReportingDsn(m_services.defaults);
    options.releaseName = releaseName();
    // Started first so that a crash anywhere later in start-up is reported; the DSN is read from
    // preferences.
    platform::CrashReporting::start(options);

    // 2-3. The crash log's handlers, then the first line.
    m_services.crashLogger.installCrashHandlers();
    m_services.crashLogger.log(QStringLiteral("App launched"));

    // 4-6. Analytics, then the launch signal, then the previous run's crash.
    if (m_startAnalytics)
        m_startAnalytics(m_services.analytics.appID());
    m_services.analytics.send(QStringLiteral("app.launched"),
                              {{QStringLiteral("version"), AnalyticsService::appVersion()}});
    m_services.crashLogger.sendPendingCrashReport();

    // 7.
    platform::CrashReporting::addBreadcrumb(platform::BreadcrumbLevel::Info, QStringLiteral("lifecycle"),
                                            QStringLiteral("App launched"));

    // 8. The floating panel comes with its own part of the program.
    // 9-11.
    setupHotkeys();
    m_services.clipboardMonitor.startMonitoring();
    if (m_services.purgeManager)
        m_services.purgeManager->startObserving();

    // 12. The updater starts one turn later.
    QPointer<AppDelegate> self(this);
    // A zero-delay single shot runs after the current event is handled, so the updater starts once
    // launch has returned to the event loop; with this as context the timer is dropped if the
    // delegate is destroyed first.
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->m_updater.startUpdater();
    });
    // The warm-up runs about 300 ms later, and only if a warm-up callback has been set by then.
    QTimer::singleShot(kPanelWarmUpDelayMs, this, [self] {
        if (self && self->m_panelWarmUp)
            self->m_panelWarmUp();
    });
}

void AppDelegate::applicationWillTerminate()
{
    // Guarded like launch, so app.quit is tracked at most once.
    if (m_terminated)
        return;
    m_terminated = true;
    m_services.analytics.track(QStringLiteral("app.quit"));
}

void AppDelegate::setupHotkeys()
{
    HotkeyManager *hotkeys = m_services.hotkeyManager;
    // Without a hotkey manager no keys are registered, and the delegate keeps working without
    // hotkeys.
    if (!hotkeys)
        return;
    QPointer<AppDelegate> self(this);
    hotkeys->onTogglePanel = [self] {
        platform::CrashReporting::addBreadcrumb(platform::BreadcrumbLevel::Info, QStringLiteral("ui.action"),
                                                QStringLiteral("Toggled search panel via hotkey"));
        if (!self)
            return;
        // The window in front now gets what the panel pastes, quick paste included.
        self->m_services.pasteEngine.recordPasteTarget();
        self->togglePanel();
    };
    hotkeys->onTogglePasteStack = [self] {
        // The key alternates the stack, stopping it when active and starting it otherwise; without
        // a stack manager nothing happens.
        PasteStackManager *stack = self ? self->m_services.pasteStackManager : nullptr;
        if (!stack)
            return;
        if (stack->isActive())
            stack->stopStack();
        else
            stack->startStack();
    };
    hotkeys->onCancelPasteStack = [self] {
        if (self && self->m_services.pasteStackManager)
            self->m_services.pasteStackManager->stopStack();
    };
    hotkeys->onQuickPaste = [self](int digit) {
        if (self)
            self->quickPaste(digit);
    };
    hotkeys->registerHotkeys();
}

void AppDelegate::quickPaste(int digit)
{
    // The digit indexes the first ten clips that fetchHistory returns: 0 takes the first and 9 the
    // tenth; with four clips, digits 4 to 9 return below without doing anything.
    const QList<ClipItemPtr> clips = m_services.dataStore.fetchHistory(10);
    if (digit < 0 || digit >= clips.size())
        return; // an open menu stays open
    HotkeyManager::closeOpenMenus();
    // The window that received the key, not one recorded for a menu earlier; with the panel
    // shown, the window it was opened over.
    const quint64 panelTarget = m_panelHandoff ? m_panelHandoff() : 0;
    if (panelTarget != 0)
        m_services.pasteEngine.setPasteTarget(panelTarget);
    else
        m_services.pasteEngine.recordPasteTarget();
    m_retrieval.retrieve(clips.at(digit), ClipRetrieval::Route::quickPaste);
}

void AppDelegate::togglePanel()
{
    if (m_togglePanel)
        m_togglePanel();
}

void AppDelegate::openAbout()
{
    m_services.crashLogger.log(QStringLiteral("openAbout called"));
    platform::CrashReporting::addBreadcrumb(platform::BreadcrumbLevel::Info, QStringLiteral("ui.action"),
                                            QStringLiteral("Opened About window"));
    // Nothing is shown without a presenter, and the second log line is written only when
    // presentAbout reports success.
    if (m_windows && m_windows->presentAbout())
        m_services.crashLogger.log(QStringLiteral("About window created"));
}

void AppDelegate::openSettings()
{
    m_services.crashLogger.log(QStringLiteral("openSettings called"));
    platform::CrashReporting::addBreadcrumb(platform::BreadcrumbLevel::Info, QStringLiteral("ui.action"),
                                            QStringLiteral("Opened Settings window"));
    if (m_windows)
        m_windows->presentSettings();
}

void AppDelegate::checkForUpdates()
{
    // A check starts only when the updater says one may run now; otherwise the request is dropped.
    if (m_updater.canCheckForUpdates())
        m_updater.checkForUpdates();
}
