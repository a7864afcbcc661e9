// The clips as the main connection reads them: fetches, counts and the records made from rows.
#include "store/ClipQueries.h"

#include "store/ClipRow.h"
#include "store/DataStoreSchema.h"
#include "store/SearchFold.h"
#include "store/WriteHandoff.h"

#include <QDateTime>
#include <QSet>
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
// Pinned clips come first, then the most recently used, then the newest created. listedBefore
// keeps the same order in memory when waiting changes are merged into a result.
const QString kHistoryOrder = QStringLiteral("isPinned DESC, lastUsedAt DESC, createdAt DESC");
// "isSoftDeleted = 0" stays a literal so the partial history index applies.
const QString kVisible = QStringLiteral("isSoftDeleted = 0");
// A long text (one listed by its start) is read from its row piece by piece, where the rows are
// the file's; where changes waiting for the writer are laid over them, from the column.
const QString kSearchInFile =
    QStringLiteral("(CASE WHEN plainTextPreview IS NULL THEN holds(plainTextFolded, ?) ELSE storedTextHolds(pk, ?) "
                   "END OR holds(ocrTextFolded, ?) OR holds(sourceAppNameFolded, ?) OR holds(linkTitleFolded, ?) OR "
                   "holds(linkDomainFolded, ?))");
// This form is used while waiting changes are laid over the file. Every text, long ones included,
// is tested from its folded column, so it has five places where kSearchInFile has six.
const QString kSearchLaidOver =
    QStringLiteral("(holds(plainTextFolded, ?) OR holds(ocrTextFolded, ?) OR holds(sourceAppNameFolded, ?) OR "
                   "holds(linkTitleFolded, ?) OR holds(linkDomainFolded, ?))");
// A listed row holds the key followed by this many values, so a full row has kListedCount + 1
// columns, indexed 0 through kListedCount.
const int kListedCount = int(std::count_if(std::begin(kStoredColumns), std::end(kStoredColumns),
                                           [](const StoredColumn &column) { return column.listed; }));

// A search condition, with the folded search text bound at each of its places.
QString searchCondition(const QString &condition, const QString &searchText, QVariantList *values)
{
    // Every '?' in the condition is taken as a search place and gets the same folded text, in
    // order. The condition must therefore hold no other placeholder; kSearchInFile, for example,
    // appends six copies.
    const QString folded = SearchFold::fold(searchText);
    for (qsizetype i = condition.count(QLatin1Char('?')); i > 0; --i)
        values->append(folded);
    return condition;
}

} // namespace

ClipQueries::ClipQueries(Host &host, ClipItem::Backing &backing, const WriteHandoff &handoff, QString connectionName)
    : m_host(host), m_backing(backing), m_handoff(handoff), m_connectionName(std::move(connectionName))
{
}

ClipItemPtr ClipQueries::materialize(const QSqlQuery &row)
{
    // The key is column 0. Otherwise the key and the kListedCount listed values are copied into a
    // list, and the list overload builds the record.
    const qint64 key = row.value(0).toLongLong();
    if (const ClipItemPtr existing = m_host.identityMap().value(key).lock())
        return existing; // memory wins over the stored row
    QVariantList values;
    for (int i = 0; i <= kListedCount; ++i)
        values.append(row.value(i));
    return materialize(values);
}

ClipItemPtr ClipQueries::materialize(const QVariantList &row)
{
    // A row of the wrong width gives null instead of assigning values to the wrong attributes.
    if (row.size() != kListedCount + 1)
        return nullptr;
    const qint64 key = row.at(0).toLongLong();
    if (const ClipItemPtr existing = m_host.identityMap().value(key).lock())
        return existing; // memory wins over the stored row
    auto item = std::make_shared<ClipItem>();
    item->m_store = &m_backing;
    item->m_storeKey = key;
    // Lazy attributes that are not listed start unloaded and load on first read. Listed ones
    // arrive with the row.
    item->m_unloaded = ClipItem::LazyAttributes & ~attributesWith(&StoredColumn::listed);
    int index = 1;
    for (const StoredColumn &column : kStoredColumns) {
        if (!column.listed)
            continue;
        const QVariant &value = row.at(index++);
        // A present preview means the row's text is long and was not read, so only its start is
        // kept and the text is marked unloaded. A null preview sets nothing here.
        if (column.role != StoredColumn::Preview) {
            ClipRow::assignStored(*item, column.attribute, value);
        } else if (const std::optional<QString> preview = textFromStored(value)) {
            // The text itself was not read: it loads when asked for.
            item->m_plainTextPreview = preview;
            item->m_unloaded |= column.attribute;
        }
    }
    // The map holds weak references (lock() above), so later fetches of this key return this same
    // object until its last holder lets go. The destructor then reports the key through
    // forgetExpired.
    m_host.identityMap().insert(key, item);
    return item;
}

QList<ClipItemPtr> ClipQueries::fetchRows(const QString &where, const QVariantList &values, int limit)
{
    QList<ClipItemPtr> items;
    // Before the store has loaded, the result is an empty list and no error is noted.
    if (!m_host.isLoaded())
        return items;
    // A limit of 0 or less means no limit.
    QVariantList bound = values;
    // live() can append to the bound values, which is why it gets a copy. source() is told whether
    // the condition touches folded columns.
    const QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3 ORDER BY %4 LIMIT %5")
                            .arg(kListColumns, m_handoff.source(false, where.contains(QLatin1String("Folded"))),
                                 m_handoff.live(where, &bound), kHistoryOrder)
                            .arg(limit > 0 ? limit : -1);
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    if (!execBound(query, sql, bound)) {
        m_host.noteError(query.lastError());
        return items;
    }
    // Rows keep the SQL history order. A key already held in memory yields the held record.
    while (query.next())
        items.append(materialize(query));
    // An error met while stepping is noted, but rows read before it are still returned.
    m_host.noteError(query.lastError());
    return items;
}

std::optional<int> ClipQueries::count(const QString &where, const QVariantList &values, bool indexed)
{
    if (!m_host.isLoaded())
        return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    QVariantList bound = values;
    // When indexed and nothing is laid over the file, the count comes straight from the table, so
    // the literal kVisible condition can use the partial index. Otherwise source(true) is used.
    const QString from = indexed && !m_handoff.isLaidOver() ? QStringLiteral("ClipItem") : m_handoff.source(true);
    if (!execBound(query, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(from, m_handoff.live(where, &bound)),
                   bound) ||
        !query.next()) {
        m_host.noteError(query.lastError());
        return std::nullopt;
    }
    // Failure gives none. The callers below turn that into 0.
    return query.value(0).toInt();
}

std::optional<QList<qint64>> ClipQueries::keysWhere(const QString &where, const QVariantList &values, const QString &tail,
                                                  bool smallColumnsOnly)
{
    if (!m_host.isLoaded())
        return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    QVariantList bound = values;
    // tail follows the condition as written, for example "LIMIT 1" in hashExists.
    if (!execBound(query,
                   QStringLiteral("SELECT pk FROM %1 WHERE %2 %3")
                       .arg(m_handoff.source(smallColumnsOnly), m_handoff.live(where, &bound), tail),
                   bound)) {
        m_host.noteError(query.lastError());
        return std::nullopt;
    }
    QList<qint64> keys;
    while (query.next())
        keys.append(query.value(0).toLongLong());
    // Unlike fetchRows, an error met while stepping throws away every key read so far and gives
    // none.
    if (query.lastError().isValid()) {
        m_host.noteError(query.lastError());
        return std::nullopt;
    }
    return keys;
}

bool ClipQueries::hashExists(const QString &hash)
{
    const auto keys =
        keysWhere(QStringLiteral("contentHash = ? AND %1").arg(kVisible), {hash}, QStringLiteral("LIMIT 1"));
    // A failed query counts as no match, the same as an empty result.
    return keys && !keys->isEmpty();
}

int ClipQueries::pinnedCount()
{
    return count(QStringLiteral("isPinned = 1 AND %1").arg(kVisible), {}, true).value_or(0);
}

int ClipQueries::countForCategory(ContentCategory category)
{
    // Matches contentType exactly, so a clip with no contentType is not counted for text, even
    // though category() reports it as text.
    return count(QStringLiteral("contentType = ? AND %1").arg(kVisible), {rawValue(category)}).value_or(0);
}

QString ClipQueries::listWhere(std::optional<ContentCategory> category, const QString &searchText, bool favoritesOnly,
                             const QString &sourceAppBundleID, QVariantList *values, bool laidOver)
{
    // Conditions are joined with AND, and values are appended in the same order as their '?'
    // places. For example, favoritesOnly with app "x" and a category gives "isSoftDeleted = 0 AND
    // isPinned = 1 AND sourceAppBundleID = ? AND contentType = ?" with values [x, raw category].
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

QList<ClipItemPtr> ClipQueries::fetchItems(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                         bool favoritesOnly, const QString &sourceAppBundleID)
{
    QVariantList values;
    // The search form is chosen to match what source() will read. Laid-over rows have no stored
    // long text to read in pieces.
    const QString where = listWhere(category, searchText, favoritesOnly, sourceAppBundleID, &values, m_handoff.isLaidOver());
    return fetchRows(where, values, limit);
}

QString ClipQueries::searchStatement(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                   bool favoritesOnly, const QString &sourceAppBundleID,
                                   const std::optional<LongTextHint> &longTexts, QVariantList *values) const
{
    // The filters are built without search text; the search is added below in one of three shapes.
    QString where = listWhere(category, {}, favoritesOnly, sourceAppBundleID, values);
    QStringList marks;
    // One '?' is made per known long-text key. With no keys, "0" makes the key test false.
    if (longTexts)
        marks.fill(QStringLiteral("?"), longTexts->keys.size());
    const QString known = marks.isEmpty() ? QStringLiteral("0") : QStringLiteral("pk IN (%1)").arg(marks.join(QLatin1Char(',')));
    // The start of a long text leads its row: tested first, a long text ruled out, or known to
    // match, is never read.
    if (!longTexts) {
        where += QStringLiteral(" AND ") + listWhere(std::nullopt, searchText, false, {}, values);
    } else if (longTexts->sameText) {
        where += QStringLiteral(" AND ((plainTextPreview IS NOT NULL AND %1) OR (plainTextPreview IS NULL AND ").arg(known);
        // Here a long-text row matches only when its key is known; short-text rows are searched as
        // usual. The keys are appended before the search values because pk IN comes first in the
        // SQL.
        for (qint64 key : longTexts->keys)
            values->append(key);
        where += listWhere(std::nullopt, searchText, false, {}, values) + QStringLiteral("))");
    } else {
        where += QStringLiteral(" AND (plainTextPreview IS NULL OR %1) AND ").arg(known);
        // Here a long-text row whose key is not known is ruled out. Known keys and short texts
        // still go through the search condition, whose values follow the keys.
        for (qint64 key : longTexts->keys)
            values->append(key);
        where += listWhere(std::nullopt, searchText, false, {}, values);
    }
    // Always reads the ClipItem table itself, and live() wraps the whole condition, including the
    // key list.
    return QStringLiteral("SELECT %1 FROM ClipItem WHERE %2 ORDER BY %3 LIMIT %4")
        .arg(kListColumns, m_handoff.live(where, values), kHistoryOrder)
        .arg(limit > 0 ? limit : -1);
}

namespace
{

bool listedBefore(const ClipItemPtr &a, const ClipItemPtr &b)
{
    // A pinned clip comes first whatever its dates.
    if (a->isPinned() != b->isPinned())
        return a->isPinned();
    // Absent dates sort last, as SQLite puts NULL last in a descending order.
    for (auto date : {&ClipItem::lastUsedAt, &ClipItem::createdAt}) {
        // Each getter is called through a member pointer. For example, if a has no lastUsedAt and
        // b has one, x is empty, so the result is false and b sorts first.
        const std::optional<QDateTime> x = ((*a).*date)(), y = ((*b).*date)();
        if (x != y)
            return x && (!y || *x > *y);
    }
    // Equal keys give false, so stable_sort keeps the records' incoming order.
    return false;
}

bool passesFilters(const ClipItem &item, std::optional<ContentCategory> category, bool favoritesOnly,
                   const QString &sourceAppBundleID)
{
    // Applies the same non-search filters as listWhere, plus removal. An absent sourceAppBundleID
    // never equals a non-empty one.
    return !item.isDeleted() && !item.isSoftDeleted() && (!favoritesOnly || item.isPinned()) &&
           (sourceAppBundleID.isEmpty() || item.sourceAppBundleID() == sourceAppBundleID) &&
           (!category || item.contentType() == rawValue(*category));
}

} // namespace

QList<ClipItemPtr> ClipQueries::arrangeListed(QList<ClipItemPtr> items, std::optional<ContentCategory> category,
                                            bool favoritesOnly, const QString &sourceAppBundleID)
{
    // Null entries are dropped along with records that fail the filters.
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
    // An inserted record has no row yet. Otherwise the text counts as in the file when it is
    // unloaded, or when it is loaded, unchanged and longer than previewLength. For example, an
    // unchanged loaded 2500-unit text gives true, while a changed one gives false and is judged
    // from memory.
    return item.isInserted() ? false
                             : (unloaded & ClipItem::PlainTextAttr) ||
                                   (!(changed & ClipItem::PlainTextAttr) && text && text->size() > ClipItem::previewLength);
}

} // namespace

QList<qint64> ClipQueries::waitingLongTexts()
{
    QList<qint64> keys;
    // Both pending records and records the writer holds are scanned. The keys are the saved, live,
    // changed records whose unchanged long text must be searched in the file through
    // textMatchStatement.
    for (const ClipItemPtr &item : std::as_const(m_host.pendingClips()) + std::as_const(m_handoff.inWriter())) {
        if (!item->m_isDeleted && item->m_changed != 0 && item->m_storeKey > 0 &&
            longTextInFile(*item, item->m_unloaded, item->m_changed, item->m_plainText))
            keys.append(item->m_storeKey);
    }
    return keys;
}

QString ClipQueries::textMatchStatement(const QList<qint64> &keys, const QString &searchText, QVariantList *values)
{
    QStringList marks;
    marks.fill(QStringLiteral("?"), keys.size());
    for (qint64 key : keys)
        values->append(key);
    // The keys are bound before the search values, matching their order in the SQL. For example,
    // keys [4, 9] give "pk IN (?,?)" followed by six copies of the folded text.
    return QStringLiteral("SELECT pk FROM ClipItem WHERE pk IN (%1) AND %2")
        .arg(marks.join(QLatin1Char(',')), searchCondition(kSearchInFile, searchText, values));
}

QList<ClipItemPtr> ClipQueries::withWaitingChanges(QList<ClipItemPtr> found, const QList<qint64> &textMatches, int limit,
                                                 std::optional<ContentCategory> category, const QString &searchText,
                                                 bool favoritesOnly, const QString &sourceAppBundleID)
{
    // The search text is folded once and compared with each folded field below.
    const QString folded = SearchFold::fold(searchText);
    const QSet<qint64> matched(textMatches.cbegin(), textMatches.cend());
    auto matches = [&](const ClipItem &item) {
        // A long text that did not change is judged by what the worker read of it.
        if (longTextInFile(item, item.m_unloaded, item.m_changed, item.m_plainText)) {
            if (matched.contains(item.m_storeKey))
                return true;
        } else if (item.m_plainText && SearchFold::fold(*item.m_plainText).contains(folded)) {
            return true;
        }
        // The same four other fields that the SQL conditions search.
        for (const std::optional<QString> &text :
             {item.m_ocrText, item.m_sourceAppName, item.m_linkTitle, item.m_linkDomain}) {
            if (text && SearchFold::fold(*text).contains(folded))
                return true;
        }
        return false;
    };
    bool changed = false;
    for (const ClipItemPtr &item : std::as_const(m_host.pendingClips()) + std::as_const(m_handoff.inWriter())) {
        // What fetches see of it: a stored row, or one laid over the file while the writer works.
        if (item->m_isDeleted || item->m_changed == 0 || (item->m_storeKey == 0 && !m_handoff.listsUnsaved(*item)))
            continue;
        changed = true;
        // The fetched copy is dropped first, so a row that matched on stale stored values leaves
        // the result unless its current values still pass.
        found.removeAll(item);
        if (passesFilters(*item, category, favoritesOnly, sourceAppBundleID) && matches(*item))
            found.append(item);
    }
    // With nothing waiting, the SQL order and limit already stand.
    if (!changed)
        return found;
    // Re-added records sit at the end and can push the count past the limit, so the list is
    // re-sorted and then cut back.
    found = arrangeListed(std::move(found), category, favoritesOnly, sourceAppBundleID);
    if (limit > 0 && found.size() > limit)
        found.resize(limit);
    return found;
}

QList<ClipItemPtr> ClipQueries::fetchHistory(int limit)
{
    // Every visible clip, in history order.
    return fetchRows(kVisible, {}, limit);
}

QList<ClipQueries::SourceApp> ClipQueries::sourceApps()
{
    QList<SourceApp> apps;
    if (!m_host.isLoaded())
        return apps;
    // The bare name column takes its value from the row of MIN(pk): the first clip met
    // fixes the name of its application.
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    QVariantList bound;
    // Clips with an empty bundle ID are left out. COALESCE falls back to the bundle ID when no
    // name is stored.
    if (!execBound(query,
                   QStringLiteral("SELECT sourceAppBundleID, COALESCE(sourceAppName, sourceAppBundleID), MIN(pk), "
                                  "COUNT(*) FROM %1 WHERE %2 AND sourceAppBundleID <> '' "
                                  "GROUP BY sourceAppBundleID")
                       .arg(m_handoff.source(false, false), m_handoff.live(kVisible, &bound)),
                   bound)) {
        m_host.noteError(query.lastError());
        return apps;
    }
    while (query.next())
        apps.append({query.value(0).toString(), query.value(1).toString(), query.value(3).toInt()});
    m_host.noteError(query.lastError());
    // Most clips first. Equal counts are ordered by name.
    std::stable_sort(apps.begin(), apps.end(), [](const SourceApp &a, const SourceApp &b) {
        if (a.count != b.count)
            return a.count > b.count;
        return a.name.toUcs4() < b.name.toUcs4(); // code points, no locale
    });
    return apps;
}

qint64 ClipQueries::removedBytes(const QString &where, const QVariantList &values)
{
    // The length of a blob is read from the row's header, without its pages.
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    // Reads the ClipItem table with the condition as given, and no live() rewrite is applied.
    // total() yields 0.0 over no rows and skips NULL lengths.
    if (!execBound(query,
                   QStringLiteral("SELECT total(length(contentData)) + total(length(richTextData)) + "
                                  "total(length(richHtmlData)) FROM ClipItem "
                                  "WHERE %1")
                       .arg(where),
                   values) ||
        !query.next()) {
        m_host.noteError(query.lastError());
        return 0;
    }
    // For example, blobs of 10 and 5 bytes plus one NULL give 15.0, which becomes 15.
    return qint64(query.value(0).toDouble());
}

ClipItemPtr ClipQueries::itemWithKey(qint64 key)
{
    // A record held in memory wins. A key the writer is removing is not built again from the file.
    if (const ClipItemPtr existing = m_host.identityMap().value(key).lock())
        return existing;
    if (m_handoff.isRemoving(key))
        return nullptr;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!execBound(query, QStringLiteral("SELECT %1 FROM %2 WHERE pk = ?").arg(kListColumns, m_handoff.source(false, false)),
                   {key}) ||
        !query.next()) {
        m_host.noteError(query.lastError());
        return nullptr;
    }
    return materialize(query);
}

ClipItemPtr ClipQueries::itemWithID(const QUuid &id)
{
    // A null UUID, which id() returns for an absent one, never matches.
    if (id.isNull())
        return nullptr;
    // A created but unsaved clip has no row yet, so it is looked up among the pending clips by id.
    for (const ClipItemPtr &item : std::as_const(m_host.pendingClips())) {
        if (item->m_storeKey == 0 && item->m_id == id)
            return item; // created, not yet stored
    }
    if (!m_host.isLoaded())
        return nullptr;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    // The id is bound in its string form without braces.
    QVariantList bound{id.toString(QUuid::WithoutBraces)};
    if (!execBound(query,
                   QStringLiteral("SELECT %1 FROM %2 WHERE %3 LIMIT 1")
                       .arg(kListColumns, m_handoff.source(false, false), m_handoff.live(QStringLiteral("id = ?"), &bound)),
                   bound) ||
        !query.next()) {
        m_host.noteError(query.lastError());
        return nullptr;
    }
    return materialize(query);
}
