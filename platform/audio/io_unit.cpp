#include "platform/audio/io_unit.h"

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/audio/audio_session.h"
#include "platform/audio/engine.h"
#include "platform/audio/pulse_capture.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"

namespace platform::audio {

using detail::engine;

// Feeds a recording to the unit's capture path in buffers of the session's size: a thread paced by
// the real clock, or a chain of delayed calls on the main loop when it runs on a virtual clock.
struct IOUnit::Impl {
    IOUnit* unit = nullptr;
    std::shared_ptr<const FileSource> source;
    std::uint32_t frames = 1024;
    std::vector<std::int16_t> buffer;
    std::unique_ptr<FileReader> reader;  // the recording from its start, read as it plays
    std::atomic<bool> running{false};
    std::thread thread;
    // Virtual clock: the chain stops when this is cleared or replaced.
    std::shared_ptr<std::atomic<bool>> chainAlive;
    Nanos chainStart = 0;
    std::uint64_t chainTick = 0;

    void fill() {
        if (!reader) reader = openFileReader(source);
        if (reader)
            reader->read(buffer.data(), frames);
        else
            std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
    }
    Nanos tickTime(std::uint64_t k) const {
        return chainStart + static_cast<Nanos>(static_cast<double>(k) * frames * 1e9 / 44100.0 + 0.5);
    }
    void scheduleNext(std::shared_ptr<std::atomic<bool>> alive) {
        MainLoop& loop = MainLoop::main();
        ++chainTick;
        const Nanos delay = tickTime(chainTick) - loop.now();
        loop.postAfter(delay > 0 ? delay : 0, [this, alive] {
            if (!alive->load()) return;
            fill();
            unit->deliver(buffer.data(), frames);
            scheduleNext(alive);
        });
    }
    void start() {
        buffer.assign(frames, 0);
        if (!reader) reader = openFileReader(source);  // opened here, not on the capture thread
        MainLoop& loop = MainLoop::main();
        if (loop.usesVirtualClock()) {
            chainAlive = std::make_shared<std::atomic<bool>>(true);
            chainStart = loop.now();
            chainTick = 0;
            scheduleNext(chainAlive);
            return;
        }
        running.store(true);
        thread = startThread("dudir.audio.in", [this] {
            using clock = std::chrono::steady_clock;
            const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1e9 / 44100.0));
            auto next = clock::now();
            while (running.load()) {
                next += period;
                std::this_thread::sleep_until(next);
                if (!running.load()) break;
                fill();
                unit->deliver(buffer.data(), frames);
            }
        });
    }
    void stop() {
        if (chainAlive) {
            chainAlive->store(false);
            chainAlive.reset();
        }
        running.store(false);
        if (thread.joinable()) thread.join();
    }
};

IOUnit::IOUnit() = default;

IOUnit::~IOUnit() {
    stop();
    setFetchable(nullptr);
    alive_.reset();
    if (impl_) impl_->stop();
    if (captureId_) SDL_CloseAudioDevice(captureId_);
    pulse_.reset();
    closePlayback();
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    if (engine().unit == this) engine().unit = nullptr;
}

std::int32_t IOUnit::create(std::unique_ptr<IOUnit>* out) {
    if (!out) return kIOUnitErrInvalidParameter;
    Error error;
    if (!detail::ensureAudioSystem(&error)) {
        // The caller says what this means to the person (and tries again while there is none).
        logDebugLine("audio: no audio system: " + error.text);
        return kIOUnitErrAudioSystem;
    }
    out->reset(new IOUnit);
    return kIOUnitNoErr;
}

std::int32_t IOUnit::fail(std::int32_t status, std::string text) {
    lastError_ = std::move(text);
    return status;
}

std::int32_t IOUnit::enableIO(std::uint32_t element, bool enable) {
    if (initialized_) return fail(kIOUnitErrInvalidParameter, "unit already initialised");
    if (element == kInputElement)
        inputEnabled_ = enable;
    else if (element == kOutputElement)
        outputEnabled_ = enable;
    else
        return fail(kIOUnitErrInvalidParameter, "no such element");
    return kIOUnitNoErr;
}

std::int32_t IOUnit::setStreamFormat(std::uint32_t element, const StreamFormat& f) {
    if (initialized_) return fail(kIOUnitErrInvalidParameter, "unit already initialised");
    const std::uint32_t channels = element == kInputElement ? 1 : 2;
    const bool ok = f.sampleRate == 44100.0 && f.formatID == kFormatLinearPCM &&
                    f.formatFlags == kFormatFlagIsSignedInteger && f.bitsPerChannel == 16 &&
                    f.framesPerPacket == 1 && f.channelsPerFrame == channels &&
                    f.bytesPerFrame == 2 * channels && f.bytesPerPacket == 2 * channels;
    if (!ok) return fail(kIOUnitErrFormatNotSupported, "stream format not supported");
    if (element == kInputElement)
        inputFormat_ = f;
    else if (element == kOutputElement)
        outputFormat_ = f;
    else
        return fail(kIOUnitErrInvalidParameter, "no such element");
    return kIOUnitNoErr;
}

std::int32_t IOUnit::setInputCallback(InputCallback callback, void* refCon) {
    if (running_) return fail(kIOUnitErrInvalidParameter, "unit is running");
    inputCallback_ = callback;
    inputRefCon_ = refCon;
    return kIOUnitNoErr;
}

std::int32_t IOUnit::setRenderCallback(RenderCallback callback, void* refCon) {
    if (running_) return fail(kIOUnitErrInvalidParameter, "unit is running");
    renderCallback_ = callback;
    renderRefCon_ = refCon;
    return kIOUnitNoErr;
}

namespace {
// The stream of the running unit that captures from the sound server, for fetchRunningInput() on
// other threads: set and cleared under the lock, cleared before the stream is stopped or closed.
std::mutex gFetchMutex;
detail::PulseCapture* gFetchable = nullptr;
const IOUnit* gFetchOwner = nullptr;
}  // namespace

bool IOUnit::fetchRunningInput() {
    std::lock_guard<std::mutex> lock(gFetchMutex);
    return !gFetchable || gFetchable->fetch();
}

void IOUnit::fetchRunningInputSoon() {
    std::lock_guard<std::mutex> lock(gFetchMutex);
    if (gFetchable) gFetchable->fetchSoon();
}

void IOUnit::setFetchable(detail::PulseCapture* capture) {
    std::lock_guard<std::mutex> lock(gFetchMutex);
    if (capture) {
        gFetchable = capture;
        gFetchOwner = this;
    } else if (gFetchOwner == this) {
        gFetchable = nullptr;
        gFetchOwner = nullptr;
    }
}

bool IOUnit::captureDozing() const {
    return pulse_ && pulse_->dozing();
}

std::uint32_t IOUnit::captureBuffersPerWakeup() const {
    if (!pulse_) return 0;
    const auto bufferBytes = static_cast<std::uint32_t>(detail::engine().bufferFrames.load()) * 2;
    return bufferBytes ? pulse_->fragmentBytes() / bufferBytes : 0;
}

bool IOUnit::captureOpen() const {
    return captureId_ != 0 || pulse_ != nullptr || impl_ != nullptr;
}

namespace {
// Whether capture should talk to the sound server itself: SDL's sound system is a PulseAudio or
// PipeWire server (SDL found one), and it was not asked to capture itself.
bool soundServerCapture() {
    if (!detail::soundServerDriver()) return false;
    const char* choice = std::getenv("DUDIR_AUDIO_CAPTURE");
    return !(choice && std::strcmp(choice, "sdl") == 0);
}

// Buffers the sound server hands over per wake-up of the capture thread: 2 (one buffer more of
// latency than the I/O cycle, 23 ms, which nobody sees: the tuner measures every half second and its
// needle glides for half a second towards each result, while every wake-up costs about as much as
// the buffer it carries), or 1 to 8 with DUDIR_CAPTURE_WAKE_BUFFERS. The receiver still gets every
// buffer on its own, back to back.
std::uint32_t buffersPerWakeup() {
    constexpr std::uint32_t kDefault = 2;
    const char* v = std::getenv("DUDIR_CAPTURE_WAKE_BUFFERS");
    if (!v || !*v) return kDefault;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (*end == '\0' && n >= 1 && n <= 8) ? static_cast<std::uint32_t>(n) : kDefault;
}
}  // namespace

std::int32_t IOUnit::openCapture(const std::string& name, std::uint32_t* id,
                                 std::unique_ptr<detail::PulseCapture>* pulse, std::string* openedName) {
    if (soundServerCapture()) {
        std::string error;
        using detail::PulseCapture;
        const auto frames = static_cast<std::uint32_t>(engine().bufferFrames.load());
        const std::uint32_t perWakeup = buffersPerWakeup();
        switch (PulseCapture::open(name, frames, perWakeup, &IOUnit::pulseThunk, this, pulse, &error)) {
            case PulseCapture::OpenResult::Opened:
                *openedName = name;
                return kIOUnitNoErr;
            case PulseCapture::OpenResult::Failed:
                return fail(kIOUnitErrNoDevice, "no capture device: " + error);
            case PulseCapture::OpenResult::Unavailable:
                break;  // no server after all, or a name only SDL knows: SDL captures
        }
    }
    SDL_AudioSpec want{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = static_cast<Uint16>(engine().bufferFrames.load());
    want.callback = captureThunk;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts whatever the hardware does to exactly this format and size.
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 1, &want, &have, 0);
    if (dev == 0) return fail(kIOUnitErrNoDevice, std::string("no capture device: ") + SDL_GetError());
    *id = dev;
    *openedName = name;
    return kIOUnitNoErr;
}

std::int32_t IOUnit::initialize() {
    if (initialized_) return kIOUnitNoErr;
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    if (inputEnabled_) {
        if (auto file = currentFileSource()) {
            impl_ = std::make_unique<Impl>();
            impl_->unit = this;
            impl_->source = std::move(file);
            impl_->frames = static_cast<std::uint32_t>(engine().bufferFrames.load());
            captureName_ = impl_->source->name;
        } else {
            std::string preferred = engine().preferredInput.value_or("");
            std::int32_t status = openCapture(preferred, &captureId_, &pulse_, &captureName_);
            if (status != kIOUnitNoErr && !preferred.empty())
                status = openCapture("", &captureId_, &pulse_, &captureName_);
            if (status != kIOUnitNoErr) return status;
        }
    }
    if (outputEnabled_) {
        if (outputActive_) {
            playbackAvailable_ = openPlayback();
        } else {
            // Nothing to play yet: only whether an output is there (-1: SDL cannot tell; the first
            // open will).
            playbackAvailable_ = SDL_GetNumAudioDevices(0) != 0;
            if (!playbackAvailable_) logFormat("audio: no output device, tones stay silent");
        }
    }
    initialized_ = true;
    engine().unit = this;
    return kIOUnitNoErr;
}

bool IOUnit::openPlayback() {
    SDL_AudioSpec want{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(engine().bufferFrames.load());
    want.callback = playbackThunk;
    want.userdata = this;
    SDL_AudioSpec have{};
    playbackId_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (playbackId_ == 0) logFormat("audio: no output device, tones stay silent: %s", SDL_GetError());
    return playbackId_ != 0;
}

void IOUnit::closePlayback() {
    ++closeGeneration_;
    if (!playbackId_) return;
    // Joins SDL's playback thread: no render callback runs after this.
    SDL_CloseAudioDevice(playbackId_);
    playbackId_ = 0;
}

void IOUnit::setOutputActive(bool active) {
    if (outputActive_ == active) return;
    outputActive_ = active;
    updateOutput();
}

bool IOUnit::updateOutput() {
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    const bool wanted = running_ && playbackAvailable_ && (outputActive_ || detail::playersPlaying());
    if (wanted) {
        ++closeGeneration_;  // a close on its way is no longer wanted
        if (!playbackId_ && openPlayback()) SDL_PauseAudioDevice(playbackId_, 0);
        return playbackId_ != 0;
    }
    if (!playbackId_) return false;
    if (!running_) {
        closePlayback();
        return false;
    }
    const std::uint64_t generation = ++closeGeneration_;
    std::weak_ptr<int> alive = alive_;
    MainLoop::main().postAfterSeconds(kOutputLingerSeconds, [this, alive, generation] {
        if (!alive.lock() || generation != closeGeneration_) return;
        std::lock_guard<std::recursive_mutex> relock(engine().mutex);
        if (!(outputActive_ || detail::playersPlaying())) closePlayback();
    });
    return true;
}

std::int32_t IOUnit::start() {
    if (!initialized_) return fail(kIOUnitErrUninitialized, "unit not initialised");
    if (running_) return kIOUnitNoErr;
    running_ = true;
    if (captureId_) SDL_PauseAudioDevice(captureId_, 0);
    if (pulse_) pulse_->start();
    setFetchable(pulse_.get());
    if (playbackId_) SDL_PauseAudioDevice(playbackId_, 0);  // opened by initialize()
    updateOutput();
    if (impl_) impl_->start();
    if (playbackAvailable_) detail::playersOutputStarted();
    return kIOUnitNoErr;
}

std::int32_t IOUnit::stop() {
    if (!running_) return kIOUnitNoErr;
    if (impl_) impl_->stop();
    if (captureId_) SDL_PauseAudioDevice(captureId_, 1);
    setFetchable(nullptr);
    if (pulse_) pulse_->stop();
    // A stopped unit plays nothing: the output closes now (start() opens it again when wanted).
    closePlayback();
    running_ = false;
    // Sounds of the audio players were playing into this output: they pause (an interruption).
    if (playbackAvailable_) detail::playersOutputStopped();
    return kIOUnitNoErr;
}

std::int32_t IOUnit::reopenCapture(const std::string& name) {
    if (!initialized_ || !inputEnabled_ || impl_) return kIOUnitNoErr;
    std::uint32_t id = 0;
    std::unique_ptr<detail::PulseCapture> pulse;
    std::string opened;
    // The new device is opened (paused) before the old one is closed, so a failure leaves capture
    // running, and the two never deliver at the same time.
    const std::int32_t status = openCapture(name, &id, &pulse, &opened);
    if (status != kIOUnitNoErr) return status;
    if (captureId_) SDL_CloseAudioDevice(captureId_);
    setFetchable(nullptr);
    pulse_.reset();
    captureId_ = id;
    pulse_ = std::move(pulse);
    captureName_ = opened;
    if (running_) {
        if (captureId_) SDL_PauseAudioDevice(captureId_, 0);
        if (pulse_) pulse_->start();
        setFetchable(pulse_.get());
    }
    return kIOUnitNoErr;
}

std::int32_t IOUnit::render(std::uint32_t frames, AudioBuffer* buffer) {
    if (!buffer || !pending_) return kIOUnitErrNotInCallback;
    const std::uint32_t n = frames < pendingFrames_ ? frames : pendingFrames_;
    buffer->channels = 1;
    buffer->data = pending_;
    buffer->byteSize = n * 2;
    return kIOUnitNoErr;
}

void IOUnit::deliver(std::int16_t* samples, std::uint32_t frames) {
    const float gain = detail::inputGainFactor(engine().gain.load(std::memory_order_relaxed));
    if (gain != 1.0f) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            float v = static_cast<float>(samples[i]) * gain;
            v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
            samples[i] = static_cast<std::int16_t>(v);
        }
    }
    pending_ = samples;
    pendingFrames_ = frames;
    if (inputCallback_) inputCallback_(inputRefCon_, frames);
    pending_ = nullptr;
    pendingFrames_ = 0;
}

void IOUnit::captureThunk(void* self, std::uint8_t* stream, int len) {
    auto* unit = static_cast<IOUnit*>(self);
    if (len <= 0) return;
    unit->deliver(reinterpret_cast<std::int16_t*>(stream), static_cast<std::uint32_t>(len) / 2);
}

bool IOUnit::pulseThunk(void* self, std::int16_t* samples, std::uint32_t frames) {
    auto* unit = static_cast<IOUnit*>(self);
    unit->inputQuiet_.store(false, std::memory_order_relaxed);
    unit->deliver(samples, frames);
    return unit->inputQuiet_.load(std::memory_order_relaxed);
}

void IOUnit::playbackThunk(void* self, std::uint8_t* stream, int len) {
    auto* unit = static_cast<IOUnit*>(self);
    if (len <= 0) return;
    auto* frames = reinterpret_cast<std::int16_t*>(stream);
    const auto count = static_cast<std::uint32_t>(len) / 4;
    if (unit->renderCallback_)
        unit->renderCallback_(unit->renderRefCon_, frames, count);
    else
        std::memset(stream, 0, static_cast<std::size_t>(len));
    // The audio players' sounds on top of the tone, then the application's output volume.
    detail::mixPlayers(frames, count);
    const float volume = detail::engine().outputVolume.load(std::memory_order_relaxed);
    if (volume != 1.0f) {
        for (std::uint32_t i = 0; i < count * 2; ++i)
            frames[i] = static_cast<std::int16_t>(std::lround(static_cast<float>(frames[i]) * volume));
    }
}

}  // namespace platform::audio
