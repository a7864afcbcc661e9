#include "store/StoreReader.h"

#include "store/DataStoreSchema.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>

using namespace storeschema;

namespace
{

// A worker's connection of its own to the history file; none when it cannot be opened (logged).
std::unique_ptr<OwnConnection> openWorkerConnection(const QString &path, const QString &kind)
{
    auto connection = std::make_unique<OwnConnection>(OwnConnection::nextName(kind));
    if (const std::optional<QSqlError> failure = connection->open(path)) {
        qCWarning(lcDataStore, "A clip's value cannot be read in the background: %s", qUtf8Printable(failure->text()));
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

// Back on the main thread, only while `context` still exists.
template <typename Block> void backOnMain(const QPointer<QObject> &context, Block &&block)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [context, block = std::forward<Block>(block)]() mutable {
            if (context)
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

// A value of the row opened for SQLite's incremental I/O, closed when it goes. Not open where
// that way is closed (a NULL or a number, a row gone, no SQLite handle): a query answers then.
class RowValue
{
public:
    RowValue(QSqlDatabase &db, const char *column, qint64 key)
    {
        sqlite3 *sqlite = sqliteOf(db);
        if (sqlite && sqlite3_blob_open(sqlite, "main", "ClipItem", column, key, 0, &m_blob) != SQLITE_OK) {
            sqlite3_blob_close(m_blob);
            m_blob = nullptr;
        }
    }
    ~RowValue() { sqlite3_blob_close(m_blob); }
    RowValue(const RowValue &) = delete;
    RowValue &operator=(const RowValue &) = delete;

    bool isOpen() const { return m_blob != nullptr; }
    int size() const { return sqlite3_blob_bytes(m_blob); }
    // The first `bytes` bytes; false when the read fails.
    bool read(char *into, int bytes) { return sqlite3_blob_read(m_blob, into, bytes, 0) == SQLITE_OK; }

private:
    sqlite3_blob *m_blob = nullptr;
};

// The first `maxChars` UTF-16 units of a text column of the row through SQLite's incremental I/O:
// only the start of the value is copied, never the whole of a text of many megabytes. False where
// that way is closed: a query answers then.
bool readStartIncrementally(QSqlDatabase &db, const char *column, qint64 key, int maxChars,
                            std::optional<QString> *start, bool *whole)
{
    RowValue value(db, column, key);
    if (!value.isOpen())
        return false;
    maxChars = std::max(maxChars, 0);
    const qint64 bytes = value.size();
    // No UTF-16 unit takes more than three bytes of UTF-8.
    const qint64 wanted = std::min(bytes, qint64(maxChars) * 3);
    QByteArray buffer(wanted, Qt::Uninitialized);
    if (wanted > 0 && !value.read(buffer.data(), int(wanted)))
        return false;
    QString text =
        QString::fromUtf8(buffer.constData(), wanted < bytes ? wholeCharactersEnd(buffer.constData(), wanted) : wanted);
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
// wait. False where that way is closed, or for an empty value: a query answers then.
bool readBytesIncrementally(QSqlDatabase &db, const char *column, qint64 key, std::optional<QByteArray> *data)
{
    RowValue value(db, column, key);
    if (!value.isOpen())
        return false;
    const int bytes = value.size();
    if (bytes <= 0)
        return false;
    QByteArray buffer(bytes, Qt::Uninitialized);
    takePagesAtOnce(buffer);
    if (!value.read(buffer.data(), bytes))
        return false;
    *data = std::move(buffer);
    return true;
}

} // namespace

StoreReader::StoreReader(QThreadPool &pool, int startLength) : m_pool(pool), m_startLength(startLength) {}

void StoreReader::readTextStart(QObject *context, const QString &path, qint64 key, int maxChars,
                                std::function<void(const std::optional<QString> &, bool)> done)
{
    m_pool.start([context = QPointer<QObject>(context), path, key, maxChars, startLength = m_startLength,
                  done = std::move(done)]() mutable {
        std::optional<QString> start;
        bool whole = true;
        withConnection(path, [&](QSqlDatabase db) {
            if (!db.isOpen())
                return;
            // The start kept apart is read when it holds all that is asked: plainText lies past the
            // search form, as long as itself.
            if (maxChars <= startLength &&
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
            query.prepare(
                QStringLiteral("SELECT substr(plainText, 1, ?), length(plainText) FROM ClipItem WHERE pk = ?"));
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
        backOnMain(context, [done = std::move(done), start = std::move(start), whole] { done(start, whole); });
    });
}

void StoreReader::readContentData(QObject *context, const QString &path, qint64 key,
                                  std::function<void(const std::optional<QByteArray> &)> done)
{
    m_pool.start([context = QPointer<QObject>(context), path, key, done = std::move(done)]() mutable {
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
        backOnMain(context, [done = std::move(done), data = std::move(data)] { done(data); });
    });
}

void StoreReader::readColumns(QObject *context, const QString &path, qint64 key, const QStringList &columns,
                              std::function<void(const QVariantList &)> done)
{
    m_pool.start([context = QPointer<QObject>(context), path, key, columns, done = std::move(done)]() mutable {
        QVariantList values; // converted here: on the main thread they are only handed over
        withConnection(path, [&](QSqlDatabase db) {
            if (!db.isOpen())
                return;
            QSqlQuery query(db);
            query.setForwardOnly(true);
            query.prepare(
                QStringLiteral("SELECT %1 FROM ClipItem WHERE pk = ?").arg(columns.join(QStringLiteral(", "))));
            query.addBindValue(key);
            if (query.exec() && query.next()) {
                for (int i = 0; i < columns.size(); ++i)
                    values.append(query.value(i));
            } else if (query.lastError().isValid()) {
                qCWarning(lcDataStore, "A clip's values cannot be read in the background: %s",
                          qUtf8Printable(query.lastError().text()));
            }
        });
        backOnMain(context, [done = std::move(done), values = std::move(values)] { done(values); });
    });
}

void StoreReader::dropQueued()
{
    m_pool.clear();
}
