/*
 * Holds the two screen factories and performs the swap of the window's root screen. The show
 * methods build the next screen through a factory, or a placeholder when none is installed, and
 * pass it to swapRootTo, which runs the change inside a window transition.
 */
#include "screens/root_view_controller.h"

#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/window.h"

namespace {

// A static inside the function is created on first use, so a factory can be installed during
// static initialisation of another file, whatever the order.
RootViewController::Factory& pitchesFactory() {
    static RootViewController::Factory f;
    return f;
}
RootViewController::Factory& modeFactory() {
    static RootViewController::Factory f;
    return f;
}

// The name is kept as a bare pointer, so it must outlive the screen; string literals do.
std::shared_ptr<ui::ViewController> placeholder(const char* name) {
    auto vc = ui::ViewController::create<RootViewController>();
    vc->setClassNameForPlaceholder(name);
    vc->setTitle(name);
    return vc;
}

}  // namespace

void RootViewController::init() {
    ui::ViewController::init();
    setupFrameSize();
}

void RootViewController::setupFrameSize() { rootVCFrameSize_ = ui::mainScreenBounds(); }

void RootViewController::setPitchesFactory(Factory f) { pitchesFactory() = std::move(f); }
void RootViewController::setChooseModeFactory(Factory f) { modeFactory() = std::move(f); }

std::shared_ptr<ui::ViewController> RootViewController::makePitchesViewController() {
    if (pitchesFactory()) return pitchesFactory()();
    return placeholder("PitchesViewController");
}

std::shared_ptr<ui::ViewController> RootViewController::makeModeViewController() {
    if (modeFactory()) return modeFactory()();
    return placeholder("ModeViewController");
}

void RootViewController::swapRootTo(std::shared_ptr<ui::ViewController> next, unsigned option, double duration) {
    // A screen not in a window falls back to the key window. Without a window or a next screen
    // nothing happens.
    ui::Window* window = this->window();
    if (!window) window = ui::Window::keyWindow();
    if (!window || !next) return;
    // The step holds this screen and the next one until it has run.
    auto self = shared_from_this();
    window->transition(duration, option, [window, next, self] {
        // The earlier setting is remembered because animations may already have been off.
        bool enabled = ui::areAnimationsEnabled();
        ui::setAnimationsEnabled(false);
        window->setRootViewController(next);
        ui::setAnimationsEnabled(enabled);
    });
}

void RootViewController::showPitchesViewController() {
    swapRootTo(makePitchesViewController(), ui::TransitionFlipFromTop);
}

void RootViewController::showChooseModeViewController() {
    swapRootTo(makeModeViewController(), ui::TransitionFlipFromBottom);
}

void RootViewController::chooseModeButtonTap(ui::Control*) {
    ui::Window* window = this->window();
    if (!window) window = ui::Window::keyWindow();
    if (window) window->setRootViewController(makeModeViewController());
}
