#include "dudir/dudir.h"

#include <cmath>
#include <cstdlib>

#include "dudir/audio_hardware.h"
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
        gSharedTuner.store(this);
        AudioHardwareInitialize();
        AudioHardwareSetPlayerCallback(dudirNoiseCallback);
        AudioHardwareSetRecorderCallback(dudirRecorderCallback);
        AudioHardwareRecordingStart();
    }
}

Dudir::~Dudir() {
    joinMeasurements();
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

void Dudir::performYin() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<Measurement> finished;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        for (auto it = measurements_.begin(); it != measurements_.end();) {
            if (it->done->load(std::memory_order_acquire)) {
                finished.push_back(std::move(*it));
                it = measurements_.erase(it);
            } else {
                ++it;
            }
        }
        measurements_.push_back(Measurement{platform::startThread("dudir.yin",
                                                                  [this, done] {
                                                                      performYinBGWrapper();
                                                                      done->store(true,
                                                                                  std::memory_order_release);
                                                                  }),
                                            done});
    }
    for (auto& m : finished) m.thread.join();
}

void Dudir::joinMeasurements() {
    for (;;) {
        std::vector<Measurement> all;
        {
            std::lock_guard<std::mutex> lock(threadsMutex_);
            all.swap(measurements_);
        }
        if (all.empty()) return;
        for (auto& m : all)
            if (m.thread.joinable() && m.thread.get_id() != std::this_thread::get_id())
                m.thread.join();
            else if (m.thread.joinable())
                m.thread.detach();
    }
}

void Dudir::report(float frequency, float decibels, bool valid) {
    if (auto delegate = delegate_.lock()) delegate->didFinishYinTune(frequency, decibels, valid);
}

void Dudir::performYinBGWrapper() {
    std::lock_guard<std::recursive_mutex> lock(tunerLock());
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
    SatRingRead(&ring_, window_);
    dataStartPointer_ = window_ + (kRingFrames - kYinSamples);
    for (int i = 0; i < kYinSamples; ++i)
        dataStartPointer_[i] = static_cast<std::int16_t>(dataStartPointer_[i] / 64);
    Yin_init(&yin_, kYinSamples, kYinThreshold);
    const float pitch = Yin_getPitch(&yin_, dataStartPointer_);
    if (confidence) *confidence = Yin_getProbability(&yin_);
    return pitch;
}

float Dudir::getRecordingDecibels() {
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
    const float level = bufferLevel(samples, byteCount);
    AverageFilterAdd(&levelFilter_, level);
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
