#include "capture/CaptureDecision.h"

namespace CaptureDecision {

namespace {

bool isAppendable(ContentCategory category)
{
    return category == ContentCategory::text || category == ContentCategory::code ||
           category == ContentCategory::link;
}

} // namespace

Verdict decide(const Facts &f)
{
    if (f.ignoredSource)
        return Verdict::Ignored;
    if (f.markedSecret)
        return Verdict::Secret;
    if (f.sensitiveText)
        return Verdict::Sensitive;
    if (!f.hasContent)
        return Verdict::Nothing;
    if (f.ownWrite)
        return Verdict::OwnWrite;
    if (f.knownContent)
        return Verdict::Touch;
    // A time before the previous capture (the clock went back) is still within the window.
    const bool append = f.category && isAppendable(*f.category) && f.lastCaptureTime &&
                        f.lastCaptureTime->msecsTo(f.at) < appendWindowMs && f.lastSourceApp && f.sourceApp &&
                        *f.lastSourceApp == *f.sourceApp && f.hasText && f.previousCategory &&
                        isAppendable(*f.previousCategory) && f.previousBytes + 1 + f.bytes <= maxClipBytes;
    return append ? Verdict::Append : Verdict::NewClip;
}

} // namespace CaptureDecision
