/*
 * Builds the reference-pitch keyboard and turns the state of its controls into one tone. The
 * controls themselves hold the chosen key and octave: key, octave and switch changes all end in
 * soundSwitchChanged, which reads them back through selectedNote and selectedFrequency and then
 * plays or stops. Volume and waveform go straight to the shared services and leave the pitch
 * alone. The calibration behind the frequency comes from a copy of the user's choices, renewed
 * whenever the screen is about to appear. Everything is created in doInit, which has to finish the
 * rows, stepper and switch before it first calls segControlChanged.
 */
#include "screens/pitches_view_controller.h"

#include <cstdio>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/ui/device.h"
#include "platform/ui/image.h"
#include "platform/ui/window.h"
#include "screens/mode_view_controller.h"
#include "screens/note_spelling.h"
#include "screens/screen_layout.h"
#include "screens/tuner_screen.h"
#include "screens/tuner_screens.h"

namespace {

const ui::Color kAccent = ui::Color::rgb255(139, 206, 232);
const ui::Color kSegmentTint = ui::Color::rgb255(202, 217, 224);

// A key's title as the note table spells it: "D♭" -> "Db". (Made afresh rather than replaced in
// place: GCC 12 warns of an overlapping copy inside std::string::replace that cannot happen.)
std::string flatSymbolAsLetter(const std::string& title) {
    // The sign takes three bytes in UTF-8, so the search moves on by flat.size(), not by one. For
    // "D♭" it is found at 1: "D" is copied, 'b' added, and from becomes 4, the end of the text.
    const std::string flat = "\u266D";
    std::string letters;
    std::size_t from = 0;
    for (std::size_t at = title.find(flat); at != std::string::npos; at = title.find(flat, from)) {
        letters.append(title, from, at - from).push_back('b');
        from = at + flat.size();
    }
    // Adds what follows the last sign. A title without the sign is copied whole here, because from
    // is still 0.
    return letters.append(title, from);
}

}  // namespace

TunerServices& PitchesViewController::services() {
    return TunerServices::current();
}

// Until doInit has run the control pointers are null, so the public handlers, selectedNote and
// selectedFrequency must not be called before the view has loaded.
void PitchesViewController::viewDidLoad() {
    RootViewController::viewDidLoad();
    setNeedsStatusBarAppearanceUpdate();
    doInit();
}

// On phones most positions are measured from W, so the 480 and 568 point widths share one set of
// numbers: the stepper's W - 107 gives 373 or 461. Only the background picture needs is35.
void PitchesViewController::doInit() {
    const bool pad = IsIPad();
    const bool is35 = !pad && IsRetina35InchIPhone();
    const double W = ui::mainScreenBounds().width();
    auto& root = *view();
    // Handlers hold the screen weakly. This screen owns its controls, so a strong pointer in their
    // handlers would form a cycle and neither would ever be freed.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto on = [weak](void (PitchesViewController::*fn)()) {
        return [weak, fn](ui::Control&) {
            // The locked pointer keeps the screen alive until the handler returns, even when the
            // handler replaces the screen, as Done does.
            if (auto self = weak.lock()) (static_cast<PitchesViewController*>(self.get())->*fn)();
        };
    };

    // 1. Background.
    backgroundImageView =
        ui::View::make<ui::ImageView>(ui::Image::named(pad    ? "PitchesVC_iPad_Bkg"
                                                       : is35 ? "PitchesVC_iPhone35_Bkg@2x"
                                                              : "PitchesVC_iPhone4_Bkg@2x"));
    backgroundImageView->setName("pitches.background");
    root.addSubview(backgroundImageView);

    // 2. Sound switch.
    soundSwitch = ui::View::make<ui::Switch>(pad ? ui::Rect(156, 146, 100, 60) : ui::Rect(70, 65, 50, 30));
    soundSwitch->setTintColor(ui::Color::rgb255(244, 244, 244));
    soundSwitch->setOnTintColor(kAccent);
    soundSwitch->setCornerRadius(16);
    soundSwitch->setOn(false);
    soundSwitch->setName("pitches.switch");
    soundSwitch->addTarget(ui::ValueChanged, on(&PitchesViewController::soundSwitchChanged));
    root.addSubview(soundSwitch);

    // 3. Volume.
    vol = ui::View::make<ui::Slider>(pad ? ui::Rect(54, 257, 330, 30) : ui::Rect(20, 126, 200, 20));
    if (pad) vol->setThumbImage(ui::Image::named("MPVolumeThumb"));
    vol->setMinimumTrackTintColor(kAccent);
    vol->setTintColor(kAccent);
    // No system volume here: the slider shows and sets the application's output volume.
    vol->setValue(services().outputVolume());
    vol->addTarget(ui::ValueChanged, on(&PitchesViewController::volumeChanged));
    vol->setName("pitches.volume");
    root.addSubview(vol);

    // 4. Waveform.
    waveFormSegControl = ui::View::make<ui::SegmentedControl>();
    // The order of the pictures is the waveform's number: the selected index goes unchanged to
    // setWaveForm, 0 for sine up to 3 for square. Reordering them would make a picture select
    // another wave.
    int i = 0;
    for (const char* w : {"sine", "tri", "saw", "square"})
        waveFormSegControl->insertSegment(ui::Image::named(w), i++);
    waveFormSegControl->setBackgroundImage(ui::Image::named("AudioWaveSegmented"), ui::StateNormal);
    waveFormSegControl->setBackgroundImage(ui::Image::named("AudioWaveSegmented_high"), ui::StateHighlighted);
    waveFormSegControl->setBackgroundImage(ui::Image::named("AudioWaveSegmented_sel"), ui::StateSelected);
    waveFormSegControl->setDividerImage(ui::Image::named("AudioWaveDivider"));
    waveFormSegControl->setFrame(pad ? ui::Rect(W - 385, 230.25, 330, 73.5)
                                     : ui::Rect(W - 233, 111.5, 220, 49));
    waveFormSegControl->setTintColor(kSegmentTint);
    // This only shows the triangle as chosen; viewWillAppear hands the index to the services.
    waveFormSegControl->setSelectedSegmentIndex(1);
    waveFormSegControl->setName("pitches.wave");
    waveFormSegControl->addTarget(ui::ValueChanged, on(&PitchesViewController::waveSegChanged));
    root.addSubview(waveFormSegControl);

    // 5. Octave stepper.
    octaveStepper =
        ui::View::make<ui::Stepper>(pad ? ui::Rect(828, 140, 141, 43) : ui::Rect(W - 107, 65, 70, 30));
    // The stepper's value is used directly as the octave number in the frequency lookup. The
    // label's first text, "4", is written separately below and has to agree with the starting
    // value.
    octaveStepper->setMinimumValue(3);
    octaveStepper->setMaximumValue(5);
    octaveStepper->setValue(4);
    octaveStepper->setStepValue(1);
    octaveStepper->setTintColor(kAccent);
    if (pad) {
        octaveStepper->setDecrementImage(ui::Image::named("OctaveStepperArrow_left"));
        octaveStepper->setIncrementImage(ui::Image::named("OctaveStepperArrow_right"));
        octaveStepper->setBackgroundImage(ui::Image::named("OctaveStepper_bkg"), ui::StateNormal);
        octaveStepper->setBackgroundImage(ui::Image::named("OctaveStepper_bkg"), ui::StateDisabled);
    }
    octaveStepper->setName("pitches.octave");
    octaveStepper->addTarget(ui::ValueChanged, on(&PitchesViewController::octaveStepperValueChanged));
    root.addSubview(octaveStepper);

    // 6. Octave label.
    octaveValueLabel =
        ui::View::make<ui::Label>(pad ? ui::Rect(780, 140, 30, 43) : ui::Rect(W - 132, 65, 20, 29));
    octaveValueLabel->setText("4");
    octaveValueLabel->setBackgroundColor(ui::Color::rgb255(86, 92, 102));
    octaveValueLabel->setTextColor(ui::Color::rgb255(244, 244, 244));
    octaveValueLabel->setTextAlignment(ui::TextAlignment::Center);
    octaveValueLabel->setClipsToBounds(true);
    octaveValueLabel->setFont(pad ? ui::Font("IsbitPro-Thin", 39) : ui::Font("IsbitPro-Light", 26));
    octaveValueLabel->setName("pitches.octave.value");
    root.addSubview(octaveValueLabel);

    // 7. Calibration and temperament, filled once.
    userChoices = DataModel::shared().getUserChoices();
    const std::string calibration =
        numberFormatter_.format(FrequencyAndPitch::calibrationInUse(userChoices.calibration));
    std::string a440;
    // The equal-temperament text is a complete localized phrase and needs no record. Other
    // temperaments are looked up for their name, and a record without one leaves nothing after the
    // bar.
    if (userChoices.temperamentID == catalogue_ids::kEqualTemperament) {
        a440 = ui::formatAt(ui::localized("A4 = %@ | Equal Temperament"), {calibration});
    } else {
        Temperament t = DataModel::shared().getTemperamentByTemperamentID(userChoices.temperamentID);
        a440 = ui::formatAt(ui::localized("A4 = %@ | %@"), {calibration, t.name.value_or("")});
    }
    a440Label = ui::View::make<ui::Label>(pad ? ui::Rect(W / 2 - 350, 392, 700, 45)
                                              : ui::Rect(W / 2 - 180, 175, 360, 30));
    a440Label->setText(a440);
    a440Label->setTextColor(ui::Color::rgb255(210, 210, 210));
    a440Label->setFont(ui::Font("HelveticaNeue-Thin", pad ? 30 : 20));
    // Makes room for long temperament names: down to 0.8 of the size, which is 24 points on the
    // pad and 16 on phones.
    a440Label->setAdjustsFontSizeToFitWidth(true);
    a440Label->setMinimumScaleFactor(0.8);
    a440Label->setTextAlignment(ui::TextAlignment::Center);
    a440Label->setBackgroundColor(ui::Color::clear());
    a440Label->setName("pitches.a440");
    root.addSubview(a440Label);

    // 8. The note keyboard.
    const double containerH = pad ? 160 : 100;
    noteSegementsContainer = ui::View::make<ui::View>(ui::Rect(0, pad ? 460 : 210, W, containerH));
    noteSegementsContainer->setName("pitches.notes");
    root.addSubview(noteSegementsContainer);
    // Key width and height. With these the lower row starts at 55 on phones and the upper one ends
    // at 45, a gap of 10; on the pad the figures are 95 and 65.
    const double s = pad ? 90 : 60, h = pad ? 60 : 40;
    // The black keys are spelled as the tuner names the notes: by the notation in force.
    const std::int64_t notation = note_spelling::notationInForce(userChoices, DataModel::shared());
    // Makes one row of keys. The titles are given with sharps and shown in the notation in force,
    // so in mixed notation "D#" appears as "E♭". selectedNote later reads the shown title back, so
    // the title is data as well as decoration.
    auto segments = [&](const std::vector<std::string>& titles, const ui::Rect& frame, const char* name) {
        auto c = ui::View::make<ui::SegmentedControl>();
        int n = 0;
        for (const auto& t : titles) c->insertSegment(note_spelling::displayNote(t, notation), n++);
        c->setFrame(frame);
        c->setTitleFont(ui::Font("IsbitPro-Light", pad ? 33 : 22));
        c->setTintColor(kSegmentTint);
        c->setName(name);
        // A plain pointer, since a shared one inside the control's own handler would keep the
        // control alive for good.
        ui::SegmentedControl* raw = c.get();
        c->addTarget(ui::ValueChanged, [weak, raw](ui::Control&) {
            if (auto self = weak.lock())
                static_cast<PitchesViewController*>(self.get())->segControlChanged(raw);
        });
        // The row frames are relative to this container, not to the screen.
        noteSegementsContainer->addSubview(c);
        return c;
    };
    // Seven keys centred: at a width of 480 they run from 30 to 450, 60 points each.
    bottomSegControl =
        segments({"C", "D", "E", "F", "G", "A", "B"}, ui::Rect((W - 7 * s) / 2, containerH - h - 5, 7 * s, h),
                 "pitches.notes.naturals");
    // Each black key is centred over the border of two naturals. At width 480, C♯ covers 60 to 120
    // and the border of C and D is at 90; F♯ starts at 240 and the border of F and G is at 270.
    topLeftSegControl = segments({"C#", "D#"}, ui::Rect(W / 2 - 3 * s, 5, 2 * s, h), "pitches.notes.left");
    topRightSegControl = segments({"F#", "G#", "A#"}, ui::Rect(W / 2, 5, 3 * s, h), "pitches.notes.right");

    // 9. A is chosen; the switch is off, so nothing sounds.
    bottomSegControl->setSelectedSegmentIndex(5);
    // Called directly to paint the A key and clear the other two rows. It also reads the stepper
    // and the switch, so this cannot move above their creation.
    segControlChanged(bottomSegControl.get());

    // 10-11. Title and Done.
    setTitle(ui::localized("Reference Pitches"));
    // The label takes its text from title(), so the title has to be set first.
    pitchesVCLabel = makeChooserTitleLabel(W, title());
    root.addSubview(pitchesVCLabel);
    doneButton = makeChooserDoneButton(W);
    doneButton->addTarget(ui::TouchUpInside, on(&PitchesViewController::doneButtonTap));
    root.addSubview(doneButton);
}

// Reads the choices again, so a calibration saved since the last appearance counts for the next
// tone, and sends the shown waveform to the services.
void PitchesViewController::viewWillAppear(bool animated) {
    RootViewController::viewWillAppear(animated);
    userChoices = DataModel::shared().getUserChoices();
    services().setWaveForm(waveFormSegControl->selectedSegmentIndex());
}

// The tone is played by the services, not by a view of this screen, so removing the views would
// not silence it.
void PitchesViewController::viewWillDisappear(bool animated) {
    RootViewController::viewWillDisappear(animated);
    services().stopTone();
}

// The frequency does not depend on the wave, so the tone is not started again here.
void PitchesViewController::waveSegChanged() {
    services().setWaveForm(waveFormSegControl->selectedSegmentIndex());
}

// Makes the three rows act as one keyboard. If A is chosen and F♯ is tapped, the sender is the
// right upper row: the naturals lose their selection, A gets the plain tint back and F♯ the
// accent.
void PitchesViewController::segControlChanged(ui::SegmentedControl* sender) {
    ui::SegmentedControl* all[] = {bottomSegControl.get(), topLeftSegControl.get(), topRightSegControl.get()};
    for (auto* c : all) {
        // selectedNote takes the first row that has a selection, so a leftover one in another row
        // could win over the key just tapped.
        if (c != sender) c->setSelectedSegmentIndex(ui::SegmentedControl::kNoSegment);
        // Tints are set per segment, so all are repainted; otherwise the key chosen before would
        // keep the accent.
        for (int i = 0; i < c->numberOfSegments(); ++i)
            c->setSegmentTint(i, c == sender && i == c->selectedSegmentIndex() ? kAccent : kSegmentTint);
    }
    soundSwitchChanged();
}

void PitchesViewController::octaveStepperValueChanged() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%i", static_cast<int>(octaveStepper->value()));
    octaveValueLabel->setText(buf);
    soundSwitchChanged();
}

// Turns the shown title back into the letters the note table uses: "F♯" gives "F#" and "E♭" gives
// "Eb". Both replacements run on every title, because the notation decides which sign a black key
// carries.
std::string PitchesViewController::selectedNote() const {
    for (const auto* c : {topLeftSegControl.get(), topRightSegControl.get(), bottomSegControl.get()}) {
        if (c->selectedSegmentIndex() != ui::SegmentedControl::kNoSegment)
            return flatSymbolAsLetter(ScreenLayout::replaceStringSharpSymbolWithHash(
                c->titleForSegment(c->selectedSegmentIndex())));
    }
    // Not a note name, so the lookup yields 0 and soundSwitchChanged keeps silent.
    return "none";
}

float PitchesViewController::selectedFrequency() const {
    return FrequencyAndPitch::sharedInstance().frequencyForPitchOnUserChoiceTemperament(
        selectedNote(), static_cast<int>(octaveStepper->value()),
        static_cast<float>(userChoices.calibration));
}

void PitchesViewController::volumeChanged() {
    services().setOutputVolume(static_cast<float>(vol->value()));
}

// The common last step of switch, key and octave changes. While the switch is on, each call plays
// the new frequency, which is how a sounding tone follows the keys.
void PitchesViewController::soundSwitchChanged() {
    const float hz = selectedFrequency();
    // A note outside the table (none selected) has no frequency: it must not sound at 0 Hz.
    if (soundSwitch->isOn() && hz > 0)
        services().playTone(hz);
    else
        services().stopTone();
}

void PitchesViewController::doneButtonTap() {
    ui::Window* w = window();
    // Acts only while this screen is the window's root. Once the swap has put the next screen
    // there, a further tap starts no second one.
    if (!w || w->rootViewController().get() != this) return;
    // Read from the model again rather than from the copy taken when the screen appeared.
    const std::int64_t mode = DataModel::shared().getUserChoices().dudirMode;
    // A null result means there is no tuner screen for the saved mode, and the Easy screen takes
    // its place.
    if (auto next = makeTunerScreenForMode(mode)) {
        swapRootTo(next, ui::TransitionFlipFromBottom, 0.5);
    } else {
        swapRootTo(makeEasyModeViewController(), ui::TransitionCrossDissolve, 0.25);
    }
}
