#include "images/ImageCodecs.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QPluginLoader>

#include <memory>

namespace ImageCodecs {

namespace {

bool startsWith(QByteArrayView bytes, QByteArrayView signature, qsizetype at = 0)
{
    return bytes.size() >= at + signature.size() && bytes.sliced(at, signature.size()) == signature;
}

// The JPEG plugin, loaded by its own name; null when it is not installed. Qt's own loader
// hands out the same object later.
QImageIOPlugin *jpegPlugin()
{
    static QImageIOPlugin *plugin = [] {
        QPluginLoader loader(QStringLiteral("imageformats/qjpeg"));
        QObject *instance = loader.instance(); // loaded for good, as Qt keeps its plugins
        // Qt's loader moves the plugin to the main thread: it can only from the object's thread.
        if (instance && !instance->parent() && QCoreApplication::instance())
            instance->moveToThread(QCoreApplication::instance()->thread());
        return qobject_cast<QImageIOPlugin *>(instance);
    }();
    return plugin;
}

} // namespace

QByteArray formatOf(QByteArrayView bytes)
{
    if (startsWith(bytes, "\x89PNG\r\n\x1a\n"))
        return QByteArrayLiteral("png");
    if (startsWith(bytes, "\xff\xd8\xff"))
        return QByteArrayLiteral("jpeg");
    if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a"))
        return QByteArrayLiteral("gif");
    if (startsWith(bytes, "BM"))
        return QByteArrayLiteral("bmp");
    if (startsWith(bytes, QByteArrayView("II*\0", 4)) || startsWith(bytes, QByteArrayView("MM\0*", 4)))
        return QByteArrayLiteral("tiff");
    if (startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8))
        return QByteArrayLiteral("webp");
    return {};
}

void pinFormat(QImageReader &reader, QByteArrayView bytes)
{
    const QByteArray format = formatOf(bytes);
    if (format.isEmpty())
        return;
    reader.setFormat(format);
    reader.setAutoDetectImageFormat(false);
}

std::optional<QByteArray> encodeJpeg(const QImage &image, int quality)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageIOPlugin *plugin = jpegPlugin();
    if (!plugin || !(plugin->capabilities(&buffer, "jpeg") & QImageIOPlugin::CanWrite)) {
        // No plugin of that name: Qt's own search, whatever it loads.
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(quality);
        if (!writer.write(image))
            return std::nullopt;
        return jpeg;
    }
    const std::unique_ptr<QImageIOHandler> handler(plugin->create(&buffer, "jpeg"));
    if (!handler)
        return std::nullopt;
    handler->setOption(QImageIOHandler::Quality, quality);
    if (!handler->write(image))
        return std::nullopt;
    return jpeg;
}

} // namespace ImageCodecs
