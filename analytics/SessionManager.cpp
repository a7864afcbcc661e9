/*
 * Tracks usage sessions: it keeps a 90-day list of session start times and whole-second durations,
 * mirrors it as compact JSON in the suite, and derives statistics from it and from stored day
 * strings. Every suite write goes through queueWrite onto the persistence executor, so writes land
 * in call order without blocking the caller. A one-second timer, stopped on background and
 * restarted on foreground, accumulates elapsed time and rewrites the current session's entry each
 * tick. startNewSession opens a session and signals a new install when no session is retained.
 */
#include "SessionManager.h"

#include "ApplicationActivity.h"
#include "SerialExecutor.h"
#include "TavlinClock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <QTimer>

#include <cmath>
#include <limits>

namespace {
const QString kRecentSessions = QStringLiteral("recentSessions");
const QString kDeletedSessionsCount = QStringLiteral("deletedSessionsCount");
const QString kFirstSessionDate = QStringLiteral("firstSessionDate");
const QString kDistinctDaysUsed = QStringLiteral("distinctDaysUsed");

// Start times are kept as milliseconds in a signed 64-bit integer (about 292 million years
// either side of 1970); stored values beyond that are no date.
constexpr double kMaxStoredMSecs = 9.2e18;

// Start time held until startNewSession sets a real one.
QDateTime distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc());
}
} // namespace

SessionManager::SessionManager(SuiteProvider suiteProvider, SignalSender sendSignal)
    : m_suiteProvider(std::move(suiteProvider))
    , m_sendSignal(std::move(sendSignal))
    , m_currentSessionStartedAt(distantPast())
{
    if (const auto suite = m_suiteProvider()) {
        const QVariant stored = suite->value(kRecentSessions);
        // A missing or undecodable value leaves the list empty and the deleted count untouched.
        const auto decoded = stored.isValid() ? decodeSessions(stored.toByteArray()) : std::nullopt;
        if (decoded) {
            // A session started at or before the cutoff is not kept; each one is added to the
            // stored deleted count, so totalSessionsCount still includes it.
            const QDateTime cutoff = tavlin::now().addSecs(-kRetentionSeconds);
            qint64 dropped = 0;
            for (const StoredSession &session : *decoded) {
                if (session.startedAt > cutoff)
                    m_recentSessions.append(session);
                else
                    ++dropped;
            }
            queueWrite(kDeletedSessionsCount, suite->value(kDeletedSessionsCount).toLongLong() + dropped);
        }
    }
    // Runs at every construction, so each launch marks today as used.
    recordDistinctDay();
    auto &activity = tavlin::ApplicationActivity::instance();
    connect(&activity, &tavlin::ApplicationActivity::didResignActive, this,
            &SessionManager::handleDidEnterBackgroundNotification);
    connect(&activity, &tavlin::ApplicationActivity::willBecomeActive, this,
            &SessionManager::handleWillEnterForegroundNotification);
}

void SessionManager::queueWrite(const QString &key, const QVariant &value)
{
    // The provider is copied into the task and called when it runs, so the write goes to whatever
    // suite is installed then and is skipped when there is none; sync flushes each write at once.
    tavlin::persistenceExecutor().post([provider = m_suiteProvider, key, value] {
        if (const auto suite = provider()) {
            suite->setValue(key, value);
            suite->sync();
        }
    });
}

QStringList SessionManager::storedDays() const
{
    const auto suite = m_suiteProvider();
    return suite ? suite->value(kDistinctDaysUsed).toStringList() : QStringList();
}

void SessionManager::recordDistinctDay()
{
    const QString today = dayText(tavlin::now().date());
    QStringList days = storedDays();
    // Only the last entry is compared because days are appended in order; a second launch on the
    // same day adds nothing.
    if (!days.isEmpty() && days.constLast() == today)
        return;
    days.append(today);
    queueWrite(kDistinctDaysUsed, days);
}

void SessionManager::startNewSession()
{
    stopSessionTimer();
    // An empty retained list counts as a new install, which includes a return after more than 90
    // days without sessions.
    if (m_recentSessions.isEmpty()) {
        const QString today = dayText(tavlin::now().date());
        queueWrite(kFirstSessionDate, today);
        if (m_sendSignal)
            m_sendSignal(QStringLiteral("Tavlin.Acquisition.newInstallDetected"),
                         {{QStringLiteral("Tavlin.Acquisition.firstSessionDate"), today}}, std::nullopt, std::nullopt);
    }
    m_currentSessionStartedAt = tavlin::now();
    m_currentSessionDuration = 0.0;
    // stopSessionTimer cleared the last-update time, so this update only sets the baseline and, at
    // zero duration, persists nothing.
    updateSessionDuration();
    scheduleTimer();
}

void SessionManager::scheduleTimer()
{
    // Deleting any earlier timer first keeps just one ticking when foreground arrives twice.
    delete m_sessionDurationUpdater;
    m_sessionDurationUpdater = new QTimer(this);
    connect(m_sessionDurationUpdater, &QTimer::timeout, this, &SessionManager::updateSessionDuration);
    m_sessionDurationUpdater->start(kTickIntervalMs);
}

void SessionManager::stopSessionTimer()
{
    delete m_sessionDurationUpdater;
    m_sessionDurationUpdater = nullptr;
    m_sessionDurationLastUpdatedAt.reset();
}

void SessionManager::updateSessionDuration()
{
    const QDateTime current = tavlin::now();
    if (m_sessionDurationLastUpdatedAt)
        m_currentSessionDuration += m_sessionDurationLastUpdatedAt->msecsTo(current) / 1000.0;
    m_sessionDurationLastUpdatedAt = current;
    persistCurrentSession();
}

void SessionManager::persistCurrentSession()
{
    // Sessions under one second are never stored; the negated test also rejects NaN.
    if (!(m_currentSessionDuration >= 1.0))
        return;
    // Truncated, so 59.9 seconds are stored as 59.
    const auto duration = static_cast<qint64>(std::trunc(m_currentSessionDuration));
    bool found = false;
    // Searched from the end, where the current session sits, and matched by start time: the first
    // qualifying tick appends it, later ticks overwrite its duration.
    for (auto it = m_recentSessions.rbegin(); it != m_recentSessions.rend(); ++it) {
        if (it->startedAt == m_currentSessionStartedAt) {
            it->durationInSeconds = duration;
            found = true;
            break;
        }
    }
    if (!found)
        m_recentSessions.append(StoredSession{m_currentSessionStartedAt, duration});
    // The whole list is rewritten on every tick.
    queueWrite(kRecentSessions, encodeSessions(m_recentSessions));
}

void SessionManager::handleDidEnterBackgroundNotification()
{
    // Foreground time is counted first; stopping then clears the last-update time, so the
    // background gap is never added.
    updateSessionDuration();
    stopSessionTimer();
}

void SessionManager::handleWillEnterForegroundNotification()
{
    // After a background stop this only sets the baseline, so time spent in background adds
    // nothing.
    updateSessionDuration();
    scheduleTimer();
}

qint64 SessionManager::averageSessionSeconds() const
{
    const auto n = m_recentSessions.size();
    if (n == 0)
        return -1;
    if (n == 1)
        return m_recentSessions.constFirst().durationInSeconds;
    qint64 sum = 0;
    // The last entry, normally the session in progress, is left out: durations 30, 60, 10 give
    // (30+60)/2 = 45. With a single session its own duration is returned.
    for (qsizetype i = 0; i + 1 < n; ++i)
        sum += m_recentSessions.at(i).durationInSeconds;
    return sum / (n - 1);
}

std::optional<qint64> SessionManager::previousSessionSeconds() const
{
    const auto n = m_recentSessions.size();
    if (n < 2)
        return std::nullopt;
    // The entry before the last, which is the session before the current one.
    return m_recentSessions.at(n - 2).durationInSeconds;
}

qint64 SessionManager::distinctDaysUsed() const
{
    return storedDays().size();
}

qint64 SessionManager::distinctDaysUsedLastMonth() const
{
    // The cutoff day is taken in UTC; ISO day strings sort like dates, so text comparison counts
    // days from the cutoff onward, inclusive.
    const QString cutoff = dayText(tavlin::now().addSecs(-kLastMonthSeconds).toUTC().date());
    qint64 count = 0;
    for (const QString &day : storedDays()) {
        if (day >= cutoff)
            ++count;
    }
    return count;
}

qint64 SessionManager::totalSessionsCount() const
{
    const auto suite = m_suiteProvider();
    const qint64 deleted = suite ? suite->value(kDeletedSessionsCount).toLongLong() : 0;
    // Retained sessions plus those dropped for age at earlier launches.
    return m_recentSessions.size() + deleted;
}

QString SessionManager::firstSessionDate() const
{
    const auto suite = m_suiteProvider();
    const QVariant stored = suite ? suite->value(kFirstSessionDate) : QVariant();
    // Falls back to today when no first-session date was stored.
    return stored.isValid() ? stored.toString() : dayText(tavlin::now().date());
}

QByteArray SessionManager::encodeSessions(const QList<StoredSession> &sessions)
{
    QJsonArray array;
    for (const StoredSession &session : sessions) {
        // A start of 1700000000999 ms is written as st 1700000000 and read back as 1700000000000,
        // so reloaded starts lose their milliseconds.
        QJsonObject object;
        // Whole seconds since 1970, truncated toward zero.
        object.insert(QStringLiteral("st"), session.startedAt.toMSecsSinceEpoch() / 1000);
        object.insert(QStringLiteral("dn"), session.durationInSeconds);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<SessionManager::StoredSession>> SessionManager::decodeSessions(const QByteArray &data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    // Unparsable bytes or anything but a JSON array reject the whole value.
    if (!document.isArray())
        return std::nullopt;
    QList<StoredSession> sessions;
    for (const QJsonValue &value : document.array()) {
        const QJsonObject object = value.toObject();
        const QJsonValue start = object.value(QStringLiteral("st"));
        const QJsonValue duration = object.value(QStringLiteral("dn"));
        // One malformed element rejects the entire list rather than being skipped.
        if (!value.isObject() || !start.isDouble() || !duration.isDouble())
            return std::nullopt;
        // Checked before converting: a number beyond the integer range has no defined conversion.
        const double startMSecs = start.toDouble() * 1000.0;
        if (!std::isfinite(startMSecs) || std::abs(startMSecs) >= kMaxStoredMSecs)
            return std::nullopt;
        constexpr qint64 notAnInteger = std::numeric_limits<qint64>::min();
        // toInteger returns the fallback for non-integral numbers, so a duration such as 2.5 is
        // rejected; the fallback value itself is rejected too.
        const qint64 seconds = duration.toInteger(notAnInteger);
        if (seconds == notAnInteger)
            return std::nullopt;
        sessions.append(StoredSession{
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(startMSecs), QTimeZone::utc()), seconds});
    }
    return sessions;
}

SessionStatistics SessionManager::statistics() const
{
    SessionStatistics statistics;
    statistics.firstSessionDate = firstSessionDate();
    statistics.averageSessionSeconds = averageSessionSeconds();
    statistics.distinctDaysUsed = distinctDaysUsed();
    statistics.distinctDaysUsedLastMonth = distinctDaysUsedLastMonth();
    statistics.totalSessionsCount = totalSessionsCount();
    statistics.previousSessionSeconds = previousSessionSeconds();
    return statistics;
}
