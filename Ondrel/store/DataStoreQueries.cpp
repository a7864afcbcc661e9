/*
 * Most DataStore methods here hand work off: held-clip bookkeeping and deletions go to m_held, and
 * lookups and counts go to m_queries. The editing methods change a clip through its setters and
 * then call save(), so the edit reaches the file through that call; touchItem uses
 * saveChangesInBackground instead. Text edits keep the stored forms in step: the plain text, its
 * UTF-8 bytes as content data and the hash of those bytes are set together. Forms derived from the
 * old text are either cleared or rebuilt.
 */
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

void DataStore::loadAttribute(const ClipItem &item, ClipItem::Attribute attribute)
{
    m_held->loadAttribute(item, attribute);
}

int DataStore::largeValueLoads() const
{
    return m_held->largeValueLoads();
}

void DataStore::forgetExpired(qint64 storeKey)
{
    m_held->forgetExpired(storeKey);
}

bool DataStore::removeRows(const QString &where, const QVariantList &values, QString *error)
{
    return m_held->removeRows(where, values, error);
}

void DataStore::forgetRemoved(const QList<qint64> &keys)
{
    m_held->forgetRemoved(keys);
}

quint64 DataStore::removalCount() const
{
    return m_held->removalCount();
}

bool DataStore::touchItem(const QString &hash)
{
    // Soft-deleted clips count too (touching one keeps it hidden), but a visible clip with the
    // same content is the one the user sees move up.
    const auto keys =
        m_queries->keysWhere(QStringLiteral("contentHash = ?"), {hash}, QStringLiteral("ORDER BY isSoftDeleted LIMIT 1"));
    // keysWhere's result is optional and may also be empty; in either case no clip has this
    // content, so nothing is touched.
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
    // Without a loaded store there are no rows to query, so nothing changes and nothing is saved.
    if (!isLoaded())
        return;
    const QList<ClipItemPtr> pinned = m_queries->fetchRows(QStringLiteral("isPinned = 1"), {}, 0);
    // Only the held clip objects change in the loop; the single save() after it writes them
    // together.
    for (const ClipItemPtr &item : pinned)
        item->setIsPinned(false);
    save();
}

void DataStore::updateText(const ClipItemPtr &item, const QString &text)
{
    if (!item)
        return;
    // The bytes are made once, so the content data and the hash come from the same UTF-8 form; for
    // example, "abc" gives 3 bytes and the hash of those 3.
    const QByteArray bytes = text.toUtf8();
    item->setPlainText(text);
    item->setContentData(bytes);
    item->setContentHash(contentHash(bytes));
    // The rich text, HTML and link preview fields describe the old text, so they are cleared
    // rather than left stale.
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
    // With no join function, a clip's HTML form is dropped rather than left out of step with its
    // plain text.
    appendText(item, text, {});
}

void DataStore::appendText(const ClipItemPtr &item, const QString &text, const HtmlJoin &joinHtml)
{
    if (!item)
        return;
    // A missing plain text counts as empty and the newline is always put in, so appending "b" to a
    // clip with no text gives "\nb".
    const QString combined = item->plainText().value_or(QString()) + QLatin1Char('\n') + text;
    const QByteArray bytes = combined.toUtf8();
    if (item->richTextData())
        item->setRichTextData(std::nullopt);
    // joinHtml receives only the old HTML and its result replaces it, so a join that returns
    // nullopt drops the HTML as well.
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
    // The signal goes out whether or not any row was removed.
    const bool removed = m_held->deleteAllUnpinned();
    Q_EMIT allUnpinnedDeleted();
    return removed;
}

bool DataStore::deleteStoredUnpinned()
{
    return m_held->deleteStoredUnpinned({});
}

void DataStore::enforceMaxItems()
{
    // The limit is taken from effectiveMaxItems() at each call.
    m_held->enforceMaxItems(effectiveMaxItems());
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
    // ClipQueries::arrangeListed is static, so this reorders the given list without going through
    // m_queries.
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
