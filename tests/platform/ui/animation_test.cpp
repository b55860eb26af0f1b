// Animations of alpha and rotation on the main loop's virtual clock.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/view.h"

using namespace ui;
using platform::MainLoop;
using platform::secondsToNanos;

namespace {

// Steps a virtual clock by hand and compares a view's on-screen (presentation) values with those
// the timing curve predicts, while the model value changes inside animate() itself. The clock is
// set to 100 s before a test and swapped out afterwards, because the main loop and the animations
// switch are shared by the whole process. In the animate() options the first number is the
// duration and the second the delay, both in seconds. advance() only moves the clock, so tests
// that wait for a completion call runFor() or runOnce() on the loop.
class AnimationTest : public testing::Test {
protected:
    void SetUp() override {
        // Reset comes first, so that work queued by an earlier test cannot run on the new clock.
        MainLoop::main().resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(secondsToNanos(100));
        MainLoop::main().setClock(clock_);
        setAnimationsEnabled(true);
    }
    void TearDown() override {
        // The switch is global: a test that leaves it off would turn the animations of later tests
        // into plain sets.
        setAnimationsEnabled(true);
        MainLoop::main().resetForTesting();
        MainLoop::main().setClock(nullptr);
    }
    void advance(double seconds) { clock_->advance(secondsToNanos(seconds)); }
    std::shared_ptr<platform::VirtualClock> clock_;
};

}  // namespace

TEST_F(AnimationTest, LinearAndEaseInOutCurves) {
    struct Case {
        Curve curve;
        double at, expected;
    } cases[] = {
        {Curve::Linear, 0.0, 1.0},     {Curve::Linear, 0.25, 0.75}, {Curve::Linear, 0.75, 0.25},
        {Curve::Linear, 1.0, 0.0},     {Curve::EaseInOut, 0.5, 0.5}, {Curve::EaseInOut, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        auto v = View::make();
        // Time carries over from case to case, so each one measures from its own start: the third
        // begins at 100.25 s and is read at 101 s.
        platform::Nanos start = clock_->now();
        animate({1.0, 0, c.curve}, [&] { v->setAlpha(0); });
        EXPECT_EQ(v->alpha(), 0);  // the model value changes at once
        clock_->set(start + secondsToNanos(c.at));
        EXPECT_NEAR(v->presentationAlpha(), c.expected, 1e-9) << int(c.curve) << " at " << c.at;
    }
    // Linear progress at 0.75 of the time is 0.75; ease-in-out is symmetric, slow at both ends.
    EXPECT_NEAR(curveProgress(Curve::Linear, 0.75), 0.75, 1e-12);
    // The list stops short of 0.5, where both curves meet and p < t would no longer hold.
    for (double t : {0.1, 0.2, 0.3, 0.4}) {
        double p = curveProgress(Curve::EaseInOut, t);
        EXPECT_NEAR(p + curveProgress(Curve::EaseInOut, 1 - t), 1.0, 1e-9) << t;
        EXPECT_LT(p, t) << t;
    }
}

TEST_F(AnimationTest, RotationTurnsThroughTheAngle) {
    auto v = View::make(Rect{0, 0, 10, 100});
    animate({0.5, 0, Curve::Linear}, [&] { v->setTransform(AffineTransform::rotation(M_PI)); });
    advance(0.25);
    EXPECT_NEAR(v->presentationTransform().angle, M_PI / 2, 1e-9);
    // A half turn the other way passes through -π/2, although both ends have the same matrix.
    animate({0.5, 0, Curve::Linear}, [&] { v->setTransform(AffineTransform::rotation(-M_PI)); });
    advance(0.25);
    // The second turn starts from the π/2 on screen, not from the model's π, so halfway to -π is
    // -π/4.
    EXPECT_NEAR(v->presentationTransform().angle, (M_PI / 2 - M_PI) / 2, 1e-9);
    advance(0.25);
    EXPECT_NEAR(v->presentationTransform().angle, -M_PI, 1e-9);
    EXPECT_FALSE(v->hasAnimations());
}

TEST_F(AnimationTest, DelayHoldsTheOldValueAndASetDuringTheDelayWins) {
    auto v = View::make();
    bool done = false, finished = true;
    // finished starts as true, so the false expected below can only come from the callback.
    animate({0.5, 0.5, Curve::EaseInOut}, [&] { v->setAlpha(0); }, [&](bool f) { done = true; finished = f; });
    advance(0.4);
    EXPECT_EQ(v->presentationAlpha(), 1.0);
    // A plain set replaces the pending fade: it wins now and later.
    v->setAlpha(1.0);
    EXPECT_EQ(v->presentationAlpha(), 1.0);
    // This is 0.7 s after the start: a surviving fade would be 0.2 s past its delay and already
    // below 1.
    advance(0.3);
    EXPECT_EQ(v->presentationAlpha(), 1.0);
    MainLoop::main().runFor(secondsToNanos(1));
    EXPECT_EQ(v->presentationAlpha(), 1.0);
    EXPECT_TRUE(done);
    EXPECT_FALSE(finished);
}

TEST_F(AnimationTest, ANewAnimationStartsFromWhatIsOnScreen) {
    auto v = View::make();
    animate({1.0, 0, Curve::Linear}, [&] { v->setAlpha(0); });
    advance(0.5);
    animate({1.0, 0, Curve::Linear}, [&] { v->setAlpha(1); });
    // Starting from the model value would give 0 here and 0.5 later, instead of 0.5 and 0.75.
    EXPECT_NEAR(v->presentationAlpha(), 0.5, 1e-9);
    advance(0.5);
    EXPECT_NEAR(v->presentationAlpha(), 0.75, 1e-9);
}

TEST_F(AnimationTest, CompletionRunsOnTheLoopAfterTheAnimation) {
    auto v = View::make();
    int calls = 0;
    animate({0.5, 0.25, Curve::Linear}, [&] { v->setAlpha(0.2); }, [&](bool f) {
        ++calls;
        EXPECT_TRUE(f);
    });
    EXPECT_EQ(calls, 0);
    // Delay and duration add up to 0.75 s, so the two runs stop just before the end, at 0.7 s, and
    // just after it, at 0.8 s.
    MainLoop::main().runFor(secondsToNanos(0.7));
    EXPECT_EQ(calls, 0);
    MainLoop::main().runFor(secondsToNanos(0.1));
    EXPECT_EQ(calls, 1);
    EXPECT_NEAR(v->presentationAlpha(), 0.2, 1e-12);
}

TEST_F(AnimationTest, DisabledOrZeroDurationAppliesAtOnce) {
    for (bool disabled : {true, false}) {
        setAnimationsEnabled(!disabled);
        auto v = View::make();
        int calls = 0;
        // Each pass has one reason to skip the animation: the switch is off, or the duration is
        // zero. Both also give a delay of 0.5 s, which must not hold the change back.
        animate({disabled ? 0.5 : 0.0, 0.5, Curve::EaseInOut},
                [&] {
                    v->setAlpha(0.4);
                    v->setTransform(AffineTransform::rotation(0.3));
                },
                [&](bool) { ++calls; });
        EXPECT_EQ(v->presentationAlpha(), 0.4);
        EXPECT_EQ(v->presentationTransform().angle, 0.3);
        EXPECT_FALSE(v->hasAnimations());
        EXPECT_EQ(calls, 0);  // never inside animate()
        // One turn of the loop delivers the completion without any time passing.
        MainLoop::main().runOnce();
        EXPECT_EQ(calls, 1) << disabled;
    }
    EXPECT_TRUE(areAnimationsEnabled());
}
