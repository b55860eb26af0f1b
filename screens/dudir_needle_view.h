#pragma once
// DudirNeedleView: the calibrated needle meter of the Advanced screen. A dial with a needle that turns
// 0.8° per cent of error up to ±50 cents (±40°), the note name, the frequency with one decimal, the
// error in whole cents, red or green arrows for sharp, flat and in tune, and a toggle that shows the
// chosen tuning's target pitches in a strip at the top. The strip always lies inside the view: many
// or long note names take a smaller font, or two rows.
//
// The screen calls updateNeedleWithFrequency once per measurement: a valid result turns the needle
// and fills the readouts; an invalid one leaves the needle where it is, fades it to half opacity and
// clears the readouts and arrows half a second later (the delayed clears are never cancelled).
//
// Positions are in iPhone points; on iPad every position is doubled.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dudir/catalogue_records.h"
#include "platform/ui/control.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/text_services.h"
#include "platform/ui/view.h"

class DataModel;
class FrequencyAndPitch;

class DudirNeedleView : public ui::View {
  public:
    // Builds the dial, needle, readouts, arrows, calibration table and target-pitches toggle.
    explicit DudirNeedleView(const ui::Rect& frame);
    const char* className() const override { return "DudirNeedleView"; }

    // The screen's appearance: re-reads the choices and shows the target pitches when a tuning with
    // a string-instrument view is chosen, hides them otherwise.
    void viewWillAppear();

    // One result: frequency (Hz), note text as the pitch table spells it ("C#4"), rounded cents, valid.
    void updateNeedleWithFrequency(float frequency, const std::string& pitch, float cents, bool valid);
    void rotateNeedleToCents(float cents, bool valid);
    void rotateNeedleToAngle(float degrees);
    void showSharpFlatTriangleWithCents(float cents, bool valid);
    void removeSharpFlatTriangles();
    void clearFreqCentsAndNoteName();

    void targetPitchButtonTap(ui::Control& sender);
    void updateTargetPitchesLabel();

    // A copy of the picture with a one-point transparent border around it (scale 1), so the turned
    // needle's edges stay smooth; and one drawn one point inside its own size.
    static std::shared_ptr<ui::Image> transparentBorderImageOutside(const ui::Image& image);
    static std::shared_ptr<ui::Image> transparentBorderImageInside(const ui::Image& image);

    // The calibration table's angle (degrees) for a cents value (sign kept): |cents| truncated,
    // at most 50, times 0.8.
    float angleForCents(float cents) const;

    // Where the choices and note spellings come from (the shared ones unless set; tests give their own).
    void setDataModel(DataModel* model) { model_ = model; }
    void setNoteTable(FrequencyAndPitch* table) { noteTable_ = table; }

    std::shared_ptr<ui::ImageView> dudirBgImageView, dudirNeedleImageView, dudirTopLayerImageView;
    std::shared_ptr<ui::ImageView> leftTriangleImageView, rightTriangleImageView;
    std::shared_ptr<ui::ImageView> flatTriangeView, sharpTriangeView;
    std::map<int, float> needleCalibrationDict;
    std::shared_ptr<ui::View> noteNameView, frequencyView, centsView;
    std::shared_ptr<ui::Label> noteNameLabel, freqLabelBottom, centsLabelBottom;
    std::shared_ptr<ui::Button> targetPitchesButton;
    std::shared_ptr<ui::Label> targetPitchesLabel;
    // None until the choices are first read (the screen's appearance).
    std::optional<UserChoices> userChoices;
    std::optional<ViewInstrumentTuning> vwInstTune;

  private:
    void doInit();
    void addBackground();
    void addNeedle();
    void addNoteTopLayer();
    void addNoteNameView();
    void addNoteNameLabel();
    void addFrequencyView();
    void addFrequencyLabels();
    void addCentsView();
    void addCentsLabels();
    void addLeftTriangleImageView();
    void addRightTriangleImageView();
    void setUpNeedleCalibration();
    void addTargetPitchesButton();
    void addTargetPitchesLabel();
    // Gives the strip its text, font, rows and frame.
    void layOutTargetPitches(std::string strip);
    static std::string inTwoRows(const std::string& strip);
    // An arrow turned by π about its left edge's middle, its frame at the right-hand arrow place.
    std::shared_ptr<ui::ImageView> makeRightArrow(std::shared_ptr<ui::Image> picture) const;
    std::shared_ptr<ui::ImageView> makeLeftArrow(std::shared_ptr<ui::Image> picture) const;
    // Runs a member on the main loop `seconds` later, keeping the view alive until then.
    // While `idle` says the member would change nothing, the loop does not wake for it.
    void after(double seconds, void (DudirNeedleView::*member)(), bool (DudirNeedleView::*idle)() const);
    bool readoutsClear() const;
    bool trianglesGone() const;

    DataModel& model();
    FrequencyAndPitch& noteTable();
    DataModel* model_ = nullptr;
    FrequencyAndPitch* noteTable_ = nullptr;
    bool pad_ = false;
    // The frequency readout is written with the locale's decimal separator, as the panel's calibration.
    ui::NumberFormatter numberFormatter_{6};
};
