// The turned-picture painter must leave every pixel exactly as cairo_paint leaves it: pictures dense
// and sparse, turned by small and large angles, shrunk and enlarged, through clips of several
// rectangles, on targets larger and smaller than the picture, with and without alpha (a window's
// pixels), each painted both ways and compared byte for byte. Where it cannot promise that, it must
// leave the painting to cairo.
#include "platform/ui/turned_paint.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Pixels = std::vector<unsigned char>;

Pixels pixelsOf(cairo_surface_t* s) {
    cairo_surface_flush(s);
    const auto* data = cairo_image_surface_get_data(s);
    return Pixels(data, data + static_cast<std::size_t>(cairo_image_surface_get_stride(s)) *
                                   cairo_image_surface_get_height(s));
}

// Random opaque pixels, the same for the same seed; in a target without alpha (a window's pixels)
// anything in the fourth byte.
cairo_surface_t* background(int w, int h, std::uint32_t seed, cairo_format_t format = CAIRO_FORMAT_ARGB32) {
    cairo_surface_t* s = cairo_image_surface_create(format, w, h);
    cairo_surface_flush(s);
    auto* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v = format == CAIRO_FORMAT_RGB24 ? rng() : 0xff000000u | (rng() & 0xffffffu);
            std::memcpy(data + y * stride + x * 4, &v, 4);
        }
    cairo_surface_mark_dirty(s);
    return s;
}

enum class Kind { Noise, Solid, Needle };

// A premultiplied picture: every level of alpha at random, a solid body with ragged edges, or a
// thin needle with a knob in a mostly transparent frame (as the tuner's needles are).
cairo_surface_t* picture(Kind kind, int w, int h, std::mt19937& rng) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (kind == Kind::Needle) {
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgba(cr, 0.8, 0.1, 0.1, 1);
        cairo_rectangle(cr, w / 2.0 - 2.5, 1, 5, h - 2);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 0.15, 0.15, 0.2, 0.95);
        cairo_arc(cr, w / 2.0, h - w / 2.0 - 1, w / 2.0 - 1.5, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_destroy(cr);
        return s;
    }
    cairo_surface_flush(s);
    auto* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool inside = x > 1 && x < w - 2 && y > 1 && y < h - 2;
            std::uint32_t a = kind == Kind::Noise ? rng() % 256
                              : inside            ? 255
                                                  : (rng() % 2 ? 0 : rng() % 256);
            std::uint32_t r = a ? rng() % (a + 1) : 0, g = a ? rng() % (a + 1) : 0,
                          b = a ? rng() % (a + 1) : 0;
            if (kind == Kind::Solid && a == 255) r = 200, g = 30, b = 10;
            const std::uint32_t v = a << 24 | r << 16 | g << 8 | b;
            std::memcpy(data + y * stride + x * 4, &v, 4);
        }
    cairo_surface_mark_dirty(s);
    return s;
}

struct Placement {
    double deviceScale, x, y, angle, sx, sy, anchorX, anchorY;
    std::vector<std::array<int, 4>> clip;
    double sourceX = 0, sourceY = 0;  // where the picture's corner lies in its own user space
};

// Paints `source` placed as `p` onto `target`, through the painter or with cairo alone; whether the
// painter painted it by itself.
bool paintOnto(cairo_surface_t* target, cairo_surface_t* source, const Placement& p, bool ours) {
    cairo_t* cr = cairo_create(target);
    for (const auto& r : p.clip) cairo_rectangle(cr, r[0], r[1], r[2], r[3]);
    cairo_clip(cr);
    cairo_scale(cr, p.deviceScale, p.deviceScale);
    cairo_translate(cr, p.x / p.deviceScale, p.y / p.deviceScale);
    cairo_rotate(cr, p.angle);
    cairo_scale(cr, p.sx, p.sy);
    cairo_translate(cr, -p.anchorX, -p.anchorY);
    bool itself = false;
    if (ours) {
        itself = ui::paintTurnedPicture(cr, source, p.sourceX, p.sourceY, ui::InkRows::of(source));
    } else {
        cairo_set_source_surface(cr, source, p.sourceX, p.sourceY);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_NONE);
        cairo_paint(cr);
    }
    cairo_destroy(cr);
    return itself;
}

}  // namespace

TEST(TurnedPaint, EveryPixelIsTheOneCairoPaints) {
    std::mt19937 rng(20261214);
    std::uniform_real_distribution<double> unit(0, 1);
    int taken = 0, painted = 0;
    const int cases = 600;
    for (int k = 0; k < cases; ++k) {
        const Kind kind = static_cast<Kind>(k % 3);
        const int sw = kind == Kind::Needle ? 20 + rng() % 40 : 3 + rng() % 60;
        const int sh = kind == Kind::Needle ? 100 + rng() % 300 : 3 + rng() % 200;
        const int dw = 40 + rng() % 300, dh = 40 + rng() % 300;
        cairo_surface_t* source = picture(kind, sw, sh, rng);
        Placement p;
        p.deviceScale = rng() % 2 ? 1.0 : 2.0;
        p.x = unit(rng) * dw;
        p.y = unit(rng) * dh;
        // Mostly the small swings of a needle, sometimes any angle.
        p.angle = (unit(rng) - 0.5) * (k % 4 == 0 ? 7.0 : 0.8);
        p.sx = 0.3 + unit(rng) * 1.5;
        p.sy = p.sx * (0.95 + unit(rng) * 0.1);
        p.anchorX = unit(rng) * sw;
        p.anchorY = unit(rng) * sh;
        // A picture kept without its transparent margins is set some pixels from the corner.
        if (k % 3 == 1) {
            p.sourceX = (unit(rng) - 0.5) * 8;
            p.sourceY = (unit(rng) - 0.5) * 8;
        }
        // Clips of a few rectangles, sometimes of a pixel or three.
        const int most = k % 7 == 0 ? 3 : 150;
        for (int n = 1 + rng() % 6; n > 0; --n) {
            const int x = static_cast<int>(rng() % dw) - 20, y = static_cast<int>(rng() % dh) - 20;
            p.clip.push_back({x, y, 1 + static_cast<int>(rng() % most), 1 + static_cast<int>(rng() % most)});
        }
        const cairo_format_t format = k % 5 < 2 ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
        cairo_surface_t* cairos = background(dw, dh, k, format);
        cairo_surface_t* ours = background(dw, dh, k, format);
        const Pixels before = pixelsOf(ours);
        paintOnto(cairos, source, p, false);
        if (paintOnto(ours, source, p, true)) ++taken;
        const Pixels expected = pixelsOf(cairos);
        if (expected != before) ++painted;
        ASSERT_EQ(pixelsOf(ours), expected)
            << "case " << k << ": angle " << p.angle << ", scale " << p.sx << " x " << p.sy << ", picture "
            << sw << " x " << sh << (format == CAIRO_FORMAT_RGB24 ? ", target without alpha" : "");
        cairo_surface_destroy(cairos);
        cairo_surface_destroy(ours);
        cairo_surface_destroy(source);
    }
    // The painter took most of the cases, and most of them changed pixels.
    EXPECT_GT(taken, cases * 8 / 10);
    EXPECT_GT(painted, cases / 2);
}

// What it cannot promise cairo's pixels for it leaves to cairo: the target then holds exactly what
// cairo paints.
TEST(TurnedPaint, LeavesToCairoWhatItCannotPaintAsCairoDoes) {
    std::mt19937 rng(7);
    cairo_surface_t* solid = picture(Kind::Solid, 30, 80, rng);
    cairo_surface_t* noise = picture(Kind::Noise, 12, 12, rng);
    // pixman composites nothing from a picture this wide; the painter must not either.
    cairo_surface_t* wide = picture(Kind::Noise, 0x7fff, 2, rng);
    struct Case {
        std::string what;
        cairo_surface_t* source;
        std::function<void(cairo_t*)> set;  // before the picture is placed (clip, operator)
        std::function<void(cairo_t*)> place;
        cairo_format_t format = CAIRO_FORMAT_ARGB32;
        std::function<void(cairo_surface_t*)> target = [](cairo_surface_t*) {};
    };
    auto turned = [](cairo_t* cr) {
        cairo_translate(cr, 60, 100);
        cairo_rotate(cr, 0.3);
        cairo_scale(cr, 0.9, 0.95);
        cairo_translate(cr, -15, -75);
    };
    const std::vector<Case> cases = {
        {"another operator", solid, [](cairo_t* cr) { cairo_set_operator(cr, CAIRO_OPERATOR_ADD); }, turned},
        {"a quarter turn", solid, [](cairo_t*) {},
         [](cairo_t* cr) {
             cairo_translate(cr, 90, 10);
             cairo_rotate(cr, M_PI / 2);
         }},
        {"a picture that is not turned", solid, [](cairo_t*) {},
         [](cairo_t* cr) { cairo_scale(cr, 1.3, 0.8); }},
        {"a clip that is not whole pixels", solid,
         [](cairo_t* cr) {
             cairo_rectangle(cr, 10.5, 10, 50, 50);
             cairo_clip(cr);
         },
         turned},
        {"a turned clip", solid,
         [](cairo_t* cr) {
             cairo_translate(cr, 60, 60);
             cairo_rotate(cr, 0.4);
             cairo_rectangle(cr, -30, -30, 60, 60);
             cairo_clip(cr);
             cairo_identity_matrix(cr);
         },
         turned},
        {"a target of single bytes", solid, [](cairo_t*) {}, turned, CAIRO_FORMAT_A8},
        {"a target drawn at twice its pixels", solid, [](cairo_t*) {}, turned, CAIRO_FORMAT_ARGB32,
         [](cairo_surface_t* s) { cairo_surface_set_device_scale(s, 2, 2); }},
        {"a target with a device offset", solid, [](cairo_t*) {}, turned, CAIRO_FORMAT_ARGB32,
         [](cairo_surface_t* s) { cairo_surface_set_device_offset(s, 3, 5); }},
        // One target pixel whose centre falls (all but) on a picture pixel's centre: cairo paints that
        // pixel's colour, unfiltered.
        {"a painted area that samples one picture pixel", noise,
         [](cairo_t* cr) {
             cairo_rectangle(cr, 10, 10, 1, 1);
             cairo_clip(cr);
         },
         [](cairo_t* cr) {
             const double a = 0.3, px = 5.497, py = 5.5;
             cairo_translate(cr, 10.5 - (std::cos(a) * px - std::sin(a) * py),
                             10.5 - (std::sin(a) * px + std::cos(a) * py));
             cairo_rotate(cr, a);
         }},
        {"a picture as wide as pixman refuses", wide, [](cairo_t*) {},
         [](cairo_t* cr) {
             cairo_translate(cr, 50, 50);
             cairo_rotate(cr, 0.3);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pixels painted[2];
        for (int way = 0; way < 2; ++way) {
            cairo_surface_t* target = cairo_image_surface_create(c.format, 120, 120);
            c.target(target);
            cairo_t* cr = cairo_create(target);
            cairo_set_source_rgb(cr, 0.2, 0.5, 0.3);
            cairo_paint(cr);
            c.set(cr);
            c.place(cr);
            if (way == 0) {
                cairo_set_source_surface(cr, c.source, 0, 0);
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
                cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_NONE);
                cairo_paint(cr);
            } else {
                EXPECT_FALSE(ui::paintTurnedPicture(cr, c.source, 0, 0, ui::InkRows::of(c.source)));
            }
            cairo_destroy(cr);
            painted[way] = pixelsOf(target);
            cairo_surface_destroy(target);
        }
        EXPECT_TRUE(painted[0] == painted[1]) << "not the pixels cairo paints";
    }
    // Inside a group (a surface of its own, placed by a device offset).
    {
        cairo_surface_t* target = background(120, 120, 3);
        cairo_t* cr = cairo_create(target);
        cairo_rectangle(cr, 20, 20, 60, 60);
        cairo_clip(cr);
        cairo_push_group(cr);
        turned(cr);
        EXPECT_FALSE(ui::paintTurnedPicture(cr, solid, 0, 0, ui::InkRows::of(solid))) << "a group";
        cairo_pattern_destroy(cairo_pop_group(cr));
        cairo_destroy(cr);
        cairo_surface_destroy(target);
    }
    for (cairo_surface_t* s : {solid, noise, wide}) cairo_surface_destroy(s);
}

TEST(TurnedPaint, SwitchedOffItLeavesEveryPaintToCairo) {
    std::mt19937 rng(11);
    cairo_surface_t* source = picture(Kind::Needle, 30, 200, rng);
    Placement p{1.0, 60, 180, 0.2, 0.9, 0.9, 15, 190, {{0, 0, 120, 200}}};
    cairo_surface_t* target = background(120, 200, 1);
    const unsigned long long before = ui::turnedPicturesPainted();
    ui::setPaintsTurnedPicturesItself(false);
    EXPECT_FALSE(paintOnto(target, source, p, true));
    ui::setPaintsTurnedPicturesItself(true);
    EXPECT_EQ(ui::turnedPicturesPainted(), before);
    EXPECT_TRUE(paintOnto(target, source, p, true));
    EXPECT_EQ(ui::turnedPicturesPainted(), before + 1);
    cairo_surface_destroy(target);
    cairo_surface_destroy(source);
}
