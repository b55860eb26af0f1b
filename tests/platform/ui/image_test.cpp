// Pictures read from files keep only what lies inside their transparent margins: probed pixel by
// pixel, measured and written back they must be exactly the whole bitmap, and drawn in every way the
// screens draw them, the same frame (to a level of rounding where they fall between pixels).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/ui/image.h"
#include "tests/support/test_support.h"

using namespace ui;

namespace {

// A bitmap of w x h pixels, transparent outside [x0, x1) x [y0, y1), where a half-transparent
// gradient with an opaque disc in it is drawn (premultiplied edges, every alpha level).
cairo_surface_t* picture(int w, int h, int x0, int y0, int x1, int y1) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_clip(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(x0, y0, x1, y1);
    cairo_pattern_add_color_stop_rgba(g, 0, 0.9, 0.2, 0.1, 0.3);
    cairo_pattern_add_color_stop_rgba(g, 1, 0.1, 0.4, 0.9, 1.0);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgba(cr, 1, 1, 0.5, 1);
    cairo_arc(cr, (x0 + x1) / 2.0, (y0 + y1) / 2.0, std::min(x1 - x0, y1 - y0) / 3.0, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

// The bytes of an ARGB32 surface, row by row (its stride's padding left out).
std::string bytesOf(cairo_surface_t* s) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    std::string out;
    for (int y = 0; y < h; ++y)
        out.append(reinterpret_cast<const char*>(cairo_image_surface_get_data(s)) + static_cast<std::ptrdiff_t>(y) * stride,
                   static_cast<std::size_t>(w) * 4);
    return out;
}

struct Placement {
    const char* what;
    double x, y, sx, sy, turn, alpha;
    Image::Edges edges;
    bool exact;  // the same bytes as the whole bitmap gives
};

// Draws the picture placed as asked over a grey ground; the frame's bytes.
std::string drawn(const Image& image, const Placement& p) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 260, 220);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_paint(cr);
    cairo_translate(cr, 130, 110);
    cairo_rotate(cr, p.turn);
    cairo_translate(cr, -130, -110);
    image.draw(cr, Rect(p.x, p.y, image.size().width * p.sx, image.size().height * p.sy), p.alpha, p.edges);
    cairo_destroy(cr);
    std::string out = bytesOf(s);
    cairo_surface_destroy(s);
    return out;
}

}  // namespace

TEST(Pictures, ACutPictureIsTheWholeBitmapInEveryUse) {
    struct Fixture {
        const char* name;
        int w, h, x0, y0, x1, y1;
        bool cut;  // whether the kept bitmap is smaller than the picture
    };
    const Fixture fixtures[] = {
        {"margins", 160, 120, 40, 50, 110, 114, true},     // cut on every side
        {"rim", 160, 120, 0, 90, 160, 120, true},          // a dial's lower rim: only the top is cut
        {"corner", 160, 120, 0, 0, 50, 40, true},          // touches two edges
        {"near-edges", 160, 120, 1, 1, 159, 119, false},   // one transparent pixel each side: kept whole
        {"opaque", 90, 60, 0, 0, 90, 60, false},
        {"retina-margins@2x", 160, 120, 30, 20, 100, 60, true},
    };
    const Placement placements[] = {
        {"as it is", 5, 7, 1, 1, 0, 1, Image::Edges::Cut, true},
        {"at a fraction", 5.5, 7.25, 1, 1, 0, 1, Image::Edges::Cut, false},
        {"enlarged at a fraction", 3.25, 2.5, 1.5, 1.25, 0, 1, Image::Edges::Cut, false},
        {"doubled", 2, 3, 2, 2, 0, 1, Image::Edges::Cut, false},
        {"halved", 10, 10, 0.5, 0.5, 0, 1, Image::Edges::Cut, true},
        {"shrunk from its half", 10, 10, 0.3, 0.3, 0, 1, Image::Edges::Cut, true},
        {"squeezed", 4, 6, 0.7, 0.4, 0, 1, Image::Edges::Cut, true},
        {"turned, cut", 20, 15, 1, 1, 0.3, 1, Image::Edges::Cut, false},
        {"turned, filtered", 20, 15, 1, 1, -0.45, 1, Image::Edges::Filtered, false},
        {"faded", 5, 7, 1, 1, 0, 0.4, Image::Edges::Cut, true},
    };
    auto dir = testsupport::tempDir();
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        cairo_surface_t* bitmap = picture(f.w, f.h, f.x0, f.y0, f.x1, f.y1);
        const auto path = dir / (std::string(f.name) + ".png");
        ASSERT_EQ(cairo_surface_write_to_png(bitmap, path.c_str()), CAIRO_STATUS_SUCCESS);
        auto cut = Image::fromFile(path);
        auto whole = Image::fromSurface(cairo_image_surface_create_from_png(path.c_str()), scaleForFileName(path.filename()));
        ASSERT_TRUE(cut && whole);

        EXPECT_EQ(cut->pixelWidth(), f.w);
        EXPECT_EQ(cut->pixelHeight(), f.h);
        EXPECT_EQ(cut->size(), whole->size());
        const int keptW = cairo_image_surface_get_width(cut->keptPixels());
        const int keptH = cairo_image_surface_get_height(cut->keptPixels());
        EXPECT_EQ(keptW < f.w || keptH < f.h, f.cut) << keptW << " x " << keptH;

        int differing = 0;
        for (int y = -1; y <= f.h; ++y)
            for (int x = -1; x <= f.w; ++x) {
                const Color a = cut->pixel(x, y), b = whole->pixel(x, y);
                differing += a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a;
            }
        EXPECT_EQ(differing, 0) << "pixels";
        EXPECT_EQ(cut->opaqueRect(), whole->opaqueRect());
        EXPECT_EQ(cut->opaqueStrips(), whole->opaqueStrips());

        for (const Placement& p : placements) {
            SCOPED_TRACE(p.what);
            const std::string a = drawn(*cut, p), b = drawn(*whole, p);
            ASSERT_EQ(a.size(), b.size());
            int most = 0;
            std::size_t count = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                const int d = std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
                most = std::max(most, d);
                count += d > 0;
            }
            if (p.exact) {
                EXPECT_EQ(count, 0u);
            } else {
                // Placed between pixels, the kept bitmap's offset can move a bilinear weight by one
                // step of pixman's fixed point: a level or two here and there, never a visible change.
                EXPECT_LE(most, 2);
                EXPECT_LT(count, a.size() / 500);
            }
        }

        // Written back, then read as a plain bitmap: the whole picture.
        const auto back = dir / (std::string("back-") + f.name + ".png");
        ASSERT_TRUE(cut->writePNG(back));
        cairo_surface_t* reread = cairo_image_surface_create_from_png(back.c_str());
        EXPECT_TRUE(bytesOf(reread) == bytesOf(bitmap));
        cairo_surface_destroy(reread);
        cairo_surface_destroy(bitmap);
    }
}

TEST(Pictures, AWhollyTransparentPictureKeepsItsSizeAndDrawsNothing) {
    auto dir = testsupport::tempDir();
    cairo_surface_t* clear = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 100);
    ASSERT_EQ(cairo_surface_write_to_png(clear, (dir / "clear.png").c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(clear);
    auto image = Image::fromFile(dir / "clear.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (Size{200, 100}));
    EXPECT_EQ(image->opaqueRect(), Rect());
    EXPECT_TRUE(image->opaqueStrips().empty());
    const Placement p{"as it is", 5, 7, 1, 1, 0, 1, Image::Edges::Cut, true};
    auto grey = Image::fromSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1), 1);
    EXPECT_TRUE(drawn(*image, p) == drawn(*grey, {"nothing", 0, 0, 0, 0, 0, 0, Image::Edges::Cut, true}));
}
