#include "store/StoreSearcher.h"

#include "store/DataStoreSchema.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThreadPool>

#include <sqlite3.h>

using namespace storeschema;

struct StoreSearcher::Serials {
    std::atomic<quint64> latest{0};      // the search answered next; earlier ones are given up
    std::atomic<quint64> stoppedUpTo{0}; // searches up to this one stop and answer Stopped
};

namespace
{

// The searcher's connection, kept from one search to the next while they read the same file.
// Only the searcher's thread touches it; it closes when that thread ends.
struct HeldConnection {
    QString path;
    quint64 store = 0;
    quint64 generation = 0;
    std::unique_ptr<OwnConnection> connection;
    // Prepared on `connection` (declared after it: gone before it). A typed key runs the
    // statement of the key before with other values, and preparing it again cost half the search.
    QHash<QString, QSqlQuery> statements;

    void close()
    {
        statements.clear();
        connection.reset();
    }
};
thread_local HeldConnection t_held;

// Statements kept for the searcher's connection: the forms of a search and its narrowing.
constexpr qsizetype kStatementsKept = 16;

// The statement on the held connection, prepared the first time; none where it cannot be
// prepared (`failure` tells why).
QSqlQuery *heldStatement(QSqlDatabase &db, const QString &sql, QSqlError *failure)
{
    QHash<QString, QSqlQuery> &kept = t_held.statements;
    if (const auto found = kept.find(sql); found != kept.end())
        return &*found;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        *failure = query.lastError();
        return nullptr;
    }
    if (kept.size() >= kStatementsKept)
        kept.clear();
    return &*kept.insert(sql, std::move(query));
}

// Runs a kept statement with these values in place of those of its last run.
bool runKept(QSqlQuery &query, const QVariantList &values)
{
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.exec();
}

// The held connection to the file of that store and generation, opened when needed; null where
// it cannot be opened (logged).
QSqlDatabase *heldConnection(const QString &path, quint64 store, quint64 generation)
{
    HeldConnection &held = t_held;
    if (held.connection &&
        (held.path != path || held.store != store || held.generation != generation || !held.connection->db().isOpen()))
        held.close();
    if (!held.connection) {
        auto connection = std::make_unique<OwnConnection>(OwnConnection::nextName(QStringLiteral("search")));
        if (const std::optional<QSqlError> failure = connection->open(path)) {
            qCWarning(lcDataStore, "A clip's value cannot be read in the background: %s",
                      qUtf8Printable(failure->text()));
            return nullptr;
        }
        // Closed after a repair moved the file aside, as the last connection it would copy the
        // log into the damaged file and delete the fresh file's -wal and -shm, which have its names.
        keepLogAtClose(connection->db());
        held = HeldConnection{path, store, generation, std::move(connection), {}};
    }
    return &held.connection->db();
}

// While it is set, a search given up for a newer one, or stopped, ends at the next row it reads
// instead of reading on through every long text, which the newer search would wait behind.
class StopWhenGivenUp
{
public:
    StopWhenGivenUp(QSqlDatabase &db, const std::atomic<quint64> &latest, const std::atomic<quint64> &stoppedUpTo,
                    quint64 serial)
        : m_sqlite(sqliteOf(db)), m_latest(latest), m_stoppedUpTo(stoppedUpTo), m_serial(serial)
    {
        // A long text is read and matched in one step: checked every few steps, a search given
        // up ends within a row.
        if (m_sqlite)
            sqlite3_progress_handler(m_sqlite, kSteps, &givenUp, this);
    }
    ~StopWhenGivenUp()
    {
        if (m_sqlite)
            sqlite3_progress_handler(m_sqlite, 0, nullptr, nullptr);
    }
    StopWhenGivenUp(const StopWhenGivenUp &) = delete;
    StopWhenGivenUp &operator=(const StopWhenGivenUp &) = delete;

    bool superseded() const { return m_latest.load() != m_serial; }
    bool stopped() const { return m_stoppedUpTo.load() >= m_serial; }

private:
    static constexpr int kSteps = 8;
    static int givenUp(void *self)
    {
        const auto *stop = static_cast<StopWhenGivenUp *>(self);
        return stop->superseded() || stop->stopped() ? 1 : 0;
    }

    sqlite3 *m_sqlite;
    const std::atomic<quint64> &m_latest;
    const std::atomic<quint64> &m_stoppedUpTo;
    const quint64 m_serial;
};

} // namespace

StoreSearcher::StoreSearcher(QThreadPool &pool, quint64 store)
    : m_pool(pool), m_store(store), m_serials(std::make_shared<Serials>())
{
}

StoreSearcher::~StoreSearcher()
{
    ++m_serials->latest; // no answer is awaited now: a search in hand stops at its next row
    release();
}

void StoreSearcher::search(QObject *context, const QString &path, quint64 generation, QList<Statement> statements,
                           Answered answered)
{
    const quint64 serial = ++m_serials->latest;
    m_held = true;
    m_pool.start([context = QPointer<QObject>(context), path, store = m_store, generation,
                  statements = std::move(statements), serial, serials = m_serials,
                  answered = std::move(answered)]() mutable {
        if (serials->latest.load() != serial)
            return; // superseded while it waited
        QList<std::optional<Rows>> rows;
        bool stopped = serials->stoppedUpTo.load() >= serial;
        if (!stopped) {
            QSqlDatabase *db = heldConnection(path, store, generation);
            QSqlError failure;
            if (db) {
                const StopWhenGivenUp stop(*db, serials->latest, serials->stoppedUpTo, serial);
                for (const Statement &statement : std::as_const(statements)) {
                    std::optional<Rows> read;
                    QSqlQuery *query = heldStatement(*db, statement.sql, &failure);
                    if (query && runKept(*query, statement.values)) {
                        Rows found;
                        const int columns = query->record().count();
                        while (query->next()) {
                            QVariantList row;
                            row.reserve(columns);
                            for (int i = 0; i < columns; ++i)
                                row.append(query->value(i));
                            found.append(std::move(row));
                        }
                        if (!query->lastError().isValid())
                            read = std::move(found);
                    }
                    if (query) {
                        if (query->lastError().isValid())
                            failure = query->lastError();
                        query->finish();
                    }
                    rows.append(std::move(read));
                }
                if (stop.superseded())
                    return; // its answer is dropped; the connection is sound
                stopped = stop.stopped();
            }
            if (stopped) {
                rows.clear();
            } else if (!db || failure.isValid()) {
                if (db)
                    qCWarning(lcDataStore, "The history cannot be searched in the background: %s",
                              qUtf8Printable(failure.text()));
                t_held.close();
            }
        }
        while (rows.size() < statements.size())
            rows.append(std::nullopt);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [context, serial, serials, stopped, rows = std::move(rows), answered = std::move(answered)] {
                if (context && serials->latest.load() == serial)
                    answered(stopped ? Outcome::Stopped : Outcome::Read, rows);
            },
            Qt::QueuedConnection);
    });
}

void StoreSearcher::stopInHand()
{
    m_serials->stoppedUpTo.store(m_serials->latest.load());
}

void StoreSearcher::release()
{
    if (!m_held)
        return;
    m_held = false;
    // After every search already queued; past the wait it closes once the search in hand ends.
    auto released = std::make_shared<QSemaphore>();
    m_pool.start([released] {
        t_held.close();
        released->release();
    });
    released->tryAcquire(1, releaseWaitMs);
}
