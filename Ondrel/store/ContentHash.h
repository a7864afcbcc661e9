#pragma once

#include <QByteArray>
#include <QString>

class QThreadPool;

// Lower-case hexadecimal SHA-256 of the bytes: the identity of a clip's content.
QString contentHash(const QByteArray &bytes);

// A text delivered as UTF-8, decoded once. `text` reads as QString::fromUtf8 reads the bytes;
// `utf8` is the text's own UTF-8 form, whose hash is the text's: the delivered bytes
// themselves (shared, not copied) unless they were invalid or began with a byte-order mark.
struct Utf8Text {
    QString text;
    QByteArray utf8;
    static Utf8Text decode(const QByteArray &bytes);
    // The same, with a long text cut at character starts into pieces that `pool`'s threads
    // decode beside the calling thread, which decodes the first. Waits for them.
    static Utf8Text decode(const QByteArray &bytes, QThreadPool &pool, int pieces);
};
