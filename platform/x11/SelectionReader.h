#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

struct xcb_connection_t;

namespace platform {

// Reads the CLIPBOARD selection of other programs on an X connection of its own, with a
// hidden window as the requestor, so that every read can be bounded by a deadline (Qt's
// own reads block for seconds when an owner does not answer). Used by one thread at a time
// (the pasteboard's reader thread). Made on the thread that opens the program's other X
// connections: libXau's buffers are not safe for two connections opened at once.
class SelectionReader {
public:
    using Clock = std::chrono::steady_clock;
    using Atom = std::uint32_t;
    using Window = std::uint32_t;

    // Connects to the display named by DISPLAY.
    SelectionReader();
    ~SelectionReader();
    SelectionReader(const SelectionReader &) = delete;
    SelectionReader &operator=(const SelectionReader &) = delete;

    bool isConnected() const;
    // Every wait also watches wakeFd; when it becomes readable and cancelled() is true, the
    // read in progress gives up at once (a newer copy made it stale, the owner went away, or
    // the program quits).
    void setInterrupt(int wakeFd, std::function<bool()> cancelled);
    bool isCancelled() const { return m_cancelled && m_cancelled(); }
    // Every change of CLIPBOARD's owner goes to the handler on the reading thread, also in the
    // middle of a read, before the read looks at whether it is cancelled. True when the server
    // tells of them (XFixes); otherwise the owner is asked every ownerPoll, within reads too.
    bool watchOwnerChanges(std::function<void(Window owner)> handler);
    // Without XFixes, how often the owner is asked.
    static constexpr std::chrono::milliseconds ownerPoll{250};
    // Handles the events that came in, and without XFixes asks for the owner when it is time,
    // without waiting; true when the owner changed.
    bool dispatchEvents();
    // To wait on with poll(); -1 without a connection, or once it broke (it would never block).
    int fileDescriptor() const;
    // When dispatchEvents() next has to ask for the owner; max() where the server tells.
    Clock::time_point nextOwnerPoll() const;
    // The window owning CLIPBOARD; 0 when none. Answered by the server, never blocks on an owner.
    Window owner();
    // Why a read gave nothing.
    enum class Failure { Refused, TimedOut, TooLarge };

    // The first maxCount of the owner's TARGETS in its order, without repeats; absent when it
    // refused or missed the deadline.
    std::optional<QList<Atom>> targets(Clock::time_point deadline, qsizetype maxCount);
    // One target's bytes, INCR transfers included, however slowly the owner sends them, until
    // the deadline, whatever else it answers meanwhile (some answer TARGETS at once and make
    // the form on another thread). Absent when refused, not done in time, or more than maxBytes
    // (then the transfer is abandoned); *failure says which.
    std::optional<QByteArray> read(Atom target, Clock::time_point deadline, qsizetype maxBytes, Failure *failure);

    Atom atom(const QByteArray &name);
    // Names of many atoms at once (one round trip for all that are not cached yet).
    QList<QByteArray> atomNames(const QList<Atom> &atoms);

private:
    // Held in the server's reply, so its bytes are copied once: to where they are kept. A
    // large value is gathered in `whole` instead.
    struct Property {
        Atom type = 0;
        int format = 0;
        std::unique_ptr<void, void (*)(void *)> reply{nullptr, std::free};
        QByteArray whole;
        QByteArrayView bytes;
    };
    bool ensureWindow();
    // An abandoned transfer may still answer later: a fresh window makes its replies miss us.
    void dropWindow();
    std::optional<Property> convert(Atom target, Clock::time_point deadline, qsizetype maxBytes, Failure *failure,
                                    bool truncate);
    // Waits for the first event the predicate accepts, handing the others on (an owner change
    // may cancel the wait); null on timeout, when the connection broke or the read is cancelled.
    template<typename Predicate>
    void *waitForEvent(Predicate accept, Clock::time_point deadline);
    void noteOwnerChanged(Window owner);
    // Without XFixes: asks for the owner when it is time; true when it changed.
    bool pollOwnerIfDue();
    // Handles an event no wait is for; true for an owner change.
    bool handleOther(const void *event);
    // The transfer property, deleted after reading; a value over maxBytes is not fetched, or
    // with truncate only its first maxBytes are.
    std::optional<Property> takeProperty(qsizetype maxBytes, Failure *failure, bool truncate = false);
    // The rest of a value of `total` bytes whose start is `head`, gathered in one buffer.
    std::optional<Property> takeRest(const Property &head, qsizetype total, Failure *failure);
    std::optional<QByteArray> readIncremental(qsizetype sizeHint, Clock::time_point deadline, qsizetype maxBytes,
                                              Failure *failure);
    // Why a wait gave no event: TimedOut when the deadline passed; Refused when the connection
    // broke or the read was cancelled, neither of which is the owner being slow.
    void noteWaitFailed(Failure *failure) const;

    xcb_connection_t *m_connection = nullptr;
    Window m_root = 0;
    Window m_window = 0;
    Atom m_clipboard = 0;
    Atom m_property = 0;
    Atom m_targets = 0;
    Atom m_incr = 0;
    QHash<Atom, QByteArray> m_atomNames;
    int m_wakeFd = -1;
    std::function<bool()> m_cancelled;
    int m_ownerChangeEvent = -1; // XFixes' selection notify; -1 without XFixes
    std::function<void(Window owner)> m_ownerChanged;
    Window m_lastOwner = 0;
    Clock::time_point m_nextOwnerPoll = Clock::time_point::max();
};

} // namespace platform
