#pragma once
// AdvancedModeViewController: the tuner screen of dudirMode 1. Four widgets at once: the calibrated
// needle meter (DudirNeedleView), the grand staff (NotationView), the input-level meter (VUMeterView)
// and the information panel (AdvModeModeView), with the toolbar and the input-gain toggle of every
// tuner screen.
//
// While visible it is the tuner's delegate. Each 0.01 s tick asks for a measurement when more than
// 0.5 s have passed since the last request, and refreshes the level meter with the tuner's input
// level when more than 0.05 s have passed since the last refresh (the level that comes with each
// result is not shown). A valid result with a frequency goes to the needle (note, rounded cents) and
// to the staff (letter and octave); any other result goes to the needle with an empty note and 0
// cents, and the staff is cleared 0.5 s later (never cancelled by a later result).
//
// While the input is digitally silent and the meter shows nothing (empty bar, no readout), its
// refreshes change nothing on screen: the timer then sleeps through them, and the refreshes it
// slept through are made at the next tick that runs (or when the screen stops tuning), with the
// level they would have read, in their order. Sound on the input wakes the timer at its next tick;
// the refreshes due before the sound came are made then, and the meter goes on as before.
//
// From back to front: background, toolbar, information panel, staff, level meter, needle; the
// input-gain toggle on top of everything after every appearance.
#include <memory>
#include <optional>
#include <string>

#include "screens/adv_mode_mode_view.h"
#include "screens/dudir_needle_view.h"
#include "screens/notation_view.h"
#include "screens/tuner_screen.h"
#include "screens/vu_meter_view.h"

class AdvancedModeViewController : public TunerScreen {
  public:
    static constexpr double kLevelMeterInterval = 0.05;
    static constexpr double kClearDelay = 0.5;

    AdvancedModeViewController();
    ~AdvancedModeViewController() override;
    const char* className() const override { return "AdvancedModeViewController"; }
    // Captures the screen rectangle, loads the view (which builds every widget) and sizes it.
    void init() override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    int preferredStatusBarStyle() const override { return 1; }
    bool prefersStatusBarHidden() const override { return false; }
    void didTapEasyHelpButton() {}

    // When the level meter was last refreshed (main loop clock); none before the first refresh.
    std::optional<platform::Nanos> lastVUMeterUpdate() const;

    std::shared_ptr<DudirNeedleView> tnv;
    std::shared_ptr<AdvModeModeView> advModeModeView;
    std::shared_ptr<NotationView> notationView;
    std::shared_ptr<VUMeterView> vuMeterView;
    std::shared_ptr<ui::ImageView> backgroundImageView;

  protected:
    void timerFired() override;
    // The measurement's moment or the level meter's, whichever comes first.
    std::optional<platform::Nanos> nextUsefulTick() const override;
    void resultArrived(float frequency, float decibels, bool valid) override;
    void updateUIWithFrequency(float frequency, const std::string& pitch, float cents, bool valid) override;
    ui::Rect inputGainButtonFrame() const override;
    ui::View* inputMessageAnchor() override;
    void willStopTuning() override;
    // The level meter.
    bool showsInputLevel() const override { return true; }

  private:
    // Shared with the input thread's wake-up while the meter sleeps through silence.
    struct MeterSleep {
        std::atomic<platform::Nanos> soundAt{INT64_MIN};  // when sound came (main loop clock)
        std::weak_ptr<platform::Timer> timer;
    };
    // One refresh of the level meter with `level`, made at `moment`.
    void refreshMeter(float level, platform::Nanos moment);
    // The refreshes slept through: each one due before `until` (and at `until` itself when
    // `inclusive`), with the settled level.
    void catchUpMeter(platform::Nanos until, bool inclusive);
    // After a refresh: sleeps through the next ones when they cannot change anything.
    void sleepMeterIfSilent(float level);
    void wakeMeter();
    // Time between two refreshes on the timer's grid: the first tick more than 0.05 s on.
    static platform::Nanos meterStep();

    void doInit();
    void addBackground();
    void addWidgets();
    void addUIButtons();

    static constexpr platform::Nanos kNever = INT64_MIN;
    std::atomic<platform::Nanos> lastVUMeterUpdate_{kNever};
    std::shared_ptr<MeterSleep> meterSleep_;  // set while the meter sleeps
    float sleepingLevel_ = 0;                 // the settled level the sleeping refreshes read
};
