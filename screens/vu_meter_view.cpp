#include "screens/vu_meter_view.h"

#include <cmath>
#include <cstdio>

#include "screens/screen_layout.h"

namespace {

// Shared by every meter of the process (main thread only).
struct MeterState {
    float peak = -50.0f;
    float barHeight = 0.0f;
    int counter = 0;
};
MeterState& state() {
    static MeterState s;
    return s;
}

int truncated(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0f) return 2147483647;
    if (value <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<int>(value);
}

}  // namespace

float VUMeterView::peak() {
    return state().peak;
}
float VUMeterView::barHeight() {
    return state().barHeight;
}
int VUMeterView::readoutCounter() {
    return state().counter;
}
void VUMeterView::resetSharedStateForTesting() {
    state() = MeterState{};
}

VUMeterView::VUMeterView(const ui::Rect& frame) : ui::View(frame) {
    pad_ = IsIPad();
    doInit();
}

VUMeterView::~VUMeterView() {
    AverageFilterDestroy(&readoutFilter_);
}

void VUMeterView::doInit() {
    // A meter made again starts its average afresh; the old slots go first.
    if (readoutFilter_.slots) AverageFilterDestroy(&readoutFilter_);
    AverageFilterCreate(&readoutFilter_, 5);
    addBackground();
    addPeakMeter();
    addSplLabel();
}

void VUMeterView::addBackground() {
    setBackgroundColor(ui::Color::clear());
    const char* name =
        IsIPad() ? (IsRetinaIPad() ? "VUBackground-iPad@2x" : "VUBackground-iPad") : "VUBackground";
    bgImageView = ui::View::make<ui::ImageView>(ui::Image::named(name, "png"));
    bgImageView->setFrame(bounds());
    bgImageView->setContentMode(ui::ContentMode::ScaleToFill);
    bgImageView->setName("vu.background");
    addSubview(bgImageView);
    sendSubviewToBack(bgImageView.get());
}

void VUMeterView::addPeakMeter() {
    peakMeterImageView = ui::View::make<ui::ImageView>();
    peakMeterImageView->setName("vu.bar");
    addSubview(peakMeterImageView);
}

void VUMeterView::addSplLabel() {
    splLabel = ui::View::make<ui::Label>(pad_ ? ui::Rect(32, 104, 106, 58) : ui::Rect(16, 52, 53, 29));
    splLabel->setFont(ui::Font("IsbitPro-Light", pad_ ? 56 : 28));
    splLabel->setTextColor(ui::Color::white());
    splLabel->setTextAlignment(ui::TextAlignment::Center);
    splLabel->setText("");
    splLabel->setName("vu.readout");
    addSubview(splLabel);
}

void VUMeterView::updateDB(float level) {
    MeterState& s = state();
    const float previousPeak = s.peak;
    updateUISPLWithSplValue(level);
    // A level that is not a number draws as silence.
    const float l = std::isnan(level) ? -50.0f : level;
    const float c = l < -50.0f ? -50.0f : (l > 0.0f ? 0.0f : l);
    float h;
    if (previousPeak > l) {
        h = previousPeak / 50.0f * 127.0f + 127.0f;
        s.peak = previousPeak - 3.0f;
        if (s.peak < c) s.peak = c;
    } else {
        h = c / 50.0f * 127.0f + 127.0f;
        s.peak = c;
    }
    s.barHeight = h;

    // Only the bar's height changes from update to update: a bar at the same height redraws nothing.
    if (!peakMeterImage) {
        const char* name =
            IsIPad() ? (IsRetinaIPad() ? "VUPeakMeter-iPad@2x" : "VUPeakMeter-iPad") : "VUPeakMeter@2x";
        peakMeterImage = ui::Image::named(name, "png");
        peakMeterImageView->setContentMode(ui::ContentMode::Bottom);
        peakMeterImageView->setClipsToBounds(true);
        peakMeterImageView->setImage(peakMeterImage);
        // From its first update on, the bar is the front-most view of the meter.
        addSubview(peakMeterImageView);
    }
    // The bar grows from a fixed bottom edge (246): its top is worked out from that edge in double
    // precision, so the edge stays exactly where it was and an update repaints only the rows the top
    // crossed.
    const double k = pad_ ? 2 : 1;
    const double bottom = 246 * k, height = double(h) * k;
    peakMeterImageView->setFrame(ui::Rect(45 * k, bottom - height, 19 * k, height));
}

void VUMeterView::updateUISPLWithSplValue(float level) {
    MeterState& s = state();
    s.counter += 1;
    AverageFilterAdd(&readoutFilter_, level);
    const float average = AverageFilterAverage(&readoutFilter_);
    if (s.barHeight <= 0) {
        clearSpl();
        return;
    }
    // Counted on through an empty bar, the counter can be past 5: the next update then writes.
    if (s.counter >= 5) {
        updateSpl(truncated(vuDBToSPLDB(average)));
        s.counter = 0;
    }
}

void VUMeterView::updateSpl(int value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%i", value);
    splLabel->setText(buf);
}

void VUMeterView::clearSpl() {
    splLabel->setText("");
}

std::shared_ptr<ui::Image> VUMeterView::imageByCropping(const ui::Image& image, const ui::Rect& rect) {
    ui::ImageContext ctx(rect.size, image.scale());
    const ui::Size s = image.size();
    ctx.drawImage(image, ui::Rect(-rect.x(), -rect.y(), s.width, s.height));
    return ctx.image(image.name());
}
