#pragma once

#include "links/LinkPreviewManager.h"

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <memory>

namespace followups {

inline QByteArray encode(const QImage &image, const char *format = "PNG")
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

inline QByteArray png(int width, int height, QColor color = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return encode(image);
}

// Black lines of text on white, the way a screenshot of a document looks.
inline QImage textPicture(const QStringList &lines, QSize size = {1000, 300})
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(44);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const int step = size.height() / (int(lines.size()) + 1);
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(40, step * (i + 1) + 15, lines.at(i));
    painter.end();
    return image;
}

// A small PNG whose header claims width x height, its data a run of zeros that inflates to
// far more than its size: a decompression bomb.
inline QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    auto be32 = [](quint32 v) {
        QByteArray b(4, 0);
        b[0] = char(v >> 24); b[1] = char(v >> 16); b[2] = char(v >> 8); b[3] = char(v);
        return b;
    };
    auto chunk = [&](const QByteArray &type, const QByteArray &data) {
        QByteArray c = be32(quint32(data.size())) + type + data;
        // Readers check the CRC only when decoding; the header is what matters here.
        quint32 crc = 0xffffffffu;
        for (char ch : type + data) {
            crc ^= quint8(ch);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return c + be32(crc ^ 0xffffffffu);
    };
    QByteArray ihdr = be32(width) + be32(height);
    ihdr += QByteArray("\x08\x02\x00\x00\x00", 5);
    const QByteArray zeros = qCompress(QByteArray(1 << 20, '\0')).mid(4); // a zlib stream
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zeros) + chunk("IEND", {});
}

struct PreviewAnswer {
    bool called = false;
    bool calledAtOnce = false;
    std::optional<QString> title;
    std::optional<QString> domain;
    std::optional<QString> file;
};

// Asks for a preview and waits (running the loop) for the answer.
inline PreviewAnswer fetchAndWait(LinkPreviewManager &manager, const QUrl &url, int timeoutMs = 15000)
{
    auto answer = std::make_shared<PreviewAnswer>();
    QObject context;
    manager.fetchPreview(url, &context,
                         [answer](const std::optional<QString> &title, const std::optional<QString> &domain,
                                  const std::optional<QString> &file) {
                             answer->called = true;
                             answer->title = title;
                             answer->domain = domain;
                             answer->file = file;
                         });
    answer->calledAtOnce = answer->called;
    (void)QTest::qWaitFor([&] { return answer->called; }, timeoutMs);
    return *answer;
}

} // namespace followups
