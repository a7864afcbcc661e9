// morvane-ocr: recognises the pictures its parent sends on stdin and answers on stdout, until
// stdin closes. Its own process, so that the parent can end a recognition at once.
#include "HelperStream.h"
#include "ProcessTextRecognizer.h"
#include "TesseractTextRecognizer.h"

#include <cerrno>
#include <unistd.h>

namespace {

using platform::helperStream::readAll;
using platform::helperStream::writeAll;

bool answer(quint32 status, const QByteArray &text)
{
    const quint32 header[2] = {status, quint32(text.size())};
    return writeAll(reinterpret_cast<const char *>(header), sizeof header) && writeAll(text.constData(), text.size());
}

} // namespace

int main()
{
    using namespace platform;
    const std::unique_ptr<TesseractTextRecognizer> engine = TesseractTextRecognizer::create();
    for (;;) {
        quint32 dims[2];
        if (!readAll(reinterpret_cast<char *>(dims), sizeof dims))
            return 0; // the parent let go of this engine
        if (dims[0] == 0 || dims[1] == 0 || qint64(dims[0]) * dims[1] > recognitionHelper::maxPixels)
            return 1;
        QImage image(static_cast<int>(dims[0]), static_cast<int>(dims[1]), QImage::Format_Grayscale8);
        if (image.isNull())
            return 1;
        for (int y = 0; y < image.height(); ++y) {
            if (!readAll(reinterpret_cast<char *>(image.scanLine(y)), size_t(image.width())))
                return 0;
        }
        const std::optional<QStringList> lines = engine ? engine->recognize(image) : std::nullopt;
        const bool sent = lines ? answer(recognitionHelper::answerLines, lines->join(QLatin1Char('\n')).toUtf8())
                                : answer(recognitionHelper::answerFailed, {});
        if (!sent)
            return 0;
    }
}
