#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantList>

#include <functional>

class QSqlDatabase;
class QSqlError;

// Writes one large row at a time on a thread and connection of its own, so a copy of many
// megabytes is stored without holding the main thread for the write. The store keeps the
// row's object; this only carries the values to the file.
class StoreWriter : public QObject
{
    Q_OBJECT
public:
    // opened: runs on the writer's thread each time its connection is opened (test seams).
    // busyTimeoutMs: how long one write waits for another program's lock; 0 for the store's own.
    explicit StoreWriter(const QString &storeFilePath, std::function<void(QSqlDatabase &db)> opened = {},
                         int busyTimeoutMs = 0, QObject *parent = nullptr);
    // Waits for a write in progress: the row then is in the file, whatever the caller does.
    ~StoreWriter() override;

    struct Result {
        qint64 key = 0; // the new row's key; 0 when the write failed
        QString error;  // why it failed
        int sqliteCode = 0;
    };
    // Inserts one ClipItem row in a transaction of its own. `done` runs on this object's thread
    // once the row is committed or the write has failed; never when the writer is gone first.
    void insert(QStringList columns, QVariantList values, std::function<void(const Result &)> done);
    // Runs `work` on the writer's thread inside a transaction of its own, committed when it
    // returns true (else it sets the error); `done` as for insert (the key is 1 on success).
    using Work = std::function<bool(QSqlDatabase &db, QSqlError *error)>;
    void transact(Work work, std::function<void(const Result &)> done);
    // For the end of the process, where no event loop turns: waits until the work handed over
    // before this call is done and its `done` calls are posted to this object, or until the
    // deadline (false). The caller runs them with QCoreApplication::sendPostedEvents.
    bool drain(QDeadlineTimer deadline);
    // Work handed over whose `done` has not run yet.
    int workInHand() const { return m_inHand; }

private:
    // Runs job on the writer's thread, then done on this object's thread.
    void post(std::function<Result()> job, std::function<void(const Result &)> done);

    class Worker;
    QThread m_thread;
    Worker *m_worker = nullptr;
    int m_inHand = 0; // on the caller's thread
};
