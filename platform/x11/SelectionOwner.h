#pragma once

#include "platform/Pasteboard.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

// Serves what this program puts on CLIPBOARD and PRIMARY, from a thread of its own on an X
// connection of its own. A large clip goes out in pieces (INCR) at the reader's pace, so no
// reader, however slow, and no size holds the main loop, as Qt's clipboard would (it writes a
// whole value of up to 16 MB to the server in one request, on the main thread).
class SelectionOwner final {
public:
    enum Selection { Clipboard, Primary };

    // Connects to the display named by DISPLAY; without it nothing can be owned. The window
    // carries wmClass (WM_CLASS: instance and class, each ending in NUL), so that our copies
    // name this program as the toolkit's own windows do. stallBound: how long a reader may
    // take no piece (stalledReaderMs; tests on a slow machine give it longer).
    explicit SelectionOwner(const QByteArray &wmClass = {},
                            std::chrono::milliseconds stallBound = std::chrono::milliseconds(stalledReaderMs));
    // Stops serving at once; transfers in progress are dropped.
    ~SelectionOwner();
    SelectionOwner(const SelectionOwner &) = delete;
    SelectionOwner &operator=(const SelectionOwner &) = delete;

    // Takes the selection with these forms (bytes as given, shared, never copied here), with
    // the server's time of the taking. Answered by the server alone: false when the display is
    // gone or another program took the selection meanwhile.
    // IfUnowned: only while no program owns the selection, checked and taken with the server
    // grabbed, so that no taking by another program comes in between. The clipboard is then
    // taken with the time of its latest change, so that a program that copies meanwhile, with
    // the time of its key press, still takes it from us.
    enum Taking { Always, IfUnowned };
    bool own(Selection selection, const QList<PasteboardItem> &items, Taking taking = Always);
    // Gives the selection up, with the time it was taken with: the server ignores this once
    // another program has taken it since.
    void release(Selection selection);
    // The window that owns what we serve; 0 without a display.
    std::uint32_t window() const;
    // What is served for the selection, as it was given.
    QList<PasteboardItem> items(Selection selection) const;

    // Values above this go out in pieces, each of at most this many bytes.
    static constexpr qsizetype maxChunkBytes = 1024 * 1024;
    // A reader that takes no piece (of any value it reads) for this long after the server
    // passed the last one on has gone; its transfers are dropped, with one line per request.
    static constexpr int stalledReaderMs = 10000;
    // What all transfers in pieces may hold together, each value counted once however many
    // read it; a reader who would pass it is refused at once. One value alone may be larger.
    static constexpr qsizetype maxHeldBytes = 128 * 1024 * 1024;
    // The pairs of one MULTIPLE request that are converted; those past it are refused.
    static constexpr int maxMultiplePairs = 512;

    class Thread;

private:
    std::unique_ptr<Thread> m_thread;
};

} // namespace platform
