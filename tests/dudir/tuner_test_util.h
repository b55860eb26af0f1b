#pragma once
// Helpers for the tuner's tests: signals, a plain scalar YIN to compare with, and a delegate that
// records reports.
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dudir/dudir.h"
#include "dudir/yin.h"

namespace tunertest {

inline std::vector<std::int16_t> sine(double hz, double amplitude, std::size_t n, double phase = 0.0) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(phase + 2.0 * M_PI * hz * double(i) / 44100.0)));
    return s;
}

// The detector written plainly, one lag at a time, as the algorithm reads: every lag is summed and
// normalised before the search (the short-period search on the fine grid is the detector's own).
inline float scalarYin(const std::int16_t* x, int bufferSize, float threshold, float* probability) {
    const int H = bufferSize / 2;
    std::vector<float> d(H, 0.0f);
    for (int tau = 0; tau < H; ++tau)
        for (int i = 0; i < H; ++i) {
            const float delta = static_cast<float>(x[i] - x[i + tau]);
            d[tau] += delta * delta;
        }
    d[0] = 1;
    std::vector<float> sums(H, 0.0f);
    float running = 0;
    for (int tau = 1; tau < H; ++tau) {
        running += d[tau];
        sums[tau] = running;
        d[tau] *= static_cast<float>(tau) / running;
    }
    int tau = 2;
    for (; tau < H; ++tau)
        if (d[tau] < threshold) {
            while (tau + 1 < H && d[tau + 1] < d[tau]) ++tau;
            break;
        }
    // No dip, or one still falling at the last lag (its period lies beyond the lags).
    if (tau >= H - 1 || !(d[tau] < threshold)) {
        *probability = 0;
        return -1.0f;
    }
    std::vector<float> samples(x, x + 2 * H), work(static_cast<std::size_t>(yin_detail::finePeriodWork(H)));
    return 44100.0f / yin_detail::refinePeriod(samples.data(), H, tau, d.data(), sums.data(), threshold,
                                               work.data(), probability);
}

inline double cents(double measured, double reference) {
    return 1200.0 * std::log2(measured / reference);
}

struct Report {
    float frequency;
    float decibels;
    bool valid;
};

class RecordingDelegate : public DudirDelegate {
  public:
    void didFinishYinTune(float frequency, float decibels, bool isValid) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({frequency, decibels, isValid});
        cv_.notify_all();
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    bool waitFor(std::size_t count, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return reports_.size() >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
};

// Feeds samples to a tuner in 1024-frame buffers, as the capture does.
inline void feed(Dudir& tuner, const std::vector<std::int16_t>& samples, std::size_t from = 0,
                 std::size_t count = SIZE_MAX) {
    const std::size_t end = std::min(samples.size(), count == SIZE_MAX ? samples.size() : from + count);
    std::vector<std::int16_t> chunk(1024);
    for (std::size_t pos = from; pos < end; pos += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, end - pos);
        std::copy(samples.begin() + long(pos), samples.begin() + long(pos + n), chunk.begin());
        tuner.recordSamples(chunk.data(), static_cast<std::int32_t>(n * 2));
    }
}

// A live input as measurements see it: after each report the next buffer of a steady tone arrives,
// so every measurement finds something new. (A tuner fed once and then measured again and again is
// an input that stopped: those measurements are silence.)
class LiveInputDelegate : public RecordingDelegate {
  public:
    LiveInputDelegate(Dudir* tuner, double hz) : tuner_(tuner), tone_(sine(hz, 16000, 1024 * 400)) {}
    // The next `buffers` buffers of the tone (on any thread; not while a report runs).
    void next(int buffers = 1) {
        for (int i = 0; i < buffers && pos_ + 1024 <= tone_.size(); ++i, pos_ += 1024)
            tuner_->recordSamples(tone_.data() + pos_, 2048);
    }
    void didFinishYinTune(float frequency, float decibels, bool isValid) override {
        next();
        RecordingDelegate::didFinishYinTune(frequency, decibels, isValid);
    }

  private:
    Dudir* tuner_;
    std::vector<std::int16_t> tone_;
    std::size_t pos_ = 0;
};

// One measurement, run on the calling thread; returns its report.
inline Report measure(Dudir& tuner) {
    auto delegate = std::make_shared<RecordingDelegate>();
    tuner.setDudirDelegate(delegate);
    tuner.performYinBGWrapper();
    tuner.setDudirDelegate({});
    auto r = delegate->reports();
    return r.empty() ? Report{0, 0, false} : r.back();
}

}  // namespace tunertest
