#pragma once

// Internal helpers of DataStore: the schema and its migrations, the stored forms of values,
// the transaction guard. Not for use outside the store.

#include "store/ClipItem.h"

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

struct sqlite3;

namespace storeschema
{

// Every connection that writes the history: how long a write waits for another one, and the
// size the -wal file is cut back to after a checkpoint, so one big copy does not leave it huge.
constexpr int kBusyTimeoutMs = 5000;
constexpr qint64 kWalSizeLimit = 8 * 1024 * 1024;
// The page size a new history file is made with (an existing file keeps its own). Long
// clips are most of what is written: each page goes to the log as a write of its own, so
// 4 KB pages cost a 10 MB copy thousands of them. Larger ones hold more in each
// connection's cache at rest.
constexpr int kNewFilePageSize = 16 * 1024;

// A column of the ClipItem table.
struct StoredColumn {
    enum Role : quint8 {
        Value,   // the attribute as it is
        Preview, // the start of a long text, which lists read instead
        Start,   // a longer start of a long text, which only readTextStart reads
        Folded   // the search form of a text
    };
    const char *name;
    const char *sqlType;
    quint32 attribute; // the ClipItem attribute it follows
    Role role;
    bool listed;   // read by lists
    bool lazy;     // loaded on first access
    bool released; // let go again once read or written
};

// Every column of the ClipItem table but its key pk, in the table's order: inserts, lists and
// lazy loads are all built from this.
inline constexpr StoredColumn kStoredColumns[] = {
    {"id", "TEXT", ClipItem::IdAttr, StoredColumn::Value, true, false, false},
    {"createdAt", "TEXT", ClipItem::CreatedAtAttr, StoredColumn::Value, true, false, false},
    {"lastUsedAt", "TEXT", ClipItem::LastUsedAtAttr, StoredColumn::Value, true, false, false},
    {"contentType", "TEXT", ClipItem::ContentTypeAttr, StoredColumn::Value, true, false, false},
    {"contentHash", "TEXT", ClipItem::ContentHashAttr, StoredColumn::Value, true, false, false},
    {"colorHex", "TEXT", ClipItem::ColorHexAttr, StoredColumn::Value, true, false, false},
    {"linkTitle", "TEXT", ClipItem::LinkTitleAttr, StoredColumn::Value, true, false, false},
    {"linkDomain", "TEXT", ClipItem::LinkDomainAttr, StoredColumn::Value, true, false, false},
    {"linkImagePath", "TEXT", ClipItem::LinkImagePathAttr, StoredColumn::Value, true, false, false},
    {"thumbnailPath", "TEXT", ClipItem::ThumbnailPathAttr, StoredColumn::Value, true, false, false},
    {"sourceAppBundleID", "TEXT", ClipItem::SourceAppBundleIDAttr, StoredColumn::Value, true, false, false},
    {"sourceAppName", "TEXT", ClipItem::SourceAppNameAttr, StoredColumn::Value, true, false, false},
    {"sourceContext", "TEXT", ClipItem::SourceContextAttr, StoredColumn::Value, true, false, false},
    {"isPinned", "INTEGER", ClipItem::IsPinnedAttr, StoredColumn::Value, true, false, false},
    {"isSoftDeleted", "INTEGER", ClipItem::IsSoftDeletedAttr, StoredColumn::Value, true, false, false},
    {"plainTextPreview", "TEXT", ClipItem::PlainTextAttr, StoredColumn::Preview, true, false, false},
    {"metadataData", "BLOB", ClipItem::MetadataDataAttr, StoredColumn::Value, false, true, false},
    {"pasteboardTypesData", "BLOB", ClipItem::PasteboardTypesDataAttr, StoredColumn::Value, false, true, false},
    {"ocrText", "TEXT", ClipItem::OcrTextAttr, StoredColumn::Value, true, false, false},
    {"plainTextStart", "TEXT", ClipItem::PlainTextAttr, StoredColumn::Start, false, false, false},
    {"sourceAppNameFolded", "TEXT", ClipItem::SourceAppNameAttr, StoredColumn::Folded, false, false, false},
    {"linkTitleFolded", "TEXT", ClipItem::LinkTitleAttr, StoredColumn::Folded, false, false, false},
    {"linkDomainFolded", "TEXT", ClipItem::LinkDomainAttr, StoredColumn::Folded, false, false, false},
    {"ocrTextFolded", "TEXT", ClipItem::OcrTextAttr, StoredColumn::Folded, false, false, false},
    {"plainTextFolded", "TEXT", ClipItem::PlainTextAttr, StoredColumn::Folded, false, false, false},
    // Listed by its short form alone (see listedValue).
    {"plainText", "TEXT", ClipItem::PlainTextAttr, StoredColumn::Value, true, true, true},
    {"richTextData", "BLOB", ClipItem::RichTextDataAttr, StoredColumn::Value, false, true, true},
    {"contentData", "BLOB", ClipItem::ContentDataAttr, StoredColumn::Value, false, true, true},
    {"richHtmlData", "BLOB", ClipItem::RichHtmlDataAttr, StoredColumn::Value, false, true, true},
};

constexpr quint32 attributesWith(bool StoredColumn::*flag)
{
    quint32 attributes = 0;
    for (const StoredColumn &column : kStoredColumns) {
        if (column.*flag)
            attributes |= column.attribute;
    }
    return attributes;
}
static_assert(attributesWith(&StoredColumn::lazy) == ClipItem::LazyAttributes);
static_assert(attributesWith(&StoredColumn::released) == ClipItem::ReleasedAttributes);

// The Value column of an attribute; null for none.
const StoredColumn *valueColumn(quint32 attribute);
// What lists read of a listed column, from the table or row `qualifier` ("s." or none): a
// lazy text only where it is short, so a list never reads a long one.
QString listedValue(const StoredColumn &column, const QString &qualifier = {});
// The placeholder for a value of that column: bytes bound to a text column are UTF-8 text,
// stored as they are (a QString would be bound as UTF-16 and converted back by SQLite).
QString bindMark(const QString &column, const QVariant &value);
// The key, then every listed column in table order.
QString listColumns();
// Prepares `sql` on the query, binds the values in order and runs it; false on failure (the
// query holds the error).
bool execBound(QSqlQuery &query, const QString &sql, const QVariantList &values);

// SQLite's primary result codes that the store tells apart.
enum SqliteCode {
    SqliteBusy = 5,
    SqliteReadOnly = 8,
    SqliteCorrupt = 11,
    SqliteFull = 13,
    SqliteCantOpen = 14,
    SqliteNotADatabase = 26
};
// The SQLite result code behind a Qt SQL error; 0 when there is none.
int sqliteCode(const QSqlError &error);

// Closing this connection, even as the file's last one, leaves the log (-wal) as it is instead of
// copying it into the file and deleting it: for a damaged file, to be set aside as it was found,
// and for a reader that may outlive the store's own connections.
void keepLogAtClose(QSqlDatabase &db);

// The SQLite connection under a Qt one; null when it is not open or not SQLite.
sqlite3 *sqliteOf(QSqlDatabase &db);

// holds(text, part): whether a folded text holds a folded search text, as instr(text, part) > 0
// (NULL for a NULL text), found with memmem in the stored bytes: instr walks a text a character
// at a time and first copies one stored as bytes to end it with a zero.
// storedTextHolds(pk, part): the same for the plainTextFolded of that ClipItem row, read piece by
// piece. A long text read whole as a value costs a fresh block of its size at every search
// (large blocks are mapped on their own) and the page faults to fill it, several times the match.
// Every connection has both; false with a log line when they cannot be added.
bool addSearchFunction(QSqlDatabase &db);
// The piece storedTextHolds reads at a time.
constexpr int kStoredTextPieceBytes = 256 * 1024;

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
// The start of a long text; NULL for one that lists can read whole.
QVariant previewValue(const std::optional<QString> &text);
// The first `length` characters of a longer text, and one more where the last is half of a
// surrogate pair; NULL for a text that is not longer.
QVariant startValue(const std::optional<QString> &text, int length);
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
    // Why beginning or committing failed, with SQLite's code.
    QSqlError lastError() const;
    QString errorText() const;

private:
    QSqlDatabase &m_db;
    bool m_active = false;
    QSqlError m_error;
};

} // namespace storeschema
