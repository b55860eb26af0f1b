#pragma once
// Drawing a view tree into a bitmap: what a window shows, and what headless runs write as PNG.
#include <cairo.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace ui {

struct PixelRect {
    int x, y, w, h;
};

// A screen-sized bitmap (`size` in points at `scale` pixels per point), kept between frames.
class Renderer {
public:
    Renderer(Size size, double scale);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Clears to `background`, then draws `root` (whose superview space is the screen).
    void render(View& root, const Color& background = Color::black());
    // The same, within `damage` (points) only: the pixels outside keep the last frame. Answers the
    // repainted pixel rectangles (whole pixels, within the bitmap), for presenting just them.
    std::vector<PixelRect> render(View& root, const std::vector<Rect>& damage, const Color& background);
    cairo_surface_t* surface() const { return surface_; }
    // Draws from now on into `target` (an image surface of the renderer's pixel size, such as one
    // made over a window's own pixels; RGB24 when they are opaque), instead of its bitmap; nullptr
    // gives it a bitmap of its own again. The renderer keeps a reference. Nothing of the last frame
    // is carried over: the next frame must be whole.
    void drawInto(cairo_surface_t* target);
    Size size() const { return size_; }
    double scale() const { return scale_; }
    // A copy of the last frame as a picture (at the renderer's scale).
    std::shared_ptr<Image> snapshot() const;
    bool writePNG(const std::filesystem::path& path) const;

private:
    Size size_;
    double scale_;
    cairo_surface_t* surface_;
};

// One frame of `root` on a fresh bitmap.
std::shared_ptr<Image> renderToImage(View& root, Size size, double scale, const Color& background = Color::clear());

}  // namespace ui
