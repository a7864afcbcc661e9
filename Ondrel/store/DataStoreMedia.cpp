#include "images/ImageCodecs.h"
#include "store/DataStore.h"
#include "store/DataStoreSchema.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>

#include <algorithm>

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
