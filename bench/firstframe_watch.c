// firstframe_watch: starts a program on the X display and reports when its window became viewable
// and when that window first showed a drawn frame (its pixels no longer all one colour), in seconds
// since the program was started; then ends the program.
//
//   firstframe_watch TIMEOUT_SECONDS LOG PROGRAM [ARGS...]
//
// The program's output goes to LOG.
// Prints "viewable FIRST_FRAME" (seconds, or "-" for what did not happen before the timeout). The
// watch is the first top-level window of at least 100 x 100 pixels mapped after the start (run it
// on a display where nothing else starts meanwhile). The window's pixels are read every 2 ms.
// Built by bench/firstframe: cc -O2 firstframe_watch.c -lX11.
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int ignoreErrors(Display* display, XErrorEvent* error) {
    (void)display;
    (void)error;
    return 0;
}

// Whether the window shows more than one colour; -1 when its pixels cannot be read (yet).
static int drawn(Display* display, Window window) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable || a.width <= 0 || a.height <= 0)
        return -1;
    // Only the part on the screen can be read (a window may reach past its edge).
    int rx, ry;
    Window child;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &rx, &ry, &child)) return -1;
    const int x0 = rx < 0 ? -rx : 0, y0 = ry < 0 ? -ry : 0;
    const int sw = DisplayWidth(display, DefaultScreen(display)), sh = DisplayHeight(display, DefaultScreen(display));
    const int x1 = rx + a.width > sw ? sw - rx : a.width, y1 = ry + a.height > sh ? sh - ry : a.height;
    if (x1 <= x0 || y1 <= y0) return -1;
    XImage* image =
        XGetImage(display, window, x0, y0, (unsigned)(x1 - x0), (unsigned)(y1 - y0), AllPlanes, ZPixmap);
    if (!image) return -1;
    const unsigned long first = XGetPixel(image, 0, 0);
    int varied = 0;
    for (int y = 0; y < image->height && !varied; ++y)
        for (int x = 0; x < image->width; ++x)
            if (XGetPixel(image, x, y) != first) {
                varied = 1;
                break;
            }
    XDestroyImage(image);
    return varied;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: firstframe_watch TIMEOUT_SECONDS LOG PROGRAM [ARGS...]\n");
        return 2;
    }
    const double timeout = atof(argv[1]);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "firstframe_watch: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const double start = now();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(ConnectionNumber(display));
        if (!freopen(argv[2], "a", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
        execvp(argv[3], argv + 3);
        _exit(127);
    }

    Window window = None;
    double viewable = -1, frame = -1;
    int exited = 0;
    while (now() - start < timeout && frame < 0) {
        if (waitpid(child, NULL, WNOHANG) == child) {
            exited = 1;
            break;
        }
        while (window == None && XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type != MapNotify || e.xmap.event != root || e.xmap.override_redirect) continue;
            XWindowAttributes a;
            if (XGetWindowAttributes(display, e.xmap.window, &a) && a.width >= 100 && a.height >= 100) {
                window = e.xmap.window;
                viewable = now() - start;
            }
        }
        if (window != None && drawn(display, window) == 1) frame = now() - start;
        if (frame < 0) usleep(2000);
    }
    if (!exited) {
        kill(child, SIGTERM);
        int i = 0;
        while (i < 300 && waitpid(child, NULL, WNOHANG) == 0) {
            usleep(10000);
            ++i;
        }
        if (i == 300) {
            kill(child, SIGKILL);
            waitpid(child, NULL, 0);
        }
    }
    char a[32] = "-", b[32] = "-";
    if (viewable >= 0) snprintf(a, sizeof a, "%.3f", viewable);
    if (frame >= 0) snprintf(b, sizeof b, "%.3f", frame);
    printf("%s %s\n", a, b);
    XCloseDisplay(display);
    return 0;
}
