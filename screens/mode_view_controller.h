#pragma once
// ModeViewController: the mode chooser. Four picture buttons (Advanced, Easy, Stage, Stage bright)
// mark the saved mode; a tap saves its mode at once and switches 0.1 s later, Done saves the marked
// mode. The chosen tuner screen replaces the chooser as the window's root with a 0.5 s flip from the
// top; a saved mode outside 1 to 4 (a refused write) opens the Easy screen with a 0.25 s
// cross-dissolve. A chooser that is no longer the window's root ignores a late Done.
//
// At the first launch (createFirstLaunch) it also presents the instructions, once, after it has
// first appeared.
#include <memory>

#include "dudir/catalogue_records.h"
#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "screens/root_view_controller.h"

class ModeViewController : public RootViewController {
  public:
    static constexpr double kSwitchDelay = 0.1;

    const char* className() const override { return "ModeViewController"; }
    // The chooser of the first launch.
    static std::shared_ptr<ModeViewController> createFirstLaunch();
    bool isFirstLaunch() const { return isFirstLaunch_; }

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    int preferredStatusBarStyle() const override { return 1; }
    bool prefersStatusBarHidden() const override { return false; }

    void advModeButtonTap() { modeButtonTap(DudirModeAdvanced); }
    void stageModeButtonTap() { modeButtonTap(DudirModeStage); }
    void easyModeButtonTap() { modeButtonTap(DudirModeEasy); }
    void stageModeBrightButtonTap() { modeButtonTap(DudirModeStageBright); }
    void doneButtonTap();
    // Marks the button of the saved mode (Advanced for any mode outside 1 to 4).
    void updateModeButtons();
    // Presents the instructions in a navigation controller of their own.
    void addNavAndPushInstr();

    // The title font: "JuraBook" when the first preferred language is Russian, else "IsbitPro-Light";
    // 36 / 30 points on iPad, 24 / 20 on iPhones.
    static ui::Font titleFont();

    std::shared_ptr<ui::Button> doneButton, advModeButton, stageModeButton, stageModeBrightButton,
        easyModeButton;
    std::shared_ptr<ui::Label> dudirModeLabel;

    // What the first launch presents (the instructions, in their navigation controller). Until one
    // is installed nothing is presented.
    static void setInstructionsFactory(Factory factory);

  private:
    void modeButtonTap(std::int64_t mode);
    void doInit();
    void addDudirModeLabel();
    void addDoneButton();
    void addStageModeButtonAndLabel();
    void addStageModeBrightButton();
    void addEasyModeButtonAndLabel();
    void addAdvModeButton();
    std::shared_ptr<ui::Button> makeModeButton(const char* title, const char* picture, const ui::Rect& frame,
                                               const ui::EdgeInsets& insets,
                                               void (ModeViewController::*action)(), const char* name);
    bool isFirstLaunch_ = false;
};

// The Done button and the title label of the full-screen choosers (the mode chooser and the
// reference-pitch screen), for a screen of width `width`.
std::shared_ptr<ui::Button> makeChooserDoneButton(double width);
std::shared_ptr<ui::Label> makeChooserTitleLabel(double width, const std::string& text);
