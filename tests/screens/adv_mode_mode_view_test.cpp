// The information panel over the shipped catalogue: temperament, calibration, tuning and
// transposition texts, and which labels show in string mode.
#include "screens/adv_mode_mode_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dudir/data_model.h"
#include "platform/ui/device.h"
#include "tests/screens/catalogue_path.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using ui::DeviceConfig;
using ui::Rect;
using ui::ScopedDevice;

namespace {

using screentest::catalogue;

// Gives each test a fresh model over the built catalogue. The helpers look up IDs by property
// instead of fixing them in the tests, and return -1 when nothing matches, so callers check the
// sign before use.
class InfoPanel : public testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(catalogue())) DUDIR_MISSING() << "no built catalogue at " << catalogue();
        model_ = std::make_unique<DataModel>(catalogue());
    }
    // A tuning with a string-instrument view, and one without (a wind instrument).
    std::int64_t stringTuning() {
        // Tries IDs 1 to 399 in order and takes the first that has an instrument view; gaps in the
        // numbering are simply passed over.
        for (std::int64_t id = 1; id < 400; ++id)
            if (model_->getViewInstrumentTuningByTuningID(id)) return id;
        return -1;
    }
    // A wind instrument in a flat key (a B♭ clarinet or trumpet).
    std::int64_t windTuning() {
        auto winds = model_->getWindInstrumentTunings();
        // Both conditions are needed: no instrument view, and the key stored in plain ASCII as
        // "Bb". A tuning without options compares as an empty string and so never matches.
        for (const auto& t : winds)
            if (!model_->getViewInstrumentTuningByTuningID(t.tuningID) && t.options.value_or("") == "Bb")
                return t.tuningID;
        return -1;
    }
    std::int64_t transpositionWith(std::int64_t halfSteps) {
        for (const auto& t : model_->getTranspositions())
            if (t.transpositionHalfSteps == halfSteps) return t.transpositionID;
        return -1;
    }
    std::unique_ptr<DataModel> model_;
};

}  // namespace

// A positive shift carries an explicit plus sign, a negative one keeps its minus, and zero reads
// "off" rather than "+0".
TEST(InfoPanelText, Transposition) {
    EXPECT_EQ(AdvModeModeView::transpositionText(0), "Trans: off");
    EXPECT_EQ(AdvModeModeView::transpositionText(3), "Trans: +3");
    EXPECT_EQ(AdvModeModeView::transpositionText(1), "Trans: +1");
    EXPECT_EQ(AdvModeModeView::transpositionText(-2), "Trans: -2");
}

TEST(InfoPanelLayout, LabelsForPadAndPhone) {
    {
        // The inner block ends this device's scope before the phone is set up, so each view is
        // built and checked under its own preset.
        ScopedDevice d(*DeviceConfig::preset("ipad"));
        AdvModeModeView v(Rect(0, 0, 600, 90));
        EXPECT_EQ(v.topLeftLabel->frame(), Rect(8, 0, 380, 40));
        EXPECT_EQ(v.topRightLabel->frame(), Rect(294, 0, 282, 40));
        // The left edge is 600 - 162 = 438, and with a width of 152 the label ends at 590, 10
        // points short of the panel's right edge.
        EXPECT_EQ(v.stringLabel4->frame(), Rect(600 - 162, 42, 152, 40));
        EXPECT_EQ(v.topLeftLabel->font().size(), 32);
        EXPECT_EQ(v.topLeftLabel->font().name(), "HN-light");
    }
    ScopedDevice d(*DeviceConfig::preset("iphone"));
    AdvModeModeView v(Rect(0, 0, 290, 42));
    EXPECT_EQ(v.bottomRightLabel->frame(), Rect(4, 21, 282, 20));
    // This label shares its row and left edge with bottomRightLabel, so the two would overlap if
    // both were visible; the fill tests check which one is hidden.
    EXPECT_EQ(v.stringLabel3->frame(), Rect(4, 21, 200, 20));
    EXPECT_EQ(v.stringLabel4->frame(), Rect(290 - 81, 21, 76, 20));
    EXPECT_EQ(v.topRightLabel->textAlignment(), ui::TextAlignment::Right);
    EXPECT_EQ(v.topLeftLabel->textColor(), ui::Color::rgb255(178, 178, 178));
    EXPECT_EQ(v.topLeftLabel->font().size(), 16);
    EXPECT_TRUE(v.backgroundColor().isClear());
}

TEST_F(InfoPanel, StringTuningShowsNotesAndTransposition) {
    std::int64_t tuning = stringTuning();
    ASSERT_GT(tuning, 0);
    AdvModeModeView panel(Rect(0, 0, 290, 42));
    // The panel gets a raw pointer while the fixture keeps ownership; the model outlives the
    // panel, which is local to the test.
    panel.setDataModel(model_.get());
    model_->updateUserChoicesWithTuningID(tuning);
    struct Case {
        std::int64_t halfSteps;
        const char* text;
    } cases[] = {{-2, "Trans: -2"}, {3, "Trans: +3"}, {0, "Trans: off"}};
    int covered = 0;
    // One panel is refilled for every case, so text left over from the previous transposition
    // would fail the comparison.
    for (const auto& c : cases) {
        std::int64_t id = transpositionWith(c.halfSteps);
        if (id < 0) continue;  // the catalogue may lack one; the text rule is tested above
        ++covered;
        model_->updateUserChoicesWithTranspositionID(id);
        UserChoices choices = model_->getUserChoices();
        fillAdvModeModeView(panel, *model_, choices);
        EXPECT_EQ(panel.stringLabel4->text(), c.text);
        EXPECT_EQ(panel.stringLabel3->text(), model_->getTuningByTuningID(tuning).options.value_or(""));
        EXPECT_NE(panel.stringLabel3->text(), "string");  // the text handed in is not shown
        EXPECT_TRUE(panel.bottomRightLabel->isHidden());
        EXPECT_FALSE(panel.stringLabel3->isHidden());
        EXPECT_FALSE(panel.stringLabel4->isHidden());
        EXPECT_EQ(panel.userChoices.transpositionID, id);
    }
    // A skipped case lowers the count, so a catalogue lacking any of the three shifts fails here
    // instead of passing with fewer checks.
    EXPECT_EQ(covered, 3);
}

TEST_F(InfoPanel, NoTuningWindTuningTemperamentAndCalibration) {
    AdvModeModeView panel(Rect(0, 0, 290, 42));
    panel.setDataModel(model_.get());
    // With -1 no tuning is selected, and the panel falls back to "All Instruments".
    model_->updateUserChoicesWithTuningID(-1);
    model_->updateUserChoicesWithTemperamentID(1);
    model_->updateUserChoicesWithCalibration(440.0);
    // Set before the fill because the calibration text is expected to follow the locale in force
    // then: "C" gives a decimal point, as in 440.000.
    setenv("LC_ALL", "C", 1);
    fillAdvModeModeView(panel, *model_, model_->getUserChoices());
    EXPECT_EQ(panel.bottomRightLabel->text(), "All Instruments");
    EXPECT_FALSE(panel.bottomRightLabel->isHidden());
    EXPECT_TRUE(panel.stringLabel4->isHidden());
    EXPECT_EQ(panel.topLeftLabel->text(), "Equal Temperament");
    EXPECT_EQ(panel.topRightLabel->text(), "440.000");

    std::int64_t wind = windTuning();
    ASSERT_GT(wind, 0);
    model_->updateUserChoicesWithTuningID(wind);
    // Prefers a shift of +3, which a string tuning would show as "Trans: +3", so the hidden label
    // below is down to the wind tuning. ID 12 is used if the catalogue has no such shift.
    model_->updateUserChoicesWithTranspositionID(transpositionWith(3) > 0 ? transpositionWith(3) : 12);
    model_->updateUserChoicesWithCalibration(415.3047);
    // The same panel must now switch to a decimal comma, and 415.3047 rounds to three places as
    // 415,305.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    fillAdvModeModeView(panel, *model_, model_->getUserChoices());
    // The environment belongs to the whole process, so the variable is removed once the text is
    // made, before the checks.
    unsetenv("LC_ALL");
    EXPECT_EQ(panel.bottomRightLabel->text(), "Wind Instrument: B\u266D");  // as the chooser writes the key
    EXPECT_TRUE(panel.stringLabel4->isHidden());  // never a transposition for a wind instrument
    EXPECT_EQ(panel.topRightLabel->text(), "415,305");

    // Another temperament shows its own name.
    for (std::int64_t id = 2; id < 50; ++id) {
        Temperament t = model_->getTemperamentByTemperamentID(id);
        if (!t.name) continue;
        model_->updateUserChoicesWithTemperamentID(id);
        fillAdvModeModeView(panel, *model_, model_->getUserChoices());
        EXPECT_EQ(panel.topLeftLabel->text(), *t.name);
        break;
    }
}
