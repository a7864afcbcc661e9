#pragma once

// Internal helpers of DataStore: the schema and its migrations, the stored forms of values,
// the transaction guard. Not for use outside the store.

#include <QDateTime>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcDataStore)

namespace storeschema
{

// Brings the database to `targetVersion` (PRAGMA user_version), one step per version, each
// step in its own transaction. False with a description when the file is newer or a step fails.
bool migrate(QSqlDatabase &db, int targetVersion, QString *error);

// UTC ISO 8601 with milliseconds and "Z": sorts as text, reads well in the sqlite3 tool.
QVariant storedDate(const std::optional<QDateTime> &date);
std::optional<QDateTime> dateFromStored(const QVariant &value);
QVariant storedText(const std::optional<QString> &text);
std::optional<QString> textFromStored(const QVariant &value);
QVariant storedBytes(const std::optional<QByteArray> &bytes);
std::optional<QByteArray> bytesFromStored(const QVariant &value);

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
