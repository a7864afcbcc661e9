/*
 * Keeps clip history in a SQLite file through Qt SQL, with one named connection per store. Items
 * are created in memory and queued in m_pending, and a change queues an item again through
 * noteChanged. save writes the whole queue in one transaction: new rows get every column and
 * existing rows get only their changed columns. Committed inserts give items their key and a weak
 * entry in m_objects, which the destructor uses to detach items that are still alive. Text columns
 * with a folded twin also store a case- and accent-folded copy for search, and large texts can be
 * folded ahead of the write.
 */
#include "DataStore.h"

#include "DataStoreSchema.h"
#include "Preferences.h"
#include "StoreCheckpointer.h"

#include "platform/Clock.h"
#include "platform/UserDefaults.h"

#include <QAtomicInteger>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <mutex>

using namespace storeschema;

namespace
{

const QString kStoreFolder = QStringLiteral("Morvane");
const QString kStoreFileName = QStringLiteral("Morvane.sqlite");
const QString kMediaFolder = QStringLiteral("MorvaneMedia");
// Milliseconds SQLite waits on a locked database before a statement fails.
constexpr int kBusyTimeoutMs = 5000;

struct ColumnSpec {
    // A single flag bit, tested against the item's change mask in writeItem.
    quint32 attribute;
    const char *name;
    const char *folded; // hidden search column derived from this one, or null
};

// Every stored attribute with its column.
constexpr ColumnSpec kColumns[] = {
    {ClipItem::IdAttr, "id", nullptr},
    {ClipItem::CreatedAtAttr, "createdAt", nullptr},
    {ClipItem::LastUsedAtAttr, "lastUsedAt", nullptr},
    {ClipItem::ContentTypeAttr, "contentType", nullptr},
    {ClipItem::PlainTextAttr, "plainText", "plainTextFolded"},
    {ClipItem::OcrTextAttr, "ocrText", "ocrTextFolded"},
    {ClipItem::ContentHashAttr, "contentHash", nullptr},
    {ClipItem::ColorHexAttr, "colorHex", nullptr},
    {ClipItem::LinkTitleAttr, "linkTitle", "linkTitleFolded"},
    {ClipItem::LinkDomainAttr, "linkDomain", "linkDomainFolded"},
    {ClipItem::LinkImagePathAttr, "linkImagePath", nullptr},
    {ClipItem::ThumbnailPathAttr, "thumbnailPath", nullptr},
    {ClipItem::SourceAppBundleIDAttr, "sourceAppBundleID", nullptr},
    {ClipItem::SourceAppNameAttr, "sourceAppName", "sourceAppNameFolded"},
    {ClipItem::SourceContextAttr, "sourceContext", nullptr},
    {ClipItem::IsPinnedAttr, "isPinned", nullptr},
    {ClipItem::IsSoftDeletedAttr, "isSoftDeleted", nullptr},
    {ClipItem::ContentDataAttr, "contentData", nullptr},
    {ClipItem::RichTextDataAttr, "richTextData", nullptr},
    {ClipItem::MetadataDataAttr, "metadataData", nullptr},
    {ClipItem::PasteboardTypesDataAttr, "pasteboardTypesData", nullptr},
};

QVariant foldedValue(const QVariant &stored)
{
    // A null stays a typed null string, so the folded column is NULL too rather than an empty
    // string.
    if (stored.isNull())
        return QVariant(QMetaType::fromType<QString>());
    return DataStore::foldForSearch(stored.toString());
}

QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    // The atomic counter gives each store its own connection name, so two stores in one process
    // never share or replace a Qt connection.
    return QStringLiteral("com.morvane.DataStore.%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

DataStore *DataStore::s_shared = nullptr;

DataStore::DataStore(const QString &applicationSupportDir, platform::UserDefaults &defaults, platform::Clock &clock,
                     QObject *parent)
    : QObject(parent), m_defaults(defaults), m_clock(clock), m_connectionName(nextConnectionName())
{
    // Without a base directory the process aborts here.
    if (applicationSupportDir.isEmpty())
        qFatal("Application Support directory not available");
    m_mediaDirectoryPath = QDir(applicationSupportDir).filePath(kMediaFolder);
    QDir().mkpath(m_mediaDirectoryPath); // failure ignored: thumbnail writes then fail alone
    openStore(applicationSupportDir);
    refreshItemCount();
}

DataStore::~DataStore()
{
    // Objects that outlive the store become plain detached records.
    for (const std::weak_ptr<ClipItem> &weak : std::as_const(m_objects)) {
        if (const ClipItemPtr item = weak.lock()) {
            item->m_store = nullptr;
            item->m_blobsLoaded = true;
        }
    }
    // Pending items are released without being written, because the destructor never saves.
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        item->m_store = nullptr;
        item->m_isPending = false;
    }
    m_objects.clear();
    m_pending.clear();
    if (s_shared == this)
        s_shared = nullptr;
    m_checkpointer.reset(); // before the last connection closes and checkpoints what is left
    {
        // The handle lives in its own scope, so no copy of it is open when removeDatabase runs.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

DataStore *DataStore::shared()
{
    return s_shared;
}

void DataStore::setShared(DataStore *store)
{
    s_shared = store;
}

void DataStore::openStore(const QString &applicationSupportDir)
{
    Q_INIT_RESOURCE(store);
    const QString folder = QDir(applicationSupportDir).filePath(kStoreFolder);
    QDir().mkpath(folder);
    m_storeFilePath = QDir(folder).filePath(kStoreFileName);

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    db.setDatabaseName(m_storeFilePath);
    QString error;
    // A failure at any step keeps that step's error and skips the rest.
    bool ok = db.open();
    if (!ok)
        error = db.lastError().text();
    if (ok) {
        QSqlQuery query(db);
        // Reading the journal mode is also the first read of the file: a file that is no
        // database fails here.
        ok = query.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && query.next();
        if (ok)
            ok = query.exec(QStringLiteral("PRAGMA synchronous = NORMAL")) &&
                 query.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(kBusyTimeoutMs));
        if (!ok)
            error = query.lastError().text();
    }
    if (ok)
        ok = migrate(db, schemaVersion, &error);

    if (ok) {
        m_loaded = true;
        startCheckpointer(db);
        qCInfo(lcDataStore, "CoreData store loaded: %s",
               qUtf8Printable(QUrl::fromLocalFile(m_storeFilePath).toString()));
    } else {
        // On failure the object stays usable: saves report m_loadError instead of writing.
        m_loadError = error.isEmpty() ? QStringLiteral("unknown error") : error;
        qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(m_loadError));
        db.close();
    }
}

void DataStore::startCheckpointer(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0")))
        return;
    m_checkpointer = std::make_unique<StoreCheckpointer>(m_storeFilePath);
    connect(m_checkpointer.get(), &StoreCheckpointer::unavailable, this, [this] {
        // If the checkpointer gives up, automatic checkpoints come back at 1000 pages, SQLite's
        // usual default, and the checkpointer is dropped.
        QSqlQuery restore(QSqlDatabase::database(m_connectionName, false));
        restore.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 1000"));
        m_checkpointer.reset();
    });
}

int DataStore::effectiveMaxItems() const
{
    // Only an exact match with one of allowedMaxItems is used; any other stored number, such as a
    // hand-edited one, gives defaultMaxItems.
    const qint64 stored = m_defaults.integerForKey(Preferences::maxItems);
    for (int allowed : allowedMaxItems) {
        if (stored == allowed)
            return allowed;
    }
    return defaultMaxItems;
}

namespace {

// A large text folded ahead of its write (by the capture, off the main thread); the write
// then takes that result instead of folding again.
constexpr qsizetype kPrefoldMinimum = 64 * 1024;
// One slot shared by all threads and guarded by this mutex, holding a source text and its folded
// form.
std::mutex s_prefoldMutex;
QString s_prefoldSource;
QString s_prefoldResult;

QString fold(const QString &text)
{
    // Compatibility decomposition splits accents and ligatures apart: É becomes E plus a combining
    // accent, and the fi ligature becomes f and i.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString result;
    result.reserve(decomposed.size());
    for (const QChar ch : decomposed) {
        // Combining marks are dropped and the rest is case-folded, so Émile and EMILE both fold to
        // emile.
        switch (ch.category()) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
            continue;
        default:
            result.append(ch);
        }
    }
    return result.toCaseFolded();
}

} // namespace

QString DataStore::foldForSearch(const QString &text)
{
    // Below 65,536 characters the slot is never consulted.
    if (text.size() >= kPrefoldMinimum) {
        std::lock_guard lock(s_prefoldMutex);
        // The same shared text, not merely an equal one: no comparison of megabytes.
        if (s_prefoldSource.constData() == text.constData() && s_prefoldSource.size() == text.size()) {
            // The slot is emptied on use, so a second write of the same text folds it again.
            s_prefoldSource.clear();
            return std::exchange(s_prefoldResult, QString());
        }
    }
    return fold(text);
}

void DataStore::prefoldForSearch(const QString &text)
{
    // Small texts are not cached; a later prefold replaces an earlier one, so only the last
    // prefolded text can be served.
    if (text.size() < kPrefoldMinimum)
        return;
    QString folded = fold(text);
    std::lock_guard lock(s_prefoldMutex);
    s_prefoldSource = text;
    s_prefoldResult = std::move(folded);
}

ClipItemPtr DataStore::createItem()
{
    // The item exists only in memory until the next save, and m_pending keeps it alive until then.
    auto item = std::make_shared<ClipItem>();
    item->m_store = this;
    item->m_isPending = true;
    m_pending.append(item);
    return item;
}

void DataStore::perform(std::function<void()> block)
{
    // Runs the block on a later event-loop turn of the store's thread, never inline.
    QMetaObject::invokeMethod(this, std::move(block), Qt::QueuedConnection);
}

void DataStore::refreshItemCount()
{
    // A failed count is treated as zero; the number is taken now but published on a later turn.
    const int visible = count(QStringLiteral("isSoftDeleted = 0"), {}).value_or(0);
    QMetaObject::invokeMethod(
        this, [this, visible] { publishItemCount(visible); }, Qt::QueuedConnection);
}

void DataStore::publishItemCount(int visible)
{
    // objectWillChange fires on every refresh, but itemCountChanged fires only when the number
    // differs.
    Q_EMIT objectWillChange();
    const bool changed = visible != m_itemCount;
    m_itemCount = visible;
    if (changed)
        Q_EMIT itemCountChanged(visible);
}

void DataStore::noteChanged(ClipItem &item)
{
    // The pending flag keeps each item in the queue once, however many fields change before a
    // save.
    if (item.m_isPending)
        return;
    item.m_isPending = true;
    m_pending.append(item.shared_from_this());
}

bool DataStore::save()
{
    // An empty queue succeeds even when the store never loaded.
    if (m_pending.isEmpty())
        return true;
    QString error;
    // A store that failed to load reports its load error and keeps the queue.
    if (!m_loaded)
        error = m_loadError;
    else if (writePending(&error))
        return true;
    qCCritical(lcDataStore, "CoreData save error: %s", qUtf8Printable(error));
    return false;
}

bool DataStore::writePending(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    Transaction transaction(db);
    // On any failure below, m_pending and every flag stay as they are, so the next save retries
    // the same items.
    if (!transaction.isActive()) {
        *error = transaction.errorText();
        return false;
    }
    QList<std::pair<ClipItem *, qint64>> inserted;
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        // Deleted items are not written, but they are still cleared from the queue at the end.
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
    }
    m_pending.clear();
    if (m_checkpointer)
        m_checkpointer->request();
    return true;
}

bool DataStore::writeItem(ClipItem &item, qint64 *insertedKey, QString *error)
{
    // Key 0 marks an item that was never inserted and gets every column; an existing row gets only
    // the columns whose flags are set in m_changed.
    const bool isNew = item.m_storeKey == 0;
    QStringList columns;
    QVariantList values;
    for (const ColumnSpec &column : kColumns) {
        if (!isNew && !(item.m_changed & column.attribute))
            continue;
        const QVariant value = storedValue(item, column.attribute);
        columns.append(QLatin1String(column.name));
        values.append(value);
        if (column.folded) {
            columns.append(QLatin1String(column.folded));
            values.append(foldedValue(value));
        }
    }
    // An existing item with no changed columns needs no statement.
    if (columns.isEmpty())
        return true;

    // Column names come from the fixed table above; every value is bound.
    QString sql;
    if (isNew) {
        QStringList marks;
        marks.fill(QStringLiteral("?"), columns.size());
        sql = QStringLiteral("INSERT INTO ClipItem (%1) VALUES (%2)")
                  .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    } else {
        // Joining with " = ?, " gives, for plainText and plainTextFolded, UPDATE ClipItem SET
        // plainText = ?, plainTextFolded = ? WHERE pk = ?, and the key is bound last to match.
        sql = QStringLiteral("UPDATE ClipItem SET %1 = ? WHERE pk = ?").arg(columns.join(QStringLiteral(" = ?, ")));
        values.append(item.m_storeKey);
    }
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.prepare(sql)) {
        *error = query.lastError().text();
        return false;
    }
    for (const QVariant &value : std::as_const(values))
        query.addBindValue(value);
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    if (isNew)
        *insertedKey = query.lastInsertId().toLongLong();
    return true;
}

QVariant DataStore::storedValue(const ClipItem &item, quint32 attribute)
{
    switch (attribute) {
    case ClipItem::IdAttr:
        // A missing id is a typed null string, stored as NULL; ids are written without braces.
        return item.m_id ? QVariant(item.m_id->toString(QUuid::WithoutBraces))
                         : QVariant(QMetaType::fromType<QString>());
    case ClipItem::CreatedAtAttr:
        return storedDate(item.m_createdAt);
    case ClipItem::LastUsedAtAttr:
        return storedDate(item.m_lastUsedAt);
    case ClipItem::ContentTypeAttr:
        return storedText(item.m_contentType);
    case ClipItem::PlainTextAttr:
        return storedText(item.m_plainText);
    case ClipItem::OcrTextAttr:
        return storedText(item.m_ocrText);
    case ClipItem::ContentHashAttr:
        return storedText(item.m_contentHash);
    case ClipItem::ColorHexAttr:
        return storedText(item.m_colorHex);
    case ClipItem::LinkTitleAttr:
        return storedText(item.m_linkTitle);
    case ClipItem::LinkDomainAttr:
        return storedText(item.m_linkDomain);
    case ClipItem::LinkImagePathAttr:
        return storedText(item.m_linkImagePath);
    case ClipItem::ThumbnailPathAttr:
        return storedText(item.m_thumbnailPath);
    case ClipItem::SourceAppBundleIDAttr:
        return storedText(item.m_sourceAppBundleID);
    case ClipItem::SourceAppNameAttr:
        return storedText(item.m_sourceAppName);
    case ClipItem::SourceContextAttr:
        return storedText(item.m_sourceContext);
    case ClipItem::IsPinnedAttr:
        // Flags are stored as 1 or 0, which matches the isSoftDeleted = 0 test in
        // refreshItemCount.
        return item.m_isPinned ? 1 : 0;
    case ClipItem::IsSoftDeletedAttr:
        return item.m_isSoftDeleted ? 1 : 0;
    // Blobs are written only when new or changed, so they are in memory here.
    case ClipItem::ContentDataAttr:
        return storedBytes(item.m_contentData);
    case ClipItem::RichTextDataAttr:
        return storedBytes(item.m_richTextData);
    case ClipItem::MetadataDataAttr:
        return storedBytes(item.m_metadataData);
    case ClipItem::PasteboardTypesDataAttr:
        return storedBytes(item.m_pasteboardTypesData);
    default:
        // An unknown attribute gives an invalid QVariant.
        return {};
    }
}
