#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QSqlDatabase;

// Seams of the store for failures a test cannot make for real: a full disk, a folder that root
// may write, a worker caught at a chosen point. Set from the main thread while no store runs;
// read on any thread.
struct StoreTestHooks {
    std::function<void(QSqlDatabase &db)> connectionOpened; // each time the file is opened
    std::function<bool(const QString &path)> isWritable;
    int writerBusyTimeoutMs = 0; // how long the writer waits for another program's lock; 0: as usual
    int newFilePageSize = 0;     // the page size a new history file is made with; 0: as usual
    // On the media worker, once it knows which files of removed clips no row names, before it
    // removes them.
    std::function<void()> mediaDecided = {};
    // Each time a search reads a long text of a row to match it: the search text, folded.
    std::function<void(const QByteArray &part)> storedTextRead = {};
    // On the checkpointer's thread, each time it has served a request (whether or not the log
    // could be copied back).
    std::function<void()> checkpointed = {};
};

void setStoreTestHooks(StoreTestHooks hooks);
const StoreTestHooks &storeTestHooks();
