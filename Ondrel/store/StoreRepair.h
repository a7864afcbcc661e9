#pragma once

#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class QSqlDatabase;
class StoreFiles;

// A damaged history file: found by a check, set aside as it was found, and the rows that can
// still be read carried into the fresh history that takes its place. What the store's clips in
// memory make of it (which of them are lost, what is saved again) is the store's.
//
// Owns: nothing but the path of the file; every connection it opens is its own and closed
// before it returns.
// Threads: quickCheck on any thread (a worker: it reads the whole file); the rest on the store's
// (main) thread, with every other connection to the damaged file closed first.
// Failure: each is logged here; a row that cannot be read loses only itself.
class StoreRepair
{
public:
    // `files` outlives the repair.
    StoreRepair(const QString &storeFilePath, StoreFiles &files);
    StoreRepair(const StoreRepair &) = delete;
    StoreRepair &operator=(const StoreRepair &) = delete;

    // Sets the file aside for inspection or recovery as "<file>.broken-<yyyyMMdd-HHmmss>", its
    // -wal and -shm beside it; the name it has now. None when the file cannot be renamed
    // (logged): it stays where it is.
    std::optional<QString> moveAside();
    // Copies every row of the damaged file at `damagedPath` that can still be read into the
    // ClipItem table of `to`, in one transaction, row by row; the keys carried (none when the
    // transaction fails). `name`: a prefix for the connection it reads with.
    static QSet<qint64> carryReadableRows(const QString &damagedPath, QSqlDatabase &to, const QString &name);

    enum CheckOutcome { CheckSound, CheckDamaged, CheckUnfinished, CheckFailed };
    // How long the check at start may read: a very large history is checked only in part.
    static constexpr int quickCheckMs = 5000;
    // PRAGMA quick_check on a read-only connection of its own, ending early once `stop` is set
    // or quickCheckMs ran out; `detail` tells what was found or why it failed.
    static CheckOutcome quickCheck(const QString &path, const std::shared_ptr<std::atomic<bool>> &stop,
                                   QString *detail);

private:
    const QString m_storeFilePath;
    StoreFiles &m_files;
};
