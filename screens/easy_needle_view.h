#pragma once
// EasyNeedleView: the stepped meter of the Easy screen. The needle jumps between eleven positions
// (0° and 8°, 16°, 24°, 32°, 40° either way), a small dot moves in 2-cent bands within ±6 cents, a
// red arrow points to the side the note is off towards (a green pair says "in tune") and a label
// shows the note name with ♯ and ♭.
//
// Layers, back to front: backgrounds A, B top and B bottom; the needle (the mask of B bottom, so B
// bottom shows only through the needle's shape); the dot (the mask of B top); background C; the
// overlay; the note label; the two static blue arrows; the coloured arrows of the latest result.
// Nothing animates: every change is immediate, and fading is done by calls delayed on the main loop.
//
// Main thread only. Make it with ui::View::make<EasyNeedleView>(frame): the delayed calls hold the
// view the way the platform's delayed calls held their target.
#include <memory>
#include <optional>
#include <string>

#include "dudir/catalogue_records.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class DataModel;
class FrequencyAndPitch;

class EasyNeedleView : public ui::View {
  public:
    // Builds the layers (doInit) for the view's frame.
    explicit EasyNeedleView(const ui::Rect& frame);
    const char* className() const override { return "EasyNeedleView"; }

    // Re-reads the user's choices (the screen calls it whenever it appears).
    void viewWillAppear();

    // Shows one result: frequency in Hz, cents, whether it is valid, the note as the pitch table
    // spells it ("C#4").
    void updateUIForPitch(float frequency, float cents, bool isValid, const std::string& noteName);
    // The dimmed display while a reference tone plays (called on every timer tick then).
    void update_DISABLED_UIForPitch(float frequency, float cents, bool isValid, const std::string& noteName);

    // The needle's step in degrees for a number of cents (sign of the cents; 0 for not a number).
    static int angleForCents(float cents);
    void rotateNeedleToAngle(float degrees);
    void fadeInOutNeedle(bool in);  // needle alpha 1.0 / 0.4
    void fadeOutNeedle();           // needle alpha 0.4
    void clearNoteNameLabel();
    void showSharpFlatTriangleWithCents(float cents, bool isValid);
    void removeTriangles();
    void showMiniDotForPitch(float frequency, float cents, bool isValid, const std::string& noteName);
    void fadeOutMiniDots();           // dot alpha 0
    void fadeMiniDotsToLowerAlpha();  // dot alpha 0.4

    // The cents of the last valid result given to the dot (process-wide, 0 at start).
    static float rememberedDotCents();
    static void setRememberedDotCents(float cents);

    // The dot's x for cents within ±6 (none for exactly -6, not a number, or outside ±6).
    static std::optional<double> dotXForCents(float cents, bool pad);

    // The data model and note table read (the shared ones unless set; tests give their own).
    void setDataModel(DataModel* model) { model_ = model; }
    void setPitchTable(FrequencyAndPitch* pitches) { pitches_ = pitches; }

    std::shared_ptr<ui::ImageView> bgAImageView, bgBTopImageView, bgBBottomImageView, bgCImageView;
    std::shared_ptr<ui::ImageView> dudirTopLayerImageView;
    std::shared_ptr<ui::ImageView> easyMaskNeedleImageView;
    std::shared_ptr<ui::ImageView> miniDotMaskImageView;
    std::shared_ptr<ui::Label> noteNameLabel;
    std::shared_ptr<ui::ImageView> leftTriangleImageView, rightTriangleImageView;
    std::shared_ptr<ui::ImageView> flatTriangeView, sharpTriangeView;
    std::shared_ptr<ui::ImageView> inTuneLeftTriangeView, inTuneRightTriangeView;  // never filled
    UserChoices userChoices;
    std::optional<ViewInstrumentTuning> vwInstTune;

  private:
    void doInit();
    void addBackgroundsAndNeedle();
    void addNoteTopLayer();
    void addNoteNameLabel();
    void addLeftTriangleImageView();
    void addRightTriangleImageView();
    // Places an arrow picture on the flat (left) or sharp (right, turned by π) side.
    void placeLeftArrow(ui::ImageView& arrow) const;
    void placeRightArrow(ui::ImageView& arrow) const;
    // Runs `step` on this view 0.5 s from now.
    // While `idle` says the step would change nothing, the loop does not wake for it.
    void after(double seconds, void (EasyNeedleView::*step)(), bool (EasyNeedleView::*idle)() const);
    bool needleFaded() const;
    bool noteNameClear() const;
    bool trianglesGone() const;
    bool miniDotsOut() const;
    bool miniDotsLow() const;
    DataModel& model();
    FrequencyAndPitch& pitches();

    DataModel* model_ = nullptr;
    FrequencyAndPitch* pitches_ = nullptr;
};
