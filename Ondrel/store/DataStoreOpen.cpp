#include "store/DataStore.h"

#include "store/DataStoreSchema.h"
#include "store/StoreCheckpointer.h"
#include "store/StoreFileOpen.h"
#include "store/StoreRepair.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUrl>

#include <optional>

#include <unistd.h>

using namespace storeschema;
using namespace storeopen;

namespace
{

// The oldest schema a read-only file is read in as it is: the steps since only added columns
// that reading does without (richHtmlData, and plainTextStart, which only speeds a read up).
constexpr int kOldestReadAsItIs = 3;

// Shortcut for isWritable, openFile and startWriting: returns the one shared hooks struct, whose
// members stay empty or zero until setStoreTestHooks fills them.
const StoreTestHooks &testHooks()
{
    return storeTestHooks();
}

// An isWritable hook replaces the real check. Otherwise access(W_OK) asks whether this process may
// write, so a folder passes only if files can be created in it.
bool isWritable(const QString &path)
{
    if (testHooks().isWritable)
        return testHooks().isWritable(path);
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace

namespace
{

// A function-local static, built on first use, so every caller sees the same struct;
// setStoreTestHooks replaces it whole.
StoreTestHooks &hooksSet()
{
    static StoreTestHooks hooks;
    return hooks;
}

} // namespace

void setStoreTestHooks(StoreTestHooks hooks)
{
    hooksSet() = std::move(hooks);
}

const StoreTestHooks &storeTestHooks()
{
    return hooksSet();
}

void DataStore::setTestHooks(TestHooks hooks)
{
    setStoreTestHooks(std::move(hooks));
}

const DataStore::TestHooks &DataStore::currentTestHooks()
{
    return storeTestHooks();
}

void DataStore::openStore()
{
    Q_INIT_RESOURCE(store);
    const QString folder = QFileInfo(m_storeFilePath).path();
    // mkpath also returns true for a folder that already exists; false later forces writable to
    // false.
    const bool folderExists = QDir().mkpath(folder);
    QString error;

    if (QFileInfo::exists(m_storeFilePath)) {
        // The probe uses its own connection name, so it never collides with m_connectionName.
        const Probe probe = probeFile(m_storeFilePath, m_connectionName + QStringLiteral(".probe"), schemaVersion);
        switch (probe.kind) {
        case Probe::Usable:
            break;
        case Probe::Broken: {
            qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(probe.detail));
            // When the move succeeds, error stays empty and no file remains at the path, so the
            // code below creates a fresh history.
            const std::optional<QString> movedTo = StoreRepair(m_storeFilePath, *m_files).moveAside();
            if (!movedTo) {
                error = QStringLiteral("the damaged history file could not be moved aside");
                break;
            }
            qCCritical(lcDataStore, "History file %s is damaged; moved it to %s and started a fresh history",
                       qUtf8Printable(m_storeFilePath), qUtf8Printable(*movedTo));
            break;
        }
        case Probe::Newer:
        case Probe::MissingColumns:
            qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(probe.detail));
            // Returns without starting the retry timer, since openInMemory stops it; if the
            // in-memory open fails, its error leads to Failed and the retry.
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
        // Writing needs both the folder and, if present, the file. For example, an existing file
        // in a read-only folder is opened read-only, and a missing file in such a folder is kept
        // in memory.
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
        // Picture files listed by the migration step are deleted only here, after the open has
        // succeeded.
        for (const QString &name : std::as_const(m_thumbnailsMoved))
            QFile::remove(QDir(m_mediaDirectoryPath).filePath(name));
        m_thumbnailsMoved.clear();
        // Only a writable file gets the writer thread and the quick check.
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
    // An active timer means this call came from a retry, so the failure is logged only once per
    // run of failures.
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
    m_handoff->startWriter(std::make_unique<StoreWriter>(m_storeFilePath, testHooks().connectionOpened,
                                                         testHooks().writerBusyTimeoutMs));
}

// Called by the retry timer. Once loaded, it only retries clips the full disk refused. Before
// that, it tries the whole open again.
void DataStore::retryOpen()
{
    if (m_loaded) {
        // Open, with new clips that the full disk had no room for: they are tried again.
        if (m_handoff->waitsForRoom() && save())
            refreshItemCount();
        m_handoff->noteRoomAgain();
        return;
    }
    openStore();
    if (!m_loaded)
        return;
    qCInfo(lcDataStore, "History opened after all");
    Q_EMIT openedLate();
    // Writes out the clips that were kept in memory while the file could not be opened.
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
            // A read-only file cannot be migrated, so only versions kOldestReadAsItIs through
            // schemaVersion are accepted. For example, version 2 is refused, while 3 is read as it
            // is.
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
                    // Every step but the one numbered 2 passes. That step also gives rows missing
                    // ids, and it records the thumbnail files it moves in m_thumbnailsMoved.
                    return version != 2 ||
                           assignMissingIds(stepDb, m_mediaDirectoryPath, &m_thumbnailsMoved, stepError);
                });
            // From now on a write here never waits for another program's lock: the writer does.
            if (ok && !query.exec(QStringLiteral("PRAGMA busy_timeout = 0"))) {
                *error = query.lastError().text();
                // Failing to drop the timeout fails the open, since later writes here count on
                // never waiting for a lock.
                ok = false;
            }
        }
    }
    // The handle is cleared before dropConnection, because Qt's removeDatabase expects no live
    // handle to the connection.
    if (!ok) {
        db.close();
        db = QSqlDatabase();
        dropConnection();
        // Only a read-only failure falls back to memory. A writable failure returns Failed, and
        // openStore then starts the retry timer.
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

// Drops any earlier connection under the same name, then builds the current schema in a database
// with no file. It marks the store loaded and in memory and stops retries.
bool DataStore::openInMemory(QString *error)
{
    dropConnection();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    db.setDatabaseName(QStringLiteral(":memory:"));
    if (db.open())
        addSearchFunction(db);
    if (!db.isOpen() || !migrate(db, schemaVersion, error)) {
        // If open() itself failed, migrate never ran and error is empty, so the driver's error is
        // used.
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
