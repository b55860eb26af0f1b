#pragma once
// RootViewController: the base of the tuner screens and of most settings screens. It keeps the main
// screen's bounds taken once at creation (`rootVCFrameSize`), answers landscape only, and performs the
// two screen swaps the tuner screens' toolbar buttons start: to the reference-pitch screen (flip from
// the top) and to the mode chooser (flip from the bottom). A swap makes a new screen the window's
// root; the window lets the old one go at the end of the run-loop turn.
//
// The reference-pitch screen and the mode chooser are made through factories that their own files
// install (setPitchesFactory / setChooseModeFactory); until one is installed the swap shows a plain
// RootViewController with that screen's class name.
#include <functional>
#include <memory>

#include "platform/ui/control.h"
#include "platform/ui/view_controller.h"

class RootViewController : public ui::ViewController {
public:
    using Factory = std::function<std::shared_ptr<ui::ViewController>()>;

    RootViewController() = default;
    // Takes the screen rectangle (subclasses that override init call this one first).
    void init() override;
    const char* className() const override { return className_; }

    // The main screen's bounds when the screen was made.
    const ui::Rect& rootVCFrameSize() const { return rootVCFrameSize_; }
    void setupFrameSize();

    void viewDidLoad() override { ui::ViewController::viewDidLoad(); }
    void didReceiveMemoryWarning() override { ui::ViewController::didReceiveMemoryWarning(); }
    bool shouldAutorotate() const override { return true; }
    // Landscape left (16) and landscape right (8).
    unsigned supportedInterfaceOrientations() const override { return ui::OrientationLandscape; }

    // Declared for subclasses; no screen fills it.
    std::shared_ptr<ui::Button> chooseModeButton;

    // The swaps (0.5 s): a new reference-pitch screen with a flip from the top, a new mode chooser
    // with a flip from the bottom.
    void showPitchesViewController();
    void showChooseModeViewController();
    // A new mode chooser becomes the root at once, without a transition.
    void chooseModeButtonTap(ui::Control* sender);

    static void setPitchesFactory(Factory f);
    static void setChooseModeFactory(Factory f);
    static std::shared_ptr<ui::ViewController> makePitchesViewController();
    static std::shared_ptr<ui::ViewController> makeModeViewController();

    // The swap itself: `next` becomes the window's root through a transition of `duration` with
    // `option`, animations switched off for the change and restored to what they were.
    void swapRootTo(std::shared_ptr<ui::ViewController> next, unsigned option, double duration = 0.5);

    // For placeholders: the class name to report.
    void setClassNameForPlaceholder(const char* name) { className_ = name; }

private:
    ui::Rect rootVCFrameSize_;
    const char* className_ = "RootViewController";
};
