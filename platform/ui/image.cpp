#include "platform/ui/image.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/ui/turned_paint.h"

namespace ui {
namespace {

std::mutex& cacheMutex() {
    static std::mutex m;
    return m;
}

// A picture the cache hands out. Small pictures (arrows, notes, buttons: screens swap them with
// every result) are kept for the life of the process; a big one (a screen's background or dial)
// only while something holds it, so the pictures of screens no longer shown give their memory back
// and a screen shown again decodes its pictures again.
struct Cached {
    std::weak_ptr<Image> image;
    std::shared_ptr<Image> kept;
};

constexpr std::size_t kKeptPictureBytes = 64 * 1024;

std::shared_ptr<Image> lookUp(std::map<std::string, Cached>& cache, const std::string& key) {
    auto it = cache.find(key);
    if (it == cache.end()) return nullptr;
    if (auto image = it->second.image.lock()) return image;
    cache.erase(it);
    return nullptr;
}

void keep(std::map<std::string, Cached>& cache, const std::string& key, const std::shared_ptr<Image>& image) {
    cairo_surface_t* kept = image->keptPixels();
    const auto bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(kept)) *
                       static_cast<std::size_t>(cairo_image_surface_get_height(kept));
    cache[key] = Cached{image, bytes <= kKeptPictureBytes ? image : nullptr};
}

std::map<std::string, Cached>& cache() {
    static std::map<std::string, Cached> c;
    return c;
}

// The same pictures by the name they were asked for in a bundle, so asking again touches no file
// (screens ask for their arrows and notes with every result).
std::map<std::string, Cached>& cacheByName() {
    static std::map<std::string, Cached> c;
    return c;
}

cairo_surface_t* toArgb32(cairo_surface_t* src) {
    if (cairo_image_surface_get_format(src) == CAIRO_FORMAT_ARGB32) return src;
    int w = cairo_image_surface_get_width(src), h = cairo_image_surface_get_height(src);
    cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(dst);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(src);
    return dst;
}

// The box (pixels) outside which every pixel of an ARGB32 bitmap is fully transparent, grown by one
// pixel on each side that is not the bitmap's own edge; empty (w or h 0) for a transparent bitmap.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};
Box keptBox(cairo_surface_t* s) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    if (!data) return {0, 0, w, h};
    int left = w, right = -1, top = h, bottom = -1;
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        int first = 0;
        while (first < w && (row[first] >> 24) == 0) ++first;
        if (first == w) continue;
        int last = w - 1;
        while ((row[last] >> 24) == 0) --last;
        left = std::min(left, first);
        right = std::max(right, last);
        if (top == h) top = y;
        bottom = y;
    }
    if (right < 0) return {};
    left = std::max(0, left - 1);
    top = std::max(0, top - 1);
    right = std::min(w - 1, right + 1);
    bottom = std::min(h - 1, bottom + 1);
    return {left, top, right + 1 - left, bottom + 1 - top};
}

// Cutting is worth a copy when it gives back a quarter of the bitmap and at least 16 KB.
bool worthCutting(const Box& box, int w, int h) {
    const long whole = static_cast<long>(w) * h, kept = static_cast<long>(box.w) * box.h;
    return (whole - kept) * 4 >= 16 * 1024 && kept * 4 <= whole * 3;
}

}  // namespace

double scaleForFileName(const std::string& fileName) {
    return fileName.find("@2x") != std::string::npos ? 2.0 : 1.0;
}

Image::Image(cairo_surface_t* surface, double scale, std::string name)
    : surface_(surface),
      width_(cairo_image_surface_get_width(surface)),
      height_(cairo_image_surface_get_height(surface)),
      scale_(scale > 0 ? scale : 1.0),
      name_(std::move(name)) {}

Image::Image(cairo_surface_t* kept, int keptX, int keptY, int width, int height, double scale, std::string name)
    : surface_(kept),
      keptX_(keptX),
      keptY_(keptY),
      width_(width),
      height_(height),
      scale_(scale > 0 ? scale : 1.0),
      name_(std::move(name)) {}

void Image::setAsSource(cairo_t* cr) const {
    cairo_set_source_surface(cr, surface_, keptX_, keptY_);
}

Image::~Image() {
    cairo_surface_destroy(surface_);
    if (half_) cairo_surface_destroy(half_);
}

cairo_surface_t* Image::halfSize() const {
    if (half_) return half_;
    int w = std::max(1, (pixelWidth() + 1) / 2), h = std::max(1, (pixelHeight() + 1) / 2);
    half_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(half_);
    cairo_scale(cr, double(w) / pixelWidth(), double(h) / pixelHeight());
    setAsSource(cr);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(half_);
    return half_;
}

std::shared_ptr<Image> Image::fromFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    s = toArgb32(s);
    std::string file = path.filename().string();
    std::string stem = path.stem().string();
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const Box box = keptBox(s);
    if (box.w > 0 && worthCutting(box, w, h)) {
        cairo_surface_t* kept = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, box.w, box.h);
        if (cairo_surface_status(kept) == CAIRO_STATUS_SUCCESS) {
            cairo_t* cr = cairo_create(kept);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(cr, s, -box.x, -box.y);
            cairo_paint(cr);
            cairo_destroy(cr);
            cairo_surface_flush(kept);
            cairo_surface_destroy(s);
            return std::shared_ptr<Image>(new Image(kept, box.x, box.y, w, h, scaleForFileName(file), stem));
        }
        cairo_surface_destroy(kept);
    }
    return std::shared_ptr<Image>(new Image(s, scaleForFileName(file), stem));
}

std::shared_ptr<Image> Image::named(const std::string& name, const std::string& type) {
    std::string base = name, ext = type;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot + 1) == "png") {
        base = name.substr(0, dot);
        ext = "png";
    }
    const platform::Bundle& bundle = platform::Bundle::main();
    std::string nameKey = bundle.bundlePath().string();
    nameKey.push_back('\0');
    nameKey += base;
    nameKey.push_back('\0');
    nameKey += ext;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        if (auto image = lookUp(cacheByName(), nameKey)) return image;
    }
    auto path = bundle.pathForResource(base, ext);
    if (!path) return nullptr;
    std::string key = path->string();
    std::shared_ptr<Image> image;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        image = lookUp(cache(), key);
    }
    if (!image) image = fromFile(*path);
    if (image) {
        std::lock_guard<std::mutex> lock(cacheMutex());
        keep(cache(), key, image);
        keep(cacheByName(), nameKey, image);
    }
    return image;
}

std::shared_ptr<Image> Image::fromSurface(cairo_surface_t* surface, double scale, std::string name) {
    if (!surface) return nullptr;
    return std::shared_ptr<Image>(new Image(toArgb32(surface), scale, std::move(name)));
}

void Image::clearCache() {
    std::lock_guard<std::mutex> lock(cacheMutex());
    cache().clear();
    cacheByName().clear();
}


void Image::draw(cairo_t* cr, const Rect& rect, double alpha, Edges edges) const {
    int pw = pixelWidth(), ph = pixelHeight();
    if (pw <= 0 || ph <= 0 || rect.width() == 0 || rect.height() == 0) return;
    cairo_save(cr);
    cairo_translate(cr, rect.x(), rect.y());
    cairo_scale(cr, rect.width() / pw, rect.height() / ph);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    // Cutting a turned picture along its rectangle is the costly part of drawing it: the coverage of
    // the slanted edges is worked out span by span, each span setting up the turned source again.
    const bool filtered = edges == Edges::Filtered && (m.xy != 0 || m.yx != 0);
    if (!filtered) {
        cairo_rectangle(cr, 0, 0, pw, ph);
        cairo_clip(cr);
    }
    // Device pixels per picture pixel decide the source and the filter: a picture shrunk to half
    // or less is drawn from its half-size copy; bilinear keeps turned pictures smooth and is fast.
    double devScale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    // Past a cut side the kept bitmap's transparent border pixel repeats: the cut-off pixels
    // were transparent too, so every filter sees what it would have seen.
    cairo_surface_t* source = surface_;
    double sourceX = keptX_, sourceY = keptY_;
    std::optional<InkRows>* ink = &ink_;
    if (devScale < 0.6 && pw >= 4 && ph >= 4) {
        source = halfSize();
        cairo_scale(cr, double(pw) / cairo_image_surface_get_width(source),
                    double(ph) / cairo_image_surface_get_height(source));
        devScale *= 2;
        sourceX = sourceY = 0;
        ink = &halfInk_;
    }
    if (filtered && alpha >= 1 && devScale >= 0.6) {
        // A turning picture: our own painter, pixel for pixel as cairo (it paints with cairo where
        // it cannot promise that).
        if (!*ink) *ink = InkRows::of(source);
        paintTurnedPicture(cr, source, sourceX, sourceY, **ink);
    } else {
        cairo_set_source_surface(cr, source, sourceX, sourceY);
        cairo_pattern_t* p = cairo_get_source(cr);
        cairo_pattern_set_filter(p, devScale < 0.6 ? CAIRO_FILTER_GOOD : CAIRO_FILTER_BILINEAR);
        cairo_pattern_set_extend(p, filtered ? CAIRO_EXTEND_NONE : CAIRO_EXTEND_PAD);
        if (alpha >= 1) cairo_paint(cr);
        else cairo_paint_with_alpha(cr, alpha);
    }
    cairo_restore(cr);
}

namespace {

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool Image::writePNG(const std::filesystem::path& path, platform::Error* error) const {
    // Encoded in memory and written as any file of ours: a whole file or none, never into a pipe, a
    // device or a folder that stands at the path.
    cairo_surface_flush(surface_);
    std::string png;
    cairo_status_t status;
    if (keptX_ == 0 && keptY_ == 0 && cairo_image_surface_get_width(surface_) == width_ &&
        cairo_image_surface_get_height(surface_) == height_) {
        status = cairo_surface_write_to_png_stream(surface_, appendBytes, &png);
    } else {
        cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
        cairo_t* cr = cairo_create(whole);
        setAsSource(cr);
        cairo_paint(cr);
        cairo_destroy(cr);
        status = cairo_surface_write_to_png_stream(whole, appendBytes, &png);
        cairo_surface_destroy(whole);
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        platform::setError(error, platform::Error("cairo", status, cairo_status_to_string(status)));
        return false;
    }
    // Into a folder that is there: a mistyped path makes no folders.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        platform::setError(error,
                           platform::Error("NSPOSIXErrorDomain", ENOENT, "no folder " + folder.string()));
        return false;
    }
    return platform::writeFileAtomically(path, png, error, 0644);
}

Color Image::pixel(int x, int y) const {
    x -= keptX_;
    y -= keptY_;
    if (x < 0 || y < 0 || x >= cairo_image_surface_get_width(surface_) || y >= cairo_image_surface_get_height(surface_))
        return Color::clear();
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    if (!data) return Color::clear();
    int stride = cairo_image_surface_get_stride(surface_);
    std::uint32_t v = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    double a = ((v >> 24) & 0xff) / 255.0;
    if (a == 0) return Color::clear();
    double r = ((v >> 16) & 0xff) / 255.0 / a, g = ((v >> 8) & 0xff) / 255.0 / a, b = (v & 0xff) / 255.0 / a;
    return {std::fmin(r, 1.0), std::fmin(g, 1.0), std::fmin(b, 1.0), a};
}

Rect Image::opaqueRect() const {
    if (!opaque_) findOpaquePixels();
    return *opaque_;
}

const std::vector<Rect>& Image::opaqueStrips() const {
    if (!strips_) findOpaquePixels();
    return *strips_;
}

void Image::findOpaquePixels() const {
    strips_.emplace();
    opaque_ = Rect();
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_), w = pixelWidth(), h = pixelHeight();
    // The kept bitmap's rows and columns, in the picture's pixels.
    const int keptW = cairo_image_surface_get_width(surface_), keptH = cairo_image_surface_get_height(surface_);
    auto inPoints = [this](int x0, int y0, int x1, int y1) {
        return Rect(x0 / scale_, y0 / scale_, (x1 + 1 - x0) / scale_, (y1 + 1 - y0) / scale_);
    };
    if (!data || cairo_image_surface_get_format(surface_) != CAIRO_FORMAT_ARGB32) {
        // Without an alpha channel every pixel counts.
        if (w > 0 && h > 0) {
            opaque_ = inPoints(0, 0, w - 1, h - 1);
            strips_->push_back(*opaque_);
        }
        return;
    }
    // The whole picture's box, and each strip's, in pixels.
    int left = w, right = -1, top = h, bottom = -1;
    const int strips = std::max(1, std::min(kOpaqueStrips, h));
    for (int k = 0; k < strips; ++k) {
        const int y0 = h * k / strips, y1 = h * (k + 1) / strips;
        int x0 = w, x1 = -1, first = y1, last = -1;
        for (int y = std::max(y0, keptY_); y < std::min(y1, keptY_ + keptH); ++y) {
            const auto* row =
                reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y - keptY_) * stride);
            for (int kx = 0; kx < keptW; ++kx) {
                if ((row[kx] >> 24) == 0) continue;
                const int x = kx + keptX_;
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                first = std::min(first, y);
                last = y;
            }
        }
        if (x1 < 0) continue;
        strips_->push_back(inPoints(x0, first, x1, last));
        left = std::min(left, x0);
        right = std::max(right, x1);
        top = std::min(top, first);
        bottom = last;
    }
    if (right >= 0) opaque_ = inPoints(left, top, right, bottom);
}

ImageContext::ImageContext(Size size, double scale) : scale_(scale > 0 ? scale : 1.0) {
    int w = std::max(1, static_cast<int>(std::ceil(size.width * scale_ - 1e-9)));
    int h = std::max(1, static_cast<int>(std::ceil(size.height * scale_ - 1e-9)));
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cr_ = cairo_create(surface_);
    cairo_scale(cr_, scale_, scale_);
}

ImageContext::~ImageContext() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

std::shared_ptr<Image> ImageContext::image(std::string name) const {
    cairo_surface_flush(surface_);
    int w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(copy);
    cairo_set_source_surface(cr, surface_, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    return Image::fromSurface(copy, scale_, std::move(name));
}

}  // namespace ui
