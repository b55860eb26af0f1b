/*
 * Builds the mode chooser and turns a choice into a new root screen for the window. The selected
 * state of the four picture buttons is the working copy of the choice: updateModeButtons() sets it
 * from the data model, and doneButtonTap() reads it back, saves it and opens the screen for the
 * saved mode. A tap on a mode saves and re-marks at once, then runs that same Done path after
 * kSwitchDelay. What the first launch presents comes from a factory shared by the whole process,
 * which has to be installed before the chooser first appears.
 */
#include "screens/mode_view_controller.h"

#include "dudir/data_model.h"
#include "platform/foundation/localization.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/device.h"
#include "platform/ui/image.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text_services.h"
#include "platform/ui/window.h"
#include "screens/screen_layout.h"
#include "screens/tuner_screens.h"

namespace {

// The function-local static is built on first use, so a factory can be installed at any point of
// start-up. It starts empty, which addNavAndPushInstr() tests for.
RootViewController::Factory& instructionsFactory() {
    static RootViewController::Factory f;
    return f;
}

}  // namespace

std::shared_ptr<ui::Button> makeChooserDoneButton(double width) {
    // The frame ends at the screen's right edge and the right inset holds the title 24 points off
    // it: at width 568 the button spans x 429 to 568 and the title ends at 544.
    auto b = ui::View::make<ui::Button>(ui::Rect(width - 139, IsIPad() ? 32 : 21, 139, 38));
    b->setTitle(ui::localized("Done"));
    b->setTitleColor(ui::Color::rgb255(139, 206, 232), ui::StateNormal);
    b->setTitleColor(ui::Color::rgb255(58, 62, 68), ui::StateHighlighted);
    b->setContentHorizontalAlignment(ui::ContentHorizontalAlignment::Right);
    b->setTitleEdgeInsets({-8, 0, 0, 24});
    b->setName("done");
    return b;
}

ui::Font ModeViewController::titleFont() {
    const bool ru = platform::preferredLanguage() == "ru";
    const bool pad = IsIPad();
    return ui::Font(ru ? "JuraBook" : "IsbitPro-Light", pad ? (ru ? 36 : 30) : (ru ? 24 : 20));
}

std::shared_ptr<ui::Label> makeChooserTitleLabel(double width, const std::string& text) {
    const double half = width / 2;
    // The left edge is half the label's width before the middle, which centres it: 1024 wide on
    // iPad gives x 272 to 752.
    auto l = ui::View::make<ui::Label>(IsIPad() ? ui::Rect(half - 240, 20, 480, 60)
                                                : ui::Rect(half - 120, 20, 240, 30));
    l->setText(text);
    l->setTextAlignment(ui::TextAlignment::Center);
    l->setTextColor(ui::Color::rgb255(244, 244, 244));
    l->setFont(ModeViewController::titleFont());
    l->setName("title");
    return l;
}

std::shared_ptr<ModeViewController> ModeViewController::createFirstLaunch() {
    auto vc = ui::ViewController::create<ModeViewController>();
    // Setting the flag after creation is early enough, because viewDidAppear() is what acts on it.
    vc->isFirstLaunch_ = true;
    return vc;
}

void ModeViewController::setInstructionsFactory(Factory factory) {
    instructionsFactory() = std::move(factory);
}

void ModeViewController::viewDidLoad() {
    RootViewController::viewDidLoad();
    setNeedsStatusBarAppearanceUpdate();
    doInit();
}

void ModeViewController::viewDidAppear(bool animated) {
    RootViewController::viewDidAppear(animated);
    if (isFirstLaunch_) {
        // Cleared before presenting, because the chooser can appear again once the instructions
        // are dismissed and would otherwise present them a second time. The flag is used up even
        // when no factory is installed.
        isFirstLaunch_ = false;
        addNavAndPushInstr();
    }
}

void ModeViewController::doInit() {
    view()->setBackgroundColor(ui::Color::rgb255(33, 33, 33));
    addDudirModeLabel();
    addDoneButton();
    addStageModeButtonAndLabel();
    addStageModeBrightButton();
    addEasyModeButtonAndLabel();
    addAdvModeButton();
    // Has to come last: it dereferences all four mode buttons, which are null until the calls
    // above have made them.
    updateModeButtons();
}

void ModeViewController::addDudirModeLabel() {
    dudirModeLabel = makeChooserTitleLabel(ui::mainScreenBounds().width(), ui::localized("Dudir Mode"));
    view()->addSubview(dudirModeLabel);
}

void ModeViewController::addDoneButton() {
    doneButton = makeChooserDoneButton(ui::mainScreenBounds().width());
    // The controller owns the button and the button owns this handler, so a strong pointer here
    // would form a cycle that keeps both alive. weak_from_this() needs a controller already held
    // by a shared_ptr; otherwise the pointer is empty and taps do nothing.
    std::weak_ptr<ViewController> weak = weak_from_this();
    doneButton->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) static_cast<ModeViewController*>(self.get())->doneButtonTap();
    });
    view()->addSubview(doneButton);
}

std::shared_ptr<ui::Button> ModeViewController::makeModeButton(const char* title, const char* picture,
                                                               const ui::Rect& frame,
                                                               const ui::EdgeInsets& insets,
                                                               void (ModeViewController::*action)(),
                                                               const char* name) {
    // The iPad suffix goes after "_selected": "EasyButton" loads "EasyButton-iPad" and
    // "EasyButton_selected-iPad".
    const std::string pad = IsIPad() ? "-iPad" : "";
    auto b = ui::View::make<ui::Button>(frame);
    b->setTitle(ui::localized(title));
    b->setTitleFont(ui::Font("HelveticaNeue-Thin", IsIPad() ? 28 : 16));
    b->setTitleColor(ui::Color::rgb255(244, 244, 244));
    b->setImage(ui::Image::named(std::string(picture) + pad), ui::StateNormal);
    b->setImage(ui::Image::named(std::string(picture) + "_selected" + pad), ui::StateSelected);
    b->setAdjustsImageWhenHighlighted(false);
    b->setTitleEdgeInsets(insets);
    b->setName(name);
    std::weak_ptr<ViewController> weak = weak_from_this();
    b->addTarget(ui::TouchUpInside, [weak, action](ui::Control&) {
        if (auto self = weak.lock()) (static_cast<ModeViewController*>(self.get())->*action)();
    });
    view()->addSubview(b);
    return b;
}

namespace {
// The margin outside both button columns. On a 480-point-wide screen 11 makes them meet exactly,
// the left ending at 11 + 229 = 240 and the right starting at 480 - 229 - 11 = 240; with 40 they
// would overlap by 58 points.
double phoneInset() {
    return IsRetina35InchIPhone() ? 11 : 40;
}
}  // namespace

void ModeViewController::addStageModeButtonAndLabel() {
    const bool pad = IsIPad();
    stageModeButton = makeModeButton(
        "STAGE", "StageButton", pad ? ui::Rect(54, 428, 458, 236) : ui::Rect(phoneInset(), 190, 229, 118),
        pad ? ui::EdgeInsets{-200, IsRetinaIPad() ? -615.0 : -580.0, 0, 0} : ui::EdgeInsets{-100, -300, 0, 0},
        &ModeViewController::stageModeButtonTap, "mode.stage");
}

void ModeViewController::addStageModeBrightButton() {
    const bool pad = IsIPad();
    const double w = ui::mainScreenBounds().width();
    // The iPad offsets add up to w - 512, so at width 1024 this column starts at 512, just where
    // the left one ends (54 + 458).
    stageModeBrightButton = makeModeButton(
        "STAGE-BRIGHT", "StageButtonBright",
        pad ? ui::Rect(w - 458 - 22 + 32 - 64, 428, 458, 236)
            : ui::Rect(w - 229 - phoneInset(), 190, 229, 118),
        pad ? ui::EdgeInsets{-200, IsRetinaIPad() ? -300.0 : -330.0, 0, 0} : ui::EdgeInsets{-100, -165, 0, 0},
        &ModeViewController::stageModeBrightButtonTap, "mode.stagebright");
    stageModeBrightButton->setTitleAdjustsFontSizeToFitWidth(true);
}

void ModeViewController::addEasyModeButtonAndLabel() {
    const bool pad = IsIPad();
    const double w = ui::mainScreenBounds().width();
    // Shares its x with the stage-bright button and forms the upper row with Advanced. On iPhones
    // this row ends at 60 + 118 = 178, 12 points above the lower row at 190; moving one row means
    // checking the other.
    easyModeButton = makeModeButton(
        "EASY", "EasyButton",
        pad ? ui::Rect(w - 458 - 22 + 32 - 64, 140, 458, 236)
            : ui::Rect(w - 229 - phoneInset(), 60, 229, 118),
        pad ? ui::EdgeInsets{-200, IsRetinaIPad() ? -300.0 : -330.0, 0, 0} : ui::EdgeInsets{-100, -165, 0, 0},
        &ModeViewController::easyModeButtonTap, "mode.easy");
}

void ModeViewController::addAdvModeButton() {
    const bool pad = IsIPad();
    advModeButton = makeModeButton(
        "ADVANCED", "AdvancedButton",
        pad ? ui::Rect(54, 140, 458, 236) : ui::Rect(phoneInset(), 60, 229, 118),
        pad ? ui::EdgeInsets{-200, IsRetinaIPad() ? -625.0 : -580.0, 0, 0} : ui::EdgeInsets{-100, -300, 0, 0},
        &ModeViewController::advModeButtonTap, "mode.advanced");
}

void ModeViewController::updateModeButtons() {
    const std::int64_t mode = DataModel::shared().getUserChoices().dudirMode;
    easyModeButton->setSelected(mode == DudirModeEasy);
    stageModeButton->setSelected(mode == DudirModeStage);
    stageModeBrightButton->setSelected(mode == DudirModeStageBright);
    // Defined as "none of the other three", so exactly one button is selected whatever value is
    // stored. doneButtonTap() relies on that to find a mode.
    advModeButton->setSelected(mode != DudirModeEasy && mode != DudirModeStage &&
                               mode != DudirModeStageBright);
}

void ModeViewController::modeButtonTap(std::int64_t mode) {
    // Saved at once, so the choice survives even if the switch never happens.
    DataModel::shared().updateUserChoicesWithDudirMode(mode);
    // Marks what the model now holds rather than `mode`, so if the write did not take, the earlier
    // choice stays marked and the delayed Done uses that one.
    updateModeButtons();
    // A strong pointer this time: it keeps the chooser alive until the delayed call has run, and
    // the loop's copy is no part of an ownership cycle.
    auto self = std::static_pointer_cast<ModeViewController>(shared_from_this());
    platform::MainLoop::main().postAfterSeconds(kSwitchDelay, [self] { self->doneButtonTap(); });
}

void ModeViewController::doneButtonTap() {
    // A second tap within 0.1 s, or Done right after a tap, finds this chooser already replaced.
    ui::Window* w = window();
    if (!w || w->rootViewController().get() != this) return;
    // Reached only while this chooser is still the root, so a late call cannot save its old marks
    // over a newer choice.
    std::int64_t mode = DudirModeEasy;
    if (advModeButton->isSelected())
        mode = DudirModeAdvanced;
    else if (easyModeButton->isSelected())
        mode = DudirModeEasy;
    else if (stageModeButton->isSelected())
        mode = DudirModeStage;
    else if (stageModeBrightButton->isSelected())
        mode = DudirModeStageBright;
    DataModel::shared().updateUserChoicesWithDudirMode(mode);
    // The screen is chosen from the value read back, so what opens agrees with what is stored. If
    // no screen exists for it, Easy opens but the stored value is left as it is.
    const std::int64_t saved = DataModel::shared().getUserChoices().dudirMode;
    if (auto next = makeTunerScreenForMode(saved)) {
        swapRootTo(next, ui::TransitionFlipFromTop, 0.5);
    } else {
        swapRootTo(makeEasyModeViewController(), ui::TransitionCrossDissolve, 0.25);
    }
}

void ModeViewController::addNavAndPushInstr() {
    if (!instructionsFactory()) return;
    auto nav = instructionsFactory()();
    if (!nav) return;
    // These appearance objects are shared, so the colours also reach navigation bars made later.
    // They are set before presenting so that the instructions' own bar shows them.
    auto& bar = ui::NavigationBarAppearance::shared();
    bar.barTintColor = ui::Color::black();
    bar.titleTextColor = ui::Color::rgb255(244, 244, 244);
    bar.tintColor = ui::Color::rgb255(139, 206, 232);
    ui::BarButtonItemAppearance::shared().titleColor = ui::Color::rgb255(139, 206, 232);
    presentViewController(nav, true);
}
