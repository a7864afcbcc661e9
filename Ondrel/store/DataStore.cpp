/*
 * Builds the store's helpers in dependency order and forwards most operations to them. The store
 * serves each helper as its host through the matching private base class. The constructor derives
 * the paths, then creates the connection, media janitor, write hand-off, queries, held clips and
 * background reads, each taking references to ones made before it. It then opens the file, counts
 * and sweeps media. The destructor stops the writer, checkpointer and searcher before the main
 * connection closes.
 */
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

QString nextConnectionName()
{
    // QSqlDatabase keeps connections by name, so each store needs its own name. Relaxed ordering
    // is enough because only uniqueness matters.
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
    // A given pool is used as it is, so none is made. Otherwise a pool with a single thread runs
    // its tasks one after another.
    if (given)
        return nullptr;
    auto pool = std::make_unique<QThreadPool>();
    pool->setMaxThreadCount(1);
    return pool;
}

} // namespace

// The initialisers rely on the header's declaration order: m_ownReaders and m_ownSearcher before
// m_reader and m_searcher, m_instance before m_searcher, and m_ownFiles before m_files.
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
    // The connection comes first because MediaJanitor takes its stop flag. The hand-off, queries,
    // held clips and background reads each take references to helpers made above them.
    m_connection = std::make_unique<StoreConnection>(static_cast<StoreConnection::Host &>(*this), *m_files,
                                                     m_connectionName, m_storeFilePath, m_mediaDirectoryPath,
                                                     schemaVersion);
    m_media = std::make_unique<MediaJanitor>(m_mediaDirectoryPath, m_linkImageDirectoryPath, *m_files,
                                             m_connection->checkStop());
    m_handoff = std::make_unique<WriteHandoff>(static_cast<WriteHandoff::Host &>(*this), m_clock, m_connectionName,
                                               m_storeFilePath, storedStartLength);
    m_queries = std::make_unique<ClipQueries>(static_cast<ClipQueries::Host &>(*this),
                                              static_cast<ClipItem::Backing &>(*this), *m_handoff, m_connectionName);
    m_held = std::make_unique<HeldClips>(static_cast<HeldClips::Host &>(*this), static_cast<ClipItem::Backing &>(*this),
                                         *m_handoff, *m_queries, m_connectionName, m_storeFilePath, storedStartLength);
    m_reads = std::make_unique<BackgroundReads>(static_cast<BackgroundReads::Host &>(*this), *this, m_storeFilePath,
                                                *m_reader, *m_searcher, *m_queries, *m_handoff);
    // Reads before a successful open give nothing, so the first count may publish 0 until a later
    // refresh.
    m_connection->open();
    refreshItemCount();
    sweepMedia();
}

DataStore::~DataStore()
{
    m_connection->checkStop()->store(true); // a check at start still reading the file ends at once
    // Changes deferred while the writer was busy are written only after it stops, so they land
    // after what it had in hand.
    if (m_handoff->saveDeferred()) {
        m_handoff->stopWriter(); // what it has in hand ends in the file first
        save();           // then the changes that waited for it
    }
    m_held->detachAll();
    m_handoff->stopWriter();       // a write in progress ends in the file first
    m_connection->stopCheckpointer(); // before the last connection closes and checkpoints what is left
    m_searcher.reset(); // a search in hand stops at its next row; its connection closes
    if (m_ownReaders)
        m_reader->dropQueued(); // reads not begun: no one waits for them now
    m_connection->close();
}

void DataStore::retryOpen()
{
    // Once the store is loaded, the retry only saves new clips that waited for room. The count is
    // refreshed only when that save succeeds, and the hand-off is told there is room either way.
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
    // The counter is shared by every store and pre-incremented, so the first instance is 1 and no
    // store gets 0.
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
    return m_held->createItem();
}

void DataStore::perform(std::function<void()> block)
{
    // The block is always queued, even from the main thread, so it runs on a later event-loop turn
    // on the store's thread.
    QMetaObject::invokeMethod(this, std::move(block), Qt::QueuedConnection);
}

void DataStore::refreshItemCount()
{
    // A failed count gives 0 through value_or. Publication is queued, so itemCount changes one
    // turn after the count is taken.
    const int visible = m_queries->count(QStringLiteral("isSoftDeleted = 0"), {}).value_or(0);
    QMetaObject::invokeMethod(
        this, [this, visible] { publishItemCount(visible); }, Qt::QueuedConnection);
}

void DataStore::publishItemCount(int visible)
{
    // changeCount and objectWillChange move on every publication. itemCountChanged fires only on a
    // difference: 12 then 12 sends objectWillChange alone.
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
    // New picture paths are claimed before HeldClips records the change, so a media removal still
    // being decided keeps those files.
    if (item.m_changed & (ClipItem::ThumbnailPathAttr | ClipItem::LinkImagePathAttr))
        claimMedia(item);
    m_held->noteChanged(item);
}

bool DataStore::save()
{
    return m_held->save();
}

void DataStore::forgetDeletedPending()
{
    m_held->forgetDeletedPending();
}

void DataStore::scheduleRelease(const ClipItem &item)
{
    m_held->scheduleRelease(item);
}
