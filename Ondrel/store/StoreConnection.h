#pragma once

#include "store/ClipItem.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QSqlDatabase;
class QSqlError;
class QTimer;
class StoreCheckpointer;
class StoreFiles;
class StoreWriter;

// The life of the store's main connection: the open (a file for writing, read-only, or a history
// in memory), the 30 s retry while it cannot open, the checkpointer and the start of the writer,
// the quick check at start, and damage met later, which sets the file aside and carries what can
// still be read into a fresh one. Owns the connection (by the store's name, handed in), the
// retry timer, the checkpointer and the state they tell of (open, read-only, in memory, why not,
// damaged, the file's generation). The clips, the writer and the searcher stay the store's,
// reached through Host.
//
// Main thread only; the quick check reads on a worker and comes back by a queued call. Failure:
// each is logged; a file that cannot be used never stops the program: it is moved aside, left
// alone for a history in memory, opened read-only, or tried again every 30 s.
class StoreConnection : public QObject
{
    Q_OBJECT
public:
    // The store, as the open and the repair need the rest of it; called on the main thread.
    class Host
    {
    public:
        // The writer of a file opened for writing; stopped before the file is set aside.
        virtual void startWriter(std::unique_ptr<StoreWriter> writer) = 0;
        virtual void stopWriter() = 0;
        virtual bool isWriterBusy() const = 0;
        // The changes laid over the file for the writer no longer wait.
        virtual void clearDeferred() = 0;
        // Stops the search in hand and closes the searcher's connection to the file.
        virtual void releaseSearcher() = 0;
        // The clips in memory by row key.
        virtual QHash<qint64, std::weak_ptr<ClipItem>> &identityMap() = 0;
        // Detaches the held clips of rows the fresh history lacks.
        virtual void forgetRemoved(const QList<qint64> &keys) = 0;
        // Writes the pending changes.
        virtual bool save() = 0;
        virtual void refreshItemCount() = 0;
        // Runs the block on a later turn of the main loop.
        virtual void perform(std::function<void()> block) = 0;
        // What the 30 s retry runs: the open, or the clips the full disk had no room for.
        virtual void retryOpen() = 0;
        // The history opened late, before the clips that waited are written.
        virtual void announceOpenedLate() = 0;
        // The writer is idle (also once a repair is done).
        virtual void announceWriterIdle() = 0;

    protected:
        Host() = default;
        ~Host() = default;
        Host(const Host &) = delete;
        Host &operator=(const Host &) = delete;
    };

    // files: sets a damaged file aside; outlives this. mediaDirectoryPath: where an upgrade's
    // moved thumbnails are removed from once it is committed.
    StoreConnection(Host &host, StoreFiles &files, QString connectionName, QString storeFilePath,
                    QString mediaDirectoryPath, int schemaVersion, QObject *parent = nullptr);
    ~StoreConnection() override;

    // Opens the history; on failure the retry starts.
    void open();
    // The open tried again: the history opened late is announced and its waiting clips saved.
    void openLate();
    // The connection closes (the store's end; the checkpointer stopped first).
    void close();

    bool isLoaded() const { return m_loaded; }
    bool isReadOnly() const { return m_readOnly; }
    bool isInMemory() const { return m_inMemory; }
    // Why the file could not be opened, while it is not.
    const QString &loadError() const { return m_loadError; }
    // Raised when a repair replaces the file: rows read before may be gone.
    quint64 fileGeneration() const { return m_fileGeneration; }
    // Set at the store's end: work that reads the file (the quick check, the media's) stops.
    const std::shared_ptr<std::atomic<bool>> &checkStop() const { return m_checkStop; }

    // Something was written: the log may go back into the file.
    void requestCheckpoint();
    void stopCheckpointer();
    // The writer has nothing in hand: a damaged file is repaired now, else the store hears of it.
    void writerWentIdle();
    // Starts the 30 s retry unless it runs; `on` false stops it.
    void retryLater(bool on);
    // A failed statement: a damaged file is repaired on a later turn, once the writer is idle.
    void noteError(const QSqlError &error);
    void noteDamage(int sqliteCode, const QString &detail);

private:
    enum class OpenOutcome { Opened, ReadOnly, InMemory, Failed };
    OpenOutcome openFile(bool readOnly, QString *error);
    bool openInMemory(QString *error);
    void dropConnection();
    void startCheckpointer(QSqlDatabase &db);
    void startWriting(); // the checkpointer and the writer of a file opened for writing
    void repairDamagedFile();
    // A quick check of the whole file at start, on a worker connection and bounded in time:
    // damage in pages no query reads is repaired as damage met while running.
    void startQuickCheck();
    void quickCheckDone(quint64 fileGeneration, int outcome, const QString &detail);

    Host &m_host;
    StoreFiles &m_files;
    const QString m_connectionName;
    const QString m_storeFilePath;
    const QString m_mediaDirectoryPath;
    const int m_schemaVersion;
    bool m_loaded = false;
    bool m_readOnly = false;
    bool m_inMemory = false;
    QString m_loadError;
    QTimer *m_retryTimer = nullptr;
    QStringList m_thumbnailsMoved; // shared thumbnail names handed to their owner by a migration
    std::unique_ptr<StoreCheckpointer> m_checkpointer; // the log goes back into the file off the main thread
    bool m_damaged = false;                            // met a damaged file; repaired when the writer is idle
    quint64 m_fileGeneration = 0;                      // raised when a repair replaces the file
    std::shared_ptr<std::atomic<bool>> m_checkStop = std::make_shared<std::atomic<bool>>(false);
};
