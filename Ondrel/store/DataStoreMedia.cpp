#include "images/ImageCodecs.h"
#include "store/DataStore.h"
#include "store/DataStoreSchema.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>

#include <algorithm>
#include <chrono>

using namespace storeschema;

namespace
{

constexpr double kThumbnailSide = 300.0;
constexpr int kThumbnailJpegQuality = 70;

} // namespace

QSize DataStore::thumbnailSize(const QSize &size)
{
    const double scale = std::min({kThumbnailSide / size.width(), kThumbnailSide / size.height(), 1.0});
    return {std::max(1, qRound(size.width() * scale)), std::max(1, qRound(size.height() * scale))};
}

std::optional<QString> DataStore::saveThumbnail(const QByteArray &imageBytes, const QUuid &id)
{
    const std::optional<QByteArray> jpeg = makeThumbnail(imageBytes);
    if (!jpeg)
        return std::nullopt;
    return writeThumbnail(*jpeg, id);
}

namespace {

// Qt's smooth scale works on a 32-bit copy of the whole picture: 144 MB for 36 megapixels of a
// 1-bit PNG. Skipping pixels down to four times the thumbnail first keeps that copy small.
QImage shrunkForThumbnail(const QImage &image)
{
    if (image.isNull())
        return image;
    const QSize target = DataStore::thumbnailSize(image.size());
    if (target == image.size())
        return image;
    QImage smaller = image;
    if (image.width() > 4 * target.width() && image.height() > 4 * target.height())
        smaller = image.scaled(target * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return smaller.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

std::optional<QByteArray> DataStore::makeThumbnail(const QByteArray &imageBytes)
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
            qCWarning(lcDataStore).noquote() << "A picture could not be decoded for its thumbnail:"
                                             << reader.errorString();
        return std::nullopt;
    }

    return ImageCodecs::encodeJpeg(image, kThumbnailJpegQuality);
}

std::optional<QString> DataStore::writeThumbnail(const QByteArray &jpeg, const QUuid &id)
{
    const QString fileName = id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".jpg");
    QSaveFile file(QDir(m_mediaDirectoryPath).filePath(fileName));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(jpeg);
        file.commit(); // a failed write is ignored: readers fall back to the clip's bytes
    }
    return fileName;
}

namespace
{

// Only names this program gives its pictures are ever removed: a row naming anything else
// (another folder, a file of the user's) leaves it alone.
const QRegularExpression kThumbnailName(
    QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.jpg$"),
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

// A file written after `writtenBefore` is left: a link picture fetched again for a new clip
// rewrites the file that a removed clip named.
int removeFiles(const QStringList &paths, const QDateTime &writtenBefore)
{
    int removed = 0;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isFile() || info.lastModified() > writtenBefore)
            continue;
        QFile file(path);
        if (file.remove())
            ++removed;
        else if (file.exists())
            qCWarning(lcDataStore, "Could not remove the picture %s of a clip that is gone: %s", qUtf8Printable(path),
                      qUtf8Printable(file.errorString()));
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

DataStore::MediaFiles DataStore::mediaWhere(QSqlDatabase &db, const QString &where, const QVariantList &values)
{
    MediaFiles files;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT thumbnailPath, linkImagePath FROM main.ClipItem WHERE (%1) AND "
                                      "(thumbnailPath IS NOT NULL OR linkImagePath IS NOT NULL)")
                           .arg(where)))
        return files; // their files wait for the sweep at the next start
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return files;
    while (query.next()) {
        addName(&files.thumbnails, query.value(0));
        addName(&files.linkImages, query.value(1));
    }
    return files;
}

DataStore::MediaFiles DataStore::mediaOf(const ClipItem &item)
{
    MediaFiles files;
    if (item.m_thumbnailPath)
        files.thumbnails.insert(*item.m_thumbnailPath);
    if (item.m_linkImagePath)
        files.linkImages.insert(*item.m_linkImagePath);
    return files;
}

QThreadPool *DataStore::mediaWorker()
{
    if (!m_mediaWorker) {
        m_mediaWorker = std::make_unique<QThreadPool>();
        m_mediaWorker->setMaxThreadCount(1);
    }
    return m_mediaWorker.get();
}

void DataStore::removeMedia(MediaFiles files)
{
    const auto keepNamed = [&files](const std::optional<QString> &thumbnail, const std::optional<QString> &link) {
        if (thumbnail)
            files.thumbnails.remove(*thumbnail);
        if (link)
            files.linkImages.remove(*link);
    };
    for (const ClipItemPtr &item : std::as_const(m_pending) + std::as_const(m_inWriter)) {
        if (!item->m_isDeleted)
            keepNamed(item->m_thumbnailPath, item->m_linkImagePath);
    }
    if (files.isEmpty())
        return;
    if (m_loaded && !m_inMemory) {
        QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT thumbnailPath, linkImagePath FROM main.ClipItem "
                                       "WHERE thumbnailPath IS NOT NULL OR linkImagePath IS NOT NULL"))) {
            noteError(query.lastError());
            return; // which files are still named is not known: the sweep at the next start decides
        }
        while (query.next())
            keepNamed(textFromStored(query.value(0)), textFromStored(query.value(1)));
        if (query.lastError().isValid()) {
            noteError(query.lastError());
            return;
        }
    } else {
        // Rows this session cannot read may name a link picture; a thumbnail is its one clip's.
        files.linkImages.clear();
    }
    if (files.isEmpty())
        return;
    const QStringList paths = pathsOf(files.thumbnails, m_mediaDirectoryPath, kThumbnailName) +
                              pathsOf(files.linkImages, m_linkImageDirectoryPath, kLinkImageName);
    const QDateTime decidedAt = QDateTime::currentDateTime();
    mediaWorker()->start([paths, decidedAt] { removeFiles(paths, decidedAt); });
}

void DataStore::sweepMedia()
{
    // Only a history this session reads and writes in full tells which files are still named.
    if (!m_writer || !m_loaded || m_readOnly || m_inMemory)
        return;
    const QDateTime writtenBefore = QDateTime::currentDateTime() - kSweepMargin;
    mediaWorker()->start([path = m_storeFilePath, thumbnails = m_mediaDirectoryPath,
                          links = m_linkImageDirectoryPath, writtenBefore, stop = m_checkStop] {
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
        const int removed = removeFiles(pathsOf(unnamedThumbnails, thumbnails, kThumbnailName) +
                                            pathsOf(unnamedLinks, links, kLinkImageName),
                                        writtenBefore);
        if (removed > 0)
            qCInfo(lcDataStore, "Removed %d picture files that no clip names", removed);
    });
}
