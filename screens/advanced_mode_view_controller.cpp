/*
 * Feeds the tuner screen's widgets from two sources: timer ticks ask for measurements and refresh
 * the level meter, while arriving results move the needle and write on the staff. The widgets are
 * built once when the view loads, what depends on the user's choices is filled in before each
 * appearance, and tuning starts and stops as the screen appears and disappears. During silence the
 * meter can sleep: nextUsefulTick then leaves it out, and timerFired or wakeMeter makes up the
 * refreshes it missed, counted from lastVUMeterUpdate_.
 */
#include "screens/advanced_mode_view_controller.h"

#include <algorithm>

#include "dudir/data_model.h"
#include "platform/ui/image.h"

AdvancedModeViewController::AdvancedModeViewController() = default;

AdvancedModeViewController::~AdvancedModeViewController() {
    // The watch's callback holds the shared MeterSleep record and not this controller, so a late
    // wake-up has no destroyed screen to touch. The missed refreshes are not made up here, as the
    // widgets are going away.
    if (meterSleep_) services().stopWatchingForSound();
}

void AdvancedModeViewController::init() {
    TunerScreen::init();
    // Loading the view builds the whole widget tree (viewDidLoad).
    view()->setFrame(rootVCFrameSize());
}

std::optional<platform::Nanos> AdvancedModeViewController::lastVUMeterUpdate() const {
    // The atomic is loaded once, so the value tested is also the value returned.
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
    // The 3.5 inch frame counts on iPhones alone, as is35 is false on an iPad.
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
    // Without a picture the view gets an empty frame instead of a null access.
    const ui::Size size = image ? image->size() : ui::Size{};
    backgroundImageView->setFrame(ui::Rect(0, 0, size.width, size.height));
    backgroundImageView->setName("advanced.background");
    view()->addSubview(backgroundImageView);
    // doInit has already put the toolbar in the view, so a background left where addSubview placed
    // it would cover the buttons.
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
    // Passed on by hand, since the needle is a view: it reads the choices again and shows or hides
    // its target pitches.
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
    // Measurements go on while the meter sleeps, so this comes before the early return below.
    requestMeasurementIfDue();
    const platform::Nanos t = now();
    if (meterSleep_) {
        // Loaded once, because the sound callback may store a moment while this tick runs.
        const platform::Nanos soundAt = meterSleep_->soundAt.load();
        if (soundAt == kNever) {
            // Still silent: refreshes due up to and including this tick are made with the settled
            // level, and the meter sleeps on.
            catchUpMeter(t, true);
            return;
        }
        // Sound came: the refreshes due before it read the settled level, the next ones the input.
        catchUpMeter(soundAt, false);
        meterSleep_.reset();
    }
    // Read after the catch-up, which may have moved it. With refreshes due at 60, 120 and 180 ms
    // and sound at 130, the catch-up makes those of 60 and 120; a tick at 140 is then only 20 ms
    // on, so the next refresh waits for 180.
    const platform::Nanos last = lastVUMeterUpdate_.load();
    if (last == kNever || t - last > platform::secondsToNanos(kLevelMeterInterval)) {
        const float level = services().getRecordingDecibels();
        refreshMeter(level, t);
        sleepMeterIfSilent(level);
    }
}

platform::Nanos AdvancedModeViewController::meterStep() {
    const platform::Nanos tick = platform::secondsToNanos(kTimerInterval);
    // The interval must be exceeded, not just reached. With 10 ms ticks, 50 / 10 + 1 = 6 ticks, so
    // refreshes are 60 ms apart.
    return (platform::secondsToNanos(kLevelMeterInterval) / tick + 1) * tick;
}

void AdvancedModeViewController::refreshMeter(float level, platform::Nanos moment) {
    // `moment` is when the refresh was due, which for one made up later lies before now; storing
    // the current time instead would shift all refreshes after it.
    vuMeterView->updateDB(level);
    lastVUMeterUpdate_.store(moment);
}

void AdvancedModeViewController::catchUpMeter(platform::Nanos until, bool inclusive) {
    // The last update must hold a real moment, not kNever. It does, because the meter falls asleep
    // only after a refresh has stored one.
    const platform::Nanos step = meterStep();
    for (platform::Nanos next = lastVUMeterUpdate_.load() + step; next < until || (inclusive && next == until);
         next += step)
        refreshMeter(sleepingLevel_, next);
}

void AdvancedModeViewController::sleepMeterIfSilent(float level) {
    // Only an empty meter stays empty through any level at or under the bottom of its scale.
    if (level > -50.0f || VUMeterView::barHeight() != 0.0f || VUMeterView::peak() != -50.0f ||
        !vuMeterView->splLabel->text().empty() || !timer_)
        return;
    // Shared by this controller and the callback. The timer is held weakly, so a pending watch
    // does not keep a stopped timer alive.
    auto sleep = std::make_shared<MeterSleep>();
    sleep->timer = timer_;
    // The watch starts before the level is read again below, so sound that comes in between is
    // noticed by one or the other.
    const bool settled = services().watchForSound([sleep] {
        // Stored before the tick is requested, so that the tick finds the moment and leaves its
        // sleep.
        sleep->soundAt.store(platform::MainLoop::main().now());
        if (auto timer = sleep->timer.lock()) timer->tickSoon();
    });
    if (!settled) return;
    // The refreshes slept through read what this one read: the level must already be the settled one.
    if (services().getRecordingDecibels() != level) {
        services().stopWatchingForSound();
        return;
    }
    meterSleep_ = std::move(sleep);
    sleepingLevel_ = level;
}

void AdvancedModeViewController::wakeMeter() {
    if (!meterSleep_) return;
    services().stopWatchingForSound();
    const platform::Nanos soundAt = meterSleep_->soundAt.load();
    // With no sound yet, the refresh due right now still belongs to the silence; after sound, one
    // due at that very moment does not.
    if (soundAt == kNever)
        catchUpMeter(now(), true);
    else
        catchUpMeter(soundAt, false);
    meterSleep_.reset();
}

void AdvancedModeViewController::willStopTuning() {
    // The refreshes the timer slept through are made before it stops, as if it had run.
    wakeMeter();
}

std::optional<platform::Nanos> AdvancedModeViewController::nextUsefulTick() const {
    // Once sound has come the meter's moment counts again, even though meterSleep_ is still set
    // until the next tick. If either moment is missing the answer is empty, rather than the other
    // moment alone.
    const auto measure = TunerScreen::nextUsefulTick();
    // A sleeping meter needs no tick until sound wakes it (tickSoon).
    if (meterSleep_ && meterSleep_->soundAt.load() == kNever) return measure;
    const auto meter = firstMomentPast(lastVUMeterUpdate(), kLevelMeterInterval);
    if (!measure || !meter) return std::nullopt;
    return std::min(*measure, *meter);
}

void AdvancedModeViewController::resultArrived(float frequency, float decibels, bool valid) {
    (void)decibels;  // the level meter is fed by the timer alone
    const Reading r = readingForResult(pitches(), frequency, valid);
    if (r.hasPitch) {
        tnv->updateNeedleWithFrequency(frequency, r.pitch, r.cents, r.valid);
        notationView->addNoteForPitch(r.noteLetter, r.octave);
        return;
    }
    tnv->updateNeedleWithFrequency(frequency, "", 0.0f, r.valid);
    // The delayed clearing holds the staff itself and not `this`, so it can still run when the
    // screen is gone.
    auto staff = notationView;
    const NotationView* shown = staff.get();  // kept alive by the call itself
    platform::MainLoop::main().postAfterUnlessIdle(
        platform::secondsToNanos(kClearDelay), [staff] { staff->removeAllNotes(); },
        [shown] { return shown->notesCleared(); });
}

void AdvancedModeViewController::updateUIWithFrequency(float frequency, const std::string& pitch, float cents,
                                                       bool valid) {
    tnv->updateNeedleWithFrequency(frequency, pitch, cents, valid);
}

ui::Rect AdvancedModeViewController::inputGainButtonFrame() const {
    return IsIPad() ? ui::Rect(430, 380, 300, 100) : ui::Rect(248, 140, 100, 100);
}

ui::View* AdvancedModeViewController::inputMessageAnchor() {
    return tnv->noteNameLabel.get();
}
