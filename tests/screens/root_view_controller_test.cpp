// The screen base class: the screen rectangle taken at creation, landscape answers, and the swaps
// with their transitions, released at the end of the turn.
#include <gtest/gtest.h>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/window.h"
#include "screens/root_view_controller.h"

using namespace ui;

namespace {

// Checks how the base screen takes its size, answers about rotation and swaps itself for another
// screen, all on a virtual clock so that transitions end at exact times. A test picks a device,
// calls makeWindow(), sets a root and then calls one of the show methods on it. The swap replaces
// the root at once, the old screen is released when the loop's turn ends, and the transition runs
// on until the clock has been moved past it. Loop, animation switch and screen factories are
// global, so the fixture resets them around each test.
class ScreenSwap : public testing::Test {
protected:
    void SetUp() override {
        platform::MainLoop::main().resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(5));
        platform::MainLoop::main().setClock(clock_);
        platform::MainLoop::main().bindToCurrentThread();
        setAnimationsEnabled(true);
    }
    void TearDown() override {
        // The factories are static and may hold lambdas that refer to locals of the finished test.
        // With null set, the swaps build the usual screens again.
        RootViewController::setPitchesFactory(nullptr);
        RootViewController::setChooseModeFactory(nullptr);
        window_.reset();
        // One more turn after the window goes lets releases put off to the end of the turn happen
        // while the loop still has its clock.
        platform::MainLoop::main().runOnce(0);
        setAnimationsEnabled(true);
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
    }
    // Call it after the ScopedDevice is set up, so that the window is made for that screen. A
    // second call replaces the first window.
    void makeWindow() {
        window_ = std::make_unique<Window>();
        window_->makeKeyAndVisible();
    }
    std::shared_ptr<platform::VirtualClock> clock_;
    std::unique_ptr<Window> window_;
};

// A screen that says when it goes.
class Tracked : public RootViewController {
public:
    explicit Tracked(bool* gone) : gone_(gone) {}
    // Writes through the pointer, so the flag has to outlive the controller.
    ~Tracked() override { *gone_ = true; }
    const char* className() const override { return "Tracked"; }

private:
    bool* gone_;
};

}  // namespace

TEST_F(ScreenSwap, FrameSizeIsTheLandscapeScreenAtCreation) {
    for (const char* name : {"ipad", "ipad-retina", "iphone35", "iphone", "iphone6"}) {
        auto device = *DeviceConfig::preset(name);
        // Declared outside the inner block so that the controller outlives the device it was made
        // under.
        std::shared_ptr<RootViewController> vc;
        {
            ScopedDevice scoped(device);
            vc = ViewController::create<RootViewController>();
            EXPECT_EQ(vc->rootVCFrameSize(), Rect(0, 0, device.landscapeSize.width, device.landscapeSize.height)) << name;
            EXPECT_GT(vc->rootVCFrameSize().width(), vc->rootVCFrameSize().height()) << name;
        }
        // Later changes of the screen do not move it.
        ScopedDevice other(*DeviceConfig::preset(std::string(name) == "ipad" ? "iphone" : "ipad"));
        // The "ipad" controller, for example, is asked again while the screen is an "iphone": it
        // must still say 1024, not 568.
        EXPECT_EQ(vc->rootVCFrameSize().width(), device.landscapeSize.width);
    }
    auto vc = ViewController::create<RootViewController>();
    EXPECT_TRUE(vc->shouldAutorotate());
    // 24 is 8 + 16, the bits of the two landscape orientations in UIKit's mask.
    EXPECT_EQ(vc->supportedInterfaceOrientations(), 24u);
    // The navigation controller must give the same answers as the screen inside it.
    auto nav = ViewController::create<NavigationController>(vc);
    EXPECT_TRUE(nav->shouldAutorotate());
    EXPECT_EQ(nav->supportedInterfaceOrientations(), 24u);
}

TEST_F(ScreenSwap, SwapsFlipToTheNewScreenAndReleaseTheOldAfterTheTurn) {
    ScopedDevice device(*DeviceConfig::preset("iphone"));
    makeWindow();
    struct Case {
        bool pitches;
        const char* expectedClass;
    } cases[] = {{true, "PitchesViewController"}, {false, "ModeViewController"}};
    for (const auto& c : cases) {
        bool gone = false;
        auto first = ViewController::create<Tracked>(&gone);
        window_->setRootViewController(first);
        Tracked* raw = first.get();
        // Gives up the test's own reference, so the window's is the one left and the destructor
        // shows when the swap lets go. From here raw is good only until the turn ends.
        first.reset();
        // Called from the screen's own method, as the toolbar buttons do.
        if (c.pitches) raw->showPitchesViewController();
        else raw->showChooseModeViewController();
        // The old screen must survive the call, since the swap was started from one of its own
        // methods.
        EXPECT_FALSE(gone);
        EXPECT_STREQ(window_->rootViewController()->className(), c.expectedClass);
        EXPECT_TRUE(window_->isTransitioning());
        platform::MainLoop::main().runOnce(0);
        // Release follows the turn, not the transition, which still has its full 0.5 seconds to
        // go.
        EXPECT_TRUE(gone);
        EXPECT_EQ(window_->transitionEnd(), clock_->now() + platform::secondsToNanos(0.5));
        platform::MainLoop::main().runForSeconds(0.5);
        EXPECT_FALSE(window_->isTransitioning());
    }
}

TEST_F(ScreenSwap, FlipDirectionsComeFromTheOperation) {
    ScopedDevice device(*DeviceConfig::preset("iphone35"));
    makeWindow();
    // The flips differ only in direction, which a picture halfway cannot show; the factories see
    // which screen is asked for, and the swap keeps animations as they were.
    int pitches = 0, modes = 0;
    // A count per factory tells which screen was requested, since both return the same plain
    // class.
    RootViewController::setPitchesFactory([&] {
        ++pitches;
        return ViewController::create<RootViewController>();
    });
    RootViewController::setChooseModeFactory([&] {
        ++modes;
        return ViewController::create<RootViewController>();
    });
    auto a = ViewController::create<RootViewController>();
    window_->setRootViewController(a);
    setAnimationsEnabled(false);
    a->showPitchesViewController();
    EXPECT_FALSE(areAnimationsEnabled());  // disabled before: still disabled
    platform::MainLoop::main().runForSeconds(0.6);
    setAnimationsEnabled(true);
    // The window hands its root back as the general controller type. The cast holds because the
    // factory above made a RootViewController.
    std::static_pointer_cast<RootViewController>(window_->rootViewController())->showChooseModeViewController();
    EXPECT_TRUE(areAnimationsEnabled());
    EXPECT_EQ(pitches, 1);
    EXPECT_EQ(modes, 1);
    platform::MainLoop::main().runForSeconds(0.6);
    // The button handler without a transition replaces the root at once.
    std::static_pointer_cast<RootViewController>(window_->rootViewController())->chooseModeButtonTap(nullptr);
    EXPECT_FALSE(window_->isTransitioning());
    // The button handler goes through the same factory as the animated swap, so the count rises
    // from 1 to 2.
    EXPECT_EQ(modes, 2);
}

TEST_F(ScreenSwap, SwappedScreensAreLandscapeSizedInTheirWindow) {
    for (const char* name : {"ipad", "iphone35", "iphone"}) {
        ScopedDevice device(*DeviceConfig::preset(name));
        makeWindow();
        auto a = ViewController::create<RootViewController>();
        window_->setRootViewController(a);
        a->showPitchesViewController();
        // Checked right after the swap, while the transition is still running: the new view has
        // its full size from the start.
        EXPECT_EQ(window_->rootViewController()->view()->frame(), mainScreenBounds()) << name;
        // Points times scale: 480 points at scale 2 give 960 pixels for "iphone35".
        EXPECT_EQ(window_->snapshot(mainScreenScale())->pixelWidth(),
                  static_cast<int>(mainScreenBounds().width() * mainScreenScale()));
        platform::MainLoop::main().runForSeconds(0.6);
        // The window goes before the ScopedDevice at the end of this pass, so it does not outlive
        // its screen.
        window_.reset();
    }
}
