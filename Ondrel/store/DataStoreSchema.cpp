#include "store/DataStoreSchema.h"

#include <QAtomicInteger>
#include <QFile>
#include <QLoggingCategory>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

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
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("--")))
            continue;
        current += line + QLatin1Char('\n');
        if (trimmed.endsWith(QLatin1Char(';'))) {
            statements.append(current.trimmed());
            current.clear();
        }
    }
    if (!current.trimmed().isEmpty())
        statements.append(current.trimmed());
    return statements;
}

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

const StoredColumn *valueColumn(quint32 attribute)
{
    for (const StoredColumn &column : kStoredColumns) {
        if (column.attribute == attribute && column.role == StoredColumn::Value)
            return &column;
    }
    return nullptr;
}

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
    return value;
}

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

QString listColumns()
{
    QStringList columns{QStringLiteral("pk")};
    for (const StoredColumn &column : kStoredColumns) {
        if (column.listed)
            columns.append(listedValue(column));
    }
    return columns.join(QStringLiteral(", "));
}

int sqliteCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? (code & 0xff) : 0;
}

void keepLogAtClose(QSqlDatabase &db)
{
    const QVariant handle = db.isOpen() ? db.driver()->handle() : QVariant();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        if (sqlite3 *sqlite = *static_cast<sqlite3 *const *>(handle.constData()))
            sqlite3_db_config(sqlite, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
}

namespace
{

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
    if (partBytes == 0) {
        sqlite3_result_int(context, 1);
        return;
    }
    sqlite3_result_int(context, text && part && memmem(text, size_t(textBytes), part, size_t(partBytes)) ? 1 : 0);
}

} // namespace

bool addSearchFunction(QSqlDatabase &db)
{
    const QVariant handle = db.isOpen() ? db.driver()->handle() : QVariant();
    sqlite3 *sqlite = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                          ? *static_cast<sqlite3 *const *>(handle.constData())
                          : nullptr;
    const int code = sqlite ? sqlite3_create_function_v2(sqlite, "holds", 2,
                                                         SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                                         nullptr, &holds, nullptr, nullptr, nullptr)
                            : SQLITE_MISUSE;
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
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        *error = query.lastError().text();
        return -1;
    }
    return query.value(0).toInt();
}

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
    QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date.toUTC();
}

QVariant previewValue(const std::optional<QString> &text)
{
    if (!text || text->size() <= ClipItem::previewLength)
        return QVariant(QMetaType::fromType<QString>());
    int length = ClipItem::previewLength;
    if (text->at(length - 1).isHighSurrogate())
        --length;
    return text->left(length);
}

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

std::optional<QByteArray> bytesFromStored(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toByteArray();
}

QString OwnConnection::nextName(const QString &role)
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("com.morvane.DataStore.%1.%2").arg(role).arg(counter.fetchAndAddRelaxed(1));
}

OwnConnection::OwnConnection(const QString &name)
    : m_name(name), m_db(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name))
{
}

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
                failure = query.lastError().isValid() ? query.lastError() : m_db.lastError();
                break;
            }
        }
    }
    if (failure)
        m_db.close();
    return failure;
}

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
    if (!m_db.commit())
        return false;
    m_active = false;
    return true;
}

QString Transaction::errorText() const
{
    return m_db.lastError().text();
}

} // namespace storeschema
