#pragma once

#include "store/ContentCategory.h"

#include <QDateTime>
#include <QString>

#include <optional>

// What becomes of one copy, from plain facts: no store, no clipboard, no thread. The monitor
// fills the facts as the copy moves on (the source when it is noticed, the marks once it is
// read, the store's answer and the category on its turn) and asks again at each step.
namespace CaptureDecision {

enum class Verdict {
    Ignored,   // the source program is on the ignore list: the copy is not even read
    Secret,    // its owner marked it as a secret (password managers)
    Sensitive, // a text form looks like a card number or a key, and the filter is on
    Nothing,   // nothing the history can hold
    OwnWrite,  // our own putting back of a clip whose owner quit: not a use of it
    Touch,     // a clip holds this content already: it moves up
    Append,    // a quick follow-up of the previous clip, joined to it
    NewClip,
};

// A quick follow-up within this much of the previous capture is appended to it.
constexpr qint64 appendWindowMs = 2000;
// A clip never grows past what one copy may bring: a follow-up that would is a clip of its own.
constexpr qint64 maxClipBytes = 32 * 1024 * 1024;

struct Facts {
    bool ignoredSource = false;
    bool markedSecret = false;
    bool sensitiveText = false; // only looked for while the filter is on
    bool hasContent = false;
    bool ownWrite = false;
    bool knownContent = false;  // a clip may carry the hash (seen in this run, or stored)
    std::optional<ContentCategory> category; // needed once the content is known to be new
    bool hasText = false;                    // an empty text counts
    qint64 bytes = 0;                        // what a clip of it would hold
    std::optional<QString> sourceApp;
    QDateTime at; // when the copy was noticed

    // The previous capture that made a clip or appended to one.
    std::optional<QDateTime> lastCaptureTime;
    std::optional<QString> lastSourceApp;
    std::optional<ContentCategory> previousCategory; // none once that clip is gone
    qint64 previousBytes = 0;
};

// The rules in the order of the verdicts above. A fact not gathered yet keeps its default,
// which never hides an earlier rule.
Verdict decide(const Facts &facts);

} // namespace CaptureDecision
