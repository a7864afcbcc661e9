#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QThreadPool;

// Lower-case hexadecimal SHA-256 of the bytes: the identity of a clip's content.
QString contentHash(const QByteArray &bytes);

// The bytes as valid UTF-8 decode them (a leading byte-order mark dropped), or none when they
// are not valid UTF-8. A long text is cut at character starts into up to `pieces` that
// `pool`'s threads decode beside the calling thread, at `priority` in its queue; waits for them.
std::optional<QString> validUtf8(const QByteArray &bytes, QThreadPool *pool, int pieces, int priority = 0);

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
