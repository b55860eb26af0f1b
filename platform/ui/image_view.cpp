#include "platform/ui/image_view.h"

#include <algorithm>
#include <cmath>

namespace ui {

ImageView::ImageView() { interaction_ = false; }

ImageView::ImageView(const Rect& frame) : View(frame) { interaction_ = false; }

ImageView::ImageView(std::shared_ptr<Image> image) : image_(std::move(image)) {
    interaction_ = false;
    Size s = image_ ? image_->size() : Size{};
    setFrame({0, 0, s.width, s.height});
}

void ImageView::setImage(std::shared_ptr<Image> image) {
    if (image == image_) return;
    // Where the old picture drew and where the new one draws (a picture may reach beyond the bounds).
    setNeedsDisplay();
    image_ = std::move(image);
    setNeedsDisplay();
}

void ImageView::setContentMode(ContentMode mode) {
    if (mode == mode_) return;
    setNeedsDisplay();
    mode_ = mode;
    setNeedsDisplay();
}

void ImageView::sizeToFit() {
    Size s = image_ ? image_->size() : Size{};
    setBounds({bounds().x(), bounds().y(), s.width, s.height});
}

Rect ImageView::imageRect() const {
    return imageRectIn(bounds());
}

bool ImageView::contentStaysPutWhenFramed(const Rect& from, const Rect& to) const {
    if (!image_) return true;
    // The picture's place in the superview for each frame (bounds keep their origin). Places that
    // differ only by the rounding of the sums that found them count as the same.
    const Rect& b = bounds();
    const Rect p = imageRectIn({b.x(), b.y(), from.width(), from.height()}).offset(from.x() - b.x(), from.y() - b.y());
    const Rect q = imageRectIn({b.x(), b.y(), to.width(), to.height()}).offset(to.x() - b.x(), to.y() - b.y());
    auto same = [](double u, double v) { return std::fabs(u - v) <= 1e-9; };
    return same(p.x(), q.x()) && same(p.y(), q.y()) && same(p.width(), q.width()) && same(p.height(), q.height());
}

Rect ImageView::imageRectIn(const Rect& b) const {
    if (!image_) return {};
    Size s = image_->size();
    switch (mode_) {
        case ContentMode::ScaleToFill: return b;
        case ContentMode::ScaleAspectFit: {
            if (s.width <= 0 || s.height <= 0) return {};
            double k = std::min(b.width() / s.width, b.height() / s.height);
            double w = s.width * k, h = s.height * k;
            return {b.x() + (b.width() - w) / 2, b.y() + (b.height() - h) / 2, w, h};
        }
        case ContentMode::Center:
            return {b.x() + (b.width() - s.width) / 2, b.y() + (b.height() - s.height) / 2, s.width, s.height};
        case ContentMode::Bottom:
            return {b.x() + (b.width() - s.width) / 2, b.maxY() - s.height, s.width, s.height};
        case ContentMode::Top: return {b.x() + (b.width() - s.width) / 2, b.y(), s.width, s.height};
    }
    return b;
}

Rect ImageView::drawingExtent() const {
    return image_ ? bounds().unionWith(imageRect()) : bounds();
}

Rect ImageView::placedInView(Rect o) const {
    const Rect ir = imageRect();
    const Size s = image_->size();
    if (o.isZero() || s.width <= 0 || s.height <= 0) return {};
    // A filter blends each drawn point from the picture's pixels around it: the outermost ones reach
    // one picture pixel further, however large a pixel becomes on the screen. A picture shrunk
    // below 0.6 screen pixels a pixel (on a screen of one pixel a point or more) is drawn from a
    // half-size copy with a wider filter: four.
    const double kx = ir.width() / s.width, ky = ir.height() / s.height;
    const double px = (std::min(kx, ky) / image_->scale() >= 0.6 ? 1 : 4) / image_->scale();
    o = o.inset(-px, -px).intersection(Rect(0, 0, s.width, s.height));
    return Rect(ir.x() + o.x() * kx, ir.y() + o.y() * ky, o.width() * kx, o.height() * ky);
}

Rect ImageView::paintedExtent() const {
    Rect ext = backgroundColor().isClear() ? Rect() : bounds();
    if (!image_) return ext;
    const Rect placed = placedInView(image_->opaqueRect());
    return placed.isZero() ? ext : ext.unionWith(placed);
}

std::vector<Rect> ImageView::paintedParts() const {
    if (!image_ || !backgroundColor().isClear()) return View::paintedParts();
    std::vector<Rect> parts;
    for (const Rect& strip : image_->opaqueStrips()) {
        const Rect placed = placedInView(strip);
        if (!placed.isEmpty()) parts.push_back(placed);
    }
    return parts;
}

void ImageView::drawContent(cairo_t* cr) {
    if (!image_) return;
    // While it turns, a picture is drawn with filtered edges: the frames of a turn go by at 60 a
    // second, and its last frame, drawn at rest, cuts the edges exactly again (a still screen is
    // the same picture either way).
    image_->draw(cr, imageRect(), 1.0, turning() ? Image::Edges::Filtered : Image::Edges::Cut);
}

void ImageView::describe(platform::ValueMap& out) const {
    if (image_) out["image"] = image_->name();
    out["contentMode"] = static_cast<int>(mode_);
}

}  // namespace ui
