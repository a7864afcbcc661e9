/*
 * Sets up the analytics client once the application starts. It checks the ingest address from the
 * preferences, installs the display-information provider and the application-state hooks that the
 * client reads, then initialises the client. It then routes the analytics service's signals
 * through the client, and the crash logger's signals only while the client is enabled.
 * finishAtQuit flushes only after start() has run.
 */
#include "AnalyticsBridge.h"

#include "crashlog/CrashLogger.h"
#include "preferences/Preferences.h"
#include "services/AnalyticsService.h"

#include "analytics/ApplicationActivity.h"
#include "analytics/SystemInfo.h"
#include "analytics/Tavlin.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcBridge, "com.morvane.clipboard.Analytics")

AnalyticsBridge::AnalyticsBridge(platform::UserDefaults &defaults, QString cacheDirectory,
                                 AnalyticsService &analytics, CrashLogger &crashLogger)
    : m_defaults(defaults), m_cacheDirectory(std::move(cacheDirectory)), m_analytics(analytics),
      m_crashLogger(crashLogger)
{
}

void AnalyticsBridge::start(const QString &appID)
{
    const QString base = Preferences::analyticsIngestURL(m_defaults);
    std::optional<QUrl> baseURL;
    if (!base.isEmpty()) {
        // StrictMode rejects malformed text. An invalid address or one that is not http(s) is
        // logged and dropped, so the client is configured without a base address.
        const QUrl url(base, QUrl::StrictMode);
        if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
            baseURL = url;
        else
            qCWarning(lcBridge, "Ignoring the analytics ingest URL: not an http(s) address");
    }
    tavlin::SystemInfo::setDisplayInfoProvider([]() -> std::optional<tavlin::DisplayInfo> {
        const QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return std::nullopt;
        tavlin::DisplayInfo info;
        info.mainScreenSize = QSizeF(screen->size());
        info.scaleFactor = screen->devicePixelRatio();
        const QColor window = QGuiApplication::palette().color(QPalette::Window);
        // Lightness runs from 0 to 255. A window colour of #202020 has lightness 32 and gives
        // "Dark".
        info.colorScheme = window.lightness() < 128 ? QStringLiteral("Dark") : QStringLiteral("Light");
        info.layoutDirection = QGuiApplication::layoutDirection();
        return info;
    });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp, [](Qt::ApplicationState state) {
        // Only the Active state counts as becoming active; inactive, hidden and suspended all
        // report a resignation.
        if (state == Qt::ApplicationActive)
            tavlin::ApplicationActivity::instance().notifyWillBecomeActive();
        else
            tavlin::ApplicationActivity::instance().notifyDidResignActive();
    });

    auto config = std::make_shared<TelemetryManagerConfiguration>(appID, std::nullopt, baseURL, std::nullopt);
    config->setCacheDirectory(m_cacheDirectory);
    Tavlin::initialize(config);
    m_started = true;

    auto sender = [](const QString &name, const QMap<QString, QString> &parameters) {
        Tavlin::signal(name, parameters);
    };
    // The analytics service gets the sender even when the client is disabled, which then drops
    // what it is given.
    m_analytics.setSender(sender);
    // A disabled client drops what it is given: the crash record then stays for a launch that
    // can send it, instead of being deleted as sent.
    if (!config->isDisabledByMissingBaseURL() && !config->analyticsDisabled())
        m_crashLogger.setCrashReportSender(sender);
}

void AnalyticsBridge::finishAtQuit()
{
    // Before start() has run, Tavlin was never initialised and there is nothing to flush.
    if (m_started)
        Tavlin::flushAndSaveOnQuit();
}
