/*
 * Turns image bytes into a small JPEG thumbnail saved in the store's media directory.
 * saveThumbnail decodes the picture, asks thumbnailSize for the target size, encodes the result as
 * JPEG and writes it under a name built from the clip's id. thumbnailSize never enlarges, and it
 * keeps the aspect ratio.
 */
#include "DataStore.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

#include <algorithm>

namespace
{

constexpr double kThumbnailSide = 300.0;
constexpr int kThumbnailJpegQuality = 70;

} // namespace

// Scales to fit a 300 by 300 box. For example, 1200x600 gives a scale of min(0.25, 0.5, 1) = 0.25,
// so the result is 300x150. A 3000x1 strip rounds its height to 0, and the max raises it to 1.
QSize DataStore::thumbnailSize(const QSize &size)
{
    const double scale = std::min({kThumbnailSide / size.width(), kThumbnailSide / size.height(), 1.0});
    return {std::max(1, qRound(size.width() * scale)), std::max(1, qRound(size.height() * scale))};
}

std::optional<QString> DataStore::saveThumbnail(const QByteArray &imageBytes, const QUuid &id)
{
    QBuffer input;
    input.setData(imageBytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    QImage image;
    const QSize size = reader.size();
    if (size.isValid() && !size.isEmpty()) {
        // Decoding straight to the small size keeps big images cheap.
        const QSize target = thumbnailSize(size);
        if (target != size)
            reader.setScaledSize(target);
        image = reader.read();
    } else {
        // A format that tells its size only by decoding.
        image = reader.read();
        // IgnoreAspectRatio is harmless here because thumbnailSize already kept the ratio.
        if (!image.isNull() && thumbnailSize(image.size()) != image.size())
            image = image.scaled(thumbnailSize(image.size()), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // The result is none when the bytes do not decode at all, so no file is written.
    if (image.isNull())
        return std::nullopt;

    QBuffer jpeg;
    jpeg.open(QIODevice::WriteOnly);
    QImageWriter writer(&jpeg, "jpeg");
    writer.setQuality(kThumbnailJpegQuality);
    if (!writer.write(image))
        return std::nullopt;

    // For a given id the name is always the same, so a second save replaces the earlier file.
    const QString fileName = id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".jpg");
    QSaveFile file(QDir(m_mediaDirectoryPath).filePath(fileName));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(jpeg.data());
        file.commit(); // a failed write is ignored: readers fall back to the clip's bytes
    }
    return fileName;
}
