#pragma once

#include "ClientHooks.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSettings>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

// Session statistics kept in the per-application suite. Main thread only; suite writes run in
// order on the persistence executor.
class SessionManager : public QObject {
    Q_OBJECT
public:
    struct StoredSession {
        QDateTime startedAt;
        qint64 durationInSeconds = 0;
        bool operator==(const StoredSession &other) const = default;
    };
    using SuiteProvider = ::SuiteProvider;

    static constexpr qint64 kRetentionSeconds = 7776000; // 90 days
    static constexpr qint64 kLastMonthSeconds = 2592000; // 30 days
    static constexpr int kTickIntervalMs = 1000;

    // The process's instance, wired to whichever client is installed (SharedInstances.cpp).
    static SessionManager &shared();
    // Drops the shared instance so the next use builds a fresh one.
    static void resetSharedForTesting();

    // Without sendSignal the statistics send nothing.
    explicit SessionManager(SuiteProvider suiteProvider, SignalSender sendSignal = {});

    void startNewSession();
    void updateSessionDuration();
    void handleDidEnterBackgroundNotification();
    void handleWillEnterForegroundNotification();

    qint64 averageSessionSeconds() const;
    std::optional<qint64> previousSessionSeconds() const;
    qint64 distinctDaysUsed() const;
    qint64 distinctDaysUsedLastMonth() const;
    qint64 totalSessionsCount() const;
    QString firstSessionDate() const;
    // All of the above at once, in that order.
    SessionStatistics statistics() const;

    const QList<StoredSession> &recentSessions() const { return m_recentSessions; }
    bool isTimerRunning() const { return m_sessionDurationUpdater != nullptr; }

    static QByteArray encodeSessions(const QList<StoredSession> &sessions);
    static std::optional<QList<StoredSession>> decodeSessions(const QByteArray &data);
    static QString dayText(const QDate &day) { return day.toString(Qt::ISODate); }

private:
    void stopSessionTimer();
    void scheduleTimer();
    void persistCurrentSession();
    void recordDistinctDay();
    void queueWrite(const QString &key, const QVariant &value);
    QStringList storedDays() const;

    SuiteProvider m_suiteProvider;
    SignalSender m_sendSignal;
    QList<StoredSession> m_recentSessions;
    QDateTime m_currentSessionStartedAt;
    double m_currentSessionDuration = 0.0;
    QTimer *m_sessionDurationUpdater = nullptr;
    std::optional<QDateTime> m_sessionDurationLastUpdatedAt;
};
