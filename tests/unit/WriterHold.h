#pragma once

#include "store/DataStore.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

#include <thread>

// Holds the store's writer at its first statement until release() or the end of the scope:
// what is in the writer's hands can then be looked at. Make it before the store.
class WriterHold {
public:
    WriterHold()
    {
        DataStore::setTestHooks({.connectionOpened =
                                     [this](QSqlDatabase &) {
                                         if (QThread::currentThread() != QCoreApplication::instance()->thread())
                                             m_mayGo.acquire();
                                     },
                                 .isWritable = {}});
    }
    ~WriterHold() { DataStore::setTestHooks({}); }
    WriterHold(const WriterHold &) = delete;
    WriterHold &operator=(const WriterHold &) = delete;

    void release() { m_mayGo.release(1000); }

private:
    QSemaphore m_mayGo;
};

// Another program's write transaction on a history file, on a thread of its own, from its
// construction until release() or `after` milliseconds.
class LockHolder {
public:
    explicit LockHolder(const QString &path, int after = -1)
        : m_thread([this, path, after] {
              const QString name = QStringLiteral("lock-holder-%1").arg(quintptr(this));
              {
                  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                  db.setDatabaseName(path);
                  m_held = db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"));
                  m_taken.release();
                  m_release.tryAcquire(1, after);
                  QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
                  db.close();
              }
              QSqlDatabase::removeDatabase(name);
          })
    {
        m_taken.acquire();
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool isHeld() const { return m_held; }
    void release()
    {
        if (!m_thread.joinable())
            return;
        m_release.release();
        m_thread.join();
    }

private:
    QSemaphore m_taken;
    QSemaphore m_release;
    bool m_held = false;
    std::thread m_thread;
};
