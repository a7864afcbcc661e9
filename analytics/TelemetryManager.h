#pragma once

#include "TelemetryManagerConfiguration.h"

#include <QDateTime>
#include <QSettings>
#include <QSet>

#include <memory>
#include <mutex>
#include <optional>

class SignalManager;

// Ties one configuration to one signal manager. At most one manager is installed at a time.
// Without an installed manager, shared() gives an inert placeholder: it reads and deletes no
// file, runs no timer and sends nothing. A configuration without a base URL gives an inert
// (disabled) manager too.
class TelemetryManager : public std::enable_shared_from_this<TelemetryManager> {
public:
    enum class Kind { active, disabled, placeholder };
    static constexpr qint64 kImmediateSyncThrottleMs = 10000;
    static constexpr int kImmediateSyncDelayMs = 50;
    static constexpr int kSessionRenewalDelayMs = 500;

    TelemetryManager(std::shared_ptr<TelemetryManagerConfiguration> configuration, Kind kind);
    ~TelemetryManager();
    TelemetryManager(const TelemetryManager &) = delete;
    TelemetryManager &operator=(const TelemetryManager &) = delete;

    static std::shared_ptr<TelemetryManager> shared();
    static std::shared_ptr<TelemetryManager> installed(); // never builds a placeholder
    static bool isInitialized();
    static void initialize(std::shared_ptr<TelemetryManagerConfiguration> configuration);
    static void terminate();

    static void send(const QString &signalName, const SignalParameters &parameters = {});
    static void send(const QString &signalName, const std::optional<QString> &customUserID,
                     std::optional<double> floatValue, const SignalParameters &parameters);
    static void requestImmediateSync();
    static void updateDefaultUser(const std::optional<QString> &user);
    static void generateNewSession();

    // The two send roads the facade offers: public (prefixes, reserved-name warnings) and
    // internal (the client's own signals).
    static void validateAndSendSignal(const QString &signalName, const SignalParameters &parameters,
                                      std::optional<double> floatValue, std::optional<QString> customUserID);
    static void sendInternalSignal(const QString &signalName, const SignalParameters &parameters,
                                   std::optional<double> floatValue, std::optional<QString> customUserID);
    static SignalParameters prefixedParameters(const SignalParameters &parameters,
                                               const TelemetryManagerConfiguration &configuration);
    static const QSet<QString> &reservedKeysLowercased();

    // The defaults suite of the installed manager's configuration. None without an installed
    // manager, and none while it is disabled or inert (so nothing is written).
    static std::unique_ptr<QSettings> suiteUserDefaults();

    QString hashedDefaultUser() const;
    std::shared_ptr<TelemetryManagerConfiguration> configuration() const { return m_configuration; }
    SignalManager &signalManager() const { return *m_signalManager; }
    Kind kind() const { return m_kind; }
    bool isInert() const { return m_kind != Kind::active; }

private:
    struct MainThreadDeleter {
        void operator()(SignalManager *manager) const;
    };

    const std::shared_ptr<TelemetryManagerConfiguration> m_configuration;
    const Kind m_kind;
    std::unique_ptr<SignalManager, MainThreadDeleter> m_signalManager;
    std::mutex m_syncMutex;
    QDateTime m_lastTimeImmediateSyncRequested; // invalid: never
};
