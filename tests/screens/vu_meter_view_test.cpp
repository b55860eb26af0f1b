// The level meter: the bar with its falling peak, the clamping, the readout written every fifth
// update, the state kept across meters, and the bar's frame on iPhone and iPad.
#include "screens/vu_meter_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/ui/damage.h"
#include "platform/ui/device.h"

using ui::DeviceConfig;
using ui::Rect;
using ui::ScopedDevice;

namespace {

class LevelMeter : public testing::Test {
  protected:
    void SetUp() override { VUMeterView::resetSharedStateForTesting(); }
    void TearDown() override { VUMeterView::resetSharedStateForTesting(); }
    static std::shared_ptr<VUMeterView> make() { return ui::View::make<VUMeterView>(Rect(457, 27, 85, 284)); }
    static float heightFor(float db) { return db / 50.0f * 127.0f + 127.0f; }
};

}  // namespace

TEST_F(LevelMeter, PeakHoldsAndFallsThreeDecibelsAnUpdate) {
    auto v = make();
    v->updateDB(-85.0f);  // silence
    EXPECT_EQ(VUMeterView::barHeight(), 0.0f);
    v->updateDB(0.0f);
    EXPECT_EQ(VUMeterView::barHeight(), 127.0f);  // at once
    EXPECT_EQ(VUMeterView::peak(), 0.0f);
    // A steady -30 dB: the held peak for ten updates (0, -3, ... -27), then the level itself.
    for (int i = 0; i < 14; ++i) {
        v->updateDB(-30.0f);
        EXPECT_FLOAT_EQ(VUMeterView::barHeight(), heightFor(i < 10 ? -3.0f * static_cast<float>(i) : -30.0f))
            << i;
    }
    EXPECT_EQ(VUMeterView::peak(), -30.0f);
    // A louder level takes over at once.
    v->updateDB(-10.0f);
    EXPECT_FLOAT_EQ(VUMeterView::barHeight(), heightFor(-10.0f));
}

TEST_F(LevelMeter, LevelsOutsideTheScaleAreClamped) {
    auto v = make();
    v->updateDB(6.0f);
    EXPECT_EQ(VUMeterView::barHeight(), 127.0f);
    EXPECT_EQ(VUMeterView::peak(), 0.0f);
    // Falling from the top: -60 shows the held peak, then the bar empties 3 dB at a time down to 0.
    float last = 1000;
    for (int i = 0; i < 25; ++i) {
        v->updateDB(-60.0f);
        EXPECT_LE(VUMeterView::barHeight(), last);
        last = VUMeterView::barHeight();
    }
    EXPECT_EQ(last, 0.0f);
    EXPECT_EQ(VUMeterView::peak(), -50.0f);
    v->updateDB(std::nanf(""));
    EXPECT_EQ(VUMeterView::barHeight(), 0.0f);
    EXPECT_EQ(v->peakMeterImageView->frame(), Rect(45, 246, 19, 0));
}

TEST_F(LevelMeter, ReadoutEveryFifthUpdateAndEmptyAfterAnEmptyBar) {
    auto v = make();
    v->updateDB(-70.0f);  // an empty bar
    ASSERT_EQ(VUMeterView::barHeight(), 0.0f);
    VUMeterView::resetSharedStateForTesting();
    auto fresh = make();  // a new meter: its average starts empty, the counter is process-wide

    std::vector<std::string> texts;
    for (float db : {-40.0f, -40.0f, -40.0f, -40.0f, -40.0f}) {
        fresh->updateDB(db);
        texts.push_back(fresh->splLabel->text());
    }
    // The first update still sees the empty bar of before; the fifth writes the mean of five + 102.
    EXPECT_EQ(texts, (std::vector<std::string>{"", "", "", "", "62"}));
    EXPECT_EQ(VUMeterView::readoutCounter(), 0);

    // The number changes only every fifth update.
    for (float db : {-20.0f, -20.0f, -20.0f, -20.0f}) {
        fresh->updateDB(db);
        EXPECT_EQ(fresh->splLabel->text(), "62");
    }
    fresh->updateDB(-20.0f);
    EXPECT_EQ(fresh->splLabel->text(), "82");
    // The truncation of the mean: (-20 x 4 - 31) / 5 + 102 = 79.8 -> 79.
    for (float db : {-20.0f, -20.0f, -20.0f, -20.0f, -31.0f}) fresh->updateDB(db);
    EXPECT_EQ(fresh->splLabel->text(), "79");

    // Through an empty bar the readout is cleared and the counter counts on; the first update after
    // the bar fills again writes at once.
    for (int i = 0; i < 20; ++i) fresh->updateDB(-80.0f);
    EXPECT_EQ(fresh->splLabel->text(), "");
    EXPECT_GT(VUMeterView::readoutCounter(), 5);
    fresh->updateDB(0.0f);
    EXPECT_EQ(fresh->splLabel->text(), "");  // the bar of the previous update was still empty
    fresh->updateDB(0.0f);
    EXPECT_NE(fresh->splLabel->text(), "");
}

TEST_F(LevelMeter, StateIsSharedAcrossMeters) {
    auto first = make();
    first->updateDB(0.0f);
    first.reset();
    auto second = make();
    EXPECT_EQ(VUMeterView::peak(), 0.0f);
    second->updateDB(-50.0f);
    EXPECT_EQ(VUMeterView::barHeight(), 127.0f);  // the peak held by the first meter
}

TEST_F(LevelMeter, BarFrameAndPictures) {
    struct Case {
        const char* device;
        Rect frame;
        double k;
        const char* meter;
        const char* background;
    } cases[] = {
        {"iphone", Rect(457, 27, 85, 284), 1, "VUPeakMeter@2x", "VUBackground"},
        {"iphone35", Rect(391, 27, 85, 284), 1, "VUPeakMeter@2x", "VUBackground"},
        {"ipad", Rect(814, 102, 170, 568), 2, "VUPeakMeter-iPad", "VUBackground-iPad"},
        {"ipad-retina", Rect(814, 102, 170, 568), 2, "VUPeakMeter-iPad@2x", "VUBackground-iPad@2x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        VUMeterView::resetSharedStateForTesting();
        ScopedDevice d(*DeviceConfig::preset(c.device));
        auto v = ui::View::make<VUMeterView>(c.frame);
        EXPECT_EQ(v->bgImageView->frame(), Rect(0, 0, c.frame.width(), c.frame.height()));
        ASSERT_TRUE(v->bgImageView->image());
        EXPECT_EQ(v->bgImageView->image()->name(), c.background);
        EXPECT_EQ(v->splLabel->frame(), Rect(16 * c.k, 52 * c.k, 53 * c.k, 29 * c.k));
        EXPECT_EQ(v->splLabel->font().size(), 28 * c.k);
        v->updateDB(-10.0f);
        const float h = VUMeterView::barHeight();
        EXPECT_FLOAT_EQ(h, heightFor(-10.0f));
        const Rect bar = v->peakMeterImageView->frame();
        EXPECT_EQ(bar.x(), 45 * c.k);
        EXPECT_NEAR(bar.y(), (246 - h) * c.k, 1e-4);
        EXPECT_EQ(bar.width(), 19 * c.k);
        EXPECT_EQ(bar.height(), h * c.k);
        // The bottom edge stays put to the last bits, whatever the height.
        for (float level : {-10.0f, -23.7f, -41.3f, -7.1f}) {
            v->updateDB(level);
            EXPECT_NEAR(v->peakMeterImageView->frame().maxY(), 246 * c.k, 1e-9) << level;
        }
        EXPECT_EQ(v->peakMeterImageView->contentMode(), ui::ContentMode::Bottom);
        EXPECT_TRUE(v->peakMeterImageView->clipsToBounds());
        ASSERT_TRUE(v->peakMeterImage);
        EXPECT_EQ(v->peakMeterImage->name(), c.meter);
        // At 0 dB the bar shows the whole picture: its top at y 119 (238 on iPad).
        v->updateDB(0.0f);
        EXPECT_EQ(v->peakMeterImageView->frame(), Rect(45 * c.k, 119 * c.k, 19 * c.k, 127 * c.k));
        EXPECT_EQ(v->peakMeterImage->size(), (ui::Size{19 * c.k, 127 * c.k}));
        EXPECT_EQ(v->subviews().back(), v->peakMeterImageView);  // kept on top
    }
}

TEST_F(LevelMeter, ASteadyLevelRepaintsOnlyTheRowsTheBarTopCrosses) {
    // A held note wavers by hundredths of a decibel: each update moves the bar's top by a fraction
    // of a pixel, which must not repaint the whole bar (its picture stays where it is).
    for (const char* device : {"iphone", "ipad"}) {
        SCOPED_TRACE(device);
        VUMeterView::resetSharedStateForTesting();
        ScopedDevice d(*DeviceConfig::preset(device));
        const double k = std::string(device) == "ipad" ? 2 : 1;
        auto root = ui::View::make(Rect(0, 0, 1024, 768));
        root->setRecordsDamage(true);
        auto v = ui::View::make<VUMeterView>(Rect(457, 27, 85 * k, 284 * k));
        root->addSubview(v);
        v->updateDB(-12.90f);
        v->updateDB(-12.90f);
        ui::screenDamage().clear();
        for (float level : {-12.93f, -12.91f, -12.94f, -12.88f, -12.90f}) {
            v->updateDB(level);
            if (VUMeterView::readoutCounter() == 0) {
                ui::screenDamage().clear();  // the readout was written: its label repaints too
                continue;
            }
            const double top = 27 + (246 - VUMeterView::barHeight()) * k;
            for (const Rect& r : ui::screenDamage().take(Rect(0, 0, 1024, 768))) {
                EXPECT_LE(r.height(), 4) << level;
                EXPECT_LE(r.minY(), top) << level;
                EXPECT_GE(r.maxY(), top) << level;
            }
        }
    }
}

TEST_F(LevelMeter, CroppingAPicture) {
    ui::ImageContext ctx({10, 10}, 2.0);
    cairo_set_source_rgb(ctx.context(), 1, 0, 0);
    cairo_rectangle(ctx.context(), 5, 5, 5, 5);
    cairo_fill(ctx.context());
    auto image = ctx.image("square");
    auto part = VUMeterView::imageByCropping(*image, Rect(5, 5, 5, 5));
    EXPECT_EQ(part->size(), (ui::Size{5, 5}));
    EXPECT_EQ(part->pixel(0, 0), (ui::Color{1, 0, 0, 1}));
    auto empty = VUMeterView::imageByCropping(*image, Rect(0, 0, 5, 5));
    EXPECT_EQ(empty->pixel(9, 9).a, 0.0);
}
