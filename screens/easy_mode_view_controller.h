#pragma once
// EasyModeViewController: the tuner screen of dudirMode 3. A stepped needle with the note name
// (EasyNeedleView), the instrument panel that shows the chosen tuning and plays its recorded
// reference tones (EasyInstrumentView), the information panel (AdvModeModeView), the toolbar and,
// while the audio route allows it, the input-gain toggle.
//
// It follows the tuner-screen pattern of TunerScreen, with one difference: while the panel's
// reference tone plays, no measurement is requested, every tick shows the last result dimmed, and
// results that arrive are dropped (checked on the main thread, where the panel's player lives).
#include <memory>
#include <string>

#include "platform/ui/image_view.h"
#include "screens/adv_mode_mode_view.h"
#include "screens/easy_instrument_view.h"
#include "screens/easy_needle_view.h"
#include "screens/tuner_screen.h"

class EasyModeViewController : public TunerScreen {
  public:
    EasyModeViewController();
    const char* className() const override { return "EasyModeViewController"; }
    // Takes the screen's frame (which builds the widgets).
    void init() override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    int preferredStatusBarStyle() const override { return 1; }  // light content
    bool prefersStatusBarHidden() const override { return false; }

    void updateUIWithFrequency(float frequency, const std::string& pitch, float cents, bool valid) override;

    std::shared_ptr<EasyNeedleView> easyNeedleView;
    std::shared_ptr<EasyInstrumentView> easyInstrumentView;
    std::shared_ptr<AdvModeModeView> advModeModeView;
    std::shared_ptr<ui::ImageView> backgroundImageView;

  protected:
    void timerFired() override;
    // While the reference tone plays every tick shows the dimmed result (and the first one after it
    // measures); otherwise the measurement's moment.
    std::optional<platform::Nanos> nextUsefulTick() const override;
    bool dropsResults() const override;
    ui::Rect inputGainButtonFrame() const override;
    ui::View* inputMessageAnchor() override;

  private:
    void doInit();
    void addBackground();
    void addWidgets();
    void addUIButtons();
};
