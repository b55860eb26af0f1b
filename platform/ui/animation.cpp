#include "platform/ui/animation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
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
std::atomic<platform::Nanos> gActiveUntil{0};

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

// Views with an animation installed, and the area each covered on screen at the last frame (main
// thread only).
struct AnimatedView {
    std::weak_ptr<View> view;
    std::optional<Rect> lastDrawn;
};
std::vector<AnimatedView>& animatedViews() {
    static std::vector<AnimatedView> views;
    return views;
}

void trackAnimated(View& v) {
    std::weak_ptr<View> weak = v.weak_from_this();
    if (weak.expired()) {
        // A view nobody owns cannot be followed from frame to frame: redraw everything while it moves.
        setDisplayNeedsUpdate();
        return;
    }
    for (const auto& a : animatedViews())
        if (!a.view.owner_before(weak) && !weak.owner_before(a.view)) return;
    animatedViews().push_back({std::move(weak), std::nullopt});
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
        v.setNeedsDisplay();
        interrupt(v.transformAnimation_);
        v.transformAnimation_.reset();
        v.applyTransform(t);
        if (from.sameMatrix(t, 0) && (!from.pureRotation || !t.pureRotation || from.angle == t.angle)) return;
        TransformAnimation a;
        fill(a, *tx);
        a.from = from;
        a.to = t;
        v.transformAnimation_ = a;
        // The extent worked out above was the new model value's; from now on it moves.
        v.extentChanged();
        trackAnimated(v);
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

namespace {
int gFrameDepth = 0;
platform::Nanos gFrameAt = 0;
}  // namespace

FrameMoment::FrameMoment() : outer_(gFrameDepth == 0) {
    if (outer_) gFrameAt = platform::MainLoop::main().now();
    ++gFrameDepth;
}

FrameMoment::~FrameMoment() { --gFrameDepth; }

platform::Nanos animationNow() { return gFrameDepth > 0 ? gFrameAt : platform::MainLoop::main().now(); }
platform::Nanos animationsActiveUntil() { return gActiveUntil.load(); }

void setDisplayNeedsUpdate() { screenDamage().addAll(); }
bool takeDisplayNeedsUpdate() {
    bool dirty = !screenDamage().isEmpty();
    screenDamage().clear();
    return dirty;
}

void collectAnimationDamage() {
    auto& views = animatedViews();
    for (std::size_t i = 0; i < views.size();) {
        AnimatedView& a = views[i];
        auto v = a.view.lock();
        if (a.lastDrawn) screenDamage().add(*a.lastDrawn);
        if (!v) {
            views.erase(views.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        a.lastDrawn = v->extentOnScreen();
        if (a.lastDrawn) screenDamage().add(*a.lastDrawn);
        if (!v->hasAnimations()) {
            // Drawn at its final values now; the next frame owes it nothing.
            views.erase(views.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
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
