/*
 * Assembles the stepped-needle tuner screen and keeps it fed: results go to the needle view, and
 * timer ticks either request a measurement or, while the panel's reference tone plays, show the
 * dimmed state. Loading the view creates the widgets, and each appearance refreshes them from the
 * data model before tuning starts. The panel's audio player is the state that steers the rest: the
 * tick, its scheduling and the dropping of results all ask whether it is playing.
 */
#include "screens/easy_mode_view_controller.h"

#include "dudir/data_model.h"
#include "platform/ui/device.h"

EasyModeViewController::EasyModeViewController() = default;

void EasyModeViewController::init() {
    TunerScreen::init();
    // Touching the view loads it: the whole widget tree is built here.
    view()->setFrame(rootVCFrameSize());
}

void EasyModeViewController::viewDidLoad() {
    TunerScreen::viewDidLoad();
    // doInit comes first because it creates the widgets that addWidgets inserts; before it their
    // pointers are empty.
    doInit();
    addBackground();
    addWidgets();
    addUIButtons();
    setNeedsStatusBarAppearanceUpdate();
}

void EasyModeViewController::doInit() {
    view()->setFrame(rootVCFrameSize());
    sl = std::make_shared<ScreenLayout>();
    ui::Rect info, needle, panel;
    if (IsIPad()) {
        info = sl->advancedModeModeViewRect_iPad;
        needle = sl->easyModeEasyNeeldeViewRect_iPad;
        panel = sl->easyModeEasyInstrumentViewRect_iPad;
    } else if (IsRetina35InchIPhone()) {
        info = sl->advancedModeModeViewRect_35;
        needle = sl->easyModeEasyNeeldeViewRect_35;
        panel = sl->easyModeEasyInstrumentViewRect_35;
    } else {
        info = sl->advancedModeModeViewRect_4;
        needle = sl->easyModeEasyNeeldeViewRec_4;
        panel = sl->easyModeEasyInstrumentViewRect_4;
    }
    advModeModeView = ui::View::make<AdvModeModeView>(info);
    advModeModeView->setName("easy.info");
    easyNeedleView = ui::View::make<EasyNeedleView>(needle);
    easyNeedleView->setName("easy.needle");
    easyInstrumentView = ui::View::make<EasyInstrumentView>(panel);
    easyInstrumentView->setName("easy.panel");
    // A reference tone makes every tick useful again, however far the timer meant to sleep.
    std::weak_ptr<ViewController> weak = weak_from_this();
    // This screen owns the panel and the panel keeps the callback, so capturing a strong pointer
    // would form a cycle that frees neither. With the weak one, a call after the screen is gone
    // does nothing.
    easyInstrumentView->onReferenceTone = [weak] {
        if (auto self = weak.lock()) static_cast<EasyModeViewController*>(self.get())->tickSoon();
    };
}

void EasyModeViewController::addBackground() {
    const char* name;
    if (IsIPad())
        name = ui::mainScreenScale() > 1 ? "iPad_Background@2x" : "iPad_Background";
    else if (IsRetina35InchIPhone())
        name = "iPhone35_Background@2x";
    else
        name = "iPhone4_Background";
    backgroundImageView = ui::View::make<ui::ImageView>(ui::Image::named(name));
    backgroundImageView->setName("easy.background");
    view()->addSubview(backgroundImageView);
    view()->sendSubviewToBack(backgroundImageView.get());
}

void EasyModeViewController::addWidgets() {
    view()->addSubview(easyNeedleView);
    view()->addSubview(easyInstrumentView);
    view()->addSubview(advModeModeView);
}

void EasyModeViewController::addUIButtons() {
    sl = std::make_shared<ScreenLayout>();
    userChoices = model().getUserChoices();
    addToolbarButtons();
}

void EasyModeViewController::viewWillAppear(bool animated) {
    TunerScreen::viewWillAppear(animated);
    DataModel& m = model();
    userChoices = m.getUserChoices();
    // Looked up after userChoices is renewed, since its tuningID is the key; in the other order
    // this would be the previous appearance's tuning.
    vwInstTune = m.getViewInstrumentTuningByTuningID(userChoices.tuningID);
    // Calibration, temperament and the tuning line.
    fillAdvModeModeView(*advModeModeView, m, userChoices);
    easyInstrumentView->doInit();
    easyInstrumentView->viewWillAppear();
    easyNeedleView->viewWillAppear();
}

void EasyModeViewController::viewDidAppear(bool animated) {
    TunerScreen::viewDidAppear(animated);
    startTuning();
    easyInstrumentView->updateUIForTuningID();
    if (InputGainButton) view()->bringSubviewToFront(InputGainButton.get());
    updateGainIsSettable();
}

void EasyModeViewController::viewWillDisappear(bool animated) {
    TunerScreen::viewWillDisappear(animated);
    // The player can be empty, hence the check. Stopping it here keeps the tone from outlasting
    // the screen and makes way for stopTuning in viewDidDisappear.
    if (easyInstrumentView->audioPlayer) easyInstrumentView->audioPlayer->stop();
}

void EasyModeViewController::viewDidDisappear(bool animated) {
    TunerScreen::viewDidDisappear(animated);
    stopTuning();
}

void EasyModeViewController::timerFired() {
    if (easyInstrumentView->isPlayingReferenceTone()) {
        // No measurement while the reference tone sounds: the last result, dimmed.
        easyNeedleView->update_DISABLED_UIForPitch(lastPitch, lastCents, false, "");
        return;
    }
    requestMeasurementIfDue();
}

std::optional<platform::Nanos> EasyModeViewController::nextUsefulTick() const {
    // An empty value lets every tick through, so the dimmed display follows the tone and no
    // measurement time is computed until it ends.
    if (easyInstrumentView->isPlayingReferenceTone()) return std::nullopt;
    return TunerScreen::nextUsefulTick();
}

// The check in timerFired is not enough: a measurement requested just before the tone began can
// still deliver its result while it sounds.
bool EasyModeViewController::dropsResults() const {
    return easyInstrumentView->isPlayingReferenceTone();
}

void EasyModeViewController::updateUIWithFrequency(float frequency, const std::string& pitch, float cents,
                                                   bool valid) {
    // The arguments change order: pitch is second here but last in the needle view's method.
    easyNeedleView->updateUIForPitch(frequency, cents, valid, pitch);
}

ui::Rect EasyModeViewController::inputGainButtonFrame() const {
    return IsIPad() ? ui::Rect(430, 216, 300, 100) : ui::Rect(248, 60, 100, 100);
}

ui::View* EasyModeViewController::inputMessageAnchor() {
    return easyNeedleView->noteNameLabel.get();
}
