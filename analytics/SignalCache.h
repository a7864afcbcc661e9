#pragma once

#include "LogHandler.h"
#include "SignalPostBody.h"

#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>

// Signal bodies waiting for upload, oldest first. Safe to call from any thread.
class SignalCache {
public:
    static constexpr int maximumNumberOfSignalsToPopAtOnce = 100;
    // Beyond this the oldest bodies are dropped, so an endpoint that is down for weeks cannot
    // grow memory and the cache file without bound.
    static constexpr int maximumNumberOfCachedSignals = 10000;

    enum class Reading {
        atOnce,   // the constructor reads the previous run's file
        byCaller, // the owner calls loadCachedSignals(), on a thread of its choice
    };

    // cacheFilePath empty: a memory-only cache that never touches a file.
    // Otherwise the previous run's file is read back and deleted, as `reading` says.
    SignalCache(std::optional<LogHandler> logHandler, const QString &cacheFilePath, Reading reading = Reading::atOnce);

    void push(SignalPostBody body);
    void pushAll(const QList<SignalPostBody> &bodies);
    QList<SignalPostBody> pop();
    int count() const;
    // Writes every waiting body (plus those saved by an earlier backup of this process) to the
    // cache file atomically, readable by the user alone; on success the cache is emptied. When
    // nothing came since an earlier backup, the file already holds it all and is not written.
    // Waits for a read of the previous run's file that is under way.
    bool backupCache();
    // Reads the previous run's file and deletes it, once. Bodies pushed before it ends stay,
    // behind the file's. Any thread.
    void loadCachedSignals();
    // Returns once the previous run's file has been read (at once for Reading::atOnce).
    void waitUntilLoaded() const;
    QString cacheFileURL() const;

    static QString cacheFileName() { return QStringLiteral("telemetrysignalcache"); }

private:
    std::deque<SignalPostBody> readCacheFile() const;
    void trimLocked();

    std::optional<LogHandler> m_logHandler;
    QString m_cacheFilePath;
    mutable std::shared_mutex m_mutex;
    std::deque<SignalPostBody> m_cachedSignals;
    bool m_loaded = false;
    std::atomic<bool> m_loadStarted{false};
    mutable std::condition_variable_any m_loadedChanged;
    bool m_backedUpOnce = false;
    // What an earlier backup of this process wrote: a second backup (the quit hook runs after
    // the application's own quit handler, or the other way round) must not lose it.
    QList<SignalPostBody> m_backedUp;
};
