#include "StoreCheckpointer.h"

#include "DataStoreSchema.h"

#include <QAtomicInteger>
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
        if (m_failed)
            return false;
        if (!m_open) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
            db.setDatabaseName(m_path);
            if (!db.open()) {
                qCWarning(lcDataStore, "The history's log cannot be checkpointed in the background: %s",
                          qUtf8Printable(db.lastError().text()));
                m_failed = true;
                return false;
            }
            m_open = true;
        }
        QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
        // Passive: never waits for the main connection, which may be writing.
        if (!query.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")))
            qCDebug(lcDataStore, "Background checkpoint: %s", qUtf8Printable(query.lastError().text()));
        return true;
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
    QString m_path;
    QString m_connectionName;
    bool m_open = false;
    bool m_failed = false;
};

namespace {

QString nextCheckpointerName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("com.morvane.DataStore.checkpoint.%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

StoreCheckpointer::StoreCheckpointer(const QString &storeFilePath, QObject *parent)
    : QObject(parent), m_worker(new Worker(storeFilePath, nextCheckpointerName()))
{
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("Store checkpoint"));
    m_thread.start(QThread::LowPriority);
}

StoreCheckpointer::~StoreCheckpointer()
{
    // The connection is closed on the thread that opened it.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

void StoreCheckpointer::request()
{
    if (m_pending.exchange(true))
        return;
    QMetaObject::invokeMethod(m_worker, [this] {
        m_pending = false;
        if (!m_worker->checkpoint())
            QMetaObject::invokeMethod(this, [this] { Q_EMIT unavailable(); }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}
