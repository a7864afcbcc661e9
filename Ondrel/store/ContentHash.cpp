#include "store/ContentHash.h"

#include "platform/Sha256.h"

#include <QStringDecoder>

QString contentHash(const QByteArray &bytes)
{
    return QString::fromLatin1(platform::sha256(bytes).toHex());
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
        static const QByteArray mark("\xEF\xBB\xBF");
        return {std::move(text), bytes.startsWith(mark) ? bytes.mid(mark.size()) : bytes};
    }
    // Invalid bytes: replaced exactly as everywhere else, and the hash follows the replacement.
    text = QString::fromUtf8(bytes);
    QByteArray utf8 = text.toUtf8();
    return {std::move(text), std::move(utf8)};
}
