/*
 * Gives each test a main loop on a clock that moves when the test says so, a phone-sized device
 * and a visible window, so timed behaviour can be stepped without waiting. Tests act on the
 * window, then call runFor to let deferred calls and animations advance. A logging screen records
 * its appearance calls in a caller's vector, which must outlive the screen, so their order can be
 * compared as text.
 */
#pragma once
// A virtual main-loop clock and a fresh key window for the tests of controls and screens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace uitest {

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        platform::MainLoop::main().resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(10));
        platform::MainLoop::main().setClock(clock_);
        platform::MainLoop::main().bindToCurrentThread();
        ui::setAnimationsEnabled(true);
        // The device is chosen before the window is made, because the window takes its size from
        // the device in force.
        device_ = std::make_unique<ui::ScopedDevice>(*ui::DeviceConfig::preset("iphone35"));
        window_ = std::make_unique<ui::Window>();
        window_->makeKeyAndVisible();
    }
    void TearDown() override {
        // The window goes first and one turn runs, so work its teardown left for the loop is done
        // while the clock and device still stand.
        window_.reset();
        runFor(0);
        ui::setAnimationsEnabled(true);
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
        device_.reset();
    }
    // Moves the virtual clock, running every due call; 0 runs one turn.
    void runFor(double seconds) {
        if (seconds <= 0) platform::MainLoop::main().runOnce(0);
        else platform::MainLoop::main().runForSeconds(seconds);
    }
    std::shared_ptr<platform::VirtualClock> clock_;
    std::unique_ptr<ui::ScopedDevice> device_;
    std::unique_ptr<ui::Window> window_;
};

// A screen that writes its appearance callbacks into a shared log ("A willAppear"...).
class LoggingScreen : public ui::ViewController {
public:
    LoggingScreen(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    ~LoggingScreen() override {
        if (destroyed_) *destroyed_ = true;
    }
    void viewDidLoad() override { add("viewDidLoad"); }
    void viewWillAppear(bool) override { add("willAppear"); }
    void viewDidAppear(bool) override { add("didAppear"); }
    void viewWillDisappear(bool) override { add("willDisappear"); }
    void viewDidDisappear(bool) override { add("didDisappear"); }
    void add(const std::string& what) {
        if (log_) log_->push_back(name_ + " " + what);
    }
    // Borrowed flag that the destructor sets to true; it must outlive the screen. Null when nobody
    // watches.
    bool* destroyed_ = nullptr;
    std::string name_;

private:
    std::vector<std::string>* log_;
};

}  // namespace uitest
