/* Types keys into a window and times what it draws, from the X server's damage reports.
 *   x11_frames WINDOW GAP_MS QUIET_MS KEYSYM...
 *   x11_frames ping WINDOW
 * ping: sends the window manager's ping (_NET_WM_PING) to WINDOW again and again and prints
 * each answer's delay in milliseconds, one a line, until stdin closes; a Qt program answers it
 * on its main thread, so a long delay is the main thread held.
 * Waits until WINDOW has drawn nothing for QUIET_MS, then presses each key (XTest) GAP_MS apart.
 * Prints, per key, "echo MS": the first picture drawn after the key and before the next one
 * (-1: none); then "settled MS": the last picture drawn after the last key, once QUIET_MS pass
 * without any. A text cursor's blink (a narrow rectangle) is no picture.
 * Built by the benchmark scripts: cc -O2 x11_frames.c -lX11 -lXdamage -lXtst */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Qt redraws a blinking cursor as a rectangle a few pixels wide. */
#define CURSOR_WIDTH 16
#define GIVE_UP_MS 15000.0

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static int damage_event;

static int stdin_closed(void)
{
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    char buffer[64];
    return read(0, buffer, sizeof buffer) <= 0;
}

/* The answer comes back to the root window, to those who select its structure events. */
static int ping_loop(Display *display, Window target)
{
    Window root = DefaultRootWindow(display);
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    XSelectInput(display, root, StructureNotifyMask);
    XSync(display, False);
    for (long serial = 1; !stdin_closed(); ++serial) {
        XEvent event = {0};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long)ping;
        event.xclient.data.l[1] = serial;
        event.xclient.data.l[2] = (long)target;
        XSendEvent(display, target, False, NoEventMask, &event);
        XFlush(display);
        double sent = now_ms();
        int answered = 0;
        while (!answered && now_ms() - sent < GIVE_UP_MS) {
            while (XPending(display)) {
                XEvent reply;
                XNextEvent(display, &reply);
                if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                    (Atom)reply.xclient.data.l[0] == ping && reply.xclient.data.l[1] == serial)
                    answered = 1;
            }
            if (!answered) {
                struct pollfd p = {ConnectionNumber(display), POLLIN, 0};
                poll(&p, 1, 1);
            }
        }
        printf("%.1f\n", now_ms() - sent);
        fflush(stdout);
        usleep(2000);
    }
    return 0;
}

/* Reads every event that arrives until `until` (ms); returns the time of the last picture
 * drawn (0: none) and keeps the first in *first when it is 0. */
static double drain(Display *display, double until, double *first)
{
    double last = 0;
    int fd = ConnectionNumber(display);
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != damage_event + XDamageNotify)
                continue;
            XDamageNotifyEvent *damage = (XDamageNotifyEvent *)&event;
            if (getenv("X11_FRAMES_DEBUG"))
                fprintf(stderr, "%.1f %dx%d+%d+%d\n", now_ms(), damage->area.width, damage->area.height,
                        damage->area.x, damage->area.y);
            if (damage->area.width <= CURSOR_WIDTH)
                continue;
            last = now_ms();
            if (first && *first == 0)
                *first = last;
        }
        double left = until - now_ms();
        if (left <= 0)
            return last;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, left < 1 ? 1 : (int)left);
    }
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "ping") == 0) {
        Display *display = XOpenDisplay(NULL);
        if (!display)
            return 1;
        return ping_loop(display, (Window)strtoul(argv[2], NULL, 0));
    }
    if (argc < 5) {
        fprintf(stderr, "usage: x11_frames WINDOW GAP_MS QUIET_MS KEYSYM...\n");
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    int error_base;
    if (!XDamageQueryExtension(display, &damage_event, &error_base)) {
        fprintf(stderr, "no DAMAGE extension\n");
        return 1;
    }
    Window window = (Window)strtoul(argv[1], NULL, 0);
    double gap = atof(argv[2]);
    double quiet = atof(argv[3]);
    XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);

    double start = now_ms();
    for (;;) {
        double at = now_ms();
        double last = drain(display, at + quiet, NULL);
        if (last == 0 || now_ms() - start > GIVE_UP_MS)
            break;
    }

    int keys = argc - 4;
    double last_key = 0;
    for (int i = 0; i < keys; ++i) {
        KeySym sym = XStringToKeysym(argv[4 + i]);
        KeyCode code = XKeysymToKeycode(display, sym);
        if (!code) {
            fprintf(stderr, "no key for %s\n", argv[4 + i]);
            return 2;
        }
        last_key = now_ms();
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XFlush(display);
        double first = 0;
        if (i + 1 < keys) {
            drain(display, last_key + gap, &first);
            printf("echo %.1f\n", first ? first - last_key : -1.0);
            continue;
        }
        /* A program that draws nothing for a while after the key is still at work. */
        double settled = 0;
        for (;;) {
            double last = drain(display, now_ms() + quiet, &first);
            if (last != 0)
                settled = last;
            else if (first != 0)
                break;
            if (now_ms() - last_key > GIVE_UP_MS)
                break;
        }
        printf("echo %.1f\n", first ? first - last_key : -1.0);
        printf("settled %.1f\n", settled ? settled - last_key : -1.0);
    }
    fflush(stdout);
    XCloseDisplay(display);
    return 0;
}
