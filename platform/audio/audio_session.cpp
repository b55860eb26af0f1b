#include "platform/audio/audio_session.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/audio/engine.h"
#include "platform/audio/io_unit.h"
#include "platform/foundation/library.h"
#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"

namespace platform::audio {
namespace detail {

Engine& engine() {
    static Engine* e = new Engine;  // used by audio threads until the process ends
    return *e;
}

float inputGainFactor(float gain) {
    if (gain <= Session::kUnityInputGain) return gain / Session::kUnityInputGain;
    // 4 to the power (gain - 0.5) / 0.5: 1 at the unity gain, 4 at full gain.
    return std::pow(4.0f, (gain - Session::kUnityInputGain) / (1.0f - Session::kUnityInputGain));
}

namespace {
int SDLCALL deviceWatch(void*, SDL_Event* event) {
    if (event->type == SDL_AUDIODEVICEADDED) {
        postOnMain(kRouteChangeNotification);
    } else if (event->type == SDL_AUDIODEVICEREMOVED) {
        // Only open devices are reported as removed: the unit lost its device.
        postOnMain(kInterruptionNotification, 1);
        postOnMain(kRouteChangeNotification);
    }
    return 1;
}

// ALSA's library prints its complaints to stderr ("ALSA lib pcm.c:2666: Unknown PCM default", eight
// lines each time no card answers): lines for a developer, said again at every try to hear while
// there is no sound server. They go to the log's debug level instead.
void alsaComplaint(const char* file, int line, const char* function, int err, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void alsaComplaint(const char* file, int line, const char* function, int, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    char out[768];
    std::snprintf(out, sizeof out, "ALSA lib %s:%d:(%s) %s", file ? file : "?", line,
                  function ? function : "?", text);
    logDebugLine(out);
}

// Once SDL's driver is ALSA's: its library (which SDL opened) sends its complaints to the log. The
// library is held open from then on, so the handler stays when SDL lets it go and opens it again.
void quietenAlsa() {
    static bool done = false;
    const char* driver = SDL_GetCurrentAudioDriver();
    if (done || !driver || std::strcmp(driver, "alsa") != 0) return;
    done = true;
    void* alsa = openLibrary("libasound.so.2");
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    if (auto set =
            alsa ? reinterpret_cast<SetHandler>(librarySymbol(alsa, "snd_lib_error_set_handler")) : nullptr)
        set(&alsaComplaint);
}
}  // namespace

bool ensureAudioSystem(Error* error) {
    Engine& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    if (e.sdlAudioReady) {
        // A restart that found no driver left the subsystem without one: try again now.
        if (SDL_GetCurrentAudioDriver() || SDL_AudioInit(nullptr) == 0) {
            quietenAlsa();
            return true;
        }
        setError(error, Error(kAudioErrorDomain, kIOUnitErrAudioSystem, SDL_GetError()));
        return false;
    }
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Dudir");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) {
        setError(error, Error(kAudioErrorDomain, kIOUnitErrAudioSystem, SDL_GetError()));
        return false;
    }
    e.sdlAudioReady = true;
    quietenAlsa();
    if (!e.watchInstalled) {
        SDL_AddEventWatch(deviceWatch, nullptr);
        e.watchInstalled = true;
    }
    return true;
}

bool restartAudioSystem(Error* error) {
    Engine& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    // SDL's driver keeps its first connection to a sound server for good: once that server is gone
    // it opens nothing and lists what the server had. SDL_AudioInit ends the driver (no device of
    // ours is open: no unit is initialised) and starts the one the machine offers now, whatever else
    // holds SDL's audio subsystem open.
    if (e.sdlAudioReady && !e.unit) {
        if (SDL_AudioInit(nullptr) != 0) {
            setError(error, Error(kAudioErrorDomain, kIOUnitErrAudioSystem, SDL_GetError()));
            return false;
        }
        quietenAlsa();
        return true;
    }
    return ensureAudioSystem(error);
}

bool soundServerDriver() {
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    if (!engine().sdlAudioReady) return false;
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver && (std::strcmp(driver, "pulseaudio") == 0 || std::strcmp(driver, "pipewire") == 0);
}

void shutdownAudioSystem() {
    Engine& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    if (e.watchInstalled) {
        SDL_DelEventWatch(deviceWatch, nullptr);
        e.watchInstalled = false;
    }
    if (e.sdlAudioReady) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
        e.sdlAudioReady = false;
    }
}

void postOnMain(const char* notification, int interruptionType) {
    std::string name = notification;
    MainLoop::main().post([name, interruptionType] {
        ValueMap info;
        if (interruptionType >= 0) info[kInterruptionTypeKey] = Value(interruptionType);
        NotificationCenter::defaultCenter().post(name, std::move(info));
    });
}

}  // namespace detail

using detail::engine;

std::string portTypeForDeviceName(const std::string& name) {
    return name.find("USB") != std::string::npos ? kPortUSBAudio : kPortBuiltInMic;
}

Session& Session::shared() {
    static Session* s = new Session;
    return *s;
}

bool Session::setCategory(const std::string& category, Error* error) {
    if (category != kCategoryMultiRoute && category != kCategoryPlayAndRecord) {
        setError(error, Error(kAudioErrorDomain, kIOUnitErrInvalidParameter, "unknown category " + category));
        return false;
    }
    category_ = category;
    return true;
}

bool Session::setActive(bool active, Error* error) {
    if (!active) {
        if (active_) deactivated_ = true;
        active_ = false;
        return true;
    }
    const bool wasActive = active_;
    // Active again after a deactivation (an interruption's rebuild, a try to hear again): the audio
    // system is started afresh.
    const bool fresh = !wasActive && deactivated_;
    if (!(fresh ? detail::restartAudioSystem(error) : detail::ensureAudioSystem(error))) return false;
    deactivated_ = false;
    active_ = true;
    if (!wasActive) detail::postOnMain(kRouteChangeNotification);
    return true;
}

bool Session::setPreferredIOBufferDuration(double seconds, Error* error) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        setError(error, Error(kAudioErrorDomain, kIOUnitErrInvalidParameter, "invalid buffer duration"));
        return false;
    }
    long frames = std::lround(seconds * sampleRate());
    frames = std::clamp(frames, 64L, 8192L);
    engine().bufferFrames.store(static_cast<int>(frames));
    return true;
}

int Session::bufferFrames() const {
    return engine().bufferFrames.load();
}
double Session::IOBufferDuration() const {
    return bufferFrames() / sampleRate();
}

long Session::maximumInputNumberOfChannels() const {
    if (currentFileSource()) return 1;
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    if (!engine().sdlAudioReady) return 1;
    const int n = SDL_GetNumAudioDevices(1);
    const auto preferred = engine().preferredInput;
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 1);
        if (!name || (preferred && *preferred != name) || (!preferred && i > 0)) continue;
        SDL_AudioSpec spec;
        if (SDL_GetAudioDeviceSpec(i, 1, &spec) == 0 && spec.channels > 0) return spec.channels;
    }
    return 1;
}

long Session::inputNumberOfChannels() const {
    const long max = maximumInputNumberOfChannels();
    return preferredChannels_ > 0 ? std::min(preferredChannels_, max) : 1;
}

bool Session::setPreferredInputNumberOfChannels(long channels, Error* error) {
    if (channels < 1 || channels > maximumInputNumberOfChannels()) {
        setError(error, Error(kAudioErrorDomain, kIOUnitErrInvalidParameter, "invalid channel count"));
        return false;
    }
    preferredChannels_ = channels;
    return true;
}

float Session::inputGain() const {
    return engine().gain.load();
}

bool Session::setInputGain(float gain, Error* error) {
    if (!(gain >= 0.0f && gain <= 1.0f)) {
        setError(error, Error(kAudioErrorDomain, kIOUnitErrInvalidParameter, "input gain outside 0 to 1"));
        return false;
    }
    engine().gain.store(gain);
    return true;
}

float Session::outputVolume() const {
    return engine().outputVolume.load();
}

bool Session::setOutputVolume(float volume, Error* error) {
    if (!(volume >= 0.0f && volume <= 1.0f)) {
        setError(error, Error(kAudioErrorDomain, kIOUnitErrInvalidParameter, "output volume outside 0 to 1"));
        return false;
    }
    engine().outputVolume.store(volume);
    return true;
}

std::vector<Port> Session::availableInputs() const {
    if (testInputs_) return *testInputs_;
    if (auto file = currentFileSource()) return {Port{kPortFile, file->name}};
    std::vector<Port> ports;
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    if (!engine().sdlAudioReady) return ports;
    const int n = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 1);
        if (name) ports.push_back(Port{portTypeForDeviceName(name), name});
    }
    return ports;
}

std::optional<Port> Session::preferredInput() const {
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    if (!engine().preferredInput) return std::nullopt;
    const std::string& name = *engine().preferredInput;
    return Port{
        currentFileSource() && currentFileSource()->name == name ? kPortFile : portTypeForDeviceName(name),
        name};
}

bool Session::setPreferredInput(const Port& port, Error* error) {
    const auto inputs = availableInputs();
    if (std::find_if(inputs.begin(), inputs.end(), [&](const Port& p) { return p.name == port.name; }) ==
        inputs.end()) {
        setError(error, Error(kAudioErrorDomain, kIOUnitErrInvalidParameter, "no input named " + port.name));
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    if (engine().unit && !currentFileSource()) {
        const std::int32_t status = engine().unit->reopenCapture(port.name);
        if (status != kIOUnitNoErr) {
            setError(error, Error(kAudioErrorDomain, status, engine().unit->lastErrorText()));
            return false;
        }
    }
    engine().preferredInput = port.name;
    return true;
}

namespace {
// The capture device the audio system takes when none is named, by the name it lists it under:
// its answer where it has one (a sound server's default source), else the only device listed.
// Empty when it cannot tell. Called with the engine's lock held.
std::string defaultCaptureName() {
    if (!engine().sdlAudioReady) return {};
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 1) == 0 && name) {
        std::string found = name;
        SDL_free(name);
        return found;
    }
    if (SDL_GetNumAudioDevices(1) == 1) {
        if (const char* only = SDL_GetAudioDeviceName(0, 1)) return only;
    }
    return {};
}
}  // namespace

RouteDescription Session::currentRoute() const {
    if (testRoute_) return *testRoute_;
    RouteDescription route;
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    IOUnit* unit = engine().unit;
    if (!unit) return route;
    if (auto file = currentFileSource()) {
        route.inputs.push_back(Port{kPortFile, file->name});
    } else if (unit->captureOpen()) {
        std::string name = unit->captureName();
        if (name.empty()) name = defaultCaptureName();
        if (name.empty()) name = "Default input";
        route.inputs.push_back(Port{portTypeForDeviceName(name), name});
    }
    if (unit->playbackAvailable()) route.outputs.push_back(Port{kPortBuiltInSpeaker, "Default output"});
    return route;
}

bool Session::overrideOutputAudioPortToSpeaker(Error*) {
    ++speakerOverrides_;
    return true;
}

void Session::requestRecordPermission(const std::function<void(bool)>& answer) {
    if (answer) answer(permissionGranted_);
}

bool Session::soundServerRunning() const {
    return detail::soundServerDriver();
}

void Session::resetForTesting() {
    category_.clear();
    active_ = false;
    deactivated_ = false;
    preferredChannels_ = 0;
    speakerOverrides_ = 0;
    permissionGranted_ = true;
    testInputs_.reset();
    testRoute_.reset();
    clearInputFile();
    {
        std::lock_guard<std::recursive_mutex> lock(engine().mutex);
        engine().preferredInput.reset();
        engine().gain.store(kUnityInputGain);
        engine().outputVolume.store(1.0f);
        engine().bufferFrames.store(1024);
    }
    detail::shutdownAudioSystem();
}

}  // namespace platform::audio
