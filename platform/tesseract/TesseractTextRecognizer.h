#pragma once

#include "platform/TextRecognizer.h"

#include <QString>

#include <atomic>
#include <memory>

namespace tesseract {
class TessBaseAPI;
}

namespace platform {

// Text recognition with Tesseract 5's LSTM engine (its most accurate mode) and the English
// language data. One instance is one engine: use it from one thread at a time.
class TesseractTextRecognizer final : public TextRecognizer {
public:
    ~TesseractTextRecognizer() override;

    // None when the engine cannot start (for instance, the language data is missing); logged.
    static std::unique_ptr<TesseractTextRecognizer> create(const QString &language = QStringLiteral("eng"));
    static TextRecognizerFactory factory();
    // The picture as the engine reads it: grey, transparent areas white.
    static QImage grayOnWhite(const QImage &image);

    std::optional<QStringList> recognize(const QImage &image) override;
    void cancel() override { m_cancelled.store(true); }

private:
    TesseractTextRecognizer();
    static bool shouldCancel(void *self, int words);

    std::unique_ptr<tesseract::TessBaseAPI> m_api;
    std::atomic<bool> m_cancelled{false};
};

} // namespace platform
