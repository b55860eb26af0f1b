#pragma once
// Waiting on the display connection itself, to the nanosecond: SDL waits in whole milliseconds, so
// a window whose display is X11 sleeps here instead, on the X connection and a wake-up descriptor,
// with ppoll's nanosecond timeout. Every wait is one sleep, and none of them is a zero-timeout poll.
#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>

namespace app {

class DisplayWait {
public:
    // nullptr when the window is not on an X11 display (the caller then waits through SDL).
    static std::unique_ptr<DisplayWait> forWindow(SDL_Window* window);
    ~DisplayWait();
    DisplayWait(const DisplayWait&) = delete;
    DisplayWait& operator=(const DisplayWait&) = delete;

    // Ends the current or next wait(); any thread.
    void wake();
    // Sleeps until `nanos` have passed (below 0: no limit), the display has input, or wake() was
    // called. Call it only with SDL's event queue drained. True when the display has input to read
    // (events already read by Xlib, or the connection readable): only then do SDL's events need
    // pumping. With `flush` it first sends what Xlib holds for the server (Xlib's flush also reads
    // the connection: a turn that neither read events nor drew has nothing to send; a drawn frame
    // is flushed when it is presented).
    bool wait(std::int64_t nanos, bool flush);

private:
    DisplayWait(void* display, int displayFd, int wakeFd);
    void* display_;
    int displayFd_;
    int wakeFd_;
};

}  // namespace app
