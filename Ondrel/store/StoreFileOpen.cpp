#include "store/StoreFileOpen.h"

#include "store/DataStoreSchema.h"
#include "store/MediaJanitor.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>

using namespace storeschema;

namespace
{

// Every picture clip of schema 1 wrote its thumbnail under this one name.
const QString kSharedThumbnail = QStringLiteral("00000000-0000-0000-0000-000000000000.jpg");
const QString kNullId = QStringLiteral("00000000-0000-0000-0000-000000000000");

QSize imageSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).size(); // the header only
}

} // namespace

namespace storeopen
{

// A read-only connection that has read the file once; the failing read's error otherwise.
// SQLite refuses a WAL file in a folder it cannot write (no -shm to share: "attempt to write a
// readonly database"); nobody can write there meanwhile, so the file is then read as immutable.
std::optional<QSqlError> openReadOnly(QSqlDatabase &db, const QString &path)
{
    QSqlError failure;
    for (bool immutable : {false, true}) {
        db.close();
        if (immutable) {
            QUrl url = QUrl::fromLocalFile(path);
            url.setQuery(QStringLiteral("immutable=1"));
            db.setDatabaseName(url.toString(QUrl::FullyEncoded));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
        } else {
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        }
        if (!db.open()) {
            failure = db.lastError();
            continue;
        }
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")) && query.next())
            return std::nullopt;
        failure = query.lastError();
        if (sqliteCode(failure) != SqliteCantOpen && sqliteCode(failure) != SqliteReadOnly)
            break;
    }
    db.close();
    return failure;
}

Probe probeFile(const QString &path, const QString &connectionName, int schemaVersion)
{
    Probe probe;
    {
        OwnConnection connection(connectionName);
        QSqlDatabase &db = connection.db();
        // The first read: a file that is no database, or whose pages are missing, fails here.
        if (const std::optional<QSqlError> failure = openReadOnly(db, path)) {
            const int code = sqliteCode(*failure);
            probe.kind = code == SqliteCorrupt || code == SqliteNotADatabase ? Probe::Broken : Probe::Unreadable;
            probe.detail = failure->text();
        } else {
            probe.version = userVersion(db, &probe.detail);
            if (probe.version < 0) {
                probe.kind = Probe::Unreadable;
            } else if (probe.version > schemaVersion) {
                probe.kind = Probe::Newer;
                probe.detail = QStringLiteral("schema version %1 is newer than this program's %2")
                                   .arg(probe.version)
                                   .arg(schemaVersion);
            } else if (probe.version > 0) {
                const QStringList missing = missingColumns(db, probe.version);
                if (!missing.isEmpty()) {
                    probe.kind = Probe::MissingColumns;
                    probe.detail = QStringLiteral("its ClipItem table lacks the columns %1")
                                       .arg(missing.join(QStringLiteral(", ")));
                }
            }
        }
    }
    return probe;
}

// Schema 1 stored no id, so every picture wrote its thumbnail to the one shared name, and the
// file holds the picture captured last. Each clip gets its own id; the shared file goes to the
// newest clip naming it, and only when its size fits that clip's picture. The others drop a
// name that never showed their picture; readers then fall back to the clip's own bytes.
bool assignMissingIds(QSqlDatabase &db, const QString &thumbnailFolder, QStringList *sharedMoved, QString *error)
{
    QSqlQuery query(db);
    QList<qint64> keys;
    if (!query.exec(QStringLiteral("SELECT pk FROM ClipItem WHERE id IS NULL OR id = '' OR id = '%1'").arg(kNullId))) {
        *error = query.lastError().text();
        return false;
    }
    while (query.next())
        keys.append(query.value(0).toLongLong());
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE ClipItem SET id = ? WHERE pk = ?"));
    for (qint64 key : std::as_const(keys)) {
        update.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
        update.addBindValue(key);
        if (!update.exec()) {
            *error = update.lastError().text();
            return false;
        }
    }

    QSqlQuery owner(db);
    owner.prepare(QStringLiteral("SELECT pk, id, contentData FROM ClipItem WHERE thumbnailPath = ? "
                                 "ORDER BY pk DESC LIMIT 1"));
    owner.addBindValue(kSharedThumbnail);
    if (!owner.exec()) {
        *error = owner.lastError().text();
        return false;
    }
    if (!owner.next())
        return true;
    const qint64 ownerKey = owner.value(0).toLongLong();
    const QString ownerName = owner.value(1).toString().toUpper() + QStringLiteral(".jpg");
    const QString shared = QDir(thumbnailFolder).filePath(kSharedThumbnail);
    const QSize pictureSize = imageSize(owner.value(2).toByteArray());
    const bool theirs = QFileInfo::exists(shared) && pictureSize.isValid() && !pictureSize.isEmpty() &&
                        QImageReader(shared).size() == MediaJanitor::thumbnailSize(pictureSize);
    owner.finish();
    // Copied now and the shared name removed once the step is committed, so a failed step
    // leaves the folder as it was.
    const QString ownerPath = QDir(thumbnailFolder).filePath(ownerName);
    const bool moved = theirs && (QFile::exists(ownerPath) || QFile::copy(shared, ownerPath));

    QSqlQuery clear(db);
    clear.prepare(QStringLiteral("UPDATE ClipItem SET thumbnailPath = CASE WHEN pk = ? AND ? THEN ? END "
                                 "WHERE thumbnailPath = ?"));
    clear.addBindValue(ownerKey);
    clear.addBindValue(moved ? 1 : 0);
    clear.addBindValue(ownerName);
    clear.addBindValue(kSharedThumbnail);
    if (!clear.exec()) {
        *error = clear.lastError().text();
        return false;
    }
    if (moved)
        sharedMoved->append(kSharedThumbnail);
    return true;
}

} // namespace storeopen
