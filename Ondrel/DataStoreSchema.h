#pragma once

// Internal helpers of DataStore: the schema and its migrations, the stored forms of values,
// the transaction guard. Not for use outside the store.

#include <QDateTime>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcDataStore)

namespace storeschema
{

// Every connection that writes the history: how long a write waits for another one, and the
// size the -wal file is cut back to after a checkpoint, so one big copy does not leave it huge.
constexpr int kBusyTimeoutMs = 5000;
constexpr qint64 kWalSizeLimit = 8 * 1024 * 1024;

// SQLite's primary result codes that the store tells apart.
enum SqliteCode {
    SqliteReadOnly = 8,
    SqliteCorrupt = 11,
    SqliteFull = 13,
    SqliteCantOpen = 14,
    SqliteNotADatabase = 26
};
// The SQLite result code behind a Qt SQL error; 0 when there is none.
int sqliteCode(const QSqlError &error);

// PRAGMA user_version; -1 (with a description) when it cannot be read.
int userVersion(QSqlDatabase &db, QString *error);
// Columns that the ClipItem table of `version` must have and this file's table lacks.
QStringList missingColumns(QSqlDatabase &db, int version);

// Runs inside a step's transaction after its script: work the script cannot do in SQL.
using StepHook = std::function<bool(QSqlDatabase &db, int version, QString *error)>;

// Brings the database to `targetVersion` (PRAGMA user_version), one step per version, each
// step in its own transaction. False with a description when the file is newer or a step fails.
bool migrate(QSqlDatabase &db, int targetVersion, QString *error, const StepHook &afterScript = {});

// UTC ISO 8601 with milliseconds and "Z": sorts as text, reads well in the sqlite3 tool.
QVariant storedDate(const std::optional<QDateTime> &date);
std::optional<QDateTime> dateFromStored(const QVariant &value);
QVariant storedText(const std::optional<QString> &text);
std::optional<QString> textFromStored(const QVariant &value);
QVariant storedBytes(const std::optional<QByteArray> &bytes);
std::optional<QByteArray> bytesFromStored(const QVariant &value);

// A connection of its own to a history file, for work beside the store's main connection:
// a name of its own, and closed and removed on the thread that made it when it goes.
class OwnConnection
{
public:
    struct Settings {
        bool readOnly = false;
        std::function<void(QSqlDatabase &db)> opened; // after the open, before the pragmas
        QStringList pragmas;                          // run in order once open
    };
    // "com.morvane.DataStore.<role>.<n>": a name no other connection has.
    static QString nextName(const QString &role);
    explicit OwnConnection(const QString &name);
    ~OwnConnection();
    OwnConnection(const OwnConnection &) = delete;
    OwnConnection &operator=(const OwnConnection &) = delete;

    // The failure, if the file cannot be opened or a pragma fails (the connection is then closed).
    std::optional<QSqlError> open(const QString &path, const Settings &settings);
    std::optional<QSqlError> open(const QString &path) { return open(path, Settings()); }
    QSqlDatabase &db() { return m_db; }
    QString name() const { return m_name; }

private:
    QString m_name;
    QSqlDatabase m_db;
};

// Commits only when asked; otherwise rolls back when it goes out of scope.
class Transaction
{
public:
    explicit Transaction(QSqlDatabase &db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    bool isActive() const { return m_active; }
    bool commit();
    QString errorText() const;

private:
    QSqlDatabase &m_db;
    bool m_active = false;
};

} // namespace storeschema
