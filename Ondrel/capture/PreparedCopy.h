#pragma once

#include "capture/ContentClassifier.h"

#include "platform/Pasteboard.h"
#include "platform/Workspace.h"

#include <QByteArray>
#include <QMap>
#include <QStringList>

#include <memory>
#include <optional>

class QThreadPool;

// One copy as its snapshot holds it, worked out before the store is touched: on the capture
// worker for a large copy or a picture (`ahead`, everything that costs time with size), on
// the main thread otherwise (classified later, and only when the content is new). Any thread.
struct PreparedCopy {
    bool markedSecret = false;
    bool sensitiveText = false;
    QStringList types;
    std::optional<QString> text;
    std::optional<QByteArray> content;
    std::optional<QByteArray> richText;
    std::optional<QByteArray> html; // as stored: UTF-8
    std::optional<QByteArray> image;
    QMap<QString, QString> captureMetadata;
    QString hash;
    // Set when worked out ahead.
    std::optional<ContentClassifier::Result> classified;
    std::optional<QByteArray> thumbnail; // JPEG bytes, image clips only
    std::optional<QByteArray> textUtf8;   // the text in UTF-8 (the bytes as delivered where they can be)
    std::optional<QByteArray> foldedText; // the text's search form in UTF-8, for the store's writer
    // Kept when not classified ahead.
    std::optional<platform::PasteboardSnapshot> source;

    // Stops reading at a secret or sensitive copy; a copy whose rich forms alone hold a secret
    // is kept without them. `filterSensitive` as the preference was when the copy was
    // noticed. `passes` (read only when `ahead`): the threads a long copy's passes run on beside
    // the calling one, as makePassPool() makes them; none: all on the calling thread.
    static PreparedCopy prepare(const ContentClassifier &classifier, const platform::PasteboardSnapshot &pasteboard,
                                const platform::RunningApplication &application, bool filterSensitive, bool ahead,
                                QThreadPool *passes);
    // The threads that decode and read pieces of a long copy, then check, classify, hash and fold
    // it, beside the one that prepares it: three, fewer on fewer than four cores, none on a
    // single core. It outlives every preparation handed it.
    static std::unique_ptr<QThreadPool> makePassPool();

    // One pass over the text a reader sees for every pattern, with what shows nothing (NUL,
    // soft hyphens, zero-width and other format characters, combining marks) taken out first
    // and every Unicode space read as a space.
    static bool matchesSensitivePattern(const QString &text);
    // What only a rich form's markup holds (addresses, attributes, comments, scripts, field
    // instructions) is full of long numbers that are no card. Read with its escapes resolved
    // (entities, \u0020, %20): a card number there is one a card could be, written in groups or
    // named as a card (CardNumbers::inMarkup), and a social-security number one that stands alone.
    // Keys as in the text.
    static bool markupHoldsSecret(const QString &markup);
    // Whether the copy is dropped as sensitive: what its text shows matches a pattern, or what
    // its rich forms show where their text is the only one it has. (What only the rich forms
    // hold, shown or in their markup, leaves them out instead.)
    static bool containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard);
};
