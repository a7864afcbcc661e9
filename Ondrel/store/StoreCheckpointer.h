#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>

// Copies the history's write-ahead log back into its file on a thread and connection of its
// own, so a save on the main thread never pays for that copy (SQLite would otherwise do it
// inside the commit that fills the log: tens of milliseconds after a large clip).
class StoreCheckpointer : public QObject {
    Q_OBJECT
public:
    explicit StoreCheckpointer(const QString &storeFilePath, QObject *parent = nullptr);
    // Waits for a checkpoint in progress (the file is local; no other program is waited on);
    // requests not yet started are dropped.
    ~StoreCheckpointer() override;

    // Any thread. Requests made while one is pending run as one.
    void request();

Q_SIGNALS:
    // The checkpointer's connection could not be opened: the store must checkpoint itself.
    void unavailable();

private:
    class Worker;
    QThread m_thread;
    Worker *m_worker = nullptr;
    std::atomic<bool> m_pending{false};
    std::atomic<bool> m_ending{false};
};
