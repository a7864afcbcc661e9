// Hostile clipboard owners for the end-to-end tests. Takes the CLIPBOARD and then:
//   (no option)          never answers anything: an owner that hangs;
//   --list-types         answers TARGETS (UTF-8 text) and hangs on the data;
//   --many-types N TEXT  lists N types (the text type first) and delivers TEXT at once;
//   --slow-bytes TEXT    lists UTF-8 text and sends TEXT incrementally, one byte every 400 ms;
//   --busy-then-slow BUSY_MS FORM_MS TEXT
//                        handles nothing for BUSY_MS after taking the CLIPBOARD (a busy program),
//                        then lists UTF-8 text and HTML at once and answers each FORM_MS late;
//   --large BYTES        lists UTF-8 text: BYTES letters, written at once in several requests.
// Prints "ready" once it owns the selection, "asked" at the first request for it, "delivered"
// each time it has handed TEXT over at once and "taken" once a reader took the large text;
// runs until killed or until it loses the selection.
#include "../helpers/xcb_selection_owner.h"

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One incremental transfer in progress.
struct Transfer {
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
    size_t sent = 0;
    bool waitingForDelete = true;
    Clock::time_point nextByte;
};

} // namespace

int main(int argc, char **argv)
{
    enum class Mode { Hang, ListTypes, ManyTypes, SlowBytes, BusyThenSlow, Large } mode = Mode::Hang;
    long typeCount = 0;
    long busyMs = 0;
    long formMs = 0;
    std::string text;
    if (argc > 1 && std::strcmp(argv[1], "--list-types") == 0)
        mode = Mode::ListTypes;
    else if (argc > 3 && std::strcmp(argv[1], "--many-types") == 0)
        mode = Mode::ManyTypes, typeCount = std::atol(argv[2]), text = argv[3];
    else if (argc > 2 && std::strcmp(argv[1], "--slow-bytes") == 0)
        mode = Mode::SlowBytes, text = argv[2];
    else if (argc > 4 && std::strcmp(argv[1], "--busy-then-slow") == 0)
        mode = Mode::BusyThenSlow, busyMs = std::atol(argv[2]), formMs = std::atol(argv[3]), text = argv[4];
    else if (argc > 2 && std::strcmp(argv[1], "--large") == 0)
        mode = Mode::Large, text.assign(size_t(std::atol(argv[2])), 'x');
    for (size_t i = 0; mode == Mode::Large && i < text.size(); i += 61)
        text[i] = char('a' + i % 26);

    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c))
        return 2;
    const xcb_atom_t clipboard = internAtom(c, "CLIPBOARD");
    const xcb_atom_t targets = internAtom(c, "TARGETS");
    const xcb_atom_t utf8Text = internAtom(c, "text/plain;charset=utf-8");
    const xcb_atom_t incr = internAtom(c, "INCR");
    const xcb_atom_t html = internAtom(c, "text/html");
    const std::string htmlText = "<p>" + text + "</p>";

    std::vector<xcb_atom_t> offered{targets, utf8Text};
    if (mode == Mode::BusyThenSlow)
        offered.push_back(html);
    if (mode == Mode::ManyTypes) {
        std::vector<xcb_intern_atom_cookie_t> cookies;
        cookies.reserve(size_t(typeCount));
        for (long i = 0; i < typeCount; ++i) {
            const std::string name = "application/x-morvane-test-" + std::to_string(i);
            cookies.push_back(xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()));
        }
        for (auto cookie : cookies) {
            xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c, cookie, nullptr);
            if (reply)
                offered.push_back(reply->atom);
            std::free(reply);
        }
    }

    if (!takeClipboard(c, clipboard))
        return 3;
    if (mode == Mode::BusyThenSlow)
        std::this_thread::sleep_for(std::chrono::milliseconds(busyMs));
    // The large text's readers: told "taken" when they delete what was written for them.
    std::vector<std::pair<xcb_window_t, xcb_atom_t>> largeReaders;

    std::vector<Transfer> transfers;
    bool asked = false;
    for (;;) {
        // The next byte due decides how long to sleep.
        int timeoutMs = -1;
        const auto now = Clock::now();
        for (Transfer &t : transfers) {
            if (t.waitingForDelete)
                continue;
            if (t.nextByte <= now) {
                const bool done = t.sent >= text.size();
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8, done ? 0 : 1,
                                    text.data() + t.sent);
                xcb_flush(c);
                t.sent += done ? 0 : 1;
                t.waitingForDelete = true;
                if (done)
                    t.requestor = XCB_WINDOW_NONE;
            } else {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.nextByte - now).count();
                timeoutMs = timeoutMs < 0 ? int(left) : std::min(timeoutMs, int(left));
            }
        }
        std::erase_if(transfers, [](const Transfer &t) { return t.requestor == XCB_WINDOW_NONE; });

        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        xcb_generic_event_t *event = xcb_poll_for_event(c);
        if (!event) {
            if (xcb_connection_has_error(c))
                break;
            ::poll(&fd, 1, timeoutMs);
            continue;
        }
        const int type = event->response_type & ~0x80;
        if (type == XCB_SELECTION_CLEAR) {
            std::free(event);
            break; // another program copied: this owner's part is over
        }
        if (type == XCB_PROPERTY_NOTIFY) {
            auto *property = reinterpret_cast<xcb_property_notify_event_t *>(event);
            const auto reader = std::find(largeReaders.begin(), largeReaders.end(),
                                          std::make_pair(property->window, property->atom));
            if (reader != largeReaders.end() && property->state == XCB_PROPERTY_DELETE) {
                largeReaders.erase(reader);
                std::puts("taken");
                std::fflush(stdout);
            }
            for (Transfer &t : transfers) {
                if (t.requestor == property->window && t.property == property->atom &&
                    property->state == XCB_PROPERTY_DELETE && t.waitingForDelete) {
                    t.waitingForDelete = false;
                    t.nextByte = Clock::now() + std::chrono::milliseconds(400);
                }
            }
        }
        if (type == XCB_SELECTION_REQUEST && !asked) {
            asked = true;
            std::puts("asked");
            std::fflush(stdout);
        }
        if (type == XCB_SELECTION_REQUEST && mode != Mode::Hang) {
            auto *request = reinterpret_cast<xcb_selection_request_event_t *>(event);
            const xcb_atom_t property = request->property ? request->property : request->target;
            if (request->target == targets) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32,
                                    uint32_t(offered.size()), offered.data());
                notify(c, request, property);
            } else if (request->target == utf8Text && mode == Mode::ManyTypes) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, utf8Text, 8,
                                    uint32_t(text.size()), text.data());
                notify(c, request, property);
                std::puts("delivered");
                std::fflush(stdout);
            } else if (request->target == utf8Text && mode == Mode::SlowBytes) {
                const uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &eventMask);
                const uint32_t size = uint32_t(text.size());
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, incr, 32, 1, &size);
                transfers.push_back({request->requestor, property, utf8Text, 0, true, {}});
                notify(c, request, property);
            } else if ((request->target == utf8Text || request->target == html) && mode == Mode::BusyThenSlow) {
                std::this_thread::sleep_for(std::chrono::milliseconds(formMs));
                const std::string &form = request->target == html ? htmlText : text;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, request->target, 8,
                                    uint32_t(form.size()), form.data());
                notify(c, request, property);
            } else if (request->target == utf8Text && mode == Mode::Large) {
                // More than one request may carry: appended piece by piece before the answer.
                const uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &eventMask);
                constexpr size_t kPiece = 1 << 20;
                for (size_t at = 0; at < text.size() || at == 0; at += kPiece) {
                    const size_t n = std::min(kPiece, text.size() - at);
                    xcb_change_property(c, at == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND, request->requestor,
                                        property, utf8Text, 8, uint32_t(n), text.data() + at);
                    if (n == 0)
                        break;
                }
                largeReaders.emplace_back(request->requestor, property);
                notify(c, request, property);
            } else if (mode != Mode::ListTypes) {
                notify(c, request, XCB_ATOM_NONE);
            }
        }
        std::free(event);
    }
    xcb_disconnect(c);
    return 0;
}
