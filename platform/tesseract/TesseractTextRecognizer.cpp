#include "TesseractTextRecognizer.h"

#include <QLoggingCategory>
#include <QPainter>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#ifdef _OPENMP
#include <omp.h>
#endif

Q_LOGGING_CATEGORY(lcTesseract, "com.morvane.clipboard.TextRecognizer")

namespace platform {

namespace {

// Screenshots carry no resolution; without one the engine guesses and says so on stderr.
constexpr int kAssumedDpi = 96;

} // namespace

QImage TesseractTextRecognizer::grayOnWhite(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_Grayscale8);
    // Transparent areas would turn black and hide dark text.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    painter.end();
    return flat.convertToFormat(QImage::Format_Grayscale8);
}

TesseractTextRecognizer::TesseractTextRecognizer() : m_api(std::make_unique<tesseract::TessBaseAPI>()) {}

TesseractTextRecognizer::~TesseractTextRecognizer()
{
    if (m_api)
        m_api->End();
    m_api.reset();
    // End() leaves the engine's dictionaries (3.5 MB for English) in a cache of the library,
    // kept for good for engines made later. Ours are made again only after an idle pause:
    // the dictionaries go with the engine. Engines still running keep theirs.
    tesseract::TessBaseAPI::ClearPersistentCache();
}

std::unique_ptr<TesseractTextRecognizer> TesseractTextRecognizer::create(const QString &language)
{
#ifdef _OPENMP
    // The engine would start its own threads for every line; the pool already gives each
    // engine a thread of its own, so keep each recognition on it.
    omp_set_max_active_levels(0);
#endif
    std::unique_ptr<TesseractTextRecognizer> engine(new TesseractTextRecognizer);
    if (engine->m_api->Init(nullptr, language.toUtf8().constData(), tesseract::OEM_LSTM_ONLY) != 0) {
        qCWarning(lcTesseract, "Text recognition is unavailable: no Tesseract data for language %s",
                  qPrintable(language));
        return nullptr;
    }
    engine->m_api->SetVariable("debug_file", "/dev/null");
    engine->m_api->SetPageSegMode(tesseract::PSM_AUTO);
    return engine;
}

TextRecognizerFactory TesseractTextRecognizer::factory()
{
    return []() -> std::unique_ptr<TextRecognizer> { return create(); };
}

bool TesseractTextRecognizer::shouldCancel(void *self, int)
{
    return static_cast<TesseractTextRecognizer *>(self)->m_cancelled.load();
}

std::optional<QStringList> TesseractTextRecognizer::recognize(const QImage &image)
{
    if (image.isNull() || m_cancelled.load())
        return std::nullopt;
    const QImage gray = grayOnWhite(image);
    m_api->SetImage(gray.constBits(), gray.width(), gray.height(), 1, int(gray.bytesPerLine()));
    m_api->SetSourceResolution(kAssumedDpi);

    tesseract::ETEXT_DESC monitor;
    monitor.cancel = &TesseractTextRecognizer::shouldCancel;
    monitor.cancel_this = this;
    const bool ok = m_api->Recognize(&monitor) == 0 && !m_cancelled.load();

    std::optional<QStringList> lines;
    if (ok) {
        lines.emplace();
        std::unique_ptr<tesseract::ResultIterator> it(m_api->GetIterator());
        if (it) {
            do {
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                if (!text)
                    continue;
                const QString line = QString::fromUtf8(text.get()).simplified();
                if (!line.isEmpty())
                    lines->append(line);
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
    }
    // Keeps the engine and its language data; lets go of this picture.
    m_api->Clear();
    return lines;
}

} // namespace platform
