#include "store/DataStore.h"

#include "store/ClipQueries.h"
#include "store/ClipRow.h"

#include "preferences/Preferences.h"
#include "store/ContentHash.h"
#include "store/DataStoreSchema.h"
#include "store/SearchFold.h"
#include "store/StoreFiles.h"
#include "store/StoreReader.h"
#include "store/StoreSearcher.h"
#include "store/StoreWriter.h"
#include "store/WriteHandoff.h"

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
constexpr qsizetype kFreeElsewhereBytes = 1024 * 1024;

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
    m_connection = std::make_unique<StoreConnection>(static_cast<StoreConnection::Host &>(*this), *m_files,
                                                     m_connectionName, m_storeFilePath, m_mediaDirectoryPath,
                                                     schemaVersion);
    m_media = std::make_unique<MediaJanitor>(m_mediaDirectoryPath, m_linkImageDirectoryPath, *m_files,
                                             m_connection->checkStop());
    m_handoff = std::make_unique<WriteHandoff>(static_cast<WriteHandoff::Host &>(*this), m_clock, m_connectionName,
                                               m_storeFilePath, storedStartLength);
    m_queries = std::make_unique<ClipQueries>(static_cast<ClipQueries::Host &>(*this),
                                              static_cast<ClipItem::Backing &>(*this), *m_handoff, m_connectionName);
    m_reads = std::make_unique<BackgroundReads>(static_cast<BackgroundReads::Host &>(*this), *this, m_storeFilePath,
                                                *m_reader, *m_searcher, *m_queries, *m_handoff);
    m_connection->open();
    refreshItemCount();
    sweepMedia();
}

DataStore::~DataStore()
{
    m_connection->checkStop()->store(true); // a check at start still reading the file ends at once
    if (m_handoff->saveDeferred()) {
        m_handoff->stopWriter(); // what it has in hand ends in the file first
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
    for (const ClipItemPtr &item : std::as_const(m_pending) + std::as_const(m_handoff->inWriter())) {
        item->m_store = nullptr;
        item->m_isPending = false;
    }
    m_objects.clear();
    m_pending.clear();
    m_handoff->stopWriter();       // a write in progress ends in the file first
    m_connection->stopCheckpointer(); // before the last connection closes and checkpoints what is left
    m_searcher.reset(); // a search in hand stops at its next row; its connection closes
    if (m_ownReaders)
        m_reader->dropQueued(); // reads not begun: no one waits for them now
    m_connection->close();
}

void DataStore::retryOpen()
{
    if (isLoaded()) {
        // Open, with new clips that the full disk had no room for: they are tried again.
        if (m_handoff->waitsForRoom() && save())
            refreshItemCount();
        m_handoff->noteRoomAgain();
        return;
    }
    m_connection->openLate();
}

void DataStore::setTestHooks(TestHooks hooks)
{
    setStoreTestHooks(std::move(hooks));
}

const DataStore::TestHooks &DataStore::currentTestHooks()
{
    return storeTestHooks();
}

int DataStore::effectiveMaxItems() const
{
    return Preferences::maxItemsLimit(m_defaults);
}

quint64 DataStore::nextInstance()
{
    static std::atomic<quint64> counter{0};
    return ++counter;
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
    const int visible = m_queries->count(QStringLiteral("isSoftDeleted = 0"), {}).value_or(0);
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
    if (!isLoaded()) {
        m_handoff->boundWaitingClips();
        if (m_pending.isEmpty())
            return false; // the clips dropped were logged; nothing waits
        error = loadError() + QStringLiteral(" (kept in memory until the history opens)");
    } else if (isReadOnly()) {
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
    } else if (m_handoff->hasWriter() && m_handoff->isWriterBusy()) {
        // A write here would wait for the writer's lock; it follows the writer instead.
        m_handoff->deferSave();
        return true;
    } else {
        m_handoff->clearDeferred();
        const bool saved = writePending(&error) || saveOneByOne(&error);
        m_handoff->noteRoomAgain();
        if (saved) {
            m_handoff->noteLockGone();
            return true;
        }
        if (m_lastWriteCode == SqliteBusy && m_handoff->hasWriter() && !m_handoff->isFinishing()) {
            // Another program holds the file's lock, and this connection does not wait for it:
            // the changes wait in the overlay, and the writer waits for the lock instead.
            m_handoff->deferSave();
            m_handoff->waitForLock();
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

// ClipRow::heldBytes() and releaseLoaded() name the large values one by one: a new one must join both.
static_assert(ClipItem::ReleasedAttributes == (ClipItem::PlainTextAttr | ClipItem::ContentDataAttr |
                                               ClipItem::RichTextDataAttr | ClipItem::RichHtmlDataAttr),
              "a large value is missing from ClipRow::heldBytes() or releaseLoaded()");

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
        m_handoff->waitForRoom(item, *error);
    return allSaved;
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
    requestCheckpoint();
    return true;
}

bool DataStore::writeItem(ClipItem &item, qint64 *insertedKey, QString *error)
{
    const bool isNew = item.m_storeKey == 0;
    QStringList columns;
    QVariantList values;
    ClipRow::values(item, storedStartLength, &columns, &values);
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
