#pragma once

#include <QMap>
#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// What the client's lower units are handed from above, so that none of them reaches up to the
// facade or the installed manager.

using SignalParameters = QMap<QString, QString>;

// Sends one of the client's own signals: name, parameters, float value, custom user identifier.
using SignalSender =
    std::function<void(const QString &, const SignalParameters &, std::optional<double>, std::optional<QString>)>;

// Opens the per-application defaults suite; none before the client is initialised.
using SuiteProvider = std::function<std::unique_ptr<QSettings>()>;

// The session statistics every signal carries, as the session manager reads them at the time.
struct SessionStatistics {
    QString firstSessionDate;
    qint64 averageSessionSeconds = 0;
    qint64 distinctDaysUsed = 0;
    qint64 distinctDaysUsedLastMonth = 0;
    qint64 totalSessionsCount = 0;
    std::optional<qint64> previousSessionSeconds;
};
using SessionStatisticsProvider = std::function<SessionStatistics()>;
