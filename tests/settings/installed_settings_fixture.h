#pragma once
// The settings tests with every screen of "Settings & More" installed, as the application starts
// them, and a pitch table of the test's own data model that the screens rebuild.
#include <memory>

#include "dudir/frequency_and_pitch.h"
#include "settings/settings_screens.h"
#include "tests/settings/settings_fixture.h"

namespace settingstest {

class InstalledSettingsTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        if (IsSkipped()) return;
        pitches_ = std::make_unique<FrequencyAndPitch>(model());
        settingsdata::setPitches(pitches_.get());
        settingsscreens::installSettingsScreens();
    }
    void TearDown() override {
        for (auto d : {MoreViewController::Destination::Calibration, MoreViewController::Destination::Temperaments,
                       MoreViewController::Destination::InputSource})
            MoreViewController::setScreenFactory(d, nullptr);
        settingsdata::setPitches(nullptr);
        SettingsTest::TearDown();
        pitches_.reset();
    }

    std::unique_ptr<FrequencyAndPitch> pitches_;
};

}  // namespace settingstest
