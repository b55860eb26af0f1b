// Threads that share the tuner's state: the audio writer against the measuring reader, and
// measurements requested while the delegate comes and goes. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "dudir/average_filter.h"
#include "dudir/dudir.h"
#include "dudir/sat_ring.h"
#include "tuner_test_util.h"

using namespace tunertest;

namespace {

TEST(TunerThreads, RingAndFilterWriterAgainstReaders) {
    SatRing ring;
    SatRingCreate(&ring, 3500, 1, 2);
    SatRingReset(&ring);
    AverageFilter filter;
    AverageFilterCreate(&filter, 2);
    AverageFilterFill(&filter, -50.0f);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<std::int16_t> buffer(1024);
        for (int k = 0; k < 3000; ++k) {
            for (int i = 0; i < 1024; ++i) buffer[size_t(i)] = static_cast<std::int16_t>(k * 1024 + i);
            SatRingWriteFrames(&ring, buffer.data(), 1024);
            AverageFilterAdd(&filter, -float(k % 80));
        }
        done = true;
    });
    auto reader = [&] {
        std::vector<std::int16_t> window(3500);
        int full = 0;
        while (!done) {
            const std::int32_t r = SatRingRead(&ring, window.data());
            ASSERT_TRUE(r == 0 || r == 2);
            full += r == 2;
            const float level = AverageFilterAverage(&filter);
            ASSERT_TRUE(level <= 0.0f && level >= -80.0f) << level;
        }
    };
    std::thread measuring(reader), meter(reader);
    writer.join();
    measuring.join();
    meter.join();
    std::vector<std::int16_t> window(3500);
    ASSERT_EQ(SatRingRead(&ring, window.data()), 2);
    for (int i = 1; i < 3500; ++i) ASSERT_EQ(std::uint16_t(window[size_t(i)] - window[size_t(i) - 1]), 1u);
    SatRingDestroy(&ring);
    AverageFilterDestroy(&filter);
}

TEST(TunerThreads, MeasurementsWhileAudioArrivesAndDelegatesChange) {
    Dudir tuner(Dudir::Options{false});
    std::atomic<bool> done{false};
    std::thread audio([&] {
        auto tone = sine(440, 16000, 44100);
        std::vector<std::int16_t> buffer(1024);
        for (int round = 0; round < 3 && !done; ++round)
            for (size_t pos = 0; pos + 1024 <= tone.size() && !done; pos += 1024) {
                std::copy(tone.begin() + long(pos), tone.begin() + long(pos + 1024), buffer.begin());
                tuner.recordSamples(buffer.data(), 2048);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
    });
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
    for (int k = 0; k < 12; ++k) {
        auto d = std::make_shared<RecordingDelegate>();
        tuner.setDudirDelegate(d);
        tuner.performYin();
        tuner.getRecordingDecibels();
        if (k % 3 == 0) {
            // Nothing replaces this delegate before the wait ends: the request just made is reported to
            // it (and any earlier one still queued when it was set).
            tuner.joinMeasurements();
            EXPECT_GE(d->reports().size(), 1u) << "request " << k;
        }
        if (k % 3 == 2) tuner.setDudirDelegate({});
        delegates.push_back(d);
        if (k % 4 == 0) delegates.front().reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    tuner.joinMeasurements();
    done = true;
    audio.join();
    size_t total = 0;
    for (auto& d : delegates)
        if (d) total += d->reports().size();
    EXPECT_LE(total, 12u);
    // Replaced, a delegate hears nothing more; the one set now hears every request made after it.
    auto last = std::make_shared<RecordingDelegate>();
    tuner.setDudirDelegate(last);
    tuner.performYin();
    tuner.performYin();
    tuner.joinMeasurements();
    EXPECT_EQ(last->reports().size(), 2u);
    size_t after = 0;
    for (auto& d : delegates)
        if (d) after += d->reports().size();
    EXPECT_EQ(after, total);
}

// A tone of 441 Hz whose 102400 samples hold exactly 1024 periods, so that played over and over
// in 1024-frame buffers it is one steady tone.
std::vector<std::int16_t> loopingTone() {
    return sine(441, 16000, 1024 * 100);
}

// Several threads ask for measurements and wait for them at once, while a steady tone arrives; then
// the tuner is destroyed with requests still queued. A wait returns only once every measurement
// asked for before it has been reported; the measurements read the tone; every request is reported
// exactly once.
TEST(TunerThreads, RequestsAndWaitsFromSeveralThreadsThenDestruction) {
    auto tuner = std::make_unique<Dudir>(Dudir::Options{false});
    const auto tone = loopingTone();
    feed(*tuner, tone, 0, 8192);
    auto delegate = std::make_shared<RecordingDelegate>();
    tuner->setDudirDelegate(delegate);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        for (std::size_t pos = 8192; !stop; pos = (pos + 1024) % tone.size())
            tuner->recordSamples(tone.data() + pos, 2048);
    });
    constexpr int kThreads = 4, kEach = 6;
    std::atomic<std::size_t> asked{0};
    std::atomic<int> waits{0}, shortWaits{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < kThreads; ++t)
        askers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                tuner->performYin();
                asked.fetch_add(1);
                if ((i + t) % 3 == 0) {
                    // Every request counted here was queued before this wait began.
                    const std::size_t before = asked.load();
                    tuner->joinMeasurements();
                    ++waits;
                    if (delegate->reports().size() < before) ++shortWaits;
                }
            }
        });
    for (auto& a : askers) a.join();
    const auto heard = delegate->reports();  // the tone was still arriving for all of these
    stop = true;
    audio.join();
    tuner.reset();
    EXPECT_GT(waits.load(), 0);
    EXPECT_EQ(shortWaits.load(), 0) << "waits that returned before the measurements asked for were reported";
    EXPECT_EQ(delegate->reports().size(), size_t(kThreads * kEach));
    ASSERT_FALSE(heard.empty());
    std::vector<double> valid;
    for (const auto& r : heard) {
        if (!r.valid) continue;
        valid.push_back(r.frequency);
        // A window the writer tore while it was read may put the estimate a little off the tone,
        // never far from it.
        EXPECT_NEAR(r.frequency, 441.0, 8.0);
        EXPECT_GT(r.decibels, Dudir::kLevelGate);
    }
    // Measurements that find no buffer arrived since the one before, or windows the writer tore, are
    // not valid; under load that may be many of them, but a tuner that measures reads the tone.
    ASSERT_FALSE(valid.empty()) << "none of " << heard.size() << " measurements read the tone";
    std::sort(valid.begin(), valid.end());
    EXPECT_NEAR(valid[valid.size() / 2], 441.0, 1.0) << "the middle reading of " << valid.size();
}

// An input that keeps stopping and coming back while measurements run and the meter reads. Each
// stall lasts until the measurements have seen it: a measurement that finds no buffer arrived since
// the one before it is silence (invalid, at the level floor), the level reads the floor while the
// input stays stopped, and the next buffer brings the tone back. The stop found by the measuring
// thread and the fresh start made by the input thread share the ring and the filter without a race,
// and every request is reported.
TEST(TunerThreads, AnInputThatStopsAndResumesWhileMeasuring) {
    Dudir tuner(Dudir::Options{false});
    auto delegate = std::make_shared<RecordingDelegate>();
    tuner.setDudirDelegate(delegate);
    constexpr int kBursts = 6;
    std::atomic<bool> done{false};
    // Per stall: the index of a report that must be silence, what the meter read and whether the tuner
    // said the input had stopped, once that report had come.
    struct Stall {
        std::size_t silentReport = 0;
        bool reached = false;
        float level = 0;
        bool stopped = false;
    };
    std::vector<Stall> stalls(kBursts);
    std::thread audio([&] {
        const auto tone = loopingTone();
        std::size_t pos = 0;
        for (int burst = 0; burst < kBursts; ++burst) {
            for (int b = 0; b < 24; ++b, pos = (pos + 1024) % tone.size()) {
                tuner.recordSamples(tone.data() + pos, 2048);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            // The input stalls. The report under way may have begun before the last buffer came, and
            // the one after it may still count that buffer as new; the one after that cannot.
            const std::size_t now = delegate->reports().size();
            stalls[std::size_t(burst)].silentReport = now + 2;
            stalls[std::size_t(burst)].reached = delegate->waitFor(now + 3);
            stalls[std::size_t(burst)].level = tuner.getRecordingDecibels();
            stalls[std::size_t(burst)].stopped = tuner.inputStopped();
        }
        done = true;
    });
    int requests = 0;
    while (!done) {
        tuner.performYin();
        ++requests;
        const float level = tuner.getRecordingDecibels();
        EXPECT_TRUE(level <= 0.0f && level >= Dudir::kLevelFloor) << level;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    audio.join();
    tuner.joinMeasurements();
    tuner.setDudirDelegate({});
    const auto reports = delegate->reports();
    EXPECT_EQ(reports.size(), size_t(requests));
    for (std::size_t k = 0; k < stalls.size(); ++k) {
        SCOPED_TRACE("stall " + std::to_string(k + 1));
        const Stall& s = stalls[k];
        ASSERT_TRUE(s.reached) << "the measurements did not go on through the stall";
        ASSERT_LT(s.silentReport, reports.size());
        const Report& r = reports[s.silentReport];
        EXPECT_FALSE(r.valid) << r.frequency << " Hz measured from what was heard before the stall";
        EXPECT_EQ(r.decibels, Dudir::kLevelFloor);
        EXPECT_TRUE(s.stopped);
        EXPECT_EQ(s.level, Dudir::kLevelFloor);
    }
    std::size_t valid = 0;
    for (const auto& r : reports) {
        if (!r.valid) continue;
        ++valid;
        EXPECT_NEAR(r.frequency, 441.0, 1.0);
    }
    EXPECT_GT(valid, 0u) << "the tone was never measured";
}

}  // namespace
