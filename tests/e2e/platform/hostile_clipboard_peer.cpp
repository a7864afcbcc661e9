// Demanding and hostile readers of the CLIPBOARD, and a rival owner, for the end-to-end tests
// of our owner.
//   hostile_clipboard_peer --rival
//     a rival owner, told on standard input: "take" takes the CLIPBOARD ("took" once the
//     server has it); "stamp" reads the server's time now and keeps it ("stamped"), as a key
//     press would carry it; "take stamped" takes the CLIPBOARD with that time; "read" asks for
//     UTF8_STRING and says "told whole SIZE", "told refused", or "told rival" when the
//     selection is its own;
//   hostile_clipboard_peer [options] TARGET
//     --readers N          N windows ask at once (default 1);
//     --multiple N         one window asks for N pairs of TARGET in one MULTIPLE request instead;
//     --stall              takes no piece until a line "go" comes on standard input;
//     --stall-after-pieces N  takes N pieces, says "stalled I" and takes no more;
//     --piece-delay-ms MS  waits MS before taking each piece;
//     --in-turn            reads one value at a time, each once the one before is complete;
//     --grab-ms MS         holds the server grabbed for MS right after asking;
//     --time-offset D      asks with the owner's TIMESTAMP plus D (may be negative), not CurrentTime;
//     --timeout-ms MS      gives up after MS (default 60000), exit code 4.
// Prints "pairs N answered K" for a MULTIPLE, "told I incr|whole|refused" as reader I is
// answered, "reader I SIZE HASH" (FNV-1a 64, hex) once its value is complete, and "done" once
// every reader is complete or refused.
#include "../helpers/xcb_selection_owner.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Reader {
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    enum State { Asked, Incr, Done, Refused } state = Asked;
    bool started = false; // the INCR announcement was deleted
    bool pieceWaiting = false;
    int pieces = 0;
    Clock::time_point takeAt{};
    uint64_t size = 0;
    uint64_t hash = 14695981039346656037ull;

    void add(const uint8_t *bytes, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
        size += n;
    }
};

xcb_get_property_reply_t *getProperty(xcb_connection_t *c, xcb_window_t window, xcb_atom_t property, bool del)
{
    return xcb_get_property_reply(
        c, xcb_get_property(c, del, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x4000000), nullptr);
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int readerCount = 1;
    int pairCount = 0;
    bool stall = false;
    int stallAfterPieces = -1;
    long pieceDelayMs = 0;
    long grabMs = 0;
    bool useTime = false;
    long timeOffset = 0;
    long timeoutMs = 60000;
    bool rival = false;
    bool inTurn = false;
    const char *targetName = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--readers" && hasValue)
            readerCount = std::atoi(argv[++i]);
        else if (arg == "--multiple" && hasValue)
            pairCount = std::atoi(argv[++i]);
        else if (arg == "--stall")
            stall = true;
        else if (arg == "--stall-after-pieces" && hasValue)
            stallAfterPieces = std::atoi(argv[++i]);
        else if (arg == "--piece-delay-ms" && hasValue)
            pieceDelayMs = std::atol(argv[++i]);
        else if (arg == "--grab-ms" && hasValue)
            grabMs = std::atol(argv[++i]);
        else if (arg == "--time-offset" && hasValue)
            useTime = true, timeOffset = std::atol(argv[++i]);
        else if (arg == "--rival")
            rival = true;
        else if (arg == "--in-turn")
            inTurn = true;
        else if (arg == "--timeout-ms" && hasValue)
            timeoutMs = std::atol(argv[++i]);
        else
            targetName = argv[i];
    }
    if ((!targetName && !rival) || readerCount < 1 || pairCount < 0) {
        std::fprintf(stderr, "usage: %s [options] TARGET\n", argv[0]);
        return 2;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c))
        return 2;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t clipboard = internAtom(c, "CLIPBOARD");
    if (rival) {
        const xcb_atom_t utf8 = internAtom(c, "UTF8_STRING");
        const xcb_atom_t property = internAtom(c, "MORVANE_HOSTILE");
        const xcb_window_t owner = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_window_t reader = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, reader, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_window_t clock = xcb_generate_id(c);
        const uint32_t clockMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, clock, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &clockMask);
        const xcb_atom_t stampProperty = internAtom(c, "MORVANE_HOSTILE_STAMP");
        xcb_timestamp_t stamp = XCB_CURRENT_TIME;
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
            if (std::strncmp(line, "stamp", 5) == 0) {
                xcb_change_property(c, XCB_PROP_MODE_APPEND, clock, stampProperty, XCB_ATOM_STRING, 8, 0, nullptr);
                xcb_flush(c);
                while (xcb_generic_event_t *event = xcb_wait_for_event(c)) {
                    if ((event->response_type & ~0x80) == XCB_SELECTION_REQUEST)
                        notify(c, reinterpret_cast<xcb_selection_request_event_t *>(event), XCB_ATOM_NONE);
                    const auto *changed = reinterpret_cast<xcb_property_notify_event_t *>(event);
                    const bool stamped = (event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY &&
                                         changed->window == clock && changed->atom == stampProperty;
                    if (stamped)
                        stamp = changed->time;
                    std::free(event);
                    if (stamped)
                        break;
                }
                say("stamped\n");
                continue;
            }
            if (std::strncmp(line, "take", 4) == 0) {
                const bool stamped = std::strncmp(line, "take stamped", 12) == 0;
                xcb_set_selection_owner(c, owner, clipboard, stamped ? stamp : XCB_CURRENT_TIME);
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                say("took\n");
                continue;
            }
            xcb_get_selection_owner_reply_t *current =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
            const bool own = current && current->owner == owner;
            std::free(current);
            if (own) {
                say("told rival\n");
                continue;
            }
            xcb_convert_selection(c, reader, clipboard, utf8, property, XCB_CURRENT_TIME);
            xcb_flush(c);
            while (xcb_generic_event_t *event = xcb_wait_for_event(c)) {
                const int type = event->response_type & ~0x80;
                if (type == XCB_SELECTION_REQUEST)
                    notify(c, reinterpret_cast<xcb_selection_request_event_t *>(event), XCB_ATOM_NONE);
                const auto *answer = reinterpret_cast<xcb_selection_notify_event_t *>(event);
                const bool answered = type == XCB_SELECTION_NOTIFY && answer->requestor == reader;
                const bool refused = answered && answer->property == XCB_ATOM_NONE;
                std::free(event);
                if (refused) {
                    say("told refused\n");
                } else if (answered) {
                    xcb_get_property_reply_t *value = getProperty(c, reader, property, true);
                    say("told whole %d\n", value ? xcb_get_property_value_length(value) : -1);
                    std::free(value);
                }
                if (answered)
                    break;
            }
        }
        return 0;
    }
    const xcb_atom_t target = internAtom(c, targetName);
    const xcb_atom_t incr = internAtom(c, "INCR");
    const xcb_atom_t multiple = internAtom(c, "MULTIPLE");
    const xcb_atom_t atomPair = internAtom(c, "ATOM_PAIR");
    const xcb_atom_t timestamp = internAtom(c, "TIMESTAMP");

    auto makeWindow = [&] {
        const xcb_window_t window = xcb_generate_id(c);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        return window;
    };

    std::vector<Reader> readers;
    if (pairCount > 0) {
        const xcb_window_t window = makeWindow();
        for (int i = 0; i < pairCount; ++i)
            readers.push_back({window, internAtom(c, ("MORVANE_HOSTILE_" + std::to_string(i)).c_str())});
    } else {
        const xcb_atom_t property = internAtom(c, "MORVANE_HOSTILE");
        for (int i = 0; i < readerCount; ++i)
            readers.push_back({makeWindow(), property});
    }

    auto waitForNotify = [&](xcb_window_t window) -> xcb_selection_notify_event_t {
        xcb_flush(c);
        while (Clock::now() < deadline) {
            xcb_generic_event_t *event = xcb_poll_for_event(c);
            if (!event) {
                pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
                ::poll(&fd, 1, 100);
                continue;
            }
            const auto notify = *reinterpret_cast<xcb_selection_notify_event_t *>(event);
            const bool found = (event->response_type & ~0x80) == XCB_SELECTION_NOTIFY && notify.requestor == window;
            std::free(event);
            if (found)
                return notify;
        }
        say("timeout\n");
        std::exit(4);
    };

    xcb_timestamp_t time = XCB_CURRENT_TIME;
    if (useTime) {
        const xcb_atom_t property = internAtom(c, "MORVANE_HOSTILE_TIME");
        xcb_convert_selection(c, readers[0].window, clipboard, timestamp, property, XCB_CURRENT_TIME);
        if (waitForNotify(readers[0].window).property == XCB_ATOM_NONE) {
            say("no timestamp\n");
            return 3;
        }
        xcb_get_property_reply_t *reply = getProperty(c, readers[0].window, property, true);
        if (!reply || xcb_get_property_value_length(reply) != 4) {
            say("no timestamp\n");
            return 3;
        }
        time = *static_cast<const uint32_t *>(xcb_get_property_value(reply)) + uint32_t(timeOffset);
        std::free(reply);
    }

    const xcb_atom_t multipleProperty = internAtom(c, "MORVANE_HOSTILE_PAIRS");
    if (pairCount > 0) {
        std::vector<xcb_atom_t> pairs;
        for (const Reader &reader : readers)
            pairs.insert(pairs.end(), {target, reader.property});
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, readers[0].window, multipleProperty, atomPair, 32,
                            uint32_t(pairs.size()), pairs.data());
        xcb_convert_selection(c, readers[0].window, clipboard, multiple, multipleProperty, time);
    } else {
        for (const Reader &reader : readers)
            xcb_convert_selection(c, reader.window, clipboard, target, reader.property, time);
    }
    if (grabMs > 0) {
        xcb_grab_server(c);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        say("grabbed\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(grabMs));
        xcb_ungrab_server(c);
    }
    xcb_flush(c);

    // In turn: the first value not yet complete is the one being read.
    auto isTurnOf = [&](size_t i) {
        for (size_t j = 0; j < i; ++j) {
            if (readers[j].state != Reader::Done && readers[j].state != Reader::Refused)
                return false;
        }
        return true;
    };
    auto startNextInTurn = [&] {
        for (Reader &reader : readers) {
            if (reader.state == Reader::Done || reader.state == Reader::Refused)
                continue;
            if (reader.state == Reader::Incr && !reader.started && !stall) {
                reader.started = true;
                xcb_delete_property(c, reader.window, reader.property);
            }
            return;
        }
    };
    auto finish = [&](size_t i) {
        readers[i].state = Reader::Done;
        say("reader %zu %" PRIu64 " %016" PRIx64 "\n", i, readers[i].size, readers[i].hash);
        if (inTurn)
            startNextInTurn();
    };
    // The value as first written: the whole of it, or an announcement of pieces.
    auto answered = [&](size_t i) {
        Reader &reader = readers[i];
        xcb_get_property_reply_t *reply = getProperty(c, reader.window, reader.property, false);
        if (!reply || reply->type == XCB_ATOM_NONE) {
            reader.state = Reader::Refused;
            say("told %zu refused\n", i);
        } else if (reply->type == incr) {
            reader.state = Reader::Incr;
            say("told %zu incr\n", i);
            if (!stall && (!inTurn || isTurnOf(i))) {
                reader.started = true;
                xcb_delete_property(c, reader.window, reader.property);
            }
        } else {
            reader.add(static_cast<const uint8_t *>(xcb_get_property_value(reply)),
                       size_t(xcb_get_property_value_length(reply)));
            xcb_delete_property(c, reader.window, reader.property);
            say("told %zu whole\n", i);
            finish(i);
        }
        std::free(reply);
    };
    auto takePiece = [&](size_t i) {
        Reader &reader = readers[i];
        reader.pieceWaiting = false;
        xcb_get_property_reply_t *reply = getProperty(c, reader.window, reader.property, true);
        const int length = reply ? xcb_get_property_value_length(reply) : 0;
        if (reply && length > 0) {
            reader.add(static_cast<const uint8_t *>(xcb_get_property_value(reply)), size_t(length));
            if (++reader.pieces == stallAfterPieces)
                say("stalled %zu\n", i);
        } else if (reply)
            finish(i);
        std::free(reply);
    };

    std::string input;
    for (;;) {
        xcb_flush(c);
        if (xcb_connection_has_error(c))
            return 5;
        bool complete = true;
        for (const Reader &reader : readers)
            complete = complete && (reader.state == Reader::Done || reader.state == Reader::Refused);
        if (complete) {
            say("done\n");
            return 0;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            say("timeout\n");
            return 4;
        }
        // A round trip made here may queue events: then no waiting before they are handled.
        bool busy = false;
        Clock::time_point wake = deadline;
        for (size_t i = 0; i < readers.size(); ++i) {
            if (readers[i].pieceWaiting && readers[i].takeAt <= now)
                takePiece(i), busy = true;
            else if (readers[i].pieceWaiting && readers[i].takeAt < wake)
                wake = readers[i].takeAt;
        }
        xcb_flush(c);
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stall ? STDIN_FILENO : -1, POLLIN, 0}};
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        ::poll(fds, 2, busy ? 0 : int(std::clamp<long long>(waitMs, 0, 1000)));
        if (stall && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0)
                input.append(buffer, size_t(n));
            if (n <= 0 || input.find("go") != std::string::npos) {
                stall = false;
                for (Reader &reader : readers) {
                    if (reader.state == Reader::Incr && !reader.started) {
                        reader.started = true;
                        xcb_delete_property(c, reader.window, reader.property);
                    }
                }
            }
        }
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            const int type = event->response_type & ~0x80;
            if (type == XCB_SELECTION_NOTIFY) {
                const auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
                if (pairCount > 0 && notify->requestor == readers[0].window) {
                    // Which pairs were served is in the list written back.
                    std::vector<xcb_atom_t> pairs;
                    if (notify->property != XCB_ATOM_NONE) {
                        xcb_get_property_reply_t *reply = getProperty(c, readers[0].window, multipleProperty, true);
                        if (reply && reply->format == 32) {
                            const auto *values = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
                            pairs.assign(values, values + xcb_get_property_value_length(reply) / 4);
                        }
                        std::free(reply);
                    }
                    size_t served = 0;
                    for (size_t i = 1; i < pairs.size(); i += 2)
                        served += pairs[i] != XCB_ATOM_NONE;
                    say("pairs %zu answered %zu\n", pairs.size() / 2, served);
                    for (size_t i = 0; i < readers.size(); ++i) {
                        if (2 * i + 1 < pairs.size() && pairs[2 * i + 1] != XCB_ATOM_NONE) {
                            answered(i);
                        } else {
                            readers[i].state = Reader::Refused;
                            say("told %zu refused\n", i);
                        }
                    }
                } else {
                    for (size_t i = 0; i < readers.size(); ++i) {
                        if (readers[i].window == notify->requestor && readers[i].state == Reader::Asked) {
                            if (notify->property == XCB_ATOM_NONE) {
                                readers[i].state = Reader::Refused;
                                say("told %zu refused\n", i);
                            } else {
                                answered(i);
                            }
                        }
                    }
                }
            } else if (type == XCB_PROPERTY_NOTIFY) {
                const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
                for (size_t i = 0; i < readers.size(); ++i) {
                    Reader &reader = readers[i];
                    if (reader.window != notify->window || reader.property != notify->atom
                        || notify->state != XCB_PROPERTY_NEW_VALUE || reader.state != Reader::Incr || !reader.started
                        || reader.pieces == stallAfterPieces)
                        continue;
                    if (pieceDelayMs > 0) {
                        reader.pieceWaiting = true;
                        reader.takeAt = Clock::now() + std::chrono::milliseconds(pieceDelayMs);
                    } else {
                        takePiece(i);
                    }
                }
            }
            std::free(event);
        }
    }
}
