// The shared tuner on a private PulseAudio server takes a sounding input as it comes only while a
// screen shows its level: with no level shown, the capture thread sleeps between the measurements as
// it does through quiet, and each measurement, taking what came first, still reads the note; shown
// again, the input is taken as it comes within a fraction of a second. (Its own program: the shared
// tuner owns the audio. Not run under ThreadSanitizer: SDL's device watcher thread and SDL's device
// list, read as a route change lists the inputs, race inside SDL itself.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dudir/dudir.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/engine.h"
#include "platform/audio/io_unit.h"
#include "platform/runloop/main_loop.h"
#include "server_fixture.h"
#include "tests/platform/audio/pulse_server.h"
#include "tests/support/cannot_run.h"
#include "tuner_test_util.h"

using platform::MainLoop;
using pulsetest::captureThreadWakeups;

namespace {

class LevelShown : public tunertest::TunerOnServer {
  protected:
    static double cents(double hz, double ref) { return hz > 0 ? 1200 * std::log2(hz / ref) : 1e9; }
};

}  // namespace

TEST_F(LevelShown, WhileNoScreenShowsTheLevelASoundingInputIsTakenForEachMeasurement) {
    startServer();
    if (IsSkipped() || HasFatalFailure()) return;
    server.play("a", 440);  // Mic_A, the default source, hears sink a
    auto delegate = std::make_shared<tunertest::RecordingDelegate>();
    Dudir& tuner = Dudir::sharedInstance();  // opens capture on the server
    tuner.setDudirDelegate(delegate);
    // Whether capture takes what the server sends only now and then (the state its wake-ups follow).
    auto dozing = [] {
        std::lock_guard<std::recursive_mutex> lock(platform::audio::detail::engine().mutex);
        auto* unit = platform::audio::detail::engine().unit;
        return unit && unit->captureDozing();
    };
    // Wake-ups of the capture thread over `seconds`, measuring twice a second as the screens do;
    // the readings in cents from 440 Hz (1e9: none), and whether capture dozed at a measurement.
    auto measureFor = [&](double seconds, std::vector<double>* readings, bool* dozed = nullptr) {
        const long before = captureThreadWakeups();
        for (double t = 0; t < seconds; t += 0.5) {
            MainLoop::main().runForSeconds(0.5);
            tuner.performYin();
            tuner.joinMeasurements();
            const auto reports = delegate->reports();
            readings->push_back(!reports.empty() && reports.back().valid ? cents(reports.back().frequency, 440) : 1e9);
            if (dozed && dozing()) *dozed = true;
        }
        return captureThreadWakeups() - before;
    };
    // The note is heard (the player and the server take a moment to start); measurements half a
    // second apart, as the screens ask for them.
    bool heardNote = false;
    for (int i = 0; i < 60 && !heardNote; ++i) {
        MainLoop::main().runForSeconds(0.5);
        tuner.performYin();
        tuner.joinMeasurements();
        const auto reports = delegate->reports();
        heardNote = !reports.empty() && reports.back().valid && std::fabs(cents(reports.back().frequency, 440)) <= 5;
    }
    ASSERT_TRUE(heardNote);
    ASSERT_GE(captureThreadWakeups(), 0);
    MainLoop::main().runForSeconds(0.5);
    std::vector<double> shown, hidden, again;
    // The level shown (the Advanced screen): a wake-up for every two buffers, 21 a second.
    bool dozed = false;
    const long shownWakeups = measureFor(3, &shown, &dozed);
    EXPECT_FALSE(dozed) << "capture dozed while the level was shown";
    // No level shown: after a second of buffers nobody shows, capture takes what came only for the
    // measurements and twice a second: a few wake-ups a second, where sound comes in 43 blocks.
    tuner.setLevelShown(false);
    bool slept = false;
    for (int i = 0; i < 20 && !slept; ++i) measureFor(0.5, &hidden, &slept);
    ASSERT_TRUE(slept) << "capture went on waking for every two buffers with no level shown";
    const long hiddenWakeups = measureFor(3, &hidden);
    EXPECT_LE(hiddenWakeups, 18);
    // Shown again, capture takes the input as it comes at once.
    tuner.setLevelShown(true);
    EXPECT_TRUE(MainLoop::main().runUntil([&] { return !dozing(); }, platform::secondsToNanos(3)))
        << "capture still dozes with the level shown again";
    dozed = false;
    const long againWakeups = measureFor(2, &again, &dozed);
    EXPECT_FALSE(dozed) << "capture dozed with the level shown again";
    // A busy machine wakes the thread late, and fewer wake-ups come in a second: the times the
    // level is shown are held against the time it is not, not against an idle machine's 21.
    EXPECT_GT(shownWakeups / 3.0, 2 * hiddenWakeups / 3.0)
        << shownWakeups << " in 3 s shown, " << hiddenWakeups << " hidden";
    EXPECT_GT(againWakeups / 2.0, 2 * hiddenWakeups / 3.0)
        << againWakeups << " in 2 s shown again, " << hiddenWakeups << " in 3 s hidden";
    tuner.setDudirDelegate({});
    for (const auto* readings : {&shown, &hidden, &again})
        for (std::size_t i = 0; i < readings->size(); ++i)
            EXPECT_LE(std::fabs((*readings)[i]), 5) << "cents from 440 Hz, reading " << i << " of "
                                                    << (readings == &shown ? "shown" : readings == &hidden ? "hidden" : "again");
}

