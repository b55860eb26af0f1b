#pragma once
// Dudir: the tuner. It keeps the newest input samples in a ring and the input level in a two-slot
// filter (both fed by the recorder callback on the audio input thread) and, each time a tuner
// screen asks, runs one pitch measurement on its measuring thread: a level gate, then YIN
// estimates until ten are good (six failures end it), and the upper median of the ten, reported
// to the delegate.
//
// An input that stops delivering (a stalled sound server, a pipe nobody writes to) leaves the ring
// and the filter as they were: a measurement that finds no buffer arrived since the one before is
// silence, the level reads the floor from then on, and the next buffer starts ring and filter
// afresh, so nothing heard before the stop is measured or shown again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dudir/average_filter.h"
#include "dudir/sat_ring.h"
#include "dudir/yin.h"

// The tuner's result callback, implemented by the tuner screens. Called on the measuring thread
// with the tuner lock held: move to the main queue before touching views, and never wait there for
// the tuner.
class DudirDelegate {
  public:
    virtual ~DudirDelegate() = default;
    // frequency in Hz (-1.0 when invalid), the input level in dB, whether the frequency is valid.
    virtual void didFinishYinTune(float frequency, float decibels, bool isValid) = 0;
};

class Dudir {
  public:
    static constexpr std::int32_t kRingFrames = 3500;
    static constexpr std::int32_t kYinSamples = 3000;
    static constexpr float kYinThreshold = 0.05f;
    static constexpr float kLevelGate = -50.0f;
    static constexpr float kLevelFloor = -85.0f;

    // The one tuner, made on the first call (safe from any thread); making it starts audio capture.
    static Dudir& sharedInstance();

    struct Options {
        bool startAudio = true;  // false: a tuner fed only through recordSamples (tests, tools)
    };
    explicit Dudir(Options options);
    // Runs the measurements asked for so far, then ends the measuring thread.
    ~Dudir();
    Dudir(const Dudir&) = delete;
    Dudir& operator=(const Dudir&) = delete;

    // The delegate is held weakly: the tuner never keeps a screen alive. Replacing it takes the
    // tuner lock, so once setDudirDelegate returns the previous delegate is never called again.
    std::shared_ptr<DudirDelegate> dudirDelegate() const;
    void setDudirDelegate(std::weak_ptr<DudirDelegate> delegate);

    // Asks for one measurement and returns at once. Measurements run one after the other, in the
    // order asked, on the tuner's measuring thread (started by the first request); none is dropped.
    void performYin();
    // One measurement (on the calling thread), under the tuner lock.
    void performYinBGWrapper();
    // One pitch estimate in Hz from the newest samples, or -1.0; `confidence` gets the probability.
    // A window identical to the previous estimate's gives that estimate again without recomputing it.
    float doPerformYin(void* ignored, float* confidence);
    // The current input level in dB; the floor while the input has stopped (see above).
    float getRecordingDecibels();
    // Whether the last measurement found that no input buffer had arrived since the one before it
    // (until the next buffer comes).
    bool inputStopped() const { return inputStopped_.load(std::memory_order_acquire); }
    const std::int16_t* dataStartPointer() const { return dataStartPointer_; }

    // The recorder callback's work for this tuner: level, then ring. Real-time safe.
    std::int32_t recordSamples(const std::int16_t* samples, std::int32_t byteCount);
    // The level of one input buffer in dB (peak of the envelope, floor -85.0).
    static float bufferLevel(const std::int16_t* samples, std::int32_t byteCount);

    // Waits until every measurement asked for so far has finished. From a report (on the measuring
    // thread) it returns at once: the requests still queued run after that report.
    void joinMeasurements();

    // Sleeping through digital silence. While every input buffer is at the floor the level filter
    // settles on one value and getRecordingDecibels() keeps returning it. watchForSound() arms
    // `onSound` and returns true when the level has settled so (false, with nothing armed, when it
    // has not); `onSound` is then called once, on the audio input thread, as soon as a buffer above
    // the floor comes. Arming again replaces the callback; stopWatchingForSound() drops it.
    bool watchForSound(std::function<void()> onSound);
    void stopWatchingForSound();
    // Whether the newest input buffer's level was under the gate: nothing in it is measured or
    // shown (the audio device then lets capture wake less often).
    bool inputQuiet() const { return inputQuiet_.load(std::memory_order_relaxed); }
    // Whether a screen shows the input level as it comes (the Advanced screen's meter); true until
    // told otherwise (a screen that stops tuning says it is no longer shown). While it is not shown,
    // no buffer is needed before the next measurement, which takes what the input brought first:
    // capture is let wake as seldom as for a quiet input. Shown again, what the input brought is
    // taken at once and capture wakes for every few buffers again.
    void setLevelShown(bool shown);
    bool levelShown() const { return levelShown_.load(std::memory_order_relaxed); }
    // Whether the audio device may let capture wake seldom after this buffer: the input is quiet,
    // or its level is not shown (asked on the audio input thread after each buffer).
    bool inputWantedOnlyByMeasurements() const { return inputQuiet() || !levelShown(); }
    // Floor buffers in a row after which the filter's running sum no longer moves.
    static constexpr std::int32_t kSettledFloorBuffers = 8;

    // Tests: replace the estimator used by the measurement (nullptr restores YIN), reach the filter.
    void setEstimatorForTesting(std::function<float(float* confidence)> estimator);
    AverageFilter& levelFilterForTesting() { return levelFilter_; }

  private:
    struct Worker;
    void report(float frequency, float decibels, bool valid);
    // The measuring thread's state for this process, or nullptr; `create` starts the thread. Called
    // with workerMutex_ held.
    Worker* currentWorker(bool create);
    void runWorker(Worker* worker);

    SatRing ring_;
    AverageFilter levelFilter_;
    Yin yin_;
    std::int16_t window_[kRingFrames] = {};
    std::int16_t* dataStartPointer_ = nullptr;
    std::weak_ptr<DudirDelegate> delegate_;
    std::function<float(float*)> estimator_;
    // The last window measured (as read from the ring) and what it gave.
    std::int16_t lastRead_[kRingFrames] = {};
    bool lastReadValid_ = false;
    float lastPitch_ = -1.0f;
    float lastProbability_ = 0.0f;
    std::mutex workerMutex_;
    std::unique_ptr<Worker> worker_;
    // Input buffers at the floor since the last one above it (input thread).
    std::atomic<std::int32_t> floorBuffers_{0};
    std::atomic<bool> soundWatched_{false};
    std::atomic<bool> inputQuiet_{false};
    std::atomic<bool> levelShown_{true};
    bool fetchesInput_ = false;  // the tuner listens to the audio hardware (not only recordSamples)
    // Input buffers taken so far (input thread), and how many the last measurement had seen
    // (measuring side, under the tuner lock).
    std::atomic<std::uint64_t> buffersTaken_{0};
    std::int64_t buffersAtLastMeasurement_ = -1;
    std::atomic<bool> inputStopped_{false};
    std::mutex soundWatchMutex_;
    std::function<void()> onSound_;
};

// The recorder callback handed to the audio device: feeds the shared tuner. Returns 0.
std::int32_t dudirRecorderCallback(std::int16_t* samples, std::int32_t byteCount);
// Whether the shared tuner's newest input buffer was quiet (Dudir::inputQuiet); false without one.
bool dudirInputQuiet();
// The player callback handed to the audio device (which never calls it): white noise, each sample
// uniformly random in -32767..32767. Returns 0.
std::int32_t dudirNoiseCallback(std::int16_t* samples, std::int32_t byteCount);
