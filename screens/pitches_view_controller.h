#pragma once
// PitchesViewController: the reference-pitch screen ("Reference Pitches"). It plays any note of
// octaves 3 to 5 as a continuous sine, triangle, sawtooth or square tone through the audio device's
// tone generator, in the chosen temperament and calibration. The note is picked on three rows of
// segments (naturals; C♯ D♯; F♯ G♯ A♯), of which only one holds a selection; the octave on a
// stepper; the wave on a picture control; the sound with a switch. A sounding tone follows every
// change at once; nothing here is saved. The tone stops when the screen goes; Done puts the tuner
// screen of the saved mode back (flip from the bottom; the Easy screen with a cross-dissolve for a
// mode outside 1 to 4).
#include <memory>

#include "dudir/catalogue_records.h"
#include "platform/ui/control.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/text_services.h"
#include "screens/root_view_controller.h"

class TunerServices;

class PitchesViewController : public RootViewController {
  public:
    const char* className() const override { return "PitchesViewController"; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    int preferredStatusBarStyle() const override { return 1; }
    bool prefersStatusBarHidden() const override { return false; }

    void waveSegChanged();
    void segControlChanged(ui::SegmentedControl* sender);
    void octaveStepperValueChanged();
    void soundSwitchChanged();
    // The volume slider: sets the application's output volume.
    void volumeChanged();
    void doneButtonTap();

    // The note the segments select ("A", "F#"...; "none" when none is selected).
    std::string selectedNote() const;
    // The frequency the tone would have now (0 when the note is not in the table).
    float selectedFrequency() const;

    std::shared_ptr<ui::ImageView> backgroundImageView;
    std::shared_ptr<ui::Label> pitchesVCLabel, a440Label, octaveValueLabel;
    std::shared_ptr<ui::SegmentedControl> waveFormSegControl, bottomSegControl, topLeftSegControl,
        topRightSegControl;
    std::shared_ptr<ui::Stepper> octaveStepper;
    std::shared_ptr<ui::Switch> soundSwitch;
    std::shared_ptr<ui::View> noteSegementsContainer;
    // Stands in for the system volume slider.
    std::shared_ptr<ui::Slider> vol;
    std::shared_ptr<ui::Button> doneButton;
    UserChoices userChoices;

  private:
    void doInit();
    TunerServices& services();
    ui::NumberFormatter numberFormatter_{6};
};
