#include "store/DataStore.h"

#include "store/ClipQueries.h"
#include "store/ClipRow.h"

#include "store/ContentHash.h"
#include "store/DataStoreSchema.h"
#include "store/StoreCheckpointer.h"
#include "store/StoreWriter.h"

#include "platform/Clock.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <utility>

using namespace storeschema;

namespace
{

// "isSoftDeleted = 0" stays a literal so the partial history index applies.
const QString kVisible = QStringLiteral("isSoftDeleted = 0");
constexpr qint64 kRemoveElsewhereBytes = 1024 * 1024;

} // namespace

void DataStore::loadAttribute(const ClipItem &item, ClipItem::Attribute attribute)
{
    if (!isLoaded())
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
        noteError(query.lastError());
        return;
    }
    // Lazy values are mutable caches of the object; loading one changes nothing it stands for.
    ClipRow::assignStored(const_cast<ClipItem &>(item), attribute, query.value(0));
    if (column->released)
        scheduleRelease(item);
}

void DataStore::forgetExpired(qint64 storeKey)
{
    const auto it = m_objects.constFind(storeKey);
    if (it != m_objects.cend() && it->expired())
        m_objects.erase(it);
}

bool DataStore::removeRows(const QString &where, const QVariantList &values, QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    Transaction transaction(db);
    QSqlQuery query(db);
    MediaFiles media;
    if (!transaction.isActive() || !MediaJanitor::removeRowsTakingFiles(query, where, values, &media) || !transaction.commit()) {
        *error = query.lastError().isValid() ? query.lastError().text() : transaction.errorText();
        m_lastWriteCode = sqliteCode(query.lastError().isValid() ? query.lastError() : transaction.lastError());
        noteError(query.lastError().isValid() ? query.lastError() : transaction.lastError());
        return false;
    }
    removeMedia(std::move(media));
    return true;
}

void DataStore::forgetRemoved(const QList<qint64> &keys)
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

bool DataStore::touchItem(const QString &hash)
{
    // Soft-deleted clips count too (touching one keeps it hidden), but a visible clip with the
    // same content is the one the user sees move up.
    const auto keys =
        m_queries->keysWhere(QStringLiteral("contentHash = ?"), {hash}, QStringLiteral("ORDER BY isSoftDeleted LIMIT 1"));
    if (!keys || keys->isEmpty())
        return false;
    const ClipItemPtr item = m_queries->itemWithKey(keys->first());
    if (!item)
        return false;
    item->setLastUsedAt(m_clock.now());
    saveChangesInBackground({item}); // a long clip copied again must not hold the main thread for its row
    return true;
}

void DataStore::updateOCRText(const ClipItemPtr &item, const QString &text)
{
    if (!item)
        return;
    item->setOcrText(text);
    save();
}

void DataStore::updateLinkPreview(const ClipItemPtr &item, const std::optional<QString> &title,
                                  const std::optional<QString> &domain, const std::optional<QString> &imageFileName)
{
    if (!item)
        return;
    item->setLinkTitle(title);
    item->setLinkDomain(domain);
    item->setLinkImagePath(imageFileName);
    save();
}

void DataStore::unpinAll()
{
    if (!isLoaded())
        return;
    const QList<ClipItemPtr> pinned = m_queries->fetchRows(QStringLiteral("isPinned = 1"), {}, 0);
    for (const ClipItemPtr &item : pinned)
        item->setIsPinned(false);
    save();
}

void DataStore::updateText(const ClipItemPtr &item, const QString &text)
{
    if (!item)
        return;
    const QByteArray bytes = text.toUtf8();
    item->setPlainText(text);
    item->setContentData(bytes);
    item->setContentHash(contentHash(bytes));
    item->setRichTextData(std::nullopt);
    item->setRichHtmlData(std::nullopt);
    item->setLinkTitle(std::nullopt);
    item->setLinkDomain(std::nullopt);
    item->setLinkImagePath(std::nullopt);
    item->setLastUsedAt(m_clock.now());
    save();
}

void DataStore::appendText(const ClipItemPtr &item, const QString &text)
{
    appendText(item, text, {});
}

void DataStore::appendText(const ClipItemPtr &item, const QString &text, const HtmlJoin &joinHtml)
{
    if (!item)
        return;
    const QString combined = item->plainText().value_or(QString()) + QLatin1Char('\n') + text;
    const QByteArray bytes = combined.toUtf8();
    if (item->richTextData())
        item->setRichTextData(std::nullopt);
    if (const std::optional<QByteArray> html = item->richHtmlData())
        item->setRichHtmlData(joinHtml ? joinHtml(*html) : std::nullopt);
    item->setPlainText(combined);
    item->setContentData(bytes);
    item->setContentHash(contentHash(bytes));
    item->setLastUsedAt(m_clock.now());
    save();
}

bool DataStore::deleteAllUnpinned()
{
    // A copy made before the purge must not outlive it, however far its storing got.
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        if (item->m_storeKey == 0 && !item->m_isPinned && !item->m_isDeleted)
            dropNewItem(item, QStringLiteral("the history was purged before it could be stored"));
    }
    forgetDeletedPending();
    const QVariantList idsInWriter = m_handoff->purgeInWriter();
    const bool removed = deleteStoredUnpinned(idsInWriter);
    Q_EMIT allUnpinnedDeleted();
    return removed;
}

bool DataStore::deleteStoredUnpinned()
{
    return deleteStoredUnpinned({});
}

bool DataStore::deleteStoredUnpinned(const QVariantList &idsInWriter)
{
    const QString unpinned = QStringLiteral("isPinned = 0");
    bool removed = false;
    if (const auto keys = m_queries->keysWhere(unpinned, {})) {
        // On the main connection a removal would wait for the writer's write, and a large one
        // reads every page it frees.
        if (m_handoff->hasWriter() && !isReadOnly() &&
            (m_handoff->isWriterBusy() || !idsInWriter.isEmpty() || m_queries->removedBytes(unpinned, {}) >= kRemoveElsewhereBytes)) {
            if (!keys->isEmpty() || !idsInWriter.isEmpty())
                m_handoff->removeInWriter(*keys, idsInWriter);
        } else {
            QString error;
            // A failed removal is not reported; the save and the recount still run.
            removed = removeRows(unpinned, {}, &error);
            if (removed)
                forgetRemoved(*keys);
            else if (m_lastWriteCode == SqliteBusy && m_handoff->hasWriter() && !m_handoff->isFinishing() && !keys->isEmpty())
                m_handoff->removeInWriter(*keys, {}); // the writer waits for another program's lock instead
        }
    }
    save();
    refreshItemCount();
    return removed;
}

void DataStore::enforceMaxItems()
{
    // Everything beyond the newest N unpinned visible clips.
    const auto keys = m_queries->keysWhere(
        QStringLiteral("isPinned = 0 AND %1").arg(kVisible), {},
        QStringLiteral("ORDER BY lastUsedAt DESC, createdAt DESC LIMIT -1 OFFSET %1").arg(effectiveMaxItems()), true);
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
    if (m_handoff->hasWriter() && !isReadOnly() && (m_handoff->isWriterBusy() || m_queries->removedBytes(where, values) >= kRemoveElsewhereBytes)) {
        m_handoff->removeInWriter(*keys, {});
        return;
    }
    QString error;
    if (!removeRows(where, values, &error)) {
        if (m_lastWriteCode == SqliteBusy && m_handoff->hasWriter() && !m_handoff->isFinishing())
            m_handoff->removeInWriter(*keys, {}); // the writer waits for another program's lock instead
        else
            qCCritical(lcDataStore, "CoreData save error: %s", qUtf8Printable(error));
        return;
    }
    forgetRemoved(*keys);
    save();
}

bool DataStore::hashExists(const QString &hash)
{
    return m_queries->hashExists(hash);
}

int DataStore::pinnedCount()
{
    return m_queries->pinnedCount();
}

int DataStore::countForCategory(ContentCategory category)
{
    return m_queries->countForCategory(category);
}

QList<ClipItemPtr> DataStore::fetchItems(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                         bool favoritesOnly, const QString &sourceAppBundleID)
{
    return m_queries->fetchItems(limit, category, searchText, favoritesOnly, sourceAppBundleID);
}

QList<ClipItemPtr> DataStore::arrangeListed(QList<ClipItemPtr> items, std::optional<ContentCategory> category,
                                            bool favoritesOnly, const QString &sourceAppBundleID)
{
    return ClipQueries::arrangeListed(std::move(items), category, favoritesOnly, sourceAppBundleID);
}

QList<ClipItemPtr> DataStore::fetchHistory(int limit)
{
    return m_queries->fetchHistory(limit);
}

QList<DataStore::SourceApp> DataStore::sourceApps()
{
    return m_queries->sourceApps();
}

ClipItemPtr DataStore::itemWithID(const QUuid &id)
{
    return m_queries->itemWithID(id);
}
