// Picture helpers of the update screen on Cairo.
#include "sdk/update/image_helpers.h"

#include <cmath>
#include <system_error>
#include <vector>

#include "platform/ui/device.h"
#include "sdk/core/helper.h"

namespace fs = std::filesystem;

namespace {

bool isPad() {
    return ui::currentDevice().idiom == ui::Idiom::Pad;
}

// The pixel height of the PNG at `path`, or nothing when it does not decode.
std::optional<int> pixelHeightOf(const fs::path& path) {
    // Cairo returns an error surface rather than null when the file is missing or broken, so the
    // status has to be asked before the height. The error surface may be destroyed like any other.
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    std::optional<int> h;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) h = cairo_image_surface_get_height(s);
    cairo_surface_destroy(s);
    return h;
}

// An icon key's value, or its "CFBundlePrimaryIcon.CFBundleIconFiles" when it is a dictionary.
platform::Value iconFilesOf(const platform::Value& v) {
    // A value that is no dictionary is passed on as it is; rvz_bestIconFileName then refuses it
    // unless it is an array.
    if (v.isMap()) return v["CFBundlePrimaryIcon"]["CFBundleIconFiles"];
    return v;
}

std::string stemOf(const std::string& name) {
    std::string ext = fs::path(name).extension().string();
    return ext.empty() ? name : name.substr(0, name.size() - ext.size());
}

// Draws the pixel rectangle (0, 0, sw, sh) of `image` stretched into (0, 0, w, h) of `cr`.
void drawCutOut(cairo_t* cr, const ui::Image& image, double sw, double sh, double w, double h) {
    // The clip is set before the scaling, so w and h are still in target units. The source is set
    // after it, because Cairo fixes a source to the transformation in force at that moment. With
    // sw 120 and w 60 the horizontal factor is 0.5. The final restore removes clip, scale and
    // source for the caller.
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    cairo_scale(cr, w / sw, h / sh);
    image.setAsSource(cr);
    // The filter belongs to the current source pattern, so it can be set only after setAsSource.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace

namespace sdk {

// Pads and systems before iOS 7 choose by screen scale, for example 76 or 152 on a newer pad. A
// device that is no pad gets 120 on iOS 7 or later whatever its scale.
int rvz_wantedIconHeight() {
    double s = ui::mainScreenScale();
    if (!rvz_isBeforeIOS7()) return isPad() ? (s >= 2 ? 152 : 76) : 120;
    return isPad() ? (s >= 2 ? 144 : 72) : (s >= 2 ? 114 : 57);
}

std::optional<std::string> rvz_bestIconFileName(const platform::Bundle& resources,
                                                const platform::Value& names) {
    if (!names.isArray()) return std::nullopt;
    const int wanted = rvz_wantedIconHeight();
    std::optional<std::string> best;
    int bestHeight = 0;
    for (const platform::Value& entry : names.array()) {
        if (!entry.isText()) continue;
        const std::string& n = entry.text();
        std::string ext = fs::path(n).extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        const std::string stem = stemOf(n);
        // "Icon.png" gives the candidates "Icon.png", "Icon.png@2x", "Icon" and "Icon@2x", tried
        // in this order.
        for (const std::string& c : {n, n + "@2x", stem, stem + "@2x"}) {
            // The candidate is looked up as a png first, then with the entry's own extension.
            auto path = resources.pathForResource(c, "png");
            if (!path && !ext.empty()) path = resources.pathForResource(c, ext);
            if (!path) path = resources.pathForResource("AppIconPlaceHolder", "png");
            if (!path) continue;
            auto h = pixelHeightOf(*path);
            if (!h) continue;
            // An exact height ends the search at once, so the order of names and candidates
            // decides between several exact matches.
            if (*h == wanted) return c;
            // Higher pictures are passed over, and the strict comparison keeps the earlier of two
            // equal heights. With 114 wanted and heights 57, 72 and 144, the 72 one wins. What is
            // kept is the candidate name, not the path found for it.
            if (*h<wanted&& * h> bestHeight) {
                best = c;
                bestHeight = *h;
            }
        }
    }
    return best;
}

std::optional<std::string> rvz_appIconFileName(const platform::Bundle& info,
                                               const platform::Bundle& resources) {
    // The first source that yields a name wins, even when its picture is lower than wanted; later
    // sources are not searched for a better one.
    if (auto hit = rvz_bestIconFileName(resources, info.objectForInfoDictionaryKey("CFBundleIconFiles")))
        return hit;
    if (auto hit =
            rvz_bestIconFileName(resources, iconFilesOf(info.objectForInfoDictionaryKey("CFBundleIcons"))))
        return hit;
    if (isPad()) {
        if (auto hit = rvz_bestIconFileName(
                resources, iconFilesOf(info.objectForInfoDictionaryKey("CFBundleIcons~ipad"))))
            return hit;
    }
    platform::Value file = info.objectForInfoDictionaryKey("CFBundleIconFile");
    if (!file.isNull()) {
        // A single name is wrapped in an array, since rvz_bestIconFileName takes nothing else. A
        // value that is no text is skipped there.
        if (auto hit = rvz_bestIconFileName(resources, platform::Value(platform::ValueArray{file})))
            return hit;
    }
    return rvz_bestIconFileName(resources,
                                platform::Value(platform::ValueArray{platform::Value("Icon.png")}));
}

std::shared_ptr<ui::Image> rvz_imageAtPath(const fs::path& path) {
    double s = ui::mainScreenScale();
    if (std::trunc(s) == 2 && path.has_extension()) {
        std::string ext = path.extension().string().substr(1);
        fs::path twice = path.parent_path() / (path.stem().string() + "@2x." + ext);
        std::error_code ec;
        // With the error code argument a failed check does not throw; it falls through to the
        // plain file.
        if (fs::is_regular_file(twice, ec)) return ui::Image::fromFile(twice);
    }
    return ui::Image::fromFile(path);
}

std::shared_ptr<ui::Image> rvz_sdkBundleImage(const std::string& imageName, const std::string& bundleName) {
    return rvz_imageAtPath(platform::Bundle::main().bundlePath() / bundleName / imageName);
}

std::shared_ptr<ui::Image> rvz_scaledImage(const std::shared_ptr<ui::Image>& image, bool useScale,
                                           ui::Size target) {
    if (!image) return nullptr;
    float k = useScale ? static_cast<float>(image->scale()) : 1.0f;
    float sw = k * static_cast<float>(image->size().width);
    float sh = k * static_cast<float>(image->size().height);
    // An empty picture or target has no aspect ratio to keep.
    if (!(sw > 0) || !(sh > 0) || !(target.width > 0) || !(target.height > 0)) return nullptr;
    // The side that limits the fit is found by comparing aspect ratios. A 200 by 100 picture in a
    // 50 by 50 target has r = 2 and t = 1, so the width stays 50 and the height becomes round(50 *
    // 0.5) = 25.
    double r = static_cast<double>(sw) / sh, t = target.width / target.height;
    double w = target.width, h = target.height;
    if (r <= t)
        w = std::round(h * r);
    else
        h = std::round(w * (1 / r));
    // Rounding can bring a very thin picture down to nothing: 1000 by 1 in 50 by 50 gives a height
    // of round(0.05) = 0.
    if (!(w > 0) || !(h > 0)) return nullptr;
    ui::ImageContext ctx({w, h}, useScale ? ui::mainScreenScale() : 1.0);
    // The cut-out never reaches beyond the bitmap.
    double cw = std::fmin(sw, image->pixelWidth()), ch = std::fmin(sh, image->pixelHeight());
    drawCutOut(ctx.context(), *image, cw, ch, w, h);
    return ctx.image(image->name());
}

void rvz_addRoundedRectToPath(cairo_t* cr, ui::Rect rect, double ovalWidth, double ovalHeight) {
    if (ovalWidth == 0 || ovalHeight == 0) {
        cairo_rectangle(cr, rect.x(), rect.y(), rect.width(), rect.height());
        cairo_close_path(cr);
        return;
    }
    // Scaling by the corner size makes one unit a corner's width or height, so circles of radius 1
    // come out as the wanted ovals. A 100 by 60 rectangle with corners of 10 becomes 10 by 6
    // units.
    cairo_save(cr);
    cairo_translate(cr, rect.x(), rect.y());
    cairo_scale(cr, ovalWidth, ovalHeight);
    // The corners fit side by side only while fw and fh are at least 2, that is, while a corner
    // takes no more than half of each side.
    double fw = rect.width() / ovalWidth, fh = rect.height() / ovalHeight;
    cairo_new_sub_path(cr);
    // Starts in the middle of the right edge; each arc first draws a line from the current point
    // to its own start, which gives the straight sides. The corners follow as bottom right, bottom
    // left, top left and top right, since y grows downwards.
    cairo_move_to(cr, fw, fh / 2);
    cairo_arc(cr, fw - 1, fh - 1, 1, 0, M_PI / 2);
    cairo_arc(cr, 1, fh - 1, 1, M_PI / 2, M_PI);
    cairo_arc(cr, 1, 1, 1, M_PI, 3 * M_PI / 2);
    cairo_arc(cr, fw - 1, 1, 1, 3 * M_PI / 2, 2 * M_PI);
    cairo_close_path(cr);
    // Cairo keeps path points in device space, so the shape stays as built when the scaling is
    // undone.
    cairo_restore(cr);
}

std::shared_ptr<ui::Image> rvz_roundedImage(const std::shared_ptr<ui::Image>& image, long radius,
                                            long inset) {
    if (!image) return nullptr;
    ui::Size size = image->size();
    if (!(size.width > 0) || !(size.height > 0)) return nullptr;
    ui::ImageContext ctx(size, ui::mainScreenScale());
    cairo_t* cr = ctx.context();
    cairo_new_path(cr);
    double d = static_cast<double>(inset);
    // The inset trims the picture and does not shrink it: with a size of 60 by 60 and an inset of
    // 5 the clip is 50 by 50 at (5, 5), while the picture is still drawn over the full 60 by 60.
    rvz_addRoundedRectToPath(cr, {d, d, size.width - 2 * d, size.height - 2 * d}, static_cast<double>(radius),
                             static_cast<double>(radius));
    cairo_clip(cr);
    drawCutOut(cr, *image, image->pixelWidth(), image->pixelHeight(), size.width, size.height);
    return ctx.image(image->name());
}

std::shared_ptr<ui::Image> rvz_imageWithAlpha(const std::shared_ptr<ui::Image>& image) {
    if (!image) return nullptr;
    // The same object is returned here, not a copy, so caller and result share it.
    if (cairo_image_surface_get_format(image->keptPixels()) == CAIRO_FORMAT_ARGB32) return image;
    // The copy has the bitmap's own pixel size (its scale is kept, so its size in points too).
    int w = image->pixelWidth(), h = image->pixelHeight();
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(out);
    image->setAsSource(cr);
    cairo_paint(cr);
    // This drops only the context's own reference to the surface; `out` lives on for the image
    // made from it.
    cairo_destroy(cr);
    return ui::Image::fromSurface(out, image->scale(), image->name());
}

}  // namespace sdk
