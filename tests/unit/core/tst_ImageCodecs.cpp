#include "capture/ContentClassifier.h"
#include "images/BoundedImage.h"
#include "images/ImageCodecs.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRegularExpression>
#include <QThread>
#include <QTest>

#include <memory>

namespace {

QImage sample()
{
    QImage image(37, 23, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    for (int x = 0; x < image.width(); ++x)
        image.setPixel(x, x % image.height(), qRgb(x * 7, 255 - x * 5, 40));
    return image;
}

QByteArray written(const QImage &image, const QByteArray &format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    return writer.write(image) ? bytes : QByteArray();
}

// A 6x4 PNG made without Qt.
const QByteArray pngFixture = QByteArray::fromHex(
    "89504e470d0a1a0a0000000d49484452000000060000000408020000002266d9140000003c4944415478da0dc8410100300803"
    "b1ca41042290d3e749414445206bcb33922831c262c509a9a9661a37db5cff3265c6d8ac39ff0a1526386cb8f000c4511dd19a"
    "a843b70000000049454e44ae426082");

// A 1x1 GIF: Qt reads GIF but cannot write it.
const QByteArray gif1x1 = QByteArray::fromHex("47494638396101000100800000ffffff0000002c00000000010001000002024401003b");

// The image plugins mapped into this process.
QStringList loadedImagePlugins()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList plugins;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int at = line.indexOf("/imageformats/");
        if (at < 0)
            continue;
        const QString name = QString::fromUtf8(line.mid(at + 14)).trimmed();
        if (!plugins.contains(name))
            plugins.append(name);
    }
    return plugins;
}

} // namespace

class tst_ImageCodecs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // First: it needs a process in which no picture was read or written yet.
    void capturingAPngLoadsNoOtherImagePlugin();
    void readsEachFormatItNames_data();
    void readsEachFormatItNames();
    void otherBytesAreLeftToDetection_data();
    void otherBytesAreLeftToDetection();
    void jpegIsWrittenAsImageWriterWritesIt();
    void decodeStopsWhenAsked();
};

void tst_ImageCodecs::capturingAPngLoadsNoOtherImagePlugin()
{
    if (!QFile::exists(QStringLiteral("/proc/self/maps")))
        QSKIP("no /proc here");
    QVERIFY2(loadedImagePlugins().isEmpty(), qPrintable(loadedImagePlugins().join(u' ')));

    // Qt's own loader, used last below, moves the plugins it hands out to the main thread.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("moveToThread")));

    // What a picture copy goes through outside the store: classification, the bounded decoding
    // for text recognition, and a JPEG written from it on a worker. (Qt's PNG writer would
    // itself load every plugin: the PNG is given as bytes.)
    const QByteArray png = pngFixture;
    const auto snapshot = platform::PasteboardSnapshot::fromData({{QStringLiteral("image/png"), png}});
    QCOMPARE(ContentClassifier().classify(snapshot, std::nullopt, std::nullopt).category, ContentCategory::image);
    QCOMPARE(BoundedImage::inspect(png).verdict, BoundedImage::Verdict::ok);
    const std::optional<QImage> decoded = BoundedImage::decode(png);
    QVERIFY(decoded);
    std::optional<QByteArray> jpeg;
    std::unique_ptr<QThread> worker(QThread::create([&] { jpeg = ImageCodecs::encodeJpeg(*decoded, 70); }));
    worker->start();
    QVERIFY(worker->wait(10000));
    if (!jpeg)
        QSKIP("no JPEG image plugin installed");
    QVERIFY(BoundedImage::decode(*jpeg));

    const QStringList loaded = loadedImagePlugins();
    QVERIFY2(loaded.size() <= 1 && (loaded.isEmpty() || loaded.first().contains(QLatin1String("jpeg"))),
             qPrintable(loaded.join(u' ')));

    // Bytes of no named format: Qt's detection asks every plugin, the JPEG one among them.
    QByteArray bytes = *jpeg;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader detecting(&buffer);
    QVERIFY(!detecting.read().isNull());
}

void tst_ImageCodecs::readsEachFormatItNames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("size");

    const QImage image = sample();
    for (const QByteArray &format : {QByteArray("png"), QByteArray("jpeg"), QByteArray("bmp"), QByteArray("tiff"),
                                     QByteArray("webp")}) {
        const QByteArray bytes = written(image, format);
        if (bytes.isEmpty()) {
            qWarning("No %s writer here: that row is left out", format.constData());
            continue;
        }
        QTest::newRow(format.constData()) << bytes << format << image.size();
    }
    QTest::newRow("gif") << gif1x1 << QByteArray("gif") << QSize(1, 1);
}

void tst_ImageCodecs::readsEachFormatItNames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);

    QCOMPARE(ImageCodecs::formatOf(bytes), format);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    ImageCodecs::pinFormat(reader, bytes);
    // The name must be one Qt's handler answers to, or the picture would go unread.
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    if (reader.size().isValid()) // GIF tells its size only by decoding
        QCOMPARE(reader.size(), size);
    const QImage read = reader.read();
    QVERIFY2(!read.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(read.size(), size);
}

void tst_ImageCodecs::otherBytesAreLeftToDetection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");

    const QImage image = sample();
    QTest::newRow("PPM, no signature of ours") << written(image, "ppm") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("text") << QByteArray("just some copied words") << false;
    QTest::newRow("PNG signature, nothing after") << QByteArray("\x89PNG\r\n\x1a\n", 8) << false;
    QTest::newRow("JPEG signature, broken") << QByteArray("\xff\xd8\xff\xe0 not really", 15) << false;
    QTest::newRow("RIFF that is no WEBP") << QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16) << false;
    QTest::newRow("B alone") << QByteArray("B") << false;
}

void tst_ImageCodecs::otherBytesAreLeftToDetection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);

    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    ImageCodecs::pinFormat(reader, bytes);
    QCOMPARE(!reader.read().isNull(), readable);
    QCOMPARE(BoundedImage::decode(bytes).has_value(), readable);
}

void tst_ImageCodecs::jpegIsWrittenAsImageWriterWritesIt()
{
    const QImage image = sample();
    for (int quality : {70, 95}) {
        const std::optional<QByteArray> jpeg = ImageCodecs::encodeJpeg(image, quality);
        if (!jpeg)
            QSKIP("no JPEG image plugin installed");
        QCOMPARE(*jpeg, written(image, "jpeg", quality));
    }
    QVERIFY(!ImageCodecs::encodeJpeg(QImage(), 70));
}

// A quit must not wait for a large picture's decode: once asked to stop, the decoder gets no
// more bytes.
void tst_ImageCodecs::decodeStopsWhenAsked()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(sample().save(&buffer, "PNG"));
    std::atomic<bool> stop{false};
    QVERIFY(BoundedImage::decode(buffer.data(), nullptr, &stop));
    stop = true;
    BoundedImage::Verdict verdict = BoundedImage::Verdict::ok;
    QCOMPARE(BoundedImage::decode(buffer.data(), &verdict, &stop), std::nullopt);
    QCOMPARE(verdict, BoundedImage::Verdict::notAnImage);
}

QTEST_MAIN(tst_ImageCodecs)
#include "tst_ImageCodecs.moc"
