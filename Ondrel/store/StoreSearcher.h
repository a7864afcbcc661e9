#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QThreadPool;

// The panel's searches, read on a connection of their own to the history file on the one thread
// of `pool`, so a search never holds the main thread or waits behind a long value being read.
//
// Owns: the serial of the latest search and the stop of the search in hand. The connection and
// the statements kept on it belong to the pool's thread: kept from one search to the next while
// they read the same file (a connection opened anew reads the schema again, which cost more than
// a short search), closed by release() or when that thread ends.
// Threads: every method on the store's (main) thread; `answered` runs there too.
// Failure: a statement that fails is logged on the searcher's thread and its rows are none; its
// connection is not kept.
class StoreSearcher
{
public:
    struct Statement {
        QString sql;
        QVariantList values; // bound in order
    };
    using Rows = QList<QVariantList>;
    enum class Outcome {
        Read,   // every statement ran; a failed one has no rows
        Stopped // stopped by stopInHand() before it read all: no rows
    };
    using Answered = std::function<void(Outcome outcome, const QList<std::optional<Rows>> &rows)>;

    // `pool` runs one task at a time and outlives this searcher; `store` tells this store's file
    // from another's at the same path.
    StoreSearcher(QThreadPool &pool, quint64 store);
    // Stops the search in hand and release()s.
    ~StoreSearcher();
    StoreSearcher(const StoreSearcher &) = delete;
    StoreSearcher &operator=(const StoreSearcher &) = delete;

    // Runs `statements` in order on the file at `path` as it is in `generation`; `answered` runs
    // later on the main thread while `context` lives, with the rows of each. Supersedes every
    // search before it: one not yet answered stops at the next row it reads and never answers.
    void search(QObject *context, const QString &path, quint64 generation, QList<Statement> statements,
                Answered answered);
    // Stops the search in hand, and any queued, at the next row they read: they answer Stopped.
    // Before the file is set aside.
    void stopInHand();
    // Closes the searcher's connection to the file, waiting up to releaseWait for the search in
    // hand (the main thread waits here): before the file is set aside or the main connection
    // closes as the last one. Past the wait it closes once that search ends.
    void release();

    // How long release() waits.
    static constexpr int releaseWaitMs = 1000;

private:
    struct Serials;
    QThreadPool &m_pool;
    const quint64 m_store;
    std::shared_ptr<Serials> m_serials;
    bool m_held = false; // the pool's thread may hold a connection to the file
};
