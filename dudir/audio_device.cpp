/*
 * Connects the application to one audio I/O unit and the shared audio session. The normal order is
 * initAVAudioSession(), initAudioUnit(), startAudioUnit(); rebuild() tears both down and runs the
 * same sequence again. Captured sound goes from recordCallback() to the recorder function, and
 * tones go from the generator through renderToneCallback() to the output. A unit step that fails
 * during the build leads through inputLost() to a planned try on the main loop, and a successful
 * start ends the outage. Main-thread state steers all this, while the audio threads reach the
 * callback pointers through atomics.
 */
#include "dudir/audio_device.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dudir/dudir_log.h"
#include "platform/foundation/fatal.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/main_loop.h"

using platform::Error;
using platform::audio::Port;
using platform::audio::Session;

namespace {

// The value stored under this key is a port's name, written by setAudioInputSource() and matched
// against the listed ports by setToLastSavedInputSource().
const char* const kPreferredPortKey = "preferredPort";

// A function-local static is built on first use, so the mutex and the presenter below also work
// when called during another file's static initialisation.
std::mutex& presenterMutex() {
    static std::mutex m;
    return m;
}
AudioDevice::AlertPresenter& presenter() {
    static AudioDevice::AlertPresenter p;
    return p;
}

// The presenter is copied under the lock but called after it is released. A presenter that itself
// calls setAlertPresenter() would otherwise lock the same non-recursive mutex twice. With none
// installed, the alert goes to the log.
void presentAlert(const std::string& title, const std::string& message, const std::string& button) {
    AudioDevice::AlertPresenter p;
    {
        std::lock_guard<std::mutex> lock(presenterMutex());
        p = presenter();
    }
    if (p)
        p(title, message, button);
    else
        platform::logFormat("Alert: %s: %s [%s]", title.c_str(), message.c_str(), button.c_str());
}

// Describes interleaved signed 16-bit samples. Linear PCM has one frame per packet, so the packet
// and frame sizes must agree: one channel gives 2 bytes for both, two channels give 4.
platform::audio::StreamFormat pcm16(std::uint32_t channels) {
    platform::audio::StreamFormat f;
    f.sampleRate = 44100.0;
    f.formatID = platform::audio::kFormatLinearPCM;
    f.formatFlags = platform::audio::kFormatFlagIsSignedInteger;
    f.framesPerPacket = 1;
    f.bitsPerChannel = 16;
    f.channelsPerFrame = channels;
    f.bytesPerFrame = 2 * channels;
    f.bytesPerPacket = 2 * channels;
    return f;
}

}  // namespace

AudioDevice::AudioDevice() = default;

// Notifications are cut off first. Dropping alive_ then makes the weak pointers held by planned
// main-loop tasks fail to lock, so a task that fires later returns before it touches this object.
// The unit goes last, stopped before it is destroyed, because its callbacks hold a raw pointer to
// this device.
AudioDevice::~AudioDevice() {
    for (auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
    alive_.reset();
    releaseAudioUnit();
}

void AudioDevice::setAlertPresenter(AlertPresenter p) {
    std::lock_guard<std::mutex> lock(presenterMutex());
    presenter() = std::move(p);
}

// Brings the session up and reads the hardware values back from it. Steps that fail with an error
// are logged and the set-up goes on, so the result is true whenever it returns. A second call
// needs stopAudioSession() in between, since a session already marked ready is a fatal error.
bool AudioDevice::initAVAudioSession() {
    if (sessionReady_)
        platform::fatal("-[AudioDevice initAVAudioSession]", "the audio session is already set up");
    Session& session = Session::shared();
    auto& center = platform::NotificationCenter::defaultCenter();
    // The observers are registered once per device: the set-up runs again after every
    // interruption, and a second registration would rebuild the unit twice per notification.
    const bool registerObservers = observers_.empty();
    if (registerObservers) {
        observers_.push_back(
            center.addObserver(platform::audio::kRouteChangeNotification, alive_,
                               [this](const platform::Notification& n) { onAudioSessionRouteChange(n); }));
    }
    Error error;
    if (!session.setCategory(platform::audio::kCategoryMultiRoute, &error))
        DudirLog("Unable to AVAudioSessionCategory %s", error.description().c_str());
    checkMicrophonePermission();
    const bool activated = session.setActive(true, &error);
    DudirLogDebug("AVAudioSession activated %i", activated ? 1 : 0);
    if (!session.setCategory(platform::audio::kCategoryPlayAndRecord, &error))
        DudirLog("Unable to AVAudioSessionCategory %s", error.description().c_str());
    // Read after activation, because the duration below is derived from it: 1024 frames last about
    // 21.3 ms at 48000 Hz and about 23.2 ms at 44100 Hz.
    hardwareSampleRate_ = session.sampleRate();
    if (!session.setPreferredIOBufferDuration(1024.0 / hardwareSampleRate_, &error))
        DudirLog("Unable to set bufferDuration %s", error.description().c_str());
    session.setPreferredInputNumberOfChannels(session.maximumInputNumberOfChannels());
    // Read back after the request for the maximum, so this holds the count the session reports and
    // not the one asked for.
    inputADChannels_ = session.inputNumberOfChannels();
    DudirLogDebug("A/D inputchannels %li", static_cast<long>(inputADChannels_.load()));
    DudirLogDebug("Buffer Duration %f", session.IOBufferDuration());
    // Each set-up reads the gain again, so after a rebuild a negative value passed to setGain()
    // returns to the gain found at that rebuild.
    savedGain_ = session.inputGain();
    session.setActive(true);
    // Tests the flag taken at the top, since observers_ already holds the route observer by now.
    // Registering this one late means that no interruption can call rebuild() while the first
    // set-up is still under way.
    if (registerObservers) {
        observers_.push_back(
            center.addObserver(platform::audio::kInterruptionNotification, alive_,
                               [this](const platform::Notification& n) { interruptionListener(n); }));
    }
    sessionReady_ = true;
    return true;
}

// The answer does not feed back into the session set-up; a refusal only leads to an alert, posted
// to the main loop. Neither lambda captures anything, so an answer that comes after the device is
// gone touches none of its state.
void AudioDevice::checkMicrophonePermission() {
    Session::shared().requestRecordPermission([](bool granted) {
        if (granted) return;
        platform::MainLoop::main().post([] {
            presentAlert(platform::localized("Please Allow Microphone Access"),
                         platform::localized("To use ZAVIRovidu..."), platform::localized("OK"));
        });
    });
}

// Must run while the failed unit still exists, because the error text is taken from it; without a
// unit the text is empty and the status alone describes the failure.
void AudioDevice::reportUnitFailure(int line, const char* step, std::int32_t status) {
    Error error(platform::audio::kAudioErrorDomain, status,
                ioUnit_ ? ioUnit_->lastErrorText() : std::string());
    const std::string text = error.description();
    // Once through the tuner's log function and once to the system log, as the set-up always did;
    // while capture is tried again and again, at the debug level (the first failure said it).
    if (retrying_) {
        DudirLogDebug("%s:%d: %s: %s ", "/AudioDevice", line, step, text.c_str());
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, "%s:%d: %s: %s ", "/AudioDevice", line, step, text.c_str());
        platform::logDebugLine(buffer);
        return;
    }
    DudirLog("%s:%d: %s: %s ", "/AudioDevice", line, step, text.c_str());
    platform::logFormat("%s:%d: %s: %s ", "/AudioDevice", line, step, text.c_str());
}

// Builds a stopped unit, replacing any earlier one. The generator is reset to a silent 440 Hz, so
// a tone that was playing does not survive a rebuild. On failure no unit is left and a later try
// is already planned, so the caller has nothing to schedule.
bool AudioDevice::initAudioUnit(int) {
    if (ioUnit_) releaseAudioUnit();
    tone_.setPlaying(false);
    tone_.setFrequency(440.0f);
    inputFormat_ = pcm16(1);
    outputFormat_ = pcm16(2);
    using namespace platform::audio;
    std::int32_t status = IOUnit::create(&ioUnit_);
    // Captures status by reference, so it reports the value of the step that just failed. The
    // order matters: the report reads the unit's error text before reset() destroys the unit, and
    // inputLost() then plans the next try.
    auto failed = [&](int line, const char* step) {
        reportUnitFailure(line, step, status);
        ioUnit_.reset();
        inputLost(status);
        return false;
    };
    if (status != kIOUnitNoErr) return failed(__LINE__, "AudioComponentInstanceNew");
    if ((status = ioUnit_->enableIO(kInputElement, true)) != kIOUnitNoErr)
        return failed(__LINE__, "AudioUnitSetProperty ioUnit Enable IO");
    if ((status = ioUnit_->setStreamFormat(kInputElement, inputFormat_)) != kIOUnitNoErr)
        return failed(__LINE__, "AudioUnitSetProperty set Stream Format");
    if ((status = ioUnit_->setInputCallback(&AudioDevice::recordCallback, this)) != kIOUnitNoErr)
        return failed(__LINE__, "AudioUnitSetProperty set InputCallback");
    if ((status = ioUnit_->enableIO(kOutputElement, true)) != kIOUnitNoErr)
        return failed(__LINE__, "AudioUnitSetProperty EnableIO");
    if ((status = ioUnit_->setRenderCallback(&AudioDevice::renderToneCallback, this)) != kIOUnitNoErr)
        return failed(__LINE__, "AudioUnitSetProperty Set RenderCallback");
    if ((status = ioUnit_->setStreamFormat(kOutputElement, outputFormat_)) != kIOUnitNoErr)
        return failed(__LINE__, "AudioUnitSetProperty Set Stream Format");
    // The output opens only while a tone plays (or a recorded sound): an open output wakes an audio
    // thread for every buffer even of silence.
    ioUnit_->setOutputActive(false);
    if ((status = ioUnit_->initialize()) != kIOUnitNoErr) return failed(__LINE__, "AudioUnitInitialize");
    return true;
}

// Only a successful start clears the input problem; a unit that was merely built does not count as
// hearing again.
bool AudioDevice::startAudioUnit() {
    if (!ioUnit_) {
        reportUnitFailure(__LINE__, "AudioOutputUnitStart", platform::audio::kIOUnitErrUninitialized);
        return false;
    }
    const std::int32_t status = ioUnit_->start();
    if (status != platform::audio::kIOUnitNoErr) {
        reportUnitFailure(__LINE__, "AudioOutputUnitStart", status);
        return false;
    }
    // Set before the problem is cleared, so an observer told of the change already finds
    // audioUnitIsStarted() true.
    unitStarted_ = true;
    setInputProblem(InputProblem::None);
    return true;
}

// Keeps the unit, so startAudioUnit() can run it again without a new build. The flag is cleared
// even when the stop reports an error, and a call while nothing runs does nothing.
void AudioDevice::stopAudioUnit() {
    if (!unitStarted_) return;
    const std::int32_t status = ioUnit_ ? ioUnit_->stop() : platform::audio::kIOUnitErrUninitialized;
    if (status != platform::audio::kIOUnitNoErr) reportUnitFailure(__LINE__, "AudioOutputUnitStop", status);
    unitStarted_ = false;
}

// Returns whether there was a unit to dispose of. It may be called with none, as rebuild() does
// after a failed try.
bool AudioDevice::releaseAudioUnit() {
    // Stop first, so no callback runs while the unit goes away, then dispose of it.
    if (ioUnit_) ioUnit_->stop();
    unitStarted_ = false;
    const bool had = ioUnit_ != nullptr;
    ioUnit_.reset();
    return had;
}

// Clearing sessionReady_ is what permits the next initAVAudioSession(). The I/O unit is left alone
// here.
void AudioDevice::stopAudioSession() {
    DudirLogDebug("stopAudioSession");
    Session::shared().setActive(false);
    sessionReady_ = false;
}

// The pointer is swapped atomically because the audio thread loads it for each buffer. Null
// detaches the recorder, but the swap does not wait for a call already in progress.
bool AudioDevice::setRecorderCallback(SampleCallback callback) {
    recorderCallback_.store(callback);
    return true;
}

bool AudioDevice::setPlayerCallback(SampleCallback callback) {
    playerCallback_.store(callback);
    return true;
}

std::int32_t AudioDevice::samplesReady(std::uint32_t*, const void*, std::uint32_t, std::uint32_t,
                                       platform::audio::AudioBuffer* buffers) {
    DUDIR_ASSERT(buffers != nullptr, "samplesReady");
    if (SampleCallback player = playerCallback_.load())
        player(static_cast<std::int16_t*>(buffers[0].data), static_cast<std::int32_t>(buffers[0].byteSize));
    return 0;
}

// The pitch is set before the tone is switched on, so it does not begin at the previous frequency,
// and the output opens last. Without a unit only the generator's state changes.
void AudioDevice::playTone(float hz) {
    tone_.setFrequency(hz);
    tone_.setPlaying(true);
    if (ioUnit_) ioUnit_->setOutputActive(true);
}

void AudioDevice::stopTone() {
    tone_.setPlaying(false);
    if (ioUnit_) ioUnit_->setOutputActive(false);
}

void AudioDevice::setWaveForm(std::int32_t waveform) {
    tone_.setWaveform(waveform);
}

bool AudioDevice::gainIsSettable() const {
    return Session::shared().isInputGainSettable();
}

// No upper limit is applied here. For example, -1 becomes savedGain_, while 0 is passed on as a
// real gain.
bool AudioDevice::setGain(float gain) {
    if (gain < 0) gain = savedGain_;
    Error error;
    if (!Session::shared().setInputGain(gain, &error)) {
        DudirLog("AVAudioSession error setInputGain:%s", error.description().c_str());
        return false;
    }
    return true;
}

float AudioDevice::currentGain() const {
    return Session::shared().inputGain();
}

// Returns a copy, so the caller can walk the list without the lock while a route change replaces
// it.
std::vector<Port> AudioDevice::audioInputSources() const {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    return audioInputSources_.value_or(std::vector<Port>{});
}

// The channel count is requested and read again because it can differ between ports. The name is
// stored whether or not the session accepted the port.
void AudioDevice::setAudioInputSource(const Port& port) {
    Session& session = Session::shared();
    Error error;
    if (session.setPreferredInput(port, &error)) {
        DudirLogDebug("Port set to %s  SUCCESS", port.name.c_str());
        session.setPreferredInputNumberOfChannels(session.maximumInputNumberOfChannels());
        inputADChannels_ = session.inputNumberOfChannels();
    } else {
        DudirLog("Port set to %s   FAIL", port.name.c_str());
    }
    auto& defaults = platform::UserDefaults::standard();
    defaults.setString(kPreferredPortKey, port.name);
    defaults.synchronize();
}

void AudioDevice::setToLastSavedInputSource() {
    const auto saved = platform::UserDefaults::standard().stringForKey(kPreferredPortKey);
    if (!saved || saved->empty()) {
        DudirLogDebug("No port saved");
        return;
    }
    DudirLogDebug("retreived saved port %s", saved->c_str());
    // The loop walks its own copy of the list, so `port` stays valid even if choosing it causes a
    // route change that replaces the stored list. The first port with the saved name wins; if none
    // has it, the current input stays.
    for (const Port& port : audioInputSources()) {
        DudirLogDebug("available aaspd port is %s", port.name.c_str());
        if (port.name == *saved) {
            setAudioInputSource(port);
            return;
        }
    }
}

// Refreshes the port list, then acts on it: an early try if capture is down, the loudspeaker
// override, the return to the chosen input, and once per device the restoring of the saved port.
void AudioDevice::onAudioSessionRouteChange(const platform::Notification&) {
    Session& session = Session::shared();
    std::vector<Port> inputs = session.availableInputs();
    for (const Port& port : inputs)
        DudirLogDebug("Adding INPUT INPUT %s %s", port.name.c_str(), port.type.c_str());
    // Counted now because `inputs` is moved into the member below.
    const long count = static_cast<long>(inputs.size());
    bool arrived = false;  // an input the list did not have
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        // Compared with the old list before that is replaced. Going from {A} to {A, B} counts as
        // an arrival, going from {A, B} to {A} does not. Before the first route change there is no
        // list at all, so any input counts.
        for (const Port& port : inputs)
            arrived = arrived || !audioInputSources_ ||
                      std::find(audioInputSources_->begin(), audioInputSources_->end(), port) ==
                          audioInputSources_->end();
        audioInputSources_ = std::move(inputs);
    }
    // Nothing is heard and a microphone came: try it now (the try's own route change lists the
    // same inputs, so it does not start another).
    if (arrived && inputProblem_ != InputProblem::None) tryAgainIn(0);
    DudirLogDebug("onAudioSessionRouteChange input counts are %li", count);

    // Tones go to the loudspeaker rather than an earpiece, unless a USB interface is the input.
    const auto route = session.currentRoute();
    if (!route.inputs.empty() && !route.outputs.empty()) {
        const Port& in = route.inputs.back();
        const Port& out = route.outputs.back();
        if (in.type.find(platform::audio::kPortUSBAudio) == std::string::npos &&
            out.type.find(platform::audio::kPortBuiltInReceiver) != std::string::npos)
            session.overrideOutputAudioPortToSpeaker();
    }

    // Reads the stored list back, since the local vector has been moved from.
    followPreferredInput(audioInputSources());

    // The flag is never cleared, so rebuilds do not apply the saved port again; later returns to a
    // chosen input go through followPreferredInput(). The weak pointer guards against the device
    // being destroyed during the one-second wait.
    if (!firstRouteChangeSeen_) {
        firstRouteChangeSeen_ = true;
        std::weak_ptr<int> alive = alive_;
        platform::MainLoop::main().postAfterSeconds(1.0, [this, alive] {
            if (alive.lock()) setToLastSavedInputSource();
        });
    }
}

// The notification's content is not looked at, so each interruption notification leads to a full
// rebuild.
void AudioDevice::interruptionListener(const platform::Notification&) {
    DudirLogDebug("Interruption happened");
    rebuild();
}

// The session must be stopped first, because initAVAudioSession() treats one that is still marked
// ready as fatal.
void AudioDevice::rebuild() {
    stopAudioSession();
    releaseAudioUnit();
    initAVAudioSession();
    // A unit that could not be made is not started: the next try makes it afresh.
    if (initAudioUnit(1)) startAudioUnit();
}

// Reached from each failed step of initAudioUnit(). An audio-system status means no server without
// further asking; any other status is settled by whether the server is running.
void AudioDevice::inputLost(std::int32_t status) {
    // A sound server's driver answered: the server is there, its microphone is not.
    const bool server =
        status != platform::audio::kIOUnitErrAudioSystem && Session::shared().soundServerRunning();
    // Must come before the subtraction, since the first failure sets inputLostAt_ here. That
    // failure then measures about 0 s and waits 1.5 s; one at 29 s still waits 1.5 s, and one at
    // 30 s or later waits 5 s.
    setInputProblem(server ? InputProblem::NoMicrophone : InputProblem::NoSoundServer);
    const double missing = platform::nanosToSeconds(platform::MainLoop::main().now() - inputLostAt_);
    tryAgainIn(missing < kQuickReconnectsFor ? kReconnectSeconds : kSlowReconnectSeconds);
}

// Planned tasks are not cancelled but outdated. If a try holds generation 4 and a route change
// plans another, the counter becomes 5 and the older task returns when it fires, so at most one
// planned try takes effect.
void AudioDevice::tryAgainIn(double seconds) {
    const std::uint64_t generation = ++tryGeneration_;
    std::weak_ptr<int> alive = alive_;
    platform::MainLoop::main().postAfterSeconds(seconds, [this, alive, generation] {
        // The lifetime check comes first, and the short-circuit keeps tryGeneration_ from being
        // read through a dead `this`.
        if (!alive.lock() || generation != tryGeneration_) return;
        if (inputProblem_ == InputProblem::None) return;  // an interruption's rebuild heard again
        // Set only around the rebuild, so unit failures inside it are logged at the debug level.
        // If the rebuild fails to make a unit, inputLost() has already planned the next try by the
        // time it returns.
        retrying_ = true;
        rebuild();
        retrying_ = false;
    });
}

// Repeated failures with the same cause stop at the first line, so a long outage is logged and
// posted once and not at every try.
void AudioDevice::setInputProblem(InputProblem problem) {
    if (problem == inputProblem_) return;
    // The clock starts only on leaving None. A change from NoSoundServer to NoMicrophone keeps the
    // original start, so it does not bring back the quick tries.
    if (inputProblem_ == InputProblem::None) inputLostAt_ = platform::MainLoop::main().now();
    inputProblem_ = problem;
    // What the person needs to know: that nothing is heard and why, and when it is heard again.
    switch (problem) {
        case InputProblem::NoSoundServer:
            platform::logFormat("audio: no sound server answers; Dudir listens again as soon as one does");
            break;
        case InputProblem::NoMicrophone:
            platform::logFormat(
                "audio: no microphone or other input; Dudir listens again as soon as one is there");
            break;
        case InputProblem::None: {
            const auto route = Session::shared().currentRoute();
            platform::logFormat("audio: hearing %s again",
                                route.inputs.empty() ? "the input" : route.inputs.back().name.c_str());
            break;
        }
    }
    // Posted after inputProblem_ is updated, so observers that ask inputProblem() get the new
    // value.
    platform::NotificationCenter::defaultCenter().post(kInputProblemChangedNotification);
}

// Does nothing unless capture is open and the session has a preferred input that the route is not
// already using. Ports are matched by name, and the entry from the current list is the one handed
// to the session. This bypasses setAudioInputSource(), so the stored preference is not rewritten.
// A refusal is only logged, and the next route change gives another chance.
void AudioDevice::followPreferredInput(const std::vector<Port>& inputs) {
    Session& session = Session::shared();
    const auto preferred = session.preferredInput();
    if (!unitStarted_ || !preferred || !ioUnit_ || !ioUnit_->captureOpen()) return;
    const auto route = session.currentRoute();
    if (!route.inputs.empty() && route.inputs.back().name == preferred->name) return;
    for (const Port& port : inputs) {
        if (port.name != preferred->name) continue;
        Error error;
        if (session.setPreferredInput(port, &error))
            DudirLogDebug("Back on the chosen input %s", port.name.c_str());
        else
            DudirLogDebug("The chosen input %s cannot be opened yet: %s", port.name.c_str(),
                          error.text.c_str());
        return;
    }
}

std::optional<Port> AudioDevice::getPreferredActivePort() const {
    return Session::shared().preferredInput();
}

platform::audio::RouteDescription AudioDevice::getCurrentRoute() const {
    return Session::shared().currentRoute();
}

void AudioDevice::printASBD(const platform::audio::StreamFormat& f, const std::string& name) const {
    char id[5];
    // Takes the format code's bytes from the highest down, so 0x6C70636D prints as "lpcm"; the
    // fifth element holds the terminator that %s needs.
    for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((f.formatID >> (8 * (3 - i))) & 0xff);
    id[4] = 0;
    DudirLog("  printASBD:  -------- %s --------", name.c_str());
    DudirLog("  Sample Rate:         %10.0f", f.sampleRate);
    DudirLog("  Format ID:           %10s", id);
    DudirLog("  Format Flags:        %10lX", static_cast<unsigned long>(f.formatFlags));
    DudirLog("  Bytes per Packet:    %10lu", static_cast<unsigned long>(f.bytesPerPacket));
    DudirLog("  Frames per Packet:   %10lu", static_cast<unsigned long>(f.framesPerPacket));
    DudirLog("  Bytes per Frame:     %10lu", static_cast<unsigned long>(f.bytesPerFrame));
    DudirLog("  Channels per Frame:  %10lu", static_cast<unsigned long>(f.channelsPerFrame));
    DudirLog("  Bits per Channel:    %10lu", static_cast<unsigned long>(f.bitsPerChannel));
}

// Runs on the audio input thread with the device passed as refCon. It pulls the captured frames
// out of the unit and hands them on. ioUnit_ is used without a lock, which relies on
// releaseAudioUnit() stopping the unit before destroying it.
std::int32_t AudioDevice::recordCallback(void* refCon, std::uint32_t frames) {
    auto* device = static_cast<AudioDevice*>(refCon);
    platform::audio::AudioBuffer buffer;
    buffer.channels = device->outputFormat_.channelsPerFrame;
    buffer.byteSize = 4 * frames;
    buffer.data = nullptr;
    const std::int32_t status = device->ioUnit_->render(frames, &buffer);
    // After a failed render the recorder is not called, and the status goes back to the unit.
    if (status != platform::audio::kIOUnitNoErr) {
        DudirLog("recordCallback AudioUnitRender error");
        return status;
    }
    if (SampleCallback recorder = device->recorderCallback_.load(std::memory_order_acquire))
        recorder(static_cast<std::int16_t*>(buffer.data), static_cast<std::int32_t>(buffer.byteSize));
    // Asked after the recorder has had this buffer, so the answer can take its contents into
    // account.
    if (QuietTest quiet = device->quietTest_.load(std::memory_order_acquire))
        device->ioUnit_->setInputQuiet(quiet());
    return 0;
}

// A plain function with a context pointer, as the unit's callback setter takes it; it forwards to
// the generator's render(), which fills the two-channel buffer set up by outputFormat_.
std::int32_t AudioDevice::renderToneCallback(void* refCon, std::int16_t* interleaved, std::uint32_t frames) {
    static_cast<AudioDevice*>(refCon)->tone_.render(interleaved, frames);
    return 0;
}
