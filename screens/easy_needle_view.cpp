/*
 * Turns a reading in cents into a needle angle, a dot position, arrow colours and a spelled note
 * name. A valid reading is shown at once; an invalid one schedules the fading of needle, note,
 * arrows and dot for half a second later, each step paired with a test that tells the main loop
 * when running it would change nothing. The disabled update clears and dims without that wait. The
 * last valid cents are kept in one variable for all needle views and decide whether the dot later
 * dims or vanishes.
 */
#include "screens/easy_needle_view.h"

#include <cmath>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/runloop/main_loop.h"
#include "screens/note_spelling.h"
#include "screens/screen_layout.h"

namespace {

// The picture for the running device: a retina iPad, another iPad, an iPhone.
std::shared_ptr<ui::Image> picture(const char* retinaPad, const char* pad, const char* phone) {
    // The retina test has to come first: a retina iPad is an iPad too and would otherwise get the
    // plain iPad picture.
    if (IsRetinaIPad()) return ui::Image::named(retinaPad);
    if (IsIPad()) return ui::Image::named(pad);
    return ui::Image::named(phone);
}

std::shared_ptr<ui::ImageView> imageView(std::shared_ptr<ui::Image> image, const char* name) {
    auto view = ui::View::make<ui::ImageView>(std::move(image));
    view->setName(name);
    return view;
}

// Cents of the latest valid reading, outside the class so that a newly made view carries on with
// it. An invalid reading leaves it unchanged and reads it to choose how the dot fades.
float gRememberedDotCents = 0.0f;

constexpr double kDegreesToRadians = 0.017453292519943295;

}  // namespace

EasyNeedleView::EasyNeedleView(const ui::Rect& frame) : ui::View(frame) {
    doInit();
}

void EasyNeedleView::doInit() {
    addBackgroundsAndNeedle();
    addNoteTopLayer();
    addNoteNameLabel();
    addLeftTriangleImageView();
    addRightTriangleImageView();
}

// A model that was set takes precedence over the shared one. Only a raw pointer is held, so it
// must outlive its use here.
DataModel& EasyNeedleView::model() {
    return model_ ? *model_ : DataModel::shared();
}
FrequencyAndPitch& EasyNeedleView::pitches() {
    return pitches_ ? *pitches_ : FrequencyAndPitch::sharedInstance();
}

float EasyNeedleView::rememberedDotCents() {
    return gRememberedDotCents;
}
void EasyNeedleView::setRememberedDotCents(float cents) {
    gRememberedDotCents = cents;
}

// Builds the layers from back to front, since each addSubview lands on top of the previous ones.
// The needle and dot pictures serve as masks for the lower and upper B backgrounds, so moving or
// fading a mask changes what shows of its background. Background C goes on last and covers them.
void EasyNeedleView::addBackgroundsAndNeedle() {
    const bool pad = IsIPad();
    const ui::Rect full(0, 0, bounds().width(), bounds().height());
    setBackgroundColor(ui::Color::clear());

    bgAImageView = imageView(picture("EasyNeedle_bkg_A-iPad@2x", "EasyNeedle_bkg_A-iPad", "EasyNeedle_bkg_A"),
                             "easyNeedle.backgroundA");
    bgBTopImageView = imageView(
        picture("EasyNeedle_bkg_B_top-iPad@2x", "EasyNeedle_bkg_B_top-iPad", "EasyNeedle_bkg_B_top"),
        "easyNeedle.backgroundBTop");
    bgBBottomImageView = imageView(picture("EasyNeedle_bkg_B_bottom-iPad@2x", "EasyNeedle_bkg_B_bottom-iPad",
                                           "EasyNeedle_bkg_B_bottom@2x"),
                                   "easyNeedle.backgroundBBottom");
    for (const auto& bg : {bgAImageView, bgBTopImageView, bgBBottomImageView}) {
        bg->setFrame(full);
        addSubview(bg);
    }

    // The needle turns about the middle of its lower end: the anchor is set before the frame.
    easyMaskNeedleImageView = imageView(
        picture("EasyMaskNeedle-iPad@2x", "EasyMaskNeedle@2x", "EasyMaskNeedle@2x"), "easyNeedle.needle");
    easyMaskNeedleImageView->setAnchorPoint({0.5, 1.0});
    easyMaskNeedleImageView->setFrame(pad ? ui::Rect(284, 68, 16, 430) : ui::Rect(142, 34, 8, 215));
    addSubview(easyMaskNeedleImageView);
    bgBBottomImageView->setMaskView(easyMaskNeedleImageView);
    easyMaskNeedleImageView->setAlpha(0.4);

    miniDotMaskImageView =
        imageView(picture("EasyMaskLED-iPad@2x", "EasyMaskLED-iPad", "EasyMaskLED@2x"), "easyNeedle.dot");
    miniDotMaskImageView->setFrame(pad ? ui::Rect(282, 42, 20, 26) : ui::Rect(141, 21, 10, 13));
    miniDotMaskImageView->setAlpha(0.4);
    addSubview(miniDotMaskImageView);
    bgBTopImageView->setMaskView(miniDotMaskImageView);

    bgCImageView = imageView(picture("EasyNeedle_bkg_C-iPad@2x", "EasyNeedle_bkg_C-iPad", "EasyNeedle_bkg_C"),
                             "easyNeedle.backgroundC");
    bgCImageView->setFrame(full);
    addSubview(bgCImageView);
}

void EasyNeedleView::addNoteTopLayer() {
    dudirTopLayerImageView = imageView(
        picture("NeedleTopLayer-iPad@2x", "NeedleTopLayer-iPad", "NeedleTopLayer"), "easyNeedle.overlay");
    dudirTopLayerImageView->setFrame(ui::Rect(0, 0, bounds().width(), bounds().height()));
    addSubview(dudirTopLayerImageView);
    // In front of what exists so far; the note label and the arrows are added afterwards and
    // therefore lie above this overlay.
    bringSubviewToFront(dudirTopLayerImageView.get());
}

void EasyNeedleView::addNoteNameLabel() {
    const bool pad = IsIPad();
    noteNameLabel = ui::View::make<ui::Label>(pad ? ui::Rect(232, 294, 120, 68) : ui::Rect(116, 147, 60, 34));
    noteNameLabel->setName("easyNeedle.noteName");
    noteNameLabel->setTextAlignment(ui::TextAlignment::Center);
    noteNameLabel->setText("");
    noteNameLabel->setTextColor(ui::Color::rgb255(244, 244, 244));
    noteNameLabel->setFont(ui::Font("IsbitPro-Regular", pad ? 60 : 30));
    addSubview(noteNameLabel);
}

void EasyNeedleView::placeLeftArrow(ui::ImageView& arrow) const {
    // The arrow takes its picture's own size; without a picture the size is zero and nothing
    // shows.
    const ui::Size size = arrow.image() ? arrow.image()->size() : ui::Size{};
    arrow.setFrame(IsIPad() ? ui::Rect(30, 302, size.width, size.height)
                            : ui::Rect(15, 151, size.width, size.height));
}

void EasyNeedleView::placeRightArrow(ui::ImageView& arrow) const {
    const ui::Size size = arrow.image() ? arrow.image()->size() : ui::Size{};
    const double w = bounds().width();
    // Half a turn makes the left arrow's picture point the other way, so one image serves both
    // sides. The transform and anchor point are set before the frame because the view is
    // positioned relative to them; changing the anchor afterwards would shift it.
    arrow.setTransform(ui::AffineTransform::rotation(M_PI));
    arrow.setAnchorPoint({0, 0.5});
    arrow.setFrame(IsIPad() ? ui::Rect(w - 30, 302, size.width, size.height)
                            : ui::Rect(w - 15, 151, size.width, size.height));
}

void EasyNeedleView::addLeftTriangleImageView() {
    leftTriangleImageView =
        imageView(picture("Arrow_blue-iPad@2x", "Arrow_blue-iPad", "Arrow_blue@2x"), "easyNeedle.leftArrow");
    placeLeftArrow(*leftTriangleImageView);
    addSubview(leftTriangleImageView);
}

void EasyNeedleView::addRightTriangleImageView() {
    rightTriangleImageView =
        imageView(picture("Arrow_blue-iPad@2x", "Arrow_blue-iPad", "Arrow_blue@2x"), "easyNeedle.rightArrow");
    placeRightArrow(*rightTriangleImageView);
    addSubview(rightTriangleImageView);
}

void EasyNeedleView::viewWillAppear() {
    // These choices are kept until the next appearance; updateUIForPitch takes the tuning and the
    // notation from this copy.
    userChoices = model().getUserChoices();
}

// Maps cents to one of six sizes of deflection and gives it the sign of the reading. The limits
// are exclusive: 6 cents gives 0 degrees and 6.5 gives 8, while -25 passes the limit of 20 and
// gives -24. Anything beyond 40 cents stays at 40 degrees, and a value that is not a number
// centres the needle.
int EasyNeedleView::angleForCents(float cents) {
    if (std::isnan(cents)) return 0;
    const float a = std::fabs(cents);
    int degrees = 0;
    if (a > 40)
        degrees = 40;
    else if (a > 30)
        degrees = 32;
    else if (a > 20)
        degrees = 24;
    else if (a > 10)
        degrees = 16;
    else if (a > 6)
        degrees = 8;
    return cents > 0 ? degrees : -degrees;
}

void EasyNeedleView::rotateNeedleToAngle(float degrees) {
    // The rotation replaces the previous transform instead of adding to it, so the angle is
    // measured from upright each time, about the anchor at the needle's lower end.
    easyMaskNeedleImageView->setTransform(
        ui::AffineTransform::rotation(static_cast<double>(degrees) * kDegreesToRadians));
}

void EasyNeedleView::fadeInOutNeedle(bool in) {
    easyMaskNeedleImageView->setAlpha(in ? 1.0 : 0.4);
}
void EasyNeedleView::fadeOutNeedle() {
    easyMaskNeedleImageView->setAlpha(0.4);
}
void EasyNeedleView::clearNoteNameLabel() {
    noteNameLabel->setText("");
}

void EasyNeedleView::removeTriangles() {
    // Arrows leave the panel but stay in their slots, which is why trianglesGone looks at the
    // superview and not just at the pointer. A slot is empty until its arrow is first shown.
    for (auto* arrow : {&flatTriangeView, &sharpTriangeView, &inTuneLeftTriangeView, &inTuneRightTriangeView})
        if (*arrow) (*arrow)->removeFromSuperview();
}

void EasyNeedleView::showSharpFlatTriangleWithCents(float cents, bool isValid) {
    // The old arrows go first, even for an invalid reading, because the slots are overwritten
    // below and an arrow dropped from its slot could no longer be removed. The blue arrows are
    // separate views and stay underneath.
    removeTriangles();
    if (!isValid) return;
    auto red = [] { return picture("Arrow_red-iPad@2x", "Arrow_red-iPad", "Arrow_red@2x"); };
    auto green = [] { return picture("Arrow_green-iPad@2x", "Arrow_green-iPad", "Arrow_green"); };
    if (cents > 6) {
        sharpTriangeView = imageView(red(), "easyNeedle.sharpArrow");
        placeRightArrow(*sharpTriangeView);
        addSubview(sharpTriangeView);
    } else if (cents < -6) {
        flatTriangeView = imageView(red(), "easyNeedle.flatArrow");
        placeLeftArrow(*flatTriangeView);
        addSubview(flatTriangeView);
    } else {
        // Within ±6 cents (and for a value that is not a number): the green pair.
        sharpTriangeView = imageView(green(), "easyNeedle.sharpArrow");
        placeRightArrow(*sharpTriangeView);
        addSubview(sharpTriangeView);
        flatTriangeView = imageView(green(), "easyNeedle.flatArrow");
        placeLeftArrow(*flatTriangeView);
        addSubview(flatTriangeView);
    }
}

// Five bands, 10 points apart, with 141 as the centre, the x the dot is created at. Each band
// excludes its lower limit and includes its upper one: 2 cents is still 141, 2.5 gives 151, and on
// an iPad 302. Outside the bands there is no position.
std::optional<double> EasyNeedleView::dotXForCents(float cents, bool pad) {
    double x;
    if (cents > -6 && cents <= -4)
        x = 121;
    else if (cents > -4 && cents <= -2)
        x = 131;
    else if (cents > -2 && cents <= 2)
        x = 141;
    else if (cents > 2 && cents <= 4)
        x = 151;
    else if (cents > 4 && cents <= 6)
        x = 161;
    else
        return std::nullopt;
    return pad ? 2 * x : x;
}

void EasyNeedleView::showMiniDotForPitch(float, float cents, bool isValid, const std::string&) {
    if (isValid) {
        // Stored before the range check, so that an off-scale reading is remembered too. After a
        // valid 12 cents the dot is hidden, and a following invalid reading hides it again instead
        // of bringing it back dimmed.
        gRememberedDotCents = cents;
        if (cents > 6 || cents < -6) {
            miniDotMaskImageView->setAlpha(0.0);
            return;
        }
        const bool pad = IsIPad();
        if (auto x = dotXForCents(cents, pad)) {
            miniDotMaskImageView->setAlpha(1.0);
            miniDotMaskImageView->setFrame(pad ? ui::Rect(*x, 42, 20, 26) : ui::Rect(*x, 21, 10, 13));
        } else {
            // Exactly -6 cents, or not a number: the dot stays where it is, dimmed.
            miniDotMaskImageView->setAlpha(0.4);
        }
        return;
    }
    // The cents passed with an invalid reading are ignored; the last valid ones decide. With 3
    // remembered the dot dims to 0.4, with 12 it goes to 0.
    if (gRememberedDotCents > 6 || gRememberedDotCents < -6)
        after(0.5, &EasyNeedleView::fadeOutMiniDots, &EasyNeedleView::miniDotsOut);
    else
        after(0.5, &EasyNeedleView::fadeMiniDotsToLowerAlpha, &EasyNeedleView::miniDotsLow);
}

void EasyNeedleView::fadeOutMiniDots() {
    miniDotMaskImageView->setAlpha(0.0);
}
void EasyNeedleView::fadeMiniDotsToLowerAlpha() {
    miniDotMaskImageView->setAlpha(0.4);
}

// Queues a step on the main loop together with a test that says whether the step would change
// nothing when its time comes. The two must agree: a test that is true too early would let the
// loop pass over a needed change.
void EasyNeedleView::after(double seconds, void (EasyNeedleView::*step)(), bool (EasyNeedleView::*idle)() const) {
    // The call holds the view until it has run, and is never cancelled.
    auto self = std::static_pointer_cast<EasyNeedleView>(weak_from_this().lock());
    // Empty when no shared pointer owns the view, as during its constructor; then nothing is
    // queued.
    if (!self) return;
    const EasyNeedleView* view = self.get();  // kept alive by the call itself
    platform::MainLoop::main().postAfterUnlessIdle(
        platform::secondsToNanos(seconds), [self, step] { ((*self).*step)(); },
        [view, idle] { return (view->*idle)(); });
}

namespace {
// Setting `alpha` changes nothing: the view shows it already and no animation runs.
bool showsAlpha(const ui::View& view, double alpha) {
    // A running animation counts as a change even if the alpha already matches, since setting the
    // value could still affect it.
    return !view.hasAnimations() && view.alpha() == alpha;
}
}  // namespace

bool EasyNeedleView::needleFaded() const {
    // Must name the same alpha that fadeOutNeedle sets; change both together.
    return showsAlpha(*easyMaskNeedleImageView, 0.4);
}
bool EasyNeedleView::noteNameClear() const {
    return noteNameLabel->text().empty();
}
bool EasyNeedleView::trianglesGone() const {
    // Checks the same four slots that removeTriangles empties from the panel.
    for (const auto* arrow : {&flatTriangeView, &sharpTriangeView, &inTuneLeftTriangeView, &inTuneRightTriangeView})
        if (*arrow && (*arrow)->superview()) return false;
    return true;
}
bool EasyNeedleView::miniDotsOut() const {
    return showsAlpha(*miniDotMaskImageView, 0.0);
}
bool EasyNeedleView::miniDotsLow() const {
    return showsAlpha(*miniDotMaskImageView, 0.4);
}

void EasyNeedleView::updateUIForPitch(float frequency, float cents, bool isValid,
                                      const std::string& noteName) {
    // Read on each update because whether the tuning has an instrument view affects the notation
    // chosen below.
    vwInstTune = model().getViewInstrumentTuningByTuningID(userChoices.tuningID);
    if (isValid) {
        rotateNeedleToAngle(static_cast<float>(angleForCents(cents)));
        const std::int64_t notation = note_spelling::effectiveNotation(userChoices, vwInstTune.has_value());
        const std::string spelled = note_spelling::spellNote(noteName, notation);
        fadeInOutNeedle(true);
        noteNameLabel->setText(note_spelling::displayNote(noteName, notation));
        showSharpFlatTriangleWithCents(cents, true);
        showMiniDotForPitch(frequency, cents, true, spelled);
        return;
    }
    // The needle keeps its angle; the rest goes 0.5 s from now (a later result does not stop it).
    after(0.5, &EasyNeedleView::fadeOutNeedle, &EasyNeedleView::needleFaded);
    after(0.5, &EasyNeedleView::clearNoteNameLabel, &EasyNeedleView::noteNameClear);
    after(0.5, &EasyNeedleView::removeTriangles, &EasyNeedleView::trianglesGone);
    // Not wrapped in a delay here, as showMiniDotForPitch schedules its own half second for an
    // invalid reading.
    showMiniDotForPitch(frequency, cents, false, noteName);
}

void EasyNeedleView::update_DISABLED_UIForPitch(float frequency, float cents, bool isValid,
                                                const std::string& noteName) {
    fadeOutNeedle();
    clearNoteNameLabel();
    removeTriangles();
    showMiniDotForPitch(frequency, cents, isValid, noteName);
    // Comes after showMiniDotForPitch so that it has the last word for now: a valid reading within
    // 6 cents has just set the dot to full alpha, and this dims it to 0.4. Here the cents passed
    // in decide, not the remembered ones, and a value that is not a number counts as in range.
    if (cents > 6 || cents < -6)
        fadeOutMiniDots();
    else
        fadeMiniDotsToLowerAlpha();
}
