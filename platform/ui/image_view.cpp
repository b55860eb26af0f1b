#include "platform/ui/image_view.h"

#include <algorithm>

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
    image_ = std::move(image);
    setNeedsDisplay();
}

void ImageView::setContentMode(ContentMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    setNeedsDisplay();
}

void ImageView::sizeToFit() {
    Size s = image_ ? image_->size() : Size{};
    setBounds({bounds().x(), bounds().y(), s.width, s.height});
}

Rect ImageView::imageRect() const {
    const Rect& b = bounds();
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

void ImageView::drawContent(cairo_t* cr) {
    if (!image_) return;
    image_->draw(cr, imageRect());
}

void ImageView::describe(platform::ValueMap& out) const {
    if (image_) out["image"] = image_->name();
    out["contentMode"] = static_cast<int>(mode_);
}

}  // namespace ui
