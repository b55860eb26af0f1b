/*
 * Shows the control panel of one of three modes, picked from the chosen tuning: chromatic when
 * there is no tuning, string when the tuning has a string-instrument record, wind for the rest.
 * updateUIForTuningID sets the mode and ends in updateSelfUserChoicesAndView, which loads the
 * pitch list that target text, frequency and tone are all looked up in, so it has to run before
 * them. After that the stepper drives the panel: in string mode its value is a string number
 * counted from 1, in wind mode an index into the note table counted from 0. A new string gets a
 * new player, its recording resampled to the pitch that counts as in tune. The choices are read
 * again from the data model at most steps, so a change made on another screen is picked up.
 */
#include "screens/easy_instrument_view.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <type_traits>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "dudir/reference_tone.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/ui/text_services.h"
#include "screens/note_spelling.h"
#include "screens/screen_layout.h"

namespace {

// "<name>-iPad@2x" on a retina iPad, "<name>@2x" on every other device.
std::shared_ptr<ui::Image> panelPicture(const std::string& name) {
    return ui::Image::named(name + (IsRetinaIPad() ? "-iPad@2x" : "@2x"));
}

std::shared_ptr<ui::Label> makeLabel(const ui::Rect& frame, const char* name) {
    auto label = ui::View::make<ui::Label>(frame);
    label->setName(name);
    return label;
}

// "Your target is" over the notes, shown by the notation in force.
std::string targetText(const std::string& notes, std::int64_t notation) {
    return ui::formatAt(ui::localized("Your target is\n%@"), {note_spelling::displayNotes(notes, notation)});
}

// The pitch a tone file of the bundle really has: it is recorded at `note` at concert A 440 in
// equal temperament, and measured once (the note's own frequency when it cannot be). Main thread.
double recordedPitch(const std::filesystem::path& file, const std::string& note,
                     const platform::audio::DecodedAudio& audio, const FrequencyAndPitch& pitches) {
    // The cache is a plain static map without a lock, hence the main-thread rule. It lasts as long
    // as the program, and the fallback value is stored too, so a file whose pitch could not be
    // measured is not tried again. The audio is looked at only on the first call for a file.
    static std::map<std::filesystem::path, double> measured;
    if (auto known = measured.find(file); known != measured.end()) return known->second;
    const double nominal = pitches.equalTemperamentFrequency(note, 440.0);
    const double hz =
        reference_tone::measuredPitch(audio.samples.data(), audio.frames(), nominal).value_or(nominal);
    measured.emplace(file, hz);
    return hz;
}

}  // namespace

EasyInstrumentView::EasyInstrumentView(const ui::Rect& frame) : ui::View(frame) {
    doInit();
}

// The button and stepper actions and the player's delegate hold a bare pointer to this panel,
// while the objects themselves are shared and may outlive it. They are therefore detached first.
// The delegate is cleared before stop(), so that no callback can reach a panel that is being
// destroyed.
EasyInstrumentView::~EasyInstrumentView() {
    if (stringPlayButton) stringPlayButton->removeAllTargets();
    if (myStringStepper) myStringStepper->removeAllTargets();
    if (audioPlayer) {
        audioPlayer->setDelegate(nullptr);
        audioPlayer->stop();
    }
}

// Looked up on every call, so a model put in model_ later is used from the next call on; pitches()
// works the same way.
DataModel& EasyInstrumentView::model() {
    return model_ ? *model_ : DataModel::shared();
}
FrequencyAndPitch& EasyInstrumentView::pitches() {
    return pitches_ ? *pitches_ : FrequencyAndPitch::sharedInstance();
}

// Puts a new view in a slot. The old one leaves the panel first, so building again does not pile
// up widgets, and an old control also loses its actions, which would otherwise still call this
// panel if someone else kept the control. The base-class test is made at compile time because only
// controls have removeAllTargets. The new view is added after its siblings and so lies above them.
template <class T>
void EasyInstrumentView::replace(std::shared_ptr<T>& slot, std::shared_ptr<T> view) {
    if (slot) {
        slot->removeFromSuperview();
        if constexpr (std::is_base_of_v<ui::Control, T>) slot->removeAllTargets();
    }
    slot = std::move(view);
    addSubview(slot);
}

// Widgets are made in a fixed order, and the mode is set up part-way through (before the labels
// exist on the first build). Every step below therefore tolerates a widget that is not made yet.
void EasyInstrumentView::doInit() {
    const bool pad = IsIPad();
    const double w = bounds().width(), h = bounds().height();
    const ui::Rect full(0, 0, w, h);

    userChoices = model().getUserChoices();

    auto bg = ui::View::make(full);
    bg->setName("easyPanel.background");
    bg->setBackgroundColor(ui::Color::rgb255(82, 79, 74));
    bg->setOpaque(true);
    replace(bgView, bg);

    auto icons = ui::View::make<ui::ImageView>(panelPicture("Icons_Chromatic"));
    icons->setName("easyPanel.icons");
    icons->setFrame(bgView->frame());
    replace(easyInstrumentsIconsView, icons);

    auto highlight = ui::View::make<ui::ImageView>(ui::Image::named("EasyString_highlighted@2x"));
    highlight->setName("easyPanel.highlight");
    highlight->setFrame(pad ? ui::Rect(0, 0, 28, 568) : ui::Rect(0, 0, 14, 284));
    replace(easyInstrumentStringHighlight, highlight);

    auto panels = ui::View::make<ui::ImageView>(full);
    panels->setName("easyPanel.controlsPicture");
    replace(easyInstrumentPanelsView, panels);

    auto controls = ui::View::make(full);
    controls->setName("easyPanel.controls");
    replace(controlsView, controls);

    auto play = ui::View::make<ui::Button>(pad ? ui::Rect(256, 470, 90, 100) : ui::Rect(130, 235, 45, 50));
    play->setName("easyPanel.play");
    play->setTitle("Play String");
    // The title is kept but drawn in a clear colour at one point, so that only the picture is
    // seen.
    play->setTitleColor(ui::Color::clear());
    play->setTitleFont(ui::Font::systemFont(1));
    play->setImage(ui::Image::named("StringPlayButton"), ui::StateNormal);
    play->setImage(ui::Image::named("StringPlayButton_high"), ui::StateHighlighted);
    play->setContentHorizontalAlignment(ui::ContentHorizontalAlignment::Center);
    play->setContentVerticalAlignment(ui::ContentVerticalAlignment::Center);
    // The panel owns its controls and takes its actions off them when it goes.
    play->addTarget(ui::TouchDown, [this](ui::Control& sender) { stringPlayButtonTap(sender); });
    replace(stringPlayButton, play);

    auto stepper = ui::View::make<ui::Stepper>(pad ? ui::Rect(16, 484, 196, 70) : ui::Rect(6, 242, 98, 35));
    stepper->setName("easyPanel.stepper");
    stepper->setTintColor(ui::Color::rgb255(201, 196, 188));
    stepper->setDecrementImage(ui::Image::named("UIStepperArrowLeft"));
    stepper->setIncrementImage(ui::Image::named("UIStepperArrowRight"));
    stepper->setBackgroundImage(ui::Image::named("UIStepperBackground"), ui::StateNormal);
    stepper->setBackgroundImage(ui::Image::named("UIStepperBackground"), ui::StateDisabled);
    stepper->setBackgroundImage(ui::Image::named("UIStepperBackground_high"), ui::StateHighlighted);
    // The cast holds because this action is added to a Stepper and to nothing else.
    stepper->addTarget(ui::ValueChanged, [this](ui::Control& sender) {
        stringStepperValueChanged(static_cast<ui::Stepper&>(sender));
    });
    // A starting range only. String mode later sets the maximum to the number of target pitches,
    // and wind mode sets the range to the indexes of the note table.
    stepper->setMaximumValue(6);
    stepper->setMinimumValue(1);
    replace(myStringStepper, stepper);

    currentString = 1;
    // On the first build this cannot reach the labels made further down, which is why the mode
    // methods test each widget for null. viewWillAppear runs it again when all of them exist, and
    // only then do the labels get the mode's hidden or shown state.
    updateUIForTuningID();

    addPlayHearLabels();

    updateUIForCurrentString();
    // Called by hand as if the user had stepped, because setting up the mode does not fill the
    // note labels. In wind mode this writes the instrument and concert notes for the starting
    // index; in string mode it prepares the tone and places the highlight.
    stringStepperValueChanged(*myStringStepper);

    auto target = makeLabel(pad ? ui::Rect(0, 0, w, 144) : ui::Rect(0, 0, w, 72), "easyPanel.target");
    target->setNumberOfLines(2);
    target->setAdjustsFontSizeToFitWidth(true);
    target->setTextAlignment(ui::TextAlignment::Center);
    target->setBackgroundColor(ui::Color::clear());
    target->setFont(ui::Font("HN-thin", pad ? 48 : 26));
    target->setTextColor(ui::Color::rgb255(244, 244, 244));
    replace(targetLabel, target);

    auto caption =
        makeLabel(pad ? ui::Rect(80, 218, 240, 46) : ui::Rect(40, 109, 120, 23), "easyPanel.caption");
    caption->setTextAlignment(ui::TextAlignment::Left);
    caption->setBackgroundColor(ui::Color::clear());
    caption->setFont(ui::Font::systemFont(pad ? 22 : 11));
    caption->setTextColor(ui::Color::rgb255(210, 210, 210));
    caption->setText(ui::localized("Instrument Tunings"));
    replace(chromaticLabel, caption);
}

void EasyInstrumentView::addPlayHearLabels() {
    const bool pad = IsIPad();
    const ui::Color top = ui::Color::rgb255(244, 244, 244), bottom = ui::Color::rgb255(210, 210, 210);

    auto playTop =
        makeLabel(pad ? ui::Rect(18, 426, 172, 52) : ui::Rect(9, 213, 86, 26), "easyPanel.instrumentNote");
    playTop->setTextColor(top);
    playTop->setFont(ui::Font("HN-thin", pad ? 44 : 22));
    playTop->setText("");
    replace(windInstPlayLabelTop, playTop);

    // The caption under each note: shrinks to fit its width.
    auto caption = [&](const ui::Rect& frame, const char* name, const char* text) {
        auto l = makeLabel(frame, name);
        l->setBackgroundColor(ui::Color::clear());
        l->setTextColor(bottom);
        l->setText(ui::localized(text));
        l->setAdjustsFontSizeToFitWidth(true);
        l->setFont(ui::Font("HN-light", pad ? 26 : 13));
        return l;
    };
    replace(windInstPlayLabelBottom, caption(pad ? ui::Rect(18, 394, 168, 32) : ui::Rect(9, 197, 84, 16),
                                             "easyPanel.instrumentCaption", "INSTRUMENT"));

    auto hearTop =
        makeLabel(pad ? ui::Rect(202, 426, 172, 52) : ui::Rect(101, 213, 86, 26), "easyPanel.concertNote");
    hearTop->setTextColor(top);
    hearTop->setFont(ui::Font("HN-thin", pad ? 44 : 22));
    hearTop->setBackgroundColor(ui::Color::clear());
    hearTop->setText("");
    replace(windInstHearLabelTop, hearTop);

    replace(windInstHearLabelBottom, caption(pad ? ui::Rect(202, 394, 140, 32) : ui::Rect(101, 197, 70, 16),
                                             "easyPanel.concertCaption", "CONCERT"));
}

// The order matters. updateUIForTuningID uses the stored choices to pick the mode, so they are
// read first, and it loads the pitch list from which updateUIForCurrentString then takes the
// target text.
void EasyInstrumentView::viewWillAppear() {
    userChoices = model().getUserChoices();
    updateUIForTuningID();
    updateUIForCurrentString();
}

void EasyInstrumentView::setWindLabelsHidden(bool hidden) {
    for (const auto& l :
         {windInstPlayLabelTop, windInstPlayLabelBottom, windInstHearLabelTop, windInstHearLabelBottom})
        if (l) l->setHidden(hidden);
}

// Picks the mode from two facts: whether a tuning is chosen at all, and whether that tuning has a
// string-instrument record. A tuning without such a record is treated as a wind instrument. It
// relies on userChoices being fresh, since it reads the tuning from there before anything reloads
// it.
void EasyInstrumentView::updateUIForTuningID() {
    vwInstTune = model().getViewInstrumentTuningByTuningID(userChoices.tuningID);
    if (userChoices.tuningID == catalogue_ids::kNoTuning) {
        setupChromaticMode();
        showHideStringHighlight(false);
        showIconAsChromatic();
        if (chromaticLabel) {
            chromaticLabel->setHidden(false);
            // showIconAsChromatic has just added a new icon view on top of the panel's other
            // views, and it would cover the caption if the caption were not raised again.
            bringSubviewToFront(chromaticLabel.get());
        }
        if (targetLabel) targetLabel->setHidden(true);
    } else if (vwInstTune) {
        setupStringMode();
        setupStringModeIcon();
        highlightStringForStringNum(1);
        showHideStringHighlight(true);
        if (targetLabel) targetLabel->setHidden(false);
        if (chromaticLabel) chromaticLabel->setHidden(true);
    } else {
        setupWindMode();
        showHideStringHighlight(false);
        showIconAsWind();
        if (targetLabel) targetLabel->setHidden(false);
        if (chromaticLabel) chromaticLabel->setHidden(true);
    }
    // Must come last, because it has the final word on the play button. setupStringMode shows the
    // button for every string instrument, and this call hides it again when there is no recording
    // or no frequency for the target.
    updateSelfUserChoicesAndView();
}

void EasyInstrumentView::setupChromaticMode() {
    if (stringPlayButton) stringPlayButton->setHidden(true);
    if (myStringStepper) myStringStepper->setHidden(true);
    setWindLabelsHidden(true);
}

void EasyInstrumentView::setupStringMode() {
    if (stringPlayButton) stringPlayButton->setHidden(false);
    if (myStringStepper) myStringStepper->setHidden(false);
    setWindLabelsHidden(true);
    if (easyInstrumentPanelsView)
        easyInstrumentPanelsView->setImage(panelPicture("EasyInstrumentPanels_string"));
}

void EasyInstrumentView::setupStringModeIcon() {
    if (!easyInstrumentsIconsView || !vwInstTune) return;
    // The picture name is put together from parts: a partial name "abc" gives "Icons_abc-iPad@2x"
    // on a retina iPad and "Icons_abc@2x" elsewhere.
    easyInstrumentsIconsView->setImage(
        panelPicture("Icons_" + vwInstTune->easyInstrumentImageNamePartial.value_or("")));
}

void EasyInstrumentView::setupWindMode() {
    if (stringPlayButton) stringPlayButton->setHidden(true);
    if (myStringStepper) {
        myStringStepper->setHidden(false);
        // In wind mode the stepper walks the whole note table by index, so a table of 60 notes
        // gives the range 0 to 59. The value goes back to 3, the fourth note, each time this mode
        // is set up, and it is set after the range so that it is judged against the new limits.
        myStringStepper->setMinimumValue(0);
        myStringStepper->setMaximumValue(static_cast<double>(pitches().getNoteCount() - 1));
        myStringStepper->setValue(3);
        myStringStepper->setEnabled(true);
        myStringStepper->setWraps(true);
    }
    setWindLabelsHidden(false);
    if (easyInstrumentPanelsView)
        easyInstrumentPanelsView->setImage(panelPicture("EasyInstrumentPanels_wind"));
}

void EasyInstrumentView::showIconAsChromatic() {
    auto icons = ui::View::make<ui::ImageView>(panelPicture("Icons_Chromatic"));
    icons->setName("easyPanel.icons");
    icons->setFrame(bgView ? bgView->frame() : ui::Rect(0, 0, bounds().width(), bounds().height()));
    replace(easyInstrumentsIconsView, icons);
}

void EasyInstrumentView::showIconAsWind() {
    if (!easyInstrumentsIconsView) return;
    easyInstrumentsIconsView->setImage(panelPicture("Icons_Wind"));
    easyInstrumentsIconsView->setFrame(bgView ? bgView->frame()
                                              : ui::Rect(0, 0, bounds().width(), bounds().height()));
}

void EasyInstrumentView::showHideStringHighlight(bool show) {
    if (easyInstrumentStringHighlight) easyInstrumentStringHighlight->setHidden(!show);
}

void EasyInstrumentView::showHideAudioPlayButton(bool show) {
    if (stringPlayButton) stringPlayButton->setHidden(!show);
}

// String 1 lies at leftMostStringX and each further string one xOffset beyond it. With a left
// position of 10.25 and an offset of 25.5, string 3 is at 10.25 + 2 × 25.5 = 61.25, cut to 61. The
// iPad doubles the value after the cut, giving 122 and not 122.5.
void EasyInstrumentView::highlightStringForStringNum(std::int64_t stringNumber) {
    if (!easyInstrumentStringHighlight || !vwInstTune) return;
    const float position =
        vwInstTune->leftMostStringX + static_cast<float>(stringNumber - 1) * vwInstTune->xOffset;
    const double x = static_cast<double>(static_cast<std::int64_t>(position));  // toward zero
    easyInstrumentStringHighlight->setFrame(IsIPad() ? ui::Rect(2 * x, 0, 28, 568) : ui::Rect(x, 0, 14, 284));
}

// Together with stepStringDown this keeps currentString between 1 and the number of target
// pitches. With six pitches a step up from 6 changes nothing, and with an empty list the value
// stays as it is.
void EasyInstrumentView::stepStringUp() {
    if (currentString < arrayOfTargetPitches.size()) ++currentString;
}

void EasyInstrumentView::stepStringDown() {
    if (currentString > 1) --currentString;
}

// Cuts the stepper's value to a whole number, and gives 1, the first string, while there is no
// stepper yet.
std::int64_t EasyInstrumentView::stepperIndex() const {
    return myStringStepper ? static_cast<std::int64_t>(myStringStepper->value()) : 1;
}

// Turns a string number counted from 1 into a list index. With six pitches, 1 gives entry 0 and 6
// gives entry 5, while 0 and 7 give none. Callers depend on the none, because the stepper may
// stand beyond the end of a short list.
std::optional<std::string> EasyInstrumentView::targetPitchForString(std::int64_t stringNumber) const {
    if (stringNumber < 1 || static_cast<std::uint64_t>(stringNumber) > arrayOfTargetPitches.size())
        return std::nullopt;
    return arrayOfTargetPitches[static_cast<std::size_t>(stringNumber - 1)];
}

// The note the player should hear for a string. Without a transposition it is the list's own
// pitch. A transposition ID that the catalogue does not know counts as 0 half steps. None is
// returned for a string outside the list, or when transposeNote has no result.
std::optional<std::string> EasyInstrumentView::targetNoteForString(std::int64_t stringNumber) {
    auto pitch = targetPitchForString(stringNumber);
    if (!pitch || userChoices.transpositionID == catalogue_ids::kNoTransposition) return pitch;
    auto transposition = model().getTranspositionByTranspositionID(userChoices.transpositionID);
    return pitches().transposeNote(*pitch, transposition ? transposition->transpositionHalfSteps : 0);
}

std::optional<double> EasyInstrumentView::inTuneFrequencyForString(std::int64_t stringNumber) {
    auto note = targetNoteForString(stringNumber);
    if (!note) return std::nullopt;
    std::string letter;
    int octave = 0;
    FrequencyAndPitch::parseSingleString(*note, &letter, &octave);
    const float hz = pitches().frequencyForPitchOnUserChoiceTemperament(letter, octave, 0);
    // Written as a negated test so that NaN is turned away as well as zero and negative values.
    // The result later becomes a playing speed, which has to be positive.
    if (!(hz > 0)) return std::nullopt;
    return hz;
}

// The one place that loads arrayOfTargetPitches. The list must be in place before
// prepareAudioPlayer, which looks up the string's pitch in it. A tuning without pitches gives an
// empty list; the stepper then keeps its earlier maximum and no tone is prepared here.
void EasyInstrumentView::updateSelfUserChoicesAndView() {
    DataModel& m = model();
    userChoices = m.getUserChoices();
    vwInstTune = m.getViewInstrumentTuningByTuningID(userChoices.tuningID);
    arrayOfTargetPitches =
        m.getArrayOfPitchesFromTuningID(userChoices.tuningID).value_or(std::vector<std::string>{});
    if (vwInstTune && myStringStepper) {
        myStringStepper->setWraps(true);
        myStringStepper->setMinimumValue(1);
        if (!arrayOfTargetPitches.empty()) {
            myStringStepper->setMaximumValue(static_cast<double>(arrayOfTargetPitches.size()));
            prepareAudioPlayer();
        }
    }
    // The button shows only for a string with a recorded tone whose target is a note of the table
    // (a string the pitch list does not reach has no tone).
    const bool playable = vwInstTune && !vwInstTune->audioFilePrefix.value_or("").empty() &&
                          inTuneFrequencyForString(stepperIndex()).has_value();
    showHideAudioPlayButton(playable);
}

void EasyInstrumentView::stringStepperValueChanged(ui::Stepper& stepper) {
    DataModel& m = model();
    userChoices = m.getUserChoices();
    vwInstTune = m.getViewInstrumentTuningByTuningID(userChoices.tuningID);
    if (userChoices.tuningID == catalogue_ids::kNoTuning) {
        updateTargetLabel("");
        return;
    }
    if (!vwInstTune) {
        FrequencyAndPitch& p = pitches();
        // A negative value is raised to 0 first, because converting a negative double to an
        // unsigned integer is undefined in C++.
        const auto index = static_cast<std::uint64_t>(std::max(0.0, stepper.value()));
        const std::string note = p.noteForIndex(index);
        const Tuning tuning = m.getTuningByTuningID(userChoices.tuningID);
        // The stepper chooses the note as written for the instrument, and the tuning's half steps
        // turn it into the sounding one: with -2, a D4 on the instrument is a C4 in concert. The
        // target line names the concert note. If the transposition gives no note, an empty string
        // is carried on.
        const std::string concert = p.transposeNote(note, tuning.halfStepTransposition).value_or("");
        const std::string concertPair =
            ScreenLayout::replaceStringWithSharpsAndFlats(p.enharmonicPairForNote(concert));
        if (windInstPlayLabelTop)
            windInstPlayLabelTop->setText(
                ScreenLayout::replaceStringWithSharpsAndFlats(p.enharmonicPairForNote(note)));
        if (windInstHearLabelTop) windInstHearLabelTop->setText(concertPair);
        updateTargetLabel(ui::formatAt(ui::localized("Your target is\n%@"), {concertPair}));
        return;
    }
    // Each step builds the player for the new string at once, so the tone in audioPlayer belongs
    // to the string that the highlight and the target line show.
    prepareAudioPlayer();
    highlightStringForStringNum(static_cast<std::int64_t>(stepper.value()));
    updateUIForCurrentString();
}

void EasyInstrumentView::updateTargetLabel(const std::string& text) {
    if (targetLabel) targetLabel->setText(text);
}

void EasyInstrumentView::updateUIForCurrentString() {
    DataModel& m = model();
    userChoices = m.getUserChoices();
    vwInstTune = m.getViewInstrumentTuningByTuningID(userChoices.tuningID);
    if (userChoices.tuningID == catalogue_ids::kNoTuning) {
        updateTargetLabel("");
        return;
    }
    const std::int64_t notation = note_spelling::effectiveNotation(userChoices, vwInstTune.has_value());
    if (!vwInstTune) {
        const Tuning tuning = m.getTuningByTuningID(userChoices.tuningID);
        updateTargetLabel(targetText(tuning.targetPitches.value_or(""), notation));
        return;
    }
    // Stays empty when the stepper's number has no pitch in the list, which blanks the target line
    // instead of leaving the previous string's note there. If the transposed note cannot be worked
    // out, the string's own pitch is shown.
    std::string text;
    // The string's target as the tuner names it, transposed when a transposition is chosen.
    if (auto pitch = targetPitchForString(stepperIndex()))
        text = targetText(targetNoteForString(stepperIndex()).value_or(*pitch), notation);
    updateTargetLabel(text);
}

void EasyInstrumentView::prepareAudioPlayer() {
    if (!vwInstTune) return;
    const std::string prefix = vwInstTune->audioFilePrefix.value_or("");
    if (prefix.empty()) return;
    // The old player is dropped before any step that can fail. After a failure there is no player
    // at all, so a tap stays silent instead of sounding the string chosen before.
    if (audioPlayer) audioPlayer->setDelegate(nullptr);
    audioPlayer.reset();
    auto pitch = targetPitchForString(stepperIndex());
    if (!pitch) {
        platform::logLine(ui::formatAt("Error in audioPlayer: %@",
                                       {"no target pitch for string " + std::to_string(stepperIndex())}));
        return;
    }
    // The file is named after the string's own pitch, not the transposed one: prefix "abc" and
    // pitch "E2" give "abc_E2.m4a". A transposition changes only the playing speed, so one
    // recording serves all of them.
    const std::string name = ui::formatAt("%@_%@", {prefix, *pitch});
    auto path = platform::Bundle::main().pathForResource(name, "m4a");
    if (!path) {
        platform::logLine(
            ui::formatAt("Error in audioPlayer: %@", {"no resource " + name + ".m4a in the bundle"}));
        return;
    }
    // The recording sounds the string's own note at concert A 440 in equal temperament; it is
    // played faster or slower to sound at the pitch the tuner reads as in tune for the string's
    // target: at the calibration, in the temperament and under the transposition chosen.
    const std::optional<double> inTune = inTuneFrequencyForString(stepperIndex());
    if (!inTune) {
        platform::logLine(ui::formatAt("Error in audioPlayer: %@", {"no frequency for the target of string " +
                                                                    std::to_string(stepperIndex())}));
        return;
    }
    platform::Error error;
    auto audio = platform::audio::decodeAudioFile(*path, &error);
    // The speed is the wanted frequency divided by the recorded one. A recording measured at 220
    // Hz whose target is in tune at 222.2 Hz is played at 1.01 times its speed. Dividing by the
    // measured pitch also evens out a recording that is slightly off its note. A failed decode
    // skips this step, and the check below then reports the error of whichever step failed.
    if (audio)
        audio = platform::audio::resampleForSpeed(
            *audio, *inTune / recordedPitch(*path, *pitch, *audio, pitches()), &error);
    if (!audio) {
        platform::logLine(ui::formatAt("Error in audioPlayer: %@", {error.description()}));
        return;
    }
    auto player = platform::audio::AudioPlayer::create(*path, std::move(*audio));
    player->setDelegate(this);
    player->prepareToPlay();
    // Stored only once it has its delegate and is prepared, so audioPlayer holds either a player
    // that is ready or nothing.
    audioPlayer = std::move(player);
}

// Everything is refreshed before playing, so a calibration, temperament or transposition changed
// since the last step is heard in this tone. onReferenceTone is called only when play() reports
// success, and only if a callback has been set.
void EasyInstrumentView::stringPlayButtonTap(ui::Control&) {
    updateSelfUserChoicesAndView();
    if (audioPlayer && audioPlayer->play() && onReferenceTone) onReferenceTone();
}

// Nothing to do at the end of a tone: the player stays in audioPlayer until prepareAudioPlayer
// drops it or the panel goes.
void EasyInstrumentView::audioPlayerDidFinishPlaying(platform::audio::AudioPlayer&, bool) {}

void EasyInstrumentView::audioPlayerDecodeErrorDidOccur(platform::audio::AudioPlayer&,
                                                        const platform::Error&) {
    platform::logLine("Play error");
}

void EasyInstrumentView::audioPlayerBeginInterruption(platform::audio::AudioPlayer&) {
    platform::logLine("interruption");
}

// Playback is not taken up again here; the next tap on the play button starts the tone.
void EasyInstrumentView::audioPlayerEndInterruption(platform::audio::AudioPlayer&) {
    platform::logLine("end interruption");
}
