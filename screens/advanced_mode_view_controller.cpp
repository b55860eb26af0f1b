#include "screens/advanced_mode_view_controller.h"

#include <algorithm>

#include "dudir/data_model.h"
#include "platform/ui/image.h"

AdvancedModeViewController::AdvancedModeViewController() = default;

void AdvancedModeViewController::init() {
    TunerScreen::init();
    // Loading the view builds the whole widget tree (viewDidLoad).
    view()->setFrame(rootVCFrameSize());
}

std::optional<platform::Nanos> AdvancedModeViewController::lastVUMeterUpdate() const {
    platform::Nanos t = lastVUMeterUpdate_.load();
    if (t == kNever) return std::nullopt;
    return t;
}

void AdvancedModeViewController::viewDidLoad() {
    TunerScreen::viewDidLoad();
    doInit();
    addBackground();
    addWidgets();
    setNeedsStatusBarAppearanceUpdate();
}

void AdvancedModeViewController::doInit() {
    view()->setFrame(rootVCFrameSize());
    sl = std::make_shared<ScreenLayout>();
    const bool pad = IsIPad();
    const bool is35 = !pad && IsRetina35InchIPhone();
    auto pick = [&](const ui::Rect& iPad, const ui::Rect& r35, const ui::Rect& r4) {
        return pad ? iPad : (is35 ? r35 : r4);
    };
    advModeModeView = ui::View::make<AdvModeModeView>(pick(
        sl->advancedModeModeViewRect_iPad, sl->advancedModeModeViewRect_35, sl->advancedModeModeViewRect_4));
    advModeModeView->setName("advanced.info");
    notationView = ui::View::make<NotationView>(
        pick(sl->notationViewRect_iPad, sl->notationViewRect_35, sl->notationViewRect_4));
    notationView->setName("advanced.notation");
    vuMeterView = ui::View::make<VUMeterView>(
        pick(sl->vuMeterViewRect_iPad, sl->vuMeterViewRect_35, sl->vuMeterViewRect_4));
    vuMeterView->setName("advanced.vu");
    tnv = ui::View::make<DudirNeedleView>(
        pick(sl->needleViewRect_iPad, sl->needleViewRect_35, sl->needleViewRect_4));
    tnv->setName("advanced.needle");
    addUIButtons();
}

void AdvancedModeViewController::addUIButtons() {
    sl = std::make_shared<ScreenLayout>();
    userChoices = model().getUserChoices();
    addToolbarButtons();
}

void AdvancedModeViewController::addBackground() {
    std::string name;
    if (IsIPad())
        name = IsRetinaIPad() ? "iPad_Background@2x" : "iPad_Background";
    else
        name = IsRetina35InchIPhone() ? "iPhone35_Background@2x" : "iPhone4_Background";
    auto image = ui::Image::named(name, "png");
    backgroundImageView = ui::View::make<ui::ImageView>(image);
    const ui::Size size = image ? image->size() : ui::Size{};
    backgroundImageView->setFrame(ui::Rect(0, 0, size.width, size.height));
    backgroundImageView->setName("advanced.background");
    view()->addSubview(backgroundImageView);
    view()->sendSubviewToBack(backgroundImageView.get());
}

void AdvancedModeViewController::addWidgets() {
    view()->addSubview(advModeModeView);
    view()->addSubview(notationView);
    view()->addSubview(vuMeterView);
    view()->addSubview(tnv);
}

void AdvancedModeViewController::viewWillAppear(bool animated) {
    TunerScreen::viewWillAppear(animated);
    userChoices = model().getUserChoices();
    vwInstTune = model().getViewInstrumentTuningByTuningID(userChoices.tuningID);
    // Calibration, temperament (an empty name when its row is gone) and the tuning line.
    fillAdvModeModeView(*advModeModeView, model(), userChoices);
    tnv->viewWillAppear();
}

void AdvancedModeViewController::viewDidAppear(bool animated) {
    TunerScreen::viewDidAppear(animated);
    startTuning();
    if (InputGainButton) view()->bringSubviewToFront(InputGainButton.get());
    updateGainIsSettable();
}

void AdvancedModeViewController::viewDidDisappear(bool animated) {
    TunerScreen::viewDidDisappear(animated);
    stopTuning();
}

void AdvancedModeViewController::timerFired() {
    requestMeasurementIfDue();
    const platform::Nanos last = lastVUMeterUpdate_.load();
    if (last == kNever || now() - last > platform::secondsToNanos(kLevelMeterInterval)) {
        vuMeterView->updateDB(services().getRecordingDecibels());
        lastVUMeterUpdate_.store(now());
    }
}

std::optional<platform::Nanos> AdvancedModeViewController::nextUsefulTick() const {
    const auto measure = TunerScreen::nextUsefulTick();
    const auto meter = firstMomentPast(lastVUMeterUpdate(), kLevelMeterInterval);
    if (!measure || !meter) return std::nullopt;
    return std::min(*measure, *meter);
}

void AdvancedModeViewController::resultArrived(float frequency, float decibels, bool valid) {
    (void)decibels;  // the level meter is fed by the timer alone
    const Reading r = readingForResult(pitches(), frequency, valid);
    if (r.hasPitch) {
        tnv->updateNeedleWithFrequency(frequency, r.pitch, r.cents, valid);
        notationView->addNoteForPitch(r.noteLetter, r.octave);
        return;
    }
    tnv->updateNeedleWithFrequency(frequency, "", 0.0f, valid);
    auto staff = notationView;
    platform::MainLoop::main().postAfterSeconds(kClearDelay, [staff] { staff->removeAllNotes(); });
}

void AdvancedModeViewController::updateUIWithFrequency(float frequency, const std::string& pitch, float cents,
                                                       bool valid) {
    tnv->updateNeedleWithFrequency(frequency, pitch, cents, valid);
}

ui::Rect AdvancedModeViewController::inputGainButtonFrame() const {
    return IsIPad() ? ui::Rect(430, 380, 300, 100) : ui::Rect(248, 140, 100, 100);
}
