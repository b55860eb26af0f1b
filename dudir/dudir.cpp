#include "dudir/dudir.h"

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "dudir/audio_hardware.h"
#include "platform/audio/io_unit.h"
#include "platform/dispatch/dispatch_queue.h"

namespace {

// The tuner lock: one measurement at a time across the process (recursive, as the delegate may
// call back into the tuner while it is held). Never destroyed: a measurement still running while
// the process exits must not find it gone.
std::recursive_mutex& tunerLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

std::atomic<Dudir*> gSharedTuner{nullptr};

}  // namespace

// The measuring thread and its queue. Requests are all alike, so the queue is a count; they run in
// the order asked, one at a time.
struct Dudir::Worker {
    std::mutex mutex;
    std::condition_variable wake;  // a request came, or the end
    std::condition_variable idle;  // nothing queued or running
    std::uint64_t queued = 0;
    bool running = false;
    bool stopping = false;   // the tuner is going: run what is queued, then end
    bool abandoned = false;  // the tuner was destroyed from its own report: run nothing more
    std::thread thread;
    std::thread::id id;
    pid_t pid = 0;
};

Dudir& Dudir::sharedInstance() {
    static Dudir* tuner = [] {
        // Lives for the whole process; measurements still running at exit are waited for.
        auto* t = new Dudir(Options{});
        std::atexit([] {
            if (Dudir* shared = gSharedTuner.load()) shared->joinMeasurements();
        });
        return t;
    }();
    return *tuner;
}

Dudir::Dudir(Options options) {
    SatRingCreate(&ring_, kRingFrames, 1, 2);
    SatRingReset(&ring_);
    AverageFilterCreate(&levelFilter_, 2);
    AverageFilterFill(&levelFilter_, kLevelGate);
    Yin_init(&yin_, kYinSamples, kYinThreshold);
    if (options.startAudio) {
        fetchesInput_ = true;
        gSharedTuner.store(this);
        AudioHardwareInitialize();
        AudioHardwareSetPlayerCallback(dudirNoiseCallback);
        AudioHardwareSetRecorderCallback(dudirRecorderCallback);
        AudioHardwareSetQuietTest(dudirInputQuiet);
        AudioHardwareRecordingStart();
    }
}

Dudir::~Dudir() {
    std::unique_ptr<Worker> w;
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        currentWorker(false);
        w = std::move(worker_);
    }
    if (w) {
        const bool fromReport = w->id == std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->stopping = true;
            w->abandoned = fromReport;
        }
        w->wake.notify_all();
        if (fromReport) {
            // Destroyed by its own delegate: the thread cannot wait for itself. It ends when the
            // report returns, and keeps its state until then.
            w->thread.detach();
            static_cast<void>(w.release());
        } else {
            w->thread.join();
        }
    }
    Dudir* self = this;
    gSharedTuner.compare_exchange_strong(self, nullptr);
    Yin_free(&yin_);
    SatRingDestroy(&ring_);
    AverageFilterDestroy(&levelFilter_);
}

std::shared_ptr<DudirDelegate> Dudir::dudirDelegate() const {
    std::lock_guard<std::recursive_mutex> lock(tunerLock());
    return delegate_.lock();
}

void Dudir::setDudirDelegate(std::weak_ptr<DudirDelegate> delegate) {
    std::lock_guard<std::recursive_mutex> lock(tunerLock());
    delegate_ = std::move(delegate);
}

void Dudir::setEstimatorForTesting(std::function<float(float*)> estimator) {
    std::lock_guard<std::recursive_mutex> lock(tunerLock());
    estimator_ = std::move(estimator);
}

Dudir::Worker* Dudir::currentWorker(bool create) {
    if (worker_ && worker_->pid != getpid()) {
        // A forked child: the measuring thread stayed in the parent. Its copied state is left
        // untouched (its lock may have been held at the fork, its handle names no thread here).
        static_cast<void>(worker_.release());
    }
    if (!worker_ && create) {
        auto worker = std::make_unique<Worker>();
        worker->pid = getpid();
        Worker* w = worker.get();
        worker->thread = platform::startThread("dudir.yin", [this, w] { runWorker(w); });
        worker->id = worker->thread.get_id();
        worker_ = std::move(worker);
    }
    return worker_.get();
}

void Dudir::runWorker(Worker* w) {
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->wake.wait(lock, [w] { return w->queued > 0 || w->stopping; });
        if (w->abandoned || w->queued == 0) break;
        --w->queued;
        w->running = true;
        lock.unlock();
        performYinBGWrapper();
        lock.lock();
        w->running = false;
        if (w->queued == 0) w->idle.notify_all();
    }
    w->running = false;
    w->idle.notify_all();
}

void Dudir::performYin() {
    Worker* w;
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        w = currentWorker(true);
    }
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        ++w->queued;
    }
    w->wake.notify_one();
}

void Dudir::joinMeasurements() {
    Worker* w;
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        w = currentWorker(false);
        if (!w || w->id == std::this_thread::get_id()) return;
    }
    std::unique_lock<std::mutex> lock(w->mutex);
    w->idle.wait(lock, [w] { return w->queued == 0 && !w->running; });
}

void Dudir::setLevelShown(bool shown) {
    const bool was = levelShown_.exchange(shown, std::memory_order_relaxed);
    // Capture may be taking the input only now and then: what came is taken at once (nothing waits
    // for it here, on the main thread), and its first buffer asks for the usual wake-ups again.
    if (shown && !was && fetchesInput_) platform::audio::IOUnit::fetchRunningInputSoon();
}

void Dudir::report(float frequency, float decibels, bool valid) {
    if (auto delegate = delegate_.lock()) delegate->didFinishYinTune(frequency, decibels, valid);
}

void Dudir::performYinBGWrapper() {
    // A quiet input may be taken from the sound server only now and then: what it sent is heard
    // before the measurement.
    const bool fetched = !fetchesInput_ || platform::audio::IOUnit::fetchRunningInput();
    std::lock_guard<std::recursive_mutex> lock(tunerLock());
    // Nothing new since the last measurement: the input has stopped, and what the ring holds was
    // heard before. Silence, whatever the ring and the filter still say. (An input that never gave
    // anything left nothing heard in them: the gate and the empty ring speak for it as before.) A
    // capture too busy to hand over what came in time has not stopped: what the ring holds is
    // measured again.
    const auto taken = static_cast<std::int64_t>(buffersTaken_.load(std::memory_order_acquire));
    const bool stopped = fetched && taken > 0 && taken == buffersAtLastMeasurement_;
    buffersAtLastMeasurement_ = taken;
    if (stopped) {
        inputStopped_.store(true, std::memory_order_release);
        report(-1.0f, kLevelFloor, false);
        return;
    }
    const float level = getRecordingDecibels();
    if (level < kLevelGate) {
        report(-1.0f, getRecordingDecibels(), false);
        return;
    }
    float estimates[10];
    int i = 0;
    int failures = 0;
    while (i < 10) {
        if (failures >= 6) {
            report(-1.0f, level, false);
            return;
        }
        float confidence = 0;
        const float e = estimator_ ? estimator_(&confidence) : doPerformYin(nullptr, &confidence);
        estimates[i] = e;
        if (e < 0)
            ++failures;
        else
            ++i;
    }
    // Exchange sort, ascending; equal values keep their order.
    for (int a = 0; a < 10; ++a)
        for (int b = a + 1; b < 10; ++b)
            if (estimates[b] < estimates[a]) std::swap(estimates[a], estimates[b]);
    report(estimates[5], getRecordingDecibels(), true);
}

float Dudir::doPerformYin(void*, float* confidence) {
    // The estimates of one measurement follow each other far faster than audio buffers arrive, so
    // most see the window the previous one saw; the estimate is a function of the window alone.
    std::int16_t read[kRingFrames];
    SatRingRead(&ring_, read);
    dataStartPointer_ = window_ + (kRingFrames - kYinSamples);
    if (!lastReadValid_ || std::memcmp(read, lastRead_, sizeof read) != 0) {
        std::memcpy(lastRead_, read, sizeof read);
        std::memcpy(window_, read, sizeof read);
        for (int i = 0; i < kYinSamples; ++i)
            dataStartPointer_[i] = static_cast<std::int16_t>(dataStartPointer_[i] / 64);
        Yin_init(&yin_, kYinSamples, kYinThreshold);
        lastPitch_ = Yin_getPitch(&yin_, dataStartPointer_);
        lastProbability_ = Yin_getProbability(&yin_);
        lastReadValid_ = true;
    }
    if (confidence) *confidence = lastProbability_;
    return lastPitch_;
}

float Dudir::getRecordingDecibels() {
    if (inputStopped_.load(std::memory_order_acquire)) return kLevelFloor;
    return AverageFilterAverage(&levelFilter_);
}

float Dudir::bufferLevel(const std::int16_t* samples, std::int32_t byteCount) {
    if (byteCount < 2 || !samples) return kLevelFloor;
    const std::int32_t frames = byteCount / 2;
    // The level is the largest 20 log10(e) - 85 over the buffer; the logarithm is monotonic, so it
    // is taken once, of the largest envelope value.
    float e = 0.0f;
    float peak = 0.0f;
    for (std::int32_t i = 0; i < frames; ++i) {
        e = static_cast<float>(0.999 * e + 0.001 * std::abs(static_cast<int>(samples[i])));
        if (e > peak) peak = e;
    }
    // Silence is the floor without a logarithm of zero (the C library's slow path for a pole error,
    // 43 times a second while nothing sounds).
    if (!(peak > 0.0f)) return kLevelFloor;
    const float d = static_cast<float>(20.0 * std::log10(static_cast<double>(peak)) - 85.0);
    return d > kLevelFloor ? d : kLevelFloor;
}

std::int32_t Dudir::recordSamples(const std::int16_t* samples, std::int32_t byteCount) {
    const std::int32_t frames = byteCount / 2;
    if (inputStopped_.load(std::memory_order_acquire)) {
        // The first buffer after a stop: what was heard before it is not heard again. The ring
        // empties (measurements fail until it is full of new samples) and the level starts from
        // the floor.
        SatRingReset(&ring_);
        AverageFilterFill(&levelFilter_, kLevelFloor);
        inputStopped_.store(false, std::memory_order_release);
    }
    buffersTaken_.fetch_add(1, std::memory_order_acq_rel);
    const float level = bufferLevel(samples, byteCount);
    AverageFilterAdd(&levelFilter_, level);
    inputQuiet_.store(level < kLevelGate, std::memory_order_relaxed);
    if (level == kLevelFloor) {
        if (floorBuffers_.load(std::memory_order_relaxed) < kSettledFloorBuffers) floorBuffers_.fetch_add(1);
    } else {
        floorBuffers_.store(0);
        if (soundWatched_.load()) {
            std::function<void()> onSound;
            {
                std::lock_guard<std::mutex> lock(soundWatchMutex_);
                if (soundWatched_.exchange(false)) onSound.swap(onSound_);
            }
            if (onSound) onSound();
        }
    }
    if (frames > 0 && samples) SatRingWriteFrames(&ring_, samples, frames);
    return 0;
}

bool Dudir::watchForSound(std::function<void()> onSound) {
    {
        std::lock_guard<std::mutex> lock(soundWatchMutex_);
        onSound_ = std::move(onSound);
        soundWatched_.store(true);
    }
    // Armed before the count is read: a buffer above the floor that resets the count after this
    // read finds the watch armed and calls back.
    if (floorBuffers_.load() >= kSettledFloorBuffers) return true;
    stopWatchingForSound();
    return false;
}

void Dudir::stopWatchingForSound() {
    std::function<void()> dropped;
    std::lock_guard<std::mutex> lock(soundWatchMutex_);
    soundWatched_.store(false);
    dropped.swap(onSound_);
}

std::int32_t dudirRecorderCallback(std::int16_t* samples, std::int32_t byteCount) {
    if (Dudir* tuner = gSharedTuner.load(std::memory_order_acquire)) tuner->recordSamples(samples, byteCount);
    return 0;
}

bool dudirInputQuiet() {
    const Dudir* tuner = gSharedTuner.load(std::memory_order_acquire);
    return tuner && tuner->inputWantedOnlyByMeasurements();
}

std::int32_t dudirNoiseCallback(std::int16_t* samples, std::int32_t byteCount) {
    thread_local std::uint64_t state = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&state);
    const std::int32_t n = byteCount / 2;
    for (std::int32_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const std::uint64_t r = (state >> 32) * 65535u;
        samples[i] = static_cast<std::int16_t>(static_cast<std::int64_t>(r >> 32) - 32767);
    }
    return 0;
}
