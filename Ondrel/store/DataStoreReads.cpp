// Reads off the main thread: long values of stored clips for the views that show them whole,
// and the panel's search.
#include "store/DataStore.h"

#include "store/DataStoreSchema.h"
#include "store/StoreSearcher.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>

#include <sqlite3.h>
#include <sys/mman.h>

#include <atomic>

using namespace storeschema;

namespace
{

// A worker's connection of its own to the history file; none when it cannot be opened (logged).
std::unique_ptr<OwnConnection> openWorkerConnection(const QString &path, const QString &kind)
{
    auto connection = std::make_unique<OwnConnection>(OwnConnection::nextName(kind));
    if (const std::optional<QSqlError> failure = connection->open(path)) {
        qCWarning(lcDataStore, "A clip's value cannot be read in the background: %s",
                  qUtf8Printable(failure->text()));
        return nullptr;
    }
    // Closed after a repair moved the file aside, as the last connection it would copy the log
    // into the damaged file and delete the fresh file's -wal and -shm, which have its names.
    keepLogAtClose(connection->db());
    return connection;
}

// Runs `read` with a connection of its own to the history file, on the calling thread. The
// connection lives for this one read: a file moved aside or reopened meanwhile is never held.
template <typename Read> void withConnection(const QString &path, Read &&read)
{
    const std::unique_ptr<OwnConnection> connection = openWorkerConnection(path, QStringLiteral("read"));
    read(connection ? connection->db() : QSqlDatabase());
}

// Back on the main thread, only while the store still exists.
template <typename Block> void backOnMain(const QPointer<DataStore> &store, Block &&block)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [store, block = std::forward<Block>(block)]() mutable {
            if (store)
                block();
        },
        Qt::QueuedConnection);
}

// Where a UTF-8 text cut after `size` bytes ends on a whole character.
qint64 wholeCharactersEnd(const char *bytes, qint64 size)
{
    qint64 lead = size - 1;
    while (lead > 0 && size - lead < 4 && (uchar(bytes[lead]) & 0xC0) == 0x80)
        --lead;
    if (lead < 0)
        return size;
    const uchar first = uchar(bytes[lead]);
    const qint64 length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return lead + length > size ? lead : size;
}

// The first `maxChars` UTF-16 units of a text column of the row through SQLite's incremental I/O:
// only the start of the value is copied, never the whole of a text of many megabytes. False where
// that way is closed (a NULL or a number, a row gone, no SQLite handle): a query answers then.
bool readStartIncrementally(QSqlDatabase &db, const char *column, qint64 key, int maxChars,
                            std::optional<QString> *start, bool *whole)
{
    sqlite3 *sqlite = sqliteOf(db);
    sqlite3_blob *blob = nullptr;
    if (!sqlite || sqlite3_blob_open(sqlite, "main", "ClipItem", column, key, 0, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return false;
    }
    maxChars = std::max(maxChars, 0);
    const qint64 bytes = sqlite3_blob_bytes(blob);
    // No UTF-16 unit takes more than three bytes of UTF-8.
    const qint64 wanted = std::min(bytes, qint64(maxChars) * 3);
    QByteArray buffer(wanted, Qt::Uninitialized);
    const int code = wanted > 0 ? sqlite3_blob_read(blob, buffer.data(), int(wanted), 0) : SQLITE_OK;
    sqlite3_blob_close(blob);
    if (code != SQLITE_OK)
        return false;
    QString text = QString::fromUtf8(buffer.constData(), wanted < bytes ? wholeCharactersEnd(buffer.constData(), wanted)
                                                                        : wanted);
    *whole = wanted == bytes && text.size() <= maxChars;
    if (text.size() > maxChars)
        text.truncate(maxChars > 0 && text.at(maxChars - 1).isHighSurrogate() ? maxChars - 1 : maxChars);
    *start = text;
    return true;
}

// A buffer of tens of megabytes is a fresh mapping: taken page by page, its faults cost more
// than reading the value into it. Big pages, all taken in one call, cost a fraction of that. The
// buffer is written whole at once, so it holds no more memory either way; it is a mapping of its
// own (the program maps every allocation of a megabyte or more apart), gone when it is freed.
void takePagesAtOnce(QByteArray &buffer)
{
    constexpr quintptr page = 4096;
    constexpr quintptr bigPage = 2 << 20;
    if (buffer.size() < qsizetype(2 * bigPage))
        return;
    const quintptr start = quintptr(buffer.data());
    const quintptr end = start + quintptr(buffer.size());
    const quintptr bigStart = (start + bigPage - 1) & ~(bigPage - 1);
    const quintptr bigEnd = end & ~(bigPage - 1);
    if (bigEnd > bigStart)
        madvise(reinterpret_cast<void *>(bigStart), bigEnd - bigStart, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // Older kernels refuse it: the pages are then taken as the read writes them.
    const quintptr pagesStart = (start + page - 1) & ~(page - 1);
    const quintptr pagesEnd = end & ~(page - 1);
    madvise(reinterpret_cast<void *>(pagesStart), pagesEnd - pagesStart, MADV_POPULATE_WRITE);
#endif
}

// A whole value of the row through SQLite's incremental I/O, read straight into its buffer: a
// query would first copy it whole inside SQLite, and for tens of megabytes that is most of the
// wait. False where that way is closed (a NULL, an empty value, a row gone): a query answers then.
bool readBytesIncrementally(QSqlDatabase &db, const char *column, qint64 key, std::optional<QByteArray> *data)
{
    sqlite3 *sqlite = sqliteOf(db);
    sqlite3_blob *blob = nullptr;
    if (!sqlite || sqlite3_blob_open(sqlite, "main", "ClipItem", column, key, 0, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return false;
    }
    const int bytes = sqlite3_blob_bytes(blob);
    QByteArray buffer(bytes, Qt::Uninitialized);
    takePagesAtOnce(buffer);
    const int code = bytes > 0 ? sqlite3_blob_read(blob, buffer.data(), bytes, 0) : SQLITE_ERROR;
    sqlite3_blob_close(blob);
    if (code != SQLITE_OK)
        return false;
    *data = std::move(buffer);
    return true;
}

} // namespace

void DataStore::readTextStart(const ClipItemPtr &item, int maxChars,
                              std::function<void(const std::optional<QString> &, bool)> done)
{
    if (!item || !done)
        return;
    const bool inFile = (item->m_unloaded & ClipItem::PlainTextAttr) && item->m_store == this &&
                        item->m_storeKey != 0 && !item->m_isDeleted && m_loaded && !m_inMemory && !m_readOnly;
    if (!inFile) {
        // A read-only or in-memory history cannot be shared with another connection: read here.
        std::optional<QString> text = item->plainText();
        const bool whole = !text || text->size() <= maxChars;
        if (text && !whole && maxChars > 0)
            text = text->left(text->at(maxChars - 1).isHighSurrogate() ? maxChars - 1 : maxChars);
        perform([done = std::move(done), text = std::move(text), whole] { done(text, whole); });
        return;
    }
    const qint64 key = item->m_storeKey;
    QPointer<DataStore> self(this);
    m_readers->start([self, path = m_storeFilePath, key, maxChars, done = std::move(done)]() mutable {
        std::optional<QString> start;
        bool whole = true;
        withConnection(path, [&](QSqlDatabase db) {
            if (!db.isOpen())
                return;
            // The start kept apart is read when it holds all that is asked: plainText lies past the
            // search form, as long as itself.
            if (maxChars <= storedStartLength &&
                readStartIncrementally(db, "plainTextStart", key, maxChars, &start, &whole) &&
                (!whole || start->size() >= maxChars)) {
                whole = false; // kept only for a text longer than that
                return;
            }
            start.reset();
            whole = true;
            if (readStartIncrementally(db, "plainText", key, maxChars, &start, &whole))
                return;
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT substr(plainText, 1, ?), length(plainText) FROM ClipItem WHERE pk = ?"));
            query.addBindValue(maxChars);
            query.addBindValue(key);
            if (query.exec() && query.next()) {
                start = textFromStored(query.value(0));
                whole = query.value(1).toLongLong() <= maxChars;
            } else if (query.lastError().isValid()) {
                qCWarning(lcDataStore, "A clip's text cannot be read in the background: %s",
                          qUtf8Printable(query.lastError().text()));
            }
        });
        backOnMain(self, [done = std::move(done), start = std::move(start), whole] { done(start, whole); });
    });
}

void DataStore::readContentData(const ClipItemPtr &item, std::function<void(const std::optional<QByteArray> &)> done)
{
    if (!item || !done)
        return;
    const bool inFile = (item->m_unloaded & ClipItem::ContentDataAttr) && item->m_store == this &&
                        item->m_storeKey != 0 && !item->m_isDeleted && m_loaded && !m_inMemory && !m_readOnly;
    if (!inFile) {
        perform([done = std::move(done), data = item->contentData()] { done(data); });
        return;
    }
    const qint64 key = item->m_storeKey;
    QPointer<DataStore> self(this);
    m_readers->start([self, path = m_storeFilePath, key, done = std::move(done)]() mutable {
        std::optional<QByteArray> data;
        withConnection(path, [&](QSqlDatabase db) {
            if (!db.isOpen() || readBytesIncrementally(db, "contentData", key, &data))
                return;
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT contentData FROM ClipItem WHERE pk = ?"));
            query.addBindValue(key);
            if (query.exec() && query.next())
                data = bytesFromStored(query.value(0));
            else if (query.lastError().isValid())
                qCWarning(lcDataStore, "A clip's content cannot be read in the background: %s",
                          qUtf8Printable(query.lastError().text()));
        });
        backOnMain(self, [done = std::move(done), data = std::move(data)] { done(data); });
    });
}

bool DataStore::searchInBackground(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                   bool favoritesOnly, const QString &sourceAppBundleID,
                                   const std::optional<LongTextHint> &longTexts,
                                   std::function<void(const std::optional<SearchAnswer> &)> done)
{
    // The worker's connection sees neither a history of this connection alone nor a file it cannot share.
    if (!done || searchText.isEmpty() || !m_loaded || m_inMemory || m_readOnly)
        return false;
    QList<StoreSearcher::Statement> statements;
    // Clips changed in memory are judged here: the worker tells which of their long texts match.
    const QList<qint64> waiting = waitingLongTexts();
    if (!waiting.isEmpty()) {
        StoreSearcher::Statement &texts = statements.emplace_back();
        texts.sql = textMatchStatement(waiting, searchText, &texts.values);
    }
    StoreSearcher::Statement &search = statements.emplace_back();
    search.sql = searchStatement(limit, category, searchText, favoritesOnly, sourceAppBundleID, longTexts, &search.values);
    auto answered = [this, removals = m_removals, file = m_fileGeneration, limit, category, searchText, favoritesOnly,
                     sourceAppBundleID, longTexts,
                     done](StoreSearcher::Outcome outcome, const QList<std::optional<StoreSearcher::Rows>> &rows) mutable {
        const std::optional<StoreSearcher::Rows> &found = rows.last();
        if (outcome == StoreSearcher::Outcome::Read && found && (m_removals != removals || m_fileGeneration != file)) {
            // Rows it read may be gone since: asked again rather than listed as ghosts.
            if (!searchInBackground(limit, category, searchText, favoritesOnly, sourceAppBundleID, longTexts,
                                    std::move(done)))
                done(std::nullopt);
            return;
        }
        if (!found) {
            done(std::nullopt); // failed (logged), or stopped for a repair
            return;
        }
        QList<qint64> textMatches;
        if (rows.size() > 1 && rows.first()) {
            for (const QVariantList &row : std::as_const(*rows.first()))
                textMatches.append(row.value(0).toLongLong());
        }
        SearchAnswer answer;
        for (const QVariantList &row : std::as_const(*found)) {
            const qint64 key = row.value(0).toLongLong();
            answer.keys.append(key);
            if (m_removing.contains(key))
                continue;
            if (const ClipItemPtr item = materialize(row))
                answer.items.append(item);
        }
        answer.items = withWaitingChanges(std::move(answer.items), textMatches, limit, category, searchText,
                                          favoritesOnly, sourceAppBundleID);
        done(answer);
    };
    m_searcher->search(this, m_storeFilePath, m_fileGeneration, std::move(statements), std::move(answered));
    return true;
}

bool DataStore::narrowInBackground(const QList<ClipItemPtr> &items, const QString &searchText,
                                   std::function<void(const std::optional<SearchAnswer> &)> done)
{
    // The file holds every listed clip as memory does only while nothing waits for the writer.
    if (!done || searchText.isEmpty() || !m_loaded || m_inMemory || m_readOnly || !m_pending.isEmpty() ||
        !m_inWriter.isEmpty())
        return false;
    QList<qint64> keys;
    keys.reserve(items.size());
    for (const ClipItemPtr &item : items) {
        if (!item || item->m_store != this || item->m_storeKey == 0 || item->m_isDeleted || item->m_changed != 0)
            return false;
        keys.append(item->m_storeKey);
    }
    StoreSearcher::Statement statement;
    statement.sql = textMatchStatement(keys, searchText, &statement.values) + QStringLiteral(" AND ") +
                    live(QStringLiteral("isSoftDeleted = 0"), &statement.values);
    auto answered = [this, removals = m_removals, file = m_fileGeneration, keys, done = std::move(done)](
                        StoreSearcher::Outcome, const QList<std::optional<StoreSearcher::Rows>> &rows) {
        const std::optional<StoreSearcher::Rows> &found = rows.last();
        if (!found || m_removals != removals || m_fileGeneration != file) {
            done(std::nullopt);
            return;
        }
        QSet<qint64> matching;
        for (const QVariantList &row : *found)
            matching.insert(row.value(0).toLongLong());
        SearchAnswer answer;
        for (qint64 key : keys) {
            if (!matching.contains(key))
                continue;
            const ClipItemPtr item = m_objects.value(key).lock();
            if (!item) {
                done(std::nullopt);
                return;
            }
            answer.items.append(item);
            answer.keys.append(key);
        }
        done(answer);
    };
    m_searcher->search(this, m_storeFilePath, m_fileGeneration, {statement}, std::move(answered));
    return true;
}

quint64 DataStore::nextInstance()
{
    static std::atomic<quint64> counter{0};
    return ++counter;
}

bool DataStore::loadInBackground(const ClipItemPtr &item, std::function<void()> done)
{
    if (!item || !done)
        return false;
    const quint32 wanted = item->m_unloaded & ClipItem::ReleasedAttributes;
    // A long text is listed without its value, and a picture's bytes (megabytes) are let go after
    // each use: those are read there. A short clip's values cost little to read here.
    const bool picture = (wanted & ClipItem::ContentDataAttr) && item->category() == ContentCategory::image;
    if (!((wanted & ClipItem::PlainTextAttr) || picture) || item->m_store != this || item->m_storeKey == 0 || item->m_isDeleted || !m_loaded || m_inMemory ||
        m_readOnly)
        return false;
    QStringList names;
    QList<quint32> attributes;
    for (const StoredColumn &column : kStoredColumns) {
        if (column.role == StoredColumn::Value && (wanted & column.attribute)) {
            names.append(QLatin1String(column.name));
            attributes.append(column.attribute);
        }
    }
    const qint64 key = item->m_storeKey;
    const std::weak_ptr<ClipItem> weak = item;
    QPointer<DataStore> self(this);
    m_readers->start([self, path = m_storeFilePath, key, names, attributes, weak, done = std::move(done)]() mutable {
        QVariantList values; // converted here: on the main thread they are only handed over
        withConnection(path, [&](QSqlDatabase db) {
            if (!db.isOpen())
                return;
            QSqlQuery query(db);
            query.setForwardOnly(true);
            query.prepare(QStringLiteral("SELECT %1 FROM ClipItem WHERE pk = ?").arg(names.join(QStringLiteral(", "))));
            query.addBindValue(key);
            if (query.exec() && query.next()) {
                for (int i = 0; i < names.size(); ++i)
                    values.append(query.value(i));
            } else if (query.lastError().isValid()) {
                qCWarning(lcDataStore, "A clip's values cannot be read in the background: %s",
                          qUtf8Printable(query.lastError().text()));
            }
        });
        backOnMain(self, [self, weak, attributes, values = std::move(values), done = std::move(done)] {
            const ClipItemPtr item = weak.lock();
            if (item && values.size() == attributes.size() && item->m_store == self.data() && !item->m_isDeleted) {
                for (int i = 0; i < attributes.size(); ++i) {
                    const quint32 attribute = attributes.at(i);
                    // A value changed or read meanwhile is newer than this one.
                    if (!(item->m_unloaded & attribute) || (item->m_changed & attribute))
                        continue;
                    assignStored(*item, attribute, values.at(i));
                    item->m_unloaded &= ~attribute;
                }
                self->scheduleRelease(*item);
            }
            done();
        });
    });
    return true;
}
