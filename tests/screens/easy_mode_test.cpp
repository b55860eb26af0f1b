// The Easy screen on the tuner-screen pattern: its layout by device class, the panels filled on
// appearing, results reaching the needle, and the reference tone: while it plays (a real player
// mixed into an output unit on SDL's disk driver) no measurement is requested, every tick shows the
// last result dimmed and results are dropped; measuring resumes on the first tick after it ends,
// and the tone stops when the screen goes.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/audio/audio_session.h"
#include "platform/audio/io_unit.h"
#include "platform/foundation/bundle.h"
#include "screens/easy_mode_view_controller.h"
#include "screens/tuner_screens.h"
#include "tests/screens/screen_fixture.h"
#include "tests/support/stereo_output.h"

using screentest::ScreenTest;
using ui::DeviceConfig;
using ui::Rect;
using ui::ScopedDevice;

namespace {

constexpr std::int64_t kGuitarStandard = 3;

class EasyScreen : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        model().updateUserChoicesWithTuningID(-1);
        model().updateUserChoicesWithTranspositionID(12);
        model().updateUserChoicesWithNotation(0);
        model().updateUserChoicesWithTemperamentID(1);
        model().updateUserChoicesWithCalibration(440.0);
        setenv("LC_ALL", "C", 1);
    }
    void TearDown() override {
        screen_.reset();
        ScreenTest::TearDown();
        unit_.reset();
        platform::audio::Session::shared().resetForTesting();
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("LC_ALL");
    }
    EasyModeViewController& show() {
        screen_ = ui::ViewController::create<EasyModeViewController>();
        window().setRootViewController(screen_);
        turn();
        return *screen_;
    }
    int requests() const { return static_cast<int>(services_->yinTimes.size()); }
    // A result from a measuring thread, as the tuner sends it.
    void measured(float frequency, bool valid = true) {
        std::thread t([this, frequency, valid] { screen_->didFinishYinTune(frequency, -20, valid); });
        t.join();
        turn();
    }
    // An output-only I/O unit on SDL's disk driver, so players have something to play into.
    void startOutput() {
        using namespace platform::audio;
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (testsupport::tempDir() / "out.raw").c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(testsupport::startStereoOutput(&unit_, &testsupport::renderSilence, nullptr));
    }

    std::shared_ptr<EasyModeViewController> screen_;
    std::unique_ptr<platform::audio::IOUnit> unit_;
};

}  // namespace

TEST_F(EasyScreen, LayoutByDeviceClass) {
    struct Case {
        const char* device;
        Rect needle, panel, info, gain;
        const char* background;
    } cases[] = {
        {"iphone",
         {26, 73, 292, 190},
         {355, 27, 175, 284},
         {26, 268, 292, 43},
         {248, 60, 100, 100},
         "iPhone4_Background"},
        {"iphone35",
         {4, 73, 292, 190},
         {301, 27, 175, 284},
         {4, 268, 292, 43},
         {248, 60, 100, 100},
         "iPhone35_Background@2x"},
        {"ipad",
         {40, 194, 584, 380},
         {634, 102, 350, 568},
         {40, 584, 584, 86},
         {430, 216, 300, 100},
         "iPad_Background"},
        {"ipad-retina",
         {40, 194, 584, 380},
         {634, 102, 350, 568},
         {40, 584, 584, 86},
         {430, 216, 300, 100},
         "iPad_Background@2x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        ScopedDevice device(*DeviceConfig::preset(c.device));
        window_.reset();  // a window of this device's screen
        EasyModeViewController& s = show();
        EXPECT_EQ(s.easyNeedleView->frame(), c.needle);
        EXPECT_EQ(s.easyInstrumentView->frame(), c.panel);
        EXPECT_EQ(s.advModeModeView->frame(), c.info);
        EXPECT_EQ(s.backgroundImageView->image()->name(), c.background);
        EXPECT_EQ(s.backgroundImageView->frame(),
                  Rect(0, 0, s.view()->bounds().width(), s.view()->bounds().height()));
        // Back to front: background, needle, panel, information panel, the toolbar, the gain toggle.
        const auto& v = s.view()->subviews();
        ASSERT_GE(v.size(), 7u);
        EXPECT_EQ(v[0], s.backgroundImageView);
        EXPECT_EQ(v[1], s.easyNeedleView);
        EXPECT_EQ(v[2], s.easyInstrumentView);
        EXPECT_EQ(v[3], s.advModeModeView);
        EXPECT_EQ(v[4], s.dudirModeButton);
        ASSERT_TRUE(s.InputGainButton);
        EXPECT_EQ(s.InputGainButton->frame(), c.gain);
        EXPECT_EQ(v.back(), s.InputGainButton);
        EXPECT_EQ(s.preferredStatusBarStyle(), 1);
        EXPECT_GE(s.statusBarUpdateCount(), 1);
    }
    // Start-up and the mode chooser make this screen for mode 3.
    EXPECT_STREQ(makeFirstScreenForMode(3)->className(), "EasyModeViewController");
    EXPECT_STREQ(makeTunerScreenForMode(3)->className(), "EasyModeViewController");
}

TEST_F(EasyScreen, AppearingFillsThePanelsFromTheChoices) {
    EasyModeViewController& s = show();
    EXPECT_EQ(s.advModeModeView->bottomRightLabel->text(), "All Instruments");
    EXPECT_EQ(s.advModeModeView->topLeftLabel->text(), "Equal Temperament");
    EXPECT_EQ(s.advModeModeView->topRightLabel->text(), "440.000");
    EXPECT_FALSE(s.easyInstrumentView->chromaticLabel->isHidden());

    // Chosen while the screen is away, read when it comes back.
    window().setRootViewController(ui::ViewController::create<RootViewController>());
    turn();
    model().updateUserChoicesWithTuningID(kGuitarStandard);
    model().updateUserChoicesWithNotation(2);
    window().setRootViewController(screen_);
    turn();
    EXPECT_FALSE(s.advModeModeView->stringLabel3->isHidden());
    EXPECT_EQ(s.advModeModeView->stringLabel3->text(), "Standard");
    EXPECT_EQ(s.easyInstrumentView->easyInstrumentsIconsView->image()->name(), "Icons_Guitar@2x");
    EXPECT_EQ(s.easyInstrumentView->targetLabel->text(), "Your target is\nE2");
    EXPECT_EQ(s.easyNeedleView->userChoices.notation, 2);
    // One set of panel widgets after the rebuild of every appearance.
    const std::size_t widgets = s.easyInstrumentView->subviews().size();
    window().setRootViewController(ui::ViewController::create<RootViewController>());
    turn();
    window().setRootViewController(screen_);
    turn();
    EXPECT_EQ(s.easyInstrumentView->subviews().size(), widgets);
}

TEST_F(EasyScreen, ResultsReachTheNeedle) {
    model().updateUserChoicesWithTuningID(kGuitarStandard);
    EasyModeViewController& s = show();
    run(0.01);
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(services_->tunerDelegate().get(), static_cast<DudirDelegate*>(&s));
    measured(82.41f);  // E2
    auto& needle = *s.easyNeedleView;
    EXPECT_EQ(needle.noteNameLabel->text(), "E2");
    EXPECT_NEAR(needle.easyMaskNeedleImageView->transform().angle, 0, 1e-9);
    EXPECT_DOUBLE_EQ(needle.easyMaskNeedleImageView->alpha(), 1.0);
    EXPECT_DOUBLE_EQ(needle.miniDotMaskImageView->alpha(), 1.0);
    EXPECT_EQ(needle.miniDotMaskImageView->frame().x(), 141);
    ASSERT_TRUE(needle.flatTriangeView && needle.sharpTriangeView);
    EXPECT_EQ(needle.sharpTriangeView->image()->name(), "Arrow_green");
    EXPECT_FLOAT_EQ(s.lastPitch, 82.41f);
    // 20 cents sharp of A4 rounds to +20: the needle at 16°, the red arrow on the right.
    measured(440.0f * std::pow(2.0f, 20.4f / 1200));
    EXPECT_EQ(needle.noteNameLabel->text(), "A4");
    EXPECT_NEAR(needle.easyMaskNeedleImageView->transform().angle, 16 * M_PI / 180, 1e-9);
    EXPECT_FLOAT_EQ(s.lastCents, 20);
    EXPECT_EQ(needle.sharpTriangeView->image()->name(), "Arrow_red@2x");
    // An invalid result fades the needle half a second later; a valid one without a frequency is in tune.
    measured(-1, false);
    run(0.5);
    EXPECT_DOUBLE_EQ(needle.easyMaskNeedleImageView->alpha(), 0.4);
    EXPECT_EQ(needle.noteNameLabel->text(), "");
    measured(0, true);
    EXPECT_EQ(needle.noteNameLabel->text(), "");
    EXPECT_NEAR(needle.easyMaskNeedleImageView->transform().angle, 0, 1e-9);
    EXPECT_FLOAT_EQ(s.lastCents, 20);  // kept
}

TEST_F(EasyScreen, NoMeasurementWhileTheReferenceTonePlays) {
    if (!platform::Bundle::main().pathForResource("Guitar_E2", "m4a"))
        DUDIR_MISSING() << "the bundle has no reference tones (sox and ffmpeg are needed)";
    model().updateUserChoicesWithTuningID(kGuitarStandard);
    EasyModeViewController& s = show();
    startOutput();
    run(0.01);
    ASSERT_EQ(requests(), 1);
    measured(110.0f * std::pow(2.0f, 3.2f / 1200));  // A2, +3 cents
    auto& needle = *s.easyNeedleView;
    EXPECT_EQ(needle.noteNameLabel->text(), "A2");
    EXPECT_EQ(needle.miniDotMaskImageView->frame().x(), 151);

    // Play string 1 (the tone lasts a few seconds of real time; the clock here is virtual).
    auto& panel = *s.easyInstrumentView;
    ASSERT_FALSE(panel.stringPlayButton->isHidden());
    panel.stringPlayButton->sendActions(ui::TouchDown);
    ASSERT_TRUE(panel.isPlayingReferenceTone());
    EXPECT_EQ(panel.audioPlayer->url().filename(), "Guitar_E2.m4a");
    run(0.01);
    // The last result, dimmed, at once: no name, no arrows, the dot dimmed where it was.
    EXPECT_DOUBLE_EQ(needle.easyMaskNeedleImageView->alpha(), 0.4);
    EXPECT_EQ(needle.noteNameLabel->text(), "");
    EXPECT_FALSE(needle.sharpTriangeView->superview());
    EXPECT_DOUBLE_EQ(needle.miniDotMaskImageView->alpha(), 0.4);
    EXPECT_EQ(needle.miniDotMaskImageView->frame().x(), 151);

    run(1.5);
    EXPECT_EQ(requests(), 1);  // none while it plays
    measured(82.41f);          // dropped
    EXPECT_EQ(needle.noteNameLabel->text(), "");
    EXPECT_NE(s.lastPitch, 82.41f);
    ASSERT_TRUE(panel.isPlayingReferenceTone()) << "the tone ended before the checks were done";

    // The tone ends: the next tick measures again.
    panel.audioPlayer->stop();
    run(0.01);
    EXPECT_EQ(requests(), 2);
    measured(82.41f);
    EXPECT_EQ(needle.noteNameLabel->text(), "E2");

    // Leaving the screen stops the tone.
    panel.stringPlayButton->sendActions(ui::TouchDown);
    ASSERT_TRUE(panel.isPlayingReferenceTone());
    window().setRootViewController(ui::ViewController::create<RootViewController>());
    turn();
    EXPECT_FALSE(panel.isPlayingReferenceTone());
    EXPECT_FALSE(s.isTuning());
    EXPECT_EQ(services_->tunerDelegate(), nullptr);
}
