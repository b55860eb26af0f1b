#include "platform/ui/view.h"

#include "platform/ui/damage.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

void roundedRectPath(cairo_t* cr, const Rect& r, double radius) {
    Rect s = r.standardized();
    double rad = std::min({radius, s.width() / 2, s.height() / 2});
    if (rad <= 0) {
        cairo_rectangle(cr, s.x(), s.y(), s.width(), s.height());
        return;
    }
    double x0 = s.minX(), y0 = s.minY(), x1 = s.maxX(), y1 = s.maxY();
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - rad, y0 + rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, x1 - rad, y1 - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, x0 + rad, y1 - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + rad, y0 + rad, rad, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The generation of the frame memo (extents of moving views): 0 while no ExtentMemo lives, else a
// number that changes with every change to any view (main thread only).
std::uint64_t gExtentGeneration = 0;
std::uint64_t gExtentCounter = 0;
int gExtentMemoDepth = 0;
// The epoch of extents remembered from frame to frame (never 0); forgetExtents() starts a new one.
std::uint64_t gExtentEpoch = 1;
// Counts every change to any view: an extent worked out while one happened is not remembered.
std::uint64_t gExtentChanges = 0;
bool gRemembersExtents = true;

cairo_matrix_t toCairo(const AffineTransform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    return m;
}

}  // namespace

View::ExtentMemo::ExtentMemo() : outer_(gExtentMemoDepth++ == 0) {
    if (outer_) gExtentGeneration = ++gExtentCounter;
}

View::ExtentMemo::~ExtentMemo() {
    --gExtentMemoDepth;
    if (outer_) gExtentGeneration = 0;
}

void View::extentChanged() const {
    ++gExtentChanges;
    if (gExtentGeneration != 0) gExtentGeneration = ++gExtentCounter;
    // The superview's extent covers this one (a mask is nobody's subview while it serves; its owner's
    // extent leaves it out).
    for (const View* v = this; v; v = v->superview_) v->extentEpoch_ = 0;
}

void View::forgetExtents() {
    ++gExtentChanges;
    ++gExtentEpoch;
    if (gExtentGeneration != 0) gExtentGeneration = ++gExtentCounter;
}

void View::setRemembersExtents(bool remembers) {
    gRemembersExtents = remembers;
}

View::View() = default;

View::View(const Rect& frame) { setFrame(frame); }

View::~View() {
    for (auto& child : subviews_) child->superview_ = nullptr;
    if (mask_) mask_->maskOwner_ = nullptr;
}

// ---- geometry ----

void View::setBounds(const Rect& bounds) {
    if (bounds == bounds_) return;
    setNeedsDisplay();
    bounds_ = bounds;
    setNeedsDisplay();
}

void View::setPosition(Point position) {
    if (position == position_) return;
    setNeedsDisplay();
    position_ = position;
    setNeedsDisplay();
}

void View::setAnchorPoint(Point anchor) {
    if (anchor == anchor_) return;
    setNeedsDisplay();
    anchor_ = anchor;
    setNeedsDisplay();
}

void View::applyAlpha(double alpha) {
    alpha_ = alpha;
    setNeedsDisplay();
}

void View::applyTransform(const AffineTransform& t) {
    transform_ = t;
    setNeedsDisplay();
}

Rect View::frame() const {
    const Size& s = bounds_.size;
    Rect local{-anchor_.x * s.width, -anchor_.y * s.height, s.width, s.height};
    Rect box = transform_.apply(local);
    return box.offset(position_.x, position_.y);
}

void View::setFrame(const Rect& frame) {
    Rect f = frame;
    AffineTransform t = transform_;
    t.tx = t.ty = 0;
    Size size = f.size;
    if (!t.isIdentity()) {
        // The bounds size that the transform maps onto the frame's size.
        Rect inv = t.inverted().apply(Rect{0, 0, f.width(), f.height()});
        size = inv.size;
        // Exact for right-angle turns, which is what the screens use; strip rounding noise.
        auto clean = [](double v) {
            double r = std::round(v);
            return std::fabs(v - r) < 1e-9 ? r : v;
        };
        size.width = clean(size.width);
        size.height = clean(size.height);
    }
    Rect local{-anchor_.x * size.width, -anchor_.y * size.height, size.width, size.height};
    Rect box = transform_.apply(local);
    Point position{f.x() - box.x(), f.y() - box.y()};
    if (size == bounds_.size && position == position_) return;
    // A clipping view whose drawing stays put while its edges move (nothing turned, rounded, masked
    // or laid on it) changes only the strips between its old and new edges.
    if (!hidden_ && clips_ && cornerRadius_ == 0 && !mask_ && !maskOwner_ && subviews_.empty() &&
        transform_.isIdentity() && !transformAnimation_) {
        const Rect before = View::frame();
        const Size oldSize = bounds_.size;
        const Point oldPosition = position_;
        bounds_.size = size;
        position_ = position;
        const Rect after = View::frame();
        if (contentStaysPutWhenFramed(before, after)) {
            extentChanged();
            if (reachesTheScreen()) damageBetweenEdges(before, after);
            return;
        }
        bounds_.size = oldSize;
        position_ = oldPosition;
    }
    setNeedsDisplay();
    bounds_.size = size;
    position_ = position;
    setNeedsDisplay();
}

void View::damageBetweenEdges(const Rect& before, const Rect& after) const {
    // Every point of one frame outside the other lies in a band between two matching edges.
    const Rect all = before.unionWith(after);
    auto band = [&](double x0, double y0, double x1, double y1) {
        if (x1 <= x0 || y1 <= y0) return;
        if (auto r = superviewRectOnScreen(Rect{x0, y0, x1 - x0, y1 - y0})) screenDamage().add(*r);
    };
    band(all.minX(), std::min(before.minY(), after.minY()), all.maxX(), std::max(before.minY(), after.minY()));
    band(all.minX(), std::min(before.maxY(), after.maxY()), all.maxX(), std::max(before.maxY(), after.maxY()));
    band(std::min(before.minX(), after.minX()), all.minY(), std::max(before.minX(), after.minX()), all.maxY());
    band(std::min(before.maxX(), after.maxX()), all.minY(), std::max(before.maxX(), after.maxX()), all.maxY());
}

bool View::contentStaysPutWhenFramed(const Rect&, const Rect&) const {
    return false;
}

bool View::turning() const {
    return transformAnimation_ && !transformAnimation_->finished(animationNow());
}

// ---- appearance ----

void View::setHidden(bool hidden) {
    if (hidden == hidden_) return;
    setNeedsDisplay();
    hidden_ = hidden;
    setNeedsDisplay();
}

void View::setBackgroundColor(const Color& color) {
    if (color == background_) return;
    background_ = color;
    setNeedsDisplay();
}

void View::setCornerRadius(double radius) {
    if (radius == cornerRadius_) return;
    cornerRadius_ = radius;
    setNeedsDisplay();
}

void View::setClipsToBounds(bool clips) {
    if (clips == clips_) return;
    setNeedsDisplay();
    clips_ = clips;
    setNeedsDisplay();
}

void View::setMaskView(std::shared_ptr<View> mask) {
    if (mask_ == mask) return;
    // A view that becomes a mask stops drawing where it was.
    if (mask && !mask->maskOwner_) mask->setNeedsDisplay();
    if (mask_) {
        // A mask that stops serving draws again where it is, as a subview.
        mask_->maskOwner_ = nullptr;
        mask_->setNeedsDisplay();
    }
    mask_ = std::move(mask);
    if (mask_) {
        if (mask_->maskOwner_ && mask_->maskOwner_ != this) {
            // Taken from another view, which draws unmasked from now on.
            View* previous = mask_->maskOwner_;
            previous->mask_.reset();
            previous->setNeedsDisplay();
        }
        mask_->maskOwner_ = this;
        mask_->extentChanged();  // its superview no longer draws it
    }
    setNeedsDisplay();
}

// ---- tree ----

bool View::isDescendantOf(const View* ancestor) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == ancestor) return true;
    return false;
}

void View::detachChild(const View* child) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [child](const auto& v) { return v.get() == child; });
    if (it != subviews_.end()) {
        (*it)->superview_ = nullptr;
        subviews_.erase(it);
        extentChanged();
    }
}

void View::addSubview(std::shared_ptr<View> view) { insertSubview(std::move(view), subviews_.size() + 1); }

void View::insertSubview(std::shared_ptr<View> view, std::size_t index) {
    if (!view || view.get() == this || isDescendantOf(view.get())) return;
    // Keep the view alive while it moves.
    std::shared_ptr<View> keep = view;
    index = std::min(index, subviews_.size());
    if (view->superview_ == this) {
        // Already there: a move to the same place changes nothing.
        auto at = std::find(subviews_.begin(), subviews_.end(), view);
        std::size_t current = static_cast<std::size_t>(at - subviews_.begin());
        if (current == index || (current + 1 == subviews_.size() && index >= subviews_.size())) return;
    }
    if (view->superview_) {
        // Moved into another window, or out of every window: its first responder does not follow.
        if (view->rootView() != rootView()) Window::viewLeavingWindow(view.get());
        view->setNeedsDisplay();  // where it was
        view->superview_->detachChild(view.get());
    }
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
    view->superview_ = this;
    extentChanged();
    view->setNeedsDisplay();
}

void View::removeFromSuperview() {
    if (!superview_) return;
    // The superview's reference may be the last one; keep this view alive until we return.
    std::shared_ptr<View> keep = shared_from_this();
    // A field inside stops being edited while it is still in the window (its screen hears the
    // keyboard go as it leaves).
    Window::viewLeavingWindow(this);
    if (!superview_) return;  // the resign moved it
    setNeedsDisplay();
    superview_->detachChild(this);
}

void View::bringSubviewToFront(const View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [view](const auto& v) { return v.get() == view; });
    if (it == subviews_.end() || it + 1 == subviews_.end()) return;
    std::rotate(it, it + 1, subviews_.end());
    subviews_.back()->setNeedsDisplay();
}

void View::sendSubviewToBack(const View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [view](const auto& v) { return v.get() == view; });
    if (it == subviews_.end() || it == subviews_.begin()) return;
    std::rotate(subviews_.begin(), it, it + 1);
    subviews_.front()->setNeedsDisplay();
}

View* View::viewWithTag(int tag) {
    if (tag_ == tag) return this;
    for (auto& child : subviews_)
        if (View* v = child->viewWithTag(tag)) return v;
    return nullptr;
}

View* View::viewWithName(const std::string& name) {
    if (name_ == name) return this;
    for (auto& child : subviews_)
        if (View* v = child->viewWithName(name)) return v;
    return nullptr;
}

View* View::rootView() {
    View* v = this;
    while (v->superview_) v = v->superview_;
    return v;
}

// ---- coordinates ----

Point View::convertToSuperview(Point p) const {
    Point local{p.x - bounds_.x() - anchor_.x * bounds_.width(), p.y - bounds_.y() - anchor_.y * bounds_.height()};
    AffineTransform t = transform_;
    Point q = t.apply(local);
    return {q.x + position_.x, q.y + position_.y};
}

Point View::convertFromSuperview(Point p) const {
    Point rel{p.x - position_.x, p.y - position_.y};
    Point local = transform_.inverted().apply(rel);
    return {local.x + bounds_.x() + anchor_.x * bounds_.width(), local.y + bounds_.y() + anchor_.y * bounds_.height()};
}

Point View::convertPointTo(Point p, const View* view) const {
    // Up to the root's superview space...
    for (const View* v = this; v; v = v->superview_) p = v->convertToSuperview(p);
    if (!view) return p;
    return view->convertPointFrom(p, nullptr);
}

Point View::convertPointFrom(Point p, const View* view) const {
    if (view) p = view->convertPointTo(p, nullptr);
    // ...and down from it to this view.
    std::vector<const View*> chain;
    for (const View* v = this; v; v = v->superview_) chain.push_back(v);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->convertFromSuperview(p);
    return p;
}

// ---- touches ----

bool View::pointInside(Point p) const { return bounds_.contains(p); }

View* View::hitTest(Point p) {
    if (hidden_ || !interaction_ || alpha_ < 0.01 || maskOwner_) return nullptr;
    if (!pointInside(p)) return nullptr;
    // Copy: a hit test must not be disturbed by a tree change.
    auto children = subviews_;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (View* hit = (*it)->hitTest((*it)->convertFromSuperview(p))) return hit;
    }
    return this;
}

// ---- touches: passed on to the next responder ----

void View::touchesBegan(Point p) {
    if (controller_) controller_->touchesBegan(p);
    else if (superview_) superview_->touchesBegan(convertToSuperview(p));
}

void View::touchesMoved(Point p) {
    if (controller_) controller_->touchesMoved(p);
    else if (superview_) superview_->touchesMoved(convertToSuperview(p));
}

void View::touchesEnded(Point p) {
    if (controller_) controller_->touchesEnded(p);
    else if (superview_) superview_->touchesEnded(convertToSuperview(p));
}

void View::touchesCancelled() {
    if (!controller_ && superview_) superview_->touchesCancelled();
}

// ---- description ----

void View::describe(platform::ValueMap&) const {}

platform::Value View::describeTree() const {
    platform::ValueMap m;
    m["class"] = className();
    if (!name_.empty()) m["name"] = name_;
    if (tag_ != 0) m["tag"] = tag_;
    Rect f = frame();
    m["frame"] = platform::ValueArray{f.x(), f.y(), f.width(), f.height()};
    m["alpha"] = alpha_;
    m["hidden"] = hidden_;
    if (!transform_.isIdentity()) m["angle"] = transform_.pureRotation ? transform_.angle : std::atan2(transform_.b, transform_.a);
    describe(m);
    if (mask_) m["mask"] = mask_->describeTree();
    platform::ValueArray children;
    for (const auto& child : subviews_) children.push_back(child->describeTree());
    if (!children.empty()) m["subviews"] = std::move(children);
    return platform::Value(std::move(m));
}

// ---- drawing ----

void View::setNeedsDisplay() {
    // Every change that moves what a view draws comes through here (before and after it).
    extentChanged();
    if (hidden_) return;
    if (auto r = extentOnScreen()) screenDamage().add(*r);
}

void View::setNeedsDisplayIn(const Rect& local) {
    extentChanged();
    if (hidden_ || !reachesTheScreen()) return;
    const Rect r = local.intersection(drawingExtent());
    if (r.isEmpty()) return;
    if (auto s = superviewRectOnScreen(toSuperviewSpace().apply(r))) screenDamage().add(*s);
}

std::optional<Rect> View::extentOnScreen() const {
    // Cheap refusals first: off-screen trees are built and changed freely.
    if (!reachesTheScreen()) return std::nullopt;
    return superviewRectOnScreen(extentInSuperview());
}

bool View::reachesTheScreen() const {
    const View* root = this;
    for (const View* p = this; p; p = p->maskOwner_ ? p->maskOwner_ : p->superview_) {
        if (p != this && p->hidden_) return false;
        root = p;
    }
    return root->recordsDamage_;
}

std::optional<Rect> View::superviewRectOnScreen(Rect r) const {
    // A view drawn as a mask draws in its owner's bounds space; others in their superview's.
    for (const View* p = maskOwner_ ? maskOwner_ : superview_; p; p = p->maskOwner_ ? p->maskOwner_ : p->superview_) {
        if (p->clips_) r = r.intersection(p->bounds_);
        if (r.isZero()) return std::nullopt;
        r = p->toSuperviewSpace().apply(r);
    }
    // Antialiased edges reach into the next pixel.
    return r.inset(-1, -1);
}

AffineTransform View::toSuperviewSpace() const {
    const Size& s = bounds_.size;
    return AffineTransform::translation(-anchor_.x * s.width - bounds_.x(), -anchor_.y * s.height - bounds_.y())
        .concat(presentationTransform())
        .concat(AffineTransform::translation(position_.x, position_.y));
}

void View::drawContent(cairo_t*) {}

Rect View::withSubviews(Rect own) const {
    if (clips_) return own.intersection(bounds_);
    for (const auto& child : subviews_)
        if (drawsWithSuperview(*child)) own = own.unionWith(child->extentInSuperview());
    return own;
}

Rect View::extentInSuperview() const {
    bool moving = false;
    return extentInSuperview(moving);
}

Rect View::extentInSuperview(bool& moving) const {
    if (extentEpoch_ == gExtentEpoch && gRemembersExtents) return extent_;
    const std::uint64_t generation = gExtentGeneration;
    if (generation != 0 && extentStamp_ == generation && gRemembersExtents) {
        moving = true;
        return extent_;
    }
    const std::uint64_t changes = gExtentChanges;
    bool childMoving = false;
    Rect ext = drawingExtent();
    if (!clips_) {
        for (const auto& child : subviews_) {
            if (child->hidden_ || child->maskOwner_) continue;
            ext = ext.unionWith(child->extentInSuperview(childMoving));
        }
    } else {
        ext = ext.intersection(bounds_);
    }
    // Into the superview: the inverse of the drawing steps of render().
    ext = toSuperviewSpace().apply(ext);
    // Remembered only when nothing changed while it was worked out (a subclass's extent may lay
    // out on demand).
    if (!gRemembersExtents || changes != gExtentChanges) return ext;
    if (childMoving || (transformAnimation_ && !transformAnimation_->finished(animationNow()))) {
        moving = true;
        extentEpoch_ = 0;
        if (generation != 0 && generation == gExtentGeneration) {
            extentStamp_ = generation;
            extent_ = ext;
        }
    } else {
        extentEpoch_ = gExtentEpoch;
        extentStamp_ = 0;
        extent_ = ext;
    }
    return ext;
}

void View::render(cairo_t* cr) {
    if (hidden_ || maskOwner_) return;
    double alpha = std::clamp(presentationAlpha(), 0.0, 1.0);
    if (alpha <= 0) return;
    {
        // Nothing to do outside the area being drawn (a frame repaints only what changed).
        double x0, y0, x1, y1;
        cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
        if (extentInSuperview().inset(-1, -1).intersection(Rect(x0, y0, x1 - x0, y1 - y0)).isZero()) return;
    }
    const Size& s = bounds_.size;

    cairo_save(cr);
    cairo_translate(cr, position_.x, position_.y);
    AffineTransform t = presentationTransform();
    if (!t.isIdentity()) {
        cairo_matrix_t m = toCairo(t);
        cairo_transform(cr, &m);
    }
    cairo_translate(cr, -anchor_.x * s.width - bounds_.x(), -anchor_.y * s.height - bounds_.y());

    bool group = alpha < 1 || mask_;
    if (group) {
        // Keep the offscreen group as small as what can show: the mask's extent, or what this view
        // and its subviews draw. (The matching cairo_restore below drops this clip.)
        Rect limit = mask_ ? mask_->extentInSuperview() : withSubviews(drawingExtent());
        if (mask_ && clips_) limit = limit.intersection(bounds_);
        limit = limit.inset(-1, -1);
        cairo_rectangle(cr, limit.x(), limit.y(), limit.width(), limit.height());
        cairo_clip(cr);
        cairo_push_group(cr);
    }

    if (!background_.isClear()) {
        roundedRectPath(cr, bounds_, cornerRadius_);
        cairo_set_source_rgba(cr, background_.r, background_.g, background_.b, background_.a);
        cairo_fill(cr);
    }
    cairo_save(cr);
    if (clips_) {
        roundedRectPath(cr, bounds_, cornerRadius_);
        cairo_clip(cr);
    }
    drawContent(cr);
    for (auto& child : subviews_) child->render(cr);
    cairo_restore(cr);

    if (group) {
        cairo_pattern_t* content = cairo_pop_group(cr);
        if (mask_) {
            // The mask is drawn in this view's coordinates, with its own alpha.
            cairo_push_group(cr);
            mask_->maskOwner_ = nullptr;
            mask_->render(cr);
            mask_->maskOwner_ = this;
            cairo_pattern_t* maskPattern = cairo_pop_group(cr);
            if (alpha < 1) cairo_push_group(cr);
            cairo_set_source(cr, content);
            cairo_mask(cr, maskPattern);
            if (alpha < 1) {
                cairo_pop_group_to_source(cr);
                cairo_paint_with_alpha(cr, alpha);
            }
            cairo_pattern_destroy(maskPattern);
        } else {
            cairo_set_source(cr, content);
            cairo_paint_with_alpha(cr, alpha);
        }
        cairo_pattern_destroy(content);
    }
    cairo_restore(cr);
}

}  // namespace ui
