#pragma once
// Where the screen changed since the last frame, in window points. Views record the area they drew
// before and after a change; a frame repaints and presents only these rectangles.
//
// At most kMaxRects rectangles are kept (one inside another is dropped); past that, or once they
// cover most of the screen, the whole screen is damaged. take() joins two rectangles when their
// bounding box is smaller than their two areas together, so a frame draws few, tight rectangles.
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/ui/geometry.h"

namespace ui {

class DamageTracker {
public:
    static constexpr std::size_t kMaxRects = 32;

    // `r` in window points; empty rectangles are ignored.
    void add(const Rect& r);
    void addAll();
    bool isEmpty() const;
    bool isFull() const;
    // The rectangles to repaint, clipped to `screen` and joined (the whole screen when full, or when
    // they cover more than about 60% of it); the tracker is empty afterwards.
    std::vector<Rect> take(const Rect& screen);
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Rect> rects_;
    bool full_ = false;
};

// The damage of what the key window shows.
DamageTracker& screenDamage();

// Whether changes damage only what they change where it is cheap to tell (a label's new text: where
// the old and the new text put ink; a view at rest that starts to turn: where it shows, leaving its
// target to the frames that reach it), rather than the whole extent of the view. On by default;
// tests turn it off to compare the frames drawn either way.
void setDamagesTightly(bool tightly);
bool damagesTightly();

// Joins overlapping rectangles while the joined box is smaller than the two areas (public for tests).
std::vector<Rect> joinRects(std::vector<Rect> rects);

}  // namespace ui
