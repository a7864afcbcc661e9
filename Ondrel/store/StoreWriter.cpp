/*
 * Runs every write on a worker object that lives on its own thread, with one connection opened
 * there on first use and kept until the destructor closes it. insert and transact wrap their work
 * in a job that post queues to the worker. The worker takes queued jobs one at a time, in order,
 * and posts each result back to this object, where the in-hand count drops and `done` runs. Every
 * transaction, committed or not, is followed by freeing the connection's cache and the thread's
 * heap.
 */
#include "store/StoreWriter.h"

#include "store/DataStoreSchema.h"

#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <climits>
#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace storeschema;

class StoreWriter::Worker : public QObject
{
public:
    Worker(QString path, QString connectionName, std::function<void(QSqlDatabase &)> opened, int busyTimeoutMs)
        : m_path(std::move(path)), m_connectionName(std::move(connectionName)), m_opened(std::move(opened)),
          m_busyTimeoutMs(busyTimeoutMs)
    {
    }

    // Builds the INSERT from the given column names, with the mark bindMark gives for each value,
    // and runs it through transact.
    Result insert(const QStringList &columns, const QVariantList &values)
    {
        qint64 key = 0;
        Result result = transact([&](QSqlDatabase &db, QSqlError *error) {
            QSqlQuery query(db);
            QStringList marks;
            for (qsizetype i = 0; i < columns.size(); ++i)
                marks.append(bindMark(columns.at(i), values.at(i)));
            // Column names come from the store's fixed table; every value is bound.
            const QString sql = QStringLiteral("INSERT INTO ClipItem (%1) VALUES (%2)")
                                    .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
            bool ok = query.prepare(sql);
            if (ok) {
                for (const QVariant &value : values)
                    query.addBindValue(value);
                ok = query.exec();
            }
            if (!ok) {
                *error = query.lastError();
                return false;
            }
            key = query.lastInsertId().toLongLong();
            return true;
        });
        // transact sets the key to 1 only after the commit, so the row's key replaces it only for
        // a committed row; a failed write keeps 0.
        if (result.key != 0)
            result.key = key;
        return result;
    }

    // Commits only when the transaction began and `work` returned true; key 1 then marks success
    // for callers that need no row key.
    Result transact(const Work &work)
    {
        Result result;
        if (!open(&result))
            return result;
        QSqlDatabase &db = m_connection->db();
        {
            Transaction transaction(db);
            QSqlError error;
            if (transaction.isActive() && work(db, &error) && transaction.commit()) {
                result.key = 1;
            } else {
                // `work` may fail without setting an error, and the begin or the commit may fail
                // on their own: the transaction's error then gives the reason.
                if (!error.isValid())
                    error = transaction.lastError();
                result.error = error.isValid() ? error.text() : transaction.errorText();
                result.sqliteCode = sqliteCode(error);
            }
        }
        // The pages of a large row would otherwise stay in this connection's cache, and the
        // freed cache in this thread's heap.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA shrink_memory"));
#ifdef __GLIBC__
        // Hands freed heap memory back to the system, where glibc provides it.
        malloc_trim(0);
#endif
        return result;
    }

    // Reached only through the destructor's blocking call, so it runs after every job queued
    // before it.
    void close() { m_connection.reset(); }

private:
    // Opens once and keeps the connection. A failed open keeps nothing, so the next job tries
    // again; `result` gets the reason and its SQLite code.
    bool open(Result *result)
    {
        if (m_connection)
            return true;
        auto connection = std::make_unique<OwnConnection>(m_connectionName);
        // Per connection: the same durability and log limit as the store's own connection.
        const std::optional<QSqlError> failure = connection->open(
            m_path, {.readOnly = false,
                     .opened = m_opened,
                     .pragmas = {QStringLiteral("PRAGMA synchronous = NORMAL"),
                                 QStringLiteral("PRAGMA journal_size_limit = %1").arg(kWalSizeLimit),
                                 QStringLiteral("PRAGMA busy_timeout = %1").arg(m_busyTimeoutMs),
                                 QStringLiteral("PRAGMA wal_autocheckpoint = 0")}});
        if (failure) {
            result->error = failure->text();
            result->sqliteCode = sqliteCode(*failure);
            return false;
        }
        m_connection = std::move(connection);
        return true;
    }

    QString m_path;
    QString m_connectionName;
    std::function<void(QSqlDatabase &)> m_opened;
    // The caller's timeout when positive, else kBusyTimeoutMs.
    int m_busyTimeoutMs;
    // Null until the first job opens it, and again after close.
    std::unique_ptr<OwnConnection> m_connection;
};

// A busy timeout of 0 or less falls back to kBusyTimeoutMs: 0 gives kBusyTimeoutMs, 250 gives 250.
StoreWriter::StoreWriter(const QString &storeFilePath, std::function<void(QSqlDatabase &db)> opened,
                         int busyTimeoutMs, QObject *parent)
    : QObject(parent), m_worker(new Worker(storeFilePath, OwnConnection::nextName(QStringLiteral("writer")),
                                           std::move(opened), busyTimeoutMs > 0 ? busyTimeoutMs : kBusyTimeoutMs))
{
    // The worker has no parent, which moveToThread requires; its queued calls then run on
    // m_thread.
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("Store writer"));
    m_thread.start();
}

// Because the worker takes queued calls in order, the blocking call returns only after earlier
// jobs. quit and wait then stop the thread, so the worker can be deleted here. Results those jobs
// posted back are dropped along with this object.
StoreWriter::~StoreWriter()
{
    // Runs after any write already queued; the connection is closed on the thread that opened it.
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

// m_inHand counts a job from here until its `done` has run; both the increment and the decrement
// happen on this object's thread.
void StoreWriter::post(std::function<Result()> job, std::function<void(const Result &)> done)
{
    ++m_inHand;
    QMetaObject::invokeMethod(
        m_worker,
        [this, job = std::move(job), done = std::move(done)]() mutable {
            const Result result = job();
            job = nullptr; // what it holds (the large values) goes here, not on the main thread
            // `this` is still alive here, since the destructor waits for every queued job before
            // it goes.
            QMetaObject::invokeMethod(
                this,
                [this, result, done = std::move(done)] {
                    --m_inHand;
                    done(result);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void StoreWriter::transact(Work work, std::function<void(const Result &)> done)
{
    // Only the worker pointer is captured, so the job touches nothing of this object on the
    // writer's thread.
    post([worker = m_worker, work = std::move(work)] { return worker->transact(work); }, std::move(done));
}

void StoreWriter::insert(QStringList columns, QVariantList values, std::function<void(const Result &)> done)
{
    post([worker = m_worker, columns = std::move(columns), values = std::move(values)] { return worker->insert(columns, values); },
         std::move(done));
}

// Queues a marker behind every job handed over so far; once it runs, those jobs have ended and
// posted their results. The semaphore is shared, so a marker that runs after a timed-out wait
// still has one to release.
bool StoreWriter::drain(QDeadlineTimer deadline)
{
    auto reached = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(m_worker, [reached] { reached->release(); }, Qt::QueuedConnection);
    // A forever deadline waits without end (-1). Otherwise the remaining time is clamped into int
    // range: 2500 ms left waits 2500 ms, and an expired deadline gives 0, which only checks.
    return reached->tryAcquire(1, deadline.isForever() ? -1 : int(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX)));
}
