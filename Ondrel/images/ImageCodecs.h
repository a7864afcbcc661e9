#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>

#include <optional>

class QImageReader;

// Reading and writing pictures with only the image plugin they need. Asked to read bytes of
// no named format, or to write any format, Qt loads every installed image plugin with its
// libraries to ask each whether it handles the picture, and keeps them all loaded for good:
// over half a megabyte of memory at the first picture, for formats never copied.
namespace ImageCodecs {

// The format ("png", "jpeg", "gif", "bmp", "tiff", "webp") the file signature at the start of
// `bytes` names, or empty when it names none of them.
QByteArray formatOf(QByteArrayView bytes);

// Makes `reader` use the handler of the format `bytes` start with, asking no other plugin.
// Bytes of an unknown signature are left to Qt's own detection, as before.
void pinFormat(QImageReader &reader, QByteArrayView bytes);

// JPEG bytes of the picture at that quality (0-100), written as QImageWriter writes them;
// none when the JPEG plugin is missing or the writing fails.
std::optional<QByteArray> encodeJpeg(const QImage &image, int quality);

} // namespace ImageCodecs
