/*
 * Keeps a main-thread cache of decoded card pictures, keyed by source and target box size, and
 * hands the decoding to a thread pool. Each lookup returns the entry's current status and image at
 * once and may start work. file() rechecks a file's modification time at most once per interval
 * and decodes again only when it changed, while bytes() and readBytes() decode once, on the first
 * ask. Workers report through a shared Mailbox, which queues the result to finished(); finished()
 * updates the entry, trims the cache and emits pictureReady. Entries with work in flight are never
 * evicted.
 */
#include "panel/ClipCardPictures.h"

#include "images/ImageCodecs.h"
#include "store/DataStore.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QThreadPool>

Q_LOGGING_CATEGORY(lcPictures, "com.morvane.clipboard.ClipCardPictures")

namespace
{

// A file entry is looked at again only once this many milliseconds have passed since its last
// check started.
constexpr int recheckMs = 1000;
// Soft bound on cached entries; trim() can leave more when every surplus entry still has work in
// flight.
constexpr int maxEntries = 160;
// Passed to QImageReader::setAllocationLimit, which counts megabytes; a picture needing more fails
// to read and ends up failed.
constexpr int maxAllocationMB = 128;

// Milliseconds from one lazily started static timer, so the values are only compared with each
// other and never jump with wall-clock changes.
qint64 monotonicMs()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

// For example, source "/a/b.png" and box 200x120 give "/a/b.png|200x120", so the same source at
// another size is a separate entry.
QString keyFor(const QString &source, QSize box)
{
    return source + QStringLiteral("|%1x%2").arg(box.width()).arg(box.height());
}

// Decoded straight to the size it is painted at (never larger than the picture itself).
QImage decode(QImageReader &reader, QSize box)
{
    reader.setAutoTransform(true);
    reader.setAllocationLimit(maxAllocationMB);
    // Formats that can decode smaller (JPEG) do it straight away; the others are scaled after.
    const QSize size = reader.size();
    // Shrinks during the decode only when the picture exceeds the box, for example 4000x3000 in a
    // 400x400 box asks for 400x300. It is skipped when a 90-degree rotation is due, because size()
    // is then the unrotated size and its axes would not match the box.
    if (size.isValid() && box.isValid() && !reader.transformation().testFlag(QImageIOHandler::TransformationRotate90) &&
        (size.width() > box.width() || size.height() > box.height()))
        reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        return image;
    // Catches formats that ignored setScaledSize and rotated pictures that skipped it, keeping the
    // aspect ratio.
    if (box.isValid() && (image.width() > box.width() || image.height() > box.height()))
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Leaves every result in one of two 32-bit formats, premultiplied only when the picture has
    // alpha.
    if (!image.isNull() && image.format() != QImage::Format_ARGB32_Premultiplied &&
        image.format() != QImage::Format_RGB32)
        image =
            image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return image;
}

} // namespace

// Lets a worker hand its result back only while the cache still exists.
struct ClipCardPictures::Mailbox {
    QMutex mutex;
    ClipCardPictures *owner = nullptr;

    void deliver(const QString &key, bool unchanged, const std::optional<QDateTime> &modified, const QImage &image)
    {
        // The lock stops the destructor from clearing owner between the check and the post. The
        // call is queued with owner as its context, so it runs on the owner's thread, and Qt drops
        // it if the owner is destroyed first.
        QMutexLocker lock(&mutex);
        if (!owner)
            return;
        QMetaObject::invokeMethod(
            owner, [o = owner, key, unchanged, modified, image] { o->finished(key, unchanged, modified, image); },
            Qt::QueuedConnection);
    }
};

ClipCardPictures::ClipCardPictures(QThreadPool &workers, QObject *parent)
    : QObject(parent), m_workers(workers), m_mailbox(std::make_shared<Mailbox>())
{
    // Workers hold only the Mailbox, so from here on they reach the cache through this pointer
    // alone.
    m_mailbox->owner = this;
}

std::unique_ptr<QThreadPool> ClipCardPictures::makeWorkers()
{
    // The caller owns the pool and must keep it alive longer than every cache that uses it.
    auto workers = std::make_unique<QThreadPool>();
    workers->setMaxThreadCount(2);
    workers->setThreadPriority(QThread::LowPriority);
    return workers;
}

// A cache that goes (the panel gives its views back) never waits for a decode: the workers
// outlive it and their results find no owner.
ClipCardPictures::~ClipCardPictures()
{
    // Taking the mutex waits for any delivery in progress; every later delivery sees a null owner
    // and is dropped.
    QMutexLocker lock(&m_mailbox->mutex);
    m_mailbox->owner = nullptr;
}

std::optional<QString> ClipCardPictures::bareFilePath(const QString &folder, const std::optional<QString> &name)
{
    // Example: folder "/m" and name "x.png" give "/m/x.png", while "../x" or "a/b" give none. Any
    // "..", even inside "a..b", is refused.
    if (!name || name->isEmpty() || folder.isEmpty())
        return std::nullopt;
    if (name->contains(QLatin1Char('/')) || name->contains(QLatin1Char('\\')) || name->contains(QChar(0)) ||
        name->contains(QLatin1String("..")) || *name == QLatin1String(".")) {
        qCWarning(lcPictures) << "Stored picture name is not a bare file name; showing the fallback:" << *name;
        return std::nullopt;
    }
    return QDir(folder).filePath(*name);
}

QString ClipCardPictures::linkImageFolder(const DataStore &store)
{
    // The store keeps its thumbnails in <applicationSupport>/MorvaneMedia.
    QDir dir(store.mediaDirectoryPath());
    // Moves up from the thumbnail folder so that the joined path is a sibling of it.
    dir.cdUp();
    return dir.filePath(QStringLiteral("Morvane/media"));
}

std::optional<QString> ClipCardPictures::picturePath(const ClipItem &item, const DataStore &store)
{
    switch (item.category()) {
    case ContentCategory::image:
        return bareFilePath(store.mediaDirectoryPath(), item.thumbnailPath());
    case ContentCategory::link:
        // A link without a link picture gets no picture, even when it has a thumbnail.
        if (!item.linkImagePath())
            return std::nullopt;
        if (item.thumbnailPath())
            return bareFilePath(store.mediaDirectoryPath(), item.thumbnailPath());
        return bareFilePath(linkImageFolder(store), item.linkImagePath());
    default:
        return std::nullopt;
    }
}

ClipCardPictures::Picture ClipCardPictures::file(const QString &path, QSize box)
{
    const QString key = keyFor(path, box);
    // operator[] inserts a default loading entry on the first ask, and its checkedAtMs of 0 makes
    // that first ask start a check.
    Entry &entry = m_entries[key];
    entry.lastUse = ++m_useCounter;
    const qint64 now = monotonicMs();
    // Never starts a second check while one is in flight. The caller gets the cached picture now,
    // and any new one follows pictureReady.
    if (!entry.pending && (entry.checkedAtMs == 0 || now - entry.checkedAtMs >= recheckMs))
        startFileCheck(key, path, box, entry);
    return Picture{entry.status, entry.image};
}

void ClipCardPictures::startFileCheck(const QString &key, const QString &path, QSize box, Entry &entry)
{
    entry.pending = true;
    // The interval counts from the start of a check, not from its result.
    entry.checkedAtMs = monotonicMs();
    const std::optional<QDateTime> known = entry.modified;
    // True once an earlier check has finished (ready or failed), so an unchanged time can skip the
    // decode.
    const bool hadPicture = entry.status != Status::loading;
    std::shared_ptr<Mailbox> mailbox = m_mailbox;
    m_workers.start([mailbox, key, path, box, known, hadPicture] {
        const QFileInfo info(path);
        std::optional<QDateTime> modified;
        if (info.isFile())
            modified = info.fileTime(QFileDevice::FileModificationTime);
        // A file still missing after an earlier failure also matches (both times absent), so the
        // entry stays failed without work.
        if (hadPicture && modified == known) {
            mailbox->deliver(key, true, modified, {});
            return;
        }
        QImage image;
        // A missing file gives a null image, which finished() records as failed.
        if (modified) {
            QImageReader reader(path);
            image = decode(reader, box);
        }
        mailbox->deliver(key, false, modified, image);
    });
}

ClipCardPictures::Picture ClipCardPictures::bytes(const QString &source, const QByteArray &data, QSize box)
{
    const QString key = keyFor(source, box);
    auto it = m_entries.find(key);
    // Only the key is compared, never the bytes: different data under a known key and box returns
    // the old picture until it is evicted.
    if (it == m_entries.end()) {
        it = m_entries.insert(key, Entry{});
        it->pending = true;
        startDecode(key, data, box);
    }
    it->lastUse = ++m_useCounter;
    return Picture{it->status, it->image};
}

ClipCardPictures::Picture ClipCardPictures::readBytes(const QString &source, QSize box, const ByteReader &read)
{
    const QString key = keyFor(source, box);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        it = m_entries.insert(key, Entry{});
        it->pending = true;
        QPointer<ClipCardPictures> self(this);
        // read is called only on a miss, and its answer may come now or later; the QPointer drops
        // an answer that arrives after the cache is gone.
        read([self, key, box](const std::optional<QByteArray> &data) {
            if (!self)
                return;
            // No bytes or empty bytes fail at once on the main thread without using a worker.
            if (!data || data->isEmpty())
                self->finished(key, false, std::nullopt, QImage());
            else
                self->startDecode(key, *data, box);
        });
        it = m_entries.find(key); // a reader that answered at once may have trimmed the cache
        if (it == m_entries.end())
            return Picture{Status::failed, {}};
    }
    it->lastUse = ++m_useCounter;
    return Picture{it->status, it->image};
}

void ClipCardPictures::startDecode(const QString &key, const QByteArray &data, QSize box)
{
    std::shared_ptr<Mailbox> mailbox = m_mailbox;
    m_workers.start([mailbox, key, data, box] {
        // QBuffer needs a non-const array, so the worker reads from its own copy.
        QByteArray copy = data;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        ImageCodecs::pinFormat(reader, copy);
        mailbox->deliver(key, false, std::nullopt, decode(reader, box));
    });
}

void ClipCardPictures::finished(const QString &key, bool unchanged, const std::optional<QDateTime> &modified,
                                const QImage &image)
{
    auto it = m_entries.find(key);
    // A result whose entry has been evicted is discarded.
    if (it == m_entries.end())
        return;
    it->pending = false;
    // An unchanged check only clears pending and keeps the image, status and stored time.
    if (unchanged)
        return;
    const Status before = it->status;
    it->modified = modified;
    it->image = image;
    it->status = image.isNull() ? Status::failed : Status::ready;
    // Logs only on the change into failed, so a file that stays missing is reported once, not at
    // every recheck.
    if (it->status == Status::failed && before != Status::failed)
        qCInfo(lcPictures) << "Picture missing or unreadable, showing the fallback:" << key;
    // Trims before emitting, so the cache is already back within bounds when listeners repaint.
    trim();
    Q_EMIT pictureReady(key);
}

void ClipCardPictures::trim()
{
    // Evicts the least recently used entry that has no work in flight, scanning the whole hash for
    // each removal. It stops early when only pending entries are left.
    while (m_entries.size() > maxEntries) {
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (!it->pending && (oldest == m_entries.end() || it->lastUse < oldest->lastUse))
                oldest = it;
        }
        if (oldest == m_entries.end())
            return;
        m_entries.erase(oldest);
    }
}
