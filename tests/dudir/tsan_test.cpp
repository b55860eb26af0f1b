// Threads that share the tuner's state: the audio writer against the measuring reader, and
// measurements requested while the delegate comes and goes. Run under ThreadSanitizer.
#include <gtest/gtest.h>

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
}

// Several threads ask for measurements and wait for them at once, while audio arrives; then the
// tuner is destroyed with requests still queued. Every request is reported exactly once.
TEST(TunerThreads, RequestsAndWaitsFromSeveralThreadsThenDestruction) {
    auto tuner = std::make_unique<Dudir>(Dudir::Options{false});
    feed(*tuner, sine(440, 16000, 8192));
    auto delegate = std::make_shared<RecordingDelegate>();
    tuner->setDudirDelegate(delegate);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        const auto tone = sine(440, 16000, 1024, 0.5);
        while (!stop) tuner->recordSamples(tone.data(), 2048);
    });
    constexpr int kThreads = 4, kEach = 6;
    std::vector<std::thread> askers;
    for (int t = 0; t < kThreads; ++t)
        askers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                tuner->performYin();
                if ((i + t) % 3 == 0) tuner->joinMeasurements();
            }
        });
    for (auto& a : askers) a.join();
    stop = true;
    audio.join();
    tuner.reset();
    EXPECT_EQ(delegate->reports().size(), size_t(kThreads * kEach));
}

// An input that keeps stopping and coming back while measurements run and the meter reads: the
// stop found by the measuring thread and the fresh start made by the input thread on the next
// buffer share the ring and the filter without a race, and every request is reported.
TEST(TunerThreads, AnInputThatStopsAndResumesWhileMeasuring) {
    Dudir tuner(Dudir::Options{false});
    auto delegate = std::make_shared<RecordingDelegate>();
    tuner.setDudirDelegate(delegate);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        const auto tone = sine(440, 16000, 44100);
        for (int burst = 0; burst < 8; ++burst) {
            for (size_t pos = 0; pos + 1024 <= 24 * 1024; pos += 1024) {
                tuner.recordSamples(tone.data() + pos, 2048);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the input stalls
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
    for (const auto& r : reports) {
        if (r.valid) {
            EXPECT_NEAR(r.frequency, 440.0, 1.0);
        }
    }
}

}  // namespace
