#include "store/DataStore.h"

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

// Lists never read the blobs; they load per clip on first access.
// A long text is listed by its start: the whole text is read only when asked for.
const QString kListColumns = listColumns();
const QString kHistoryOrder = QStringLiteral("isPinned DESC, lastUsedAt DESC, createdAt DESC");
// "isSoftDeleted = 0" stays a literal so the partial history index applies.
const QString kVisible = QStringLiteral("isSoftDeleted = 0");
// A long text (one listed by its start) is read from its row piece by piece, where the rows are
// the file's; where changes waiting for the writer are laid over them, from the column.
const QString kSearchInFile =
    QStringLiteral("(CASE WHEN plainTextPreview IS NULL THEN holds(plainTextFolded, ?) ELSE storedTextHolds(pk, ?) "
                   "END OR holds(ocrTextFolded, ?) OR holds(sourceAppNameFolded, ?) OR holds(linkTitleFolded, ?) OR "
                   "holds(linkDomainFolded, ?))");
const QString kSearchLaidOver =
    QStringLiteral("(holds(plainTextFolded, ?) OR holds(ocrTextFolded, ?) OR holds(sourceAppNameFolded, ?) OR "
                   "holds(linkTitleFolded, ?) OR holds(linkDomainFolded, ?))");
const int kListedCount = int(std::count_if(std::begin(kStoredColumns), std::end(kStoredColumns),
                                           [](const StoredColumn &column) { return column.listed; }));
constexpr qint64 kRemoveElsewhereBytes = 1024 * 1024;

// A search condition, with the folded search text bound at each of its places.
QString searchCondition(const QString &condition, const QString &searchText, QVariantList *values)
{
    const QString folded = DataStore::foldForSearch(searchText);
    for (qsizetype i = condition.count(QLatin1Char('?')); i > 0; --i)
        values->append(folded);
    return condition;
}

} // namespace

ClipItemPtr DataStore::materialize(const QSqlQuery &row)
{
    const qint64 key = row.value(0).toLongLong();
    if (const ClipItemPtr existing = m_objects.value(key).lock())
        return existing; // memory wins over the stored row
    QVariantList values;
    for (int i = 0; i <= kListedCount; ++i)
        values.append(row.value(i));
    return materialize(values);
}

ClipItemPtr DataStore::materialize(const QVariantList &row)
{
    if (row.size() != kListedCount + 1)
        return nullptr;
    const qint64 key = row.at(0).toLongLong();
    if (const ClipItemPtr existing = m_objects.value(key).lock())
        return existing; // memory wins over the stored row
    auto item = std::make_shared<ClipItem>();
    item->m_store = this;
    item->m_storeKey = key;
    item->m_unloaded = ClipItem::LazyAttributes & ~attributesWith(&StoredColumn::listed);
    int index = 1;
    for (const StoredColumn &column : kStoredColumns) {
        if (!column.listed)
            continue;
        const QVariant &value = row.at(index++);
        if (column.role != StoredColumn::Preview) {
            ClipRow::assignStored(*item, column.attribute, value);
        } else if (const std::optional<QString> preview = textFromStored(value)) {
            // The text itself was not read: it loads when asked for.
            item->m_plainTextPreview = preview;
            item->m_unloaded |= column.attribute;
        }
    }
    m_objects.insert(key, item);
    return item;
}

void DataStore::loadAttribute(const ClipItem &item, ClipItem::Attribute attribute)
{
    if (!m_loaded)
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

QList<ClipItemPtr> DataStore::fetchRows(const QString &where, const QVariantList &values, int limit)
{
    QList<ClipItemPtr> items;
    if (!m_loaded)
        return items;
    // A limit of 0 or less means no limit.
    QVariantList bound = values;
    const QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3 ORDER BY %4 LIMIT %5")
                            .arg(kListColumns, m_handoff->source(false, where.contains(QLatin1String("Folded"))),
                                 m_handoff->live(where, &bound), kHistoryOrder)
                            .arg(limit > 0 ? limit : -1);
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    if (!execBound(query, sql, bound)) {
        noteError(query.lastError());
        return items;
    }
    while (query.next())
        items.append(materialize(query));
    noteError(query.lastError());
    return items;
}

std::optional<int> DataStore::count(const QString &where, const QVariantList &values, bool indexed)
{
    if (!m_loaded)
        return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    QVariantList bound = values;
    const QString from = indexed && !m_handoff->isLaidOver() ? QStringLiteral("ClipItem") : m_handoff->source(true);
    if (!execBound(query, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(from, m_handoff->live(where, &bound)),
                   bound) ||
        !query.next()) {
        noteError(query.lastError());
        return std::nullopt;
    }
    return query.value(0).toInt();
}

std::optional<QList<qint64>> DataStore::keysWhere(const QString &where, const QVariantList &values, const QString &tail,
                                                  bool smallColumnsOnly)
{
    if (!m_loaded)
        return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    QVariantList bound = values;
    if (!execBound(query,
                   QStringLiteral("SELECT pk FROM %1 WHERE %2 %3")
                       .arg(m_handoff->source(smallColumnsOnly), m_handoff->live(where, &bound), tail),
                   bound)) {
        noteError(query.lastError());
        return std::nullopt;
    }
    QList<qint64> keys;
    while (query.next())
        keys.append(query.value(0).toLongLong());
    if (query.lastError().isValid()) {
        noteError(query.lastError());
        return std::nullopt;
    }
    return keys;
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

bool DataStore::hashExists(const QString &hash)
{
    const auto keys =
        keysWhere(QStringLiteral("contentHash = ? AND %1").arg(kVisible), {hash}, QStringLiteral("LIMIT 1"));
    return keys && !keys->isEmpty();
}

int DataStore::pinnedCount()
{
    return count(QStringLiteral("isPinned = 1 AND %1").arg(kVisible), {}, true).value_or(0);
}

int DataStore::countForCategory(ContentCategory category)
{
    return count(QStringLiteral("contentType = ? AND %1").arg(kVisible), {rawValue(category)}).value_or(0);
}

QString DataStore::listWhere(std::optional<ContentCategory> category, const QString &searchText, bool favoritesOnly,
                             const QString &sourceAppBundleID, QVariantList *values, bool laidOver)
{
    QStringList where{kVisible};
    if (favoritesOnly)
        where.append(QStringLiteral("isPinned = 1"));
    if (!sourceAppBundleID.isEmpty()) {
        where.append(QStringLiteral("sourceAppBundleID = ?"));
        values->append(sourceAppBundleID);
    }
    if (category) {
        where.append(QStringLiteral("contentType = ?"));
        values->append(rawValue(*category));
    }
    if (!searchText.isEmpty()) {
        where.append(searchCondition(laidOver ? kSearchLaidOver : kSearchInFile, searchText, values));
    }
    return where.join(QStringLiteral(" AND "));
}

QList<ClipItemPtr> DataStore::fetchItems(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                         bool favoritesOnly, const QString &sourceAppBundleID)
{
    QVariantList values;
    const QString where = listWhere(category, searchText, favoritesOnly, sourceAppBundleID, &values, m_handoff->isLaidOver());
    return fetchRows(where, values, limit);
}

QString DataStore::searchStatement(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                   bool favoritesOnly, const QString &sourceAppBundleID,
                                   const std::optional<LongTextHint> &longTexts, QVariantList *values) const
{
    QString where = listWhere(category, {}, favoritesOnly, sourceAppBundleID, values);
    QStringList marks;
    if (longTexts)
        marks.fill(QStringLiteral("?"), longTexts->keys.size());
    const QString known = marks.isEmpty() ? QStringLiteral("0") : QStringLiteral("pk IN (%1)").arg(marks.join(QLatin1Char(',')));
    // The start of a long text leads its row: tested first, a long text ruled out, or known to
    // match, is never read.
    if (!longTexts) {
        where += QStringLiteral(" AND ") + listWhere(std::nullopt, searchText, false, {}, values);
    } else if (longTexts->sameText) {
        where += QStringLiteral(" AND ((plainTextPreview IS NOT NULL AND %1) OR (plainTextPreview IS NULL AND ").arg(known);
        for (qint64 key : longTexts->keys)
            values->append(key);
        where += listWhere(std::nullopt, searchText, false, {}, values) + QStringLiteral("))");
    } else {
        where += QStringLiteral(" AND (plainTextPreview IS NULL OR %1) AND ").arg(known);
        for (qint64 key : longTexts->keys)
            values->append(key);
        where += listWhere(std::nullopt, searchText, false, {}, values);
    }
    return QStringLiteral("SELECT %1 FROM ClipItem WHERE %2 ORDER BY %3 LIMIT %4")
        .arg(kListColumns, m_handoff->live(where, values), kHistoryOrder)
        .arg(limit > 0 ? limit : -1);
}

namespace
{

bool listedBefore(const ClipItemPtr &a, const ClipItemPtr &b)
{
    if (a->isPinned() != b->isPinned())
        return a->isPinned();
    // Absent dates sort last, as SQLite puts NULL last in a descending order.
    for (auto date : {&ClipItem::lastUsedAt, &ClipItem::createdAt}) {
        const std::optional<QDateTime> x = ((*a).*date)(), y = ((*b).*date)();
        if (x != y)
            return x && (!y || *x > *y);
    }
    return false;
}

bool passesFilters(const ClipItem &item, std::optional<ContentCategory> category, bool favoritesOnly,
                   const QString &sourceAppBundleID)
{
    return !item.isDeleted() && !item.isSoftDeleted() && (!favoritesOnly || item.isPinned()) &&
           (sourceAppBundleID.isEmpty() || item.sourceAppBundleID() == sourceAppBundleID) &&
           (!category || item.contentType() == rawValue(*category));
}

} // namespace

QList<ClipItemPtr> DataStore::arrangeListed(QList<ClipItemPtr> items, std::optional<ContentCategory> category,
                                            bool favoritesOnly, const QString &sourceAppBundleID)
{
    items.removeIf([&](const ClipItemPtr &item) {
        return !item || !passesFilters(*item, category, favoritesOnly, sourceAppBundleID);
    });
    std::stable_sort(items.begin(), items.end(), listedBefore);
    return items;
}

namespace
{

// A long text the file holds as it is in memory: what a worker read of it stands.
bool longTextInFile(const ClipItem &item, quint32 unloaded, quint32 changed, const std::optional<QString> &text)
{
    return item.isInserted() ? false
                             : (unloaded & ClipItem::PlainTextAttr) ||
                                   (!(changed & ClipItem::PlainTextAttr) && text && text->size() > ClipItem::previewLength);
}

} // namespace

QList<qint64> DataStore::waitingLongTexts() const
{
    QList<qint64> keys;
    for (const ClipItemPtr &item : std::as_const(m_pending) + std::as_const(m_handoff->inWriter())) {
        if (!item->m_isDeleted && item->m_changed != 0 && item->m_storeKey > 0 &&
            longTextInFile(*item, item->m_unloaded, item->m_changed, item->m_plainText))
            keys.append(item->m_storeKey);
    }
    return keys;
}

QString DataStore::textMatchStatement(const QList<qint64> &keys, const QString &searchText, QVariantList *values)
{
    QStringList marks;
    marks.fill(QStringLiteral("?"), keys.size());
    for (qint64 key : keys)
        values->append(key);
    return QStringLiteral("SELECT pk FROM ClipItem WHERE pk IN (%1) AND %2")
        .arg(marks.join(QLatin1Char(',')), searchCondition(kSearchInFile, searchText, values));
}

QList<ClipItemPtr> DataStore::withWaitingChanges(QList<ClipItemPtr> found, const QList<qint64> &textMatches, int limit,
                                                 std::optional<ContentCategory> category, const QString &searchText,
                                                 bool favoritesOnly, const QString &sourceAppBundleID)
{
    const QString folded = foldForSearch(searchText);
    const QSet<qint64> matched(textMatches.cbegin(), textMatches.cend());
    auto matches = [&](const ClipItem &item) {
        // A long text that did not change is judged by what the worker read of it.
        if (longTextInFile(item, item.m_unloaded, item.m_changed, item.m_plainText)) {
            if (matched.contains(item.m_storeKey))
                return true;
        } else if (item.m_plainText && foldForSearch(*item.m_plainText).contains(folded)) {
            return true;
        }
        for (const std::optional<QString> &text :
             {item.m_ocrText, item.m_sourceAppName, item.m_linkTitle, item.m_linkDomain}) {
            if (text && foldForSearch(*text).contains(folded))
                return true;
        }
        return false;
    };
    bool changed = false;
    for (const ClipItemPtr &item : std::as_const(m_pending) + std::as_const(m_handoff->inWriter())) {
        // What fetches see of it: a stored row, or one laid over the file while the writer works.
        if (item->m_isDeleted || item->m_changed == 0 || (item->m_storeKey == 0 && !m_handoff->listsUnsaved(*item)))
            continue;
        changed = true;
        found.removeAll(item);
        if (passesFilters(*item, category, favoritesOnly, sourceAppBundleID) && matches(*item))
            found.append(item);
    }
    if (!changed)
        return found;
    found = arrangeListed(std::move(found), category, favoritesOnly, sourceAppBundleID);
    if (limit > 0 && found.size() > limit)
        found.resize(limit);
    return found;
}

QList<ClipItemPtr> DataStore::fetchHistory(int limit)
{
    return fetchRows(kVisible, {}, limit);
}

QList<DataStore::SourceApp> DataStore::sourceApps()
{
    QList<SourceApp> apps;
    if (!m_loaded)
        return apps;
    // The bare name column takes its value from the row of MIN(pk): the first clip met
    // fixes the name of its application.
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    QVariantList bound;
    if (!execBound(query,
                   QStringLiteral("SELECT sourceAppBundleID, COALESCE(sourceAppName, sourceAppBundleID), MIN(pk), "
                                  "COUNT(*) FROM %1 WHERE %2 AND sourceAppBundleID <> '' "
                                  "GROUP BY sourceAppBundleID")
                       .arg(m_handoff->source(false, false), m_handoff->live(kVisible, &bound)),
                   bound)) {
        noteError(query.lastError());
        return apps;
    }
    while (query.next())
        apps.append({query.value(0).toString(), query.value(1).toString(), query.value(3).toInt()});
    noteError(query.lastError());
    std::stable_sort(apps.begin(), apps.end(), [](const SourceApp &a, const SourceApp &b) {
        if (a.count != b.count)
            return a.count > b.count;
        return a.name.toUcs4() < b.name.toUcs4(); // code points, no locale
    });
    return apps;
}

bool DataStore::touchItem(const QString &hash)
{
    // Soft-deleted clips count too (touching one keeps it hidden), but a visible clip with the
    // same content is the one the user sees move up.
    const auto keys =
        keysWhere(QStringLiteral("contentHash = ?"), {hash}, QStringLiteral("ORDER BY isSoftDeleted LIMIT 1"));
    if (!keys || keys->isEmpty())
        return false;
    const ClipItemPtr item = itemWithKey(keys->first());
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
    if (!m_loaded)
        return;
    const QList<ClipItemPtr> pinned = fetchRows(QStringLiteral("isPinned = 1"), {}, 0);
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
    if (const auto keys = keysWhere(unpinned, {})) {
        // On the main connection a removal would wait for the writer's write, and a large one
        // reads every page it frees.
        if (m_handoff->hasWriter() && !m_readOnly &&
            (m_handoff->isWriterBusy() || !idsInWriter.isEmpty() || removedBytes(unpinned, {}) >= kRemoveElsewhereBytes)) {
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
    const auto keys = keysWhere(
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
    if (m_handoff->hasWriter() && !m_readOnly && (m_handoff->isWriterBusy() || removedBytes(where, values) >= kRemoveElsewhereBytes)) {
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

qint64 DataStore::removedBytes(const QString &where, const QVariantList &values)
{
    // The length of a blob is read from the row's header, without its pages.
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!execBound(query,
                   QStringLiteral("SELECT total(length(contentData)) + total(length(richTextData)) + "
                                  "total(length(richHtmlData)) FROM ClipItem "
                                  "WHERE %1")
                       .arg(where),
                   values) ||
        !query.next()) {
        noteError(query.lastError());
        return 0;
    }
    return qint64(query.value(0).toDouble());
}

ClipItemPtr DataStore::itemWithKey(qint64 key)
{
    if (const ClipItemPtr existing = m_objects.value(key).lock())
        return existing;
    if (m_handoff->isRemoving(key))
        return nullptr;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!execBound(query, QStringLiteral("SELECT %1 FROM %2 WHERE pk = ?").arg(kListColumns, m_handoff->source(false, false)),
                   {key}) ||
        !query.next()) {
        noteError(query.lastError());
        return nullptr;
    }
    return materialize(query);
}

ClipItemPtr DataStore::itemWithID(const QUuid &id)
{
    if (id.isNull())
        return nullptr;
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        if (item->m_storeKey == 0 && item->m_id == id)
            return item; // created, not yet stored
    }
    if (!m_loaded)
        return nullptr;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    QVariantList bound{id.toString(QUuid::WithoutBraces)};
    if (!execBound(query,
                   QStringLiteral("SELECT %1 FROM %2 WHERE %3 LIMIT 1")
                       .arg(kListColumns, m_handoff->source(false, false), m_handoff->live(QStringLiteral("id = ?"), &bound)),
                   bound) ||
        !query.next()) {
        noteError(query.lastError());
        return nullptr;
    }
    return materialize(query);
}
