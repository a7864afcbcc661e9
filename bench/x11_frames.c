/* Types keys into a window and times what it draws, from the X server's damage reports.
 *   x11_frames WINDOW GAP_MS QUIET_MS KEYSYM...
 *   x11_frames ping WINDOW
 *   x11_frames screen X Y WIDTH HEIGHT QUIET_MS KEYS
 * screen: reads that area of the screen (the root window's pictures, as a user sees them) before
 * and after pressing KEYS (one combination, "ctrl+alt+c"), over and over, until it has not changed
 * for QUIET_MS. The last picture is the window whole. Prints "first MS" (the first picture that
 * differs from the one before the key), "whole MS" (the first that is the last one) and
 * "partial N" (pictures shown between the two: some of the window without the rest), -1 for none.
 * With X11_FRAMES_DUMP=DIR set, each picture goes to DIR as a PPM file named after the key's
 * time and its own.
 * ping: sends the window manager's ping (_NET_WM_PING) to WINDOW again and again and prints
 * each answer's delay in milliseconds, one a line, until stdin closes; a Qt program answers it
 * on its main thread, so a long delay is the main thread held.
 * Waits until WINDOW has drawn nothing for QUIET_MS, then presses each key (XTest) GAP_MS apart.
 * Prints, per key, "echo MS": the first picture drawn after the key and before the next one
 * (-1: none); then "settled MS": the last picture drawn after the last key, once QUIET_MS pass
 * without any. A text cursor's blink (a narrow rectangle) is no picture.
 * Built by the benchmark scripts: cc -O2 x11_frames.c -lX11 -lXext -lXdamage -lXtst */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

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


/* Pictures kept of one showing: each differs from the one before by more than a cursor's blink. */
#define MAX_PICTURES 256

struct picture {
    double at;
    unsigned char *pixels;
};

/* The box around the pixels that differ (width 0: none). */
static int diff_width(const XImage *image, const unsigned char *a, const unsigned char *b, int *height)
{
    int left = image->width, right = -1, top = -1, bottom = -1;
    int bpp = image->bits_per_pixel / 8;
    for (int y = 0; y < image->height; ++y) {
        const unsigned char *ra = a + (size_t)y * image->bytes_per_line;
        const unsigned char *rb = b + (size_t)y * image->bytes_per_line;
        if (memcmp(ra, rb, (size_t)image->width * bpp) == 0)
            continue;
        if (top < 0)
            top = y;
        bottom = y;
        for (int x = 0; x < left; ++x)
            if (memcmp(ra + x * bpp, rb + x * bpp, bpp)) {
                left = x;
                break;
            }
        for (int x = image->width - 1; x > right; --x)
            if (memcmp(ra + x * bpp, rb + x * bpp, bpp)) {
                right = x;
                break;
            }
    }
    if (height)
        *height = top < 0 ? 0 : bottom - top + 1;
    return right < 0 ? 0 : right - left + 1;
}

/* Presses a combination of keys ("ctrl+alt+c"), modifiers first, and lets go in reverse. */
static int press_keys(Display *display, const char *keys)
{
    static const char *aliases[][2] = {{"ctrl", "Control_L"}, {"alt", "Alt_L"}, {"shift", "Shift_L"},
                                       {"super", "Super_L"}};
    KeyCode codes[8];
    int count = 0;
    char copy[128];
    snprintf(copy, sizeof copy, "%s", keys);
    for (char *name = strtok(copy, "+"); name && count < 8; name = strtok(NULL, "+")) {
        for (size_t i = 0; i < sizeof aliases / sizeof aliases[0]; ++i)
            if (strcmp(name, aliases[i][0]) == 0)
                name = (char *)aliases[i][1];
        codes[count] = XKeysymToKeycode(display, XStringToKeysym(name));
        if (!codes[count]) {
            fprintf(stderr, "no key for %s\n", name);
            return 0;
        }
        ++count;
    }
    for (int i = 0; i < count; ++i)
        XTestFakeKeyEvent(display, codes[i], True, CurrentTime);
    for (int i = count - 1; i >= 0; --i)
        XTestFakeKeyEvent(display, codes[i], False, CurrentTime);
    XFlush(display);
    return 1;
}

static int screen_loop(Display *display, int x, int y, int width, int height, double quiet, const char *keys)
{
    if (!XShmQueryExtension(display)) {
        fprintf(stderr, "no MIT-SHM extension\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    XShmSegmentInfo shm = {0};
    XImage *image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    NULL, &shm, width, height);
    size_t size = (size_t)image->bytes_per_line * height;
    shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    shm.shmaddr = image->data = shmat(shm.shmid, NULL, 0);
    shm.readOnly = False;
    XShmAttach(display, &shm);
    XSync(display, False);
    shmctl(shm.shmid, IPC_RMID, NULL);
    Window root = RootWindow(display, screen);

    XShmGetImage(display, root, image, x, y, AllPlanes);
    unsigned char *before = malloc(size);
    memcpy(before, image->data, size);
    struct picture pictures[MAX_PICTURES];
    int count = 0;
    const unsigned char *shown = before;
    if (!press_keys(display, keys))
        return 2;
    double pressed = now_ms();
    double changed = 0;
    for (;;) {
        XShmGetImage(display, root, image, x, y, AllPlanes);
        double at = now_ms();
        if (diff_width(image, shown, (unsigned char *)image->data, NULL) > CURSOR_WIDTH) {
            changed = at;
            if (count < MAX_PICTURES) {
                pictures[count].at = at;
                pictures[count].pixels = malloc(size);
                memcpy(pictures[count].pixels, image->data, size);
                shown = pictures[count++].pixels;
            }
        }
        if ((changed && at - changed > quiet) || at - pressed > GIVE_UP_MS)
            break;
        usleep(200);
    }
    double first = -1, whole = -1;
    int partial = 0;
    if (count) {
        first = pictures[0].at - pressed;
        const unsigned char *last = pictures[count - 1].pixels;
        for (int i = 0; i < count; ++i) {
            if (diff_width(image, last, pictures[i].pixels, NULL) <= CURSOR_WIDTH) {
                whole = pictures[i].at - pressed;
                break;
            }
            ++partial;
        }
    }
    /* To look at them: each picture kept, as a PPM file named after its time. */
    const char *dump = getenv("X11_FRAMES_DUMP");
    for (int i = 0; dump && i < count && image->bits_per_pixel == 32; ++i) {
        char path[512];
        snprintf(path, sizeof path, "%s/%.0f-%07.1f.ppm", dump, pressed, pictures[i].at - pressed);
        FILE *f = fopen(path, "wb");
        if (!f)
            break;
        fprintf(f, "P6 %d %d 255\n", width, height);
        for (int p = 0; p < width * height; ++p) {
            const unsigned char *bgrx = pictures[i].pixels + (size_t)(p / width) * image->bytes_per_line + (p % width) * 4;
            const unsigned char rgb[3] = {bgrx[2], bgrx[1], bgrx[0]};
            fwrite(rgb, 1, 3, f);
        }
        fclose(f);
    }
    printf("first %.1f\nwhole %.1f\npartial %d\n", first, whole, partial);
    fflush(stdout);
    XShmDetach(display, &shm);
    shmdt(shm.shmaddr);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 8 && strcmp(argv[1], "screen") == 0) {
        Display *display = XOpenDisplay(NULL);
        if (!display)
            return 1;
        return screen_loop(display, atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atof(argv[6]),
                           argv[7]);
    }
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
