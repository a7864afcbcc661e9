#include "store/DataStore.h"

#include "store/DataStoreSchema.h"
#include "store/StoreCheckpointer.h"
#include "store/StoreWriter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

#include <sqlite3.h>

using namespace storeschema;

namespace
{

QStringList columnsOf(QSqlDatabase &db)
{
    QStringList columns;
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("SELECT name FROM pragma_table_info('ClipItem')"))) {
        while (query.next())
            columns.append(query.value(0).toString());
    }
    return columns;
}

// The row keys of the damaged file, from the table and from two of its indexes: each scan
// stops at the first page it cannot read, and an index still lists rows whose table pages
// are damaged (reading such a row then fails alone).
QList<qint64> keysOf(QSqlDatabase &db)
{
    QList<qint64> keys;
    for (const char *sql : {"SELECT pk FROM ClipItem NOT INDEXED", "SELECT pk FROM ClipItem INDEXED BY ClipItem_id",
                            "SELECT pk FROM ClipItem INDEXED BY ClipItem_contentHash"}) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QLatin1String(sql)))
            continue;
        while (query.next())
            keys.append(query.value(0).toLongLong());
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// How long the check at start may read: a very large history is checked only in part.
constexpr int kQuickCheckMs = 5000;
constexpr int kCheckProgressSteps = 1000; // virtual machine steps between two looks at the budget
constexpr int kReportedProblems = 5;

enum CheckOutcome { CheckSound, CheckDamaged, CheckUnfinished, CheckFailed };

struct CheckBudget {
    QDeadlineTimer deadline;
    std::shared_ptr<std::atomic<bool>> stop;
};

int checkOverBudget(void *context)
{
    const auto *budget = static_cast<const CheckBudget *>(context);
    return budget->deadline.hasExpired() || budget->stop->load() ? 1 : 0;
}

CheckOutcome failedCheck(const QSqlError &error, QString *detail)
{
    constexpr int SqliteInterrupt = SQLITE_INTERRUPT;
    *detail = error.text();
    const int code = sqliteCode(error);
    if (code == SqliteInterrupt)
        return CheckUnfinished;
    return code == SqliteCorrupt || code == SqliteNotADatabase ? CheckDamaged : CheckFailed;
}

// PRAGMA quick_check on a read-only connection of its own: every page of every table and index
// is read and its structure checked, without comparing indexes to their tables.
CheckOutcome quickCheck(const QString &path, const std::shared_ptr<std::atomic<bool>> &stop, QString *detail)
{
    OwnConnection connection(OwnConnection::nextName(QStringLiteral("check")));
    if (const std::optional<QSqlError> failure = connection.open(path, {.readOnly = true, .opened = {}, .pragmas = {}}))
        return failedCheck(*failure, detail);
    QSqlDatabase &db = connection.db();
    sqlite3 *sqlite = sqliteOf(db);
    if (!sqlite) {
        *detail = QStringLiteral("no SQLite connection to check with");
        return CheckFailed;
    }
    CheckBudget budget{QDeadlineTimer(kQuickCheckMs), stop};
    sqlite3_progress_handler(sqlite, kCheckProgressSteps, &checkOverBudget, &budget);
    CheckOutcome outcome = CheckSound;
    {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("PRAGMA quick_check(%1)").arg(kReportedProblems))) {
            outcome = failedCheck(query.lastError(), detail);
        } else {
            QStringList problems;
            while (query.next()) {
                const QString line = query.value(0).toString();
                if (line != QLatin1String("ok"))
                    problems.append(line);
            }
            if (query.lastError().isValid())
                outcome = failedCheck(query.lastError(), detail);
            else if (!problems.isEmpty()) {
                outcome = CheckDamaged;
                *detail = problems.join(QStringLiteral("; "));
            }
        }
    }
    sqlite3_progress_handler(sqlite, 0, nullptr, nullptr);
    return outcome;
}

} // namespace

void DataStore::startQuickCheck()
{
    QPointer<DataStore> self(this);
    QThreadPool::globalInstance()->start(
        [self, path = m_storeFilePath, stop = m_checkStop, generation = m_fileGeneration] {
            QString detail;
            const CheckOutcome outcome = quickCheck(path, stop, &detail);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation, outcome, detail] {
                    if (self)
                        self->quickCheckDone(generation, outcome, detail);
                },
                Qt::QueuedConnection);
        });
}

void DataStore::quickCheckDone(quint64 fileGeneration, int outcome, const QString &detail)
{
    if (fileGeneration != m_fileGeneration || !m_loaded || m_inMemory || m_readOnly || m_checkStop->load())
        return; // the file checked is not the one in use any more
    switch (outcome) {
    case CheckSound:
        qCInfo(lcDataStore, "History file %s checked at start: no damage", qUtf8Printable(m_storeFilePath));
        break;
    case CheckDamaged:
        noteDamage(SqliteCorrupt, QStringLiteral("the check at start found damage: ") + detail);
        break;
    case CheckUnfinished:
        qCWarning(lcDataStore, "The check of history file %s at start stopped after %d s; the rest of the file is "
                               "not checked in this session",
                  qUtf8Printable(m_storeFilePath), kQuickCheckMs / 1000);
        break;
    default:
        qCWarning(lcDataStore, "History file %s could not be checked at start: %s", qUtf8Printable(m_storeFilePath),
                  qUtf8Printable(detail));
        break;
    }
}

void DataStore::noteError(const QSqlError &error)
{
    noteDamage(sqliteCode(error), error.text());
}

void DataStore::noteDamage(int sqliteCode, const QString &detail)
{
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
    perform([this] { repairDamagedFile(); });
}

void DataStore::repairDamagedFile()
{
    if (!m_damaged || isWriterBusy())
        return; // the writer's end tries again
    m_damaged = false;
    ++m_fileGeneration;
    // Every connection to the damaged file goes first.
    m_writer.reset();
    m_checkpointer.reset();
    releaseSearcher();
    clearDeferred();
    {
        // The last connection to close would otherwise copy the log into the damaged file.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        keepLogAtClose(db);
    }
    dropConnection();
    m_loaded = false;

    QString source = m_storeFilePath;
    QString movedTo;
    QString error;
    bool opened = false;
    if (moveAside(&movedTo)) {
        source = movedTo;
        qCCritical(lcDataStore, "History file %s is damaged; moved it to %s and started a fresh history",
                   qUtf8Printable(m_storeFilePath), qUtf8Printable(movedTo));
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
    if (opened) {
        m_loaded = true;
    } else if (!openInMemory(&error)) {
        m_loadError = error.isEmpty() ? QStringLiteral("unknown error") : error;
        qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(m_loadError));
        m_retryTimer->start();
        return;
    }

    const QSet<qint64> carried = carryReadableRows(source);
    // Held clips whose rows stayed behind are detached as removed ones are; clips not yet
    // stored and changes of carried clips stay pending and go into the fresh history.
    QList<qint64> lost;
    for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it) {
        if (it.key() > 0 && !carried.contains(it.key()))
            lost.append(it.key());
    }
    forgetRemoved(lost);
    if (opened)
        startWriting();
    save();
    refreshItemCount();
    Q_EMIT writerIdle();
}

QSet<qint64> DataStore::carryReadableRows(const QString &damagedPath)
{
    QSet<qint64> carried;
    {
        OwnConnection damaged(m_connectionName + QStringLiteral(".damaged"));
        QSqlDatabase &from = damaged.db();
        QSqlDatabase to = QSqlDatabase::database(m_connectionName, false);
        if (const std::optional<QSqlError> failure = damaged.open(damagedPath, {.readOnly = true, .opened = {}, .pragmas = {}})) {
            qCCritical(lcDataStore, "No clip can be read from the damaged history: %s",
                       qUtf8Printable(failure->text()));
        } else {
            const QStringList present = columnsOf(from);
            QStringList columns = columnsOf(to);
            columns.removeIf([&present](const QString &column) { return !present.contains(column); });
            const QList<qint64> keys = columns.isEmpty() ? QList<qint64>() : keysOf(from);
            QStringList marks;
            marks.fill(QStringLiteral("?"), columns.size());
            // Column names come from both files' own tables; every value is bound.
            QSqlQuery read(from);
            read.setForwardOnly(true);
            read.prepare(QStringLiteral("SELECT %1 FROM ClipItem WHERE pk = ?").arg(columns.join(QStringLiteral(", "))));
            Transaction transaction(to);
            if (!transaction.isActive())
                qCCritical(lcDataStore, "The clips of the damaged history cannot be stored in the fresh one: %s",
                           qUtf8Printable(transaction.errorText()));
            QSqlQuery write(to);
            write.prepare(QStringLiteral("INSERT INTO main.ClipItem (%1) VALUES (%2)")
                              .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
            // Row by row: a row that cannot be read loses only itself.
            for (qint64 key : transaction.isActive() ? keys : QList<qint64>()) {
                read.addBindValue(key);
                if (!read.exec() || !read.next()) {
                    const QString why =
                        read.lastError().isValid() ? read.lastError().text() : QStringLiteral("its row is gone");
                    qCCritical(lcDataStore, "Clip %lld of the damaged history cannot be read (%s); it is left out",
                               static_cast<long long>(key), qUtf8Printable(why));
                    continue;
                }
                for (int i = 0; i < columns.size(); ++i)
                    write.addBindValue(read.value(i));
                read.finish();
                if (!write.exec()) {
                    qCCritical(lcDataStore, "Clip %lld of the damaged history cannot be written to the fresh one (%s)",
                               static_cast<long long>(key), qUtf8Printable(write.lastError().text()));
                    continue;
                }
                carried.insert(key);
            }
            read = QSqlQuery();
            write = QSqlQuery();
            if (transaction.isActive() && !transaction.commit()) {
                qCCritical(lcDataStore, "The clips of the damaged history cannot be stored in the fresh one: %s",
                           qUtf8Printable(transaction.errorText()));
                carried.clear();
            }
            qCCritical(lcDataStore, "Carried %lld of %lld clips of the damaged history into the fresh one",
                       static_cast<long long>(carried.size()), static_cast<long long>(keys.size()));
        }
    }
    return carried;
}
