#pragma once
// Capture from a PulseAudio (or pipewire-pulse) server through libpulse, on a thread of our own
// that takes a fragment of exactly the buffers asked for at open at a time (the server is asked
// for fragments of that many of the session's IO size and a frame, which sets the source's latency
// to exactly those buffers once the server rounded it down). The I/O unit asks for two: each
// wake-up costs about the same whatever it carries, and the buffers are delivered back to back.
// The thread runs a small event loop of ours in place of libpulse's main loop, so that nothing but
// its own timer wakes it: per fragment, one wait, the server's notifications, the read of the
// fragment (from shared memory) and the release sent back. While the input is
// quiet (the receiver says so of each buffer) for about a second, the server is asked for
// fragments of one measurement window (a few buffers) and the thread takes what came only every
// half second. The thread never wakes for the server itself (a source with a latency of its own,
// such as a pipe, hands over every block it reads whatever the fragments asked for): it takes what
// came once a fragment's time, and at once when the receiver is about to measure (fetch()), so
// that what is measured is as fresh as ever. The first buffer that is not quiet brings back the
// fragment asked for at open.
// Samples are mono signed 16-bit at 44 100 Hz, handed over in buffers of exactly `frames` frames
// from storage fixed at open; the hand-over neither allocates, locks nor logs.
//
// When the stream or the connection dies (the source was removed, the server went away) the
// session is told as when SDL loses an open device: an interruption that began, then a route
// change, posted on the main loop. Not a part of the public audio layer: the I/O unit uses it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pa_context;
struct pa_stream;

namespace platform::audio::detail {

class PulseLoop;

class PulseCapture {
  public:
    // Receives each full buffer on the capture thread; it may change the samples in place. Returns
    // whether the input was quiet in that buffer.
    using Deliver = bool (*)(void* target, std::int16_t* samples, std::uint32_t frames);

    // Buffers per fragment while the input is quiet (at least: a measurement's window), and how
    // many quiet buffers in a row (about a second) lead to it.
    static constexpr std::uint32_t kQuietBuffersPerWakeup = 4;
    static constexpr std::uint32_t kQuietBuffersBeforeFewerWakeups = 43;
    // While quiet, the thread takes what the server sent at least this often (the tuner measures
    // twice a second); fetch() waits at most kFetchWaitSeconds for it, and finds what was taken
    // within kFreshSeconds fresh enough.
    static constexpr double kDozeSeconds = 0.5;
    static constexpr double kFetchWaitSeconds = 0.02;
    static constexpr double kFreshSeconds = 0.01;
    static constexpr double kSampleRate = 44100;

    enum class OpenResult {
        Opened,
        // No server to talk to (none runs, the connection was refused), or no source of that
        // name: the caller captures through SDL instead.
        Unavailable,
        // The server or the source is there but the stream could not be made (error set).
        Failed,
    };

    // Opens a stream on the source that the audio session lists under `name` (a source's
    // description, as SDL shows it, " (2)" and so on telling apart sources of the same
    // description; empty: the server's default source), delivering buffers of `frames` frames,
    // `buffersPerWakeup` of them for each fragment the server sends (1 to 8). The stream starts
    // corked: start() lets the sound in. Blocks the caller until the server answered (at most
    // kAnswerSeconds). A server whose only sources are the monitors of its outputs has no
    // microphone to open (Failed), whatever its default source.
    static OpenResult open(const std::string& name, std::uint32_t frames, std::uint32_t buffersPerWakeup,
                           Deliver deliver, void* target, std::unique_ptr<PulseCapture>* out,
                           std::string* error);
    static constexpr double kAnswerSeconds = 5.0;

    // Closes the stream and the connection; the capture thread is joined first.
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Buffers are delivered from now on.
    void start();
    // No buffer is delivered once this returns (one being delivered is waited for, unless this is
    // called from the delivery itself); the stream is corked so the server stops sending.
    void stop();

    // Any thread but the capture thread: what the server sent and waits for the thread's next
    // wake-up is handed over now (returns once it has been, or after kFetchWaitSeconds; at once
    // when the stream is stopped or was taken from within kFreshSeconds). False only when the
    // thread did not answer in time (what came may still be waiting).
    bool fetch();
    // The same without waiting: the thread takes what came as soon as it runs.
    void fetchSoon();
    // Whether the thread takes what the server sends only now and then (the input is quiet).
    bool dozing() const { return dozing_.load(); }

    // The server's name of the source (empty for the default source).
    const std::string& sourceName() const { return sourceName_; }
    // Whether the stream or the connection died (told to the session once).
    bool lost() const { return lost_.load(); }
    // The fragment size the server agreed to last, in bytes (any thread).
    std::uint32_t fragmentBytes() const { return fragmentBytes_.load(); }

  private:
    PulseCapture(std::uint32_t frames, Deliver deliver, void* target);
    void run();
    void take(const std::uint8_t* data, std::size_t bytes);
    void noteFailure();
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onBufferAttr(pa_stream* stream, int success, void* self);
    // Capture thread: asks the server for fragments of `buffers` buffers.
    void askForFragments(std::uint32_t buffers);
    // Capture thread: fetch() calls up to `asked` are answered.
    void answerFetches(std::uint64_t asked);

    std::unique_ptr<PulseLoop> loop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::string sourceName_;
    std::atomic<std::uint32_t> fragmentBytes_{0};

    const std::uint32_t frames_;
    const Deliver deliver_;
    void* const target_;
    // One buffer being filled (capture thread only once it runs).
    std::vector<std::int16_t> buffer_;
    std::size_t filledBytes_ = 0;

    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> enabled_{false};  // deliveries wanted
    std::atomic<bool> busy_{false};     // the capture thread is in a hand-over
    bool corked_ = true;                // as the capture thread last set it
    // Buffers per fragment asked for at open; quiet buffers in a row (counted up to
    // kQuietBuffersBeforeFewerWakeups); whether fewer wake-ups were asked for (capture thread only
    // once it runs).
    std::uint32_t buffersPerWakeup_ = 1;
    std::uint32_t quietRun_ = 0;
    std::atomic<bool> dozing_{false};  // fewer wake-ups asked for (the input is quiet)
    std::atomic<std::int64_t> lastTake_{0};  // CLOCK_MONOTONIC ns of the last take
    std::atomic<std::uint64_t> fetchesAsked_{0};
    std::uint64_t fetchesAnswered_ = 0;  // written under fetchMutex_ by the capture thread
    std::mutex fetchMutex_;
    std::condition_variable fetched_;
    bool armed_ = false;  // failures are told to the session (set before the thread starts)
    std::atomic<bool> lost_{false};
};

}  // namespace platform::audio::detail
