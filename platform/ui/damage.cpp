/*
 * Collects the rectangles that changed since the last frame and hands them over as a short repaint
 * list. add() keeps the list free of nested rectangles and gives up on detail once it is full;
 * take() empties the tracker, then clips, joins and weighs the result on its own copy. The list
 * and the full flag share one mutex, and while the flag is set the list stays empty.
 */
#include "platform/ui/damage.h"

#include <algorithm>

namespace ui {
namespace {

double area(const Rect& r) { return r.width() * r.height(); }

bool contains(const Rect& outer, const Rect& inner) {
    return inner.minX() >= outer.minX() && inner.minY() >= outer.minY() && inner.maxX() <= outer.maxX() &&
           inner.maxY() <= outer.maxY();
}

}  // namespace

void DamageTracker::add(const Rect& rect) {
    Rect r = rect.standardized();
    // Written as !(x > 0) so that a NaN size is rejected along with zero.
    if (!(r.width() > 0) || !(r.height() > 0)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (full_) return;
    for (const Rect& have : rects_)
        if (contains(have, r)) return;
    rects_.erase(std::remove_if(rects_.begin(), rects_.end(), [&](const Rect& have) { return contains(r, have); }),
                 rects_.end());
    // Checked after the swallowed rectangles are gone, so a large one replacing several still
    // fits; a 33rd separate one turns the whole screen dirty.
    if (rects_.size() >= kMaxRects) {
        full_ = true;
        rects_.clear();
        return;
    }
    rects_.push_back(r);
}

void DamageTracker::addAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    full_ = true;
    rects_.clear();
}

bool DamageTracker::isEmpty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !full_ && rects_.empty();
}

bool DamageTracker::isFull() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return full_;
}

void DamageTracker::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    full_ = false;
    rects_.clear();
}

std::vector<Rect> DamageTracker::take(const Rect& screen) {
    // The tracker keeps room for a frame's worth of rectangles: adding them allocates nothing.
    std::vector<Rect> rects;
    rects.reserve(kMaxRects);
    bool full;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap leaves the reserved buffer in the tracker and keeps the lock short, as clipping
        // and joining run after it.
        rects.swap(rects_);
        full = full_;
        full_ = false;
    }
    if (full) return {screen};
    std::vector<Rect> clipped;
    clipped.reserve(rects.size());
    for (const Rect& r : rects) {
        Rect c = r.intersection(screen);
        if (!c.isZero()) clipped.push_back(c);
    }
    clipped = joinRects(std::move(clipped));
    double covered = 0;
    for (const Rect& r : clipped) covered += area(r);
    // Rectangles left unjoined may still overlap, and the shared part counts twice here.
    if (covered > 0.6 * area(screen)) return {screen};
    return clipped;
}

std::vector<Rect> joinRects(std::vector<Rect> rects) {
    bool joined = true;
    while (joined) {
        joined = false;
        // Restarts after each join, since the grown box may now reach rectangles already compared;
        // each join removes one, so this ends.
        for (std::size_t i = 0; i < rects.size() && !joined; ++i) {
            for (std::size_t j = i + 1; j < rects.size(); ++j) {
                Rect box = rects[i].unionWith(rects[j]);
                // Two 10x10 squares 5 apart in x give a 150 box against 200 and join; 10 apart
                // gives 200, and they stay separate.
                if (area(box) < area(rects[i]) + area(rects[j])) {
                    rects[i] = box;
                    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                    joined = true;
                    break;
                }
            }
        }
    }
    return rects;
}

DamageTracker& screenDamage() {
    static DamageTracker tracker;
    return tracker;
}

namespace {
bool gDamagesTightly = true;
}  // namespace

void setDamagesTightly(bool tightly) {
    gDamagesTightly = tightly;
}
bool damagesTightly() {
    return gDamagesTightly;
}

}  // namespace ui
