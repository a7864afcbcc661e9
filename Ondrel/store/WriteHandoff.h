#pragma once

#include "store/ClipItem.h"
#include "store/MediaJanitor.h"
#include "store/StoreWriter.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform
{
class Clock;
} // namespace platform

// What the store hands to its writer, and what waits for it: new clips, appends, text updates,
// changes of large rows and removals go to StoreWriter's thread; the changes saved meanwhile wait
// in a temporary table of the main connection that every query lays over the file (source(),
// live()); new clips the full disk has no room for wait in memory, within a bound; another
// program's lock on the file is waited out on the writer. Owns the writer and that state; the
// clips, the identity map and the main connection's saves stay with the store, reached through
// Host.
//
// Main thread only, every method and every callback: the writer's ends come back to it as
// queued calls on the writer's object. A write that fails is never lost silently: a busy file is
// tried again on the writer (logged once), a full disk keeps the clip in memory (logged), any
// other failure falls back to the main connection's save (logged), and what is still not
// stored at quit is logged by finishWrites.
class WriteHandoff
{
public:
    // The store that owns the hand-offs, as they need it; called on the main thread.
    class Host
    {
    public:
        // The clips changed or created and not yet saved, in change order.
        virtual QList<ClipItemPtr> &pendingClips() = 0;
        // The clips in memory by row key.
        virtual QHash<qint64, std::weak_ptr<ClipItem>> &identityMap() = 0;
        // The record is one of this store's.
        virtual bool holds(const ClipItem &item) const = 0;
        virtual bool isLoaded() const = 0;
        virtual bool isReadOnly() const = 0;
        virtual bool isInMemory() const = 0;
        // Writes the pending changes on the main connection (or defers them behind the writer).
        virtual bool save() = 0;
        // Runs the block on a later turn of the main loop.
        virtual void perform(std::function<void()> block) = 0;
        using HtmlJoin = std::function<std::optional<QByteArray>(const QByteArray &storedHtml)>;
        virtual void appendText(const ClipItemPtr &item, const QString &text, const HtmlJoin &joinHtml) = 0;
        virtual void updateText(const ClipItemPtr &item, const QString &text) = 0;
        // A new clip that will not be stored: logged and detached; its files go unless the
        // removal of its row takes them.
        virtual void dropNewItem(const ClipItemPtr &item, const QString &why, bool rowRemovedLater) = 0;
        // A write's outcome: damage of the file is repaired once the writer is idle.
        virtual void noteDamage(int sqliteCode, const QString &detail) = 0;
        // Written: its large values may be let go.
        virtual void scheduleRelease(const ClipItem &item) = 0;
        // Removes rows on the main connection, and the files they named.
        virtual bool removeRows(const QString &where, const QVariantList &values, QString *error) = 0;
        virtual void removeMedia(MediaJanitor::Files files) = 0;
        // Drops the deleted clips from the pending ones.
        virtual void forgetDeletedPending() = 0;
        // Detaches the held clips of removed rows.
        virtual void forgetRemoved(const QList<qint64> &keys) = 0;
        // Something was written: the log may go back into the file.
        virtual void requestCheckpoint() = 0;
        // A clip's values changed under its holders.
        virtual void noteClipsChanged() = 0;
        // The writer has nothing in hand and nothing waits behind it.
        virtual void writerWentIdle() = 0;
        // Starts the 30 s retry unless it runs; `on` false stops it.
        virtual void retryLater(bool on) = 0;
        // At quit: waits for the picture files at most `milliseconds`.
        virtual void finishMedia(int milliseconds) = 0;

    protected:
        Host() = default;
        ~Host() = default;
        Host(const Host &) = delete;
        Host &operator=(const Host &) = delete;
    };

    using HtmlJoin = Host::HtmlJoin;
    struct TextForms {
        QByteArray utf8;
        QByteArray foldedUtf8;
    };
    static constexpr std::chrono::milliseconds quitBound{5000};

    // connectionName: the store's main connection, where the waiting changes are laid over the
    // file. storedStartLength: how much of a long text the file keeps apart.
    WriteHandoff(Host &host, platform::Clock &clock, QString connectionName, QString storeFilePath,
                 int storedStartLength);
    ~WriteHandoff();

    // The writer of a file opened for writing; none (stopWriter) where no writer can serve. Its
    // end waits for the write in progress; the ends of what it had in hand never run.
    void startWriter(std::unique_ptr<StoreWriter> writer);
    void stopWriter();
    bool hasWriter() const { return bool(m_writer); }

    // DataStore's operations of the same names: see there.
    void saveInBackground(const ClipItemPtr &item, std::function<void()> done,
                          const std::optional<QString> &foldedText = std::nullopt);
    void saveInBackground(const ClipItemPtr &item, std::function<void()> done, const TextForms &text);
    void appendTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done,
                                HtmlJoin joinHtml);
    void saveChangesInBackground(const QList<ClipItemPtr> &items);
    void updateTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done);
    bool finishWrites(QDeadlineTimer deadline);
    bool waitsInMemory(const ClipItemPtr &item) const;
    int backgroundWrites() const { return int(m_inWriter.size()); }
    bool isWriterBusy() const { return !m_inWriter.isEmpty() || !m_removing.isEmpty() || m_waitingForLock; }
    // The process ends: the main thread may wait for the file now, and a busy file is not tried again.
    bool isFinishing() const { return m_finishing; }

    // Clips handed to the writer, not yet stored.
    const QList<ClipItemPtr> &inWriter() const { return m_inWriter; }
    // The writer removes that row: queries leave it out.
    bool isRemoving(qint64 key) const { return m_removing.contains(key); }
    // A new clip listed in the laid-over table under a key of its own.
    bool listsUnsaved(const ClipItem &item) const { return m_unsavedKeys.contains(&item); }
    // The new clips in the writer's hands that are not favourites, marked so that their rows go
    // once written: their ids (for the removal queued behind them).
    QVariantList purgeInWriter();

    // Saves wait for the writer: the pending changes are laid over the file (a temporary table of
    // the main connection; without it, logged, queries do not see them meanwhile).
    void deferSave();
    // The changes no longer wait: the laid-over table is emptied.
    void clearDeferred();
    bool saveDeferred() const { return m_saveDeferred; }
    // What queries read: the table, or, while a save waits for the writer, the table with the
    // waiting changes laid over it. `folded`: with the search's folded columns, which the
    // laid-over table reads whole for every row (megabytes for a long text); only a search needs them.
    QString source(bool smallColumnsOnly = false, bool folded = true) const;
    bool isLaidOver() const { return m_overlay; }
    // `where` narrowed to rows that are not being removed by the writer; adds its values.
    QString live(const QString &where, QVariantList *values) const;
    // Removes the rows and the rows of the clips with those ids on the writer's thread, after
    // what it has in hand; queries leave the rows out meanwhile.
    void removeInWriter(const QList<qint64> &keys, const QVariantList &ids);

    // Another program holds the file's write lock: the writer waits for it (with its busy
    // timeout, again and again), and the changes wait in the laid-over table until then.
    void waitForLock();
    void noteLockHeld(const QString &detail);
    // Hands a new clip's row to the writer; while another program holds the lock past the
    // writer's wait, handAgain hands it over anew.
    void insertOnWriter(const ClipItemPtr &item, QStringList columns, QVariantList values, std::function<void()> done,
                        std::function<void(std::function<void()>)> handAgain);
    void noteLockGone();
    // Drops the new clips waiting for the history (to open, or for room) beyond what memory may
    // hold for them.
    void boundWaitingClips();
    // A new clip the full disk has no room for: it waits in memory with the others, and the
    // retry saves until there is room.
    void waitForRoom(const ClipItemPtr &item, const QString &detail);
    bool waitsForRoom() const { return !m_waitingForRoom.isEmpty(); }
    // Forgets the clips that no longer wait (written or dropped); names the end of a full disk.
    void noteRoomAgain();

private:
    void queueRemoval(const QList<qint64> &keys, const QString &where, const QVariantList &values);
    void setBusyTimeout(int milliseconds);
    void backgroundWriteEnded(const ClipItemPtr &item, quint32 written, const StoreWriter::Result &result);
    // Runs a transaction on the writer with the clip held back from saves until it ends.
    void transactHeld(const ClipItemPtr &item, StoreWriter::Work work,
                      std::function<void(const StoreWriter::Result &)> then);
    void noteChangedAgain(const ClipItemPtr &item);
    void writerMayBeIdle();

    Host &m_host;
    platform::Clock &m_clock;
    const QString m_connectionName;
    const QString m_storeFilePath;
    const int m_storedStartLength;
    std::unique_ptr<StoreWriter> m_writer;
    QList<ClipItemPtr> m_inWriter;                 // handed to the writer, not yet stored
    QSet<qint64> m_removing;                       // rows the writer is removing
    bool m_saveDeferred = false;                   // pending changes wait for the writer
    bool m_overlay = false;                        // they are in the temporary table queries read
    bool m_waitingForLock = false;                 // the writer waits for another program's lock
    bool m_lockNamed = false;                      // that lock is in the log
    QList<ClipItemPtr> m_waitingForRoom;           // clips the full disk had no room for
    bool m_roomNamed = false;                      // the full disk is in the log
    qint64 m_roomWritten = 0;                      // clips written since, that waited for room
    bool m_finishing = false;                      // the process ends: the main thread may wait now
    QHash<const ClipItem *, qint64> m_unsavedKeys; // new clips in that table, by their keys there
    QSet<const ClipItem *> m_purgedInWriter;       // in the writer's hands when the history was purged
    QList<qint64> m_removedAfterWrite;             // their rows, removed by the writer next
};
