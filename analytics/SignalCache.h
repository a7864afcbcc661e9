#pragma once

#include "LogHandler.h"
#include "SignalPostBody.h"

#include <QList>
#include <QString>

#include <deque>
#include <optional>
#include <mutex>
#include <shared_mutex>

// Signal bodies waiting for upload, oldest first. Safe to call from any thread.
class SignalCache {
public:
    static constexpr int maximumNumberOfSignalsToPopAtOnce = 100;
    // Beyond this the oldest bodies are dropped, so an endpoint that is down for weeks cannot
    // grow memory and the cache file without bound.
    static constexpr int maximumNumberOfCachedSignals = 10000;

    // cacheFilePath empty: a memory-only cache that never touches a file.
    // Otherwise the previous run's file is read back and deleted here.
    SignalCache(std::optional<LogHandler> logHandler, const QString &cacheFilePath);

    void push(SignalPostBody body);
    void pushAll(const QList<SignalPostBody> &bodies);
    QList<SignalPostBody> pop();
    int count() const;
    // Writes every waiting body (plus those saved by an earlier backup of this process) to the
    // cache file atomically, readable by the user alone; on success the cache is emptied.
    bool backupCache();
    QString cacheFileURL() const;

    static QString cacheFileName() { return QStringLiteral("telemetrysignalcache"); }

private:
    void loadCachedSignals();
    void trimLocked();

    std::optional<LogHandler> m_logHandler;
    QString m_cacheFilePath;
    mutable std::shared_mutex m_mutex;
    std::deque<SignalPostBody> m_cachedSignals;
    // What an earlier backup of this process wrote: a second backup (the quit hook runs after
    // the application's own quit handler, or the other way round) must not lose it.
    QList<SignalPostBody> m_backedUp;
};
