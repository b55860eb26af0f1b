#pragma once
// The audio session: what the application asks of the machine's audio as a whole. Inputs are the
// capture devices that SDL reports (a name containing "USB" is a USB interface), the preferred
// input reopens capture on that device, the input gain is applied in software to every captured
// buffer, and device arrivals and removals become route-change and interruption notifications
// posted on the main loop. Call from the main thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::audio {

// Port types.
inline constexpr const char* kPortBuiltInMic = "MicrophoneBuiltIn";
inline constexpr const char* kPortUSBAudio = "USBAudio";
inline constexpr const char* kPortLineIn = "LineIn";
inline constexpr const char* kPortFile = "File";
inline constexpr const char* kPortBuiltInReceiver = "Receiver";
inline constexpr const char* kPortBuiltInSpeaker = "Speaker";
inline constexpr const char* kPortHeadphones = "Headphones";

// Categories.
inline constexpr const char* kCategoryMultiRoute = "AVAudioSessionCategoryMultiRoute";
inline constexpr const char* kCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";

// Notifications (posted on the main loop through the default notification center).
inline constexpr const char* kRouteChangeNotification = "AVAudioSessionRouteChangeNotification";
inline constexpr const char* kInterruptionNotification = "AVAudioSessionInterruptionNotification";
inline constexpr const char* kInterruptionTypeKey = "AVAudioSessionInterruptionTypeKey";  // 1 began

// The error domain of session and unit failures.
inline constexpr const char* kAudioErrorDomain = "NSOSStatusErrorDomain";

struct Port {
    std::string type;
    std::string name;
    bool operator==(const Port&) const = default;
};

struct RouteDescription {
    std::vector<Port> inputs;
    std::vector<Port> outputs;
};

// The port type of a capture device name.
std::string portTypeForDeviceName(const std::string& name);

class Session {
  public:
    static Session& shared();

    bool setCategory(const std::string& category, Error* error = nullptr);
    const std::string& category() const { return category_; }
    // Activation starts the audio system (SDL audio) the first time, and afresh when the session
    // was deactivated since and no unit is initialised (a sound server that went away and came
    // back is found again); every activation posts one route change. False, with an error, when
    // there is no audio system at all.
    bool setActive(bool active, Error* error = nullptr);
    bool isActive() const { return active_; }
    // Whether the audio system in use is a sound server (PulseAudio, PipeWire) that answered when
    // it was started: without one, a capture device that cannot be opened means no sound server.
    bool soundServerRunning() const;

    double sampleRate() const { return 44100.0; }
    bool setPreferredIOBufferDuration(double seconds, Error* error = nullptr);
    double IOBufferDuration() const;
    int bufferFrames() const;

    long maximumInputNumberOfChannels() const;
    long inputNumberOfChannels() const;
    bool setPreferredInputNumberOfChannels(long channels, Error* error = nullptr);

    // Software input gain, 0 to 1. A session starts at kUnityInputGain (0.5), which leaves the
    // samples as they are; below it the input is attenuated (0 is silence), above it boosted up to
    // four times (+12 dB, saturating) at full gain 1, as a microphone preamplifier would.
    static constexpr float kUnityInputGain = 0.5f;
    bool isInputGainSettable() const { return true; }
    float inputGain() const;
    bool setInputGain(float gain, Error* error = nullptr);

    // The application's output volume, 0 to 1 (1, the start value, plays at full level): a gain on
    // everything the application plays (the tone generator and the audio players), applied as the
    // sound is handed to the output device.
    float outputVolume() const;
    bool setOutputVolume(float volume, Error* error = nullptr);

    std::vector<Port> availableInputs() const;
    std::optional<Port> preferredInput() const;
    // Makes the port the capture device (reopening capture when it runs). An unknown port, or one
    // that cannot be opened, is an error and leaves capture where it was.
    bool setPreferredInput(const Port& port, Error* error = nullptr);
    // The route in use. Capture that follows the system's default input names the device the
    // default is now (as availableInputs() names it), so the input in use can be told in the list;
    // "Default input" only when the audio system cannot say which device that is.
    RouteDescription currentRoute() const;
    // Sends the output to the loudspeaker (a desktop has no earpiece; the route records the choice).
    bool overrideOutputAudioPortToSpeaker(Error* error = nullptr);
    int speakerOverrideCount() const { return speakerOverrides_; }

    // Record permission: granted on this system. The answer arrives on the calling thread.
    void requestRecordPermission(const std::function<void(bool granted)>& answer);

    // Tests.
    void setRecordPermissionForTesting(bool granted) { permissionGranted_ = granted; }
    void setAvailableInputsForTesting(std::optional<std::vector<Port>> inputs) {
        testInputs_ = std::move(inputs);
    }
    void setCurrentRouteForTesting(std::optional<RouteDescription> route) { testRoute_ = std::move(route); }
    // Closes the audio system and forgets every setting, so the next activation starts afresh
    // (with the SDL_AUDIODRIVER of that moment). No unit may be initialised.
    void resetForTesting();

  private:
    Session() = default;
    std::string category_;
    bool active_ = false;
    bool deactivated_ = false;  // deactivated since the audio system last started
    long preferredChannels_ = 0;
    int speakerOverrides_ = 0;
    bool permissionGranted_ = true;
    std::optional<std::vector<Port>> testInputs_;
    std::optional<RouteDescription> testRoute_;
};

}  // namespace platform::audio
