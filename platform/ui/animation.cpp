#include "platform/ui/animation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/runloop/main_loop.h"
#include "platform/ui/damage.h"
#include "platform/ui/view.h"

namespace ui {
namespace {

struct Transaction {
    AnimationOptions options;
    std::shared_ptr<AnimationGroupState> group;
    bool animatedAnything = false;
    platform::Nanos end = 0;
};

// The innermost open animation block (main thread only).
std::vector<Transaction*>& transactionStack() {
    static std::vector<Transaction*> stack;
    return stack;
}

std::atomic<bool> gEnabled{true};

// The moment frames are drawn at (FrameMoment), main thread only.
int gFrameDepth = 0;
platform::Nanos gFrameAt = 0;

// Animations read `at` while one lives (to ask where views will be).
class MomentAt {
  public:
    explicit MomentAt(platform::Nanos at) : depth_(gFrameDepth), at_(gFrameAt) {
        gFrameDepth = depth_ + 1;
        gFrameAt = at;
    }
    ~MomentAt() {
        gFrameDepth = depth_;
        gFrameAt = at_;
    }
    MomentAt(const MomentAt&) = delete;
    MomentAt& operator=(const MomentAt&) = delete;

  private:
    int depth_;
    platform::Nanos at_;
};

std::atomic<platform::Nanos> gActiveUntil{0};

// How far, in device pixels, moving views may have gone since they were last drawn for a frame to
// show them where they are: motion in steps of half a pixel looks as smooth as in smaller ones.
constexpr double kStillPixels = 0.5;

// Solves the cubic Bezier x(s) = t for s, then answers y(s); control points (x1, y1), (x2, y2).
double cubicBezier(double x1, double y1, double x2, double y2, double t) {
    auto bez = [](double p1, double p2, double s) {
        double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    auto dbez = [](double p1, double p2, double s) {
        double u = 1 - s;
        return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
    };
    double s = t;
    for (int i = 0; i < 8; ++i) {
        double x = bez(x1, x2, s) - t;
        double dx = dbez(x1, x2, s);
        if (std::fabs(x) < 1e-12) break;
        if (std::fabs(dx) < 1e-9) break;
        s -= x / dx;
    }
    if (s < 0 || s > 1 || std::fabs(bez(x1, x2, s) - t) > 1e-9) {
        // Bisection as a safe fallback.
        double lo = 0, hi = 1;
        for (int i = 0; i < 60; ++i) {
            s = (lo + hi) / 2;
            if (bez(x1, x2, s) < t) lo = s;
            else hi = s;
        }
    }
    return bez(y1, y2, s);
}

// Where an animated view's drawing was at a frame: its bounds space on the screen (points), the
// area of its bounds space it paints in, and its alpha.
struct Pose {
    AffineTransform toScreen;
    Rect local;
    double alpha = 1;
};

// Views with an animation installed, and the area each covered on screen at the last frame drawn
// (main thread only).
struct AnimatedView {
    std::weak_ptr<View> view;
    std::vector<Rect> lastDrawn;   // empty when nothing of it showed
    std::optional<Pose> lastPose;  // nullopt when nothing of it showed
    bool drawnOnce = false;        // lastDrawn and lastPose hold
};
std::vector<AnimatedView>& animatedViews() {
    static std::vector<AnimatedView> views;
    return views;
}

AnimatedView* findAnimated(const View& v) {
    std::weak_ptr<const View> weak = v.weak_from_this();
    if (weak.expired()) return nullptr;
    for (auto& a : animatedViews())
        if (!a.view.owner_before(weak) && !weak.owner_before(a.view)) return &a;
    return nullptr;
}

void trackAnimated(View& v) {
    std::weak_ptr<View> weak = v.weak_from_this();
    if (weak.expired()) {
        // A view nobody owns cannot be followed from frame to frame: redraw everything while it moves.
        setDisplayNeedsUpdate();
        return;
    }
    if (findAnimated(v)) return;
    animatedViews().push_back({std::move(weak), {}, std::nullopt, false});
}

// The x extent of a convex polygon within the band ya <= y <= yb (lo > hi when they do not meet).
std::pair<double, double> spanWithin(const std::array<Point, 4>& q, double ya, double yb) {
    double lo = INFINITY, hi = -INFINITY;
    auto take = [&](double x) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    };
    for (int i = 0; i < 4; ++i) {
        const Point& p = q[i];
        const Point& n = q[(i + 1) % 4];
        if (p.y >= ya && p.y <= yb) take(p.x);
        for (double y : {ya, yb})
            if (p.y != n.y && (y - p.y) * (y - n.y) <= 0) take(p.x + (n.x - p.x) * (y - p.y) / (n.y - p.y));
    }
    return {lo, hi};
}

// The largest distance, in device pixels, that a point of `before.local` moved between two poses.
double largestMove(const Pose& before, const Pose& now, double pixelsPerPoint) {
    const Rect& r = before.local;
    double most = 0;
    // The move is affine in the point: it is largest at a corner.
    for (Point p : {Point{r.x(), r.y()}, Point{r.x() + r.width(), r.y()}, Point{r.x(), r.y() + r.height()},
                    Point{r.x() + r.width(), r.y() + r.height()}}) {
        Point a = before.toScreen.apply(p), b = now.toScreen.apply(p);
        most = std::max(most, std::hypot(a.x - b.x, a.y - b.y));
    }
    return most * pixelsPerPoint;
}

// Whether a view drawn at `before` would look the same drawn at `now`: moved by under kStillPixels
// and its alpha within half a level.
bool looksTheSame(const std::optional<Pose>& before, const std::optional<Pose>& now, double pixelsPerPoint) {
    if (!before || !now) return !before && !now;
    return now->local == before->local && std::fabs(now->alpha - before->alpha) * 255 < 0.5 &&
           largestMove(*before, *now, pixelsPerPoint) < kStillPixels;
}

}  // namespace

// Friend of View: installs or replaces property animations.
class Animator {
public:
    static void setAlpha(View& v, double alpha) {
        Transaction* tx = current();
        if (!running(v.alphaAnimation_) && v.alpha_ == alpha) return;
        if (!tx) {
            interrupt(v.alphaAnimation_);
            v.alphaAnimation_.reset();
            v.applyAlpha(alpha);
            return;
        }
        double from = v.presentationAlpha();
        interrupt(v.alphaAnimation_);
        v.alphaAnimation_.reset();
        v.applyAlpha(alpha);
        if (from == alpha) return;
        ScalarAnimation a;
        fill(a, *tx);
        a.from = from;
        a.to = alpha;
        v.alphaAnimation_ = a;
        trackAnimated(v);
    }
    static void setTransform(View& v, const AffineTransform& t) {
        Transaction* tx = current();
        const AffineTransform& now = v.transform_;
        if (!running(v.transformAnimation_) && now.sameMatrix(t, 0) &&
            (!tx || !now.pureRotation || !t.pureRotation || now.angle == t.angle)) {
            // Nothing moves on screen; the kept angle still counts for the next turn.
            v.transform_ = t;
            return;
        }
        if (!tx) {
            v.setNeedsDisplay();  // where it shows now, animated or not
            interrupt(v.transformAnimation_);
            v.transformAnimation_.reset();
            v.applyTransform(t);
            return;
        }
        AffineTransform from = v.presentationTransform();
        const bool turns =
            !(from.sameMatrix(t, 0) && (!from.pureRotation || !t.pureRotation || from.angle == t.angle));
        // A turn that takes over a turn whose frames are on screen goes on from where it shows: the
        // next frame damages where it was drawn last and where it is then, and nothing else (its
        // target is damaged by the frames that reach it). So does a turn of a view at rest on the
        // screen, from where it shows now.
        const bool followed = followedOnScreen(v);
        std::optional<Rect> shown;
        if (!followed && turns && damagesTightly() && !v.hidden_ && !v.weak_from_this().expired())
            shown = v.extentOnScreen();
        if (!followed && !shown) v.setNeedsDisplay();
        interrupt(v.transformAnimation_);
        v.transformAnimation_.reset();
        if (followed || shown) {
            v.transform_ = t;
            v.extentChanged();
        } else {
            v.applyTransform(t);
        }
        if (!turns) return;
        TransformAnimation a;
        fill(a, *tx);
        a.from = from;
        a.to = t;
        v.transformAnimation_ = a;
        // The extent worked out above was the new model value's; from now on it moves.
        v.extentChanged();
        trackAnimated(v);
        if (shown) {
            // Its first frame repaints where it shows now (a view with an owner is always tracked).
            AnimatedView* tracked = findAnimated(v);
            if (tracked->lastDrawn.empty()) tracked->lastDrawn = {*shown};
        }
    }

    // Where the view draws now (presentation values), or nullopt when nothing of it can show.
    static std::optional<Pose> poseOf(const View& v) {
        if (v.hidden_ || !v.reachesTheScreen()) return std::nullopt;
        Pose pose;
        pose.alpha = v.presentationAlpha();
        pose.toScreen = v.toSuperviewSpace();
        auto up = [](const View* w) { return w->maskOwner_ ? w->maskOwner_ : w->superview_; };
        for (const View* p = up(&v); p; p = up(p)) pose.toScreen = pose.toScreen.concat(p->toSuperviewSpace());
        pose.local = v.withSubviews(v.paintedExtent());
        return pose;
    }
    // Where a moving view draws on the screen now: its extent's box, or for a turned view, bands of
    // that box that follow the slant of what it paints (a turned needle covers a small part of its
    // box, and everything under the box would be drawn and sent to the display again at each
    // frame). A turned picture drawn in a band may differ by a level here and there from the same
    // picture drawn whole (the filter's steps start from the band's edge): the frame at rest
    // repaints the whole box, so still screens are exact.
    // `pose` is the view's pose now.
    static std::vector<Rect> drawnArea(const View& v, const std::optional<Pose>& pose) {
        std::optional<Rect> box = v.extentOnScreen();
        if (!box) return {};
        if (!pose || (pose->toScreen.b == 0 && pose->toScreen.c == 0)) return {*box};
        const AffineTransform& m = pose->toScreen;
        // What the view paints, in parts when it has no subviews to draw (a needle's line is much
        // narrower than its foot), each part a quadrilateral on the screen.
        std::vector<Rect> parts;
        const bool alone = std::none_of(v.subviews_.begin(), v.subviews_.end(),
                                        [](const auto& child) { return View::drawsWithSuperview(*child); });
        if (alone) {
            for (Rect part : v.paintedParts()) {
                if (v.clips_) part = part.intersection(v.bounds_);
                if (!part.isEmpty()) parts.push_back(part);
            }
        }
        if (parts.empty()) parts.push_back(pose->local);
        std::vector<std::array<Point, 4>> quads;
        quads.reserve(parts.size());
        for (const Rect& r : parts)
            quads.push_back({m.apply(Point{r.x(), r.y()}), m.apply(Point{r.x() + r.width(), r.y()}),
                             m.apply(Point{r.x() + r.width(), r.y() + r.height()}),
                             m.apply(Point{r.x(), r.y() + r.height()})});
        // As for the box: how far antialiased and filtered edges reach.
        constexpr double kEdge = 1, kBandHeight = 16;
        constexpr int kMostBands = 12;
        // Each band costs about as much as this many square points of drawing and sending (every
        // view in it is drawn through one more clip rectangle, and each goes to the display as a
        // request of its own), while a taller band reaches further sideways along the slant of the
        // view's vertical edges: bands are as tall as balances the two, sqrt(kBandCost / slant),
        // and never under kBandHeight.
        constexpr double kBandCost = 1000;
        const double slant = std::fabs(m.d) > 1e-9 ? std::fabs(m.c / m.d) : INFINITY;
        const double bandHeight = std::max(kBandHeight, std::sqrt(kBandCost / std::max(slant, 1e-6)));
        double top = quads[0][0].y, bottom = quads[0][0].y;
        for (const auto& q : quads) {
            for (const Point& p : q) {
                top = std::min(top, p.y);
                bottom = std::max(bottom, p.y);
            }
        }
        top -= kEdge;
        bottom += kEdge;
        const int bands = std::clamp(static_cast<int>(std::ceil((bottom - top) / bandHeight)), 1, kMostBands);
        const double h = (bottom - top) / bands;
        std::vector<Rect> out;
        double area = 0;
        for (int i = 0; i < bands; ++i) {
            const double y0 = top + i * h, y1 = i + 1 == bands ? bottom : y0 + h;
            // A point of this band within kEdge of the polygon is within kEdge of the polygon's part
            // in the band widened by kEdge.
            double lo = INFINITY, hi = -INFINITY;
            for (const auto& q : quads) {
                const auto [l, h] = spanWithin(q, y0 - kEdge, y1 + kEdge);
                lo = std::min(lo, l);
                hi = std::max(hi, h);
            }
            if (lo > hi) continue;
            Rect band = Rect(lo - kEdge, y0, hi - lo + 2 * kEdge, y1 - y0).intersection(*box);
            if (band.isZero()) continue;
            area += band.width() * band.height();
            out.push_back(band);
        }
        // Bands that save little only add rectangles to draw and send.
        if (out.empty() || area > 0.75 * box->width() * box->height()) return {*box};
        return out;
    }
    // When the view's last running animation ends (0 when none runs).
    static platform::Nanos endOf(const View& v) {
        platform::Nanos end = 0;
        if (v.alphaAnimation_) end = std::max(end, v.alphaAnimation_->begin + v.alphaAnimation_->duration);
        if (v.transformAnimation_) end = std::max(end, v.transformAnimation_->begin + v.transformAnimation_->duration);
        return end;
    }
    // A view followed from frame to frame whose last drawing is on screen: where it shows is
    // damaged by the next frame drawn, whatever it is given meanwhile.
    static bool followedOnScreen(const View& v) {
        const AnimatedView* a = findAnimated(v);
        return a && !a->lastDrawn.empty() && running(v.transformAnimation_);
    }

private:
    // The open block, when it animates (enabled and a duration above 0).
    static Transaction* current() {
        auto& stack = transactionStack();
        if (stack.empty()) return nullptr;
        Transaction* tx = stack.back();
        if (!gEnabled.load() || tx->options.duration <= 0) return nullptr;
        return tx;
    }
    template <class A>
    static bool running(const std::optional<A>& anim) {
        return anim && !anim->finished(animationNow());
    }
    template <class A>
    static void interrupt(std::optional<A>& anim) {
        if (anim && anim->group && !anim->finished(animationNow())) anim->group->interrupted = true;
    }
    static void fill(TimedAnimation& a, Transaction& tx) {
        a.begin = animationNow() + platform::secondsToNanos(std::max(0.0, tx.options.delay));
        a.duration = platform::secondsToNanos(tx.options.duration);
        if (a.duration <= 0) a.duration = 1;
        a.curve = tx.options.curve;
        a.group = tx.group;
        tx.animatedAnything = true;
        tx.end = std::max(tx.end, a.begin + a.duration);
        platform::Nanos prev = gActiveUntil.load();
        while (prev < tx.end && !gActiveUntil.compare_exchange_weak(prev, tx.end)) {
        }
    }
};

void animate(const AnimationOptions& options, const std::function<void()>& changes,
             std::function<void(bool finished)> completion) {
    Transaction tx;
    tx.options = options;
    tx.group = std::make_shared<AnimationGroupState>();
    transactionStack().push_back(&tx);
    if (changes) changes();
    transactionStack().pop_back();
    if (!completion) return;
    auto& loop = platform::MainLoop::main();
    if (tx.animatedAnything) {
        platform::Nanos wait = std::max<platform::Nanos>(0, tx.end - animationNow());
        auto group = tx.group;
        loop.postAfter(wait, [completion = std::move(completion), group] { completion(!group->interrupted); });
    } else {
        loop.post([completion = std::move(completion)] { completion(true); });
    }
}

void setAnimationsEnabled(bool enabled) { gEnabled.store(enabled); }
bool areAnimationsEnabled() { return gEnabled.load(); }

double curveProgress(Curve curve, double t) {
    if (!(t > 0)) return 0;
    if (t >= 1) return 1;
    if (curve == Curve::Linear) return t;
    return cubicBezier(0.42, 0.0, 0.58, 1.0, t);
}

FrameMoment::FrameMoment() : outer_(gFrameDepth == 0) {
    if (outer_) gFrameAt = platform::MainLoop::main().now();
    ++gFrameDepth;
}

FrameMoment::~FrameMoment() { --gFrameDepth; }

platform::Nanos animationNow() { return gFrameDepth > 0 ? gFrameAt : platform::MainLoop::main().now(); }
platform::Nanos animationsActiveUntil() { return gActiveUntil.load(); }
void forgetAnimationsActiveUntil() { gActiveUntil.store(0); }

void setDisplayNeedsUpdate() { screenDamage().addAll(); }
bool takeDisplayNeedsUpdate() {
    bool dirty = !screenDamage().isEmpty();
    screenDamage().clear();
    return dirty;
}

void collectAnimationDamage(double pixelsPerPoint) {
    auto& views = animatedViews();
    if (pixelsPerPoint > 0 && !views.empty() && screenDamage().isEmpty()) {
        // A frame whose only changes are moving views that have all moved by less than a fraction
        // of a pixel since they were last drawn (and whose alpha is within half a level) would
        // show the same picture: it is not drawn, and each view still counts from where it was
        // drawn. A turn that has ended always gets its last frame.
        bool still = true;
        for (const AnimatedView& a : views) {
            auto v = a.view.lock();
            if (!v || !v->hasAnimations() || !a.drawnOnce || !looksTheSame(a.lastPose, Animator::poseOf(*v), pixelsPerPoint)) {
                still = false;
                break;
            }
        }
        if (still) return;
    }
    for (std::size_t i = 0; i < views.size();) {
        AnimatedView& a = views[i];
        auto v = a.view.lock();
        for (const Rect& r : a.lastDrawn) screenDamage().add(r);
        if (!v) {
            views.erase(views.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const bool moving = v->hasAnimations();
        std::optional<Pose> pose = moving || pixelsPerPoint > 0 ? Animator::poseOf(*v) : std::nullopt;
        if (moving) {
            a.lastDrawn = Animator::drawnArea(*v, pose);
        } else if (auto box = v->extentOnScreen()) {
            a.lastDrawn = {*box};
        } else {
            a.lastDrawn.clear();
        }
        a.lastPose = pixelsPerPoint > 0 ? pose : std::nullopt;
        a.drawnOnce = pixelsPerPoint > 0;
        for (const Rect& r : a.lastDrawn) screenDamage().add(r);
        if (!v->hasAnimations()) {
            // Drawn at its final values now; the next frame owes it nothing.
            views.erase(views.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

platform::Nanos nextFrameWorthDrawing(platform::Nanos from, double pixelsPerPoint) {
    auto& views = animatedViews();
    if (pixelsPerPoint <= 0 || views.empty() || !screenDamage().isEmpty()) return from;
    platform::Nanos first = std::numeric_limits<platform::Nanos>::max();
    for (const AnimatedView& a : views) {
        auto v = a.view.lock();
        if (!v || !a.drawnOnce) return from;
        const platform::Nanos end = Animator::endOf(*v);
        if (end <= from) return from;
        auto shows = [&](platform::Nanos t) {
            MomentAt moment(t);
            return !looksTheSame(a.lastPose, Animator::poseOf(*v), pixelsPerPoint);
        };
        if (shows(from)) return from;
        // A view moves away from where it was drawn as its animations go on (turns of less than half
        // a circle, straight fades), and its last frame is always drawn: the first moment it shows
        // lies between.
        platform::Nanos lo = from, hi = end;
        while (hi - lo > 250'000) {
            const platform::Nanos mid = lo + (hi - lo) / 2;
            (shows(mid) ? hi : lo) = mid;
        }
        first = std::min(first, hi);
    }
    return first;
}

double TimedAnimation::progress(platform::Nanos now) const {
    if (now <= begin) return 0;
    if (now >= begin + duration) return 1;
    double t = static_cast<double>(now - begin) / static_cast<double>(duration);
    return curveProgress(curve, t);
}

double ScalarAnimation::valueAt(platform::Nanos now) const {
    double p = progress(now);
    if (p >= 1) return to;
    return from + (to - from) * p;
}

AffineTransform TransformAnimation::valueAt(platform::Nanos now) const {
    double p = progress(now);
    if (p >= 1) return to;
    if (p <= 0) return from;
    if (from.pureRotation && to.pureRotation) return AffineTransform::rotation(from.angle + (to.angle - from.angle) * p);
    AffineTransform r;
    auto mix = [p](double a, double b) { return a + (b - a) * p; };
    r.a = mix(from.a, to.a);
    r.b = mix(from.b, to.b);
    r.c = mix(from.c, to.c);
    r.d = mix(from.d, to.d);
    r.tx = mix(from.tx, to.tx);
    r.ty = mix(from.ty, to.ty);
    r.pureRotation = false;
    return r;
}

// View's side of animations lives here beside the Animator.
void View::setAlpha(double alpha) { Animator::setAlpha(*this, alpha); }
void View::setTransform(const AffineTransform& t) { Animator::setTransform(*this, t); }

double View::presentationAlpha() const {
    if (!alphaAnimation_) return alpha_;
    return alphaAnimation_->valueAt(animationNow());
}

AffineTransform View::presentationTransform() const {
    if (!transformAnimation_) return transform_;
    return transformAnimation_->valueAt(animationNow());
}

void View::removeAllAnimations() {
    if (alphaAnimation_ && alphaAnimation_->group) alphaAnimation_->group->interrupted = true;
    if (transformAnimation_ && transformAnimation_->group) transformAnimation_->group->interrupted = true;
    bool had = alphaAnimation_ || transformAnimation_;
    if (had) setNeedsDisplay();
    alphaAnimation_.reset();
    transformAnimation_.reset();
    if (had) setNeedsDisplay();
}

bool View::hasAnimations() const {
    platform::Nanos now = animationNow();
    return (alphaAnimation_ && !alphaAnimation_->finished(now)) ||
           (transformAnimation_ && !transformAnimation_->finished(now));
}

}  // namespace ui
