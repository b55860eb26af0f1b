#pragma once
// Plain geometry values of the UI layer, in points (double). The y axis points down, so a positive
// rotation angle turns clockwise on screen.
#include <cmath>
#include <string>

namespace ui {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}
    bool operator==(const Rect&) const = default;

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double minX() const { return std::fmin(origin.x, origin.x + size.width); }
    double minY() const { return std::fmin(origin.y, origin.y + size.height); }
    double maxX() const { return std::fmax(origin.x, origin.x + size.width); }
    double maxY() const { return std::fmax(origin.y, origin.y + size.height); }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    Point center() const { return {midX(), midY()}; }
    bool isEmpty() const { return size.width == 0 || size.height == 0; }
    bool isZero() const { return *this == Rect(); }

    // The rectangle with positive width and height.
    Rect standardized() const { return {minX(), minY(), maxX() - minX(), maxY() - minY()}; }
    // Half-open: the left and top edges are inside, the right and bottom edges are not.
    bool contains(Point p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    Rect inset(double dx, double dy) const {
        Rect r = standardized();
        return {r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy};
    }
    Rect inset(const EdgeInsets& e) const {
        Rect r = standardized();
        return {r.origin.x + e.left, r.origin.y + e.top, r.size.width - e.left - e.right,
                r.size.height - e.top - e.bottom};
    }
    Rect unionWith(const Rect& o) const;
    Rect intersection(const Rect& o) const;  // zero rect when they do not meet
    Rect offset(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }
    // The smallest rectangle with integer edges that holds this one.
    Rect integral() const;
};

// An affine transform [a b 0; c d 0; tx ty 1] (points map as x' = a x + c y + tx, y' = b x + d y + ty).
// A transform made by rotation keeps its angle, so animations can turn through it (a rotation by π
// and one by -π have the same matrix but turn different ways).
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    double angle = 0;           // radians; meaningful when `pureRotation`
    bool pureRotation = true;   // identity counts as a rotation by 0

    static AffineTransform identity() { return {}; }
    static AffineTransform rotation(double radians);
    static AffineTransform scale(double sx, double sy);
    static AffineTransform translation(double dx, double dy);

    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
    // this, then `then` (a point goes through this first).
    AffineTransform concat(const AffineTransform& then) const;
    AffineTransform inverted() const;  // itself when not invertible
    AffineTransform rotated(double radians) const { return concat(rotation(radians)); }
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // The bounding box of the transformed rectangle.
    Rect apply(const Rect& r) const;
    // Matrix equality (the kept angle does not take part).
    bool sameMatrix(const AffineTransform& o, double eps = 1e-12) const;
};

std::string toString(const Point& p);
std::string toString(const Size& s);
std::string toString(const Rect& r);

}  // namespace ui
