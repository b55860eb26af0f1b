/*
 * Shows tuning results on the stage screen, in a dark or a bright look chosen by mode(). The views
 * are built once during init, coloured when the screen is about to appear, and fed between
 * startTuning and stopTuning. Each result enters through updateUIWithFrequency: a valid one moves
 * the needle and rewrites arrows and readouts at once, while an invalid one starts a fade and
 * schedules the clearing half a second later. Every scheduled clearing is paired with a test that
 * tells whether there is still something to clear.
 */
#include "screens/stage_mode_view_controller.h"

#include <cmath>
#include <cstdio>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/ui/animation.h"
#include "platform/ui/image.h"

namespace {

constexpr double kClearDelay = 0.5;
// A deviation of 50 cents leans the needle by 40 degrees.
constexpr double kDegreesPerCent = 0.8;
constexpr double kFadedAlpha = 0.3;

ui::Color rgb(double r, double g, double b) {
    return ui::Color::rgb255(r, g, b);
}

std::shared_ptr<ui::Label> makeLabel(const ui::Rect& frame, ui::TextAlignment alignment, const char* font,
                                     double size, const char* name) {
    auto l = ui::View::make<ui::Label>(frame);
    l->setTextAlignment(alignment);
    l->setFont(ui::Font(font, size));
    l->setBackgroundColor(ui::Color::clear());
    l->setName(name);
    return l;
}

}  // namespace

StageModeViewController::StageModeViewController() = default;

void StageModeViewController::init() {
    // The base comes first because it takes the screen rectangle from which doInit places the
    // views.
    TunerScreen::init();
    doInit();
}

// Returns the picture with one transparent unit on each side, so 50 by 674 becomes 52 by 676. The
// needle is shown rotated, and with the margin its slanted edges blend into transparent pixels
// instead of being cut off in steps. A missing picture is passed on as null.
std::shared_ptr<ui::Image> StageModeViewController::transparentBorderImageOutside(
    const std::shared_ptr<ui::Image>& image) {
    if (!image) return nullptr;
    ui::Size s = image->size();
    ui::ImageContext ctx({s.width + 2, s.height + 2}, 1.0);
    ctx.drawImage(*image, {1, 1, s.width, s.height});
    return ctx.image(image->name());
}

void StageModeViewController::viewDidLoad() {
    TunerScreen::viewDidLoad();
    setNeedsStatusBarAppearanceUpdate();
}

// The order of adding is the order of stacking: the needle lies under the top layer, and the
// labels lie above both. The labels get no text here; the calibration and all text colours follow
// in viewWillAppear.
void StageModeViewController::doInit() {
    userChoices = model().getUserChoices();
    sl = std::make_shared<ScreenLayout>();
    view()->setFrame(rootVCFrameSize());
    const bool pad = IsIPad();
    const bool is35 = !pad && IsRetina35InchIPhone();
    const double half = rootVCFrameSize().width() / 2;
    auto& root = *view();

    // 1. Background.
    root.setBackgroundColor(mode() == DudirModeStageBright ? rgb(244, 244, 244) : rgb(33, 47, 56));

    // 2. The needle, pivoting about its bottom end below the screen.
    std::string needleName = mode() == DudirModeStage ? "StageNeedle" : "StageNeedle_bright";
    // The device suffix follows the look here ("StageNeedle_bright-iPad"), whereas the top layer's
    // name has the look last ("StageTopLayer-iPad_bright"). The names must match the pictures in
    // the bundle.
    if (pad) needleName += "-iPad";
    stageNeedleView =
        ui::View::make<ui::ImageView>(transparentBorderImageOutside(ui::Image::named(needleName)));
    stageNeedleView->setFrame(pad ? ui::Rect(half - 25, 573, 50, 674)
                                  : ui::Rect(half - 12.5, 262.5, 25, 337));
    // The middle of the bottom edge is the pivot, so a rotation swings the tip while the lower end
    // stays in place.
    stageNeedleView->setAnchorPoint({0.5, 1.0});
    stageNeedleView->setName("stage.needle");
    root.addSubview(stageNeedleView);

    // 3. The top layer over the whole screen.
    std::string top = pad ? (IsRetinaIPad() ? "StageTopLayer-iPad" : "StageTopLayer-oldiPad")
                          : (is35 ? "StageTopLayer35" : "StageTopLayer4");
    if (mode() == DudirModeStageBright) top += "_bright";
    topLayerImageView = ui::View::make<ui::ImageView>(ui::Image::named(top));
    topLayerImageView->setFrame(pad    ? ui::Rect(0, 0, 1024, 768)
                                : is35 ? ui::Rect(0, 0, 480, 320)
                                       : ui::Rect(0, 0, 568, 320));
    topLayerImageView->setName("stage.top");
    root.addSubview(topLayerImageView);

    // 4-6. Note name, cents and frequency.
    noteNameLabel = makeLabel(pad ? ui::Rect(half - 158, 438, 316, 170) : ui::Rect(half - 79, 195, 158, 85),
                              ui::TextAlignment::Center, "IsbitPro-Light", pad ? 160 : 80, "stage.note");
    root.addSubview(noteNameLabel);
    // The right edge mirrors the left margin of the frequency: 480 - 371 - 96 and 568 - 459 - 96
    // both leave 13 points, and the pad leaves 58 on either side.
    centsLabel = makeLabel(pad ? ui::Rect(774, 592, 192, 70) : ui::Rect(is35 ? 371 : 459, 272, 96, 35),
                           ui::TextAlignment::Right, "IsbitPro-Thin", pad ? 70 : 35, "stage.cents");
    root.addSubview(centsLabel);
    freqLabel = makeLabel(pad ? ui::Rect(58, 608, 280, 70) : ui::Rect(13, 272, 140, 35),
                          ui::TextAlignment::Left, "IsbitPro-Thin", pad ? 70 : 35, "stage.frequency");
    root.addSubview(freqLabel);

    // 7. Toolbar.
    addUIButtons();

    // 8. Calibration.
    calibrationLabel =
        makeLabel(pad ? ui::Rect(774, 228, 192, 40) : ui::Rect(is35 ? 371 : 459, 90, 96, 20),
                  ui::TextAlignment::Right, "IsbitPro-Thin", pad ? 28 : 14, "stage.calibration");
    root.addSubview(calibrationLabel);
}

void StageModeViewController::addUIButtons() {
    sl = std::make_shared<ScreenLayout>();
    addToolbarButtons(mode() == DudirModeStage ? "" : "_bright");
}

// In UIKit's numbering 1 is light status bar text, for the dark background, and 0 is dark text,
// for the bright one.
int StageModeViewController::preferredStatusBarStyle() const {
    return mode() != DudirModeStageBright ? 1 : 0;
}

void StageModeViewController::viewWillAppear(bool animated) {
    TunerScreen::viewWillAppear(animated);
    // Read again because the calibration may have been changed since the views were built.
    userChoices = model().getUserChoices();
    calibrationLabel->setText(
        numberFormatter_.format(FrequencyAndPitch::calibrationInUse(userChoices.calibration)));
    if (mode() == DudirModeStage) {
        noteNameLabel->setTextColor(rgb(91, 132, 193));
        centsLabel->setTextColor(ui::Color::white());
        freqLabel->setTextColor(ui::Color::white());
        calibrationLabel->setTextColor(ui::Color::white());
    } else {
        for (const auto& l : {noteNameLabel, centsLabel, freqLabel, calibrationLabel})
            l->setTextColor(rgb(0, 81, 117));
    }
}

void StageModeViewController::viewDidAppear(bool animated) {
    TunerScreen::viewDidAppear(animated);
    startTuning();
    sl = std::make_shared<ScreenLayout>();
    // The top layer covers the whole screen, so the gain button, when there is one, is raised
    // above it.
    if (InputGainButton) view()->bringSubviewToFront(InputGainButton.get());
    updateGainIsSettable();
}

// The counterpart of startTuning in viewDidAppear; the two must stay paired.
void StageModeViewController::viewDidDisappear(bool animated) {
    TunerScreen::viewDidDisappear(animated);
    stopTuning();
}

bool StageModeViewController::inputGainAllowed() const {
    return mode() == DudirModeStage || mode() == DudirModeStageBright;
}

std::string StageModeViewController::inputGainLook() const {
    return mode() == DudirModeStageBright ? "_bright" : "";
}

ui::Rect StageModeViewController::inputGainButtonFrame() const {
    // On the pad the frame begins 76 points left of the screen, so 224 of its 300 points lie on
    // it.
    return IsIPad() ? ui::Rect(-76, 216, 300, 100) : ui::Rect(0, 60, 100, 100);
}

// Schedules fn to run after kClearDelay. The idle test reports that what fn would clear is already
// clear, so repeated invalid results need not keep queuing work that does nothing. The posted call
// holds the screen, which therefore lives at least until the call is done with.
void StageModeViewController::later(void (StageModeViewController::*fn)(),
                                    bool (StageModeViewController::*idle)() const) {
    auto self = std::static_pointer_cast<StageModeViewController>(shared_from_this());
    const StageModeViewController* screen = self.get();  // kept alive by the call itself
    platform::MainLoop::main().postAfterUnlessIdle(
        platform::secondsToNanos(kClearDelay), [self, fn] { ((*self).*fn)(); },
        [screen, idle] { return (screen->*idle)(); });
}

// Tests the same four pointers that removeSharpFlatTriangles resets; an arrow added to one list
// has to be added to the other.
bool StageModeViewController::trianglesGone() const {
    return !flatTriangeView && !sharpTriangeView && !inTuneLeftTriangeView && !inTuneRightTriangeView;
}

// For a valid result of 12.7 cents the needle turns to 10.16 degrees, a red arrow appears on the
// sharp side and the cents label reads "+12". For an invalid one the needle keeps its last angle
// and only fades, and the readouts stay until the scheduled calls clear them.
void StageModeViewController::updateUIWithFrequency(float frequency, const std::string& pitch, float cents,
                                                    bool valid) {
    fadeInOrOut(valid);
    updateNoteNameLabel(pitch);
    moveNeedleToCentsVal(cents, valid);
    if (valid) {
        showSharpFlatTriangleWithCents(cents, true);
        updateCents(cents, true);
        updateFreq(frequency, true);
    } else {
        later(&StageModeViewController::removeSharpFlatTriangles, &StageModeViewController::trianglesGone);
        later(&StageModeViewController::clearNoteNameLabel, &StageModeViewController::noteNameClear);
        later(&StageModeViewController::clearCentsLabel, &StageModeViewController::centsClear);
        later(&StageModeViewController::clearFreqLabel, &StageModeViewController::freqClear);
    }
}

// The zero duration brings the needle back to full opacity at once. The other branch compares
// alpha exactly, which works because the fade assigns the very same constant.
void StageModeViewController::fadeInOrOut(bool valid) {
    auto needle = stageNeedleView;
    if (valid) {
        ui::animate(0.0, [needle] { needle->setAlpha(1.0); });
    } else if (needle->alpha() != kFadedAlpha) {
        // Invalid results come every half second while it is quiet: the fade the first one started
        // runs to its end instead of being started afresh (and so held back) by each of them.
        ui::animate({.duration = 0.5, .delay = 0.5, .curve = ui::Curve::Linear},
                    [needle] { needle->setAlpha(kFadedAlpha); });
    }
}

void StageModeViewController::moveNeedleToCentsVal(float cents, bool valid) {
    if (!valid) return;
    // The angle is proportional and not limited here: -50 cents gives -40 degrees.
    rotateNeedleToAngle(static_cast<float>(static_cast<double>(cents) * kDegreesPerCent));
}

void StageModeViewController::rotateNeedleToAngle(float degrees) {
    auto needle = stageNeedleView;
    // The rotation takes radians: 40 degrees is about 0.698. With y pointing down a positive angle
    // turns clockwise, so a sharp note leans the needle to the right.
    const double radians = degrees * M_PI / 180.0;
    ui::animate(0.5, [needle, radians] { needle->setTransform(ui::AffineTransform::rotation(radians)); });
}

void StageModeViewController::removeSharpFlatTriangles() {
    // Pointers to the members are used so that reset empties the members themselves. Taking a view
    // off the screen without resetting it would leave trianglesGone false.
    for (auto* v : {&flatTriangeView, &sharpTriangeView, &inTuneLeftTriangeView, &inTuneRightTriangeView}) {
        if (*v) {
            (*v)->removeFromSuperview();
            v->reset();
        }
    }
}

void StageModeViewController::showSharpFlatTriangleWithCents(float cents, bool valid) {
    // New arrows are made for each result, so the old ones must go first or they would pile up in
    // the view.
    removeSharpFlatTriangles();
    if (!valid) return;
    const bool pad = IsIPad();
    const bool retinaPad = IsRetinaIPad();
    const double half = rootVCFrameSize().width() / 2;
    const double y = pad ? 500 : 226;
    const double offset = pad ? 246 : 123;
    auto arrow = [&](const char* colour, bool sharpSide) {
        // Read from the bundle for every result, as the screen always did.
        auto image = ui::Image::named(std::string("StageArrow_") + colour + (retinaPad ? "-iPad" : ""));
        auto iv = ui::View::make<ui::ImageView>(image);
        ui::Size size = image ? image->size() : ui::Size{0, 0};
        // Only a pad without a retina screen shows the picture at its own size; elsewhere it is
        // halved, so 60 by 80 is shown as 30 by 40. A missing picture gives a size of zero.
        if (!(pad && !retinaPad)) size = {size.width / 2, size.height / 2};
        // One picture serves both sides; the sharp side shows it after a half turn.
        if (sharpSide) {
            iv->setTransform(ui::AffineTransform::rotation(M_PI));
            iv->setAnchorPoint({0.0, 0.5});
            iv->setFrame({half + offset, y, size.width, size.height});
            iv->setName("stage.arrow.sharp");
        } else {
            iv->setFrame({half - offset, y, size.width, size.height});
            iv->setName("stage.arrow.flat");
        }
        view()->addSubview(iv);
        return iv;
    };
    // The limits belong to the in-tune range: 2 or -1.5 shows both green arrows, 2.1 one red arrow
    // on the sharp side, -2.1 one on the flat side.
    if (cents > 2) {
        sharpTriangeView = arrow("red", true);
    } else if (cents < -2) {
        flatTriangeView = arrow("red", false);
    } else {
        sharpTriangeView = arrow("green", true);
        flatTriangeView = arrow("green", false);
    }
}

void StageModeViewController::updateNoteNameLabel(const std::string& text) {
    // Without a name the previous one stays up for the delay instead of vanishing at once.
    if (text.empty()) {
        later(&StageModeViewController::clearNoteNameLabel, &StageModeViewController::noteNameClear);
        return;
    }
    noteNameLabel->setText(noteNameForDisplay(text));
}

// The fraction is cut off towards zero: 12.7 gives "+12" and -3.9 gives "-3". The sign is chosen
// before the cut, so 0.4 gives "+0".
std::string StageModeViewController::centsText(float cents) {
    char buf[32];
    // Converting infinity or NaN to int is undefined in C++, so such values count as 0.
    const int whole = std::isfinite(cents) ? static_cast<int>(cents) : 0;
    std::snprintf(buf, sizeof buf, cents > 0 ? "+%i" : "%i", whole);
    return buf;
}

std::string StageModeViewController::frequencyText(float frequency, const ui::NumberFormatter& formatter) {
    // Uses a fixed single decimal, unlike the calibration, which goes through the formatter's
    // plain format.
    return formatter.formatFixed(frequency, 1);
}

// The invalid branch empties the label immediately; the delayed clearing goes through later
// instead.
void StageModeViewController::updateCents(float cents, bool valid) {
    centsLabel->setText(valid ? centsText(cents) : std::string());
}

void StageModeViewController::updateFreq(float frequency, bool valid) {
    freqLabel->setText(valid ? frequencyText(frequency, numberFormatter_) : std::string());
}

ui::View* StageModeViewController::inputMessageAnchor() {
    // The label stays owned by this screen; the caller gets a borrowed pointer, null before doInit
    // has run.
    return noteNameLabel.get();
}
