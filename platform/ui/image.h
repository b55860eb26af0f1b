#pragma once
// Pictures: a bitmap (Cairo ARGB32, premultiplied) with a scale. Sizes are in points, pixels /
// scale. A file whose name contains "@2x" has scale 2, any other scale 1 (so "EasyMaskNeedle@2x"
// is half its pixel size in points wherever it is used). A picture read from a file keeps only the
// part of its bitmap inside its fully transparent margins (a dial's lower rim, a panel drawn in
// the middle of a larger frame), with one transparent pixel kept on each side it was cut; it
// draws, answers pixel() and measures exactly as the whole bitmap would.
#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/turned_paint.h"

namespace ui {

class Image {
public:
    // Loads a PNG; nullptr when the file is missing or not a readable PNG.
    static std::shared_ptr<Image> fromFile(const std::filesystem::path& path);
    // The main bundle's "<name>.<type>" (the name may already end in ".png"); nullptr when there
    // is none. Loaded pictures are kept by path, so asking again costs nothing: small ones for good,
    // big ones (over 64 KB of pixels) while anything still holds them.
    static std::shared_ptr<Image> named(const std::string& name, const std::string& type = "png");
    // Takes over `surface` (an image surface).
    static std::shared_ptr<Image> fromSurface(cairo_surface_t* surface, double scale, std::string name = {});
    // Forgets the pictures `named` kept.
    static void clearCache();

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Size size() const { return {pixelWidth() / scale_, pixelHeight() / scale_}; }
    double scale() const { return scale_; }
    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    // The bitmap kept and where its top left pixel lies in the picture (pixels): the whole picture
    // is transparent outside it.
    cairo_surface_t* keptPixels() const { return surface_; }
    int keptX() const { return keptX_; }
    int keptY() const { return keptY_; }
    // Makes the whole picture the source of `cr`, its top left corner at the user-space origin,
    // one user unit a pixel, transparent outside (CAIRO_EXTEND_NONE).
    void setAsSource(cairo_t* cr) const;
    // The file name it came from without folder and type ("Arrow_red@2x"), or the given name.
    const std::string& name() const { return name_; }

    // How a turned picture's edges are drawn: cut along its rectangle, antialiased (exact), or left to
    // the filter (the picture fades out over its outermost pixel; several times cheaper). Pictures
    // that are not turned are always cut along their rectangle.
    enum class Edges { Cut, Filtered };
    // Draws the whole picture stretched into `rect` (points in the current user space).
    void draw(cairo_t* cr, const Rect& rect, double alpha = 1.0, Edges edges = Edges::Cut) const;
    // Writes the picture as a PNG file, replacing only a file (never a pipe, a device or a folder at
    // the path); false, with the error, when it cannot.
    bool writePNG(const std::filesystem::path& path, platform::Error* error = nullptr) const;
    // The colour of one pixel (un-premultiplied), transparent outside the picture.
    Color pixel(int x, int y) const;
    // The smallest rectangle (points, in the picture's own space) outside which every pixel is fully
    // transparent: where drawing it can change anything. Zero for a wholly transparent picture.
    Rect opaqueRect() const;
    // The same row by row, coarsely: the picture cut into kOpaqueStrips strips of equal height, each
    // kept to the opaque pixels of its rows (strips without any are left out). A thin needle
    // with a round end at its foot is a narrow strip for most of its length.
    const std::vector<Rect>& opaqueStrips() const;
    static constexpr int kOpaqueStrips = 16;

private:
    Image(cairo_surface_t* surface, double scale, std::string name);
    Image(cairo_surface_t* kept, int keptX, int keptY, int width, int height, double scale, std::string name);
    // Works out opaqueRect() and opaqueStrips() in one pass over the pixels.
    void findOpaquePixels() const;
    // A half-size copy made on first need, so drawing a retina picture at scale 1 stays cheap.
    cairo_surface_t* halfSize() const;
    cairo_surface_t* surface_;
    int keptX_ = 0, keptY_ = 0;
    int width_, height_;
    mutable cairo_surface_t* half_ = nullptr;
    mutable std::optional<Rect> opaque_;
    mutable std::optional<std::vector<Rect>> strips_;
    // Where the kept bitmap's rows and the half-size copy's hold ink, for drawing them turned.
    mutable std::optional<InkRows> ink_, halfInk_;
    double scale_;
    std::string name_;
};

// The scale a picture file's name implies: 2 when it contains "@2x", else 1.
double scaleForFileName(const std::string& fileName);

// An offscreen bitmap to draw into: `size` in points at `scale` pixels per point, transparent.
//   ImageContext ctx({w + 2, h + 2}, 1); ctx.drawImage(*img, {1, 1, w, h}); auto out = ctx.image();
class ImageContext {
public:
    explicit ImageContext(Size size, double scale = 1.0);
    ~ImageContext();
    ImageContext(const ImageContext&) = delete;
    ImageContext& operator=(const ImageContext&) = delete;

    cairo_t* context() const { return cr_; }  // user space in points
    void drawImage(const Image& image, const Rect& rect) { image.draw(cr_, rect); }
    // The picture drawn so far (a copy; the context can go on drawing).
    std::shared_ptr<Image> image(std::string name = {}) const;

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
    double scale_;
};

}  // namespace ui
