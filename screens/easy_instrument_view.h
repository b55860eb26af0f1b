#pragma once
// EasyInstrumentView: the right-hand panel of the Easy screen. It shows what the user tunes to, in
// one of three modes taken from the saved tuning:
//   chromatic  no tuning chosen: the picture of all instruments and the caption "Instrument Tunings";
//   string     the tuning has a string-instrument view: the instrument's picture with a highlight over
//              the selected string, a stepper that selects the string, "Your target is" and the
//              string's note, and a button that plays the string's recorded reference tone;
//   wind       any other tuning: a stepper over the twelve notes, the fingered note ("INSTRUMENT")
//              and the note that sounds ("CONCERT"), a transposition apart.
//
// The reference tone is the bundle's "<prefix>_<pitch>.m4a", recorded at concert A 440 in equal
// temperament and played by an audio player mixed into the output, faster or slower so that it
// sounds at the pitch the tuner calls in tune for the string's target (calibration, temperament,
// transposition). While it plays the Easy screen stops measuring.
//
// Main thread only. Make it with ui::View::make<EasyInstrumentView>(frame).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dudir/catalogue_records.h"
#include "platform/audio/audio_player.h"
#include "platform/ui/control.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class DataModel;
class FrequencyAndPitch;

// Declares no operations; kept for whoever wants to hear from the panel.
class EasyInstrumentsViewDelegate {
  public:
    virtual ~EasyInstrumentsViewDelegate() = default;
};

class EasyInstrumentView : public ui::View, public platform::audio::AudioPlayerDelegate {
  public:
    // Builds the panel (doInit) for the frame.
    explicit EasyInstrumentView(const ui::Rect& frame);
    ~EasyInstrumentView() override;
    const char* className() const override { return "EasyInstrumentView"; }

    // Builds or rebuilds every widget for the current choices (one set of widgets afterwards).
    void doInit();
    // Re-reads the choices, then sets up the mode and the target (the screen calls it on appearing).
    void viewWillAppear();

    void updateUIForTuningID();
    void updateUIForCurrentString();
    void stringStepperValueChanged(ui::Stepper& stepper);
    void updateTargetLabel(const std::string& text);
    void highlightStringForStringNum(std::int64_t stringNumber);
    void showHideStringHighlight(bool show);
    void prepareAudioPlayer();
    void stringPlayButtonTap(ui::Control& sender);
    // Called after a tap started the reference tone.
    std::function<void()> onReferenceTone;
    void updateSelfUserChoicesAndView();
    void setupChromaticMode();
    void setupStringMode();
    void setupStringModeIcon();
    void setupWindMode();
    void showIconAsChromatic();
    void showIconAsWind();
    void showHideManualAutoSeg(bool show) { (void)show; }
    void showHideAudioPlayButton(bool show);
    void stepStringUp();
    void stepStringDown();

    // Whether the reference tone is playing now.
    bool isPlayingReferenceTone() const { return audioPlayer && audioPlayer->isPlaying(); }

    // The target note of a string (1-based) from the pitch list; none when the list has no such string.
    std::optional<std::string> targetPitchForString(std::int64_t stringNumber) const;
    // The note the string is tuned to under the transposition chosen.
    std::optional<std::string> targetNoteForString(std::int64_t stringNumber);
    // Its frequency in the temperament chosen at the calibration in use: what the tuner reads as
    // 0 cents, and the pitch the string's reference tone is played at. None outside the note table.
    std::optional<double> inTuneFrequencyForString(std::int64_t stringNumber);

    // The data model and note table read (the shared ones unless set; tests give their own).
    void setDataModel(DataModel* model) { model_ = model; }
    void setPitchTable(FrequencyAndPitch* pitches) { pitches_ = pitches; }

    // The player's calls.
    void audioPlayerDidFinishPlaying(platform::audio::AudioPlayer& player, bool successfully) override;
    void audioPlayerDecodeErrorDidOccur(platform::audio::AudioPlayer& player,
                                        const platform::Error& error) override;
    void audioPlayerBeginInterruption(platform::audio::AudioPlayer& player) override;
    void audioPlayerEndInterruption(platform::audio::AudioPlayer& player) override;

    std::shared_ptr<ui::View> bgView;
    std::shared_ptr<ui::ImageView> easyInstrumentsIconsView;
    std::shared_ptr<ui::ImageView> easyInstrumentPanelsView;
    std::shared_ptr<ui::View> controlsView;
    std::shared_ptr<ui::ImageView> easyInstrumentStringHighlight;
    std::shared_ptr<ui::Button> stringPlayButton;
    std::shared_ptr<ui::Stepper> myStringStepper;
    std::shared_ptr<ui::Label> windInstPlayLabelTop, windInstPlayLabelBottom;
    std::shared_ptr<ui::Label> windInstHearLabelTop, windInstHearLabelBottom;
    std::shared_ptr<ui::Label> targetLabel;
    std::shared_ptr<ui::Label> chromaticLabel;
    UserChoices userChoices;
    std::optional<ViewInstrumentTuning> vwInstTune;
    std::vector<std::string> arrayOfTargetPitches;
    std::shared_ptr<platform::audio::AudioPlayer> audioPlayer;
    std::uint64_t currentString = 1;
    EasyInstrumentsViewDelegate* easyInstrumentDelegate = nullptr;  // not owned; nothing calls it

  private:
    // Replaces `slot` by `view` in the panel (the previous one leaves it) and adds it on top.
    template <class T>
    void replace(std::shared_ptr<T>& slot, std::shared_ptr<T> view);
    void addPlayHearLabels();
    void setWindLabelsHidden(bool hidden);
    // The stepper's value as a string number.
    std::int64_t stepperIndex() const;
    DataModel& model();
    FrequencyAndPitch& pitches();

    DataModel* model_ = nullptr;
    FrequencyAndPitch* pitches_ = nullptr;
};
