// Kept apart from the shell: the X11 headers SDL_syswm.h brings in define names (Window, None,
// Status...) that must not reach the rest of the code.
#include "app/window_present.h"

#include <SDL2/SDL_syswm.h>

#include <cstdlib>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xutil.h>
#endif

namespace app {

#if defined(SDL_VIDEO_DRIVER_X11)

struct WindowPresenter::X {
    Display* display = nullptr;
    ::Window window = 0;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;
    // An image header over the surface's pixels (Xlib does not own them).
    XImage* image = nullptr;
    const void* pixels = nullptr;
    int width = 0, height = 0, pitch = 0;
    Uint32 format = 0;

    void dropImage() {
        if (!image) return;
        image->data = nullptr;  // the pixels are the surface's
        XDestroyImage(image);
        image = nullptr;
        pixels = nullptr;
    }
    ~X() {
        dropImage();
        if (gc) XFreeGC(display, gc);
    }
};

std::unique_ptr<WindowPresenter> WindowPresenter::forWindow(SDL_Window* window) {
    if (!window) return nullptr;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display ||
        !info.info.x11.window)
        return nullptr;
    auto x = std::make_unique<X>();
    x->display = info.info.x11.display;
    x->window = info.info.x11.window;
    // The one round trip: the visual and depth the window was made with (those of SDL's framebuffer).
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x->display, x->window, &attributes) || !attributes.visual) return nullptr;
    if (attributes.visual->c_class != TrueColor && attributes.visual->c_class != DirectColor) return nullptr;
    x->visual = attributes.visual;
    x->depth = attributes.depth;
    x->gc = XCreateGC(x->display, x->window, 0, nullptr);
    if (!x->gc) return nullptr;
    return std::unique_ptr<WindowPresenter>(new WindowPresenter(std::move(x)));
}

bool WindowPresenter::adopt(SDL_Surface* surface) {
    X& x = *x_;
    if (!surface || !surface->pixels || !surface->format || surface->w <= 0 || surface->h <= 0) return false;
    if (x.image && x.pixels == surface->pixels && x.width == surface->w && x.height == surface->h &&
        x.pitch == surface->pitch && x.format == surface->format->format)
        return true;
    // A new or resized window surface: a new header, after checking the pixels are in the form the
    // window's visual takes.
    x.dropImage();
    const SDL_PixelFormat& f = *surface->format;
    if (SDL_ISPIXELFORMAT_INDEXED(f.format) || f.Rmask != x.visual->red_mask || f.Gmask != x.visual->green_mask ||
        f.Bmask != x.visual->blue_mask)
        return false;
    XImage* image = XCreateImage(x.display, x.visual, static_cast<unsigned>(x.depth), ZPixmap, 0,
                                 static_cast<char*>(surface->pixels), static_cast<unsigned>(surface->w),
                                 static_cast<unsigned>(surface->h), 32, surface->pitch);
    if (!image) return false;
    if (image->bits_per_pixel != f.BytesPerPixel * 8 || image->bytes_per_line != surface->pitch) {
        image->data = nullptr;
        XDestroyImage(image);
        return false;
    }
    // The surface holds pixels in this machine's byte order; Xlib swaps them for a server of the
    // other order.
    image->byte_order = SDL_BYTEORDER == SDL_BIG_ENDIAN ? MSBFirst : LSBFirst;
    x.image = image;
    x.pixels = surface->pixels;
    x.width = surface->w;
    x.height = surface->h;
    x.pitch = surface->pitch;
    x.format = f.format;
    return true;
}

bool WindowPresenter::present(SDL_Surface* surface, const SDL_Rect* rects, int count) {
    if (!adopt(surface)) return false;
    X& x = *x_;
    const SDL_Rect whole{0, 0, surface->w, surface->h};
    for (int i = 0; i < count; ++i) {
        SDL_Rect r;
        if (!SDL_IntersectRect(&rects[i], &whole, &r)) continue;
        XPutImage(x.display, x.window, x.gc, x.image, r.x, r.y, r.x, r.y, static_cast<unsigned>(r.w),
                  static_cast<unsigned>(r.h));
        ++rectanglesSent_;
    }
    XFlush(x.display);
    return true;
}

bool WindowPresenter::presentAll(SDL_Surface* surface) {
    if (!surface) return false;
    const SDL_Rect whole{0, 0, surface->w, surface->h};
    return present(surface, &whole, 1);
}

#else

struct WindowPresenter::X {};

std::unique_ptr<WindowPresenter> WindowPresenter::forWindow(SDL_Window*) { return nullptr; }
bool WindowPresenter::adopt(SDL_Surface*) { return false; }
bool WindowPresenter::present(SDL_Surface*, const SDL_Rect*, int) { return false; }
bool WindowPresenter::presentAll(SDL_Surface*) { return false; }

#endif

WindowPresenter::OpeningDisplay::OpeningDisplay() {
    // In KiB; Xlib's own default is 16.
    if (!std::getenv("XLIBBUFFERSIZE")) set_ = setenv("XLIBBUFFERSIZE", "256", 0) == 0;
}

WindowPresenter::OpeningDisplay::~OpeningDisplay() {
    if (set_) unsetenv("XLIBBUFFERSIZE");
}

WindowPresenter::WindowPresenter(std::unique_ptr<X> x) : x_(std::move(x)) {}

WindowPresenter::~WindowPresenter() = default;

}  // namespace app
