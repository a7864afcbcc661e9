#include "AnalyticsBridge.h"

#include "AnalyticsService.h"
#include "CrashLogger.h"
#include "Preferences.h"

#include "analytics/Tavlin.h"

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
        const QUrl url(base, QUrl::StrictMode);
        if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
            baseURL = url;
        else
            qCWarning(lcBridge, "Ignoring the analytics ingest URL: not an http(s) address");
    }
    auto config = std::make_shared<TelemetryManagerConfiguration>(appID, std::nullopt, baseURL, std::nullopt);
    config->setCacheDirectory(m_cacheDirectory);
    Tavlin::initialize(config);
    m_started = true;

    auto sender = [](const QString &name, const QMap<QString, QString> &parameters) {
        Tavlin::signal(name, parameters);
    };
    m_analytics.setSender(sender);
    m_crashLogger.setCrashReportSender(sender);
}

void AnalyticsBridge::finishAtQuit()
{
    if (m_started)
        Tavlin::flushAndSaveOnQuit();
}
