#include "store/DataStore.h"

#include "preferences/Preferences.h"
#include "store/ContentHash.h"
#include "store/DataStoreSchema.h"
#include "store/SearchFold.h"
#include "store/StoreCheckpointer.h"
#include "store/StoreFiles.h"
#include "store/StoreReader.h"
#include "store/StoreSearcher.h"
#include "store/StoreWriter.h"

#include "platform/Clock.h"
#include "platform/UserDefaults.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

using namespace storeschema;

namespace
{

const QString kStoreFolder = QStringLiteral("Morvane");
const QString kStoreFileName = QStringLiteral("Morvane.sqlite");
const QString kMediaFolder = QStringLiteral("MorvaneMedia");
constexpr int kRetryOpenMs = 30'000;
constexpr qsizetype kFreeElsewhereBytes = 1024 * 1024;
// What new clips may hold in memory while the history cannot be opened: small ones wait,
// a larger one, or one beyond the total, is dropped.
constexpr qint64 kWaitingClipBytes = 1024 * 1024;
constexpr qint64 kWaitingTotalBytes = 16 * 1024 * 1024;

QVariant foldedValue(const QVariant &stored)
{
    if (stored.isNull())
        return QVariant(QMetaType::fromType<QString>());
    return DataStore::foldForSearch(stored.toString());
}

QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("com.morvane.DataStore.%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

DataStore::DataStore(const QString &applicationSupportDir, platform::UserDefaults &defaults, platform::Clock &clock,
                     QObject *parent)
    : DataStore(applicationSupportDir, defaults, clock, Workers(), parent)
{
}

namespace
{

// A worker of the store's own: its work runs one piece after another.
std::unique_ptr<QThreadPool> serialPool(QThreadPool *given)
{
    if (given)
        return nullptr;
    auto pool = std::make_unique<QThreadPool>();
    pool->setMaxThreadCount(1);
    return pool;
}

} // namespace

DataStore::DataStore(const QString &applicationSupportDir, platform::UserDefaults &defaults, platform::Clock &clock,
                     Workers workers, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_clock(clock), m_connectionName(nextConnectionName()),
      m_ownReaders(serialPool(workers.readers)), m_ownSearcher(serialPool(workers.searcher)),
      m_reader(std::make_unique<StoreReader>(workers.readers ? *workers.readers : *m_ownReaders, storedStartLength)),
      m_searcher(std::make_unique<StoreSearcher>(workers.searcher ? *workers.searcher : *m_ownSearcher, m_instance)),
      m_ownFiles(workers.files ? nullptr : std::make_unique<SystemStoreFiles>()),
      m_files(workers.files ? workers.files : m_ownFiles.get())
{
    if (applicationSupportDir.isEmpty())
        qFatal("Application Support directory not available");
    m_mediaDirectoryPath = QDir(applicationSupportDir).filePath(kMediaFolder);
    QDir().mkpath(m_mediaDirectoryPath); // failure ignored: thumbnail writes then fail alone
    m_linkImageDirectoryPath = QDir(applicationSupportDir).filePath(QStringLiteral("Morvane/media"));
    m_storeFilePath = QDir(QDir(applicationSupportDir).filePath(kStoreFolder)).filePath(kStoreFileName);
    m_media = std::make_unique<MediaJanitor>(m_mediaDirectoryPath, m_linkImageDirectoryPath, *m_files, m_checkStop);
    m_retryTimer = new QTimer(this);
    m_retryTimer->setInterval(kRetryOpenMs);
    connect(m_retryTimer, &QTimer::timeout, this, &DataStore::retryOpen);
    openStore();
    refreshItemCount();
    sweepMedia();
}

DataStore::~DataStore()
{
    m_checkStop->store(true); // a check at start still reading the file ends at once
    if (m_saveDeferred) {
        m_writer.reset(); // what it has in hand ends in the file first
        save();           // then the changes that waited for it
    }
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
    for (const ClipItemPtr &item : std::as_const(m_pending) + std::as_const(m_inWriter)) {
        item->m_store = nullptr;
        item->m_isPending = false;
    }
    m_objects.clear();
    m_pending.clear();
    m_writer.reset();       // a write in progress ends in the file first
    m_checkpointer.reset(); // before the last connection closes and checkpoints what is left
    m_searcher.reset(); // a search in hand stops at its next row; its connection closes
    if (m_ownReaders)
        m_reader->dropQueued(); // reads not begun: no one waits for them now
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

void DataStore::startCheckpointer(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0")))
        return;
    m_checkpointer = std::make_unique<StoreCheckpointer>(m_storeFilePath);
    connect(m_checkpointer.get(), &StoreCheckpointer::unavailable, this, [this] {
        QSqlQuery restore(QSqlDatabase::database(m_connectionName, false));
        restore.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 1000"));
        m_checkpointer.reset();
    });
}

int DataStore::effectiveMaxItems() const
{
    return Preferences::maxItemsLimit(m_defaults);
}

QString DataStore::foldForSearch(const QString &text)
{
    return SearchFold::fold(text);
}

QByteArray DataStore::foldForSearchUtf8(const QString &text)
{
    return SearchFold::foldUtf8(text);
}

QByteArray DataStore::foldForSearchUtf8(const QString &text, QThreadPool &pool, int pieces)
{
    return SearchFold::foldUtf8(text, pool, pieces);
}

ClipItemPtr DataStore::createItem()
{
    auto item = std::make_shared<ClipItem>();
    item->m_store = this;
    item->m_isPending = true;
    m_pending.append(item);
    item->setId(QUuid::createUuid());
    return item;
}

void DataStore::perform(std::function<void()> block)
{
    QMetaObject::invokeMethod(this, std::move(block), Qt::QueuedConnection);
}

void DataStore::refreshItemCount()
{
    const int visible = count(QStringLiteral("isSoftDeleted = 0"), {}).value_or(0);
    QMetaObject::invokeMethod(
        this, [this, visible] { publishItemCount(visible); }, Qt::QueuedConnection);
}

void DataStore::publishItemCount(int visible)
{
    ++m_changeCount;
    Q_EMIT objectWillChange();
    const bool changed = visible != m_itemCount;
    m_itemCount = visible;
    if (changed)
        Q_EMIT itemCountChanged(visible);
}

void DataStore::noteChanged(ClipItem &item)
{
    ++m_changeCount;
    if (item.m_changed & (ClipItem::ThumbnailPathAttr | ClipItem::LinkImagePathAttr))
        claimMedia(item);
    if (item.m_isPending)
        return;
    item.m_isPending = true;
    m_pending.append(item.shared_from_this());
}

bool DataStore::save()
{
    if (m_pending.isEmpty())
        return true;
    QString error;
    if (!m_loaded) {
        boundWaitingClips();
        if (m_pending.isEmpty())
            return false; // the clips dropped were logged; nothing waits
        error = m_loadError + QStringLiteral(" (kept in memory until the history opens)");
    } else if (m_readOnly) {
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
    } else if (m_writer && isWriterBusy()) {
        // A write here would wait for the writer's lock; it follows the writer instead.
        deferSave();
        return true;
    } else {
        clearDeferred();
        const bool saved = writePending(&error) || saveOneByOne(&error);
        noteRoomAgain();
        if (saved) {
            noteLockGone();
            return true;
        }
        if (m_lastWriteCode == SqliteBusy && m_writer && !m_finishing) {
            // Another program holds the file's lock, and this connection does not wait for it:
            // the changes wait in the overlay, and the writer waits for the lock instead.
            deferSave();
            waitForLock();
            return true;
        }
    }
    qCCritical(lcDataStore, "CoreData save error: %s", qUtf8Printable(error));
    return false;
}

void DataStore::forgetDeletedPending()
{
    m_pending.removeIf([](const ClipItemPtr &item) {
        if (!item->m_isDeleted)
            return false;
        item->m_isPending = false;
        return true;
    });
}

// heldBytes() and releaseLoaded() name the large values one by one: a new one must join both.
static_assert(ClipItem::ReleasedAttributes == (ClipItem::PlainTextAttr | ClipItem::ContentDataAttr |
                                               ClipItem::RichTextDataAttr | ClipItem::RichHtmlDataAttr),
              "a large value is missing from heldBytes() or releaseLoaded()");

qint64 DataStore::heldBytes(const ClipItem &item)
{
    qint64 size = 0;
    for (const auto &blob : {item.m_contentData, item.m_richTextData, item.m_richHtmlData})
        size += blob ? blob->size() : 0;
    return size;
}

void DataStore::boundWaitingClips()
{
    const QString why = m_loaded ? QStringLiteral("the disk is full") : QStringLiteral("the history is not open");
    qint64 total = 0;
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        if (item->m_storeKey != 0 || item->m_isDeleted)
            continue;
        const qint64 size = heldBytes(*item);
        if (size > kWaitingClipBytes)
            dropNewItem(item, why + QStringLiteral(", and a clip this large does not wait in memory"));
        else if (total + size > kWaitingTotalBytes)
            dropNewItem(item, why + QStringLiteral(", and the clips waiting in memory fill the room they have"));
        else
            total += size;
    }
    forgetDeletedPending();
}

void DataStore::waitForRoom(const ClipItemPtr &item, const QString &detail)
{
    if (!std::exchange(m_roomNamed, true))
        qCCritical(lcDataStore,
                   "The disk of history file %s is full (%s); new clips and changes wait in memory (new clips "
                   "%lld MB at most) and are written once there is room",
                   qUtf8Printable(m_storeFilePath), qUtf8Printable(detail),
                   static_cast<long long>(kWaitingTotalBytes / (1024 * 1024)));
    if (!item->m_isDeleted && !m_waitingForRoom.contains(item))
        m_waitingForRoom.append(item);
    boundWaitingClips();
    m_waitingForRoom.removeIf([](const ClipItemPtr &waiting) { return waiting->m_isDeleted; });
    if (!m_retryTimer->isActive())
        m_retryTimer->start(); // written then even when nothing else is saved meanwhile
}

bool DataStore::waitsInMemory(const ClipItemPtr &item) const
{
    if (!item || item->m_isDeleted || !item->m_isPending || item->m_store != this)
        return false;
    return !m_loaded || m_waitingForRoom.contains(item);
}

void DataStore::noteRoomAgain()
{
    m_waitingForRoom.removeIf([this](const ClipItemPtr &item) {
        if (item->m_isDeleted || item->m_store != this)
            return true;
        if (item->m_isPending)
            return false; // waits on
        ++m_roomWritten;
        return true;
    });
    if (!m_waitingForRoom.isEmpty() || !m_loaded)
        return;
    m_retryTimer->stop();
    if (std::exchange(m_roomNamed, false) && m_roomWritten > 0)
        qCWarning(lcDataStore, "History file %s has room again; the %lld clips that waited in memory are written",
                  qUtf8Printable(m_storeFilePath), static_cast<long long>(m_roomWritten));
    m_roomWritten = 0;
}

// After a failed save on a full disk: each clip in its own transaction, so one clip too big
// for the free space does not hold back every later copy.
bool DataStore::saveOneByOne(QString *error)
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
        waitForRoom(item, *error);
    return allSaved;
}

namespace
{

const QString kSavingTable = QStringLiteral("temp.ClipItemSaving");

} // namespace

// The changes wait in memory for the writer; a temporary table of this connection (no lock
// on the history file) shows them to queries meanwhile.
void DataStore::deferSave()
{
    m_saveDeferred = true;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery query(db);
    if (!m_overlay) {
        QStringList names;
        for (const StoredColumn &column : kStoredColumns)
            names.append(QLatin1String(column.name));
        // Temporary tables in memory, never in a file of their own.
        if (!query.exec(QStringLiteral("PRAGMA temp_store = MEMORY")) ||
            !query.exec(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS ClipItemSaving "
                                       "(pk INTEGER PRIMARY KEY, changed INTEGER NOT NULL, %1)")
                            .arg(names.join(QStringLiteral(", ")))) ||
            !query.exec(QStringLiteral("DELETE FROM %1").arg(kSavingTable))) {
            qCWarning(lcDataStore, "Changes waiting for the writer cannot be shown meanwhile: %s",
                      qUtf8Printable(query.lastError().text()));
            return;
        }
        m_overlay = true;
    }
    for (const ClipItemPtr &item : std::as_const(m_pending) + std::as_const(m_inWriter)) {
        if (item->m_isDeleted || item->m_changed == 0 || (item->m_storeKey == 0 && !m_pending.contains(item)))
            continue;
        qint64 key = item->m_storeKey;
        if (key == 0) {
            // A new clip is listed under a key of its own until it has its row.
            key = m_unsavedKeys.value(item.get());
            if (key == 0 || m_objects.value(key).lock() != item) {
                key = -1;
                for (qint64 taken : std::as_const(m_unsavedKeys))
                    key = std::min(key, taken - 1);
                m_unsavedKeys.insert(item.get(), key);
                m_objects.insert(key, item);
            }
        }
        QStringList columns{QStringLiteral("pk"), QStringLiteral("changed")};
        QVariantList values{key, item->m_storeKey == 0 ? ~0u : item->m_changed};
        rowValues(*item, &columns, &values);
        QStringList marks;
        marks.fill(QStringLiteral("?"), columns.size());
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES (%3)")
                          .arg(kSavingTable, columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
        for (const QVariant &value : std::as_const(values))
            query.addBindValue(value);
        if (!query.exec())
            qCWarning(lcDataStore, "A change waiting for the writer cannot be shown meanwhile: %s",
                      qUtf8Printable(query.lastError().text()));
    }
}

void DataStore::clearDeferred()
{
    m_saveDeferred = false;
    for (qint64 key : std::as_const(m_unsavedKeys))
        m_objects.remove(key);
    m_unsavedKeys.clear();
    if (!std::exchange(m_overlay, false))
        return;
    QSqlQuery(QSqlDatabase::database(m_connectionName, false)).exec(QStringLiteral("DELETE FROM %1").arg(kSavingTable));
}

QString DataStore::source(bool smallColumnsOnly, bool folded) const
{
    // Counts and the trim read only small columns, which lead every row: the table holds a few
    // hundred rows at most, so scanning it costs well under a millisecond.
    if (!m_overlay)
        return smallColumnsOnly ? QStringLiteral("ClipItem NOT INDEXED") : QStringLiteral("ClipItem");
    // Only what queries read: a subquery that SQLite works out whole (a trim's OFFSET) would
    // otherwise read every long value of the history.
    QStringList plain;
    QStringList laid;
    for (const StoredColumn &column : kStoredColumns) {
        if ((column.lazy && !column.listed) || column.role == StoredColumn::Start ||
            (column.role == StoredColumn::Folded && (smallColumnsOnly || !folded)))
            continue;
        const QString name = QLatin1String(column.name);
        plain.append(listedValue(column) + QStringLiteral(" AS ") + name);
        laid.append(QStringLiteral("CASE WHEN s.changed & %1 THEN %2 ELSE %3 END AS %4")
                        .arg(QString::number(column.attribute), listedValue(column, QStringLiteral("s.")),
                             listedValue(column, QStringLiteral("m.")), name));
    }
    return QStringLiteral("(SELECT pk, %1 FROM main.ClipItem WHERE pk NOT IN (SELECT pk FROM %3) "
                          "UNION ALL SELECT s.pk, %2 FROM %3 AS s LEFT JOIN main.ClipItem AS m ON m.pk = s.pk) AS ClipItem")
        .arg(plain.join(QStringLiteral(", ")), laid.join(QStringLiteral(", ")), kSavingTable);
}

bool DataStore::writePending(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    m_lastWriteCode = 0;
    Transaction transaction(db);
    if (!transaction.isActive()) {
        *error = transaction.errorText();
        m_lastWriteCode = sqliteCode(db.lastError());
        noteError(db.lastError());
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
        noteError(transaction.lastError());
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
    if (m_checkpointer)
        m_checkpointer->request();
    return true;
}

void DataStore::rowValues(const ClipItem &item, QStringList *columns, QVariantList *values,
                          const std::optional<QString> &foldedText)
{
    const bool isNew = item.m_storeKey == 0;
    for (const StoredColumn &column : kStoredColumns) {
        if (!isNew && !(item.m_changed & column.attribute))
            continue;
        const QVariant value = storedValue(item, column.attribute);
        columns->append(QLatin1String(column.name));
        switch (column.role) {
        case StoredColumn::Value:
            values->append(value);
            break;
        case StoredColumn::Preview:
            values->append(previewValue(textFromStored(value)));
            break;
        case StoredColumn::Start:
            values->append(startValue(textFromStored(value), storedStartLength));
            break;
        case StoredColumn::Folded:
            values->append(foldedText && column.attribute == ClipItem::PlainTextAttr ? QVariant(*foldedText)
                                                                                     : foldedValue(value));
            break;
        }
    }
}

bool DataStore::writeItem(ClipItem &item, qint64 *insertedKey, QString *error)
{
    const bool isNew = item.m_storeKey == 0;
    QStringList columns;
    QVariantList values;
    rowValues(item, &columns, &values);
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
        sql = QStringLiteral("UPDATE ClipItem SET %1 = ? WHERE pk = ?").arg(columns.join(QStringLiteral(" = ?, ")));
        values.append(item.m_storeKey);
    }
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.prepare(sql) ||
        (std::for_each(values.cbegin(), values.cend(), [&query](const QVariant &value) { query.addBindValue(value); }),
         !query.exec())) {
        *error = query.lastError().text();
        m_lastWriteCode = sqliteCode(query.lastError());
        noteError(query.lastError());
        return false;
    }
    if (isNew)
        *insertedKey = query.lastInsertId().toLongLong();
    return true;
}

namespace
{

QVariant toStored(const std::optional<QUuid> &id)
{
    return id ? QVariant(id->toString(QUuid::WithoutBraces)) : QVariant(QMetaType::fromType<QString>());
}
QVariant toStored(const std::optional<QDateTime> &date) { return storedDate(date); }
QVariant toStored(const std::optional<QString> &text) { return storedText(text); }
QVariant toStored(const std::optional<QByteArray> &bytes) { return storedBytes(bytes); }
QVariant toStored(bool flag) { return flag ? 1 : 0; }

void fromStored(std::optional<QUuid> &id, const QVariant &value)
{
    if (value.isNull())
        return;
    const QUuid uuid = QUuid::fromString(value.toString());
    if (!uuid.isNull())
        id = uuid;
}
void fromStored(std::optional<QDateTime> &date, const QVariant &value) { date = dateFromStored(value); }
void fromStored(std::optional<QString> &text, const QVariant &value) { text = textFromStored(value); }
void fromStored(std::optional<QByteArray> &bytes, const QVariant &value) { bytes = bytesFromStored(value); }
void fromStored(bool &flag, const QVariant &value) { flag = value.toInt() != 0; }

} // namespace

// The one map from attributes to the fields that hold them.
template <typename Item, typename Use> bool DataStore::withField(Item &item, quint32 attribute, Use &&use)
{
    switch (attribute) {
    case ClipItem::IdAttr: use(item.m_id); break;
    case ClipItem::CreatedAtAttr: use(item.m_createdAt); break;
    case ClipItem::LastUsedAtAttr: use(item.m_lastUsedAt); break;
    case ClipItem::ContentTypeAttr: use(item.m_contentType); break;
    case ClipItem::PlainTextAttr: use(item.m_plainText); break;
    case ClipItem::OcrTextAttr: use(item.m_ocrText); break;
    case ClipItem::ContentHashAttr: use(item.m_contentHash); break;
    case ClipItem::ColorHexAttr: use(item.m_colorHex); break;
    case ClipItem::LinkTitleAttr: use(item.m_linkTitle); break;
    case ClipItem::LinkDomainAttr: use(item.m_linkDomain); break;
    case ClipItem::LinkImagePathAttr: use(item.m_linkImagePath); break;
    case ClipItem::ThumbnailPathAttr: use(item.m_thumbnailPath); break;
    case ClipItem::SourceAppBundleIDAttr: use(item.m_sourceAppBundleID); break;
    case ClipItem::SourceAppNameAttr: use(item.m_sourceAppName); break;
    case ClipItem::SourceContextAttr: use(item.m_sourceContext); break;
    case ClipItem::IsPinnedAttr: use(item.m_isPinned); break;
    case ClipItem::IsSoftDeletedAttr: use(item.m_isSoftDeleted); break;
    case ClipItem::ContentDataAttr: use(item.m_contentData); break;
    case ClipItem::RichTextDataAttr: use(item.m_richTextData); break;
    case ClipItem::MetadataDataAttr: use(item.m_metadataData); break;
    case ClipItem::PasteboardTypesDataAttr: use(item.m_pasteboardTypesData); break;
    case ClipItem::RichHtmlDataAttr: use(item.m_richHtmlData); break;
    default: return false;
    }
    return true;
}

// Blobs are written only when new or changed, so they are in memory here.
QVariant DataStore::storedValue(const ClipItem &item, quint32 attribute)
{
    QVariant value;
    withField(item, attribute, [&value](const auto &field) { value = toStored(field); });
    return value;
}

void DataStore::assignStored(ClipItem &item, quint32 attribute, const QVariant &value)
{
    withField(item, attribute, [&value](auto &field) { fromStored(field, value); });
}

void DataStore::scheduleRelease(const ClipItem &item)
{
    m_releaseQueue.append(std::const_pointer_cast<ClipItem>(item.shared_from_this()));
    if (m_releaseScheduled)
        return;
    m_releaseScheduled = true;
    QMetaObject::invokeMethod(this, &DataStore::releaseLoaded, Qt::QueuedConnection);
}

// Lets go of the large values read or written during the last turn; a holder of a clip keeps
// only its small attributes, and the next read loads the value again.
void DataStore::releaseLoaded()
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
        if (!item || item->m_store != this || item->m_isDeleted || item->m_storeKey == 0)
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
