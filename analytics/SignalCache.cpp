/*
 * Holds signal bodies waiting for upload in a deque under a shared mutex, capped at 10000 by
 * dropping the oldest. The previous run's file is read once and deleted, and its bodies go ahead
 * of anything pushed meanwhile; m_loaded and a condition variable let backupCache and
 * waitUntilLoaded wait for that read. backupCache writes everything not yet uploaded to the file
 * and moves the written bodies to m_backedUp, so a second backup rewrites them along with anything
 * new.
 */
#include "SignalCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUrl>

#include <mutex>

namespace {
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
}

SignalCache::SignalCache(std::optional<LogHandler> logHandler, const QString &cacheFilePath, Reading reading)
    : m_logHandler(std::move(logHandler))
    , m_cacheFilePath(cacheFilePath)
    , m_loaded(cacheFilePath.isEmpty())
    , m_loadStarted(m_loaded)
{
    if (!m_loaded && reading == Reading::atOnce)
        loadCachedSignals();
}

QString SignalCache::cacheFileURL() const
{
    return QUrl::fromLocalFile(m_cacheFilePath).toString();
}

void SignalCache::trimLocked()
{
    // With 10005 bodies the excess is 5, and the five at the front, the oldest, are erased.
    const auto excess = static_cast<qsizetype>(m_cachedSignals.size()) - maximumNumberOfCachedSignals;
    if (excess <= 0)
        return;
    m_cachedSignals.erase(m_cachedSignals.begin(), m_cachedSignals.begin() + excess);
    tavlin::log(m_logHandler, LogHandler::LogLevel::error, [&] {
        return QStringLiteral("Telemetry cache full: dropped the %1 oldest signals").arg(excess);
    });
}

void SignalCache::push(SignalPostBody body)
{
    std::unique_lock lock(m_mutex);
    m_cachedSignals.push_back(std::move(body));
    trimLocked();
}

void SignalCache::pushAll(const QList<SignalPostBody> &bodies)
{
    std::unique_lock lock(m_mutex);
    m_cachedSignals.insert(m_cachedSignals.end(), bodies.begin(), bodies.end());
    trimLocked();
}

QList<SignalPostBody> SignalCache::pop()
{
    std::unique_lock lock(m_mutex);
    // At most 100 per call, taken from the front, so uploads go oldest first.
    const auto n = std::min<qsizetype>(static_cast<qsizetype>(m_cachedSignals.size()), maximumNumberOfSignalsToPopAtOnce);
    QList<SignalPostBody> result;
    result.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        result.append(std::move(m_cachedSignals.front()));
        m_cachedSignals.pop_front();
    }
    return result;
}

int SignalCache::count() const
{
    std::shared_lock lock(m_mutex);
    return static_cast<int>(m_cachedSignals.size());
}

bool SignalCache::backupCache()
{
    if (m_cacheFilePath.isEmpty())
        return false;
    std::unique_lock lock(m_mutex);
    // Written before the read ends, the file would lose what the read has not taken yet.
    m_loadedChanged.wait(lock, [this] { return m_loaded; });
    // Nothing new since the last successful backup, and the file already holds m_backedUp.
    if (m_backedUpOnce && m_cachedSignals.empty())
        return true;
    QJsonArray array;
    for (const SignalPostBody &body : std::as_const(m_backedUp))
        array.append(body.toCacheJson());
    // One body that cannot be encoded fails the whole backup before the file is touched, leaving
    // the cache as it was.
    for (const SignalPostBody &body : m_cachedSignals) {
        if (!body.isEncodable())
            return false;
        array.append(body.toCacheJson());
    }
    const QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Compact);

    const QFileInfo info(m_cacheFilePath);
    QDir().mkpath(info.absolutePath());
    if (!info.exists()) {
        // Created empty and private first: the atomic write keeps the permissions of the file it replaces.
        QFile placeholder(m_cacheFilePath);
        if (placeholder.open(QIODevice::WriteOnly))
            placeholder.setPermissions(kOwnerOnly);
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the earlier file whole.
    QSaveFile file(m_cacheFilePath);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    if (!written) {
        tavlin::log(m_logHandler, LogHandler::LogLevel::error, [] { return QStringLiteral("Error saving Telemetry cache"); });
        return false;
    }
    QFile::setPermissions(m_cacheFilePath, kOwnerOnly);
    const int total = static_cast<int>(array.size());
    tavlin::log(m_logHandler, LogHandler::LogLevel::info, [&] {
        return QStringLiteral("Saved Telemetry cache %1 bytes of %2 signals").arg(bytes.size()).arg(total);
    });
    // Written bodies move to m_backedUp rather than being dropped: a later backup rewrites the
    // file from scratch and must include them.
    for (SignalPostBody &body : m_cachedSignals)
        m_backedUp.append(std::move(body));
    m_cachedSignals.clear();
    m_backedUpOnce = true;
    return true;
}

void SignalCache::loadCachedSignals()
{
    // exchange lets one caller through; later calls return at once, even while that read is
    // running, so waiting is left to waitUntilLoaded.
    if (m_loadStarted.exchange(true))
        return;
    // The file is read without the mutex held, so pushes and pops carry on meanwhile.
    std::deque<SignalPostBody> decoded = readCacheFile();
    std::unique_lock lock(m_mutex);
    // What was pushed while the file was read is newer than everything in it.
    decoded.insert(decoded.end(), std::make_move_iterator(m_cachedSignals.begin()),
                   std::make_move_iterator(m_cachedSignals.end()));
    m_cachedSignals = std::move(decoded);
    // Trimmed again because file contents plus new pushes can pass the cap.
    trimLocked();
    m_loaded = true;
    lock.unlock();
    // Notified after unlocking; waiters recheck m_loaded under the lock.
    m_loadedChanged.notify_all();
}

void SignalCache::waitUntilLoaded() const
{
    std::shared_lock lock(m_mutex);
    m_loadedChanged.wait(lock, [this] { return m_loaded; });
}

std::deque<SignalPostBody> SignalCache::readCacheFile() const
{
    tavlin::log(m_logHandler, LogHandler::LogLevel::info,
                [&] { return QStringLiteral("Loading Telemetry cache from: ") + cacheFileURL(); });
    QFile file(m_cacheFilePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    file.close();
    // Removed once read, whether or not its contents parse, so the same file is never read at a
    // later start.
    file.remove();

    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    std::deque<SignalPostBody> decoded;
    bool valid = document.isArray();
    const QJsonArray array = document.array();
    // Stops at the first element that is not a decodable object; everything decoded so far is then
    // discarded.
    for (qsizetype i = 0; valid && i < array.size(); ++i) {
        auto body = array.at(i).isObject() ? SignalPostBody::fromCacheJson(array.at(i).toObject()) : std::nullopt;
        if (body)
            decoded.push_back(std::move(*body));
        else
            valid = false;
    }
    if (!valid) {
        tavlin::log(m_logHandler, LogHandler::LogLevel::info,
                    [] { return QStringLiteral("Discarded an unreadable Telemetry cache file"); });
        return {};
    }
    tavlin::log(m_logHandler, LogHandler::LogLevel::info,
                [&] { return QStringLiteral("Loaded %1 signals").arg(decoded.size()); });
    return decoded;
}
