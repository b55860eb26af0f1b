// The Stage screen: its dark and bright looks by mode, the needle's angle and fade, the readouts,
// the arrows and the delayed clears, on the virtual clock with results sent as the tuner would.
#include <gtest/gtest.h>

#include <cmath>

#include "dudir/frequency_and_pitch.h"
#include "screens/stage_mode_view_controller.h"
#include "sqdb/sq_database.h"
#include "tests/screens/screen_fixture.h"

using screentest::ScreenTest;
using ui::Color;
using ui::Rect;

namespace {

// Turns an offset from A4 at 440 Hz into a frequency, 1200 cents to the octave: +3 gives about
// 440.76 and -12 about 436.96. The offsets match what the screen shows while its concert A is 440.
double frequencyAtCents(double cents) {
    return 440.0 * std::pow(2.0, cents / 1200.0);
}

// Fixture that puts a Stage screen in the window for a given mode and device and feeds it results.
// Cases that change device reset the window first, so that the next one is made for the new
// device.
class StageScreen : public ScreenTest {
  protected:
    // The device and the stored mode must be set before the screen is created, since its layout
    // and look depend on them. The turn afterwards lets the loop bring the screen to its appeared
    // state, so callers can check labels and tuning straight away.
    std::shared_ptr<StageModeViewController> show(std::int64_t mode, const char* device = "iphone") {
        device_.emplace(*ui::DeviceConfig::preset(device));
        model().updateUserChoicesWithDudirMode(mode);
        auto s = ui::ViewController::create<StageModeViewController>();
        window().setRootViewController(s);
        turn();
        return s;
    }
    // A result as the tuner sends it, handled on the main loop.
    void result(StageModeViewController& s, double frequency, bool valid = true) {
        // The screen posts the result to the main loop instead of showing it here, so without the
        // turn that follows the checks would still see the old state.
        s.didFinishYinTune(static_cast<float>(frequency), -20, valid);
        turn();
    }
    // A missing view or picture gives an empty name, so a check fails with a readable mismatch
    // instead of dereferencing null.
    static std::string imageName(const std::shared_ptr<ui::ImageView>& v) {
        return v && v->image() ? v->image()->name() : std::string();
    }
    // A member, so that the chosen device stays in force after show returns. Emplacing a new one
    // ends the previous override before the next begins.
    std::optional<ui::ScopedDevice> device_;
};

}  // namespace

// Mode 2 is dark throughout and mode 4 bright throughout. Mode 5 mixes them: dark background and
// top layer, but the bright needle, buttons and text colour, and no input-gain toggle.
TEST_F(StageScreen, LookByMode) {
    const Color dark = Color::rgb255(33, 47, 56), bright = Color::rgb255(244, 244, 244);
    const Color darkNote = Color::rgb255(91, 132, 193), brightText = Color::rgb255(0, 81, 117);
    struct Case {
        std::int64_t mode;
        Color background;
        const char* top;
        const char* needle;
        const char* modeButton;
        Color note, cents;
        // Follows the background, not the text: 1 on the dark ones, 0 on the bright one, so mode 5
        // has 1 although its text colour is that of the bright look.
        int statusBar;
        bool gain;
    } cases[] = {
        {2, dark, "StageTopLayer4", "StageNeedle", "DudirModeButton", darkNote, Color::white(), 1, true},
        {4, bright, "StageTopLayer4_bright", "StageNeedle_bright", "DudirModeButton_bright", brightText,
         brightText, 0, true},
        {5, dark, "StageTopLayer4", "StageNeedle_bright", "DudirModeButton_bright", brightText, brightText, 1,
         false},
    };
    for (const auto& c : cases) {
        auto s = show(c.mode);
        EXPECT_EQ(s->view()->backgroundColor(), c.background) << c.mode;
        EXPECT_EQ(imageName(s->topLayerImageView), c.top) << c.mode;
        EXPECT_EQ(imageName(s->stageNeedleView), c.needle) << c.mode;
        EXPECT_EQ(s->dudirModeButton->currentImage()->name(), c.modeButton) << c.mode;
        EXPECT_EQ(s->pitchesButton->currentImage()->name(),
                  std::string("PitchesButton") + (c.mode == 2 ? "" : "_bright"));
        EXPECT_EQ(s->noteNameLabel->textColor(), c.note) << c.mode;
        EXPECT_EQ(s->centsLabel->textColor(), c.cents) << c.mode;
        EXPECT_EQ(s->freqLabel->textColor(), c.cents) << c.mode;
        EXPECT_EQ(s->calibrationLabel->textColor(), c.cents) << c.mode;
        EXPECT_EQ(s->preferredStatusBarStyle(), c.statusBar) << c.mode;
        EXPECT_FALSE(s->prefersStatusBarHidden());
        EXPECT_EQ(s->InputGainButton != nullptr, c.gain) << c.mode;
        EXPECT_EQ(s->calibrationLabel->text(), "440.000");
        EXPECT_TRUE(s->isTuning());
    }
}

// Rectangles are x, y, width, height. The needle is centred and reaches below the screen: on the
// iphone 94 + 337 puts its end at 431, under a height of 320. From iphone to iphone35 the
// right-hand labels move left by the full 88 points of lost width, centred items by 44. The two
// pads share their geometry and differ in the top picture.
TEST_F(StageScreen, LayoutPerDeviceClass) {
    struct Case {
        const char* device;
        Rect needle, top, note, cents, freq, calibration, gain;
        ui::Point pivot;
        const char* topName;
    } cases[] = {
        {"iphone",
         {284 - 12.5, 94, 25, 337},
         {0, 0, 568, 320},
         {284 - 79, 195, 158, 85},
         {459, 272, 96, 35},
         {13, 272, 140, 35},
         {459, 90, 96, 20},
         {0, 60, 100, 100},
         {284, 431},
         "StageTopLayer4"},
        {"iphone35",
         {240 - 12.5, 94, 25, 337},
         {0, 0, 480, 320},
         {240 - 79, 195, 158, 85},
         {371, 272, 96, 35},
         {13, 272, 140, 35},
         {371, 90, 96, 20},
         {0, 60, 100, 100},
         {240, 431},
         "StageTopLayer35"},
        {"ipad-retina",
         {512 - 25, 236, 50, 674},
         {0, 0, 1024, 768},
         {512 - 158, 438, 316, 170},
         {774, 592, 192, 70},
         {58, 608, 280, 70},
         {774, 228, 192, 40},
         {-76, 216, 300, 100},
         {512, 910},
         "StageTopLayer-iPad"},
        {"ipad",
         {512 - 25, 236, 50, 674},
         {0, 0, 1024, 768},
         {512 - 158, 438, 316, 170},
         {774, 592, 192, 70},
         {58, 608, 280, 70},
         {774, 228, 192, 40},
         {-76, 216, 300, 100},
         {512, 910},
         "StageTopLayer-oldiPad"},
    };
    for (const auto& c : cases) {
        auto s = show(DudirModeStage, c.device);
        EXPECT_EQ(s->stageNeedleView->frame(), c.needle) << c.device;
        EXPECT_EQ(s->stageNeedleView->position(), c.pivot) << c.device;  // the bottom end, below the screen
        // With the anchor at the bottom middle the needle swings about its lower end. A centre
        // anchor would put the iphone's position at y 262.5 instead of 431 and spin the needle
        // about its middle.
        EXPECT_EQ(s->stageNeedleView->anchorPoint(), ui::Point(0.5, 1.0));
        EXPECT_EQ(s->topLayerImageView->frame(), c.top) << c.device;
        EXPECT_EQ(imageName(s->topLayerImageView), c.topName) << c.device;
        EXPECT_EQ(s->noteNameLabel->frame(), c.note) << c.device;
        EXPECT_EQ(s->centsLabel->frame(), c.cents) << c.device;
        EXPECT_EQ(s->freqLabel->frame(), c.freq) << c.device;
        EXPECT_EQ(s->calibrationLabel->frame(), c.calibration) << c.device;
        ASSERT_TRUE(s->InputGainButton);
        EXPECT_EQ(s->InputGainButton->frame(), c.gain) << c.device;
        EXPECT_EQ(s->dudirModeButton->frame(), s->sl->dudirModeButtonRect);
        // The bordered needle picture is 2 points larger than the bundle's.
        EXPECT_EQ(s->stageNeedleView->image()->size().width, c.needle.width() + 2) << c.device;
        // The next case needs a window made for its own device, not this one's size.
        window_.reset();
    }
}

// The needle turns 0.8 degrees per cent, so 60 cents gives 48 and -200 gives -160, with no stop at
// either side.
TEST_F(StageScreen, NeedleAngleHasNoCapAndAnimatesHalfASecond) {
    auto s = show(DudirModeStage);
    struct Case {
        double cents;
        double degrees;
    } cases[] = {{0, 0}, {10, 8}, {-12, -9.6}, {60, 48}, {-200, -160}};
    for (const auto& c : cases) {
        s->rotateNeedleToAngle(static_cast<float>(c.cents * 0.8));
        // The transform holds the target at once, while the presentation transform below is what
        // is on screen and gets there after the half second.
        EXPECT_NEAR(s->stageNeedleView->transform().angle * 180 / M_PI, c.degrees, 1e-4) << c.cents;
        run(0.5);
        EXPECT_NEAR(s->stageNeedleView->presentationTransform().angle * 180 / M_PI, c.degrees, 1e-4)
            << c.cents;
    }
    // Through a result: +23 cents turns it 18.4 degrees, halfway after a quarter second.
    s->rotateNeedleToAngle(0);
    // Lets the return from the last case's -160 degrees finish, so the next turn starts from rest
    // at 0 and its halfway value can be predicted.
    run(0.5);
    // 446 Hz is 23.45 cents above A4, rounded to 23, and 23 × 0.8 = 18.4 degrees. The movement is
    // linear, hence 9.2 at half time.
    result(*s, 446.0);
    run(0.25);
    EXPECT_NEAR(s->stageNeedleView->presentationTransform().angle * 180 / M_PI, 9.2, 0.01);
    run(0.25);
    EXPECT_NEAR(s->stageNeedleView->presentationTransform().angle * 180 / M_PI, 18.4, 1e-3);
    // An invalid result leaves it where it is and fades it to 0.3 after a delay of 0.5 s.
    result(*s, -1.0, false);
    EXPECT_NEAR(s->stageNeedleView->transform().angle * 180 / M_PI, 18.4, 1e-3);
    // The target alpha changes immediately, but the visible alpha stays at 1.0 through the delay
    // and then takes another 0.5 s to fall. Halfway down it is (1.0 + 0.3) / 2 = 0.65.
    EXPECT_EQ(s->stageNeedleView->alpha(), 0.3);
    run(0.5);
    EXPECT_DOUBLE_EQ(s->stageNeedleView->presentationAlpha(), 1.0);
    run(0.25);
    EXPECT_NEAR(s->stageNeedleView->presentationAlpha(), 0.65, 1e-6);  // linear
    run(0.25);
    EXPECT_DOUBLE_EQ(s->stageNeedleView->presentationAlpha(), 0.3);
    // A valid result brings it back at once.
    result(*s, 440.0);
    EXPECT_DOUBLE_EQ(s->stageNeedleView->presentationAlpha(), 1.0);
    // While it stays quiet an invalid result comes every 0.51 s; the fade still ends 1.0 s after the first.
    for (int i = 0; i < 3; ++i) {
        // The results come at 0, 0.51 and 1.02 s and the check at 1.53 s. If a repeated invalid
        // result restarted the delay and fade, the needle would still be at about 0.99 by then.
        result(*s, -1.0, false);
        run(0.51);
    }
    EXPECT_DOUBLE_EQ(s->stageNeedleView->presentationAlpha(), 0.3);
}

// Cents are whole numbers with a plus sign when positive, frequencies have one decimal, and notes
// use the real sharp and flat glyphs. With the default choices the spelling is mixed: C sharp but
// B flat.
TEST_F(StageScreen, ReadoutTexts) {
    auto s = show(DudirModeStage);
    struct Case {
        double frequency;
        const char* note;
        const char* cents;
        const char* freq;
    } cases[] = {
        {440.0, "A4", "0", "440.0"},
        {frequencyAtCents(3), "A4", "+3", "440.8"},
        {frequencyAtCents(-12), "A4", "-12", "437.0"},
        {446.0, "A4", "+23", "446.0"},
        {277.18, "C\u266F4", "0", "277.2"},
        {233.08, "B\u266D3", "0", "233.1"},
    };
    for (const auto& c : cases) {
        result(*s, c.frequency);
        EXPECT_EQ(s->noteNameLabel->text(), c.note) << c.frequency;
        EXPECT_EQ(s->centsLabel->text(), c.cents) << c.frequency;
        EXPECT_EQ(s->freqLabel->text(), c.freq) << c.frequency;
    }
    // Negative zero must not show a minus sign, and a value that is not a number reads as zero.
    EXPECT_EQ(StageModeViewController::centsText(-0.0f), "0");
    EXPECT_EQ(StageModeViewController::centsText(50), "+50");
    EXPECT_EQ(StageModeViewController::centsText(std::nanf("")), "0");
    EXPECT_EQ(StageModeViewController::frequencyText(82.406f), "82.4");
}

// Up to 2 cents either way counts as in tune and shows both arrows in green. From 3 cents one red
// arrow remains: on the right of the needle when sharp, on the left when flat. The empty
// rectangles stand for arrows that must not exist and are not compared.
TEST_F(StageScreen, ArrowsByCents) {
    struct Case {
        const char* device;
        double cents;
        bool sharp, flat;
        const char* picture;
        Rect sharpFrame, flatFrame;
    } cases[] = {
        {"iphone", 0, true, true, "StageArrow_green", {284 + 123, 226, 20, 30}, {284 - 123, 226, 20, 30}},
        {"iphone", 2, true, true, "StageArrow_green", {284 + 123, 226, 20, 30}, {284 - 123, 226, 20, 30}},
        {"iphone", -2, true, true, "StageArrow_green", {284 + 123, 226, 20, 30}, {284 - 123, 226, 20, 30}},
        {"iphone", 3, true, false, "StageArrow_red", {284 + 123, 226, 20, 30}, {}},
        {"iphone", -3, false, true, "StageArrow_red", {}, {284 - 123, 226, 20, 30}},
        {"ipad-retina", 5, true, false, "StageArrow_red-iPad", {512 + 246, 500, 40, 60}, {}},
        {"ipad", -5, false, true, "StageArrow_red", {}, {512 - 246, 500, 40, 60}},
    };
    for (const auto& c : cases) {
        auto s = show(DudirModeStage, c.device);
        result(*s, frequencyAtCents(c.cents));
        // Asserted rather than expected, because the blocks below dereference the arrows that the
        // case calls for.
        ASSERT_EQ(s->sharpTriangeView != nullptr, c.sharp) << c.cents;
        ASSERT_EQ(s->flatTriangeView != nullptr, c.flat) << c.cents;
        if (c.sharp) {
            EXPECT_EQ(s->sharpTriangeView->image()->name(), c.picture);
            EXPECT_EQ(s->sharpTriangeView->frame(), c.sharpFrame) << c.device << " " << c.cents;
            // The half turn mirrors the shared arrow picture and leaves its frame unchanged, so
            // the frame can still be compared with the plain rectangle.
            EXPECT_NEAR(s->sharpTriangeView->transform().angle, M_PI, 1e-9);  // points left, at the needle
            EXPECT_EQ(s->sharpTriangeView->superview(), s->view().get());
        }
        if (c.flat) {
            EXPECT_EQ(s->flatTriangeView->image()->name(), c.picture);
            EXPECT_EQ(s->flatTriangeView->frame(), c.flatFrame) << c.device << " " << c.cents;
        }
        // Each result replaces the arrows: never more than two on screen.
        result(*s, frequencyAtCents(c.cents));
        int arrows = 0;
        // Counts the views in the hierarchy by name, since the two pointers alone would not reveal
        // an old arrow left behind on screen.
        for (const auto& v : s->view()->subviews())
            if (v->name().rfind("stage.arrow", 0) == 0) ++arrows;
        EXPECT_EQ(arrows, (c.sharp ? 1 : 0) + (c.flat ? 1 : 0));
        window_.reset();
    }
}

// The note, cents, frequency and arrows are cleared by delayed calls, checked just before the half
// second at 0.49 s and just after it at 0.51 s.
TEST_F(StageScreen, InvalidResultClearsFourThingsHalfASecondLater) {
    auto s = show(DudirModeStage);
    result(*s, 446.0);
    result(*s, -1.0, false);
    // Still shown until the delayed clears run.
    run(0.49);
    EXPECT_EQ(s->noteNameLabel->text(), "A4");
    EXPECT_EQ(s->centsLabel->text(), "+23");
    EXPECT_TRUE(s->sharpTriangeView);
    run(0.02);
    EXPECT_EQ(s->noteNameLabel->text(), "");
    EXPECT_EQ(s->centsLabel->text(), "");
    EXPECT_EQ(s->freqLabel->text(), "");
    EXPECT_FALSE(s->sharpTriangeView);
    EXPECT_FALSE(s->flatTriangeView);
    EXPECT_EQ(s->calibrationLabel->text(), "440.000");  // not a readout of results
    // A valid result within the 0.5 s is wiped by the clears already on their way (kept as it is).
    result(*s, -1.0, false);
    run(0.2);
    result(*s, 440.0);
    EXPECT_EQ(s->noteNameLabel->text(), "A4");
    // This is 0.51 s after the invalid result but 0.31 s after the valid one, so the clears that
    // run here are those of the invalid result.
    run(0.31);
    EXPECT_EQ(s->noteNameLabel->text(), "");
    EXPECT_EQ(s->freqLabel->text(), "");
}

// A result can be valid and still carry no frequency. It then reads as 0 cents, which is within
// the in-tune range and gives two green arrows. Unlike after an invalid result, the note name
// alone is cleared later, and the cents stay.
TEST_F(StageScreen, ValidResultWithoutFrequency) {
    auto s = show(DudirModeStage);
    result(*s, 440.0);
    result(*s, 0.0, true);
    EXPECT_EQ(s->centsLabel->text(), "0");
    EXPECT_EQ(s->freqLabel->text(), "0.0");
    ASSERT_TRUE(s->sharpTriangeView && s->flatTriangeView);
    EXPECT_EQ(s->sharpTriangeView->image()->name(), "StageArrow_green");
    EXPECT_EQ(s->noteNameLabel->text(), "A4");  // an empty name only schedules the clear
    run(0.51);
    EXPECT_EQ(s->noteNameLabel->text(), "");
    EXPECT_EQ(s->centsLabel->text(), "0");
}

TEST_F(StageScreen, FlatsWhenTunedDownAHalfStep) {
    std::int64_t stringTuning = -1;
    // Takes the first tuning id that has a tuning view, so the test does not depend on a
    // particular id. The -1 start value doubles as the "not found" mark.
    for (std::int64_t id = 1; id < 400 && stringTuning < 0; ++id)
        if (model().getViewInstrumentTuningByTuningID(id)) stringTuning = id;
    ASSERT_GT(stringTuning, 0);
    // The choices are stored before the screen is shown because it reads them as it appears. Mixed
    // notation turns to flats here only through the combination of such a tuning with
    // transposition 13, so 277.18 Hz, C sharp in the readout test, becomes D flat.
    model().updateUserChoicesWithTuningID(stringTuning);
    model().updateUserChoicesWithTranspositionID(13);
    model().updateUserChoicesWithNotation(0);
    auto s = show(DudirModeStage);
    result(*s, 277.18);
    EXPECT_EQ(s->noteNameLabel->text(), "D\u266D4");
}

TEST_F(StageScreen, SettingsAreReadAgainOnEveryAppearance) {
    auto s = show(DudirModeStage);
    EXPECT_EQ(s->calibrationLabel->text(), "440.000");
    // Covering the screen makes it disappear, which stops tuning. Dismissing the cover makes it
    // appear again, and that is when the new calibration is picked up.
    s->presentViewController(ui::ViewController::create<ui::ViewController>(), false);
    turn();
    EXPECT_FALSE(s->isTuning());
    model().updateUserChoicesWithCalibration(415.3);
    s->dismissViewController(false);
    turn();
    EXPECT_EQ(s->calibrationLabel->text(), "415.300");
    EXPECT_TRUE(s->isTuning());
    // A stored concert A the tuner does not use (from a damaged catalogue) is not shown either.
    s->presentViewController(ui::ViewController::create<ui::ViewController>(), false);
    turn();
    // Writes to the database directly, past the model's own update call. The label would still
    // read 415.300 if the choices were not read again, so 440.000 shows both the fresh read and
    // the fallback to the default concert A.
    ASSERT_TRUE(model().database()->executeUpdate("UPDATE UserChoices SET Calibration = 1e308"));
    s->dismissViewController(false);
    turn();
    EXPECT_EQ(s->calibrationLabel->text(), "440.000");
}
