/*
 * Decodes picture bytes within the pixel and allocation limits declared in the header. inspect
 * reads only the header through a plain buffer. decode reads through a buffer that fails its reads
 * once the stop flag is set, pins the format from the signature, and checks the size twice: from
 * the header before decoding and from the picture after it. It reports a Verdict through the
 * optional pointer. The two message functions build the log lines for the failures that carry a
 * size.
 */
#include "images/BoundedImage.h"

#include "images/ImageCodecs.h"

#include <QBuffer>
#include <QImageReader>

namespace BoundedImage {

namespace {

// Reads fail with -1 once the shared flag is set, so a decoder working on another thread meets a
// read error and stops instead of consuming the rest of the bytes.
class StoppableBuffer final : public QBuffer {
public:
    explicit StoppableBuffer(const std::atomic<bool> *stop) : m_stop(stop) {}

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_stop && m_stop->load(std::memory_order_relaxed))
            return -1;
        return QBuffer::readData(data, maxSize);
    }

private:
    const std::atomic<bool> *m_stop;
};

// Only a valid size can be over the limit; an invalid one passes here and is judged again after
// decoding. Both sides are widened to 64 bits, so 60000 x 60000 (3.6e9) compares correctly instead
// of overflowing int.
bool overLimit(const QSize &size)
{
    return size.isValid() && qint64(size.width()) * qint64(size.height()) > maxPixels;
}

} // namespace

Header inspect(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Pinned before canRead, so the format check asks only the matching plugin when the signature
    // is known.
    ImageCodecs::pinFormat(reader, bytes);
    if (bytes.isEmpty() || !reader.canRead())
        return {Verdict::notAnImage, {}};
    // The header alone may not give a size; then the verdict is ok and the size is invalid.
    const QSize size = reader.size();
    return {overLimit(size) ? Verdict::tooLarge : Verdict::ok, size};
}

std::optional<QImage> decode(const QByteArray &bytes, Verdict *verdict, const std::atomic<bool> *stop)
{
    auto fail = [verdict](Verdict why) -> std::optional<QImage> {
        if (verdict)
            *verdict = why;
        return std::nullopt;
    };
    StoppableBuffer buffer(stop);
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    ImageCodecs::pinFormat(reader, bytes);
    // A picture needing more memory than this fails in read() and is reported as undecodable, not
    // tooLarge.
    reader.setAllocationLimit(allocationLimitMB);
    if (bytes.isEmpty() || !reader.canRead())
        return fail(Verdict::notAnImage);
    // Refused before any pixel is decoded, when the header already names too many pixels.
    if (overLimit(reader.size()))
        return fail(Verdict::tooLarge);
    QImage image = reader.read();
    // A stop during the read is reported as notAnImage and whatever read() returned is discarded,
    // so a half-read picture is never handed out.
    if (stop && stop->load())
        return fail(Verdict::notAnImage);
    if (image.isNull())
        return fail(Verdict::undecodable);
    // The second check covers formats whose header gave no size, so their size is known only now.
    if (overLimit(image.size()))
        return fail(Verdict::tooLarge);
    if (verdict)
        *verdict = Verdict::ok;
    return image;
}

// With an invalid size, as when only decoding could tell it, the line leaves out the dimensions.
QString tooLargeMessage(const QString &purpose, const QSize &size)
{
    if (size.isValid())
        return QStringLiteral("Picture of %1 x %2 pixels is too large for %3; skipped")
            .arg(size.width())
            .arg(size.height())
            .arg(purpose);
    return QStringLiteral("Picture is too large for %1; skipped").arg(purpose);
}

QString undecodableMessage(const QString &purpose, const QSize &size)
{
    if (size.isValid())
        return QStringLiteral("Picture of %1 x %2 pixels could not be decoded for %3; skipped")
            .arg(size.width())
            .arg(size.height())
            .arg(purpose);
    return QStringLiteral("Picture could not be decoded for %1; skipped").arg(purpose);
}

} // namespace BoundedImage
