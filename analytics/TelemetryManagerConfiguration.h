#pragma once

#include "ClientHooks.h"
#include "LogHandler.h"

#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

// Extra payload entries for a signal, asked for when its body is built (on a worker thread).
class SignalEnricher {
public:
    virtual ~SignalEnricher() = default;
    virtual SignalParameters enrich(const QString &signalType, const std::optional<QString> &customUserID,
                                    const std::optional<double> &floatValue) const = 0;
};

// Every setting of the analytics client. One object is shared (std::shared_ptr) by the manager and
// every reader; each field is guarded, so any thread may read or write any field at any time.
// An empty apiBaseURL disables the client: nothing is cached, read from or written to the cache
// file, or sent.
class TelemetryManagerConfiguration {
public:
    explicit TelemetryManagerConfiguration(const QString &appID, const std::optional<QString> &salt = std::nullopt,
                                           const std::optional<QUrl> &baseURL = std::nullopt,
                                           const std::optional<QString> &nameSpace = std::nullopt);
    TelemetryManagerConfiguration(const TelemetryManagerConfiguration &) = delete;
    TelemetryManagerConfiguration &operator=(const TelemetryManagerConfiguration &) = delete;

    QString telemetryAppID() const { return m_telemetryAppID; }
    QUrl apiBaseURL() const { return m_apiBaseURL; }
    std::optional<QString> nameSpace() const { return m_namespace; }
    QString salt() const { return m_salt; }
    bool isDisabledByMissingBaseURL() const { return m_apiBaseURL.isEmpty(); }

    std::optional<QString> defaultUser() const;
    void setDefaultUser(const std::optional<QString> &value);
    std::optional<QString> defaultSignalPrefix() const;
    void setDefaultSignalPrefix(const std::optional<QString> &value);
    std::optional<QString> defaultParameterPrefix() const;
    void setDefaultParameterPrefix(const std::optional<QString> &value);
    std::function<SignalParameters()> defaultParameters() const;
    void setDefaultParameters(std::function<SignalParameters()> callback);
    bool sendNewSessionBeganSignal() const;
    void setSendNewSessionBeganSignal(bool value);

    QUuid sessionID() const;
    // Stores the identifier, then starts a session in the session statistics (when enabled) and
    // sends "Tavlin.Session.started" (when enabled), also for the identifier already stored.
    void setSessionID(const QUuid &value);
    // What a change of sessionID sets off, handed in by the manager that takes this configuration
    // (before that, a change only stores the identifier).
    struct SessionHooks {
        std::function<void()> startSessionStatistics; // called on the main thread
        SignalSender sendSignal;
    };
    void setSessionHooks(SessionHooks hooks);

    bool sendSignalsInDebugConfiguration() const;
    void setSendSignalsInDebugConfiguration(bool value);
    bool telemetryAllowDebugBuilds() const { return sendSignalsInDebugConfiguration(); }
    void setTelemetryAllowDebugBuilds(bool value) { setSendSignalsInDebugConfiguration(value); }
    bool testMode() const;
    void setTestMode(bool value);
    bool swiftUIPreviewMode() const;
    void setSwiftUIPreviewMode(bool value);
    bool analyticsDisabled() const;
    void setAnalyticsDisabled(bool value);
    bool reservedParameterWarningsEnabled() const;
    void setReservedParameterWarningsEnabled(bool value);
    bool sessionStatsEnabled() const;
    void setSessionStatsEnabled(bool value);
    bool showDebugLogs() const;
    void setShowDebugLogs(bool value);
    std::optional<LogHandler> logHandler() const;
    void setLogHandler(const std::optional<LogHandler> &value);
    std::vector<std::shared_ptr<const SignalEnricher>> metadataEnrichers() const;
    void setMetadataEnrichers(std::vector<std::shared_ptr<const SignalEnricher>> value);

    // Folder of the cache file "telemetrysignalcache"; defaults to the program's own cache
    // folder (QStandardPaths::CacheLocation). Tests point it at a temporary folder.
    QString cacheDirectory() const;
    void setCacheDirectory(const QString &value);
    // Folder of the per-application defaults suite file; defaults to the program's config folder.
    QString settingsDirectory() const;
    void setSettingsDirectory(const QString &value);

private:
    template <typename T>
    T read(const T &field) const
    {
        std::shared_lock lock(m_mutex);
        return field;
    }
    template <typename T, typename V>
    void write(T &field, V &&value)
    {
        std::unique_lock lock(m_mutex);
        field = std::forward<V>(value);
    }

    mutable std::shared_mutex m_mutex;
    const QString m_telemetryAppID;
    const QUrl m_apiBaseURL;
    const std::optional<QString> m_namespace;
    const QString m_salt;
    std::optional<QString> m_defaultUser;
    std::optional<QString> m_defaultSignalPrefix;
    std::optional<QString> m_defaultParameterPrefix;
    std::function<SignalParameters()> m_defaultParameters;
    bool m_sendNewSessionBeganSignal = true;
    QUuid m_sessionID;
    SessionHooks m_sessionHooks;
    bool m_sendSignalsInDebugConfiguration = false;
    std::optional<bool> m_testMode;
    std::optional<bool> m_swiftUIPreviewMode;
    bool m_analyticsDisabled = false;
    bool m_reservedParameterWarningsEnabled = true;
    bool m_sessionStatsEnabled = true;
    bool m_showDebugLogs = false;
    std::optional<LogHandler> m_logHandler;
    std::vector<std::shared_ptr<const SignalEnricher>> m_metadataEnrichers;
    QString m_cacheDirectory;
    QString m_settingsDirectory;
};
