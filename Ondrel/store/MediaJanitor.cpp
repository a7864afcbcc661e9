#include "store/MediaJanitor.h"

#include "images/ImageCodecs.h"
#include "store/DataStoreSchema.h"
#include "store/StoreFiles.h"
#include "store/StoreTestHooks.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <functional>

using namespace storeschema;

namespace
{

constexpr double kThumbnailSide = 300.0;
constexpr int kThumbnailJpegQuality = 70;

} // namespace

MediaJanitor::MediaJanitor(const QString &thumbnailFolder, const QString &linkImageFolder, StoreFiles &files,
                           std::shared_ptr<std::atomic<bool>> stop)
    : m_thumbnailFolder(thumbnailFolder), m_linkImageFolder(linkImageFolder), m_files(files), m_stop(std::move(stop))
{
}

MediaJanitor::~MediaJanitor() = default;

QSize MediaJanitor::thumbnailSize(const QSize &size)
{
    const double scale = std::min({kThumbnailSide / size.width(), kThumbnailSide / size.height(), 1.0});
    return {std::max(1, qRound(size.width() * scale)), std::max(1, qRound(size.height() * scale))};
}

QString MediaJanitor::thumbnailName(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".jpg");
}

namespace
{

// A failed write is logged and left: readers fall back to the clip's bytes.
void writeThumbnailFile(StoreFiles &files, const QString &path, const QByteArray &jpeg)
{
    QString error;
    if (!files.save(path, jpeg, &error))
        qCWarning(lcDataStore, "The thumbnail %s could not be written: %s", qUtf8Printable(path),
                  qUtf8Printable(error));
}

} // namespace

std::optional<QString> MediaJanitor::saveThumbnail(const QByteArray &imageBytes, const QUuid &id)
{
    const std::optional<QByteArray> jpeg = makeThumbnail(imageBytes);
    if (!jpeg)
        return std::nullopt;
    const QString fileName = thumbnailName(id);
    writeThumbnailFile(m_files, QDir(m_thumbnailFolder).filePath(fileName), *jpeg);
    return fileName;
}
namespace
{

// Qt's smooth scale works on a 32-bit copy of the whole picture: 144 MB for 36 megapixels of a
// 1-bit PNG. Skipping pixels down to four times the thumbnail first keeps that copy small.
QImage shrunkForThumbnail(const QImage &image)
{
    if (image.isNull())
        return image;
    const QSize target = MediaJanitor::thumbnailSize(image.size());
    if (target == image.size())
        return image;
    QImage smaller = image;
    if (image.width() > 4 * target.width() && image.height() > 4 * target.height())
        smaller = image.scaled(target * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return smaller.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

std::optional<QByteArray> MediaJanitor::makeThumbnail(const QByteArray &imageBytes)
{
    QBuffer input;
    input.setData(imageBytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    ImageCodecs::pinFormat(reader, imageBytes);
    reader.setAllocationLimit(thumbnailAllocationLimitMB);
    QImage image;
    const QSize size = reader.size();
    if (size.isValid() && !size.isEmpty()) {
        if (qint64(size.width()) * size.height() > thumbnailPixelLimit) {
            qCWarning(lcDataStore, "A picture of %dx%d pixels is beyond the decoding limit: it gets no thumbnail",
                      size.width(), size.height());
            return std::nullopt;
        }
        // A JPEG decodes straight to a smaller size. Other readers decode whole and then make a
        // smooth 32-bit copy of the whole picture, which shrunkForThumbnail avoids.
        const QSize target = thumbnailSize(size);
        if (target != size && reader.format() == "jpeg")
            reader.setScaledSize(target);
        image = shrunkForThumbnail(reader.read());
    } else {
        // A format that tells its size only by decoding; the allocation limit still holds.
        image = shrunkForThumbnail(reader.read());
    }
    if (image.isNull()) {
        if (reader.error() != QImageReader::UnsupportedFormatError)
            qCWarning(lcDataStore).noquote()
                << "A picture could not be decoded for its thumbnail:" << reader.errorString();
        return std::nullopt;
    }

    return ImageCodecs::encodeJpeg(image, kThumbnailJpegQuality);
}

QString MediaJanitor::writeThumbnail(const QByteArray &jpeg, const QUuid &id)
{
    const QString fileName = thumbnailName(id);
    // On the worker that removes files: a removal of the clip decided later comes after it.
    worker()->start([&files = m_files, path = QDir(m_thumbnailFolder).filePath(fileName), jpeg] {
        writeThumbnailFile(files, path, jpeg);
    });
    return fileName;
}

namespace
{

// Only names this program gives its pictures are ever removed: a row naming anything else
// (another folder, a file of the user's) leaves it alone.
const QRegularExpression
    kThumbnailName(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.jpg$"),
                   QRegularExpression::CaseInsensitiveOption);
const QRegularExpression kLinkImageName(QStringLiteral("^link_-?[0-9]+\\.jpg$"));
// The sweep at start leaves files written this shortly before it: a session that has just
// ended may have been storing the clip that names one. The next start looks at them again.
constexpr auto kSweepMargin = std::chrono::minutes(1);

void addName(QSet<QString> *names, const QVariant &value)
{
    if (!value.isNull())
        names->insert(value.toString());
}

// A file written after `writtenBefore` (when valid) is left: a link picture fetched again for a
// new clip rewrites the file that a removed clip named. So is one `keep` asks for, asked last.
int removeFiles(StoreFiles &files, const QStringList &paths, const QDateTime &writtenBefore,
                const std::function<bool(const QString &path)> &keep = {})
{
    int removed = 0;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isFile() || (writtenBefore.isValid() && info.lastModified() > writtenBefore) || (keep && keep(path)))
            continue;
        QString error;
        if (files.remove(path, &error))
            ++removed;
        else if (QFileInfo::exists(path))
            qCWarning(lcDataStore, "Could not remove the picture %s of a clip that is gone: %s", qUtf8Printable(path),
                      qUtf8Printable(error));
    }
    return removed;
}

QStringList pathsOf(const QSet<QString> &names, const QString &folder, const QRegularExpression &pattern)
{
    QStringList paths;
    for (const QString &name : names) {
        if (pattern.match(name).hasMatch())
            paths.append(QDir(folder).filePath(name));
    }
    return paths;
}

// The files of the folder with one of our names, last written before `writtenBefore`.
QSet<QString> oldFiles(const QString &folder, const QRegularExpression &pattern, const QDateTime &writtenBefore)
{
    QSet<QString> names;
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo &info : files) {
        if (info.lastModified() < writtenBefore && pattern.match(info.fileName()).hasMatch())
            names.insert(info.fileName());
    }
    return names;
}

} // namespace

QThreadPool *MediaJanitor::worker()
{
    if (!m_worker) {
        m_worker = std::make_unique<QThreadPool>();
        m_worker->setMaxThreadCount(1);
    }
    return m_worker.get();
}

bool MediaJanitor::waitForDone(int milliseconds)
{
    return !m_worker || m_worker->waitForDone(milliseconds);
}

// The files whose removal the media worker is deciding on, and those that a clip named since
// the decision began: the worker keeps those. Shared by the main thread and the worker.
struct MediaJanitor::Claims {
    QMutex mutex;
    std::atomic<int> inDoubt{0}; // read without the lock: nothing is claimed while it is 0
    QHash<QString, int> doubted; // path -> decisions on it under way
    QSet<QString> claimed;

    void doubt(const QStringList &paths)
    {
        const QMutexLocker lock(&mutex);
        for (const QString &path : paths)
            ++doubted[path];
        inDoubt.store(int(doubted.size()));
    }
    void claim(const QString &path)
    {
        const QMutexLocker lock(&mutex);
        if (doubted.contains(path))
            claimed.insert(path);
    }
    bool isClaimed(const QString &path)
    {
        const QMutexLocker lock(&mutex);
        return claimed.contains(path);
    }
    void settle(const QStringList &paths)
    {
        const QMutexLocker lock(&mutex);
        for (const QString &path : paths) {
            const auto it = doubted.find(path);
            if (it != doubted.end() && --*it == 0) {
                doubted.erase(it);
                claimed.remove(path);
            }
        }
        inDoubt.store(int(doubted.size()));
    }
};

void MediaJanitor::claim(const std::optional<QString> &thumbnail, const std::optional<QString> &linkImage)
{
    if (!m_claims || m_claims->inDoubt.load() == 0)
        return;
    if (thumbnail)
        m_claims->claim(QDir(m_thumbnailFolder).filePath(*thumbnail));
    if (linkImage)
        m_claims->claim(QDir(m_linkImageFolder).filePath(*linkImage));
}

namespace
{

// Which of these files rows of the history file still name, read on the calling thread's own
// connection; none when that cannot be read.
std::optional<QSet<QString>> namedInFile(const QString &storePath, const QSet<QString> &thumbnails,
                                         const QSet<QString> &linkImages)
{
    QStringList parts;
    QVariantList values;
    for (const auto &[column, names] : {std::pair{QStringLiteral("thumbnailPath"), &thumbnails},
                                        std::pair{QStringLiteral("linkImagePath"), &linkImages}}) {
        if (names->isEmpty())
            continue;
        QStringList marks;
        marks.fill(QStringLiteral("?"), names->size());
        parts.append(QStringLiteral("%1 IN (%2)").arg(column, marks.join(QLatin1Char(','))));
        for (const QString &name : *names)
            values.append(name);
    }
    QSet<QString> named;
    if (parts.isEmpty())
        return named;
    OwnConnection connection(OwnConnection::nextName(QStringLiteral("media")));
    if (const std::optional<QSqlError> failure = connection.open(storePath)) {
        qCWarning(lcDataStore, "Picture files of removed clips are left for the next start: %s",
                  qUtf8Printable(failure->text()));
        return std::nullopt;
    }
    QSqlQuery query(connection.db());
    query.setForwardOnly(true);
    if (query.prepare(QStringLiteral("SELECT thumbnailPath, linkImagePath FROM ClipItem WHERE %1")
                          .arg(parts.join(QStringLiteral(" OR "))))) {
        for (const QVariant &value : std::as_const(values))
            query.addBindValue(value);
        if (query.exec()) {
            while (query.next()) {
                addName(&named, query.value(0));
                addName(&named, query.value(1));
            }
        }
    }
    if (query.lastError().isValid()) {
        qCWarning(lcDataStore, "Picture files of removed clips are left for the next start: %s",
                  qUtf8Printable(query.lastError().text()));
        return std::nullopt;
    }
    return named;
}

} // namespace

void MediaJanitor::remove(Files files, const QString &storePath)
{
    if (files.isEmpty())
        return;
    const QStringList thumbnails = pathsOf(files.thumbnails, m_thumbnailFolder, kThumbnailName);
    const QStringList links = pathsOf(files.linkImages, m_linkImageFolder, kLinkImageName);
    if (!m_claims)
        m_claims = std::make_shared<Claims>();
    m_claims->doubt(thumbnails + links);
    worker()->start([&fileSystem = m_files, claims = m_claims, storePath, files, thumbnails, links,
                     decidedAt = QDateTime::currentDateTime(), stop = m_stop, decided = storeTestHooks().mediaDecided] {
        const auto settle = qScopeGuard([&] { claims->settle(thumbnails + links); });
        if (stop->load())
            return; // the sweep at the next start decides
        std::optional<QSet<QString>> named = QSet<QString>();
        if (!storePath.isEmpty())
            named = namedInFile(storePath, files.thumbnails, files.linkImages);
        if (!named || stop->load())
            return;
        if (decided)
            decided();
        // A clip made meanwhile may name one of them: its row need not be in the file yet.
        const auto keep = [&](const QString &path) {
            return named->contains(QFileInfo(path).fileName()) || claims->isClaimed(path);
        };
        // A thumbnail is its one clip's, and may have been written on this worker just now.
        removeFiles(fileSystem, thumbnails, QDateTime(), keep);
        removeFiles(fileSystem, links, decidedAt, keep);
    });
}

void MediaJanitor::sweep(const QString &storePath)
{
    const QDateTime writtenBefore = QDateTime::currentDateTime() - kSweepMargin;
    worker()->start([&files = m_files, path = storePath, thumbnails = m_thumbnailFolder, links = m_linkImageFolder,
                     writtenBefore, stop = m_stop] {
        QSet<QString> unnamedThumbnails = oldFiles(thumbnails, kThumbnailName, writtenBefore);
        QSet<QString> unnamedLinks = oldFiles(links, kLinkImageName, writtenBefore);
        if ((unnamedThumbnails.isEmpty() && unnamedLinks.isEmpty()) || stop->load())
            return;
        {
            OwnConnection connection(OwnConnection::nextName(QStringLiteral("media")));
            if (const std::optional<QSqlError> failure = connection.open(path)) {
                qCWarning(lcDataStore, "Picture files were not tidied at start: %s", qUtf8Printable(failure->text()));
                return;
            }
            QSqlQuery query(connection.db());
            query.setForwardOnly(true);
            if (!query.exec(QStringLiteral("SELECT thumbnailPath, linkImagePath FROM ClipItem "
                                           "WHERE thumbnailPath IS NOT NULL OR linkImagePath IS NOT NULL"))) {
                qCWarning(lcDataStore, "Picture files were not tidied at start: %s",
                          qUtf8Printable(query.lastError().text()));
                return;
            }
            while (query.next() && !stop->load()) {
                unnamedThumbnails.remove(query.value(0).toString());
                unnamedLinks.remove(query.value(1).toString());
            }
            if (query.lastError().isValid() || stop->load())
                return;
        }
        const int removed = removeFiles(files,
                                        pathsOf(unnamedThumbnails, thumbnails, kThumbnailName) +
                                            pathsOf(unnamedLinks, links, kLinkImageName),
                                        writtenBefore);
        if (removed > 0)
            qCInfo(lcDataStore, "Removed %d picture files that no clip names", removed);
    });
}

bool MediaJanitor::removeRowsTakingFiles(QSqlQuery &query, const QString &where, const QVariantList &values,
                                         Files *media)
{
    // The removal itself tells which files its rows named: no second pass over them.
    if (!query.prepare(
            QStringLiteral("DELETE FROM ClipItem WHERE %1 RETURNING thumbnailPath, linkImagePath").arg(where)))
        return false;
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return false;
    while (query.next()) {
        addName(&media->thumbnails, query.value(0));
        addName(&media->linkImages, query.value(1));
    }
    if (query.lastError().isValid())
        return false;
    query.finish(); // a statement still open would hold back the commit
    return true;
}
