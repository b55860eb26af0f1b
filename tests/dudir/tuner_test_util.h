#pragma once
// Helpers for the tuner's tests: signals, a plain scalar YIN to compare with, and a delegate that
// records reports.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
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
// normalised before the search (the short-period search on the fine grid and the checks of the
// period found are the detector's own).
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
    std::vector<float> samples(x, x + 2 * H), work(static_cast<std::size_t>(yin_detail::finePeriodWork(H)));
    float period = -1.0f;
    *probability = 0;
    if (tau >= H - 1) {
        // No dip, or one still falling at the last lag (its period lies beyond the lags).
        period = yin_detail::loosePeriod(samples.data(), H, d.data(), sums.data(), work.data(), probability);
    } else if (yin_detail::periodInsideTheLags(d.data(), H, tau)) {
        period = yin_detail::refinePeriod(samples.data(), H, tau, d.data(), sums.data(), threshold,
                                          work.data(), probability);
        period = yin_detail::ownPeriod(samples.data(), H, tau, period, d.data(), sums.data(), H, work.data(),
                                       probability);
    }
    if (!(period > 0)) {
        *probability = 0;
        return -1.0f;
    }
    return 44100.0f / period;
}

// A format-0 MIDI file: one program, each note 1.5 s followed by 0.5 s of silence.
constexpr double kNoteSeconds = 1.5, kSlotSeconds = 2.0;
inline std::string midiFile(int program, const std::vector<int>& notes) {
    std::string track;
    auto varlen = [&](std::uint32_t v) {
        std::uint8_t buf[5];
        int n = 0;
        buf[n++] = v & 0x7f;
        while (v >>= 7) buf[n++] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
        while (n) track.push_back(static_cast<char>(buf[--n]));
    };
    auto event = [&](std::uint32_t delta, std::initializer_list<int> bytes) {
        varlen(delta);
        for (int b : bytes) track.push_back(static_cast<char>(b));
    };
    const std::uint32_t ticksPerSecond = 960;  // 480 per quarter at 120 per minute
    event(0, {0xC0, program});
    for (int note : notes) {
        event(0, {0x90, note, 100});
        event(static_cast<std::uint32_t>(kNoteSeconds * ticksPerSecond), {0x80, note, 0});
        event(static_cast<std::uint32_t>((kSlotSeconds - kNoteSeconds) * ticksPerSecond), {0xB0, 123, 0});
    }
    event(0, {0xFF, 0x2F, 0x00});
    std::string out = std::string("MThd") + std::string("\0\0\0\x06\0\0\0\x01\x01\xe0", 10) + "MTrk";
    const std::uint32_t len = static_cast<std::uint32_t>(track.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((len >> shift) & 0xff));
    return out + track;
}

// When a note's reports are asked for: every 4 buffers (93 ms) from 12 buffers (0.28 s) into it.
constexpr std::size_t kFirstReport = 12 * 1024, kReportEvery = 4 * 1024;

// Noise added to a recording of notes in slots of `slot` samples, scaled slot by slot so that the
// note's power from kFirstReport to `note` samples into its slot is `snr` dB above the noise's. The
// noise of slot k starts k * 7919 samples into `noise` (wrapping), so no two notes hear the same.
inline void addNoise(std::vector<std::int16_t>& samples, const std::vector<std::int16_t>& noise, double snr,
                     std::size_t slot, std::size_t note) {
    if (noise.size() < slot) return;
    double noisePower = 0;
    for (const std::int16_t v : noise) noisePower += double(v) * v;
    noisePower /= double(noise.size());
    for (std::size_t start = 0, k = 0; start < samples.size(); start += slot, ++k) {
        const std::size_t from = start + kFirstReport, to = std::min(samples.size(), start + note);
        double power = 0;
        for (std::size_t i = from; i < to; ++i) power += double(samples[i]) * samples[i];
        power = to > from ? power / double(to - from) : 0;
        const double gain = noisePower > 0 ? std::sqrt(power / noisePower) * std::pow(10.0, -snr / 20) : 0;
        const std::size_t offset = (k * 7919) % (noise.size() - slot + 1);
        for (std::size_t i = start; i < std::min(samples.size(), start + slot); ++i) {
            const double v = samples[i] + gain * noise[offset + i - start];
            samples[i] = static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
        }
    }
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

// What a tuner reports over one note that starts at `start` and lasts `length` samples: a fresh
// tuner hears it from its start, and a measurement runs every kReportEvery samples from kFirstReport
// on; -1 for a report with no reading.
inline std::vector<float> readingsOverNote(const std::vector<std::int16_t>& samples, std::size_t start,
                                           std::size_t length) {
    Dudir tuner(Dudir::Options{false});
    std::vector<float> readings;
    std::size_t fed = start;
    for (std::size_t until = start + kFirstReport; until <= start + length && until <= samples.size();
         until += kReportEvery) {
        feed(tuner, samples, fed, until - fed);
        fed = until;
        const Report r = measure(tuner);
        readings.push_back(r.valid ? r.frequency : -1.0f);
    }
    return readings;
}

}  // namespace tunertest
