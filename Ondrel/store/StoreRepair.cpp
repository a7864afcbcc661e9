#include "store/StoreRepair.h"

#include "store/DataStoreSchema.h"
#include "store/StoreFiles.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

#include <sqlite3.h>

using namespace storeschema;

namespace
{

// Gives an empty list when the query fails, so a file without a readable ClipItem table shares no
// column with the fresh one.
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
    // A scan whose statement fails outright (for example, an index the file lacks) is skipped and
    // the others still add their keys.
    for (const char *sql : {"SELECT pk FROM ClipItem NOT INDEXED", "SELECT pk FROM ClipItem INDEXED BY ClipItem_id",
                            "SELECT pk FROM ClipItem INDEXED BY ClipItem_contentHash"}) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(QLatin1String(sql)))
            continue;
        while (query.next())
            keys.append(query.value(0).toLongLong());
    }
    // Several scans find the same keys: table {1,3} and index {1,2,3} merge to {1,2,3}, so each
    // row is copied once, in ascending key order.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

constexpr int kCheckProgressSteps = 1000; // virtual machine steps between two looks at the budget
// quick_check stops listing after this many problems, which then fill `detail`.
constexpr int kReportedProblems = 5;

using CheckOutcome = StoreRepair::CheckOutcome;
using enum StoreRepair::CheckOutcome;

// Given by address to the progress handler; it lives on quickCheck's stack, and the handler is
// removed before quickCheck returns.
struct CheckBudget {
    QDeadlineTimer deadline;
    std::shared_ptr<std::atomic<bool>> stop;
};

// A nonzero return makes SQLite abandon the running statement with SQLITE_INTERRUPT, which
// failedCheck turns into CheckUnfinished.
int checkOverBudget(void *context)
{
    const auto *budget = static_cast<const CheckBudget *>(context);
    return budget->deadline.hasExpired() || budget->stop->load() ? 1 : 0;
}

// Interrupted means unfinished, corrupt or not-a-database means damaged, and any other error means
// the check itself failed; `detail` gets the error text in each case.
CheckOutcome failedCheck(const QSqlError &error, QString *detail)
{
    constexpr int SqliteInterrupt = SQLITE_INTERRUPT;
    *detail = error.text();
    const int code = sqliteCode(error);
    if (code == SqliteInterrupt)
        return CheckUnfinished;
    return code == SqliteCorrupt || code == SqliteNotADatabase ? CheckDamaged : CheckFailed;
}

} // namespace

StoreRepair::StoreRepair(const QString &storeFilePath, StoreFiles &files)
    : m_storeFilePath(storeFilePath), m_files(files)
{
}

std::optional<QString> StoreRepair::moveAside()
{
    // A file already taken by that name gets a counter: ".broken-S", then ".broken-S-2",
    // ".broken-S-3", and so on, for stamp S.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = m_storeFilePath + QStringLiteral(".broken-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = m_storeFilePath + QStringLiteral(".broken-%1-%2").arg(stamp).arg(n);
    QString error;
    // The main file goes first; if it cannot move, nothing else is touched.
    if (!m_files.rename(m_storeFilePath, target, &error)) {
        qCCritical(lcDataStore, "History file %s cannot be renamed to %s: %s", qUtf8Printable(m_storeFilePath),
                   qUtf8Printable(target), qUtf8Printable(error));
        return std::nullopt;
    }
    // A -wal or -shm that cannot follow is only logged: the main file has already moved, so the
    // target is still returned.
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(m_storeFilePath + suffix) &&
            !m_files.rename(m_storeFilePath + suffix, target + suffix, &error))
            qCCritical(lcDataStore, "History file %s%s cannot be set aside beside it: %s",
                       qUtf8Printable(m_storeFilePath), qUtf8Printable(suffix), qUtf8Printable(error));
    }
    return target;
}

// PRAGMA quick_check on a read-only connection of its own: every page of every table and index
// is read and its structure checked, without comparing indexes to their tables.
StoreRepair::CheckOutcome StoreRepair::quickCheck(const QString &path, const std::shared_ptr<std::atomic<bool>> &stop,
                                                  QString *detail)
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
    // The deadline starts here, so opening the file does not count against quickCheckMs.
    CheckBudget budget{QDeadlineTimer(quickCheckMs), stop};
    sqlite3_progress_handler(sqlite, kCheckProgressSteps, &checkOverBudget, &budget);
    CheckOutcome outcome = CheckSound;
    {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        // quick_check answers a single "ok" row, or up to kReportedProblems rows that describe
        // problems.
        if (!query.exec(QStringLiteral("PRAGMA quick_check(%1)").arg(kReportedProblems))) {
            outcome = failedCheck(query.lastError(), detail);
        } else {
            QStringList problems;
            while (query.next()) {
                const QString line = query.value(0).toString();
                if (line != QLatin1String("ok"))
                    problems.append(line);
            }
            // An error while stepping wins over any problems already collected: a budget that runs
            // out midway gives CheckUnfinished, not CheckDamaged.
            if (query.lastError().isValid())
                outcome = failedCheck(query.lastError(), detail);
            else if (!problems.isEmpty()) {
                outcome = CheckDamaged;
                *detail = problems.join(QStringLiteral("; "));
            }
        }
    }
    // Removed before `budget` goes out of scope.
    sqlite3_progress_handler(sqlite, 0, nullptr, nullptr);
    return outcome;
}

QSet<qint64> StoreRepair::carryReadableRows(const QString &damagedPath, QSqlDatabase &to, const QString &name)
{
    QSet<qint64> carried;
    {
        // The damaged file's connection lives only in this block, so it is closed before the keys
        // are returned.
        OwnConnection damaged(name + QStringLiteral(".damaged"));
        QSqlDatabase &from = damaged.db();
        if (const std::optional<QSqlError> failure =
                damaged.open(damagedPath, {.readOnly = true, .opened = {}, .pragmas = {}})) {
            qCCritical(lcDataStore, "No clip can be read from the damaged history: %s",
                       qUtf8Printable(failure->text()));
        } else {
            const QStringList present = columnsOf(from);
            QStringList columns = columnsOf(to);
            // Only columns that both files have are copied: if the fresh table has a,b,c and the
            // damaged one a,c, then a,c are copied and b takes its default.
            columns.removeIf([&present](const QString &column) { return !present.contains(column); });
            // With no shared column the keys are never read and nothing is copied.
            const QList<qint64> keys = columns.isEmpty() ? QList<qint64>() : keysOf(from);
            QStringList marks;
            marks.fill(QStringLiteral("?"), columns.size());
            // Column names come from both files' own tables; every value is bound.
            QSqlQuery read(from);
            read.setForwardOnly(true);
            read.prepare(
                QStringLiteral("SELECT %1 FROM ClipItem WHERE pk = ?").arg(columns.join(QStringLiteral(", "))));
            // If the transaction cannot begin, the loop below gets an empty key list, so nothing
            // is written and `carried` stays empty.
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
                // The values are already bound to `write`, so the read statement is ended before
                // the insert runs.
                read.finish();
                // A row the fresh table rejects is skipped like an unreadable one; the transaction
                // goes on.
                if (!write.exec()) {
                    qCCritical(lcDataStore, "Clip %lld of the damaged history cannot be written to the fresh one (%s)",
                               static_cast<long long>(key), qUtf8Printable(write.lastError().text()));
                    continue;
                }
                carried.insert(key);
            }
            // Both statements are released before the commit and before the damaged connection
            // closes.
            read = QSqlQuery();
            write = QSqlQuery();
            // A failed commit writes none of the rows, so `carried` is emptied to match.
            if (transaction.isActive() && !transaction.commit()) {
                qCCritical(lcDataStore, "The clips of the damaged history cannot be stored in the fresh one: %s",
                           qUtf8Printable(transaction.errorText()));
                carried.clear();
            }
            // The count is logged in every case, e.g. "Carried 0 of 0" when no column was shared.
            qCCritical(lcDataStore, "Carried %lld of %lld clips of the damaged history into the fresh one",
                       static_cast<long long>(carried.size()), static_cast<long long>(keys.size()));
        }
    }
    // Empty when the damaged file cannot be opened, no column is shared, the transaction fails, or
    // every row is lost.
    return carried;
}
