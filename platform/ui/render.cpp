/*
 * Paints a view tree into a cairo image surface, either whole or limited to damaged areas, and
 * hands the result on as a picture or a PNG. The surface is the renderer's own bitmap or one given
 * to drawInto; in both cases the renderer holds one reference and drops it when switching or
 * ending. A damage render builds on the pixels already there, so a whole render has to come first
 * on a new surface. Views draw in points, and the scale set on the context turns these into
 * pixels.
 */
#include "platform/ui/render.h"

#include <cmath>

#include "platform/ui/animation.h"

namespace ui {

// A scale of zero or less counts as 1. Sides are rounded to the nearest pixel and are at least 1:
// 101 points at 1.25 are 126.25, so 126 pixels.
Renderer::Renderer(Size size, double scale) : size_(size), scale_(scale > 0 ? scale : 1.0) {
    int w = std::max(1, static_cast<int>(std::lround(size.width * scale_)));
    int h = std::max(1, static_cast<int>(std::lround(size.height * scale_)));
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
}

Renderer::~Renderer() { cairo_surface_destroy(surface_); }

void Renderer::drawInto(cairo_surface_t* target) {
    cairo_surface_destroy(surface_);
    if (target) {
        surface_ = cairo_surface_reference(target);
        return;
    }
    int w = std::max(1, static_cast<int>(std::lround(size_.width * scale_)));
    int h = std::max(1, static_cast<int>(std::lround(size_.height * scale_)));
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
}

void Renderer::render(View& root, const Color& background) {
    FrameMoment moment;
    View::ExtentMemo memo;
    cairo_t* cr = cairo_create(surface_);
    // SOURCE replaces the old pixels, alpha included. With OVER, a translucent or clear background
    // would let the last frame show through. The views themselves need OVER to blend.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, background.r, background.g, background.b, background.a);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_scale(cr, scale_, scale_);
    root.render(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
}

std::vector<PixelRect> Renderer::render(View& root, const std::vector<Rect>& damage, const Color& background) {
    // Taken from the surface itself, since the limits must be those of the bitmap actually drawn
    // into.
    const int width = cairo_image_surface_get_width(surface_), height = cairo_image_surface_get_height(surface_);
    std::vector<PixelRect> pixels;
    for (const Rect& r : damage) {
        // Whole pixels, so the edges of the repainted area are not blended with the old frame.
        Rect p = Rect(r.x() * scale_, r.y() * scale_, r.width() * scale_, r.height() * scale_).integral();
        p = p.intersection(Rect(0, 0, width, height));
        if (p.isZero()) continue;
        pixels.push_back({static_cast<int>(p.x()), static_cast<int>(p.y()), static_cast<int>(p.width()),
                          static_cast<int>(p.height())});
    }
    // No damage touches the bitmap, so the frame stays as it is and the view tree is not drawn.
    if (pixels.empty()) return pixels;
    FrameMoment moment;
    View::ExtentMemo memo;
    cairo_t* cr = cairo_create(surface_);
    // The rectangles are in pixels, so they go in before the scale is set. Together they form one
    // clip, and overlapping ones still count as inside it.
    for (const PixelRect& p : pixels) cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, background.r, background.g, background.b, background.a);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_scale(cr, scale_, scale_);
    root.render(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
    return pixels;
}

std::shared_ptr<Image> Renderer::snapshot() const {
    int w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(copy);
    // Copied pixel for pixel, so frames rendered later do not alter the picture.
    cairo_set_source_surface(cr, surface_, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    return Image::fromSurface(copy, scale_, "snapshot");
}

bool Renderer::writePNG(const std::filesystem::path& path) const {
    // False when cairo reports any error, such as a path that cannot be written.
    return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::shared_ptr<Image> renderToImage(View& root, Size size, double scale, const Color& background) {
    Renderer r(size, scale);
    r.render(root, background);
    // The snapshot has pixels of its own and so outlives the local renderer.
    return r.snapshot();
}

}  // namespace ui
