// The whole road of a played note through the shared tuner: sox tones in a raw file captured by
// SDL's disk driver in real time, the audio device, the recorder callback, the measurement thread,
// and the report to the delegate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "dudir/audio_hardware.h"
#include "dudir/dudir.h"
#include "dudir/dudir_app.h"
#include "platform/audio/audio_session.h"
#include "platform/runloop/main_loop.h"
#include "tests/support/test_support.h"
#include "tuner_test_util.h"

namespace fs = std::filesystem;
using namespace tunertest;

namespace {

struct Tone {
    const char* synth;
    double hz;
};
// Each tone plays 0.8 s; the file starts with 0.5 s of silence.
const Tone kTones[] = {{"sine", 440.0}, {"pluck", 82.4069}, {"square", 195.998}, {"triangle", 329.628}};
constexpr double kToneSeconds = 0.8, kLead = 0.5;

fs::path gDir;
bool gReady = false;

class DiskDriver : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "dudir-e2e-XXXXXX").string();
        if (!mkdtemp(templ.data()) || !testsupport::haveProgram("sox")) return;
        gDir = templ;
        std::string cmd = "cd '" + gDir.string() +
                          "' && sox -n -r 44100 -b 16 -c 1 -e signed-integer -L t0.raw trim 0 " +
                          std::to_string(kLead);
        std::string parts = " t0.raw";
        int k = 1;
        for (const auto& t : kTones) {
            char one[256];
            // Square and triangle are made at eight times the rate and resampled (band-limited).
            const bool oversample = std::string(t.synth) == "square" || std::string(t.synth) == "triangle";
            std::snprintf(one, sizeof one,
                          " && sox %s -n -r 44100 -b 16 -c 1 -e signed-integer -L t%d.raw synth %.2f %s %.4f "
                          "vol 0.5 %s",
                          oversample ? "-r 352800" : "-r 44100", k, kToneSeconds, t.synth, t.hz,
                          oversample ? "rate -v 44100" : "");
            cmd += one;
            parts += " t" + std::to_string(k++) + ".raw";
        }
        cmd += " && cat" + parts + " > in.raw";
        gReady = testsupport::runCommand(cmd) == 0;
        // SDL reads these when the tuner first opens the devices.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILEIN", (gDir / "in.raw").c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", (gDir / "out.raw").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        if (!gDir.empty()) fs::remove_all(gDir, ec);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DiskDriver);

// Valid reports within half a cent of `hz`.
int tonesHits(const std::vector<Report>& reports, double hz) {
    int hits = 0;
    for (const auto& r : reports)
        if (r.valid && std::fabs(cents(r.frequency, hz)) < 0.5) ++hits;
    return hits;
}

TEST(TunerEndToEnd, DiskCaptureOfSoxTonesIsMeasured) {
    if (!gReady) DUDIR_MISSING() << "the sox tones could not be made (is sox installed?)";
    platform::MainLoop& loop = platform::MainLoop::main();
    loop.bindToCurrentThread();
    auto delegate = std::make_shared<RecordingDelegate>();
    const auto t0 = std::chrono::steady_clock::now();
    Dudir& tuner = Dudir::sharedInstance();  // starts capture
    tuner.setDudirDelegate(delegate);
    EXPECT_TRUE(DudirApp::sharedInstance().audioDevice().audioUnitIsStarted());
    // As a tuner screen does: a request every 0.1 s. The disk driver reads the file at its own pace,
    // which falls behind the wall clock on a busy machine, so the requests go on until every tone has
    // been read (or a generous limit passes), not for the file's nominal length.
    auto allTonesHeard = [&] {
        for (const auto& tone : kTones)
            if (tonesHits(delegate->reports(), tone.hz) == 0) return false;
        return true;
    };
    const double total = kLead + kToneSeconds * std::size(kTones);
    // The first request at once: the capture has only just started, so it can have read nothing
    // but the silence that leads the file.
    tuner.performYin();
    int requests = 1;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (elapsed > total + 30.0 || (elapsed > total + 0.3 && allTonesHeard())) break;
        loop.runForSeconds(0.1);
        ++requests;
        tuner.performYin();
    }
    tuner.joinMeasurements();
    tuner.setDudirDelegate({});
    auto reports = delegate->reports();
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(requests));
    // Each tone must be read, within half a cent, by some report made while it sounded.
    for (const auto& tone : kTones) EXPECT_GE(tonesHits(reports, tone.hz), 1) << tone.synth << " " << tone.hz;
    // The first reports, before the ring has filled with sound, are invalid.
    EXPECT_FALSE(reports.front().valid);
    // Route changes arrived on the main loop and listed the inputs: the disk driver's one capture
    // device, as the session lists it.
    const auto listed = DudirApp::sharedInstance().audioDevice().audioInputSources();
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed, platform::audio::Session::shared().availableInputs());
}

TEST(TunerEndToEndDeathTest, AudioHardwareInitializesOnlyOnce) {
    EXPECT_DEATH(
        {
            AudioHardwareInitialize();
            AudioHardwareInitialize();
        },
        "AudioHardwareInitialize");
}

}  // namespace
