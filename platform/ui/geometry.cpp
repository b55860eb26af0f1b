/*
 * Combines, clips and rounds rectangles, builds and chains affine transforms, and prints points,
 * sizes and rectangles as text. The rectangle operations work on min and max edges, so negative
 * widths and heights are accepted and results come out standardized. Transforms are plain values:
 * each factory or operation returns a new one, carrying the matrix together with the angle and the
 * flag that says whether that angle still describes it.
 */
#include "platform/ui/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ui {

Rect Rect::unionWith(const Rect& o) const {
    // Only the all-zero rectangle is left out; an empty one elsewhere still counts, so (5, 5, 0,
    // 0) with (0, 0, 2, 2) gives (0, 0, 5, 5).
    if (isZero()) return o.standardized();
    if (o.isZero()) return standardized();
    double x0 = std::min(minX(), o.minX()), y0 = std::min(minY(), o.minY());
    double x1 = std::max(maxX(), o.maxX()), y1 = std::max(maxY(), o.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::intersection(const Rect& o) const {
    double x0 = std::max(minX(), o.minX()), y0 = std::max(minY(), o.minY());
    double x1 = std::min(maxX(), o.maxX()), y1 = std::min(maxY(), o.maxY());
    // Rectangles that only share an edge do not meet.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::integral() const {
    Rect r = standardized();
    // Edges are rounded, not the size: x 0.5 with width 1 becomes 0 to 2.
    double x0 = std::floor(r.minX()), y0 = std::floor(r.minY());
    double x1 = std::ceil(r.maxX()), y1 = std::ceil(r.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

AffineTransform AffineTransform::rotation(double radians) {
    AffineTransform t;
    // Right-angle turns get an exact matrix: sin(π) is 1.2e-16, not 0, and that noise would show in
    // every frame computed from it (a half-turned arrow 12.000000000000002 points wide).
    auto exact = [](double v) { return std::fabs(v) < 1e-15 ? 0.0 : v; };
    double s = exact(std::sin(radians)), c = exact(std::cos(radians));
    t.a = c;
    t.b = s;
    t.c = -s;
    t.d = c;
    t.angle = radians;
    t.pureRotation = true;
    return t;
}

AffineTransform AffineTransform::scale(double sx, double sy) {
    AffineTransform t;
    t.a = sx;
    t.d = sy;
    t.pureRotation = sx == 1 && sy == 1;
    return t;
}

AffineTransform AffineTransform::translation(double dx, double dy) {
    AffineTransform t;
    t.tx = dx;
    t.ty = dy;
    t.pureRotation = dx == 0 && dy == 0;
    return t;
}

AffineTransform AffineTransform::concat(const AffineTransform& m) const {
    AffineTransform r;
    r.a = a * m.a + b * m.c;
    r.b = a * m.b + b * m.d;
    r.c = c * m.a + d * m.c;
    r.d = c * m.b + d * m.d;
    // This offset passes through m's matrix before m's own is added: translation(10, 0) then
    // scale(2, 2) gives tx 20, the reverse order 10.
    r.tx = tx * m.a + ty * m.c + m.tx;
    r.ty = tx * m.b + ty * m.d + m.ty;
    r.pureRotation = pureRotation && m.pureRotation;
    // Angles add without wrapping, so two half turns keep 2π although the matrix is the identity.
    r.angle = r.pureRotation ? angle + m.angle : 0;
    return r;
}

AffineTransform AffineTransform::inverted() const {
    double det = a * d - b * c;
    if (det == 0 || !std::isfinite(det)) return *this;
    AffineTransform r;
    r.a = d / det;
    r.b = -b / det;
    r.c = -c / det;
    r.d = a / det;
    // Uses the inverse entries set above: scale 2 with tx 10 gives r.a 0.5 and tx -5.
    r.tx = -(tx * r.a + ty * r.c);
    r.ty = -(tx * r.b + ty * r.d);
    r.pureRotation = pureRotation;
    r.angle = pureRotation ? -angle : 0;
    return r;
}

Rect AffineTransform::apply(const Rect& r) const {
    // Turning can make any corner the extreme one: a quarter turn takes (0, 0, 4, 2) to (-2, 0, 2,
    // 4).
    Point p[4] = {apply(Point{r.minX(), r.minY()}), apply(Point{r.maxX(), r.minY()}),
                  apply(Point{r.minX(), r.maxY()}), apply(Point{r.maxX(), r.maxY()})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (const Point& q : p) {
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

bool AffineTransform::sameMatrix(const AffineTransform& o, double eps) const {
    return std::fabs(a - o.a) <= eps && std::fabs(b - o.b) <= eps && std::fabs(c - o.c) <= eps &&
           std::fabs(d - o.d) <= eps && std::fabs(tx - o.tx) <= eps && std::fabs(ty - o.ty) <= eps;
}

std::string toString(const Point& p) {
    char buf[64];
    // %g keeps six significant digits, so close values can print alike.
    std::snprintf(buf, sizeof buf, "(%g, %g)", p.x, p.y);
    return buf;
}

std::string toString(const Size& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%g, %g)", s.width, s.height);
    return buf;
}

std::string toString(const Rect& r) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "(%g, %g, %g, %g)", r.origin.x, r.origin.y, r.size.width, r.size.height);
    return buf;
}

}  // namespace ui
