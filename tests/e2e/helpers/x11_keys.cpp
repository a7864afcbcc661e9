// X11 helper for the end-to-end tests.
//   x11_keys grab         holds Super+Shift+X (as another program would) until stdin closes
//   x11_keys latency N    presses Super+Shift+C N times and prints, for each, the milliseconds
//                         from the press to the next window mapped on screen; each shown window
//                         is closed again by a second press before the next round
//   x11_keys ping WINDOW  sends the window manager's ping (_NET_WM_PING) to WINDOW again and
//                         again and prints each answer's delay in milliseconds, one a line,
//                         until stdin closes; the program answers it on its main thread
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

void pressCombo(Display *display, const std::vector<KeySym> &keys)
{
    for (KeySym k : keys)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, k), True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, CurrentTime);
    XFlush(display);
}

bool waitFor(Display *display, int type, double timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::microseconds(long(timeoutMs * 1000));
    while (Clock::now() < deadline) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == type)
                return true;
        }
        usleep(200);
    }
    return false;
}

bool stdinClosed()
{
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0)
        return false;
    char buffer[64];
    return read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

// The answer comes back to the root window for those selecting its structure events (as the
// window manager receives it).
int pingLoop(Display *display, Window root, Window target)
{
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    XSelectInput(display, root, StructureNotifyMask);
    XSync(display, False);
    for (long serial = 1; !stdinClosed(); ++serial) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(ping);
        event.xclient.data.l[1] = serial;
        event.xclient.data.l[2] = long(target);
        XSendEvent(display, target, False, NoEventMask, &event);
        XFlush(display);
        const auto start = Clock::now();
        bool answered = false;
        while (!answered && Clock::now() - start < std::chrono::seconds(30)) {
            while (XPending(display)) {
                XEvent reply;
                XNextEvent(display, &reply);
                if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                    Atom(reply.xclient.data.l[0]) == ping && reply.xclient.data.l[1] == serial)
                    answered = true;
            }
            if (!answered)
                usleep(200);
        }
        std::printf("%.1f\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::fflush(stdout);
        usleep(5000);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    if (argc >= 2 && std::strcmp(argv[1], "grab") == 0) {
        const KeyCode x = XKeysymToKeycode(display, XK_x);
        XGrabKey(display, x, ShiftMask | Mod4Mask, root, True, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        std::printf("grabbed\n");
        std::fflush(stdout);
        char buffer[64];
        while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "latency") == 0) {
        const int rounds = std::atoi(argv[2]);
        XSelectInput(display, root, SubstructureNotifyMask);
        XSync(display, False);
        const std::vector<KeySym> combo{XK_Super_L, XK_Shift_L, XK_c};
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            while (XPending(display)) {
                XEvent drop;
                XNextEvent(display, &drop);
            }
            const auto start = Clock::now();
            pressCombo(display, combo);
            if (!waitFor(display, MapNotify, 2000)) {
                std::fprintf(stderr, "no window mapped\n");
                return 2;
            }
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            pressCombo(display, combo);
            if (!waitFor(display, UnmapNotify, 2000) && !waitFor(display, DestroyNotify, 500)) {
                std::fprintf(stderr, "window not closed\n");
                return 3;
            }
            usleep(100000);
        }
        for (double t : times)
            std::printf("%.2f\n", t);
        std::fflush(stdout);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "ping") == 0)
        return pingLoop(display, root, Window(std::strtoul(argv[2], nullptr, 0)));
    std::fprintf(stderr, "usage: x11_keys grab | latency N | ping WINDOW\n");
    return 2;
}
