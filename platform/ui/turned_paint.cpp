#include "platform/ui/turned_paint.h"

#include <pixman.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/foundation/log.h"

// Built with -ffp-contract=off (CMakeLists.txt): the sums below must round as cairo's own do.

namespace ui {
namespace {

std::atomic<bool> gEnabled{true};
std::atomic<unsigned long long> gPainted{0};

struct IntRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The overlap of `a` and `b` into `a`; false when they do not overlap.
bool intersect(IntRect& a, const IntRect& b) {
    const int x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    const int x2 = std::min(a.x + a.w, b.x + b.w), y2 = std::min(a.y + a.h, b.y + b.h);
    if (x2 <= x1 || y2 <= y1) return false;
    a = {x1, y1, x2 - x1, y2 - y1};
    return true;
}

// The smallest rectangle holding all of `rects` (not empty).
IntRect boundsOf(const std::vector<IntRect>& rects) {
    int x1 = rects[0].x, y1 = rects[0].y, x2 = x1 + rects[0].w, y2 = y1 + rects[0].h;
    for (const IntRect& r : rects) {
        x1 = std::min(x1, r.x);
        y1 = std::min(y1, r.y);
        x2 = std::max(x2, r.x + r.w);
        y2 = std::max(y2, r.y + r.h);
    }
    return {x1, y1, x2 - x1, y2 - y1};
}

// The bounds of the rectangle (x1, y1)-(x2, y2) under `m`, from its four corners in cairo's order.
void boundsUnder(const cairo_matrix_t& m, double& x1, double& y1, double& x2, double& y2) {
    double qx[4] = {x1, x2, x1, x2}, qy[4] = {y1, y1, y2, y2};
    for (int i = 0; i < 4; ++i) cairo_matrix_transform_point(&m, &qx[i], &qy[i]);
    x1 = x2 = qx[0];
    y1 = y2 = qy[0];
    for (int i = 1; i < 4; ++i) {
        if (qx[i] < x1) x1 = qx[i];
        if (qx[i] > x2) x2 = qx[i];
        if (qy[i] < y1) y1 = qy[i];
        if (qy[i] > y2) y2 = qy[i];
    }
}

// a / d rounded up (d not zero).
std::int64_t ceilDiv(std::int64_t a, std::int64_t d) {
    return a / d + ((a % d != 0) && ((a < 0) == (d < 0)));
}

// cairo's double to 16.16 conversion: the nearest value, halves to even, by adding a number whose
// last mantissa bit is worth 2^-16 and keeping the low word.
std::int32_t fixed1616(double d) {
    const double t = d + 103079215104.0;  // 1.5 * 2^36
    std::uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// A quarter turn, a half turn or a flip at scale one: cairo treats these as pixel-exact (no filter)
// or leaves the transform unadjusted, paths this painter does not follow.
bool hasUnityScale(const cairo_matrix_t& m) {
    const double eps = 1.0 / 256;
    const double det = m.xx * m.yy - m.yx * m.xy;
    if (std::fabs(det * det - 1.0) < eps) {
        if (std::fabs(m.xy) < eps && std::fabs(m.yx) < eps) return true;
        if (std::fabs(m.xx) < eps && std::fabs(m.yy) < eps) return true;
    }
    return false;
}

// Where a bilinear, unextended picture of w x h pixels can reach in device space, as whole pixels,
// for the device-to-picture matrix `p` (turned): the bounds of its turned rectangle, half a pixel
// wider on each side, rounded half up.
bool sourceExtents(const cairo_matrix_t& p, int w, int h, IntRect& out) {
    double x1 = 0, y1 = 0, x2 = w, y2 = h;
    bool roundX = false, roundY = false;
    if (std::hypot(p.xx, p.yx) < 1.0) {
        x1 -= 0.5;
        x2 += 0.5;
        roundX = true;
    }
    if (std::hypot(p.xy, p.yy) < 1.0) {
        y1 -= 0.5;
        y2 += 0.5;
        roundY = true;
    }
    cairo_matrix_t inv = p;
    if (cairo_matrix_invert(&inv) != CAIRO_STATUS_SUCCESS) return false;
    if (inv.xy == 0. && inv.yx == 0.) return false;
    double minX = x1, minY = y1, maxX = x2, maxY = y2;
    boundsUnder(inv, minX, minY, maxX, maxY);
    if (!roundX) {
        minX -= 0.5;
        maxX += 0.5;
    }
    if (!roundY) {
        minY -= 0.5;
        maxY += 0.5;
    }
    // Far outside what a window holds: left to cairo.
    const double limit = 1 << 22;
    if (!(std::fabs(minX) < limit && std::fabs(maxX) < limit && std::fabs(minY) < limit &&
          std::fabs(maxY) < limit))
        return false;
    const int ix1 = static_cast<int>(std::floor(minX + .5)), ix2 = static_cast<int>(std::floor(maxX + .5));
    const int iy1 = static_cast<int>(std::floor(minY + .5)), iy2 = static_cast<int>(std::floor(maxY + .5));
    out = {ix1, iy1, ix2 - ix1, iy2 - iy1};
    return out.w > 0 && out.h > 0;
}

// The fixed-point transform (device to picture pixels) and the whole-pixel offset of the
// destination for the matrix `p`, kept exact at the centre (xc, yc) of the painted area.
bool pixelTransform(const cairo_matrix_t& p, double xc, double yc, pixman_transform_t& t, int& offsetX,
                    int& offsetY) {
    cairo_matrix_t m = p;
    offsetX = offsetY = 0;
    if (m.x0 != 0.0 || m.y0 != 0.0) {
        // The offset that keeps the translation left in the matrix small.
        double tx = m.x0, ty = m.y0;
        double norm = std::max(std::fabs(tx), std::fabs(ty));
        for (int i = -1; i < 2; i += 2) {
            for (int j = -1; j < 2; j += 2) {
                double den = (m.xx + i) * (m.yy + j) - m.xy * m.yx;
                if (std::fabs(den) < DBL_EPSILON) continue;
                double x = m.y0 * m.xy - m.x0 * (m.yy + j);
                double y = m.x0 * m.yx - m.y0 * (m.xx + i);
                den = 1 / den;
                x *= den;
                y *= den;
                const double n = std::max(std::fabs(x), std::fabs(y));
                if (norm > n) {
                    norm = n;
                    tx = x;
                    ty = y;
                }
            }
        }
        tx = std::floor(tx);
        ty = std::floor(ty);
        if (!(std::fabs(tx) < INT_MAX && std::fabs(ty) < INT_MAX)) return false;
        offsetX = static_cast<int>(-tx);
        offsetY = static_cast<int>(-ty);
        cairo_matrix_translate(&m, tx, ty);
    }

    t.matrix[0][0] = fixed1616(m.xx);
    t.matrix[0][1] = fixed1616(m.xy);
    t.matrix[0][2] = fixed1616(m.x0);
    t.matrix[1][0] = fixed1616(m.yx);
    t.matrix[1][1] = fixed1616(m.yy);
    t.matrix[1][2] = fixed1616(m.y0);
    t.matrix[2][0] = 0;
    t.matrix[2][1] = 0;
    t.matrix[2][2] = pixman_fixed_1;
    if (hasUnityScale(m)) return false;
    // cairo's limit for a matrix entry (the number itself, not read as 16.16).
    const double maxInt = (pixman_fixed_1 >> 1) - pixman_fixed_e;
    for (double v : {m.xx, m.xy, m.x0, m.yx, m.yy, m.y0})
        if (std::fabs(v) > maxInt) return false;

    // Rounding the matrix to 16.16 moves far points: move the translation so that the centre of
    // the painted area maps where the exact matrix maps it.
    cairo_matrix_t inv = m;
    if (cairo_matrix_invert(&inv) != CAIRO_STATUS_SUCCESS) return true;
    for (int iteration = 0; iteration < 5; ++iteration) {
        pixman_vector_t v;
        v.vector[0] = fixed1616(xc);
        v.vector[1] = fixed1616(yc);
        v.vector[2] = pixman_fixed_1;
        if (!pixman_transform_point_3d(&t, &v)) return true;
        double x = pixman_fixed_to_double(v.vector[0]);
        double y = pixman_fixed_to_double(v.vector[1]);
        cairo_matrix_transform_point(&inv, &x, &y);
        x -= xc;
        y -= yc;
        cairo_matrix_transform_distance(&m, &x, &y);
        const std::int32_t dx = fixed1616(x), dy = fixed1616(y);
        t.matrix[0][2] -= dx;
        t.matrix[1][2] -= dy;
        if (dx == 0 && dy == 0) break;
    }
    return true;
}

// One premultiplied pixel over another, rounded as the pixel library rounds: each channel of the
// destination times (255 - source alpha) / 255, rounded, plus the source's channel, at most 255.
// Two channels at a time, 16 bits apart.
inline std::uint32_t over(std::uint32_t s, std::uint32_t d) {
    const std::uint32_t ia = 255 - (s >> 24);
    auto times = [ia](std::uint32_t x) {
        std::uint32_t t = x * ia + 0x00800080u;
        t += (t >> 8) & 0x00ff00ffu;
        return (t >> 8) & 0x00ff00ffu;
    };
    auto addSaturated = [](std::uint32_t x, std::uint32_t y) {
        std::uint32_t t = x + y;
        t |= 0x01000100u - ((t >> 8) & 0x00ff00ffu);
        return t & 0x00ff00ffu;
    };
    const std::uint32_t rb = addSaturated(times(d & 0x00ff00ffu), s & 0x00ff00ffu);
    const std::uint32_t ag = addSaturated(times((d >> 8) & 0x00ff00ffu), (s >> 8) & 0x00ff00ffu);
    return rb | (ag << 8);
}

// The bilinear blend of four pixels with 7-bit weights, each channel rounded down. Two channels in
// each 64-bit sum, 24 bits apart (a weighted channel needs 24 bits).
inline std::uint32_t blend(std::uint32_t tl, std::uint32_t tr, std::uint32_t bl, std::uint32_t br, int distx,
                           int disty) {
    const std::uint64_t dx = static_cast<std::uint64_t>(distx) << 1, dy = static_cast<std::uint64_t>(disty)
                                                                          << 1;
    const std::uint64_t wtl = (256 - dx) * (256 - dy), wtr = dx * (256 - dy), wbl = (256 - dx) * dy,
                        wbr = dx * dy;
    // Alpha (bits 24-31) and blue (0-7).
    auto ab = [](std::uint32_t p) { return static_cast<std::uint64_t>(p & 0xff0000ffu); };
    std::uint64_t f = ab(tl) * wtl + ab(tr) * wtr + ab(bl) * wbl + ab(br) * wbr;
    std::uint64_t r = f & 0x0000ff0000ff0000ull;
    // Red (moved to bits 32-39) and green (8-15).
    auto rg = [](std::uint32_t p) {
        const std::uint64_t v = p;
        return ((v << 16) & 0x000000ff00000000ull) | (v & 0x0000ff00ull);
    };
    f = rg(tl) * wtl + rg(tr) * wtr + rg(bl) * wbl + rg(br) * wbr;
    r |= ((f >> 16) & 0x000000ff00000000ull) | (f & 0xff000000ull);
    return static_cast<std::uint32_t>(r >> 16);
}

// The painter proper: paints the source of `cr` (set just before, under the current matrix) and
// returns true, or returns false having changed nothing when cairo's pixels cannot be promised.
bool paintTurned(cairo_t* cr, const InkRows& ink) {
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS || cairo_get_operator(cr) != CAIRO_OPERATOR_OVER)
        return false;
    cairo_pattern_t* pattern = cairo_get_source(cr);
    if (cairo_pattern_get_type(pattern) != CAIRO_PATTERN_TYPE_SURFACE ||
        cairo_pattern_get_filter(pattern) != CAIRO_FILTER_BILINEAR ||
        cairo_pattern_get_extend(pattern) != CAIRO_EXTEND_NONE)
        return false;
    cairo_surface_t* source = nullptr;
    if (cairo_pattern_get_surface(pattern, &source) != CAIRO_STATUS_SUCCESS) return false;
    cairo_surface_t* target = cairo_get_group_target(cr);
    for (cairo_surface_t* s : {source, target}) {
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
            cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE)
            return false;
        const cairo_format_t format = cairo_image_surface_get_format(s);
        if (format != CAIRO_FORMAT_ARGB32 && (s == source || format != CAIRO_FORMAT_RGB24)) return false;
        double ox, oy, sx, sy;
        cairo_surface_get_device_offset(s, &ox, &oy);
        cairo_surface_get_device_scale(s, &sx, &sy);
        if (ox != 0 || oy != 0 || sx != 1 || sy != 1) return false;
    }
    if (source == target) return false;
    const int sw = cairo_image_surface_get_width(source), sh = cairo_image_surface_get_height(source);
    const int dw = cairo_image_surface_get_width(target), dh = cairo_image_surface_get_height(target);
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return false;
    // pixman composites nothing from a picture of 32767 pixels or more across.
    if (sw >= 0x7fff || sh >= 0x7fff) return false;
    if (ink.left.size() != static_cast<std::size_t>(sh) || ink.right.size() != static_cast<std::size_t>(sh))
        return false;

    // Device to picture: the inverse of the current matrix (read back exactly: each entry is a
    // product with one and zero), then the pattern's own matrix.
    cairo_matrix_t inverse;
    {
        double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
        cairo_device_to_user_distance(cr, &xx, &yx);
        cairo_device_to_user_distance(cr, &xy, &yy);
        cairo_device_to_user(cr, &x0, &y0);
        cairo_matrix_init(&inverse, xx, yx, xy, yy, x0, y0);
    }
    cairo_matrix_t patternMatrix, p;
    cairo_pattern_get_matrix(pattern, &patternMatrix);
    cairo_matrix_multiply(&p, &inverse, &patternMatrix);
    if (p.xy == 0 || p.yx == 0 || hasUnityScale(p)) return false;

    // The clip, in device pixels.
    std::vector<IntRect> clip;
    {
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
        cairo_restore(cr);
        const bool ok = list->status == CAIRO_STATUS_SUCCESS;
        if (ok) {
            for (int i = 0; i < list->num_rectangles; ++i) {
                const cairo_rectangle_t& r = list->rectangles[i];
                clip.push_back({static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                                static_cast<int>(r.height)});
                const IntRect& c = clip.back();
                if (c.x != r.x || c.y != r.y || c.w != r.width || c.h != r.height) {
                    cairo_rectangle_list_destroy(list);
                    return false;
                }
            }
        }
        cairo_rectangle_list_destroy(list);
        if (!ok) return false;
    }
    if (clip.empty()) return true;

    // What can be painted: the target, inside the clip's bounds, inside the picture's reach; then the
    // clip's rectangles inside that, and the transform kept exact at the centre of their bounds.
    IntRect reach;
    if (!sourceExtents(p, sw, sh, reach)) return false;
    IntRect bounds = boundsOf(clip);
    if (!intersect(bounds, {0, 0, dw, dh}) || !intersect(bounds, reach)) return true;
    std::vector<IntRect> boxes;
    for (IntRect c : clip)
        if (intersect(c, bounds)) boxes.push_back(c);
    if (boxes.empty()) return true;
    const IntRect painted = boundsOf(boxes);
    // Where a painted area samples a single picture pixel, cairo paints that pixel's colour
    // unfiltered: left to cairo (the area's corner pixel centres, as cairo works it out, half a
    // pixel wider; two pixels or less either way, to leave room for rounding).
    {
        double minX = painted.x + 0.5, minY = painted.y + 0.5;
        double maxX = minX + (painted.w - 1), maxY = minY + (painted.h - 1);
        boundsUnder(p, minX, minY, maxX, maxY);
        const double sampledW = std::ceil(maxX + 0.495) - std::floor(minX - 0.495);
        const double sampledH = std::ceil(maxY + 0.495) - std::floor(minY - 0.495);
        if (sampledW <= 2 && sampledH <= 2) return false;
    }

    pixman_transform_t t;
    int offsetX, offsetY;
    if (!pixelTransform(p, painted.x + painted.w / 2., painted.y + painted.h / 2., t, offsetX, offsetY))
        return false;
    // A transform that moves along rows or columns only is handled by other fetchers.
    if (t.matrix[0][1] == 0 || t.matrix[1][0] == 0) return false;

    // Where the first row of each box starts in the picture. Each row further down starts one
    // step (the matrix's second column) further, and each pixel along a row one step (its first
    // column) further: the rounding of a fixed-point product is the same for every whole-pixel
    // move. Boxes pixman would refuse (coordinates beyond 16 bits, in the target or, a pixel around
    // them, in the picture) are left to cairo before any pixel changes: kept well inside those.
    const std::int64_t ux = t.matrix[0][0], uy = t.matrix[1][0], vx = t.matrix[0][1], vy = t.matrix[1][1];
    std::vector<pixman_vector_t> starts;
    for (const IntRect& b : boxes) {
        pixman_vector_t v;
        v.vector[0] = pixman_int_to_fixed(b.x + offsetX) + pixman_fixed_1 / 2;
        v.vector[1] = pixman_int_to_fixed(b.y + offsetY) + pixman_fixed_1 / 2;
        v.vector[2] = pixman_fixed_1;
        if (!pixman_transform_point_3d(&t, &v)) return false;
        const std::int64_t limit = std::int64_t{30000} * pixman_fixed_1;
        for (int corner = 0; corner < 4; ++corner) {
            const std::int64_t i = corner & 1 ? b.w : -1, k = corner & 2 ? b.h : -1;
            const std::int64_t x = v.vector[0] + ux * i + vx * k, y = v.vector[1] + uy * i + vy * k;
            if (x < -limit || x > limit || y < -limit || y > limit) return false;
        }
        for (const int c : {b.x - 1, b.y - 1, b.x + b.w + 1, b.y + b.h + 1, b.x - 1 + offsetX,
                            b.y - 1 + offsetY, b.x + b.w + 1 + offsetX, b.y + b.h + 1 + offsetY})
            if (c < -30000 || c > 30000) return false;
        starts.push_back(v);
    }

    cairo_surface_flush(target);
    const auto* src = cairo_image_surface_get_data(source);
    auto* dst = cairo_image_surface_get_data(target);
    if (!src || !dst) return false;
    const int srcStride = cairo_image_surface_get_stride(source),
              dstStride = cairo_image_surface_get_stride(target);
    auto srcPixel = [&](int x, int y) {
        std::uint32_t v;
        std::memcpy(&v, src + static_cast<std::ptrdiff_t>(y) * srcStride + static_cast<std::ptrdiff_t>(x) * 4,
                    4);
        return v;
    };
    // A target without alpha (a window's pixels) is composited in place just like one with alpha:
    // its fourth byte goes through the sums as alpha would (and nothing reads it).
    for (std::size_t box = 0; box < boxes.size(); ++box) {
        const IntRect& b = boxes[box];
        for (int y = b.y; y < b.y + b.h; ++y) {
            // Samples blend the picture's pixels (xi..xi+1, yi..yi+1), xi and yi the integer parts of
            // the sample point less half a pixel. Along the row they touch only a few of the
            // picture's rows: where none of their ink can be reached, nothing changes.
            const std::int64_t k = y - b.y;
            const std::int64_t x0 = starts[box].vector[0] + vx * k - pixman_fixed_1 / 2;
            const std::int64_t y0 = starts[box].vector[1] + vy * k - pixman_fixed_1 / 2;
            const std::int64_t yLast = y0 + uy * (b.w - 1);
            const int firstRow = static_cast<int>(std::min(y0, yLast) >> 16);
            const int lastRow = static_cast<int>(std::max(y0, yLast) >> 16) + 1;
            int inkLeft = INT_MAX, inkRight = INT_MIN;
            for (int r = std::max(firstRow, 0); r <= std::min(lastRow, sh - 1); ++r) {
                inkLeft = std::min(inkLeft, ink.left[r]);
                inkRight = std::max(inkRight, ink.right[r]);
            }
            if (inkLeft > inkRight) continue;
            // The samples with inkLeft - 1 <= xi <= inkRight, that is
            // (inkLeft - 1) * 2^16 <= x1 < (inkRight + 1) * 2^16.
            const std::int64_t from = static_cast<std::int64_t>(inkLeft - 1) * pixman_fixed_1;
            const std::int64_t to = static_cast<std::int64_t>(inkRight + 1) * pixman_fixed_1;
            std::int64_t begin = 0, end = b.w;
            if (ux > 0) {
                begin = std::max<std::int64_t>(begin, ceilDiv(from - x0, ux));
                end = std::min<std::int64_t>(end, ceilDiv(to - x0, ux));
            } else if (ux < 0) {
                begin = std::max<std::int64_t>(begin, ceilDiv(x0 - to + 1, -ux));
                end = std::min<std::int64_t>(end, ceilDiv(x0 - from + 1, -ux));
            } else if (x0 < from || x0 >= to) {
                continue;
            }
            auto* out =
                reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstStride) + b.x;
            for (std::int64_t i = begin; i < end; ++i) {
                const std::int32_t x1 = static_cast<std::int32_t>(x0 + ux * i);
                const std::int32_t y1 = static_cast<std::int32_t>(y0 + uy * i);
                const int xi = x1 >> 16, yi = y1 >> 16;
                if (xi >= sw || xi < -1 || yi >= sh || yi < -1) continue;
                const bool top = yi >= 0, bottom = yi + 1 < sh, left = xi >= 0, right = xi + 1 < sw;
                const std::uint32_t tl = top && left ? srcPixel(xi, yi) : 0;
                const std::uint32_t tr = top && right ? srcPixel(xi + 1, yi) : 0;
                const std::uint32_t bl = bottom && left ? srcPixel(xi, yi + 1) : 0;
                const std::uint32_t br = bottom && right ? srcPixel(xi + 1, yi + 1) : 0;
                std::uint32_t s;
                if (tl == tr && tl == bl && tl == br) {
                    s = tl;  // the weights add up to one: the blend of one colour is that colour
                } else {
                    s = blend(tl, tr, bl, br, (x1 >> 9) & 0x7f, (y1 >> 9) & 0x7f);
                }
                if (s == 0) continue;
                std::uint32_t d;
                std::memcpy(&d, out + i, 4);
                d = (s >> 24) == 0xff ? s : over(s, d);
                std::memcpy(out + i, &d, 4);
            }
        }
    }
    cairo_surface_mark_dirty_rectangle(target, painted.x, painted.y, painted.w, painted.h);
    return true;
}

// Paints a few turned pictures both ways on small surfaces; true when every pixel agrees.
bool agreesWithCairo() {
    const int sw = 23, sh = 71, dw = 90, dh = 100;
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh);
    {
        cairo_t* c = cairo_create(picture);
        cairo_set_source_rgba(c, 0.85, 0.2, 0.1, 0.9);
        cairo_move_to(c, 11.5, 1);
        cairo_line_to(c, 20, 70);
        cairo_line_to(c, 3, 70);
        cairo_close_path(c);
        cairo_fill(c);
        cairo_set_source_rgba(c, 0.1, 0.3, 0.9, 0.5);
        cairo_arc(c, 11.5, 55, 6.3, 0, 2 * M_PI);
        cairo_fill(c);
        cairo_destroy(c);
    }
    const InkRows ink = InkRows::of(picture);
    auto fresh = [&](cairo_format_t format) {
        cairo_surface_t* s = cairo_image_surface_create(format, dw, dh);
        cairo_surface_flush(s);
        unsigned char* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        std::uint32_t seed = 12345;
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) {
                seed = seed * 1103515245u + 12345u;
                // Opaque, or a window's pixels with anything in their fourth byte.
                const std::uint32_t v = format == CAIRO_FORMAT_RGB24 ? seed : 0xff000000u | (seed >> 8);
                std::memcpy(data + y * stride + x * 4, &v, 4);
            }
        cairo_surface_mark_dirty(s);
        return s;
    };
    bool same = true;
    const double angles[] = {0.031, -0.27, 0.83, -2.2};
    const double scales[] = {0.5, 1.04, 0.77, 1.0};
    for (int k = 0; k < 4 && same; ++k) {
        const cairo_format_t format = k % 2 ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
        cairo_surface_t* surfaces[2] = {fresh(format), fresh(format)};
        for (int way = 0; way < 2; ++way) {
            cairo_t* c = cairo_create(surfaces[way]);
            cairo_rectangle(c, 5, 3, 40, 50);
            cairo_rectangle(c, 47, 20, 30, 71);
            cairo_rectangle(c, 12, 60, 20, 33);
            cairo_clip(c);
            cairo_translate(c, 44.3, 80.6);
            cairo_rotate(c, angles[k]);
            cairo_scale(c, scales[k], scales[k] * 1.03);
            cairo_translate(c, -11.5, -62.25);
            cairo_set_source_surface(c, picture, 0.25 * k, -0.5);
            cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_BILINEAR);
            cairo_pattern_set_extend(cairo_get_source(c), CAIRO_EXTEND_NONE);
            if (way == 0 || !paintTurned(c, ink)) cairo_paint(c);
            cairo_destroy(c);
            cairo_surface_flush(surfaces[way]);
        }
        same =
            std::memcmp(cairo_image_surface_get_data(surfaces[0]), cairo_image_surface_get_data(surfaces[1]),
                        static_cast<std::size_t>(cairo_image_surface_get_stride(surfaces[0])) * dh) == 0;
        cairo_surface_destroy(surfaces[0]);
        cairo_surface_destroy(surfaces[1]);
    }
    cairo_surface_destroy(picture);
    return same;
}

}  // namespace

InkRows InkRows::of(cairo_surface_t* picture) {
    InkRows rows;
    if (cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_IMAGE) return rows;
    cairo_surface_flush(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    if (!data || cairo_image_surface_get_format(picture) != CAIRO_FORMAT_ARGB32) return rows;
    rows.left.assign(static_cast<std::size_t>(h), INT_MAX);
    rows.right.assign(static_cast<std::size_t>(h), INT_MIN);
    for (int y = 0; y < h; ++y) {
        const auto* line = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            std::uint32_t v;
            std::memcpy(&v, line + x * 4, 4);
            if (v == 0) continue;
            rows.left[y] = std::min(rows.left[y], x);
            rows.right[y] = x;
        }
    }
    return rows;
}

bool paintTurnedPicture(cairo_t* cr, cairo_surface_t* picture, double x, double y, const InkRows& ink) {
    cairo_set_source_surface(cr, picture, x, y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_NONE);
    if (gEnabled.load(std::memory_order_relaxed)) {
        static std::once_flag checked;
        static bool agrees = false;
        std::call_once(checked, [] {
            agrees = agreesWithCairo();
            if (!agrees)
                platform::logDebugLine("turned pictures: cairo paints them differently here; left to cairo");
        });
        if (agrees && paintTurned(cr, ink)) {
            gPainted.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    cairo_paint(cr);
    return false;
}

void setPaintsTurnedPicturesItself(bool on) {
    gEnabled.store(on, std::memory_order_relaxed);
}

bool paintsTurnedPicturesItself() {
    return gEnabled.load(std::memory_order_relaxed);
}

unsigned long long turnedPicturesPainted() {
    return gPainted.load(std::memory_order_relaxed);
}

}  // namespace ui
