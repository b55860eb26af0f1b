#pragma once
// Presenting the window surface on an X11 display without a round trip per frame. SDL sends each
// rectangle of its window framebuffer to the server and then waits for the server to answer
// (XSync): every frame costs a sleep and a wake-up of the main thread. Here the same pixels (SDL's
// window surface is SDL's framebuffer for the window's visual) go out with XPutImage, which copies
// them into the request, so the surface can be drawn into again at once; XFlush sends the requests
// and nothing waits for the server.
#include <SDL2/SDL.h>

#include <memory>

namespace app {

class WindowPresenter {
public:
    // Held while SDL opens the display. Xlib writes its requests when its buffer fills and when
    // flushed; the connection's buffer is made large enough for a frame of a moving needle (its
    // rectangles' pixels go out in one write, not two or more). Xlib reads the size from
    // XLIBBUFFERSIZE when it connects: the variable is set meanwhile and removed afterwards, so
    // programs started later do not inherit it. One set by the user is kept.
    class OpeningDisplay {
    public:
        OpeningDisplay();
        ~OpeningDisplay();
        OpeningDisplay(const OpeningDisplay&) = delete;
        OpeningDisplay& operator=(const OpeningDisplay&) = delete;

    private:
        bool set_ = false;
    };
    // nullptr when the window is not on an X11 display or its visual is not one this can draw
    // (the caller then presents through SDL).
    static std::unique_ptr<WindowPresenter> forWindow(SDL_Window* window);
    ~WindowPresenter();
    WindowPresenter(const WindowPresenter&) = delete;
    WindowPresenter& operator=(const WindowPresenter&) = delete;

    // Sends `count` rectangles (pixels; clipped to the surface) of `surface`, the window's surface,
    // to the window and flushes them to the server. False, having sent nothing, when the surface's
    // pixels are not in the window visual's format (the caller then presents through SDL).
    bool present(SDL_Surface* surface, const SDL_Rect* rects, int count);
    // The same for the whole surface.
    bool presentAll(SDL_Surface* surface);

    // Requests sent so far (one per rectangle); for tests and benchmarks.
    unsigned long long rectanglesSent() const { return rectanglesSent_; }

private:
    struct X;
    explicit WindowPresenter(std::unique_ptr<X> x);
    // Points the image at the surface's pixels; false when their format does not fit the window.
    bool adopt(SDL_Surface* surface);
    std::unique_ptr<X> x_;
    unsigned long long rectanglesSent_ = 0;
};

}  // namespace app
