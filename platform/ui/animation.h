#pragma once
// Animations of a view's alpha and transform, driven by the main loop's clock (real or virtual).
//
//   ui::animate({.duration = 0.5, .delay = 0.5}, [&] { view->setAlpha(0); });
//
// Inside the block the model value changes at once (alpha() answers the new value) while what is
// drawn (presentationAlpha()) moves from the value on screen to the new one over the duration,
// after the delay; during the delay the old value stays on screen. Transforms made by rotation turn
// through their kept angle; other transforms blend their matrices.
//
// Replacement rule: a new animation of the same property of the same view, or a plain set outside
// an animation block, replaces the running or pending one at once and starts from the value that
// is on screen now. So a set to 1.0 during the delay of a fade to 0 wins, and the view stays at 1.
//
// With a duration of 0, or while animations are disabled (setAnimationsEnabled(false)), the values
// apply at once. The completion always runs on the main loop, never inside animate(): after the
// delay and duration, or on the next turn when nothing was animated; its argument is false when
// one of the block's animations was replaced before it finished.
#include <functional>
#include <memory>

#include "platform/runloop/clock.h"
#include "platform/ui/geometry.h"

namespace ui {

enum class Curve { EaseInOut, Linear };

struct AnimationOptions {
    double duration = 0.25;  // seconds
    double delay = 0;        // seconds
    Curve curve = Curve::EaseInOut;
};

// Runs `changes` with animations of `options`; `completion` (optional) as described above.
void animate(const AnimationOptions& options, const std::function<void()>& changes,
             std::function<void(bool finished)> completion = {});
inline void animate(double duration, const std::function<void()>& changes,
                    std::function<void(bool finished)> completion = {}) {
    animate(AnimationOptions{duration, 0, Curve::EaseInOut}, changes, std::move(completion));
}

// The global switch (on by default).
void setAnimationsEnabled(bool enabled);
bool areAnimationsEnabled();

// The curve's progress for a fraction t of the time (0..1): linear is t; ease-in-out is the cubic
// Bezier (0.42, 0, 0.58, 1), symmetric about (0.5, 0.5).
double curveProgress(Curve curve, double t);

// The clock animations read: the main loop's, or the moment of the frame being drawn.
platform::Nanos animationNow();

// While one lives, animations read the moment it was made at: a frame works out where moving views
// are (their damage) and draws them at that one moment, however long drawing takes. Main thread
// only; scopes may nest (the outermost moment holds).
class FrameMoment {
  public:
    FrameMoment();
    ~FrameMoment();
    FrameMoment(const FrameMoment&) = delete;
    FrameMoment& operator=(const FrameMoment&) = delete;

  private:
    bool outer_;
};
// The latest time at which a started animation ends (a display keeps redrawing until then).
platform::Nanos animationsActiveUntil();
// For tests that give the main loop a new clock, which may start earlier than the last one ended:
// forgets when the animations started so far end.
void forgetAnimationsActiveUntil();

// Redraw requests. setDisplayNeedsUpdate damages the whole screen (views damage only what they
// cover: View::setNeedsDisplay); takeDisplayNeedsUpdate answers whether anything is damaged and
// clears the damage (for whoever draws nothing, such as headless runs).
void setDisplayNeedsUpdate();
bool takeDisplayNeedsUpdate();
// At the start of a frame: damages the areas of animated views as drawn at the last frame and as
// they show now, and forgets the views whose animations have ended. Given the screen's pixels per
// point, a frame with nothing else to draw, whose moving views have all moved by under half a pixel
// (and changed alpha by under half a level) since they were drawn, damages nothing: the
// screen already shows that picture. The frame at which an animation ends is always drawn.
void collectAnimationDamage(double pixelsPerPoint = 0);
// For whoever draws at that scale: the first moment at or after `from` at which the running
// animations would give collectAnimationDamage(pixelsPerPoint) something to draw (`from` itself
// when anything else is damaged; at the latest, when the last of them ends). Any other change
// meanwhile comes with its own wake-up.
platform::Nanos nextFrameWorthDrawing(platform::Nanos from, double pixelsPerPoint);
// Views that turn, move or fade are drawn 20 frames a second: each frame shows them exactly where
// they are at its moment, and an animation's last frame is always drawn. A tuner's needle glides
// for half a second towards each new result, so it is seldom still while a note sounds; a frame
// costs about the same whatever it repaints (waking, and sending it to the display), and 20 a
// second keep the glide smooth for the eye at two thirds of the cost of 30. A frame may come up to
// kMovingViewFrameEarly before its time when the loop is awake for something else (a timer, a
// result), and waits for a wake-up due up to kMovingViewFrameLate after its time (a level meter's
// tick), saving a wake-up of its own either way. A window changing screen (which redraws all of
// it) is drawn 60 times a second.
inline constexpr platform::Nanos kMovingViewFrameInterval = 50'000'000;
inline constexpr platform::Nanos kMovingViewFrameEarly = kMovingViewFrameInterval / 3;
inline constexpr platform::Nanos kMovingViewFrameLate = kMovingViewFrameInterval / 4;
inline constexpr platform::Nanos kTransitionFrameInterval = 16'666'667;

// One property animation (internal to views, public for tests and dumps).
struct AnimationGroupState {
    bool interrupted = false;
};

struct TimedAnimation {
    platform::Nanos begin = 0;     // when the value starts to move
    platform::Nanos duration = 0;  // > 0
    Curve curve = Curve::EaseInOut;
    std::shared_ptr<AnimationGroupState> group;
    // Progress 0..1 at `now` (0 before `begin`, 1 at and after the end).
    double progress(platform::Nanos now) const;
    bool finished(platform::Nanos now) const { return now >= begin + duration; }
};

struct ScalarAnimation : TimedAnimation {
    double from = 0, to = 0;
    double valueAt(platform::Nanos now) const;
};

struct TransformAnimation : TimedAnimation {
    AffineTransform from, to;
    AffineTransform valueAt(platform::Nanos now) const;
};

}  // namespace ui
