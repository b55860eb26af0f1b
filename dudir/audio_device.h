#pragma once
// AudioDevice: the tuner's one bridge to the machine's audio. It sets up the audio session, builds
// and runs the I/O unit with an input callback (44 100 Hz mono 16-bit, handed to the recorder
// callback) and a render callback (the reference-tone generator, 44 100 Hz stereo 16-bit), keeps
// the list of input ports and the user's preferred port, controls the input gain, and rebuilds
// itself after an audio interruption.
//
// While its input cannot be opened (no sound server answers, the server has no microphone, the
// server went away) it says why (inputProblem(), kInputProblemChangedNotification) and rebuilds
// the session and the unit until it hears again: every kReconnectSeconds for the first
// kQuickReconnectsFor seconds (a server that restarts is back by then), then every
// kSlowReconnectSeconds (each try starts the audio system afresh, which costs a few milliseconds),
// and at once when a route change lists an input that was not there. It hears on the chosen input,
// else the default one, and on the chosen one as soon as a route change lists it again. All
// operations run on the main thread unless noted.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dudir/tone_generator.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/io_unit.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/notification_center.h"

class AudioDevice {
  public:
    // A recorder or player callback: (16-bit samples, byte count) -> 0.
    using SampleCallback = std::int32_t (*)(std::int16_t* samples, std::int32_t byteCount);
    // Shows an alert (title, message, button); the application installs its own.
    using AlertPresenter =
        std::function<void(const std::string& title, const std::string& message, const std::string& button)>;

    // What keeps the device from hearing anything, as the last try to open its input found it.
    enum class InputProblem { None, NoSoundServer, NoMicrophone };
    // Posted on the main thread whenever inputProblem() changes.
    static constexpr const char* kInputProblemChangedNotification = "DudirInputProblemChanged";
    // How long after a failed try the session and the unit are rebuilt again: kReconnectSeconds
    // while the input has been missing for less than kQuickReconnectsFor seconds, then
    // kSlowReconnectSeconds.
    static constexpr double kReconnectSeconds = 1.5;
    static constexpr double kQuickReconnectsFor = 30.0;
    static constexpr double kSlowReconnectSeconds = 5.0;

    AudioDevice();
    ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    bool initAVAudioSession();
    void checkMicrophonePermission();
    bool initAudioUnit(int unused);
    bool startAudioUnit();
    void stopAudioUnit();
    bool audioUnitIsStarted() const { return unitStarted_.load(); }
    bool releaseAudioUnit();
    void stopAudioSession();
    bool sessionReady() const { return sessionReady_; }
    InputProblem inputProblem() const { return inputProblem_; }

    bool setRecorderCallback(SampleCallback callback);
    // Asked on the audio input thread after each buffer reached the recorder callback: whether
    // nothing needs the input's buffers before the next measurement (it is quiet, or nothing shows
    // its level). While it stays so, capture may wake less often.
    using QuietTest = bool (*)();
    void setQuietTest(QuietTest test) { quietTest_.store(test, std::memory_order_release); }
    bool setPlayerCallback(SampleCallback callback);
    // Hands the first buffer to the player callback; returns 0. `buffers` must not be null.
    std::int32_t samplesReady(std::uint32_t* actionFlags, const void* timeStamp, std::uint32_t busNumber,
                              std::uint32_t frames, platform::audio::AudioBuffer* buffers);

    void playTone(float hz);
    void stopTone();
    void setWaveForm(std::int32_t waveform);
    bool isPlayingTone() const { return tone_.isPlaying(); }
    float toneFrequency() const { return tone_.frequency(); }
    ToneGenerator& toneGenerator() { return tone_; }

    bool gainIsSettable() const;
    // A negative value restores the gain read at session set-up.
    bool setGain(float gain);
    float currentGain() const;
    float savedGain() const { return savedGain_; }

    std::int64_t inputADChannels() const { return inputADChannels_.load(); }
    double hardwareSampleRate() const { return hardwareSampleRate_; }

    // The session's input ports as of the last route change (empty before the first one).
    std::vector<platform::audio::Port> audioInputSources() const;
    void setAudioInputSource(const platform::audio::Port& port);
    void setToLastSavedInputSource();
    void onAudioSessionRouteChange(const platform::Notification& notification);
    void interruptionListener(const platform::Notification& notification);
    std::optional<platform::audio::Port> getPreferredActivePort() const;
    platform::audio::RouteDescription getCurrentRoute() const;
    void printASBD(const platform::audio::StreamFormat& format, const std::string& name) const;

    static void setAlertPresenter(AlertPresenter presenter);

    // The I/O unit's callbacks (audio threads).
    static std::int32_t recordCallback(void* refCon, std::uint32_t frames);
    static std::int32_t renderToneCallback(void* refCon, std::int16_t* interleaved, std::uint32_t frames);

  private:
    void reportUnitFailure(int line, const char* step, std::int32_t status);
    // The session and the unit from scratch, then capture started when the unit could be made.
    void rebuild();
    // The input could not be opened (the unit step's status): says why, and tries again later.
    void inputLost(std::int32_t status);
    // The next try to hear, `seconds` from now, in place of any try already planned.
    void tryAgainIn(double seconds);
    void setInputProblem(InputProblem problem);
    // Capture runs, but not on the chosen input, which the route lists again: capture moves to it.
    void followPreferredInput(const std::vector<platform::audio::Port>& inputs);

    ToneGenerator tone_;
    std::unique_ptr<platform::audio::IOUnit> ioUnit_;
    std::atomic<std::int64_t> inputADChannels_{0};
    mutable std::mutex sourcesMutex_;
    std::optional<std::vector<platform::audio::Port>> audioInputSources_;
    bool sessionReady_ = false;
    std::atomic<bool> unitStarted_{false};
    bool firstRouteChangeSeen_ = false;
    InputProblem inputProblem_ = InputProblem::None;
    platform::Nanos inputLostAt_ = 0;  // main loop clock: when the problem began
    std::uint64_t tryGeneration_ = 0;  // a planned try runs only while this stays its own
    // Failures of the tries after the first are told at the debug level: the first said it.
    bool retrying_ = false;
    float savedGain_ = 0;
    double hardwareSampleRate_ = 0;
    std::atomic<SampleCallback> recorderCallback_{nullptr};
    std::atomic<QuietTest> quietTest_{nullptr};
    std::atomic<SampleCallback> playerCallback_{nullptr};
    platform::audio::StreamFormat outputFormat_;
    platform::audio::StreamFormat inputFormat_;
    std::vector<platform::NotificationCenter::Token> observers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
