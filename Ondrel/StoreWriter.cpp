#include "StoreWriter.h"

#include "DataStoreSchema.h"

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace storeschema;

namespace
{

QString nextWriterName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("com.morvane.DataStore.writer.%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

class StoreWriter::Worker : public QObject
{
public:
    Worker(QString path, QString connectionName, std::function<void(QSqlDatabase &)> opened)
        : m_path(std::move(path)), m_connectionName(std::move(connectionName)), m_opened(std::move(opened))
    {
    }

    Result insert(const QStringList &columns, const QVariantList &values)
    {
        qint64 key = 0;
        Result result = transact([&](QSqlDatabase &db, QSqlError *error) {
            QSqlQuery query(db);
            QStringList marks;
            marks.fill(QStringLiteral("?"), columns.size());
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
        if (result.key != 0)
            result.key = key;
        return result;
    }

    Result transact(const Work &work)
    {
        Result result;
        if (!open(&result))
            return result;
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        {
            Transaction transaction(db);
            QSqlError error;
            if (transaction.isActive() && work(db, &error) && transaction.commit()) {
                result.key = 1;
            } else {
                if (!error.isValid())
                    error = db.lastError();
                result.error = error.isValid() ? error.text() : transaction.errorText();
                result.sqliteCode = sqliteCode(error);
            }
        }
        // The pages of a large row would otherwise stay in this connection's cache, and the
        // freed cache in this thread's heap.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA shrink_memory"));
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        return result;
    }

    void close()
    {
        if (m_open) {
            QSqlDatabase::database(m_connectionName, false).close();
            m_open = false;
        }
        QSqlDatabase::removeDatabase(m_connectionName);
    }

private:
    bool open(Result *result)
    {
        if (m_open)
            return true;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(m_path);
        bool ok = db.open();
        if (ok && m_opened)
            m_opened(db);
        QSqlQuery query(db);
        // Per connection: the same durability and log limit as the store's own connection.
        ok = ok && query.exec(QStringLiteral("PRAGMA synchronous = NORMAL")) &&
             query.exec(QStringLiteral("PRAGMA journal_size_limit = %1").arg(kWalSizeLimit)) &&
             query.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(kBusyTimeoutMs)) &&
             query.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
        if (!ok) {
            const QSqlError error = query.lastError().isValid() ? query.lastError() : db.lastError();
            result->error = error.text();
            result->sqliteCode = sqliteCode(error);
            query = QSqlQuery();
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            return false;
        }
        m_open = true;
        return true;
    }

    QString m_path;
    QString m_connectionName;
    std::function<void(QSqlDatabase &)> m_opened;
    bool m_open = false;
};

StoreWriter::StoreWriter(const QString &storeFilePath, std::function<void(QSqlDatabase &db)> opened, QObject *parent)
    : QObject(parent), m_worker(new Worker(storeFilePath, nextWriterName(), std::move(opened)))
{
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("Store writer"));
    m_thread.start();
}

StoreWriter::~StoreWriter()
{
    // Runs after any write already queued; the connection is closed on the thread that opened it.
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

void StoreWriter::transact(Work work, std::function<void(const Result &)> done)
{
    QMetaObject::invokeMethod(
        m_worker,
        [this, work = std::move(work), done = std::move(done)]() mutable {
            const Result result = m_worker->transact(work);
            work = nullptr; // what it holds goes here, not on the main thread
            QMetaObject::invokeMethod(
                this, [result, done = std::move(done)] { done(result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void StoreWriter::insert(QStringList columns, QVariantList values, std::function<void(const Result &)> done)
{
    QMetaObject::invokeMethod(
        m_worker,
        [this, columns = std::move(columns), values = std::move(values), done = std::move(done)]() mutable {
            const Result result = m_worker->insert(columns, values);
            values.clear(); // the large values go here, not on the main thread
            QMetaObject::invokeMethod(
                this, [result, done = std::move(done)] { done(result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
