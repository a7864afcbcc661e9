#include "store/DataStoreSchema.h"

#include "store/StoreTestHooks.h"

#include <QAtomicInteger>
#include <QFile>
#include <QLoggingCategory>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcDataStore, "com.morvane.clipboard.DataStore")

namespace storeschema
{

namespace
{

// A schema script: statements separated by ";" at the end of a line, "--" comments.
QStringList statementsOf(const QString &script)
{
    QStringList statements;
    QString current;
    const QStringList lines = script.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        // Blank lines and lines starting with "--" are dropped whole; a "--" that follows code on
        // the same line stays part of the statement.
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("--")))
            continue;
        current += line + QLatin1Char('\n');
        if (trimmed.endsWith(QLatin1Char(';'))) {
            statements.append(current.trimmed());
            current.clear();
        }
    }
    // Text after the last ";" still becomes a statement, so a script whose final statement lacks
    // one still runs it.
    if (!current.trimmed().isEmpty())
        statements.append(current.trimmed());
    return statements;
}

// Runs :/schema/<version>.sql, then the hook, then sets user_version, all in one transaction. Any
// failure returns early and the Transaction destructor rolls back, so user_version stays at the
// previous step.
bool runStep(QSqlDatabase &db, int version, QString *error, const StepHook &afterScript)
{
    QFile file(QStringLiteral(":/schema/%1.sql").arg(version));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("schema step %1 missing").arg(version);
        return false;
    }
    const QStringList statements = statementsOf(QString::fromUtf8(file.readAll()));
    Transaction transaction(db);
    if (!transaction.isActive()) {
        *error = transaction.errorText();
        return false;
    }
    QSqlQuery query(db);
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            *error = query.lastError().text();
            return false;
        }
    }
    // The hook sees the database after the script's statements but before the new version is
    // recorded.
    if (afterScript && !afterScript(db, version, error))
        return false;
    // PRAGMA takes no bound values; the version is our own constant.
    if (!query.exec(QStringLiteral("PRAGMA user_version = %1").arg(version))) {
        *error = query.lastError().text();
        return false;
    }
    if (!transaction.commit()) {
        *error = transaction.errorText();
        return false;
    }
    return true;
}

// The columns of each version's ClipItem table, as its script made them.
const QStringList kVersion1Columns =
    QStringLiteral("pk id createdAt lastUsedAt contentType plainText ocrText contentHash colorHex linkTitle "
                   "linkDomain linkImagePath thumbnailPath sourceAppBundleID sourceAppName sourceContext isPinned "
                   "isSoftDeleted plainTextFolded ocrTextFolded sourceAppNameFolded linkTitleFolded linkDomainFolded "
                   "contentData richTextData metadataData pasteboardTypesData")
        .split(QLatin1Char(' '));

} // namespace

// Returns the first Value-role column for the attribute. For example, PlainTextAttr also has
// Preview, Start and Folded columns, but only "plainText" is returned.
const StoredColumn *valueColumn(quint32 attribute)
{
    for (const StoredColumn &column : kStoredColumns) {
        if (column.attribute == attribute && column.role == StoredColumn::Value)
            return &column;
    }
    return nullptr;
}

// For a lazy column that has a Preview sibling, such as plainText with qualifier "s.", this gives
// "CASE WHEN s.plainTextPreview IS NULL THEN s.plainText END". The full text is therefore read
// only when no preview was stored, and previewValue stores none for texts of at most previewLength
// characters.
QString listedValue(const StoredColumn &column, const QString &qualifier)
{
    const QString value = qualifier + QLatin1String(column.name);
    if (!column.lazy)
        return value;
    for (const StoredColumn &preview : kStoredColumns) {
        if (preview.attribute == column.attribute && preview.role == StoredColumn::Preview)
            return QStringLiteral("CASE WHEN %1%2 IS NULL THEN %3 END")
                .arg(qualifier, QLatin1String(preview.name), value);
    }
    // A lazy column with no Preview sibling is listed whole.
    return value;
}

// Only a QByteArray value bound to a column declared TEXT gets the cast. For example, bytes for
// "plainText" give "CAST(? AS TEXT)", while bytes for the BLOB column "contentData" give "?". The
// name must match exactly.
QString bindMark(const QString &column, const QVariant &value)
{
    if (value.typeId() == QMetaType::QByteArray) {
        for (const StoredColumn &stored : kStoredColumns) {
            if (column == QLatin1String(stored.name) && qstrcmp(stored.sqlType, "TEXT") == 0)
                return QStringLiteral("CAST(? AS TEXT)");
        }
    }
    return QStringLiteral("?");
}

// With the current table this gives 19 entries: pk and the 18 listed columns, with plainText going
// through listedValue as a CASE on its preview.
QString listColumns()
{
    QStringList columns{QStringLiteral("pk")};
    for (const StoredColumn &column : kStoredColumns) {
        if (column.listed)
            columns.append(listedValue(column));
    }
    return columns.join(QStringLiteral(", "));
}

// Values are bound by position, so their order must match the ? marks in sql. If prepare fails,
// binding and running are skipped.
bool execBound(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
    if (!query.prepare(sql))
        return false;
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec();
}

// Masking to the low byte turns an extended result code into its primary one; for example, 267
// gives 11 (SqliteCorrupt). A code that is empty or not a number gives 0.
int sqliteCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? (code & 0xff) : 0;
}

// Does nothing when db is not an open SQLite connection, because sqliteOf then returns null.
void keepLogAtClose(QSqlDatabase &db)
{
    if (sqlite3 *sqlite = sqliteOf(db))
        sqlite3_db_config(sqlite, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

namespace
{

// A NULL in either argument gives NULL. An empty part matches any text, so holds('abc', '') is 1;
// otherwise the result is a plain byte search, so 'bc' in 'abc' is 1.
void holds(sqlite3_context *context, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // Read as bytes: UTF-8 either way, and a blob is not copied to be ended with a zero.
    const void *text = sqlite3_value_blob(argv[0]);
    const int textBytes = sqlite3_value_bytes(argv[0]);
    const void *part = sqlite3_value_blob(argv[1]);
    const int partBytes = sqlite3_value_bytes(argv[1]);
    // The null checks cover zero-length values, for which sqlite3_value_blob can return null; an
    // empty part has already matched by then.
    const bool found = partBytes == 0 || (text && part && memmem(text, size_t(textBytes), part, size_t(partBytes)));
    sqlite3_result_int(context, found ? 1 : 0);
}

// argv[0] is the rowid of a ClipItem row. Its plainTextFolded column is opened read-only through
// SQLite's incremental blob API rather than read as a value.
void storedTextHolds(sqlite3_context *context, int, sqlite3_value **argv)
{
    // Only a NULL part gives NULL here; a row whose own text is NULL is handled where the blob
    // open fails.
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const QByteArray part(static_cast<const char *>(sqlite3_value_blob(argv[1])), sqlite3_value_bytes(argv[1]));
    sqlite3_blob *blob = nullptr;
    const int opened = sqlite3_blob_open(sqlite3_context_db_handle(context), "main", "ClipItem", "plainTextFolded",
                                         sqlite3_value_int64(argv[0]), 0, &blob);
    // A failed open leaves blob null, and sqlite3_blob_close on null does nothing.
    if (opened != SQLITE_OK) {
        sqlite3_blob_close(blob);
        // SQLITE_ERROR: no text in that row (a NULL), which matches nothing, as instr says.
        if (opened == SQLITE_ERROR)
            sqlite3_result_null(context);
        else
            sqlite3_result_error_code(context, opened);
        return;
    }
    // When the test hook is set, it is called with the part before the row is read.
    if (const auto &read = storeTestHooks().storedTextRead)
        read(part);
    const int total = sqlite3_blob_bytes(blob);
    // An empty part counts as found without reading any bytes, because the loop only runs while
    // nothing is found.
    bool found = part.isEmpty();
    int code = SQLITE_OK;
    // Each piece follows the last bytes of the one before, so a match across two is found. The
    // buffer stays with the thread: made for each row, it went back to the system and was faulted
    // in again every time, which cost a history of many texts several times the search.
    thread_local QByteArray buffer;
    // The buffer holds one piece plus the carried-over tail. It grows as needed and never shrinks.
    if (buffer.size() < kStoredTextPieceBytes + part.size())
        buffer.resize(kStoredTextPieceBytes + part.size());
    qsizetype kept = 0;
    // With 256 KB pieces, a 600 KB text is read as 256, 256 and 88 KB. Reading stops early on a
    // match or a read error.
    for (int offset = 0; offset < total && !found;) {
        const int bytes = std::min(total - offset, kStoredTextPieceBytes);
        code = sqlite3_blob_read(blob, buffer.data() + kept, bytes, offset);
        if (code != SQLITE_OK)
            break;
        offset += bytes;
        const qsizetype held = kept + bytes;
        found = memmem(buffer.constData(), size_t(held), part.constData(), size_t(part.size())) != nullptr;
        // Keeps the last part.size() - 1 bytes, the longest tail that could start a match not yet
        // seen, or everything held if less. For example, part "abcd" keeps 3 bytes, so "ab|cd"
        // split across two pieces is found in the next round.
        kept = std::min<qsizetype>(part.size() - 1, held);
        memmove(buffer.data(), buffer.constData() + held - kept, size_t(kept));
    }
    sqlite3_blob_close(blob);
    // A read error is returned as that SQLite code rather than as no match.
    if (code != SQLITE_OK)
        sqlite3_result_error_code(context, code);
    else
        sqlite3_result_int(context, found ? 1 : 0);
}

} // namespace

// The QSQLITE driver's handle is a QVariant holding a sqlite3*. The type-name check keeps another
// driver's handle from being cast.
sqlite3 *sqliteOf(QSqlDatabase &db)
{
    const QVariant handle = db.isOpen() ? db.driver()->handle() : QVariant();
    return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
               ? *static_cast<sqlite3 *const *>(handle.constData())
               : nullptr;
}

// holds is marked deterministic because it depends only on its arguments. If holds fails to
// register, storedTextHolds is not attempted.
bool addSearchFunction(QSqlDatabase &db)
{
    sqlite3 *sqlite = sqliteOf(db);
    int code = sqlite ? SQLITE_OK : SQLITE_MISUSE;
    if (sqlite) {
        code = sqlite3_create_function_v2(sqlite, "holds", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                          nullptr, &holds, nullptr, nullptr, nullptr);
    }
    if (code == SQLITE_OK) {
        // Not deterministic: it reads the row as it is now.
        code = sqlite3_create_function_v2(sqlite, "storedTextHolds", 2, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                          &storedTextHolds, nullptr, nullptr, nullptr);
    }
    if (code != SQLITE_OK) {
        qCWarning(lcDataStore, "The history's search cannot be set up on connection %s (SQLite code %d)",
                  qUtf8Printable(db.connectionName()), code);
        return false;
    }
    return true;
}

int userVersion(QSqlDatabase &db, QString *error)
{
    QSqlQuery query(db);
    // A freshly made file reads as 0, so migrate then runs every step from 1.
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        *error = query.lastError().text();
        return -1;
    }
    return query.value(0).toInt();
}

// Required columns build up by version: version 2 adds plainTextPreview, 4 adds richHtmlData and 5
// adds plainTextStart. For example, version 4 needs the 27 version-1 columns plus two more.
QStringList missingColumns(QSqlDatabase &db, int version)
{
    QStringList required = kVersion1Columns;
    if (version >= 2)
        required.append(QStringLiteral("plainTextPreview"));
    if (version >= 4)
        required.append(QStringLiteral("richHtmlData"));
    if (version >= 5)
        required.append(QStringLiteral("plainTextStart"));
    QSet<QString> present;
    QSqlQuery query(db);
    // If the table query fails, no column counts as present and every required one is reported
    // missing.
    if (query.exec(QStringLiteral("SELECT name FROM pragma_table_info('ClipItem')"))) {
        while (query.next())
            present.insert(query.value(0).toString());
    }
    QStringList missing;
    for (const QString &column : std::as_const(required)) {
        if (!present.contains(column))
            missing.append(column);
    }
    return missing;
}

// Steps run from the file's version plus one up to targetVersion; for example, a file at 2 with
// target 5 runs steps 3, 4 and 5. Equal versions run nothing, and a failing step leaves the file
// at the last committed version.
bool migrate(QSqlDatabase &db, int targetVersion, QString *error, const StepHook &afterScript)
{
    int version = userVersion(db, error);
    if (version < 0)
        return false;
    if (version > targetVersion) {
        *error = QStringLiteral("store version %1 is newer than this program's %2").arg(version).arg(targetVersion);
        return false;
    }
    while (version < targetVersion) {
        ++version;
        if (!runStep(db, version, error, afterScript))
            return false;
    }
    return true;
}

// An absent or invalid date becomes a typed null. A valid one becomes UTC ISO text with
// milliseconds, whatever its original time zone.
QVariant storedDate(const std::optional<QDateTime> &date)
{
    if (!date || !date->isValid())
        return QVariant(QMetaType::fromType<QString>());
    return date->toUTC().toString(Qt::ISODateWithMs);
}

std::optional<QDateTime> dateFromStored(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    // Text that does not parse is read as absent rather than as an invalid date.
    QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date.toUTC();
}

// A text of at most previewLength characters gets no preview, which listedValue reads as "use the
// full text". A longer text keeps its first previewLength characters, or one fewer when the last
// would be a lone high surrogate.
QVariant previewValue(const std::optional<QString> &text)
{
    if (!text || text->size() <= ClipItem::previewLength)
        return QVariant(QMetaType::fromType<QString>());
    int length = ClipItem::previewLength;
    if (text->at(length - 1).isHighSurrogate())
        --length;
    return text->left(length);
}

// Unlike previewValue, this goes one character past length to keep a pair whole. For example, with
// length 3 and a surrogate pair at positions 3 and 4, four characters are kept.
QVariant startValue(const std::optional<QString> &text, int length)
{
    if (!text || length <= 0 || text->size() <= length)
        return QVariant(QMetaType::fromType<QString>());
    // At least `length`, so that cutting the start to that length cuts as the text would be cut.
    return text->left(text->at(length - 1).isHighSurrogate() ? length + 1 : length);
}

QVariant storedText(const std::optional<QString> &text)
{
    if (!text)
        return QVariant(QMetaType::fromType<QString>());
    // An empty text is a value, not an absence.
    return text->isNull() ? QVariant(QStringLiteral("")) : QVariant(*text);
}

// The reverse of storedText: NULL gives absent, and an empty stored text comes back as an empty,
// non-null QString.
std::optional<QString> textFromStored(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    const QString text = value.toString();
    return text.isNull() ? QStringLiteral("") : text;
}

QVariant storedBytes(const std::optional<QByteArray> &bytes)
{
    if (!bytes)
        return QVariant(QMetaType::fromType<QByteArray>());
    return bytes->isNull() ? QVariant(QByteArray("")) : QVariant(*bytes);
}

// NULL gives absent; any other value, including an empty blob, comes back as bytes.
std::optional<QByteArray> bytesFromStored(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toByteArray();
}

// The static atomic counter is shared by all threads, so connections made at the same time still
// get different numbers.
QString OwnConnection::nextName(const QString &role)
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("com.morvane.DataStore.%1.%2").arg(role).arg(counter.fetchAndAddRelaxed(1));
}

OwnConnection::OwnConnection(const QString &name)
    : m_name(name), m_db(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name))
{
}

// m_db is reset before removeDatabase so that this object holds no handle to the connection when
// Qt removes it.
OwnConnection::~OwnConnection()
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

std::optional<QSqlError> OwnConnection::open(const QString &path, const Settings &settings)
{
    m_db.setDatabaseName(path);
    if (settings.readOnly)
        m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!m_db.open())
        return m_db.lastError();
    addSearchFunction(m_db);
    if (settings.opened)
        settings.opened(m_db);
    std::optional<QSqlError> failure;
    {
        QSqlQuery query(m_db);
        for (const QString &pragma : settings.pragmas) {
            if (!query.exec(pragma)) {
                // Some failures leave the query's error empty, so the database's error is used
                // instead.
                failure = query.lastError().isValid() ? query.lastError() : m_db.lastError();
                break;
            }
        }
    }
    if (failure)
        m_db.close();
    return failure;
}

// isActive is false when BEGIN fails; commit then returns false and the destructor does nothing.
Transaction::Transaction(QSqlDatabase &db) : m_db(db)
{
    m_active = m_db.transaction();
}

Transaction::~Transaction()
{
    if (m_active)
        m_db.rollback();
}

bool Transaction::commit()
{
    if (!m_active)
        return false;
    // Not QSqlDatabase::commit(): its error leaves out SQLite's code, and a full disk met at the
    // commit would read as an unknown failure.
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("COMMIT"))) {
        m_error = query.lastError();
        return false;
    }
    // This is cleared only after COMMIT succeeds, so a failed commit is still rolled back by the
    // destructor.
    m_active = false;
    return true;
}

QSqlError Transaction::lastError() const
{
    // Prefers the error kept from COMMIT, which carries SQLite's code, over the database's last
    // error.
    return m_error.isValid() ? m_error : m_db.lastError();
}

QString Transaction::errorText() const
{
    return lastError().text();
}

} // namespace storeschema
