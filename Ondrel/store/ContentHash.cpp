#include "store/ContentHash.h"

#include "platform/Sha256.h"

#include <QStringDecoder>
#include <QtConcurrent>

#include <algorithm>
#include <cstring>
#include <vector>

QString contentHash(const QByteArray &bytes)
{
    return QString::fromLatin1(platform::sha256(bytes).toHex());
}

namespace {

constexpr QByteArrayView byteOrderMark("\xEF\xBB\xBF");

// Below this a piece is not worth a thread.
constexpr qsizetype minimumPieceBytes = 128 * 1024;

} // namespace

std::optional<QString> validUtf8(const QByteArray &bytes, QThreadPool *pool, int pieces, int priority)
{
    pieces = pool ? int(std::clamp<qsizetype>(bytes.size() / minimumPieceBytes, 1, std::max(pieces, 1))) : 1;
    // Each piece starts at a byte that begins a character, so a valid text has no character
    // across two pieces; anything else is an error in some piece.
    std::vector<qsizetype> cuts{0};
    for (int i = 1; i < pieces; ++i) {
        qsizetype at = std::max(cuts.back(), bytes.size() / pieces * i);
        while (at < bytes.size() && (uchar(bytes.at(at)) & 0xC0) == 0x80)
            ++at;
        cuts.push_back(at);
    }
    cuts.push_back(bytes.size());
    // A piece never decodes to more UTF-16 units than it has bytes: each is written at its own
    // offset, then moved up to close the gaps.
    QString text(bytes.size(), Qt::Uninitialized);
    std::vector<qsizetype> ends(pieces);
    std::vector<char> failed(pieces);
    const auto decodePiece = [&](int i) {
        // Only the text's own start may carry a byte-order mark to drop; later pieces keep a
        // U+FEFF that happens to begin them. Stateless: a sequence cut off at the end is an
        // error, not the start of more.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               i == 0 ? QStringDecoder::Flag::Stateless
                                      : QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QChar *const start = text.data() + cuts[i];
        ends[i] = decoder.appendToBuffer(start, QByteArrayView(bytes).sliced(cuts[i], cuts[i + 1] - cuts[i])) -
                  text.constData();
        failed[i] = decoder.hasError();
    };
    std::vector<QFuture<void>> others;
    for (int i = 1; i < pieces; ++i)
        others.push_back(
            QtConcurrent::task([&decodePiece, i] { decodePiece(i); }).onThreadPool(*pool).withPriority(priority).spawn());
    decodePiece(0);
    for (QFuture<void> &piece : others)
        piece.waitForFinished();
    if (std::find(failed.cbegin(), failed.cend(), char(1)) != failed.cend())
        return std::nullopt;
    qsizetype length = ends[0];
    for (int i = 1; i < pieces; ++i) {
        std::memmove(static_cast<void *>(text.data() + length), text.constData() + cuts[i],
                     size_t(ends[i] - cuts[i]) * sizeof(QChar));
        length += ends[i] - cuts[i];
    }
    text.truncate(length);
    return text;
}

Utf8Text Utf8Text::decode(const QByteArray &bytes, QThreadPool &pool, int pieces)
{
    if (bytes.size() / minimumPieceBytes < 2 || pieces < 2)
        return decode(bytes);
    // Invalid bytes: decoded in one go, exactly as they always were.
    std::optional<QString> text = validUtf8(bytes, &pool, pieces);
    if (!text)
        return decode(bytes);
    return {std::move(*text), bytes.startsWith(byteOrderMark) ? bytes.mid(byteOrderMark.size()) : bytes};
}

Utf8Text Utf8Text::decode(const QByteArray &bytes)
{
    if (bytes.isEmpty()) {
        QString text = QString::fromUtf8(bytes); // null or empty, as it came
        QByteArray utf8 = text.toUtf8();
        return {std::move(text), std::move(utf8)};
    }
    // Stateless: a sequence cut off at the end is an error here, not left for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (!decoder.hasError()) {
        // The decoder drops a leading byte-order mark, and so does the text's UTF-8 form.
        return {std::move(text), bytes.startsWith(byteOrderMark) ? bytes.mid(byteOrderMark.size()) : bytes};
    }
    // Invalid bytes: replaced exactly as everywhere else, and the hash follows the replacement.
    text = QString::fromUtf8(bytes);
    QByteArray utf8 = text.toUtf8();
    return {std::move(text), std::move(utf8)};
}
