#include "DataStoreSchema.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlQuery>

Q_LOGGING_CATEGORY(lcDataStore, "com.morvane.clipboard.DataStore")

namespace storeschema
{

namespace
{

int userVersion(QSqlDatabase &db, QString *error)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        *error = query.lastError().text();
        return -1;
    }
    return query.value(0).toInt();
}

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

bool runStep(QSqlDatabase &db, int version, QString *error)
{
    QFile file(QStringLiteral(":/schema/%1.sql").arg(version));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("schema step %1 missing").arg(version);
        return false;
    }
    const QStringList statements = statementsOf(QString::fromUtf8(file.readAll()));
    // Every early return below leaves the guard active, so its destructor rolls back the partial
    // step.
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

} // namespace

bool migrate(QSqlDatabase &db, int targetVersion, QString *error)
{
    int version = userVersion(db, error);
    if (version < 0)
        return false;
    if (version > targetVersion) {
        *error = QStringLiteral("store version %1 is newer than this program's %2").arg(version).arg(targetVersion);
        return false;
    }
    // From version 2 with a target of 4, this runs step 3 and then step 4. It stops at the first
    // failure, and steps already committed stay applied.
    while (version < targetVersion) {
        ++version;
        if (!runStep(db, version, error))
            return false;
    }
    return true;
}

QVariant storedDate(const std::optional<QDateTime> &date)
{
    // A null QString variant binds as SQL NULL.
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
    // Times written without a zone are read as local time and then turned to UTC.
    return date.toUTC();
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

Transaction::Transaction(QSqlDatabase &db) : m_db(db)
{
    // m_active is false when BEGIN failed, so neither the rollback nor commit touches the
    // database.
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
    // A failed commit leaves m_active set, so the destructor still rolls back.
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
