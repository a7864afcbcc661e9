/*
 * Opens the store's main connection and keeps the session going through failure. open() probes an
 * existing file, then takes a writable file, a read-only file or an in-memory history, and on
 * failure arms a 30 s timer whose timeout goes to Host::retryOpen. A file opened for writing gets
 * a checkpointer, a writer and a background quick check, whose result comes back as a queued call
 * tagged with m_fileGeneration. Damage from a statement or the check sets m_damaged, and
 * repairDamagedFile later runs through Host::perform once the writer is idle. It closes every
 * connection, moves the file aside, opens a fresh one or memory, and carries the readable rows
 * over.
 */
#include "store/StoreConnection.h"

#include "store/DataStoreSchema.h"
#include "store/StoreCheckpointer.h"
#include "store/StoreFileOpen.h"
#include "store/StoreRepair.h"
#include "store/StoreTestHooks.h"
#include "store/StoreWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <optional>
#include <utility>

#include <unistd.h>

using namespace storeschema;
using namespace storeopen;

namespace
{

// The retry period in milliseconds; open() logs it divided by 1000, as 30 s.
constexpr int kRetryOpenMs = 30'000;

// The oldest schema a read-only file is read in as it is: the steps since only added columns
// that reading does without (richHtmlData, and plainTextStart, which only speeds a read up).
constexpr int kOldestReadAsItIs = 3;

const StoreTestHooks &testHooks()
{
    return storeTestHooks();
}

// A test hook, when set, decides instead of access(). W_OK asks whether this process may write the
// path, so an existing but read-only folder or file counts as not writable.
bool isWritable(const QString &path)
{
    if (testHooks().isWritable)
        return testHooks().isWritable(path);
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace

StoreConnection::StoreConnection(Host &host, StoreFiles &files, QString connectionName, QString storeFilePath,
                                 QString mediaDirectoryPath, int schemaVersion, QObject *parent)
    : QObject(parent), m_host(host), m_files(files), m_connectionName(std::move(connectionName)),
      m_storeFilePath(std::move(storeFilePath)), m_mediaDirectoryPath(std::move(mediaDirectoryPath)),
      m_schemaVersion(schemaVersion)
{
    // Parented to this, so it is deleted with the object. Its timeout hands the retry to the host,
    // which chooses what to run again.
    m_retryTimer = new QTimer(this);
    m_retryTimer->setInterval(kRetryOpenMs);
    connect(m_retryTimer, &QTimer::timeout, this, [this] { m_host.retryOpen(); });
}

StoreConnection::~StoreConnection() = default;

void StoreConnection::open()
{
    Q_INIT_RESOURCE(store);
    const QString folder = QFileInfo(m_storeFilePath).path();
    // mkpath also returns true for an existing folder. A false result makes the file count as not
    // writable below, which sends an existing file to the read-only open.
    const bool folderExists = QDir().mkpath(folder);
    QString error;

    if (QFileInfo::exists(m_storeFilePath)) {
        // The probe takes a name derived from the main one, so the main name stays free for the
        // real open.
        const Probe probe = probeFile(m_storeFilePath, m_connectionName + QStringLiteral(".probe"), m_schemaVersion);
        switch (probe.kind) {
        case Probe::Usable:
            break;
        // A broken file is moved aside, and the open then goes on as if no file existed, creating
        // a fresh one. If the move fails, error is set and the open falls into the retry.
        case Probe::Broken: {
            qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(probe.detail));
            const std::optional<QString> movedTo = StoreRepair(m_storeFilePath, m_files).moveAside();
            if (!movedTo) {
                error = QStringLiteral("the damaged history file could not be moved aside");
                break;
            }
            qCCritical(lcDataStore, "History file %s is damaged; moved it to %s and started a fresh history",
                       qUtf8Printable(m_storeFilePath), qUtf8Printable(*movedTo));
            break;
        }
        // A newer schema or missing columns leave the file untouched and run the session in
        // memory. Only when memory also fails does the error it set fall through to the retry.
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
        // The error is set, so no open is tried below and the retry starts.
        case Probe::Unreadable:
            error = probe.detail;
            break;
        }
    }

    OpenOutcome outcome = OpenOutcome::Failed;
    if (error.isEmpty()) {
        // Checked again because a broken file may just have been moved aside.
        const bool exists = QFileInfo::exists(m_storeFilePath);
        // Writing needs the folder to exist and be writable and, when the file exists, the file to
        // be writable too.
        const bool writable = folderExists && isWritable(folder) && (!exists || isWritable(m_storeFilePath));
        if (writable) {
            outcome = openFile(false, &error);
        } else if (exists) {
            // An existing file that cannot be written is opened read-only. A missing file in a
            // folder that cannot be written cannot be created, so memory is tried.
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
        // ReadOnly also counts as loaded: clips can be read, but no writer, checkpointer or quick
        // check is started for it.
        m_loaded = true;
        m_retryTimer->stop();
        qCInfo(lcDataStore, "CoreData store loaded: %s",
               qUtf8Printable(QUrl::fromLocalFile(m_storeFilePath).toString()));
        if (outcome == OpenOutcome::ReadOnly)
            qCCritical(lcDataStore,
                       "History file %s cannot be written: its clips can be pasted, but new copies are not kept",
                       qUtf8Printable(m_storeFilePath));
        // Shared thumbnails that a migration handed to one clip are deleted only now, after the
        // open has completed.
        for (const QString &name : std::as_const(m_thumbnailsMoved))
            QFile::remove(QDir(m_mediaDirectoryPath).filePath(name));
        m_thumbnailsMoved.clear();
        if (outcome == OpenOutcome::Opened) {
            startWriting();
            startQuickCheck();
        }
        return;
    // Returns before the retry code: openInMemory has already set m_loaded and stopped the timer.
    case OpenOutcome::InMemory:
        return;
    case OpenOutcome::Failed:
        break;
    }
    // Only the first failure logs and starts the timer. Later failed retries find it active and
    // stay quiet, updating only m_loadError.
    m_loadError = error.isEmpty() ? QStringLiteral("unknown error") : error;
    if (!m_retryTimer->isActive()) {
        qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(m_loadError));
        qCCritical(lcDataStore, "Trying to open the history again every %d s; new clips wait in memory",
                   m_retryTimer->interval() / 1000);
        m_retryTimer->start();
    }
}

void StoreConnection::startWriting()
{
    // false: looks up the connection openFile registered without opening it again.
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    startCheckpointer(db);
    if (m_checkpointer)
        m_checkpointer->request(); // what the open left in the log
    m_host.startWriter(std::make_unique<StoreWriter>(m_storeFilePath, testHooks().connectionOpened,
                                                     testHooks().writerBusyTimeoutMs));
}

void StoreConnection::openLate()
{
    // Runs the same path as the first open. The host's follow-up steps run only when the open ends
    // loaded, and that includes a fall back to memory.
    open();
    if (!m_loaded)
        return;
    qCInfo(lcDataStore, "History opened after all");
    m_host.announceOpenedLate();
    m_host.save(); // the clips that waited in memory
    m_host.refreshItemCount();
}

StoreConnection::OpenOutcome StoreConnection::openFile(bool readOnly, QString *error)
{
    // addDatabase registers the name. Every failure path below removes it again through
    // dropConnection, so the next attempt can add it afresh.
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
            // Read-only cannot migrate, so only versions from kOldestReadAsItIs up to the
            // program's own are accepted. For example, version 2 fails here. A failed read returns
            // a negative version, which is also below 3.
            if (version < kOldestReadAsItIs || version > m_schemaVersion) {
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
                ok = migrate(db, m_schemaVersion, error, [this](QSqlDatabase &stepDb, int version, QString *stepError) {
                    // That step gives id-less rows their own ids and hands the shared thumbnail to
                    // one clip. It records the moved name in m_thumbnailsMoved for open() to
                    // delete.
                    return version != 2 ||
                           assignMissingIds(stepDb, m_mediaDirectoryPath, &m_thumbnailsMoved, stepError);
                });
            // From now on a write here never waits for another program's lock: the writer does.
            if (ok && !query.exec(QStringLiteral("PRAGMA busy_timeout = 0"))) {
                *error = query.lastError().text();
                ok = false;
            }
        }
    }
    // Any failure closes and unregisters the connection. A read-only file that cannot be read as
    // it is falls back to memory and reports InMemory. A failed writable open returns Failed, and
    // open() then starts the retry.
    if (!ok) {
        db.close();
        // The handle is emptied first, because removeDatabase warns while a copy of the connection
        // is still held.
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

bool StoreConnection::openInMemory(QString *error)
{
    // The name may still be registered from a failed or replaced open, so it is removed for
    // addDatabase to take.
    dropConnection();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    db.setDatabaseName(QStringLiteral(":memory:"));
    if (db.open())
        addSearchFunction(db);
    // migrate with no step callback builds the current schema in the empty database. If it left
    // error empty, the driver's last error is used.
    if (!db.isOpen() || !migrate(db, m_schemaVersion, error)) {
        if (error->isEmpty())
            *error = db.lastError().text();
        db.close();
        db = QSqlDatabase();
        dropConnection();
        return false;
    }
    // Memory counts as loaded, and the retry timer stops.
    m_loaded = true;
    m_inMemory = true;
    m_retryTimer->stop();
    return true;
}

void StoreConnection::dropConnection()
{
    // Does nothing when the name is not registered.
    if (QSqlDatabase::contains(m_connectionName)) {
        {
            // The handle lives in an inner scope so it is destroyed before removeDatabase runs.
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

void StoreConnection::close()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

void StoreConnection::startCheckpointer(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0")))
        return;
    m_checkpointer = std::make_unique<StoreCheckpointer>(m_storeFilePath);
    // If the checkpointer's own connection cannot open, automatic checkpoints come back on the
    // main connection at 1000 pages, and the checkpointer is dropped.
    connect(m_checkpointer.get(), &StoreCheckpointer::unavailable, this, [this] {
        QSqlQuery restore(QSqlDatabase::database(m_connectionName, false));
        restore.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 1000"));
        m_checkpointer.reset();
    });
}

void StoreConnection::requestCheckpoint()
{
    // Does nothing in memory, read-only, after damage, or once the checkpointer has been dropped,
    // since m_checkpointer is null in each of these cases.
    if (m_checkpointer)
        m_checkpointer->request();
}

void StoreConnection::stopCheckpointer()
{
    m_checkpointer.reset();
}

void StoreConnection::writerWentIdle()
{
    // A repair put off because the writer was busy runs once the writer reports idle. In that case
    // the store hears of idleness from the repair's last step.
    if (m_damaged) {
        // Not inside the writer's own callback; the next capture waits for the fresh history.
        m_host.perform([this] { repairDamagedFile(); });
        return;
    }
    m_host.announceWriterIdle();
}

void StoreConnection::retryLater(bool on)
{
    // An active timer is not restarted, so its period is not reset.
    if (!on)
        m_retryTimer->stop();
    else if (!m_retryTimer->isActive())
        m_retryTimer->start();
}

void StoreConnection::startQuickCheck()
{
    // The QPointer drops the result if this object is destroyed before the check ends. The path,
    // stop flag and generation are captured by value, so the worker never reads members.
    QPointer<StoreConnection> self(this);
    QThreadPool::globalInstance()->start(
        [self, path = m_storeFilePath, stop = m_checkStop, generation = m_fileGeneration] {
            QString detail;
            const StoreRepair::CheckOutcome outcome = StoreRepair::quickCheck(path, stop, &detail);
            // Queued to the application object, which lives on the main thread, so quickCheckDone
            // runs there.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation, outcome, detail] {
                    if (self)
                        self->quickCheckDone(generation, outcome, detail);
                },
                Qt::QueuedConnection);
        });
}

void StoreConnection::quickCheckDone(quint64 fileGeneration, int outcome, const QString &detail)
{
    // For example, a result tagged 0 that arrives after a repair raised m_fileGeneration to 1 is
    // ignored. So is one that arrives while unloaded, in memory, read-only or stopping.
    if (fileGeneration != m_fileGeneration || !m_loaded || m_inMemory || m_readOnly || m_checkStop->load())
        return; // the file checked is not the one in use any more
    switch (outcome) {
    case StoreRepair::CheckSound:
        qCInfo(lcDataStore, "History file %s checked at start: no damage", qUtf8Printable(m_storeFilePath));
        break;
    case StoreRepair::CheckDamaged:
        // Handled as corruption met by a statement, so the same deferred repair follows.
        noteDamage(SqliteCorrupt, QStringLiteral("the check at start found damage: ") + detail);
        break;
    case StoreRepair::CheckUnfinished:
        qCWarning(lcDataStore, "The check of history file %s at start stopped after %d s; the rest of the file is "
                               "not checked in this session",
                  qUtf8Printable(m_storeFilePath), StoreRepair::quickCheckMs / 1000);
        break;
    default:
        qCWarning(lcDataStore, "History file %s could not be checked at start: %s", qUtf8Printable(m_storeFilePath),
                  qUtf8Printable(detail));
        break;
    }
}

void StoreConnection::noteError(const QSqlError &error)
{
    // Only the corruption codes lead to any action in noteDamage.
    noteDamage(sqliteCode(error), error.text());
}

void StoreConnection::noteDamage(int sqliteCode, const QString &detail)
{
    // Any other code is ignored. So is a second report while a repair is pending, and any report
    // for a history in memory.
    if ((sqliteCode != SqliteCorrupt && sqliteCode != SqliteNotADatabase) || m_damaged || m_inMemory)
        return;
    m_damaged = true;
    // From here on nothing copies the log into the damaged file: it is set aside as it was found.
    m_checkpointer.reset();
    QSqlQuery(QSqlDatabase::database(m_connectionName, false)).exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
    qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(detail));
    qCCritical(lcDataStore, "History file %s is damaged; setting it aside and carrying the clips that can still be "
                            "read into a fresh history",
               qUtf8Printable(m_storeFilePath));
    // Not inside the statement that met it; a clip the writer has in hand is stored first.
    m_host.perform([this] { repairDamagedFile(); });
}

void StoreConnection::repairDamagedFile()
{
    // m_damaged stays set while the writer is busy, so writerWentIdle calls this again later.
    if (!m_damaged || m_host.isWriterBusy())
        return; // the writer's end tries again
    // Cleared and the generation raised before anything else, so quick-check results still queued
    // are dropped.
    m_damaged = false;
    ++m_fileGeneration;
    // Every connection to the damaged file goes first.
    m_host.stopWriter();
    m_checkpointer.reset();
    m_host.releaseSearcher(); // as the store's end does: the search does not hold the file, nor the repair wait for it
    m_host.clearDeferred();
    {
        // The last connection to close would otherwise copy the log into the damaged file.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        keepLogAtClose(db);
    }
    // By now the writer, checkpointer and searcher have let go, so this is the last connection and
    // it closes under keepLogAtClose.
    dropConnection();
    m_loaded = false;

    // The rows are read back from source: the moved file when the move worked, otherwise the
    // damaged path itself.
    QString source = m_storeFilePath;
    QString error;
    bool opened = false;
    if (const std::optional<QString> movedTo = StoreRepair(m_storeFilePath, m_files).moveAside()) {
        source = *movedTo;
        qCCritical(lcDataStore, "History file %s is damaged; moved it to %s and started a fresh history",
                   qUtf8Printable(m_storeFilePath), qUtf8Printable(*movedTo));
        // With the file moved away, openFile finds no file at the path and creates a fresh,
        // migrated one.
        opened = openFile(false, &error) == OpenOutcome::Opened;
        if (!opened)
            qCCritical(lcDataStore, "A fresh history file cannot be made (%s); this session keeps its history in "
                                    "memory only",
                       qUtf8Printable(error));
    } else {
        qCCritical(lcDataStore, "History file %s is damaged and cannot be moved aside; this session keeps its "
                                "history in memory only",
                   qUtf8Printable(m_storeFilePath));
    }
    // When no fresh file opened, memory is tried. If memory fails too, the retry starts and no
    // rows are carried.
    if (opened) {
        m_loaded = true;
    } else if (!openInMemory(&error)) {
        m_loadError = error.isEmpty() ? QStringLiteral("unknown error") : error;
        qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(m_loadError));
        m_retryTimer->start();
        return;
    }

    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    // Copies rows from source into whatever opened, file or memory. The set it returns holds the
    // carried keys.
    const QSet<qint64> carried = StoreRepair::carryReadableRows(source, db, m_connectionName);
    // Held clips whose rows stayed behind are detached as removed ones are; clips not yet
    // stored and changes of carried clips stay pending and go into the fresh history.
    QList<qint64> lost;
    const QHash<qint64, std::weak_ptr<ClipItem>> &held = m_host.identityMap();
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        // Only positive keys name stored rows. For example, held keys {4, 7, -1} with carried keys
        // {4} give lost = {7}.
        if (it.key() > 0 && !carried.contains(it.key()))
            lost.append(it.key());
    }
    m_host.forgetRemoved(lost);
    // The writer and checkpointer start only for a fresh file, not for memory.
    if (opened)
        startWriting();
    // Pending changes, including clips never stored, go into the new history. announceWriterIdle
    // then tells the store the repair is done.
    m_host.save();
    m_host.refreshItemCount();
    m_host.announceWriterIdle();
}
