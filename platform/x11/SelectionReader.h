#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <chrono>
#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace platform {

// Reads the CLIPBOARD selection of other programs on an X connection of its own, with a
// hidden window as the requestor, so that every read can be bounded by a deadline (Qt's
// own reads block for seconds when an owner does not answer). Main thread only.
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
    // The window owning CLIPBOARD; 0 when none. Answered by the server, never blocks on an owner.
    Window owner();
    // The owner's TARGETS in its order; absent when it refused or missed the deadline.
    std::optional<QList<Atom>> targets(Clock::time_point deadline);
    // One target's bytes, INCR transfers included; absent when refused or not done in time.
    std::optional<QByteArray> read(Atom target, Clock::time_point deadline);

    Atom atom(const QByteArray &name);
    // Names of many atoms at once (one round trip for all that are not cached yet).
    QList<QByteArray> atomNames(const QList<Atom> &atoms);

private:
    struct Property {
        Atom type = 0;
        int format = 0;
        QByteArray bytes;
    };
    bool ensureWindow();
    // An abandoned transfer may still answer later: a fresh window makes its replies miss us.
    void dropWindow();
    std::optional<Property> convert(Atom target, Clock::time_point deadline);
    std::optional<Property> takeProperty();
    std::optional<QByteArray> readIncremental(qsizetype sizeHint, Clock::time_point deadline);

    xcb_connection_t *m_connection = nullptr;
    Window m_root = 0;
    Window m_window = 0;
    Atom m_clipboard = 0;
    Atom m_property = 0;
    Atom m_targets = 0;
    Atom m_incr = 0;
    QHash<Atom, QByteArray> m_atomNames;
};

} // namespace platform
