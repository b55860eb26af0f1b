// The Advanced screen: its two timer gates, where each result goes, the delayed clears, the
// stacking order of its widgets and their frames per device, and the panel and needle filled on
// appearance.
#include "screens/advanced_mode_view_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dudir/frequency_and_pitch.h"
#include "platform/ui/text.h"
#include "tests/screens/screen_fixture.h"

using screentest::ScreenTest;
using ui::Rect;

namespace {

class AdvancedScreen : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The shared data model lives for the whole program: give it this test's own catalogue copy.
        model().closeDB();
        model().copyDatabaseIfNeeded();
        model().openDB();
        model().setupOriginalChoicesTable();
        model().updateDBV1();
        VUMeterView::resetSharedStateForTesting();
        services_->decibels = -30.0f;
        model().updateUserChoicesWithTuningID(-1);
        model().updateUserChoicesWithTranspositionID(12);
        model().updateUserChoicesWithNotation(0);
        model().updateUserChoicesWithTemperamentID(1);
        model().updateUserChoicesWithCalibration(440.0);
        FrequencyAndPitch::sharedInstance().updatePitchesEqualTemperamentWithA440Freq(440.0f);
        setenv("LC_ALL", "C", 1);  // the calibration's decimal point
    }
    void TearDown() override {
        VUMeterView::resetSharedStateForTesting();
        ScreenTest::TearDown();
    }
    std::shared_ptr<AdvancedModeViewController> show() {
        auto s = ui::ViewController::create<AdvancedModeViewController>();
        window().setRootViewController(s);
        turn();
        return s;
    }
    // A result as the tuner delivers it: from its own thread to the main loop.
    void deliver(AdvancedModeViewController& s, float f, bool valid, float db = -20.0f) {
        s.didFinishYinTune(f, db, valid);
        turn();
    }
    static std::vector<std::string> ledgerAndMarks(const NotationView& staff) {
        std::vector<std::string> names;
        for (const auto& v : staff.subviews())
            if (v->name() != "notation.staff") names.push_back(v->name());
        return names;
    }
};

std::vector<double> secondsSince(const std::vector<platform::Nanos>& times, platform::Nanos t0) {
    std::vector<double> out;
    for (auto t : times) out.push_back(std::round(platform::nanosToSeconds(t - t0) * 100) / 100);
    return out;
}

}  // namespace

TEST_F(AdvancedScreen, TwoTimerGates) {
    const platform::Nanos t0 = platform::MainLoop::main().now();
    auto s = show();
    ASSERT_TRUE(s->isTuning());
    run(1.0);
    // Ticks every 0.01 s: a measurement at the first tick and when more than 0.5 s have passed, the
    // meter at the first tick and when more than 0.05 s have passed.
    EXPECT_EQ(secondsSince(services_->yinTimes, t0), (std::vector<double>{0.01, 0.52}));
    std::vector<double> meter;
    for (int k = 0; k < 17; ++k) meter.push_back(std::round((0.01 + 0.06 * k) * 100) / 100);
    EXPECT_EQ(secondsSince(services_->levelTimes, t0), meter);
    EXPECT_EQ(s->lastVUMeterUpdate(), services_->levelTimes.back());
    EXPECT_EQ(s->lastTuning(), services_->yinTimes.back());
    // The meter shows the tuner's level.
    EXPECT_FLOAT_EQ(VUMeterView::barHeight(), -30.0f / 50 * 127 + 127);

    // Not visible: no ticks, no delegate.
    window().setRootViewController(ui::ViewController::create<ui::ViewController>());
    turn();
    const auto yins = services_->yinTimes.size(), levels = services_->levelTimes.size();
    run(1.0);
    EXPECT_EQ(services_->yinTimes.size(), yins);
    EXPECT_EQ(services_->levelTimes.size(), levels);
    EXPECT_FALSE(services_->tunerDelegate());
}

TEST_F(AdvancedScreen, ValidResultGoesToNeedleAndStaff) {
    auto s = show();
    deliver(*s, 440.0f, true);
    EXPECT_EQ(s->tnv->noteNameLabel->text(), "A4");
    EXPECT_EQ(s->tnv->freqLabelBottom->text(), "440.0");
    EXPECT_EQ(s->tnv->centsLabelBottom->text(), "0");
    ASSERT_TRUE(s->notationView->noteImageView);
    EXPECT_EQ(s->notationView->noteImageView->frame().origin, (ui::Point{50, 87}));  // A4 on the treble staff

    // Cents are rounded before the needle sees them: 446 Hz is 23.45 cents sharp.
    deliver(*s, 446.0f, true);
    EXPECT_EQ(s->tnv->centsLabelBottom->text(), "23");
    run(0.5);
    EXPECT_NEAR(s->tnv->dudirNeedleImageView->presentationTransform().angle, 23 * 0.8 * M_PI / 180, 1e-5);

    // The level that comes with a result is not shown: the meter follows the timer alone.
    const float bar = VUMeterView::barHeight();
    deliver(*s, 440.0f, true, 0.0f);
    EXPECT_EQ(VUMeterView::barHeight(), bar);
}

TEST_F(AdvancedScreen, InvalidResultClearsTheStaffHalfASecondLaterEvenOverANewNote) {
    auto s = show();
    deliver(*s, 82.41f, true);
    EXPECT_EQ(s->tnv->noteNameLabel->text(), "E2");
    EXPECT_EQ(ledgerAndMarks(*s->notationView),
              (std::vector<std::string>{"notation.note", "notation.ledger"}));

    deliver(*s, -1.0f, false);
    EXPECT_EQ(s->tnv->noteNameLabel->text(), "E2");  // the needle's clears come later too
    run(0.3);
    deliver(*s, 440.0f, true);  // drawn in the meantime ...
    EXPECT_EQ(ledgerAndMarks(*s->notationView), std::vector<std::string>{"notation.note"});
    run(0.25);
    EXPECT_TRUE(ledgerAndMarks(*s->notationView).empty());  // ... and still cleared
    EXPECT_EQ(s->tnv->noteNameLabel->text(), "");
    EXPECT_NEAR(s->tnv->dudirNeedleImageView->presentationAlpha(), 1.0,
                1e-9);  // the valid result stopped the fade

    // A valid flag without a frequency: the needle is told "valid" (centre, full opacity) with no note.
    deliver(*s, 277.18f, true);
    run(0.6);
    deliver(*s, 0.0f, true);
    run(0.49);
    EXPECT_FALSE(ledgerAndMarks(*s->notationView).empty());
    run(0.02);
    EXPECT_TRUE(ledgerAndMarks(*s->notationView).empty());
    EXPECT_EQ(s->tnv->dudirNeedleImageView->presentationTransform().angle, 0.0);
    EXPECT_EQ(s->tnv->dudirNeedleImageView->presentationAlpha(), 1.0);
    EXPECT_EQ(s->tnv->noteNameLabel->text(), "");

    // An invalid one fades the needle where it is.
    deliver(*s, 446.0f, true);
    run(0.6);
    deliver(*s, -1.0f, false);
    run(1.0);
    EXPECT_NEAR(s->tnv->dudirNeedleImageView->presentationAlpha(), 0.5, 1e-9);
    EXPECT_NEAR(s->tnv->dudirNeedleImageView->presentationTransform().angle, 23 * 0.8 * M_PI / 180, 1e-5);
}

TEST_F(AdvancedScreen, FlatsChosenSpellNeedleAndStaff) {
    model().updateUserChoicesWithNotation(2);
    auto s = show();
    deliver(*s, 277.18f, true);
    EXPECT_EQ(s->tnv->noteNameLabel->text(), "D\u266D4");
    ASSERT_TRUE(s->notationView->flatImageView);
    EXPECT_EQ(s->notationView->noteImageView->frame().origin, (ui::Point{50, 111}));
    EXPECT_EQ(s->notationView->flatImageView->frame().origin, (ui::Point{32, 98}));
    EXPECT_FALSE(s->notationView->sharpImageView);
}

TEST_F(AdvancedScreen, StackingOrderAndFramesPerDevice) {
    struct Case {
        const char* device;
        Rect needle, info, notation, vu, gain;
        const char* background;
    } cases[] = {
        {"iphone", Rect(26, 73, 292, 190), Rect(26, 268, 292, 43), Rect(345, 27, 85, 284),
         Rect(457, 27, 85, 284), Rect(248, 140, 100, 100), "iPhone4_Background"},
        {"iphone35", Rect(4, 73, 292, 190), Rect(4, 268, 292, 43), Rect(301, 27, 85, 284),
         Rect(391, 27, 85, 284), Rect(248, 140, 100, 100), "iPhone35_Background@2x"},
        {"ipad", Rect(40, 194, 584, 380), Rect(40, 584, 584, 86), Rect(634, 102, 170, 568),
         Rect(814, 102, 170, 568), Rect(430, 380, 300, 100), "iPad_Background"},
        {"ipad-retina", Rect(40, 194, 584, 380), Rect(40, 584, 584, 86), Rect(634, 102, 170, 568),
         Rect(814, 102, 170, 568), Rect(430, 380, 300, 100), "iPad_Background@2x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ui::ScopedDevice device(*ui::DeviceConfig::preset(c.device));
        window_.reset();
        services_->settable = true;
        auto s = show();
        std::vector<std::string> order;
        for (const auto& v : s->view()->subviews()) order.push_back(v->name());
        EXPECT_EQ(order, (std::vector<std::string>{"advanced.background", "toolbar.mode", "toolbar.pitches",
                                                   "toolbar.more", "advanced.info", "advanced.notation",
                                                   "advanced.vu", "advanced.needle", "gain"}));
        EXPECT_EQ(s->view()->frame(), ui::mainScreenBounds());
        EXPECT_EQ(s->tnv->frame(), c.needle);
        EXPECT_EQ(s->advModeModeView->frame(), c.info);
        EXPECT_EQ(s->notationView->frame(), c.notation);
        EXPECT_EQ(s->vuMeterView->frame(), c.vu);
        ASSERT_TRUE(s->InputGainButton);
        EXPECT_EQ(s->InputGainButton->frame(), c.gain);
        ASSERT_TRUE(s->backgroundImageView->image());
        EXPECT_EQ(s->backgroundImageView->image()->name(), c.background);
        EXPECT_EQ(s->backgroundImageView->frame(), ui::mainScreenBounds());
        EXPECT_EQ(s->dudirModeButton->frame(), s->sl->dudirModeButtonRect);
        EXPECT_EQ(s->preferredStatusBarStyle(), 1);
        window().setRootViewController(ui::ViewController::create<ui::ViewController>());
        turn();
    }
    // Without a settable gain there is no toggle.
    services_->settable = false;
    auto s = show();
    EXPECT_FALSE(s->InputGainButton);
    EXPECT_EQ(s->view()->subviews().back()->name(), "advanced.needle");
}

TEST_F(AdvancedScreen, AppearanceFillsThePanelAndTheTargetPitches) {
    auto s = show();
    EXPECT_EQ(s->advModeModeView->bottomRightLabel->text(), "All Instruments");
    EXPECT_EQ(s->advModeModeView->topLeftLabel->text(), "Equal Temperament");
    EXPECT_EQ(s->advModeModeView->topRightLabel->text(), "440.000");
    EXPECT_TRUE(s->tnv->targetPitchesLabel->isHidden());

    // Choices changed while the screen was away are read when it appears again.
    window().setRootViewController(ui::ViewController::create<ui::ViewController>());
    turn();
    model().updateUserChoicesWithTuningID(3);  // the standard guitar tuning
    model().updateUserChoicesWithCalibration(442.0);
    window().setRootViewController(s);
    turn();
    EXPECT_FALSE(s->tnv->targetPitchesLabel->isHidden());
    EXPECT_EQ(s->tnv->targetPitchesLabel->text(), "E2 A2 D3 G3 B3 E4");
    EXPECT_EQ(s->advModeModeView->topRightLabel->text(), "442.000");
    EXPECT_FALSE(s->advModeModeView->stringLabel3->isHidden());
    EXPECT_EQ(s->userChoices.tuningID, 3);

    // A temperament whose row is gone shows an empty name rather than an invented one.
    window().setRootViewController(ui::ViewController::create<ui::ViewController>());
    turn();
    model().updateUserChoicesWithTemperamentID(987654);
    window().setRootViewController(s);
    turn();
    EXPECT_EQ(s->advModeModeView->topLeftLabel->text(), "");
}

// The target-pitch strip lies inside the needle view on every device: never over the staff or the
// level meter beside it, its text whole inside it. A 12-string guitar, and a 7-string tuned down a
// half step in sharps, ran over the staff (and the 12-string over the meter on an iPad).
TEST_F(AdvancedScreen, TargetPitchStripStaysInsideTheNeedleView) {
    ASSERT_EQ(model().getTuningByTuningID(26).targetPitches.value_or(""),
              "E3 E2 A3 A2 D4 D3 G4 G3 B3 B3 E4 E4");
    ASSERT_EQ(model().getTuningByTuningID(24).targetPitches.value_or(""), "B1 E2 A2 D3 G3 B3 E4");
    struct Setting {
        std::int64_t tuning, notation, transposition;
    } settings[] = {
        {26, 0, 12},  // 12-string guitar, Standard
        {24, 1, 13},  // 7-string guitar, All Sharps, tuned down a half step: A♯1 D♯2 G♯2 …
    };
    for (const char* device : {"iphone35", "iphone", "ipad"}) {
        for (const auto& c : settings) {
            SCOPED_TRACE(testing::Message() << device << ", tuning " << c.tuning);
            ui::ScopedDevice scoped(*ui::DeviceConfig::preset(device));
            window_.reset();
            model().updateUserChoicesWithTuningID(c.tuning);
            model().updateUserChoicesWithNotation(c.notation);
            model().updateUserChoicesWithTranspositionID(c.transposition);
            auto s = show();
            const ui::Label& strip = *s->tnv->targetPitchesLabel;
            ASSERT_FALSE(strip.isHidden());
            const Rect r(strip.convertPointTo({0, 0}, s->view().get()), strip.bounds().size);
            const Rect needle = s->tnv->frame();
            EXPECT_TRUE(r.minX() >= needle.minX() && r.maxX() <= needle.maxX() && r.minY() >= needle.minY() &&
                        r.maxY() <= needle.maxY())
                << toString(r) << " outside the needle view " << toString(needle);
            EXPECT_TRUE(r.intersection(s->notationView->frame()).isEmpty())
                << toString(r) << " over the staff";
            EXPECT_TRUE(r.intersection(s->vuMeterView->frame()).isEmpty())
                << toString(r) << " over the meter";
            EXPECT_LE(ui::textWidth(strip.text(), strip.font()), strip.bounds().width() - 10);
            window().setRootViewController(ui::ViewController::create<ui::ViewController>());
            turn();
        }
    }
}
