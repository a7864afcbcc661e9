// A sound clipboard owner offering several forms at once, as browsers, GTK programs and file
// managers do (xclip offers one):
//   clipboard_owner [--delay-ms N] [--late-ms N] [--types-delay-ms N] [--silent TYPE] TYPE FILE ...
// Takes the CLIPBOARD, lists the types in TARGETS in the order given and answers each with
// the bytes of its file (the type's own atom as the property type). Prints "ready" once it
// owns the selection; runs until killed (its copy is then gone) or until another program
// copies. With --delay-ms, it is a program on a busy machine: it lists its types at once but
// takes N ms over each form asked for, prints "asked" at the first such request and
// "delivered" once the server has each answer. With --types-delay-ms it takes N ms to list its
// types. With --late-ms, it makes each form on another thread: it answers TARGETS and every
// other request at once, and each form N ms after it was asked for ("asked" and "delivered" as
// above). With --silent, TYPE is listed too but a request for it is never answered.
#include "xcb_selection_owner.h"

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct Form {
    xcb_atom_t atom = XCB_ATOM_NONE;
    std::string bytes;
};

// A form's bytes into the requestor's property, in pieces a request can carry.
void writeForm(xcb_connection_t *c, const xcb_selection_request_event_t &request, xcb_atom_t property, const Form &form)
{
    constexpr size_t kPiece = 4 << 20;
    size_t at = 0;
    do {
        const size_t n = std::min(kPiece, form.bytes.size() - at);
        xcb_change_property(c, at == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND, request.requestor, property,
                            form.atom, 8, uint32_t(n), form.bytes.data() + at);
        at += n;
    } while (at < form.bytes.size());
}

} // namespace

int main(int argc, char **argv)
{
    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c))
        return 2;
    std::vector<Form> forms;
    int first = 1;
    long delayMs = 0;
    long lateMs = 0;
    long typesDelayMs = 0;
    xcb_atom_t silent = XCB_ATOM_NONE;
    while (first + 1 < argc && std::strncmp(argv[first], "--", 2) == 0) {
        if (std::strcmp(argv[first], "--delay-ms") == 0)
            delayMs = std::atol(argv[first + 1]);
        else if (std::strcmp(argv[first], "--late-ms") == 0)
            lateMs = std::atol(argv[first + 1]);
        else if (std::strcmp(argv[first], "--types-delay-ms") == 0)
            typesDelayMs = std::atol(argv[first + 1]);
        else if (std::strcmp(argv[first], "--silent") == 0)
            silent = internAtom(c, argv[first + 1]);
        else
            return 4;
        first += 2;
    }
    if ((argc - first) % 2 != 0)
        return 4;
    for (int i = first; i + 1 < argc; i += 2) {
        std::ifstream file(argv[i + 1], std::ios::binary);
        if (!file)
            return 4;
        // In one read: character by character, 20 MB of forms took a tenth of a second before
        // the copy was even made, and the benchmarks timed it as the copy's.
        std::ostringstream bytes;
        bytes << file.rdbuf();
        forms.push_back({internAtom(c, argv[i]), std::move(bytes).str()});
    }
    const xcb_atom_t clipboard = internAtom(c, "CLIPBOARD");
    const xcb_atom_t targets = internAtom(c, "TARGETS");
    std::vector<xcb_atom_t> offered{targets};
    if (silent != XCB_ATOM_NONE)
        offered.push_back(silent);
    for (const Form &form : forms)
        offered.push_back(form.atom);

    if (!takeClipboard(c, clipboard))
        return 3;

    bool asked = false;
    auto answer = [&](const xcb_selection_request_event_t &request) {
        const xcb_atom_t property = request.property ? request.property : request.target;
        xcb_atom_t answered = XCB_ATOM_NONE;
        if (request.target == targets) {
            std::this_thread::sleep_for(std::chrono::milliseconds(typesDelayMs));
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                uint32_t(offered.size()), offered.data());
            answered = property;
        } else {
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            for (const Form &form : forms) {
                if (form.atom == request.target) {
                    writeForm(c, request, property, form);
                    answered = property;
                    break;
                }
            }
        }
        notify(c, &request, answered);
        if ((delayMs > 0 || lateMs > 0) && request.target != targets) {
            // Once the server has the answer: a program that copies after this line comes
            // after it.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::printf("delivered\n");
            std::fflush(stdout);
        }
    };
    // Forms being made, answered when they are due.
    std::vector<std::pair<Clock::time_point, xcb_selection_request_event_t>> late;
    for (;;) {
        const auto now = Clock::now();
        for (auto it = late.begin(); it != late.end();) {
            if (it->first > now) {
                ++it;
                continue;
            }
            answer(it->second);
            it = late.erase(it);
        }
        xcb_generic_event_t *event = xcb_poll_for_event(c);
        if (!event) {
            if (xcb_connection_has_error(c))
                break;
            int timeoutMs = -1;
            if (!late.empty()) {
                const auto due = std::min_element(late.begin(), late.end(), [](const auto &a, const auto &b) {
                                     return a.first < b.first;
                                 })->first;
                timeoutMs = int(std::max<long long>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
            }
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, timeoutMs);
            continue;
        }
        const int type = event->response_type & ~0x80;
        if (type == XCB_SELECTION_CLEAR) {
            std::free(event);
            break;
        }
        if (type == XCB_SELECTION_REQUEST) {
            const auto request = *reinterpret_cast<xcb_selection_request_event_t *>(event);
            std::free(event);
            if (request.target == silent && silent != XCB_ATOM_NONE)
                continue;
            if (request.target != targets && (delayMs > 0 || lateMs > 0) && !asked) {
                asked = true;
                std::printf("asked\n");
                std::fflush(stdout);
            }
            if (request.target != targets && lateMs > 0)
                late.emplace_back(Clock::now() + std::chrono::milliseconds(lateMs), request);
            else
                answer(request);
            continue;
        }
        std::free(event);
    }
    xcb_disconnect(c);
    return 0;
}
