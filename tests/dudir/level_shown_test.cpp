// The shared tuner on a private PulseAudio server takes a sounding input as it comes only while a
// screen shows its level: with no level shown, the capture thread sleeps between the measurements as
// it does through quiet, and each measurement, taking what came first, still reads the note; shown
// again, the input is taken as it comes within a fraction of a second. (Its own program: the shared
// tuner owns the audio. Not run under ThreadSanitizer: SDL's device watcher thread and SDL's device
// list, read as a route change lists the inputs, race inside SDL itself.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dudir/dudir.h"
#include "platform/audio/audio_session.h"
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
    // Wake-ups of the capture thread over `seconds`, measuring twice a second as the screens do;
    // the readings in cents from 440 Hz (1e9: none).
    auto measureFor = [&](double seconds, std::vector<double>* readings) {
        const long before = captureThreadWakeups();
        for (double t = 0; t < seconds; t += 0.5) {
            MainLoop::main().runForSeconds(0.5);
            tuner.performYin();
            tuner.joinMeasurements();
            const auto reports = delegate->reports();
            readings->push_back(!reports.empty() && reports.back().valid ? cents(reports.back().frequency, 440) : 1e9);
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
    EXPECT_GE(measureFor(3, &shown), 45);
    tuner.setLevelShown(false);
    MainLoop::main().runForSeconds(1.5);  // a second of buffers nobody shows, then fewer wake-ups
    EXPECT_LE(measureFor(3, &hidden), 18);
    tuner.setLevelShown(true);
    MainLoop::main().runForSeconds(0.5);
    EXPECT_GE(measureFor(2, &again), 30);
    tuner.setDudirDelegate({});
    for (const auto* readings : {&shown, &hidden, &again})
        for (std::size_t i = 0; i < readings->size(); ++i)
            EXPECT_LE(std::fabs((*readings)[i]), 5) << "cents from 440 Hz, reading " << i << " of "
                                                    << (readings == &shown ? "shown" : readings == &hidden ? "hidden" : "again");
}

