#pragma once
// The audio I/O unit: capture (element 1) and playback (element 0) on SDL audio devices, with an
// input callback that is told when a buffer of captured frames is ready (and fetches it with
// render(), without a copy) and a render callback that fills the playback buffer.
//
// Capture is mono signed 16-bit at 44 100 Hz in buffers of the session's IO size (1024 frames),
// whatever the hardware does (the sound server or SDL converts). When SDL's sound system is a
// PulseAudio (or PipeWire) server, capture talks to the server itself (one wake-up and a few system
// calls per two buffers, against SDL's ten per buffer; DUDIR_CAPTURE_WAKE_BUFFERS=N, 1 to 8, has
// it wake once per N buffers, trading latency for wake-ups); with any other system, when no server
// answers, or with DUDIR_AUDIO_CAPTURE=sdl, SDL captures. Playback is stereo interleaved signed
// 16-bit at 44 100 Hz. The playback device is open while the unit runs and its output is wanted:
// always, unless the owner says with setOutputActive(false) that its render callback has nothing
// to play; then it is opened only while that changes or an audio player plays, and closed a moment
// after (an open output costs an audio thread waking for every buffer, even of silence). When a
// recording was given with setInputFile, it is captured in place of the microphone. Both callbacks
// run on audio threads: they must not allocate, lock or log.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace platform::audio {

namespace detail {
class PulseCapture;
}

// Status codes of the unit's operations (0 is success).
enum : std::int32_t {
    kIOUnitNoErr = 0,
    kIOUnitErrInvalidParameter = -50,
    kIOUnitErrFormatNotSupported = -10868,
    kIOUnitErrUninitialized = -10867,
    kIOUnitErrNoDevice = -10851,
    kIOUnitErrNotInCallback = -10863,
    kIOUnitErrAudioSystem = -10849,
};

inline constexpr std::uint32_t kFormatLinearPCM = 0x6c70636d;  // 'lpcm'
inline constexpr std::uint32_t kFormatFlagIsSignedInteger = 4;

struct StreamFormat {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
};

// One buffer of samples; render() points `data` at the unit's own storage.
struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byteSize = 0;
    void* data = nullptr;
};

enum : std::uint32_t { kOutputElement = 0, kInputElement = 1 };

using InputCallback = std::int32_t (*)(void* refCon, std::uint32_t frames);
using RenderCallback = std::int32_t (*)(void* refCon, std::int16_t* interleaved, std::uint32_t frames);

class IOUnit {
  public:
    // A new unit (starts the audio system when needed).
    static std::int32_t create(std::unique_ptr<IOUnit>* out);
    ~IOUnit();
    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

    std::int32_t enableIO(std::uint32_t element, bool enable);
    std::int32_t setStreamFormat(std::uint32_t element, const StreamFormat& format);
    std::int32_t setInputCallback(InputCallback callback, void* refCon);
    std::int32_t setRenderCallback(RenderCallback callback, void* refCon);
    // Opens the devices. Capture is required when enabled; playback is opened when it can be (a
    // machine without speakers can still tune) and a failure is logged. While the output is not
    // active, playback is not opened here but only looked for.
    std::int32_t initialize();
    std::int32_t start();
    std::int32_t stop();
    bool isRunning() const { return running_.load(); }

    // Inside the input callback only: the captured buffer (mono 16-bit), not copied.
    std::int32_t render(std::uint32_t frames, AudioBuffer* buffer);
    // Inside the input callback only: the owner's judgement that nothing needs this buffer before
    // the next measurement (for the tuner: it is under the level at which anything is measured or
    // shown, or no screen shows the level). After about a second of such buffers, capture from the
    // sound server fetches a few buffers per wake-up; the first buffer not said to be quiet brings
    // back the number it started with. Other captures ignore it.
    void setInputQuiet(bool quiet) { inputQuiet_.store(quiet, std::memory_order_relaxed); }
    // Any thread but the capture thread, before the input is measured: while the running unit's
    // input is taken from the sound server only now and then (see setInputQuiet()), what the server
    // sent is handed to its input callback now (this waits for it, a few milliseconds at most).
    // Otherwise returns at once. False only when capture did not hand it over in time (a very busy
    // machine).
    static bool fetchRunningInput();
    // The same without waiting for it (any thread): for a caller that wants the input taken as it
    // comes again, not a window to measure now.
    static void fetchRunningInputSoon();
    // Main thread: buffers the sound server hands over per wake-up of capture now (0 when capture
    // is not from the sound server).
    std::uint32_t captureBuffersPerWakeup() const;
    // Any thread: whether capture from the sound server takes what the server sends only now and
    // then (its buffers have been said quiet for a while; see fetchRunningInput()).
    bool captureDozing() const;

    // What the last failing call reported.
    const std::string& lastErrorText() const { return lastError_; }

    // Main thread: whether the render callback has something to play (true until told otherwise).
    // Setting it true opens the playback device of a running unit at once; false closes it a
    // moment later (kOutputLingerSeconds: what is queued plays out, and a quick change of pitch
    // does not close and reopen it), unless an audio player still plays.
    void setOutputActive(bool active);
    bool outputActive() const { return outputActive_; }
    static constexpr double kOutputLingerSeconds = 0.5;

    // Main thread: opens or closes the playback device as the render callback and the audio
    // players want it; whether it is open afterwards.
    bool updateOutput();

    // The ports in use (empty when that side is not open).
    std::string captureName() const { return captureName_; }
    bool captureOpen() const;
    // Whether the playback device is open now.
    bool playbackOpen() const { return playbackId_ != 0; }
    // Whether there is an output to play into (open now, or to be opened when something plays).
    bool playbackAvailable() const { return playbackAvailable_; }

    // Main thread: switch capture to the named device (empty: the default one).
    std::int32_t reopenCapture(const std::string& name);
    // Whether capture runs on our own stream of the PulseAudio server (not SDL's, not a recording).
    bool capturesFromSoundServer() const { return pulse_ != nullptr; }

    struct Impl;

  private:
    IOUnit();
    friend struct Impl;
    std::int32_t fail(std::int32_t status, std::string text);
    std::int32_t openCapture(const std::string& name, std::uint32_t* id,
                             std::unique_ptr<detail::PulseCapture>* pulse, std::string* openedName);
    bool openPlayback();
    void closePlayback();
    void setFetchable(detail::PulseCapture* capture);
    void deliver(std::int16_t* samples, std::uint32_t frames);
    static void captureThunk(void* self, std::uint8_t* stream, int len);
    static bool pulseThunk(void* self, std::int16_t* samples, std::uint32_t frames);
    static void playbackThunk(void* self, std::uint8_t* stream, int len);

    bool inputEnabled_ = false;
    bool outputEnabled_ = false;
    bool initialized_ = false;
    std::atomic<bool> running_{false};
    InputCallback inputCallback_ = nullptr;
    void* inputRefCon_ = nullptr;
    RenderCallback renderCallback_ = nullptr;
    void* renderRefCon_ = nullptr;
    StreamFormat inputFormat_;
    StreamFormat outputFormat_;
    std::uint32_t captureId_ = 0;                  // SDL's capture device
    std::unique_ptr<detail::PulseCapture> pulse_;  // or our stream of the sound server
    std::uint32_t playbackId_ = 0;
    bool outputActive_ = true;
    bool playbackAvailable_ = false;
    std::uint64_t closeGeneration_ = 0;  // a pending close is dropped when this moves on
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::string captureName_;
    std::string lastError_;
    // The buffer being handed to the input callback (capture thread only).
    std::int16_t* pending_ = nullptr;
    std::uint32_t pendingFrames_ = 0;
    std::atomic<bool> inputQuiet_{false};  // what the input callback said of the buffer
    std::unique_ptr<Impl> impl_;           // the recording feeder, when a file replaces the microphone
};

}  // namespace platform::audio
