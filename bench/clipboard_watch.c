/* Watches who owns CLIPBOARD and whether the owner answers.
 *   clipboard_watch
 * Prints "ready" once it listens, then for every change of owner "owner WINDOW MS" (WINDOW in
 * hex, 0 when nobody owns it), and after a new owner "answered MS" once that owner has listed
 * its types. MS is CLOCK_MONOTONIC in milliseconds, the clock Python's time.monotonic() reads.
 * Runs until stdin closes.
 * Built by the benchmark scripts: cc -O2 clipboard_watch.c -lX11 -lXfixes */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

int main(void)
{
    Display *display = XOpenDisplay(NULL);
    if (!display)
        return 2;
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base))
        return 3;
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    Atom targets = XInternAtom(display, "TARGETS", False);
    Atom property = XInternAtom(display, "CLIPBOARD_WATCH", False);
    Window root = DefaultRootWindow(display);
    Window window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(display, root, clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);

    struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == event_base + XFixesSelectionNotify) {
                const XFixesSelectionNotifyEvent *notify = (const XFixesSelectionNotifyEvent *)&event;
                printf("owner %lx %.1f\n", (unsigned long)notify->owner, now_ms());
                fflush(stdout);
                if (notify->owner != None)
                    XConvertSelection(display, clipboard, targets, property, window, CurrentTime);
                XFlush(display);
            } else if (event.type == SelectionNotify && event.xselection.property != None) {
                printf("answered %.1f\n", now_ms());
                fflush(stdout);
                XDeleteProperty(display, window, property);
                XFlush(display);
            }
        }
        if (poll(fds, 2, -1) < 0)
            return 4;
        if (fds[1].revents) {
            char buffer[64];
            if (read(0, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    XCloseDisplay(display);
    return 0;
}
