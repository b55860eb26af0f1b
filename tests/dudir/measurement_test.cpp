// The measurement: level gate, estimates, median, and the reports to the delegate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "dudir/dudir.h"
#include "tests/support/cannot_run.h"
#include "tuner_test_util.h"

namespace {

using namespace tunertest;

// A tuner without audio, fed by hand.
std::unique_ptr<Dudir> quietTuner() {
    return std::make_unique<Dudir>(Dudir::Options{false});
}

// Scripted estimates, counting the calls.
struct Script {
    std::vector<float> values;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::function<float(float*)> estimator() {
        auto v = values;
        auto c = calls;
        return [v, c](float* confidence) {
            *confidence = 1;
            const int i = c->fetch_add(1);
            return i < static_cast<int>(v.size()) ? v[size_t(i)] : -1.0f;
        };
    }
};

TEST(Measurement, ScriptedEstimates) {
    std::vector<float> shuffled = {104, 101, 109, 100, 107, 103, 108, 102, 106, 105};
    std::vector<float> fiveFailures = {-1, 100, 101, -1, 102, 103, -1, 104, 105, -1, 106, 107, -1, 108, 109};
    std::vector<float> sixFailures = {100, -1, 101, -1, -1, 102, -1, -1, -1, 103};
    struct Case {
        const char* name;
        std::vector<float> estimates;
        float level;
        Report expected;
        int calls;
    } cases[] = {
        {"upper median of ten", shuffled, -20.0f, {105.0f, -20.0f, true}, 10},
        {"five failures do not count", fiveFailures, -20.0f, {105.0f, -20.0f, true}, 15},
        {"the sixth failure ends it", sixFailures, -20.0f, {-1.0f, -20.0f, false}, 9},
        {"exactly at the gate runs", shuffled, -50.0f, {105.0f, -50.0f, true}, 10},
        {"just below the gate does not", shuffled, -50.01f, {-1.0f, -50.01f, false}, 0},
    };
    for (auto& c : cases) {
        auto tuner = quietTuner();
        AverageFilterFill(&tuner->levelFilterForTesting(), c.level);
        Script script{c.estimates};
        tuner->setEstimatorForTesting(script.estimator());
        Report r = measure(*tuner);
        EXPECT_EQ(r.valid, c.expected.valid) << c.name;
        EXPECT_EQ(r.frequency, c.expected.frequency) << c.name;
        EXPECT_FLOAT_EQ(r.decibels, c.expected.decibels) << c.name;
        EXPECT_EQ(script.calls->load(), c.calls) << c.name;
    }
}

TEST(Measurement, BeforeTheRingIsFullSixEstimatesFail) {
    auto tuner = quietTuner();
    auto s = sine(440, 16000, 3000);
    feed(*tuner, s);  // not yet 3502 frames
    const float level = tuner->getRecordingDecibels();
    Report r = measure(*tuner);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.frequency, -1.0f);
    EXPECT_EQ(r.decibels, level);
}

TEST(Measurement, SineReadsItsPitchAndLevel) {
    struct Case {
        double hz;
        double expected;
        double level;  // the envelope's peak over a 1024-frame buffer depends on the period
    } cases[] = {{440.0, 440.02, -8.7}, {82.41, 82.41, -8.86}};
    for (const auto& c : cases) {
        auto tuner = quietTuner();
        const auto fed = sine(c.hz, 16000, 22 * 1024);
        feed(*tuner, fed);
        Report r = measure(*tuner);
        ASSERT_TRUE(r.valid) << c.hz;
        EXPECT_NEAR(r.frequency, c.expected, 0.01) << c.hz;
        EXPECT_NEAR(r.decibels, c.level, 0.1) << c.hz;
        // What was measured: the last 3000 frames of the ring's 3500-frame window (which ends one frame
        // before the newest written), each divided by 64.
        const std::int16_t* window = tuner->dataStartPointer();
        ASSERT_NE(window, nullptr);
        for (std::size_t k = 0; k < 3000; ++k)
            ASSERT_EQ(window[k], static_cast<std::int16_t>(fed[fed.size() - 3001 + k] / 64)) << c.hz << " frame " << k;
    }
}

TEST(Measurement, BufferLevels) {
    // The envelope restarts with every buffer; the level is its peak on the dB scale.
    auto literal = [](const std::vector<std::int16_t>& s) {
        float best = -85.0f, e = 0;
        for (auto v : s) {
            e = static_cast<float>(0.999 * e + 0.001 * std::abs(int(v)));
            const float d = static_cast<float>(20.0 * std::log10(double(e)) - 85.0);
            if (d > best) best = d;
        }
        return best;
    };
    std::vector<std::int16_t> zeros(1024, 0);
    EXPECT_EQ(Dudir::bufferLevel(zeros.data(), 2048), -85.0f);
    EXPECT_EQ(Dudir::bufferLevel(zeros.data(), 0), -85.0f);
    EXPECT_EQ(Dudir::bufferLevel(zeros.data(), 1), -85.0f);
    auto a4 = sine(440, 16000, 1024);
    EXPECT_NEAR(Dudir::bufferLevel(a4.data(), 2048), -8.73, 0.05);
    std::mt19937 rng(3);
    for (int k = 0; k < 50; ++k) {
        std::vector<std::int16_t> s(1 + rng() % 2048);
        const int amp = 1 + int(rng() % 32767);
        for (auto& v : s) v = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-amp, amp)(rng));
        ASSERT_EQ(Dudir::bufferLevel(s.data(), std::int32_t(s.size() * 2)), literal(s)) << k;
    }
    std::vector<std::int16_t> full(1024, -32768);
    EXPECT_EQ(Dudir::bufferLevel(full.data(), 2048), literal(full));
}

TEST(Measurement, TwoRequestsGiveTwoReportsInOrder) {
    auto tuner = quietTuner();
    auto delegate = std::make_shared<LiveInputDelegate>(tuner.get(), 440);
    delegate->next(8);
    tuner->setDudirDelegate(delegate);
    tuner->performYin();
    tuner->performYin();
    ASSERT_TRUE(delegate->waitFor(2));
    tuner->joinMeasurements();
    auto reports = delegate->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].valid);
    EXPECT_TRUE(reports[1].valid);
}

// A screen that goes away: once the delegate is cleared it is never called again, and a screen
// destroyed while a measurement runs is never touched.
class CountingDelegate : public DudirDelegate {
  public:
    explicit CountingDelegate(std::atomic<int>* calls) : calls_(calls) {}
    void didFinishYinTune(float, float, bool) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        calls_->fetch_add(1);
    }
    std::atomic<int>* calls_;
};

TEST(Measurement, ClearedDelegateIsNeverCalledAgain) {
    auto tuner = quietTuner();
    feed(*tuner, sine(440, 16000, 8192));
    std::atomic<int> calls{0};
    auto delegate = std::make_shared<CountingDelegate>(&calls);
    tuner->setDudirDelegate(delegate);
    for (int i = 0; i < 5; ++i) tuner->performYin();
    tuner->setDudirDelegate({});
    const int seen = calls.load();
    delegate.reset();  // the screen is gone
    for (int i = 0; i < 3; ++i) tuner->performYin();
    tuner->joinMeasurements();
    EXPECT_EQ(calls.load(), seen);
}

// An estimate of a window already measured is reused; any change to the window is measured anew.
// Each case feeds a first part, estimates, feeds the rest and estimates again; a tuner fed everything
// at once must give the very same second estimate.
TEST(Measurement, EstimatesFollowEveryChangeOfTheWindow) {
    const auto a4 = sine(440, 16000, 8192);
    const auto e2 = sine(82.41, 16000, 8192);
    auto join = [](std::vector<std::int16_t> a, const std::vector<std::int16_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The same frames again, but for the newest one that the window holds (the ring's window ends
    // one frame before the newest written).
    std::vector<std::int16_t> againButOne(a4.end() - 3502, a4.end());
    againButOne[3500] = static_cast<std::int16_t>(againButOne[3500] + 640);
    struct Case {
        const char* name;
        std::vector<std::int16_t> first, rest;
        bool sameWindow;
    } cases[] = {
        {"nothing new", a4, {}, true},
        {"one frame", a4, {a4[100]}, false},
        {"a buffer of another note", a4, std::vector<std::int16_t>(e2.begin(), e2.begin() + 1024), false},
        {"a whole window of another note", a4, e2, false},
        {"silence after silence", std::vector<std::int16_t>(4000, 0), std::vector<std::int16_t>(1024, 0), true},
        {"the same frames again", a4, std::vector<std::int16_t>(a4.end() - 3502, a4.end()), true},
        {"a window one sample apart", a4, againButOne, false},
    };
    for (auto& c : cases) {
        auto tuner = quietTuner();
        feed(*tuner, c.first);
        float p1 = -1, p2 = -1, p3 = -1;
        const float first = tuner->doPerformYin(nullptr, &p1);
        const std::vector<std::int16_t> before(tuner->dataStartPointer(), tuner->dataStartPointer() + 3000);
        if (!c.rest.empty()) feed(*tuner, c.rest);
        const float second = tuner->doPerformYin(nullptr, &p2);
        const std::vector<std::int16_t> after(tuner->dataStartPointer(), tuner->dataStartPointer() + 3000);
        EXPECT_EQ(before == after, c.sameWindow) << c.name;

        auto fresh = quietTuner();
        feed(*fresh, join(c.first, c.rest));
        const float expected = fresh->doPerformYin(nullptr, &p3);
        EXPECT_EQ(std::memcmp(&second, &expected, sizeof second), 0) << c.name << ": " << second << " vs " << expected;
        EXPECT_EQ(std::memcmp(&p2, &p3, sizeof p2), 0) << c.name;
        EXPECT_TRUE(std::equal(after.begin(), after.end(), fresh->dataStartPointer())) << c.name;
        if (c.sameWindow) {
            EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0) << c.name;
        }
    }
}

// The measuring thread: requests queue up and each gets its report, in order.
TEST(Measurement, ManyQueuedRequestsAreAllReportedInOrder) {
    auto tuner = quietTuner();
    AverageFilterFill(&tuner->levelFilterForTesting(), -20.0f);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Every measurement takes ten estimates: the n-th (from 0) reports the median of 10n..10n+9.
    tuner->setEstimatorForTesting([calls](float* confidence) {
        *confidence = 1;
        return static_cast<float>(calls->fetch_add(1));
    });
    struct ThreadRecorder : RecordingDelegate {
        std::mutex m;
        std::vector<std::thread::id> threads;
        void didFinishYinTune(float f, float d, bool v) override {
            {
                std::lock_guard<std::mutex> lock(m);
                threads.push_back(std::this_thread::get_id());
            }
            RecordingDelegate::didFinishYinTune(f, d, v);
        }
    };
    auto delegate = std::make_shared<ThreadRecorder>();
    tuner->setDudirDelegate(delegate);
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) tuner->performYin();
    tuner->joinMeasurements();  // waits for every queued request, not only the one under way
    const auto reports = delegate->reports();
    ASSERT_EQ(reports.size(), size_t(kRequests));
    for (int n = 0; n < kRequests; ++n) {
        EXPECT_TRUE(reports[size_t(n)].valid);
        EXPECT_EQ(reports[size_t(n)].frequency, static_cast<float>(10 * n + 5)) << n;
    }
    EXPECT_EQ(calls->load(), 10 * kRequests);
    // All on one measuring thread, not the caller's.
    std::lock_guard<std::mutex> lock(delegate->m);
    for (auto id : delegate->threads) {
        EXPECT_EQ(id, delegate->threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

// A report that asks for the next measurement (and waits for the measurements, which from a report
// must not wait for itself) gets it.
class ChainingDelegate : public LiveInputDelegate {
  public:
    ChainingDelegate(Dudir* tuner, int more) : LiveInputDelegate(tuner, 440), tuner_(tuner), more_(more) {}
    void didFinishYinTune(float f, float d, bool v) override {
        if (more_-- > 0) {
            tuner_->performYin();
            tuner_->joinMeasurements();
        }
        LiveInputDelegate::didFinishYinTune(f, d, v);
    }

  private:
    Dudir* tuner_;
    int more_;
};

TEST(Measurement, AReportMayAskForTheNextMeasurement) {
    auto tuner = quietTuner();
    auto delegate = std::make_shared<ChainingDelegate>(tuner.get(), 4);
    delegate->next(8);
    tuner->setDudirDelegate(delegate);
    tuner->performYin();
    ASSERT_TRUE(delegate->waitFor(5, 60));
    tuner->joinMeasurements();
    const auto reports = delegate->reports();
    ASSERT_EQ(reports.size(), 5u);
    for (const auto& r : reports) EXPECT_NEAR(r.frequency, 440.02, 0.01);
}

// Destroying the tuner while requests are queued and one is under way: every request asked for
// is still reported, and nothing runs after the tuner is gone.
TEST(Measurement, DestructionRunsTheQueuedRequestsFirst) {
    auto tuner = quietTuner();
    AverageFilterFill(&tuner->levelFilterForTesting(), -20.0f);
    std::promise<void> entered, release;
    auto releasedFuture = release.get_future().share();
    auto calls = std::make_shared<std::atomic<int>>(0);
    tuner->setEstimatorForTesting([&, calls, releasedFuture](float* confidence) {
        *confidence = 1;
        if (calls->fetch_add(1) == 0) {
            entered.set_value();
            releasedFuture.wait();  // the first estimate holds the measurement until the test lets go
        }
        return 100.0f;
    });
    auto delegate = std::make_shared<RecordingDelegate>();
    tuner->setDudirDelegate(delegate);
    for (int i = 0; i < 6; ++i) tuner->performYin();
    entered.get_future().wait();
    std::thread destroyer([&] { tuner.reset(); });
    release.set_value();
    destroyer.join();
    EXPECT_EQ(delegate->reports().size(), 6u);
    EXPECT_EQ(calls->load(), 60);
}

// A tuner used before a fork keeps measuring in the child, whose process has no measuring thread
// of its own yet, and the child exits cleanly with requests of the parent's still queued.
TEST(Measurement, AForkedChildMeasuresOnItsOwnThread) {
#if defined(__SANITIZE_THREAD__)
    DUDIR_SKIP_MACHINE(testsupport::MachineLimit::SanitizerBuild)
        << "ThreadSanitizer cannot start threads after a multi-threaded fork";
#endif
    auto tuner = quietTuner();
    feed(*tuner, sine(440, 16000, 8192));
    auto delegate = std::make_shared<RecordingDelegate>();
    tuner->setDudirDelegate(delegate);
    tuner->performYin();
    tuner->joinMeasurements();  // the measuring thread waits for work, holding no lock
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // hang guard
        auto mine = std::make_shared<LiveInputDelegate>(tuner.get(), 440);
        mine->next(4);  // sound goes on arriving in the child
        tuner->setDudirDelegate(mine);
        tuner->performYin();
        tuner->performYin();
        tuner->joinMeasurements();
        const auto r = mine->reports();
        const bool ok = r.size() == 2 && r[0].valid && r[1].valid;
        tuner->performYin();
        tuner.reset();  // waits for the last one, on the child's own thread
        _exit(ok && mine->reports().size() == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    tuner->performYin();
    tuner->joinMeasurements();
    EXPECT_EQ(delegate->reports().size(), 2u);
}

// An input that stops delivering buffers (a stalled sound server, a pipe nobody writes to) leaves
// the ring and the level as they were; the note heard last must not stay on screen. A measurement
// that finds no buffer since the one before is silence at the floor, as long as the stop lasts, and
// the sound that comes next is measured on its own: nothing heard before the stop is mixed in.
TEST(Measurement, AnInputThatStopsIsSilenceUntilSoundComesAgain) {
    auto tuner = quietTuner();
    const auto a4 = sine(440, 16000, 24 * 1024);
    feed(*tuner, a4, 0, 22 * 1024);
    Report r = measure(*tuner);
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.frequency, 440.02, 0.01);
    const float playing = tuner->getRecordingDecibels();
    EXPECT_GT(playing, -10.0f);
    feed(*tuner, a4, 22 * 1024, 2 * 1024);  // still arriving
    r = measure(*tuner);
    EXPECT_TRUE(r.valid);
    EXPECT_FALSE(tuner->inputStopped());
    for (int period = 0; period < 4; ++period) {  // the input stops for four measurement periods
        SCOPED_TRACE(period);
        r = measure(*tuner);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(r.frequency, -1.0f);
        EXPECT_EQ(r.decibels, Dudir::kLevelFloor);
        EXPECT_EQ(tuner->getRecordingDecibels(), Dudir::kLevelFloor);  // the level meter falls
        EXPECT_TRUE(tuner->inputStopped());
    }
    // Sound again, another note. Its first buffer starts afresh: the level rises from the floor,
    // and a measurement now finds too little of the new sound to name anything (never A4).
    const auto e2 = sine(82.41, 16000, 22 * 1024);
    feed(*tuner, e2, 0, 1024);
    EXPECT_FALSE(tuner->inputStopped());
    const float rising = tuner->getRecordingDecibels();
    EXPECT_NEAR(rising, (Dudir::kLevelFloor + Dudir::bufferLevel(e2.data(), 2048)) / 2, 0.01);
    r = measure(*tuner);
    EXPECT_FALSE(r.valid) << r.frequency;
    // A ring full of the new sound: its note.
    feed(*tuner, e2, 1024, 21 * 1024);
    r = measure(*tuner);
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.frequency, 82.41, 0.01);
    EXPECT_NEAR(r.decibels, -8.86, 0.1);
    // Digital silence that keeps arriving is an input that goes on: measured (under the gate) as
    // always, its level the filter's.
    const std::vector<std::int16_t> zeros(1024 * 4, 0);
    for (int period = 0; period < 3; ++period) {
        feed(*tuner, zeros);
        r = measure(*tuner);
        EXPECT_FALSE(r.valid);
        EXPECT_FALSE(tuner->inputStopped());
    }
}

// A stop seen through the measuring thread, as the screens ask: a request every period, the input
// stopping after a while and coming back.
TEST(Measurement, RequestsOnTheMeasuringThreadSeeTheInputStopAndResume) {
    auto tuner = quietTuner();
    auto delegate = std::make_shared<RecordingDelegate>();
    tuner->setDudirDelegate(delegate);
    const auto a4 = sine(440, 16000, 200 * 1024);
    std::size_t fed = 0;
    auto period = [&](int buffers) {
        feed(*tuner, a4, fed, std::size_t(buffers) * 1024);
        fed += std::size_t(buffers) * 1024;
        tuner->performYin();
        tuner->joinMeasurements();
    };
    for (int buffers : {22, 22, 0, 0, 0, 22, 22}) period(buffers);
    const auto reports = delegate->reports();
    ASSERT_EQ(reports.size(), 7u);
    const bool expected[] = {true, true, false, false, false, true, true};
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(reports[k].valid, expected[k]) << k;
        if (expected[k]) {
            EXPECT_NEAR(reports[k].frequency, 440.0, 0.1) << k;
        } else {
            EXPECT_EQ(reports[k].decibels, Dudir::kLevelFloor) << k;
        }
    }
}

TEST(Measurement, NoiseCallbackFillsTheWholeRange) {
    std::vector<std::int16_t> s(1 << 16);
    dudirNoiseCallback(s.data(), std::int32_t(s.size() * 2));
    auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    EXPECT_GE(*lo, -32767);
    EXPECT_LT(*lo, -32000);
    EXPECT_GT(*hi, 32000);
}

}  // namespace

TEST(Measurement, SilenceSettlesTheLevelAndSoundIsReportedOnce) {
    // After a tone, silent buffers: the level settles once enough of them came in a row, and then
    // holds while silence goes on; the first buffer above the floor calls the watch back, once.
    auto tuner = quietTuner();
    std::vector<std::int16_t> zeros(1024, 0);
    auto tone = sine(440, 16000, 1024);
    auto feed = [&](const std::vector<std::int16_t>& s) { tuner->recordSamples(s.data(), 2048); };
    int calls = 0;
    feed(tone);
    EXPECT_FALSE(tuner->watchForSound([&] { ++calls; }));  // sound: nothing armed
    for (int i = 1; i < Dudir::kSettledFloorBuffers; ++i) feed(zeros);
    EXPECT_FALSE(tuner->watchForSound([&] { ++calls; }));  // not settled yet
    feed(tone);
    EXPECT_EQ(calls, 0);
    for (int i = 0; i < Dudir::kSettledFloorBuffers; ++i) feed(zeros);
    ASSERT_TRUE(tuner->watchForSound([&] { ++calls; }));
    const float settled = tuner->getRecordingDecibels();
    for (int i = 0; i < 100; ++i) {
        feed(zeros);
        ASSERT_EQ(tuner->getRecordingDecibels(), settled) << i;
    }
    EXPECT_EQ(calls, 0);
    feed(tone);
    EXPECT_EQ(calls, 1);
    feed(tone);
    EXPECT_EQ(calls, 1);  // called once per arming
    // A watch dropped before the sound is never called.
    for (int i = 0; i < Dudir::kSettledFloorBuffers; ++i) feed(zeros);
    ASSERT_TRUE(tuner->watchForSound([&] { ++calls; }));
    tuner->stopWatchingForSound();
    feed(tone);
    EXPECT_EQ(calls, 1);
}

TEST(Measurement, TheInputIsQuietWhileItsLevelIsUnderTheGate) {
    // Quiet: a buffer under -50 dB, where nothing is measured and the meter is empty.
    auto tuner = quietTuner();
    const struct {
        const char* what;
        std::vector<std::int16_t> samples;
        bool quiet;
    } cases[] = {
        {"silence", std::vector<std::int16_t>(1024, 0), true},
        {"a tone at -8.7 dB", sine(440, 16000, 1024), false},
        {"a faint hum (-59 dB)", sine(440, 50, 1024), true},
        {"a tone just over the gate", sine(440, 200, 1024), false},
        {"silence again", std::vector<std::int16_t>(1024, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tuner->recordSamples(c.samples.data(), 2048);
        EXPECT_EQ(tuner->inputQuiet(), c.quiet) << Dudir::bufferLevel(c.samples.data(), 2048);
    }
}

TEST(Measurement, SoundOnTheInputThreadWakesAWatchArmedOnAnother) {
    // The input thread brings sound while another thread arms: a watch that says it was armed on a
    // settled level is called back exactly once, whichever came first.
    for (int round = 0; round < 50; ++round) {
        auto tuner = quietTuner();
        std::vector<std::int16_t> zeros(1024, 0);
        auto tone = sine(440, 16000, 1024);
        for (int i = 0; i < Dudir::kSettledFloorBuffers; ++i) tuner->recordSamples(zeros.data(), 2048);
        std::atomic<int> calls{0};
        std::atomic<bool> go{false};
        std::thread input([&] {
            while (!go.load()) std::this_thread::yield();
            tuner->recordSamples(tone.data(), 2048);
        });
        go.store(true);
        const bool armed = tuner->watchForSound([&] { ++calls; });
        input.join();
        // Not armed: the sound came first, or in the middle of arming (a call back then only costs
        // the caller a needless wake-up).
        if (armed) {
            EXPECT_EQ(calls.load(), 1) << round;
        } else {
            EXPECT_LE(calls.load(), 1) << round;
        }
    }
}
