/*
 * Extends the base settings fixture with state shared across the screens. Once the base set-up has
 * succeeded, a pitch table is built on the fixture's model, registered with settingsdata, and the
 * screens are installed. Tear-down clears three screen factories and the registered pointer before
 * the base cleans up. A helper compares two window snapshots by placement, size and pixel bytes.
 */
#pragma once
// The settings tests with every screen of "Settings & More" installed, as the application starts
// them, and a pitch table of the test's own data model that the screens rebuild.
#include <cstring>
#include <memory>

#include "dudir/frequency_and_pitch.h"
#include "platform/ui/image.h"
#include "settings/settings_screens.h"
#include "tests/settings/settings_fixture.h"

namespace settingstest {

class InstalledSettingsTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be tested here before its model is used.
        if (IsSkipped() || HasFatalFailure()) return;
        pitches_ = std::make_unique<FrequencyAndPitch>(model());
        settingsdata::setPitches(pitches_.get());
        settingsscreens::installSettingsScreens();
    }
    void TearDown() override {
        for (auto d : {MoreViewController::Destination::Calibration, MoreViewController::Destination::Temperaments,
                       MoreViewController::Destination::InputSource})
            MoreViewController::setScreenFactory(d, nullptr);
        // settingsdata holds a raw pointer to a table this fixture owns, so it is cleared first
        // and the table freed last.
        settingsdata::setPitches(nullptr);
        SettingsTest::TearDown();
        pitches_.reset();
    }

    // Whether two window snapshots hold the same pixels.
    static bool samePixels(const ui::Image& a, const ui::Image& b) {
        cairo_surface_t* sa = a.keptPixels();
        cairo_surface_t* sb = b.keptPixels();
        cairo_surface_flush(sa);
        cairo_surface_flush(sb);
        const int w = cairo_image_surface_get_width(sa), h = cairo_image_surface_get_height(sa);
        if (a.pixelWidth() != b.pixelWidth() || a.pixelHeight() != b.pixelHeight() || a.keptX() != b.keptX() ||
            a.keptY() != b.keptY() || w != cairo_image_surface_get_width(sb) || h != cairo_image_surface_get_height(sb))
            return false;
        const int strideA = cairo_image_surface_get_stride(sa), strideB = cairo_image_surface_get_stride(sb);
        const unsigned char* pa = cairo_image_surface_get_data(sa);
        const unsigned char* pb = cairo_image_surface_get_data(sb);
        // Rows are compared one by one over w * 4 bytes, because the strides may differ and the
        // padding after a row is not image content.
        for (int y = 0; y < h; ++y)
            if (std::memcmp(pa + y * strideA, pb + y * strideB, static_cast<std::size_t>(w) * 4) != 0) return false;
        return true;
    }

    std::unique_ptr<FrequencyAndPitch> pitches_;
};

}  // namespace settingstest
