#pragma once

#include "store/DataStore.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QThread>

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
