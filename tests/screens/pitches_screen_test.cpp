// The reference-pitch screen: its first state, one selection across the three note rows with their
// tints, the tone that follows every change, the octave limits, the stop when it goes, the
// calibration line, Done back to the tuner screen of the saved mode, and the volume slider at
// both ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dudir/frequency_and_pitch.h"
#include "platform/ui/damage.h"
#include "platform/ui/render.h"
#include "screens/pitches_view_controller.h"
#include "screens/tuner_screens.h"
#include "tests/screens/screen_fixture.h"

using screentest::ScreenTest;

namespace {

// Drives the pitch screen through its own controls and checks labels, tints and frequencies, along
// with the calls the fake services record. show() makes a controller the window's root and runs
// one turn of the loop; choose() and switchOn() then change a control and fire its action, and the
// results are read straight after. The user's choices live in the shared data model and the note
// frequencies in a process-wide table, so a test that needs other settings writes them before
// show(). The fixture's SetUp renews both for the next test.
const ui::Color kAccent = ui::Color::rgb255(139, 206, 232);
// The one selected note carries kAccent and the other segments of the three rows kPlain. The tests
// compare these colours exactly.
const ui::Color kPlain = ui::Color::rgb255(202, 217, 224);

class PitchesScreen : public ScreenTest {
  protected:
    // Builds a new controller on each call, so a second show() replaces the screen before it.
    // window() makes the window on first use or after window_.reset(), and the turn lets work
    // queued by the appearance finish before the caller looks.
    std::shared_ptr<PitchesViewController> show() {
        auto p = ui::ViewController::create<PitchesViewController>();
        window().setRootViewController(p);
        turn();
        return p;
    }
    // As a touch on segment `i` of a control does.
    static void choose(ui::SegmentedControl& c, int i) {
        // The index goes in before the action is sent, so a handler that runs inside sendActions
        // finds the new selection already in place.
        c.setSelectedSegmentIndex(i);
        c.sendActions(ui::ValueChanged);
    }
    static void switchOn(PitchesViewController& p, bool on) {
        p.soundSwitch->setOn(on);
        p.soundSwitch->sendActions(ui::ValueChanged);
    }
    // Seconds left of the running transition, or 0 when there is none. The clock is virtual and
    // stands still between runs of the loop, so a call made right after a swap gives the full
    // length.
    double transitionSeconds() {
        auto end = window().transitionEnd();
        return end ? platform::nanosToSeconds(*end - clock_->now()) : 0;
    }
};

}  // namespace

TEST_F(PitchesScreen, StartsOnA4TriangleWithTheSoundOff) {
    auto p = show();
    // The bottom row holds the white keys from C, so index 5 counts C, D, E, F, G, A. The two rows
    // above hold no selection, which reads as -1.
    EXPECT_EQ(p->bottomSegControl->selectedSegmentIndex(), 5);
    EXPECT_EQ(p->bottomSegControl->titleForSegment(5), "A");
    EXPECT_EQ(p->topLeftSegControl->selectedSegmentIndex(), -1);
    EXPECT_EQ(p->topRightSegControl->selectedSegmentIndex(), -1);
    EXPECT_EQ(p->topLeftSegControl->titleForSegment(0), "C\u266F");
    EXPECT_EQ(p->topRightSegControl->titleForSegment(2), "B\u266D");  // Mixed, as a fresh start has it
    EXPECT_EQ(p->octaveValueLabel->text(), "4");
    EXPECT_EQ(p->octaveStepper->value(), 4);
    EXPECT_EQ(p->waveFormSegControl->selectedSegmentIndex(), 1);
    EXPECT_EQ(p->waveFormSegControl->numberOfSegments(), 4);
    EXPECT_FALSE(p->soundSwitch->isOn());
    EXPECT_TRUE(services_->tones.empty());
    // Comparing the whole list, not just its last entry, also proves that the wave form was sent
    // exactly once.
    EXPECT_EQ(services_->waveForms, std::vector<std::int32_t>{1});  // set when it appears
    EXPECT_EQ(p->bottomSegControl->segmentTint(5), kAccent);
    EXPECT_EQ(p->bottomSegControl->segmentTint(0), kPlain);
    EXPECT_EQ(p->title(), "Reference Pitches");
    EXPECT_EQ(p->pitchesVCLabel->text(), "Reference Pitches");
    EXPECT_EQ(p->a440Label->text(), "A4 = 440.000 | Equal Temperament");
    // The button sits flush right: on a screen 568 points wide it starts at 568 - 139 = 429. The
    // test sets no device, so it counts on the default screen having that width.
    EXPECT_EQ(p->doneButton->frame(), ui::Rect(568 - 139, 21, 139, 38));
}

// The black keys are spelled as the tuner spells the notes: Mixed as its row says (C♯ E♭ F♯ A♭ B♭),
// All Sharps, All Flats, and flats under Mixed with a string tuning tuned down a half step (as the
// tuner then reads them). Whatever the spelling, each key sounds its note.
TEST_F(PitchesScreen, BlackKeysFollowTheNotationChosen) {
    // The fourth and fifth cases differ only in the transposition, 12 against 13, and that alone
    // turns C♯ into D♭ and F♯ into G♭. The last case shows that an explicit choice of sharps wins
    // over the lowered tuning.
    const std::int64_t guitarStandard = 3, downHalfStep = 13;
    struct Case {
        std::int64_t notation, tuning, transposition;
        std::vector<std::string> left, right;
    } cases[] = {
        {0, -1, 12, {"C♯", "E♭"}, {"F♯", "A♭", "B♭"}},
        {1, -1, 12, {"C♯", "D♯"}, {"F♯", "G♯", "A♯"}},
        {2, -1, 12, {"D♭", "E♭"}, {"G♭", "A♭", "B♭"}},
        {0, guitarStandard, 12, {"C♯", "E♭"}, {"F♯", "A♭", "B♭"}},
        {0, guitarStandard, downHalfStep, {"D♭", "E♭"}, {"G♭", "A♭", "B♭"}},
        {1, guitarStandard, downHalfStep, {"C♯", "D♯"}, {"F♯", "G♯", "A♯"}},
    };
    // Equal temperament at A4 = 440: C♯ lies 8 half steps below A, so 440 * 2^(-8/12) = 277.183.
    // One list serves all the cases because the spelling changes the label and not the pitch.
    const float leftHz[] = {277.183f, 311.127f}, rightHz[] = {369.994f, 415.305f, 466.164f};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.notation) + " tuning " + std::to_string(c.tuning) + "/" +
                     std::to_string(c.transposition));
        // All three choices are stored before the screen is made, since the titles are read from a
        // fresh controller without any further change. Setting all three also keeps a value from
        // the previous case from leaking into this one.
        model().updateUserChoicesWithNotation(c.notation);
        model().updateUserChoicesWithTuningID(c.tuning);
        model().updateUserChoicesWithTranspositionID(c.transposition);
        auto p = show();
        std::vector<std::string> left, right;
        // The titles are collected by the control's own count, so a missing or an extra segment
        // fails the comparison too.
        for (int i = 0; i < p->topLeftSegControl->numberOfSegments(); ++i)
            left.push_back(p->topLeftSegControl->titleForSegment(i));
        for (int i = 0; i < p->topRightSegControl->numberOfSegments(); ++i)
            right.push_back(p->topRightSegControl->titleForSegment(i));
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
        // The sound stays off here: selectedFrequency() follows the selection even when no tone is
        // asked for.
        for (int i = 0; i < 2; ++i) {
            choose(*p->topLeftSegControl, i);
            EXPECT_NEAR(p->selectedFrequency(), leftHz[i], 0.01f) << c.left[static_cast<std::size_t>(i)];
        }
        for (int i = 0; i < 3; ++i) {
            choose(*p->topRightSegControl, i);
            EXPECT_NEAR(p->selectedFrequency(), rightHz[i], 0.01f) << c.right[static_cast<std::size_t>(i)];
        }
    }
}

TEST_F(PitchesScreen, OneSelectionAcrossTheRowsAndTheToneFollowsAtOnce) {
    auto p = show();
    switchOn(*p, true);
    // Switching on plays the note already selected, with no new choice needed. This is an ASSERT
    // because back() on an empty vector is undefined.
    ASSERT_EQ(services_->tones.size(), 1u);
    EXPECT_NEAR(services_->tones.back(), 440.0f, 0.01f);
    struct Case {
        ui::SegmentedControl* control;
        int index;
        const char* note;
        float hz;
    } cases[] = {
        {p->topRightSegControl.get(), 0, "F#", 369.994f}, {p->topLeftSegControl.get(), 1, "Eb", 311.127f},
        {p->bottomSegControl.get(), 0, "C", 261.626f},    {p->topRightSegControl.get(), 2, "Bb", 466.164f},
        {p->bottomSegControl.get(), 6, "B", 493.883f},
    };
    // Successive cases pick a different row from the one before, starting from the bottom row's A,
    // so every step has an old selection in another row to clear. Choosing F♯ on the right, for
    // example, must set the bottom row to -1.
    for (const auto& c : cases) {
        choose(*c.control, c.index);
        // selectedNote() answers in plain letters such as "F#" and "Eb", while the segment titles
        // carry the musical signs.
        EXPECT_EQ(p->selectedNote(), c.note);
        int selected = 0;
        for (auto* row :
             {p->bottomSegControl.get(), p->topLeftSegControl.get(), p->topRightSegControl.get()}) {
            if (row->selectedSegmentIndex() != -1) ++selected;
            // Every segment of every row is checked, so an accent left behind on the old note
            // fails as surely as one missing on the new note.
            for (int i = 0; i < row->numberOfSegments(); ++i)
                EXPECT_EQ(row->segmentTint(i), row == c.control && i == c.index ? kAccent : kPlain)
                    << c.note << i;
        }
        EXPECT_EQ(selected, 1) << c.note;
        // Read without a turn of the loop: the tone has to be requested inside the action itself.
        EXPECT_NEAR(services_->tones.back(), c.hz, 0.01f) << c.note;
    }
    // Off stops it; a note chosen while off plays nothing.
    const auto played = services_->tones.size();
    // The count was taken before the switch goes off, so it covers both the switching off and the
    // choice made after it.
    switchOn(*p, false);
    EXPECT_FALSE(services_->playing);
    choose(*p->topLeftSegControl, 0);
    EXPECT_EQ(services_->tones.size(), played);
}

TEST_F(PitchesScreen, OctaveStopsAtThreeAndFive) {
    auto p = show();
    switchOn(*p, true);
    struct Step {
        bool up;
        bool changes;
        const char* label;
        float hz;
    } steps[] = {{true, true, "5", 880.0f},
                 {true, false, "5", 880.0f},
                 {false, true, "4", 440.0f},
                 {false, true, "3", 220.0f},
                 {false, false, "3", 220.0f}};
    for (const auto& s : steps) {
        // The stepper answers whether its value changed. From 4, a step up gives 5 and doubles 440
        // to 880; a second step up is refused and leaves the label and the last tone as they were.
        EXPECT_EQ(s.up ? p->octaveStepper->increment() : p->octaveStepper->decrement(), s.changes);
        EXPECT_EQ(p->octaveValueLabel->text(), s.label);
        EXPECT_NEAR(services_->tones.back(), s.hz, 0.01f) << s.label;
    }
}

TEST_F(PitchesScreen, WaveChangesAreStoredWhateverTheSwitch) {
    auto p = show();
    choose(*p->waveFormSegControl, 3);
    EXPECT_EQ(services_->waveForms.back(), 3);
    EXPECT_TRUE(services_->tones.empty());
    choose(*p->waveFormSegControl, 0);
    // The 1 comes from the appearance, the 3 and the 0 from the two choices, in the order they
    // were made.
    EXPECT_EQ(services_->waveForms, (std::vector<std::int32_t>{1, 3, 0}));
}

TEST_F(PitchesScreen, FollowsCalibrationAndTemperament) {
    // The calibration goes into the stored choices and into the note table by separate calls. The
    // test makes both, so that the label and the tone agree on 442.
    model().updateUserChoicesWithCalibration(442.0);
    FrequencyAndPitch::sharedInstance().updatePitchesEqualTemperamentWithA440Freq(442.0f);
    auto p = show();
    EXPECT_EQ(p->a440Label->text(), "A4 = 442.000 | Equal Temperament");
    switchOn(*p, true);
    EXPECT_NEAR(services_->tones.back(), 442.0f, 0.01f);
    // Drops the window with its root, so that the next show() starts from a new window.
    window_.reset();

    // Another temperament: its name, and notes moved by its offsets.
    std::int64_t other = -1;
    std::string name;
    // Takes the first temperament from 2 up that has a name and a non-zero offset for C. The
    // offset matters because the last check below picks C and expects it to differ from equal
    // temperament; a temperament that leaves C alone would fail it.
    for (std::int64_t id = 2; id < 200 && other < 0; ++id) {
        auto t = model().getTemperamentByTemperamentID(id);
        if (t.name && !t.name->empty() && FrequencyAndPitch::centsFromOffsetText(t.C) != 0) {
            other = id;
            name = *t.name;
        }
    }
    ASSERT_GT(other, 0);
    model().updateUserChoicesWithTemperamentID(other);
    FrequencyAndPitch::sharedInstance().updatePitchesEqualTemperamentWithA440Freq(442.0f);
    p = show();
    EXPECT_EQ(p->a440Label->text(), "A4 = 442.000 | " + name);
    // The expected value is looked up rather than written as 442, because the temperament found
    // may move A as well.
    EXPECT_FLOAT_EQ(p->selectedFrequency(),
                    FrequencyAndPitch::sharedInstance().frequencyForPitchOnUserChoiceTemperament("A", 4, 0));
    choose(*p->bottomSegControl, 0);
    EXPECT_NE(p->selectedFrequency(),
              FrequencyAndPitch::sharedInstance().frequencyForPitchOnEqualTemperament("C", 4, 442.0f));
}

TEST_F(PitchesScreen, TheToneStopsWhenTheScreenGoes) {
    auto p = show();
    switchOn(*p, true);
    EXPECT_TRUE(services_->playing);
    // Covering the screen with another one, without animation, is enough to stop the tone; it need
    // not be replaced as the root.
    p->presentViewController(ui::ViewController::create<ui::ViewController>(), false);
    turn();
    EXPECT_FALSE(services_->playing);
}

TEST_F(PitchesScreen, DoneOpensTheTunerScreenOfTheSavedMode) {
    struct Case {
        std::int64_t mode;
        const char* screen;
        double seconds;
    } cases[] = {{1, "AdvancedModeViewController", 0.5}, {2, "StageModeViewController", 0.5},
                 {4, "StageModeViewController", 0.5},    {3, "EasyModeViewController", 0.5},
                 {-1, "EasyModeViewController", 0.25},   {0, "EasyModeViewController", 0.25}};
    // Modes 2 and 4 share the stage screen. The values -1 and 0 fall back to the easy screen, as
    // mode 3 does, but with a transition of half the length.
    for (const auto& c : cases) {
        model().updateUserChoicesWithDudirMode(c.mode);
        auto p = show();
        switchOn(*p, true);
        ASSERT_TRUE(window().tapView("done"));
        EXPECT_STREQ(window().rootViewController()->className(), c.screen) << c.mode;
        // Measured before the loop runs again, so the time left is still the whole transition.
        EXPECT_NEAR(transitionSeconds(), c.seconds, 1e-9) << c.mode;
        EXPECT_FALSE(services_->playing);
        // p still owns the old controller after the swap, which keeps this call valid.
        p->doneButtonTap();  // a late second Done does nothing
        EXPECT_STREQ(window().rootViewController()->className(), c.screen);
        // Outlasts the longest transition, 0.5 seconds, so the next case starts with none running.
        run(0.6);
    }
}

// The volume slider at both ends, on a phone (a drawn knob) and a pad (the thumb picture): the
// thumb is whole inside the slider, a drag that starts on the thumb's middle moves it by the drag
// and sets the output volume, and every position is drawn in place (a frame that repaints only what
// the move damaged matches a frame drawn whole).
TEST_F(PitchesScreen, VolumeThumbStaysInsideAtBothEndsAndADragOnItMovesIt) {
    for (const char* device : {"iphone", "ipad"}) {
        ui::ScopedDevice scoped(*ui::DeviceConfig::preset(device));
        // The window must be made while this device is in force, so one from the previous pass is
        // dropped first.
        window_.reset();
        auto p = show();
        ui::Slider& vol = *p->vol;
        const ui::Rect bounds = ui::mainScreenBounds();
        ui::Renderer kept(bounds.size, 2);
        // Lets a Renderer, which paints a view, paint the whole key window.
        class WindowPicture : public ui::View {
          public:
            using ui::View::View;
            void drawContent(cairo_t* cr) override { ui::Window::keyWindow()->render(cr); }
        } picture(bounds);
        kept.render(picture, ui::Color::black());
        // The full picture just drawn is the baseline. Damage noted up to here is dropped, so
        // later repaints cover only what the drags touch.
        ui::screenDamage().clear();
        auto dragThumb = [&](double by) {
            const ui::Rect t = vol.thumbRect();
            // thumbRect() is in the slider's own coordinates, while touches are given in the
            // window's; the nullptr target stands for the window.
            const ui::Point from = vol.convertPointTo({t.midX(), t.midY()}, nullptr);
            window().touchDown(from);
            for (int i = 1; i <= 4; ++i) window().touchMove({from.x + by * i / 4, from.y});
            window().touchUp({from.x + by, from.y});
            turn();
            kept.render(picture, ui::screenDamage().take(bounds), ui::Color::black());
        };
        // The distance the thumb covers between 0 and 1 is the slider's width less the thumb's
        // own. A drag of a quarter of it to the left, starting at 1, therefore ends at 0.75.
        const double travel = vol.bounds().width() - vol.thumbRect().width();
        struct Step {
            double by, value;
        } steps[] = {{2000, 1}, {-travel / 4, 0.75}, {-2000, 0}, {travel / 2, 0.5}, {2000, 1}};
        // The steps build on each other, each starting where the last one left the thumb. The
        // drags of 2000 run far past the slider and must stop at its ends, at 1 or 0.
        for (const auto& s : steps) {
            dragThumb(s.by);
            EXPECT_NEAR(vol.value(), s.value, 1e-9) << device << " " << s.by;
            // FakeServices does not override outputVolume(), so this answer comes from
            // TunerServices itself.
            EXPECT_NEAR(TunerServices::current().outputVolume(), s.value, 1e-6) << device << " " << s.by;
            const ui::Rect t = vol.thumbRect(), b = vol.bounds();
            EXPECT_TRUE(t.minX() >= b.minX() && t.maxX() <= b.maxX()) << device << " " << s.by;
            // Drawn whole, afresh, the screen looks as the repainted one does.
            ui::Renderer whole(bounds.size, 2);
            whole.render(picture, ui::Color::black());
            const auto a = kept.snapshot(), w = whole.snapshot();
            // Counts the pixels that differ, with no tolerance: a trace of the thumb at its old
            // place, outside the repainted area, would show up here.
            long stale = 0;
            for (int y = 0; y < a->pixelHeight(); ++y)
                for (int x = 0; x < a->pixelWidth(); ++x) stale += a->pixel(x, y) != w->pixel(x, y);
            EXPECT_EQ(stale, 0) << device << " " << s.by;
        }
        // Pictures are written only when the variable is set. The last step left the slider at 1,
        // hence the file name.
        if (const char* dir = std::getenv("DUDIR_SNAPSHOT_DIR"))
            window().writePNG(std::filesystem::path(dir) / (std::string("pitches-full-volume-") + device + ".png"), 2);
    }
}
