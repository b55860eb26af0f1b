/*
 * Scrolls by moving the origin of the view's bounds, which is the content offset. Direct sets,
 * timed slides, scrollBy and touches all end in applyOffset, which makes the change and tells the
 * listeners. At most one slide runs, held in slide_; a new offset request or a finger put down
 * ends it. applyOffset does not limit the offset, which lets a drag pull past an end, so callers
 * that must stay in range clamp first.
 */
#include "platform/ui/scroll_view.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/animation.h"

namespace ui {

namespace {
constexpr double kDragSlop = 8;  // points a touch moves before it is a drag
// Seconds a slide takes, whatever the distance.
constexpr double kSlide = 0.3;
}  // namespace

ScrollView::ScrollView() {
    setClipsToBounds(true);
}
ScrollView::ScrollView(const Rect& frame) : View(frame) {
    setClipsToBounds(true);
}

ScrollView::~ScrollView() {
    // Ends a running slide now rather than at its next tick, which would find the view gone.
    if (slide_) slide_->invalidate();
}

void ScrollView::setContentSize(Size s) {
    // The offset is not adjusted here, so shrinking the content can leave it past the new end
    // until a scrollBy or the end of a touch brings it back.
    contentSize_ = s;
    setNeedsDisplay();
}

void ScrollView::setContentInset(const EdgeInsets& e) {
    inset_ = e;
    setNeedsDisplay();
}

Point ScrollView::minimumOffset() const {
    return {-inset_.left, -inset_.top};
}

Point ScrollView::maximumOffset() const {
    Point lo = minimumOffset();
    const Size content = contentSize();
    // Taking the larger value keeps the maximum from falling below the minimum, as std::clamp
    // requires. Without insets, content 1000 high in a view of 400 scrolls to 600, while content
    // 100 high would give -300 and stays at 0.
    return {std::max(lo.x, content.width + inset_.right - bounds().width()),
            std::max(lo.y, content.height + inset_.bottom - bounds().height())};
}

Point ScrollView::clamp(Point p) const {
    Point lo = minimumOffset(), hi = maximumOffset();
    return {std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y)};
}

void ScrollView::applyOffset(Point p) {
    // An unchanged offset tells nobody, so didScroll means a real move.
    if (p == contentOffset()) return;
    setBounds(Rect(p, bounds().size));
    offsetChanged();
    if (didScroll) didScroll(*this);
}

void ScrollView::setContentOffset(Point p, bool animated) {
    slideTo(p, animated, true);
}

void ScrollView::slideTo(Point p, bool animated, bool tellEnd) {
    // Done even for an unanimated set, since the old timer would otherwise pull the offset back to
    // its own path. The slide that is cut off never reports an end.
    if (slide_) {
        slide_->invalidate();
        slide_.reset();
    }
    if (!animated || !areAnimationsEnabled()) {
        applyOffset(p);
        return;
    }
    auto& loop = platform::MainLoop::main();
    Point from = contentOffset();
    platform::Nanos start = loop.now(), duration = platform::secondsToNanos(kSlide);
    // The timer holds the view weakly, so a slide does not keep it alive. The view must be owned
    // by a shared_ptr, or the first tick finds nothing and stops.
    std::weak_ptr<View> weak = weak_from_this();
    slide_ = loop.scheduleTimerSeconds(
        1.0 / 60, true, [weak, from, p, start, duration, tellEnd](platform::Timer& t) {
            auto self = std::static_pointer_cast<ScrollView>(weak.lock());
            if (!self) {
                t.invalidate();
                return;
            }
            // Progress comes from the clock, not from counting ticks, so late ticks catch up: 0.15
            // s gives 0.5, and 0.45 s is capped at 1.
            double f =
                std::min(1.0, static_cast<double>(platform::MainLoop::main().now() - start) / duration);
            double e = curveProgress(Curve::EaseInOut, f);
            self->applyOffset({from.x + (p.x - from.x) * e, from.y + (p.y - from.y) * e});
            if (f >= 1) {
                t.invalidate();
                // Cleared before the callback, so that a slide started inside it is kept.
                self->slide_.reset();
                if (tellEnd && self->didEndScrollingAnimation) self->didEndScrollingAnimation(*self);
            }
        });
}

// Moves vertically by the least that helps, measured inside the insets. With no insets, a height
// of 400 and an offset of 0, a rect from 500 to 550 gives 150. If nothing needs to move, a running
// slide goes on.
void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
    Point o = contentOffset();
    double top = o.y + inset_.top, bottom = o.y + bounds().height() - inset_.bottom;
    if (rect.minY() < top)
        o.y = rect.minY() - inset_.top;
    else if (rect.maxY() > bottom)
        o.y = rect.maxY() - bounds().height() + inset_.bottom;
    o = clamp(o);
    if (o != contentOffset()) setContentOffset(o, animated);
}

void ScrollView::scrollBy(double dy) {
    if (!scrollEnabled_) return;
    applyOffset(clamp({contentOffset().x, contentOffset().y + dy}));
}

void ScrollView::touchesBegan(Point p) {
    // A finger stops a slide where it is.
    if (slide_) {
        slide_->invalidate();
        slide_.reset();
    }
    // p is in bounds coordinates, which move as the content scrolls: keep it in frame terms.
    touchStart_ = lastTouch_ = {p.x - contentOffset().x, p.y - contentOffset().y};
    moved_ = false;
    dragging_ = false;
}

void ScrollView::touchesMoved(Point p) {
    Point here{p.x - contentOffset().x, p.y - contentOffset().y};
    if (!moved_ && std::hypot(here.x - touchStart_.x, here.y - touchStart_.y) < kDragSlop) return;
    if (!moved_) {
        // Set even when scrolling is disabled, so that a touch that wandered does not count as a
        // tap; dragging_ then stays false and later moves are ignored.
        moved_ = true;
        if (!scrollEnabled_) return;
        dragging_ = true;
        if (willBeginDragging) willBeginDragging(*this);
    }
    if (!dragging_) return;
    // On the first move of a drag lastTouch_ is still the starting point, so the slop is caught up
    // and not lost. A finger going up from 100 to 90 gives 10 and raises the offset.
    double dy = lastTouch_.y - here.y;
    lastTouch_ = here;
    Point o = contentOffset();
    Point lo = minimumOffset(), hi = maximumOffset();
    // Past an end the content follows the finger at half speed (the rubber band).
    double next = o.y + dy;
    // The whole step is halved, not just the part past the end: with a maximum of 600, an offset
    // of 595 and a step of 10, the result is 600.
    if (next < lo.y || next > hi.y) next = o.y + dy / 2;
    applyOffset({o.x, next});
}

void ScrollView::touchesEnded(Point p) {
    bool wasDrag = moved_;
    dragging_ = false;
    moved_ = false;
    Point settled = clamp(contentOffset());
    // Eases back from beyond an end without calling didEndScrollingAnimation. This can follow a
    // plain tap too, if the finger had stopped a slide out there.
    if (settled != contentOffset()) slideTo(settled, true, false);
    if (!wasDrag) tapped(p);
}

void ScrollView::touchesCancelled() {
    dragging_ = false;
    moved_ = false;
    // Returns into range at once, without a slide, and a cancelled touch never calls tapped.
    applyOffset(clamp(contentOffset()));
}

void ScrollView::describe(platform::ValueMap& out) const {
    out["contentOffset"] = platform::ValueArray{contentOffset().x, contentOffset().y};
    const Size content = contentSize();
    out["contentSize"] = platform::ValueArray{content.width, content.height};
    out["contentInset"] = platform::ValueArray{inset_.top, inset_.left, inset_.bottom, inset_.right};
}

}  // namespace ui
