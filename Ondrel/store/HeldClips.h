#pragma once

#include "store/ClipItem.h"
#include "store/MediaJanitor.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>

class ClipQueries;
class QSqlError;
class WriteHandoff;

// The clips held on the store's main connection. Owns the identity map (one object per stored
// row), the changes and new clips waiting for the next save and their save in one transaction,
// the large values read from the file on demand and let go again on the next turn, and the
// removals of rows on the main connection (the purge of unpinned clips, the trim to the
// history's size), which detach the objects of the removed rows. The connection's state, the
// writer (WriteHandoff), the queries (ClipQueries) and the picture files stay the store's,
// reached through Host.
//
// Main thread only. Failure: a failed save is logged and keeps the changes pending for the next
// one (on a full disk clip by clip, new clips in memory within WriteHandoff's bound), but a
// read-only history drops them, each new clip with a log line; another program's lock hands the
// save or removal to the writer; a failed statement goes to Host::noteError (damage met is
// repaired later); a failed lazy read leaves the value absent.
class HeldClips
{
public:
    // The store that holds the clips, as they need it; called on the main thread.
    class Host
    {
    public:
        virtual bool isLoaded() const = 0;
        virtual bool isReadOnly() const = 0;
        // Why the file could not be opened, while it is not.
        virtual const QString &loadError() const = 0;
        // A failed statement: a damaged file is repaired on a later turn.
        virtual void noteError(const QSqlError &error) = 0;
        // Something was written: the log may go back into the file.
        virtual void requestCheckpoint() = 0;
        // Runs the block on a later turn of the main loop.
        virtual void perform(std::function<void()> block) = 0;
        // The record is one of this store's.
        virtual bool holds(const ClipItem &item) const = 0;
        // Counts now and publishes one main-loop turn later.
        virtual void refreshItemCount() = 0;
        // Removes the files once no row and no clip names them.
        virtual void removeMedia(MediaJanitor::Files files) = 0;

    protected:
        Host() = default;
        ~Host() = default;
        Host(const Host &) = delete;
        Host &operator=(const Host &) = delete;
    };

    // backing: what the records made here reach their store through. connectionName: the main
    // connection. storeFilePath: the history file. storedStartLength: how much of a long text
    // the file keeps apart.
    HeldClips(Host &host, ClipItem::Backing &backing, WriteHandoff &handoff, ClipQueries &queries,
              QString connectionName, QString storeFilePath, int storedStartLength);
    HeldClips(const HeldClips &) = delete;
    HeldClips &operator=(const HeldClips &) = delete;

    // DataStore's operations of the same names: see there.
    ClipItemPtr createItem();
    bool save();
    bool deleteAllUnpinned();
    bool deleteStoredUnpinned(const QVariantList &idsInWriter);
    // maxItems: the history's size (effectiveMaxItems).
    void enforceMaxItems(int maxItems);
    bool storesUnpinnedClips();
    int largeValueLoads() const { return m_largeValueLoads; }
    // Raised by every removal of rows: a worker's rows may be gone.
    quint64 removalCount() const { return m_removals; }

    // The clips changed or created and not yet saved, in change order.
    QList<ClipItemPtr> &pendingClips() { return m_pending; }
    // The clips in memory by row key.
    QHash<qint64, std::weak_ptr<ClipItem>> &identityMap() { return m_objects; }

    // What a record asks of its store (ClipItem::Backing), but the store's own count of changes.
    void noteChanged(ClipItem &item);
    void loadAttribute(const ClipItem &item, ClipItem::Attribute attribute);
    void forgetExpired(qint64 storeKey);
    // Written or read: its large values are let go on the next turn.
    void scheduleRelease(const ClipItem &item);

    // A new clip that will not be stored: logged and detached. rowRemovedLater: its row exists
    // and is being removed; the removal takes its files.
    void dropNewItem(const ClipItemPtr &item, const QString &why, bool rowRemovedLater = false);
    // Removes rows on the main connection, and the files they named.
    bool removeRows(const QString &where, const QVariantList &values, QString *error);
    // Detaches the held clips of removed rows.
    void forgetRemoved(const QList<qint64> &keys);
    // Drops the deleted clips from the pending ones.
    void forgetDeletedPending();

    // The store goes away: every held clip becomes a plain record, complete in memory.
    void detachAll();

private:
    static MediaJanitor::Files mediaOf(const ClipItem &item);
    void releaseLoaded();
    bool saveOneByOne(QString *error);
    bool writePending(QString *error);
    bool writeItem(ClipItem &item, qint64 *insertedKey, QString *error);

    Host &m_host;
    ClipItem::Backing &m_backing;
    WriteHandoff &m_handoff;
    ClipQueries &m_queries;
    const QString m_connectionName;
    const QString m_storeFilePath;
    const int m_storedStartLength;
    int m_lastWriteCode = 0; // SQLite code of the last failed write
    int m_largeValueLoads = 0;
    quint64 m_removals = 0; // raised by every removal of rows: a worker's rows may be gone

    QHash<qint64, std::weak_ptr<ClipItem>> m_objects; // identity map by row key
    QList<ClipItemPtr> m_pending;                     // changed or created, in change order
    QList<std::weak_ptr<ClipItem>> m_releaseQueue;    // loaded large values to let go
    bool m_releaseScheduled = false;
};
