#include "store/HeldClips.h"

#include "store/ClipQueries.h"
#include "store/ClipRow.h"
#include "store/DataStoreSchema.h"
#include "store/WriteHandoff.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QThreadPool>
#include <QUuid>

#include <algorithm>
#include <utility>

using namespace storeschema;

namespace
{

constexpr qsizetype kFreeElsewhereBytes = 1024 * 1024;
// "isSoftDeleted = 0" stays a literal so the partial history index applies.
const QString kVisible = QStringLiteral("isSoftDeleted = 0");
constexpr qint64 kRemoveElsewhereBytes = 1024 * 1024;

} // namespace

HeldClips::HeldClips(Host &host, ClipItem::Backing &backing, WriteHandoff &handoff, ClipQueries &queries,
                     QString connectionName, QString storeFilePath, int storedStartLength)
    : m_host(host), m_backing(backing), m_handoff(handoff), m_queries(queries),
      m_connectionName(std::move(connectionName)), m_storeFilePath(std::move(storeFilePath)),
      m_storedStartLength(storedStartLength)
{
}

void HeldClips::detachAll()
{
    // Objects that outlive the store become plain detached records, complete in memory.
    for (const std::weak_ptr<ClipItem> &weak : std::as_const(m_objects)) {
        if (const ClipItemPtr item = weak.lock()) {
            for (quint32 bit = 1; bit != 0 && bit <= ClipItem::LazyAttributes; bit <<= 1) {
                if (bit & ClipItem::LazyAttributes)
                    item->ensureLoaded(ClipItem::Attribute(bit));
            }
            item->m_store = nullptr;
            item->m_unloaded = 0;
        }
    }
    for (const ClipItemPtr &item : std::as_const(m_pending) + std::as_const(m_handoff.inWriter())) {
        item->m_store = nullptr;
        item->m_isPending = false;
    }
    m_objects.clear();
    m_pending.clear();
}

ClipItemPtr HeldClips::createItem()
{
    auto item = std::make_shared<ClipItem>();
    item->m_store = &m_backing;
    item->m_isPending = true;
    m_pending.append(item);
    item->setId(QUuid::createUuid());
    return item;
}

void HeldClips::noteChanged(ClipItem &item)
{
    if (item.m_isPending)
        return;
    item.m_isPending = true;
    m_pending.append(item.shared_from_this());
}

bool HeldClips::save()
{
    if (m_pending.isEmpty())
        return true;
    QString error;
    if (!m_host.isLoaded()) {
        m_handoff.boundWaitingClips();
        if (m_pending.isEmpty())
            return false; // the clips dropped were logged; nothing waits
        error = m_host.loadError() + QStringLiteral(" (kept in memory until the history opens)");
    } else if (m_host.isReadOnly()) {
        // Nothing can be written in this session: holding the changes would only grow memory.
        const QList<ClipItemPtr> pending = std::exchange(m_pending, {});
        for (const ClipItemPtr &item : pending) {
            item->m_isPending = false;
            if (item->m_storeKey == 0)
                dropNewItem(item, QStringLiteral("the history is read-only"));
            else
                item->m_changed = 0;
        }
        return false;
    } else if (m_handoff.hasWriter() && m_handoff.isWriterBusy()) {
        // A write here would wait for the writer's lock; it follows the writer instead.
        m_handoff.deferSave();
        return true;
    } else {
        m_handoff.clearDeferred();
        const bool saved = writePending(&error) || saveOneByOne(&error);
        m_handoff.noteRoomAgain();
        if (saved) {
            m_handoff.noteLockGone();
            return true;
        }
        if (m_lastWriteCode == SqliteBusy && m_handoff.hasWriter() && !m_handoff.isFinishing()) {
            // Another program holds the file's lock, and this connection does not wait for it:
            // the changes wait in the overlay, and the writer waits for the lock instead.
            m_handoff.deferSave();
            m_handoff.waitForLock();
            return true;
        }
    }
    qCCritical(lcDataStore, "CoreData save error: %s", qUtf8Printable(error));
    return false;
}

void HeldClips::forgetDeletedPending()
{
    m_pending.removeIf([](const ClipItemPtr &item) {
        if (!item->m_isDeleted)
            return false;
        item->m_isPending = false;
        return true;
    });
}

// ClipRow::heldBytes() and releaseLoaded() name the large values one by one: a new one must join both.
static_assert(ClipItem::ReleasedAttributes == (ClipItem::PlainTextAttr | ClipItem::ContentDataAttr |
                                               ClipItem::RichTextDataAttr | ClipItem::RichHtmlDataAttr),
              "a large value is missing from ClipRow::heldBytes() or releaseLoaded()");

// After a failed save on a full disk: each clip in its own transaction, so one clip too big
// for the free space does not hold back every later copy.
bool HeldClips::saveOneByOne(QString *error)
{
    if (m_lastWriteCode != SqliteFull)
        return false;
    const QList<ClipItemPtr> pending = std::exchange(m_pending, {});
    QList<ClipItemPtr> kept; // for the next save
    QList<ClipItemPtr> full; // of those, what the disk had no room for
    bool allSaved = true;
    for (const ClipItemPtr &item : pending) {
        item->m_isPending = false;
        if (item->m_isDeleted)
            continue;
        m_pending = {item};
        QString itemError;
        if (writePending(&itemError))
            continue;
        m_pending.clear();
        allSaved = false;
        if (item->m_storeKey == 0 && m_lastWriteCode != SqliteFull) {
            dropNewItem(item, itemError);
            continue;
        }
        // A change of a stored clip is small and stays pending; a new clip the disk has no room
        // for waits in memory too, within the bound of boundWaitingClips.
        item->m_isPending = true;
        kept.append(item);
        if (m_lastWriteCode == SqliteFull)
            full.append(item);
        *error = itemError;
    }
    m_pending = kept;
    for (const ClipItemPtr &item : std::as_const(full))
        m_handoff.waitForRoom(item, *error);
    return allSaved;
}

bool HeldClips::writePending(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    m_lastWriteCode = 0;
    Transaction transaction(db);
    if (!transaction.isActive()) {
        *error = transaction.errorText();
        m_lastWriteCode = sqliteCode(db.lastError());
        m_host.noteError(db.lastError());
        return false;
    }
    QList<std::pair<ClipItem *, qint64>> inserted;
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        if (item->m_isDeleted)
            continue;
        qint64 key = 0;
        if (!writeItem(*item, &key, error))
            return false;
        if (key != 0)
            inserted.append({item.get(), key});
    }
    if (!transaction.commit()) {
        *error = transaction.errorText();
        m_lastWriteCode = sqliteCode(transaction.lastError());
        m_host.noteError(transaction.lastError());
        return false;
    }
    // Only now that the rows are durable do the objects take their keys.
    for (const auto &[item, key] : std::as_const(inserted)) {
        item->m_storeKey = key;
        m_objects.insert(key, item->weak_from_this());
    }
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        item->m_changed = 0;
        item->m_isPending = false;
        scheduleRelease(*item); // written: the large values can be read back when needed
    }
    m_pending.clear();
    m_host.requestCheckpoint();
    return true;
}

bool HeldClips::writeItem(ClipItem &item, qint64 *insertedKey, QString *error)
{
    const bool isNew = item.m_storeKey == 0;
    QStringList columns;
    QVariantList values;
    ClipRow::values(item, m_storedStartLength, &columns, &values);
    if (columns.isEmpty())
        return true;

    // Column names come from the fixed table (kStoredColumns); every value is bound.
    QString sql;
    if (isNew) {
        QStringList marks;
        marks.fill(QStringLiteral("?"), columns.size());
        sql = QStringLiteral("INSERT INTO ClipItem (%1) VALUES (%2)")
                  .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    } else {
        sql = QStringLiteral("UPDATE ClipItem SET %1 = ? WHERE pk = ?").arg(columns.join(QStringLiteral(" = ?, ")));
        values.append(item.m_storeKey);
    }
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.prepare(sql) ||
        (std::for_each(values.cbegin(), values.cend(), [&query](const QVariant &value) { query.addBindValue(value); }),
         !query.exec())) {
        *error = query.lastError().text();
        m_lastWriteCode = sqliteCode(query.lastError());
        m_host.noteError(query.lastError());
        return false;
    }
    if (isNew)
        *insertedKey = query.lastInsertId().toLongLong();
    return true;
}

void HeldClips::scheduleRelease(const ClipItem &item)
{
    m_releaseQueue.append(std::const_pointer_cast<ClipItem>(item.shared_from_this()));
    if (m_releaseScheduled)
        return;
    m_releaseScheduled = true;
    m_host.perform([this] { releaseLoaded(); });
}

// Lets go of the large values read or written during the last turn; a holder of a clip keeps
// only its small attributes, and the next read loads the value again.
void HeldClips::releaseLoaded()
{
    m_releaseScheduled = false;
    const QList<std::weak_ptr<ClipItem>> queue = std::exchange(m_releaseQueue, {});
    // Megabytes are handed back to the system on another thread: unmapping them here could
    // wait on the memory work of the capture threads.
    QList<QByteArray> bytes;
    QList<QString> texts;
    qsizetype held = 0;
    for (const std::weak_ptr<ClipItem> &weak : queue) {
        const ClipItemPtr item = weak.lock();
        if (!item || !m_host.holds(*item) || item->m_isDeleted || item->m_storeKey == 0)
            continue;
        const quint32 keep = item->m_unloaded | item->m_changed;
        for (auto [attribute, value] : {std::pair{ClipItem::ContentDataAttr, &item->m_contentData},
                                        std::pair{ClipItem::RichTextDataAttr, &item->m_richTextData},
                                        std::pair{ClipItem::RichHtmlDataAttr, &item->m_richHtmlData}}) {
            if (keep & attribute)
                continue;
            if (*value) {
                held += (*value)->size();
                bytes.append(std::move(**value));
            }
            value->reset();
            item->m_unloaded |= attribute;
        }
        // A short text is what lists read anyway.
        if (!(keep & ClipItem::PlainTextAttr) && item->m_plainText &&
            item->m_plainText->size() > ClipItem::previewLength) {
            item->m_plainTextPreview = previewValue(item->m_plainText).toString();
            held += item->m_plainText->size() * 2;
            texts.append(std::move(*item->m_plainText));
            item->m_plainText.reset();
            item->m_unloaded |= ClipItem::PlainTextAttr;
        }
    }
    if (held >= kFreeElsewhereBytes)
        QThreadPool::globalInstance()->start([bytes = std::move(bytes), texts = std::move(texts)] {});
}

void HeldClips::loadAttribute(const ClipItem &item, ClipItem::Attribute attribute)
{
    if (!m_host.isLoaded())
        return;
    const StoredColumn *column = valueColumn(attribute);
    if (!column || !column->lazy)
        return;
    if (column->released)
        ++m_largeValueLoads;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!execBound(query, QStringLiteral("SELECT %1 FROM ClipItem WHERE pk = ?").arg(QLatin1String(column->name)),
                   {item.m_storeKey}) ||
        !query.next()) {
        m_host.noteError(query.lastError());
        return;
    }
    // Lazy values are mutable caches of the object; loading one changes nothing it stands for.
    ClipRow::assignStored(const_cast<ClipItem &>(item), attribute, query.value(0));
    if (column->released)
        scheduleRelease(item);
}

void HeldClips::forgetExpired(qint64 storeKey)
{
    const auto it = m_objects.constFind(storeKey);
    if (it != m_objects.cend() && it->expired())
        m_objects.erase(it);
}

MediaJanitor::Files HeldClips::mediaOf(const ClipItem &item)
{
    MediaJanitor::Files files;
    if (item.m_thumbnailPath)
        files.thumbnails.insert(*item.m_thumbnailPath);
    if (item.m_linkImagePath)
        files.linkImages.insert(*item.m_linkImagePath);
    return files;
}

void HeldClips::dropNewItem(const ClipItemPtr &item, const QString &why, bool rowRemovedLater)
{
    qCCritical(lcDataStore, "Dropped a new clip of %lld bytes (%s): %s",
               static_cast<long long>(ClipRow::heldBytes(*item)),
               qUtf8Printable(item->m_contentType.value_or(QStringLiteral("text"))), qUtf8Printable(why));
    item->m_isDeleted = true;
    item->m_changed = 0;
    item->m_unloaded = 0;
    item->m_store = nullptr;
    if (!rowRemovedLater)
        m_host.removeMedia(mediaOf(*item));
}

bool HeldClips::removeRows(const QString &where, const QVariantList &values, QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    Transaction transaction(db);
    QSqlQuery query(db);
    MediaJanitor::Files media;
    if (!transaction.isActive() || !MediaJanitor::removeRowsTakingFiles(query, where, values, &media) ||
        !transaction.commit()) {
        *error = query.lastError().isValid() ? query.lastError().text() : transaction.errorText();
        m_lastWriteCode = sqliteCode(query.lastError().isValid() ? query.lastError() : transaction.lastError());
        m_host.noteError(query.lastError().isValid() ? query.lastError() : transaction.lastError());
        return false;
    }
    m_host.removeMedia(std::move(media));
    return true;
}

void HeldClips::forgetRemoved(const QList<qint64> &keys)
{
    ++m_removals;
    for (qint64 key : keys) {
        const ClipItemPtr item = m_objects.take(key).lock();
        if (!item)
            continue;
        // Detached for good: later writes are ignored and nothing loads from the row again.
        item->m_isDeleted = true;
        item->m_changed = 0;
        item->m_unloaded = 0;
        item->m_store = nullptr;
    }
    forgetDeletedPending();
}

bool HeldClips::deleteAllUnpinned()
{
    // A copy made before the purge must not outlive it, however far its storing got.
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        if (item->m_storeKey == 0 && !item->m_isPinned && !item->m_isDeleted)
            dropNewItem(item, QStringLiteral("the history was purged before it could be stored"));
    }
    forgetDeletedPending();
    const QVariantList idsInWriter = m_handoff.purgeInWriter();
    return deleteStoredUnpinned(idsInWriter);
}

bool HeldClips::deleteStoredUnpinned(const QVariantList &idsInWriter)
{
    const QString unpinned = QStringLiteral("isPinned = 0");
    bool removed = false;
    if (const auto keys = m_queries.keysWhere(unpinned, {})) {
        // On the main connection a removal would wait for the writer's write, and a large one
        // reads every page it frees.
        if (m_handoff.hasWriter() && !m_host.isReadOnly() &&
            (m_handoff.isWriterBusy() || !idsInWriter.isEmpty() ||
             m_queries.removedBytes(unpinned, {}) >= kRemoveElsewhereBytes)) {
            if (!keys->isEmpty() || !idsInWriter.isEmpty())
                m_handoff.removeInWriter(*keys, idsInWriter);
        } else {
            QString error;
            // A failed removal is not reported; the save and the recount still run.
            removed = removeRows(unpinned, {}, &error);
            if (removed)
                forgetRemoved(*keys);
            else if (m_lastWriteCode == SqliteBusy && m_handoff.hasWriter() && !m_handoff.isFinishing() &&
                     !keys->isEmpty())
                m_handoff.removeInWriter(*keys, {}); // the writer waits for another program's lock instead
        }
    }
    save();
    m_host.refreshItemCount();
    return removed;
}

void HeldClips::enforceMaxItems(int maxItems)
{
    // Everything beyond the newest N unpinned visible clips.
    const auto keys = m_queries.keysWhere(
        QStringLiteral("isPinned = 0 AND %1").arg(kVisible), {},
        QStringLiteral("ORDER BY lastUsedAt DESC, createdAt DESC LIMIT -1 OFFSET %1").arg(maxItems), true);
    if (!keys || keys->isEmpty())
        return;
    QStringList marks;
    marks.fill(QStringLiteral("?"), keys->size());
    QVariantList values;
    for (qint64 key : *keys)
        values.append(key);
    const QString where = QStringLiteral("pk IN (%1)").arg(marks.join(QLatin1Char(',')));
    // Removing a long clip reads all its pages, and a removal beside a busy writer would wait
    // for it: the writer does it while every query here already leaves the rows out.
    if (m_handoff.hasWriter() && !m_host.isReadOnly() &&
        (m_handoff.isWriterBusy() || m_queries.removedBytes(where, values) >= kRemoveElsewhereBytes)) {
        m_handoff.removeInWriter(*keys, {});
        return;
    }
    QString error;
    if (!removeRows(where, values, &error)) {
        if (m_lastWriteCode == SqliteBusy && m_handoff.hasWriter() && !m_handoff.isFinishing())
            m_handoff.removeInWriter(*keys, {}); // the writer waits for another program's lock instead
        else
            qCCritical(lcDataStore, "CoreData save error: %s", qUtf8Printable(error));
        return;
    }
    forgetRemoved(*keys);
    save();
}

bool HeldClips::storesUnpinnedClips()
{
    if (!m_host.isLoaded())
        return QFileInfo::exists(m_storeFilePath);
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.exec(QStringLiteral("SELECT EXISTS (SELECT 1 FROM main.ClipItem WHERE isPinned = 0)")) || !query.next())
        return true;
    return query.value(0).toBool();
}
