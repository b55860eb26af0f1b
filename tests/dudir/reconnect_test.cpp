// The shared tuner on a private PulseAudio server that ends and starts again at the same socket
// (killed as in a crash, or ended as pulseaudio -k ends it) hears again by itself, without a
// restart: on the input chosen when it is back, else on the server's default one, and on the chosen
// one again once it returns. Each time the tone is read within 8 s of the server's start. (Its own
// program: the shared tuner owns the audio.)
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "dudir/dudir.h"
#include "dudir/dudir_app.h"
#include "platform/runloop/main_loop.h"
#include "server_fixture.h"
#include "tuner_test_util.h"

using platform::MainLoop;
using Clock = std::chrono::steady_clock;

namespace {

class Reconnect : public tunertest::TunerOnServer {
  protected:
    // Measures twice a second, as the screens do, until a reading passes `heard` (true) or
    // `seconds` are over (false). The limit guards against a hang only.
    template <class Test>
    bool measureUntil(Test heard, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            MainLoop::main().runForSeconds(0.5);
            Dudir::sharedInstance().performYin();
            Dudir::sharedInstance().joinMeasurements();
            const auto reports = delegate->reports();
            if (!reports.empty() && heard(reports.back())) return true;
        }
        return false;
    }
    bool hears(double hz, double seconds = 60) {
        return measureUntil(
            [hz](const tunertest::Report& r) {
                return r.valid && r.frequency > 0 && std::fabs(tunertest::cents(r.frequency, hz)) <= 5;
            },
            seconds);
    }

    static constexpr double kDefaultHz = 330, kChosenHz = 440;
    std::shared_ptr<tunertest::RecordingDelegate> delegate = std::make_shared<tunertest::RecordingDelegate>();
};

}  // namespace

TEST_F(Reconnect, AServerThatEndsAndComesBackIsHeardAgainOnTheChosenInputElseTheDefault) {
    server.setPipeSource(true);
    startServer();
    if (IsSkipped() || HasFatalFailure()) return;
    server.play("a", kDefaultHz);  // Mic_A, the default source, hears sink a
    pulsetest::PipeFeeder feeder(server.pipe(), static_cast<int>(kChosenHz));
    Dudir::sharedInstance().setDudirDelegate(delegate);  // opens capture on the default source
    ASSERT_TRUE(hears(kDefaultHz));

    // The pipe source is the input chosen.
    AudioDevice& device = DudirApp::sharedInstance().audioDevice();
    const std::string chosen = "Unix FIFO source " + server.pipe().string();
    const auto listed = [&] {
        for (const auto& p : device.audioInputSources())
            if (p.name == chosen) return true;
        return false;
    };
    for (int i = 0; i < 200 && !listed(); ++i) MainLoop::main().runForSeconds(0.05);
    ASSERT_TRUE(listed());
    device.setAudioInputSource({platform::audio::kPortBuiltInMic, chosen});
    ASSERT_TRUE(hears(kChosenHz));

    const struct {
        const char* what;
        int signal;
        bool pipeSource;  // the chosen input comes back with the server
        double hz;
    } rounds[] = {
        {"killed as in a crash: the chosen input again", SIGKILL, true, kChosenHz},
        {"ended as pulseaudio -k ends it, back without the chosen input: the default", SIGTERM, false,
         kDefaultHz},
        {"ended and back with the chosen input: the chosen input again", SIGTERM, true, kChosenHz},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.what);
        server.stop(r.signal);
        // Nothing comes any more: the measurements find no input.
        ASSERT_TRUE(measureUntil([](const tunertest::Report& report) { return !report.valid; }, 30));
        server.setPipeSource(r.pipeSource);
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;
        server.play("a", kDefaultHz);
        const auto started = Clock::now();
        ASSERT_TRUE(hears(r.hz));
        EXPECT_LE(std::chrono::duration<double>(Clock::now() - started).count(), 8.0);
    }
    Dudir::sharedInstance().setDudirDelegate({});
}
