#pragma once
// TunerScreen: what the Easy, Advanced and Stage screens share.
//
//   - The screen is the tuner's delegate only while it is visible: startTuning() (call it from
//     viewDidAppear) makes it the delegate and schedules the repeating 0.01 s timer; stopTuning()
//     (from viewDidDisappear) invalidates the timer and clears the delegate, but only if the tuner's
//     delegate is still this screen.
//   - Each tick runs timerFired(). The default asks for a measurement when more than 0.5 s have
//     passed since the last request, or when there was none yet (requestMeasurementIfDue(); exactly
//     0.5 s does not ask). Times come from the main loop's clock, so tests move a virtual clock.
//   - Most ticks find nothing to do. After each tick the screen tells the timer the earliest moment
//     a tick can do something (nextUsefulTick()), and the timer skips the ticks before it; the ones
//     that fire stay on the 0.01 s grid, so every measurement keeps its moment. Whatever makes an
//     earlier tick useful calls tickSoon().
//   - didFinishYinTune arrives on the measuring thread with the tuner's lock held. It only posts one
//     block to the main loop (never waiting there) and returns; the block holds the screen, so a
//     result already on its way is still shown after the screen disappeared. On the main thread the
//     block calls resultArrived(frequency, decibels, valid). Its default does what the Easy and Stage
//     screens need: drops the result when dropsResults() says so, makes the reading (closest note
//     "%@%@" of letter and octave, cents = floor(error + 0.5)), keeps lastPitch / lastCents, and
//     calls updateUIWithFrequency(frequency, pitch, cents, valid). The Advanced screen overrides
//     resultArrived and uses readingForResult() itself.
//   - noteNameForDisplay() spells a note as the tuner screens show it: by the notation in force
//     (screens/note_spelling.h), with ♯ and ♭ glyphs.
//   - The three toolbar buttons (addToolbarButtons) swap to the mode chooser, to the reference-pitch
//     screen, or present "Settings & More" (didTapMore; nothing until setMoreFactory installs it).
//   - The input-gain toggle follows the audio route: updateGainIsSettable() removes it and adds a new
//     one when the gain can be set and inputGainAllowed() agrees; it sits at inputGainButtonFrame().
//     A route change re-checks it 1.0 s later. The route observer is tied to the screen and never
//     calls it after it is gone.
//   - While the audio device hears nothing because there is no sound server or no microphone, a
//     short message says so ("No sound server", "No microphone") where the screen shows its note
//     (inputMessageAnchor()), on top of everything; it goes as soon as the device hears again.
//
// A screen derives from TunerScreen, builds its views, calls addToolbarButtons() and implements
// updateUIWithFrequency() and inputGainButtonFrame(). Its viewDidAppear calls startTuning() and
// updateGainIsSettable(); its viewDidDisappear calls stopTuning(). What the screens ask of the tuner
// and of the audio device goes through TunerServices, which tests replace.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dudir/audio_device.h"
#include "dudir/catalogue_records.h"
#include "dudir/dudir.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/control.h"
#include "platform/ui/text_services.h"
#include "screens/root_view_controller.h"
#include "screens/screen_layout.h"

class DataModel;
class FrequencyAndPitch;

// What the screens ask of the tuner and of the audio device. The base class reaches the shared
// tuner (Dudir) and the application's AudioDevice; tests derive from it and install their own.
class TunerServices {
  public:
    virtual ~TunerServices() = default;
    virtual void setTunerDelegate(std::weak_ptr<DudirDelegate> delegate);
    virtual std::shared_ptr<DudirDelegate> tunerDelegate();
    virtual void performYin();
    // The tuner's current input level in dB (the Advanced screen's level meter).
    virtual float getRecordingDecibels();
    // Whether the screen now tuning shows that level as it comes (see Dudir::setLevelShown).
    virtual void setLevelShown(bool shown);
    // While the input is digitally silent the level stays put: true when it has settled, and then
    // `onSound` (any thread) is called once when sound comes (see Dudir::watchForSound). Never on a
    // virtual clock. stopWatchingForSound() drops the call.
    virtual bool watchForSound(std::function<void()> onSound);
    virtual void stopWatchingForSound();
    virtual bool gainIsSettable();
    virtual float currentGain();
    virtual bool setGain(float gain);
    virtual void setWaveForm(std::int32_t waveform);
    virtual void playTone(float hz);
    virtual void stopTone();
    // The application's output volume (0 to 1), which the reference-pitch screen's slider sets.
    virtual float outputVolume();
    virtual void setOutputVolume(float volume);
    // What keeps the audio device from hearing (AudioDevice::inputProblem); its changes are posted
    // as AudioDevice::kInputProblemChangedNotification.
    virtual AudioDevice::InputProblem inputProblem();

    static TunerServices& current();
    // nullptr goes back to the real tuner and audio device.
    static void setCurrent(std::shared_ptr<TunerServices> services);
};

class TunerScreen : public RootViewController, public DudirDelegate {
  public:
    static constexpr double kTimerInterval = 0.01;
    static constexpr double kMeasurementInterval = 0.5;
    static constexpr double kRouteChangeDelay = 1.0;

    TunerScreen();
    ~TunerScreen() override;

    // ---- state ----
    std::shared_ptr<ScreenLayout> sl;
    UserChoices userChoices;
    std::optional<ViewInstrumentTuning> vwInstTune;
    float lastPitch = 0;  // Hz of the last valid result with a frequency above 0
    float lastCents = 0;  // its rounded cents
    std::shared_ptr<ui::Button> dudirModeButton, pitchesButton, moreButton;
    std::shared_ptr<ui::Button> InputGainButton;  // only while the gain is settable
    // Why nothing is heard; made with the first message, hidden while the input is heard.
    std::shared_ptr<ui::Label> inputMessageLabel;

    // When the last measurement was requested (main loop clock); none before the first request.
    std::optional<platform::Nanos> lastTuning() const;
    bool isTuning() const { return timer_ != nullptr; }
    // Tuning was stopped because the application went to the background.
    bool isPausedInBackground() const { return pausedInBackground_; }

    // ---- results ----
    // Measuring thread: posts the result to the main loop and returns.
    void didFinishYinTune(float frequency, float decibels, bool isValid) final;

    // What one result shows.
    struct Reading {
        bool valid = false;     // the flag passed on; false beyond the tuner's range
        bool hasPitch = false;  // valid with a frequency above 0
        std::string pitch;      // "C#4", or "" without a pitch
        std::string noteLetter;
        int octave = 0;
        float cents = 0;
    };
    static Reading readingForResult(FrequencyAndPitch& pitches, float frequency, bool valid);
    // floor(error + 0.5), computed in double and stored as float.
    static float roundCents(double error);

    // ---- note spelling ----
    // The text a note label shows: re-reads the tuning's view record into vwInstTune and shows the
    // note by the notation in force for userChoices (note_spelling::displayNote).
    std::string noteNameForDisplay(const std::string& pitch);

    // ---- toolbar ----
    void dudirModeButtonTap();
    void pitchesButtonTap();
    void moreButtonTap();
    // Presents "Settings & More" in a navigation controller, with the navigation bars' appearance.
    void didTapMore();
    // Makes the "Settings & More" screen (its navigation controller); until one is installed the
    // "more" button does nothing.
    static void setMoreFactory(Factory factory);

    // ---- input gain ----
    void updateGainIsSettable();
    void onAudioSessionRouteChange();
    void addInputGainButton();
    void InputGainButtonTap();
    // The gain read by the last tap of an input-gain toggle (process-wide).
    static float lastReadInputGain();

    // ---- nothing heard ----
    // Shows or hides the message as the audio device's input problem is now.
    void updateInputMessage();
    // The message's text for a problem ("" for none).
    static std::string inputMessageText(AudioDevice::InputProblem problem);

    void viewDidLoad() override;

  protected:
    // Becomes the tuner's delegate, says whether it shows the input level, and (re)starts the timer.
    void startTuning();
    // Whether the screen shows the input level as it comes (by default not).
    virtual bool showsInputLevel() const { return false; }
    // When a timer runs: stops it and clears the tuner's delegate if it is still this screen.
    void stopTuning();
    // Called by stopTuning() while the timer still runs (the screen disappears or goes to the
    // background).
    virtual void willStopTuning() {}
    // The tick: by default requestMeasurementIfDue().
    virtual void timerFired();
    // The earliest moment (main loop clock) at which timerFired() can do anything, knowing what
    // the screen knows now; none when the very next tick may. By default when the 0.5 s since the
    // last request are over, and on a virtual clock the next tick after a request.
    virtual std::optional<platform::Nanos> nextUsefulTick() const;
    // The first moment at which more than `interval` will have passed since `last` (none: now).
    static std::optional<platform::Nanos> firstMomentPast(std::optional<platform::Nanos> last, double interval);
    // Something made the next tick useful before nextUsefulTick() said: it fires on time again.
    void tickSoon();
    // Asks for a measurement when more than 0.5 s have passed since the last request (or there was
    // none); true when it asked.
    bool requestMeasurementIfDue();
    // Main thread: one result.
    virtual void resultArrived(float frequency, float decibels, bool valid);
    // True while results must be ignored (the Easy screen while its reference tone plays).
    virtual bool dropsResults() const { return false; }
    virtual void updateUIWithFrequency(float frequency, const std::string& pitch, float cents,
                                       bool valid) = 0;

    // The toolbar at sl's rectangles; `look` goes before "-iPad" in the picture names ("" or "_bright").
    void addToolbarButtons(const std::string& look = {});
    // Whether this screen shows the input-gain toggle at all (besides the gain being settable).
    virtual bool inputGainAllowed() const { return true; }
    virtual ui::Rect inputGainButtonFrame() const = 0;
    // Goes before "-iPad" in the input-gain toggle's picture names ("" or "_bright"); the bright look
    // also gives the message of an unheard input its bright colours.
    virtual std::string inputGainLook() const { return {}; }
    // The view in whose middle the message of an unheard input stands: where the screen shows its
    // note. By default the whole screen.
    virtual ui::View* inputMessageAnchor();

    DataModel& model();
    FrequencyAndPitch& pitches();
    TunerServices& services() { return TunerServices::current(); }
    // The main loop's clock now.
    static platform::Nanos now();

    std::shared_ptr<platform::Timer> timer_;
    ui::NumberFormatter numberFormatter_{6};

  private:
    std::shared_ptr<DudirDelegate> selfAsDelegate();
    static constexpr platform::Nanos kNever = INT64_MIN;
    std::atomic<platform::Nanos> lastTuning_{kNever};
    platform::NotificationCenter::Token routeObserver_ = 0, inputProblemObserver_ = 0;
    // In the background (the window minimised) no measurement is asked for and none is shown: the
    // database is closed then. Tuning resumes when the application is active again.
    platform::NotificationCenter::Token backgroundObserver_ = 0, activeObserver_ = 0;
    bool pausedInBackground_ = false;
    bool requestedThisTick_ = false;  // the current tick asked for a measurement
};
