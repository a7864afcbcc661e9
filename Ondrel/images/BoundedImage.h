#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <optional>

// Pictures from other programs and from the network, decoded with bounds so that a small file
// that claims a huge picture (a decompression bomb) cannot exhaust memory.
namespace BoundedImage {

constexpr qint64 maxPixels = 40'000'000; // an 8K screen is 33 million
constexpr int allocationLimitMB = 256;

// undecodable: the header names a picture that then does not decode (broken, or more bytes
// than the allocation limit, as 16-bit colour near the pixel limit).
enum class Verdict { ok, notAnImage, tooLarge, undecodable };

struct Header {
    Verdict verdict = Verdict::notAnImage;
    QSize size; // invalid when the format tells it only by decoding
};

// Reads only the header: cheap enough for the main thread.
Header inspect(const QByteArray &bytes);
// Decodes with the allocation and pixel limits; `verdict` says why there is no picture. Once
// `stop` is set (from any thread) the decoder reads no more and the decode fails soon after.
std::optional<QImage> decode(const QByteArray &bytes, Verdict *verdict = nullptr,
                             const std::atomic<bool> *stop = nullptr);
// The log lines for a picture over the limits, and for one that does not decode.
QString tooLargeMessage(const QString &purpose, const QSize &size);
QString undecodableMessage(const QString &purpose, const QSize &size);

} // namespace BoundedImage
