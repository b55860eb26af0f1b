#pragma once
// VUMeterView: the input-level meter of the Advanced screen. A vertical bar with a falling peak,
// drawn by clipping the meter picture, and a sound-pressure readout above it. The screen calls
// updateDB with the tuner's input level whenever more than 0.05 s have passed since the last call.
//
// Bar: the level clamped to -50 … 0 dB maps to 0 … 127 points (254 on iPad, where every position
// doubles), bottom edge at y 246 (492). A level below the held peak shows the peak instead, and the
// peak falls 3 dB per update down to the level. Readout: the mean of the last five raw levels plus
// 102, written every fifth update, empty while the bar was empty.
//
// The peak, the bar height and the readout counter are shared by every meter of the process and kept
// across screens; the readout's five-level average belongs to each meter and starts empty.
#include <memory>

#include "dudir/average_filter.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class VUMeterView : public ui::View {
  public:
    explicit VUMeterView(const ui::Rect& frame);
    ~VUMeterView() override;
    const char* className() const override { return "VUMeterView"; }

    // One meter update with the input level in dB.
    void updateDB(float decibels);
    // The readout's part of an update (called by updateDB before the bar moves).
    void updateUISPLWithSplValue(float decibels);
    static float vuDBToSPLDB(float decibels) { return decibels + 102.0f; }
    void updateSpl(int value);
    void clearSpl();
    // A new picture made from a rectangle (points) of the picture's bitmap.
    static std::shared_ptr<ui::Image> imageByCropping(const ui::Image& image, const ui::Rect& rect);

    // The process-wide state.
    static float peak();
    static float barHeight();
    static int readoutCounter();
    // Back to the start values (-50 dB, 0, 0): tests only; nothing in the application resets them.
    static void resetSharedStateForTesting();

    std::shared_ptr<ui::ImageView> bgImageView;
    std::shared_ptr<ui::Image> peakMeterImage;
    std::shared_ptr<ui::ImageView> peakMeterImageView;
    std::shared_ptr<ui::Label> splLabel;

  private:
    void doInit();
    void addBackground();
    void addPeakMeter();
    void addSplLabel();

    AverageFilter readoutFilter_;
    bool pad_ = false;
};
