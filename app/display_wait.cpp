// Kept apart from the shell: the X11 headers SDL_syswm.h brings in define names (Window, None,
// Status...) that must not reach the rest of the code.
#include "app/display_wait.h"

#include <SDL2/SDL_syswm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace app {

std::unique_ptr<DisplayWait> DisplayWait::forWindow(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (!window) return nullptr;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display)
        return nullptr;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return nullptr;
    Display* display = info.info.x11.display;
    return std::unique_ptr<DisplayWait>(new DisplayWait(display, ConnectionNumber(display), wakeFd));
#else
    (void)window;
    return nullptr;
#endif
}

DisplayWait::DisplayWait(void* display, int displayFd, int wakeFd)
    : display_(display), displayFd_(displayFd), wakeFd_(wakeFd) {}

DisplayWait::~DisplayWait() { close(wakeFd_); }

void DisplayWait::wake() {
    std::uint64_t one = 1;
    // A full counter already wakes the loop: nothing to add then.
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
}

bool DisplayWait::wait(std::int64_t nanos, bool flush) {
#if defined(SDL_VIDEO_DRIVER_X11)
    // Events Xlib has already read from the connection would not make the descriptor readable.
    auto* display = static_cast<Display*>(display_);
    if (XEventsQueued(display, QueuedAlready) > 0) return true;  // no call into the kernel
    if (flush) XFlush(display);
#else
    (void)flush;
#endif
    pollfd fds[2] = {{displayFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    timespec ts{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
    int n = ppoll(fds, 2, nanos >= 0 ? &ts : nullptr, nullptr);
    if (n > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count;
        ssize_t r = read(wakeFd_, &count, sizeof count);
        (void)r;
    }
    // An error or hang-up on the connection is for SDL to see too.
    return n < 0 || (n > 0 && fds[0].revents != 0);
}

}  // namespace app
