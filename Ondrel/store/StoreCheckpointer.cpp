/*
 * Runs passive write-ahead-log checkpoints on a low-priority thread of their own. The constructor
 * moves a Worker onto that thread. request() queues at most one pending call to it. The Worker
 * opens its own connection on first use and keeps it. A failed open is remembered, and each later
 * request reports it through a queued unavailable(). The destructor sets m_ending so that queued
 * calls do nothing, closes the connection on the worker thread, then stops the thread and deletes
 * the Worker.
 */
#include "store/StoreCheckpointer.h"

#include "store/DataStoreSchema.h"
#include "store/StoreTestHooks.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

class StoreCheckpointer::Worker : public QObject {
public:
    Worker(QString path, QString connectionName) : m_path(std::move(path)), m_connectionName(std::move(connectionName))
    {
    }

    // False when the connection cannot be had.
    bool checkpoint()
    {
        // Once the open has failed it is never tried again: each request reports failure without
        // touching the file.
        if (m_failed)
            return false;
        if (!m_connection) {
            auto connection = std::make_unique<storeschema::OwnConnection>(m_connectionName);
            if (const std::optional<QSqlError> failure = connection->open(m_path)) {
                qCWarning(lcDataStore, "The history's log cannot be checkpointed in the background: %s",
                          qUtf8Printable(failure->text()));
                m_failed = true;
                return false;
            }
            m_connection = std::move(connection);
        }
        QSqlQuery query(m_connection->db());
        // Passive: never waits for the main connection, which may be writing.
        if (!query.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")))
            qCDebug(lcDataStore, "Background checkpoint: %s", qUtf8Printable(query.lastError().text()));
        // A failed checkpoint statement is only logged at debug level and still returns true,
        // since the connection itself opened.
        return true;
    }

    void close() { m_connection.reset(); }

private:
    QString m_path;
    QString m_connectionName;
    std::unique_ptr<storeschema::OwnConnection> m_connection;
    bool m_failed = false;
};

StoreCheckpointer::StoreCheckpointer(const QString &storeFilePath, QObject *parent)
    : QObject(parent), m_worker(new Worker(storeFilePath, storeschema::OwnConnection::nextName(QStringLiteral("checkpoint"))))
{
    // Done before start() so that the Worker's queued calls run on m_thread. The Worker is created
    // without a parent, as moveToThread requires.
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("Store checkpoint"));
    m_thread.start(QThread::LowPriority);
}

StoreCheckpointer::~StoreCheckpointer()
{
    // Set first so that any request already queued behind the close returns without checkpointing.
    m_ending = true;
    // The connection is closed on the thread that opened it.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

void StoreCheckpointer::request()
{
    // exchange returns the old value, so a call already queued and not yet started absorbs this
    // one. The queued call clears the flag as its first step, so a request made while a checkpoint
    // runs queues one more.
    if (m_pending.exchange(true))
        return;
    QMetaObject::invokeMethod(m_worker, [this] {
        m_pending = false;
        if (m_ending)
            return;
        if (!m_worker->checkpoint())
            QMetaObject::invokeMethod(this, [this] { Q_EMIT unavailable(); }, Qt::QueuedConnection);
        if (const auto &checkpointed = storeTestHooks().checkpointed)
            checkpointed();
    }, Qt::QueuedConnection);
}
