/*
 * Runs what tuner screens share: a repeating timer asks for pitch measurements, and results become
 * a note name and rounded cents for the subclass to draw. A tick on the main loop reaches the
 * tuner through TunerServices, a replaceable layer over tuner and audio device. The result arrives
 * on the measuring thread, is posted to the main loop, and goes through readingForResult to
 * updateUIWithFrequency. startTuning and stopTuning bracket the time this screen is the tuner's
 * delegate, and the background notification pauses it in between. Toolbar, input-gain toggle and
 * the message about missing input are also built here.
 */
#include "screens/tuner_screen.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "dudir/data_model.h"
#include "dudir/dudir_app.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/audio/audio_session.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/image.h"
#include "platform/ui/navigation_controller.h"
#include "screens/note_spelling.h"

namespace {

// Guards the slot below; both current() and setCurrent() take it before they touch the pointer.
std::mutex gServicesMutex;
// Function-local, so the slot is constructed on first use and does not depend on the order in
// which global objects are initialised.
std::shared_ptr<TunerServices>& servicesSlot() {
    static std::shared_ptr<TunerServices> s;
    return s;
}

RootViewController::Factory& moreFactory() {
    static RootViewController::Factory f;
    return f;
}

// The gain found at the last tap on the gain button, stored before the tap changes it. It is
// shared by all tuner screens.
std::atomic<float> gLastReadInputGain{0.0f};

std::string ipadSuffix() {
    return IsIPad() ? "-iPad" : "";
}

}  // namespace

// ---- TunerServices: the real tuner and audio device ----

void TunerServices::setTunerDelegate(std::weak_ptr<DudirDelegate> delegate) {
    Dudir::sharedInstance().setDudirDelegate(std::move(delegate));
}
std::shared_ptr<DudirDelegate> TunerServices::tunerDelegate() {
    return Dudir::sharedInstance().dudirDelegate();
}
void TunerServices::performYin() {
    Dudir::sharedInstance().performYin();
}
float TunerServices::getRecordingDecibels() {
    return Dudir::sharedInstance().getRecordingDecibels();
}
void TunerServices::setLevelShown(bool shown) {
    Dudir::sharedInstance().setLevelShown(shown);
}
bool TunerServices::watchForSound(std::function<void()> onSound) {
    // A virtual clock moves by itself, not with the input: every tick runs.
    if (platform::MainLoop::main().usesVirtualClock()) return false;
    return Dudir::sharedInstance().watchForSound(std::move(onSound));
}
void TunerServices::stopWatchingForSound() {
    // Mirrors the test in watchForSound: under a virtual clock no watch was started, so there is
    // none to stop.
    if (platform::MainLoop::main().usesVirtualClock()) return;
    Dudir::sharedInstance().stopWatchingForSound();
}
bool TunerServices::gainIsSettable() {
    return DudirApp::sharedInstance().audioDevice().gainIsSettable();
}
float TunerServices::currentGain() {
    return DudirApp::sharedInstance().audioDevice().currentGain();
}
bool TunerServices::setGain(float gain) {
    return DudirApp::sharedInstance().audioDevice().setGain(gain);
}
void TunerServices::setWaveForm(std::int32_t waveform) {
    DudirApp::sharedInstance().audioDevice().setWaveForm(waveform);
}
void TunerServices::playTone(float hz) {
    DudirApp::sharedInstance().audioDevice().playTone(hz);
}
void TunerServices::stopTone() {
    DudirApp::sharedInstance().audioDevice().stopTone();
}
float TunerServices::outputVolume() {
    return platform::audio::Session::shared().outputVolume();
}
void TunerServices::setOutputVolume(float volume) {
    // Out-of-range requests are pinned to the ends: 1.3 sets 1.0 and -0.2 sets 0.0.
    platform::audio::Session::shared().setOutputVolume(std::clamp(volume, 0.0f, 1.0f));
}
AudioDevice::InputProblem TunerServices::inputProblem() {
    return DudirApp::sharedInstance().audioDevice().inputProblem();
}

// Creates the real services on first use, and again after setCurrent was given null. The caller
// gets a plain reference that owns nothing: the object lives only as long as the slot or another
// owner holds it.
TunerServices& TunerServices::current() {
    std::lock_guard<std::mutex> lock(gServicesMutex);
    auto& s = servicesSlot();
    if (!s) s = std::make_shared<TunerServices>();
    return *s;
}

void TunerServices::setCurrent(std::shared_ptr<TunerServices> services) {
    std::lock_guard<std::mutex> lock(gServicesMutex);
    servicesSlot() = std::move(services);
}

// ---- TunerScreen ----

TunerScreen::TunerScreen() = default;

// The tokens are still unset if the view was never loaded, hence the test before each removal.
TunerScreen::~TunerScreen() {
    if (timer_) timer_->invalidate();
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto token : {routeObserver_, inputProblemObserver_, backgroundObserver_, activeObserver_})
        if (token) center.removeObserver(token);
}

platform::Nanos TunerScreen::now() {
    return platform::MainLoop::main().now();
}

DataModel& TunerScreen::model() {
    return DataModel::shared();
}
FrequencyAndPitch& TunerScreen::pitches() {
    return FrequencyAndPitch::sharedInstance();
}

std::optional<platform::Nanos> TunerScreen::lastTuning() const {
    platform::Nanos t = lastTuning_.load();
    if (t == kNever) return std::nullopt;
    return t;
}

// Shares ownership with the screen but points at its DudirDelegate part, so a weak pointer made
// from it expires with the screen. stopTuning uses the same cast to recognise itself as the
// delegate.
std::shared_ptr<DudirDelegate> TunerScreen::selfAsDelegate() {
    return std::shared_ptr<DudirDelegate>(shared_from_this(), static_cast<DudirDelegate*>(this));
}

void TunerScreen::viewDidLoad() {
    RootViewController::viewDidLoad();
    // A set token means the observers already exist; a second load must not register them twice,
    // or every notification would be handled twice.
    if (routeObserver_) return;
    // Tied to the screen: once it is gone the observer is never called again.
    std::weak_ptr<ViewController> weak = weak_from_this();
    std::weak_ptr<const void> owner = weak_from_this();
    routeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::audio::kRouteChangeNotification, owner,
        [weak](const platform::Notification&) {
            if (auto self = weak.lock()) static_cast<TunerScreen*>(self.get())->onAudioSessionRouteChange();
        },
        platform::NotificationCenter::mainExecutor());
    auto& center = platform::NotificationCenter::defaultCenter();
    inputProblemObserver_ = center.addObserver(
        AudioDevice::kInputProblemChangedNotification, owner,
        [weak](const platform::Notification&) {
            if (auto self = weak.lock()) static_cast<TunerScreen*>(self.get())->updateInputMessage();
        },
        platform::NotificationCenter::mainExecutor());
    backgroundObserver_ = center.addObserver(
        platform::kDidEnterBackgroundNotification, owner,
        [weak](const platform::Notification&) {
            auto self = weak.lock();
            // If the screen is gone, self is null and the cast yields null too, which the next
            // test catches.
            auto* screen = static_cast<TunerScreen*>(self.get());
            // A screen that was not tuning is not marked as paused, so becoming active again does
            // not start it.
            if (!screen || !screen->isTuning()) return;
            screen->stopTuning();
            // Must follow stopTuning, which clears this flag. Set earlier, it would be lost and
            // tuning would not resume.
            screen->pausedInBackground_ = true;
        });  // at once: the database closes in the same turn
    activeObserver_ = center.addObserver(
        platform::kDidBecomeActiveNotification, owner,
        [weak](const platform::Notification&) {
            auto self = weak.lock();
            auto* screen = static_cast<TunerScreen*>(self.get());
            if (!screen || !screen->pausedInBackground_) return;
            // Cleared before restarting, because resultArrived drops results while the flag is set
            // and startTuning does not reset it.
            screen->pausedInBackground_ = false;
            screen->startTuning();
        });
}

void TunerScreen::startTuning() {
    services().setTunerDelegate(selfAsDelegate());
    services().setLevelShown(showsInputLevel());
    // A stray second appear must not leave two timers running.
    if (timer_) timer_->invalidate();
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The timer holds the screen only weakly, so a running timer does not keep a closed screen
    // alive.
    timer_ = platform::MainLoop::main().scheduleTimerSeconds(kTimerInterval, true, [weak](platform::Timer& timer) {
        auto self = weak.lock();
        if (!self) return;
        auto* screen = static_cast<TunerScreen*>(self.get());
        // Reset on each tick before timerFired, so that nextUsefulTick sees only a request made in
        // this very tick.
        screen->requestedThisTick_ = false;
        screen->timerFired();
        // Sleep through the ticks that would find nothing to do.
        if (auto next = screen->nextUsefulTick()) timer.skipTicksBefore(*next);
    });
    // Making the tuner tried the input: what it found shows at once.
    updateInputMessage();
}

void TunerScreen::stopTuning() {
    // Done before the early return below: a screen paused in the background has no timer any more,
    // yet the flag must still go when it disappears.
    pausedInBackground_ = false;  // a screen that disappears does not come back by itself
    if (!timer_) return;
    // The hook runs while the timer and the delegate are still in place.
    willStopTuning();
    timer_->invalidate();
    timer_.reset();
    // Another screen may have become the delegate since: leave it (and what it said of the level).
    if (services().tunerDelegate().get() == static_cast<DudirDelegate*>(this)) {
        services().setTunerDelegate({});
        // Nothing tunes now: no meter needs the input as it comes.
        services().setLevelShown(false);
    }
}

void TunerScreen::timerFired() {
    requestMeasurementIfDue();
}

// The extra nanosecond matches requestMeasurementIfDue, where a gap of exactly the interval is not
// yet due. With a last moment of 2,000,000,000 ns and an interval of 0.5 s the result is
// 2,500,000,001. No last moment gives no value, so no tick is skipped.
std::optional<platform::Nanos> TunerScreen::firstMomentPast(std::optional<platform::Nanos> last, double interval) {
    if (!last) return std::nullopt;
    return *last + platform::secondsToNanos(interval) + 1;
}

std::optional<platform::Nanos> TunerScreen::nextUsefulTick() const {
    // Right after a request the next tick stays on a virtual clock: the result is back by then and
    // is shown at that tick's moment, as with a timer that never skips. On a real clock the result
    // wakes the loop itself when it is posted, and that tick would find nothing to do.
    if (requestedThisTick_ && platform::MainLoop::main().usesVirtualClock()) return std::nullopt;
    return firstMomentPast(lastTuning(), kMeasurementInterval);
}

// Does nothing while the screen is not tuning, as there is no timer then.
void TunerScreen::tickSoon() {
    if (timer_) timer_->tickSoon();
}

bool TunerScreen::requestMeasurementIfDue() {
    platform::Nanos last = lastTuning_.load();
    // The first request is due at once. The stored moment survives stopTuning, so a quick stop and
    // start still waits out the interval.
    if (last != kNever && now() - last <= platform::secondsToNanos(kMeasurementInterval)) return false;
    services().performYin();
    // The clock is read again after performYin returns, so time spent inside that call does not
    // shorten the pause before the next request.
    lastTuning_.store(now());
    requestedThisTick_ = true;
    return true;
}

void TunerScreen::didFinishYinTune(float frequency, float decibels, bool isValid) {
    // Measuring thread, tuner lock held: capture and hand over, nothing else.
    auto self = std::static_pointer_cast<TunerScreen>(shared_from_this());
    platform::MainLoop::main().post(
        [self, frequency, decibels, isValid] { self->resultArrived(frequency, decibels, isValid); });
}

// Rounds to the nearest whole cent with halves going up: 2.5 gives 3, -2.5 gives -2 and -2.6 gives
// -3.
float TunerScreen::roundCents(double error) {
    return static_cast<float>(std::floor(error + 0.5));
}

// Has three outcomes: invalid, valid without a pitch (a frequency that is not above zero), and
// valid with note, octave and cents. Callers test hasPitch before using the note or cents, since
// these keep their defaults otherwise.
TunerScreen::Reading TunerScreen::readingForResult(FrequencyAndPitch& table, float frequency, bool valid) {
    Reading r;
    if (!valid) return r;
    r.valid = true;
    if (!(frequency > 0)) return r;  // valid, but nothing to name (also NaN)
    float error = 0;
    PitchEntry entry = table.closestPitchForFrequency(frequency, &error);
    if (entry.noteLetter.empty()) {
        // Beyond the tuner's range no note is near: shown as silence is.
        r.valid = false;
        return r;
    }
    r.hasPitch = true;
    r.cents = roundCents(error);
    r.noteLetter = entry.noteLetter;
    r.octave = entry.octave;
    // Letter and octave are joined without a space: "A" and 4 give "A4".
    r.pitch = ui::formatAt("%@%@", {entry.noteLetter, std::to_string(entry.octave)});
    return r;
}

void TunerScreen::resultArrived(float frequency, float decibels, bool valid) {
    (void)decibels;
    // A measurement under way when the application went to the background is not shown.
    if (dropsResults() || pausedInBackground_) return;
    Reading r = readingForResult(pitches(), frequency, valid);
    // Only a named note updates the last pitch and cents; silence and out-of-range sounds leave
    // the earlier values standing.
    if (r.hasPitch) {
        lastPitch = frequency;
        lastCents = r.cents;
    }
    // Passes r.valid, not the incoming flag, so a sound beyond the note table reaches the subclass
    // as invalid. The frequency is handed on as measured.
    updateUIWithFrequency(frequency, r.pitch, r.cents, r.valid);
}

std::string TunerScreen::noteNameForDisplay(const std::string& pitch) {
    // Looked up anew on each call and kept in the member, so a changed tuning choice takes effect
    // with the next note shown. Whether a tuning was found also influences the notation.
    vwInstTune = model().getViewInstrumentTuningByTuningID(userChoices.tuningID);
    return note_spelling::displayNote(pitch,
                                      note_spelling::effectiveNotation(userChoices, vwInstTune.has_value()));
}

// ---- toolbar ----

void TunerScreen::addToolbarButtons(const std::string& look) {
    if (!sl) sl = std::make_shared<ScreenLayout>();
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Builds one button and adds it to the view. The picture name is put together from base, look
    // and device: "MoreButton" with look "_bright" on an iPad gives "MoreButton_bright-iPad".
    auto make = [&](const ui::Rect& frame, const char* title, const std::string& picture, const char* name,
                    void (TunerScreen::*action)()) {
        auto b = ui::View::make<ui::Button>(frame);
        b->setTitle(title);
        // The title is set but drawn clear, so only the picture is seen.
        b->setTitleColor(ui::Color::clear());
        b->setImage(ui::Image::named(picture + look + ipadSuffix()));
        b->setName(name);
        // The view owns the button and the screen owns the view; a strong capture here would close
        // a cycle and keep the screen alive.
        b->addTarget(ui::TouchUpInside, [weak, action](ui::Control&) {
            if (auto self = weak.lock()) (static_cast<TunerScreen*>(self.get())->*action)();
        });
        view()->addSubview(b);
        return b;
    };
    dudirModeButton = make(sl->dudirModeButtonRect, "Select tuner mode", "DudirModeButton", "toolbar.mode",
                           &TunerScreen::dudirModeButtonTap);
    pitchesButton = make(sl->pitchesButtonRect, "Choose instrument", "PitchesButton", "toolbar.pitches",
                         &TunerScreen::pitchesButtonTap);
    moreButton =
        make(sl->moreButtonButtonRect, "More", "MoreButton", "toolbar.more", &TunerScreen::moreButtonTap);
}

void TunerScreen::dudirModeButtonTap() {
    showChooseModeViewController();
}
void TunerScreen::pitchesButtonTap() {
    showPitchesViewController();
}
void TunerScreen::moreButtonTap() {
    didTapMore();
}

void TunerScreen::setMoreFactory(Factory factory) {
    moreFactory() = std::move(factory);
}

void TunerScreen::didTapMore() {
    // Without a registered factory, or when it returns null, the tap has no effect and the bar
    // colours stay untouched.
    if (!moreFactory()) return;
    auto nav = moreFactory()();
    if (!nav) return;
    // These appearance objects are shared, so the colours are set before the controller is
    // presented and are not put back here afterwards.
    auto& bar = ui::NavigationBarAppearance::shared();
    bar.barTintColor = ui::Color::rgb255(33, 33, 33);
    bar.titleTextColor = ui::Color::rgb255(244, 244, 244);
    bar.tintColor = ui::Color::rgb255(139, 206, 232);
    ui::BarButtonItemAppearance::shared().titleColor = ui::Color::rgb255(139, 206, 232);
    presentViewController(nav, true);
}

// ---- input gain ----

float TunerScreen::lastReadInputGain() {
    return gLastReadInputGain.load();
}

void TunerScreen::updateGainIsSettable() {
    // The old button is removed first in every case, so repeated calls never stack buttons. A
    // selected state is not carried over to the replacement.
    if (InputGainButton) {
        InputGainButton->removeFromSuperview();
        InputGainButton.reset();
    }
    if (services().gainIsSettable() && inputGainAllowed()) addInputGainButton();
}

void TunerScreen::onAudioSessionRouteChange() {
    // One delayed check per change, never cancelled; it does nothing once the screen is gone.
    std::weak_ptr<ViewController> weak = weak_from_this();
    platform::MainLoop::main().postAfterSeconds(kRouteChangeDelay, [weak] {
        if (auto self = weak.lock()) static_cast<TunerScreen*>(self.get())->updateGainIsSettable();
    });
}

// Does not look for an existing button; updateGainIsSettable removes that one before calling here.
void TunerScreen::addInputGainButton() {
    auto b = ui::View::make<ui::Button>(inputGainButtonFrame());
    b->setTitle(ui::localized("Input Gain Button"), ui::StateNormal);
    b->setTitle(ui::localized("Input Gain Button ON"), ui::StateSelected);
    b->setTitleFont(ui::Font::systemFont(1));
    b->setTitleColor(ui::Color::clear(), ui::StateNormal);
    b->setTitleColor(ui::Color::clear(), ui::StateSelected);
    const std::string pad = inputGainLook() + ipadSuffix();
    b->setImage(ui::Image::named("InputGainButton" + pad), ui::StateNormal);
    b->setImage(ui::Image::named("InputGainButton_ON" + pad), ui::StateSelected);
    b->setImage(ui::Image::named("InputGainButton_high" + pad), ui::StateHighlighted);
    // The frame reaches over the needle, the panel and the toolbar; the picture is a small pill in
    // a corner that covers none of them, and only the pill takes taps.
    b->setTouchesOnlyOnPicture(true);
    b->setName("gain");
    std::weak_ptr<ViewController> weak = weak_from_this();
    b->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) static_cast<TunerScreen*>(self.get())->InputGainButtonTap();
    });
    InputGainButton = b;
    view()->addSubview(b);
}

void TunerScreen::InputGainButtonTap() {
    // Asked again at the tap, because after a route change the old button stays on screen until
    // the delayed check has run.
    if (!services().gainIsSettable()) {
        ui::AlertView::make(ui::localized("Input Gain Unavailable"),
                            ui::localized("Current audio input does not allow changing of gain."),
                            ui::localized("OK"))
            ->show();
        return;
    }
    float gain = services().currentGain();
    gLastReadInputGain.store(gain);
    // The device's gain decides the direction, not the button's state: a reading of 0.4 asks for
    // 1.0 and selects the button, while a reading of exactly 1.0 asks for -1.0 and deselects it.
    // If setGain reports failure the button keeps its look.
    if (gain != 1.0f) {
        if (services().setGain(1.0f) && InputGainButton) InputGainButton->setSelected(true);
    } else {
        if (services().setGain(-1.0f) && InputGainButton) InputGainButton->setSelected(false);
    }
}

// ---- nothing heard ----

std::string TunerScreen::inputMessageText(AudioDevice::InputProblem problem) {
    switch (problem) {
        case AudioDevice::InputProblem::NoSoundServer:
            return ui::localized("No sound server");
        case AudioDevice::InputProblem::NoMicrophone:
            return ui::localized("No microphone");
        case AudioDevice::InputProblem::None:
            // Leaves the switch and returns an empty text, which updateInputMessage takes as
            // nothing to show.
            break;
    }
    return {};
}

// The message is centred on this view. Subclasses override it to place the message over a part of
// their own layout.
ui::View* TunerScreen::inputMessageAnchor() {
    return view().get();
}

void TunerScreen::updateInputMessage() {
    const std::string text = inputMessageText(services().inputProblem());
    // The label is hidden rather than destroyed, so the next problem reuses it.
    if (text.empty()) {
        if (inputMessageLabel) inputMessageLabel->setHidden(true);
        return;
    }
    const bool pad = IsIPad();
    // Font and colours are chosen once, when the label is first needed; later calls change only
    // text, size and position.
    if (!inputMessageLabel) {
        // Light words on the panels' dark grey, or the bright look's blue on its light grey: legible
        // over every picture of every screen.
        const bool bright = inputGainLook() == "_bright";
        auto l = ui::View::make<ui::Label>(ui::Rect(0, 0, 0, 0));
        l->setFont(ui::Font("IsbitPro-Regular", pad ? 30 : 17));
        l->setTextAlignment(ui::TextAlignment::Center);
        l->setTextColor(bright ? ui::Color::rgb255(0, 81, 117) : ui::Color::rgb255(244, 244, 244));
        l->setBackgroundColor(bright ? ui::Color::rgb255(255, 255, 255, 0.92)
                                     : ui::Color::rgb255(58, 62, 68, 0.94));
        l->setName("tuner.inputMessage");
        inputMessageLabel = l;
    }
    ui::Label& l = *inputMessageLabel;
    l.setText(text);
    // Measured after setText, since the size depends on the new words.
    const ui::Size size = l.intrinsicTextSize();
    // The width gets one height of extra room, half at each end, for the rounded ends. A text of
    // 100 by 20 points gives a height of 32 and a width of 132.
    const double height = std::ceil(size.height * 1.6);
    const double width = std::ceil(size.width + height);
    const ui::View* anchor = inputMessageAnchor();
    // The label is a child of the screen's view, so the anchor's centre is converted to that
    // view's coordinates. A centre of (160, 100) puts the 132 by 32 label at (94, 84).
    const ui::Point middle = anchor->convertPointTo(anchor->bounds().center(), view().get());
    l.setFrame(ui::Rect(std::round(middle.x - width / 2), std::round(middle.y - height / 2), width, height));
    l.setCornerRadius(height / 2);
    l.setHidden(false);
    if (l.superview() != view().get()) view()->addSubview(inputMessageLabel);
    // Repeated on each update, because views added since, such as a rebuilt gain button, would
    // otherwise lie above the message.
    view()->bringSubviewToFront(inputMessageLabel.get());
}
