#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

class QObject;
class QThreadPool;

// Long values of stored clips read off the main thread, for the views that show them whole: a
// text or picture of many megabytes never holds the main thread.
//
// Owns: nothing that outlives a read. Each read opens a connection of its own to the history
// file for that read alone, so a file set aside or opened anew meanwhile is never held.
// Threads: every method on the store's (main) thread; the reads run one after another on
// `pool`, and `done` runs later on the main thread while `context` lives.
// Failure: a read that fails is logged and answers none (values: an empty list).
class StoreReader
{
public:
    // `pool` runs one task at a time and outlives the reader; `startLength`: the characters of a
    // long text that the file keeps apart (plainTextStart).
    StoreReader(QThreadPool &pool, int startLength);
    StoreReader(const StoreReader &) = delete;
    StoreReader &operator=(const StoreReader &) = delete;

    // At most `maxChars` characters of the row's text; `whole`: they are all of it.
    void readTextStart(QObject *context, const QString &path, qint64 key, int maxChars,
                       std::function<void(const std::optional<QString> &start, bool whole)> done);
    // The row's content bytes.
    void readContentData(QObject *context, const QString &path, qint64 key,
                         std::function<void(const std::optional<QByteArray> &data)> done);
    // The values of those columns of the row, in order, converted on the worker.
    void readColumns(QObject *context, const QString &path, qint64 key, const QStringList &columns,
                     std::function<void(const QVariantList &values)> done);
    // Drops the reads not begun: no one waits for them any more.
    void dropQueued();

private:
    QThreadPool &m_pool;
    const int m_startLength;
};
