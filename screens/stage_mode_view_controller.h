#pragma once
// StageModeViewController: the full-screen tuner for the stage. One large note name, a long needle
// pivoting below the screen's lower edge (cents × 0.8 degrees, no cap), big cents and frequency
// readouts, the calibration, and arrows that say sharp (red, right), flat (red, left) or in tune
// (both green, within ±2 cents).
//
// It serves dudirMode 2 (dark) and 4 (bright); start-up also shows it for other modes. Each element
// tests the mode in its own way, so a mode other than 2 and 4 mixes the looks: background and top
// layer are bright only for 4, needle, toolbar and label colours dark only for 2, the status bar is
// light unless 4, and the input-gain toggle shows only for 2 and 4.
//
// An invalid result leaves the needle where it is, fades it to 0.3 after 0.5 s, and clears the
// arrows, the note name, the cents and the frequency 0.5 s later (these clears are not cancelled by
// a later result).
#include <memory>
#include <string>

#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "screens/tuner_screen.h"

class StageModeViewController : public TunerScreen {
  public:
    StageModeViewController();
    const char* className() const override { return "StageModeViewController"; }
    void init() override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    int preferredStatusBarStyle() const override;
    bool prefersStatusBarHidden() const override { return false; }

    void updateUIWithFrequency(float frequency, const std::string& pitch, float cents, bool valid) override;
    void moveNeedleToCentsVal(float cents, bool valid);
    void rotateNeedleToAngle(float degrees);
    void fadeInOrOut(bool valid);
    void showSharpFlatTriangleWithCents(float cents, bool valid);
    void removeSharpFlatTriangles();
    void updateNoteNameLabel(const std::string& text);
    void updateCents(float cents, bool valid);
    void updateFreq(float frequency, bool valid);
    void clearNoteNameLabel() { noteNameLabel->setText(""); }
    void clearCentsLabel() { centsLabel->setText(""); }
    void clearFreqLabel() { freqLabel->setText(""); }
    void clearCalibrationLabel() { calibrationLabel->setText(""); }
    void updateCalibrationLabel(const std::string& text) { calibrationLabel->setText(text); }
    void didTapEasyHelpButton() {}

    // The cents text: "+%i" above 0, else "%i", of the cents truncated to an integer.
    static std::string centsText(float cents);
    // The frequency text: one decimal, with the locale's decimal separator (the calibration readout's).
    static std::string frequencyText(float frequency,
                                     const ui::NumberFormatter& formatter = ui::NumberFormatter(6, "C"));
    // A copy of the picture with a transparent one-point border around it (2 points larger).
    static std::shared_ptr<ui::Image> transparentBorderImageOutside(const std::shared_ptr<ui::Image>& image);

    std::shared_ptr<ui::Label> noteNameLabel, centsLabel, freqLabel, calibrationLabel;
    std::shared_ptr<ui::ImageView> stageNeedleView;
    std::shared_ptr<ui::ImageView> flatTriangeView, sharpTriangeView;
    std::shared_ptr<ui::ImageView> inTuneLeftTriangeView, inTuneRightTriangeView;
    std::shared_ptr<ui::ImageView> topLayerImageView;

  protected:
    bool inputGainAllowed() const override;
    std::string inputGainLook() const override;
    ui::Rect inputGainButtonFrame() const override;
    ui::View* inputMessageAnchor() override;

  private:
    void doInit();
    void addUIButtons();
    // Runs `fn` on this screen 0.5 s from now (the screen is kept until then).
    // While `idle` says the step would change nothing, the loop does not wake for it.
    void later(void (StageModeViewController::*fn)(), bool (StageModeViewController::*idle)() const);
    bool trianglesGone() const;
    bool noteNameClear() const { return noteNameLabel->text().empty(); }
    bool centsClear() const { return centsLabel->text().empty(); }
    bool freqClear() const { return freqLabel->text().empty(); }
    std::int64_t mode() const { return userChoices.dudirMode; }
};
