#include "store/DataStore.h"

#include "store/DataStoreSchema.h"
#include "store/StoreCheckpointer.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUrl>

#include <optional>

#include <unistd.h>

using namespace storeschema;

namespace
{

// Every picture clip of schema 1 wrote its thumbnail under this one name.
const QString kSharedThumbnail = QStringLiteral("00000000-0000-0000-0000-000000000000.jpg");
const QString kNullId = QStringLiteral("00000000-0000-0000-0000-000000000000");
// The oldest schema a read-only file is read in as it is: the steps since only added columns
// that reading does without (richHtmlData, and plainTextStart, which only speeds a read up).
constexpr int kOldestReadAsItIs = 3;

DataStore::TestHooks &testHooks()
{
    static DataStore::TestHooks hooks;
    return hooks;
}

bool isWritable(const QString &path)
{
    if (testHooks().isWritable)
        return testHooks().isWritable(path);
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

// A read-only connection that has read the file once; the failing read's error otherwise.
// SQLite refuses a WAL file in a folder it cannot write (no -shm to share: "attempt to write a
// readonly database"); nobody can write there meanwhile, so the file is then read as immutable.
std::optional<QSqlError> openReadOnly(QSqlDatabase &db, const QString &path)
{
    QSqlError failure;
    for (bool immutable : {false, true}) {
        db.close();
        if (immutable) {
            QUrl url = QUrl::fromLocalFile(path);
            url.setQuery(QStringLiteral("immutable=1"));
            db.setDatabaseName(url.toString(QUrl::FullyEncoded));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
        } else {
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        }
        if (!db.open()) {
            failure = db.lastError();
            continue;
        }
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")) && query.next())
            return std::nullopt;
        failure = query.lastError();
        if (sqliteCode(failure) != SqliteCantOpen && sqliteCode(failure) != SqliteReadOnly)
            break;
    }
    db.close();
    return failure;
}

// What a file holds, read without changing it: a read-only connection, no journal mode set.
struct Probe {
    enum Kind { Usable, Broken, Newer, MissingColumns, Unreadable } kind = Usable;
    int version = 0;
    QString detail;
};

Probe probeFile(const QString &path, const QString &connectionName)
{
    Probe probe;
    {
        OwnConnection connection(connectionName);
        QSqlDatabase &db = connection.db();
        // The first read: a file that is no database, or whose pages are missing, fails here.
        if (const std::optional<QSqlError> failure = openReadOnly(db, path)) {
            const int code = sqliteCode(*failure);
            probe.kind = code == SqliteCorrupt || code == SqliteNotADatabase ? Probe::Broken : Probe::Unreadable;
            probe.detail = failure->text();
        } else {
            probe.version = userVersion(db, &probe.detail);
            if (probe.version < 0) {
                probe.kind = Probe::Unreadable;
            } else if (probe.version > DataStore::schemaVersion) {
                probe.kind = Probe::Newer;
                probe.detail = QStringLiteral("schema version %1 is newer than this program's %2")
                                   .arg(probe.version)
                                   .arg(DataStore::schemaVersion);
            } else if (probe.version > 0) {
                const QStringList missing = missingColumns(db, probe.version);
                if (!missing.isEmpty()) {
                    probe.kind = Probe::MissingColumns;
                    probe.detail = QStringLiteral("its ClipItem table lacks the columns %1")
                                       .arg(missing.join(QStringLiteral(", ")));
                }
            }
        }
    }
    return probe;
}

QSize imageSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).size(); // the header only
}

} // namespace

void DataStore::setTestHooks(TestHooks hooks)
{
    testHooks() = std::move(hooks);
}

const DataStore::TestHooks &DataStore::currentTestHooks()
{
    return testHooks();
}

void DataStore::openStore()
{
    Q_INIT_RESOURCE(store);
    const QString folder = QFileInfo(m_storeFilePath).path();
    const bool folderExists = QDir().mkpath(folder);
    QString error;

    if (QFileInfo::exists(m_storeFilePath)) {
        const Probe probe = probeFile(m_storeFilePath, m_connectionName + QStringLiteral(".probe"));
        switch (probe.kind) {
        case Probe::Usable:
            break;
        case Probe::Broken: {
            qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(probe.detail));
            QString movedTo;
            if (!moveAside(&movedTo)) {
                error = QStringLiteral("the damaged history file could not be moved aside");
                break;
            }
            qCCritical(lcDataStore, "History file %s is damaged; moved it to %s and started a fresh history",
                       qUtf8Printable(m_storeFilePath), qUtf8Printable(movedTo));
            break;
        }
        case Probe::Newer:
        case Probe::MissingColumns:
            qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(probe.detail));
            if (openInMemory(&error)) {
                qCCritical(lcDataStore,
                           "History file %s left unchanged (%s); this session keeps its history in memory only",
                           qUtf8Printable(m_storeFilePath), qUtf8Printable(probe.detail));
                return;
            }
            break;
        case Probe::Unreadable:
            error = probe.detail;
            break;
        }
    }

    OpenOutcome outcome = OpenOutcome::Failed;
    if (error.isEmpty()) {
        const bool exists = QFileInfo::exists(m_storeFilePath);
        const bool writable = folderExists && isWritable(folder) && (!exists || isWritable(m_storeFilePath));
        if (writable) {
            outcome = openFile(false, &error);
        } else if (exists) {
            outcome = openFile(true, &error);
        } else if (openInMemory(&error)) {
            qCCritical(lcDataStore, "CoreData store failed: %s cannot be created", qUtf8Printable(m_storeFilePath));
            qCCritical(lcDataStore,
                       "History folder %s cannot be written; this session keeps its history in memory only",
                       qUtf8Printable(folder));
            return;
        }
    }

    switch (outcome) {
    case OpenOutcome::Opened:
    case OpenOutcome::ReadOnly:
        m_loaded = true;
        m_retryTimer->stop();
        qCInfo(lcDataStore, "CoreData store loaded: %s",
               qUtf8Printable(QUrl::fromLocalFile(m_storeFilePath).toString()));
        if (outcome == OpenOutcome::ReadOnly)
            qCCritical(lcDataStore,
                       "History file %s cannot be written: its clips can be pasted, but new copies are not kept",
                       qUtf8Printable(m_storeFilePath));
        for (const QString &name : std::as_const(m_thumbnailsMoved))
            QFile::remove(QDir(m_mediaDirectoryPath).filePath(name));
        m_thumbnailsMoved.clear();
        if (outcome == OpenOutcome::Opened) {
            startWriting();
            startQuickCheck();
        }
        return;
    case OpenOutcome::InMemory:
        return;
    case OpenOutcome::Failed:
        break;
    }
    m_loadError = error.isEmpty() ? QStringLiteral("unknown error") : error;
    if (!m_retryTimer->isActive()) {
        qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(m_loadError));
        qCCritical(lcDataStore, "Trying to open the history again every %d s; new clips wait in memory",
                   m_retryTimer->interval() / 1000);
        m_retryTimer->start();
    }
}

void DataStore::startWriting()
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    startCheckpointer(db);
    if (m_checkpointer)
        m_checkpointer->request(); // what the open left in the log
    m_writer = std::make_unique<StoreWriter>(m_storeFilePath, testHooks().connectionOpened,
                                             testHooks().writerBusyTimeoutMs);
}

void DataStore::retryOpen()
{
    if (m_loaded) {
        // Open, with new clips that the full disk had no room for: they are tried again.
        if (!m_waitingForRoom.isEmpty() && save())
            refreshItemCount();
        noteRoomAgain();
        return;
    }
    openStore();
    if (!m_loaded)
        return;
    qCInfo(lcDataStore, "History opened after all");
    Q_EMIT openedLate();
    save(); // the clips that waited in memory
    refreshItemCount();
}

DataStore::OpenOutcome DataStore::openFile(bool readOnly, QString *error)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    bool ok = true;
    if (readOnly) {
        if (const std::optional<QSqlError> failure = openReadOnly(db, m_storeFilePath)) {
            *error = failure->text();
            ok = false;
        }
    } else {
        db.setDatabaseName(m_storeFilePath);
        ok = db.open();
        if (!ok)
            *error = db.lastError().text();
    }
    if (ok)
        addSearchFunction(db);
    if (ok && testHooks().connectionOpened)
        testHooks().connectionOpened(db);
    if (ok) {
        QSqlQuery query(db);
        if (readOnly) {
            const int version = userVersion(db, error);
            if (version < kOldestReadAsItIs || version > schemaVersion) {
                *error = QStringLiteral("the history file needs an upgrade that a read-only file cannot take");
                ok = false;
            }
        } else {
            // Taken only by a file that has no page yet: before the log mode writes one.
            ok = query.exec(QStringLiteral("PRAGMA page_size = %1")
                                .arg(testHooks().newFilePageSize ? testHooks().newFilePageSize : kNewFilePageSize)) &&
                 query.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && query.next() &&
                 query.exec(QStringLiteral("PRAGMA synchronous = NORMAL")) &&
                 query.exec(QStringLiteral("PRAGMA journal_size_limit = %1").arg(kWalSizeLimit)) &&
                 query.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(kBusyTimeoutMs)) &&
                 // What an upgrade rewrites goes back into the file on the checkpointer's thread
                 // (startWriting), not inside the upgrade's commit.
                 query.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
            if (!ok)
                *error = query.lastError().text();
            else
                ok = migrate(db, schemaVersion, error, [this](QSqlDatabase &stepDb, int version, QString *stepError) {
                    return version != 2 || assignMissingIds(stepDb, stepError);
                });
            // From now on a write here never waits for another program's lock: the writer does.
            if (ok && !query.exec(QStringLiteral("PRAGMA busy_timeout = 0"))) {
                *error = query.lastError().text();
                ok = false;
            }
        }
    }
    if (!ok) {
        db.close();
        db = QSqlDatabase();
        dropConnection();
        if (readOnly && openInMemory(error)) {
            qCCritical(lcDataStore,
                       "History file %s cannot be read as it is (%s); "
                       "this session keeps its history in memory only",
                       qUtf8Printable(m_storeFilePath), qUtf8Printable(*error));
            return OpenOutcome::InMemory;
        }
        return OpenOutcome::Failed;
    }
    m_readOnly = readOnly;
    return readOnly ? OpenOutcome::ReadOnly : OpenOutcome::Opened;
}

bool DataStore::openInMemory(QString *error)
{
    dropConnection();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    db.setDatabaseName(QStringLiteral(":memory:"));
    if (db.open())
        addSearchFunction(db);
    if (!db.isOpen() || !migrate(db, schemaVersion, error)) {
        if (error->isEmpty())
            *error = db.lastError().text();
        db.close();
        db = QSqlDatabase();
        dropConnection();
        return false;
    }
    m_loaded = true;
    m_inMemory = true;
    m_retryTimer->stop();
    return true;
}

void DataStore::dropConnection()
{
    if (QSqlDatabase::contains(m_connectionName)) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

// Keeps a damaged file for inspection or recovery: "Morvane.sqlite.broken-20260115-120000",
// with its "-wal" and "-shm" beside it.
bool DataStore::moveAside(QString *movedTo)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = m_storeFilePath + QStringLiteral(".broken-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = m_storeFilePath + QStringLiteral(".broken-%1-%2").arg(stamp).arg(n);
    if (!QFile::rename(m_storeFilePath, target))
        return false;
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(m_storeFilePath + suffix))
            QFile::rename(m_storeFilePath + suffix, target + suffix);
    }
    *movedTo = target;
    return true;
}

// Schema 1 stored no id, so every picture wrote its thumbnail to the one shared name, and the
// file holds the picture captured last. Each clip gets its own id; the shared file goes to the
// newest clip naming it, and only when its size fits that clip's picture. The others drop a
// name that never showed their picture; readers then fall back to the clip's own bytes.
bool DataStore::assignMissingIds(QSqlDatabase &db, QString *error)
{
    QSqlQuery query(db);
    QList<qint64> keys;
    if (!query.exec(QStringLiteral("SELECT pk FROM ClipItem WHERE id IS NULL OR id = '' OR id = '%1'").arg(kNullId))) {
        *error = query.lastError().text();
        return false;
    }
    while (query.next())
        keys.append(query.value(0).toLongLong());
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE ClipItem SET id = ? WHERE pk = ?"));
    for (qint64 key : std::as_const(keys)) {
        update.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
        update.addBindValue(key);
        if (!update.exec()) {
            *error = update.lastError().text();
            return false;
        }
    }

    QSqlQuery owner(db);
    owner.prepare(QStringLiteral("SELECT pk, id, contentData FROM ClipItem WHERE thumbnailPath = ? "
                                 "ORDER BY pk DESC LIMIT 1"));
    owner.addBindValue(kSharedThumbnail);
    if (!owner.exec()) {
        *error = owner.lastError().text();
        return false;
    }
    if (!owner.next())
        return true;
    const qint64 ownerKey = owner.value(0).toLongLong();
    const QString ownerName = owner.value(1).toString().toUpper() + QStringLiteral(".jpg");
    const QString shared = QDir(m_mediaDirectoryPath).filePath(kSharedThumbnail);
    const QSize pictureSize = imageSize(owner.value(2).toByteArray());
    const bool theirs = QFileInfo::exists(shared) && pictureSize.isValid() && !pictureSize.isEmpty() &&
                        QImageReader(shared).size() == thumbnailSize(pictureSize);
    owner.finish();
    // Copied now and the shared name removed once the step is committed, so a failed step
    // leaves the folder as it was.
    const QString ownerPath = QDir(m_mediaDirectoryPath).filePath(ownerName);
    const bool moved = theirs && (QFile::exists(ownerPath) || QFile::copy(shared, ownerPath));

    QSqlQuery clear(db);
    clear.prepare(QStringLiteral("UPDATE ClipItem SET thumbnailPath = CASE WHEN pk = ? AND ? THEN ? END "
                                 "WHERE thumbnailPath = ?"));
    clear.addBindValue(ownerKey);
    clear.addBindValue(moved ? 1 : 0);
    clear.addBindValue(ownerName);
    clear.addBindValue(kSharedThumbnail);
    if (!clear.exec()) {
        *error = clear.lastError().text();
        return false;
    }
    if (moved)
        m_thumbnailsMoved.append(kSharedThumbnail);
    return true;
}
