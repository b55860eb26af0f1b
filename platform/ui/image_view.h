#pragma once
// ImageView: shows a picture in its bounds. Made with a picture, its frame takes the picture's size
// in points. Touches pass through it by default.
#include <memory>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace ui {

enum class ContentMode {
    ScaleToFill,      // stretched to the bounds (the default)
    ScaleAspectFit,   // as large as fits, centred, proportions kept
    Center,           // natural size, centred
    Bottom,           // natural size, centred horizontally on the bottom edge
    Top,              // natural size, centred horizontally on the top edge
};

class ImageView : public View {
public:
    ImageView();
    explicit ImageView(const Rect& frame);
    // Frame (0, 0, picture's size in points); an empty picture gives an empty frame.
    explicit ImageView(std::shared_ptr<Image> image);
    const char* className() const override { return "ImageView"; }

    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image);
    ContentMode contentMode() const { return mode_; }
    void setContentMode(ContentMode mode);
    // Makes the bounds the picture's size (keeping the position).
    void sizeToFit();

    // Where the picture is drawn, in bounds coordinates.
    Rect imageRect() const;
    void drawContent(cairo_t* cr) override;
    // The bounds and the picture's rectangle (a centred picture may be larger than its view).
    Rect drawingExtent() const override;
    // The part of the picture that is not transparent (a needle in a wide transparent frame draws in
    // a thin strip), and the bounds when they have a background colour.
    Rect paintedExtent() const override;
    // The picture's opaque strips, each widened as far as the filter reaches.
    std::vector<Rect> paintedParts() const override;

protected:
    void describe(platform::ValueMap& out) const override;
    // A rectangle of the picture (its points) where the view draws it, widened as far as the filter
    // reaches and kept within the picture.
    Rect placedInView(Rect part) const;
    bool contentStaysPutWhenFramed(const Rect& from, const Rect& to) const override;

private:
    // Where the picture is drawn in bounds `b`.
    Rect imageRectIn(const Rect& b) const;

    std::shared_ptr<Image> image_;
    ContentMode mode_ = ContentMode::ScaleToFill;
};

}  // namespace ui
