// Capture straight from a PulseAudio server, on a private server per test (null sinks, microphones
// remapped from their monitors, tones played into the sinks with pacat): the buffers and the pitch
// heard through the I/O unit, start and stop, named sources and reopening (a bad name leaves capture
// running), a source unloaded or the server killed mid-capture (told as an interruption, never a
// hang), a unit destroyed while its capture thread delivers, and SDL capturing when no server
// answers or when asked to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dudir/yin.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/io_unit.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "tests/platform/audio/captured_buffers.h"
#include "tests/platform/audio/pulse_server.h"
#include "tests/support/stereo_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::audio;

namespace {

using pulsetest::captureThreadWakeups;
using pulsetest::PulseServer;
using pulsetest::sineSecond;
using testsupport::endSpawned;
using testsupport::spawnLogged;


using Heard = testsupport::CapturedBuffers;

using Observed = testsupport::ObservedSession;

// An input callback that calls its buffers quiet when every sample is zero.
struct QuietWhenSilent {
    Heard* heard;
    static std::int32_t callback(void* refCon, std::uint32_t frames) {
        auto* q = static_cast<QuietWhenSilent*>(refCon);
        AudioBuffer b;
        if (q->heard->unit->render(frames, &b) != kIOUnitNoErr) return -1;
        const auto* s = static_cast<const std::int16_t*>(b.data);
        const bool silent = std::all_of(s, s + b.byteSize / 2, [](std::int16_t v) { return v == 0; });
        q->heard->unit->setInputQuiet(silent);
        return Heard::callback(q->heard, frames);
    }
};

// An input callback that takes a while over each buffer, counting the moments it ran after the unit
// that called it was destroyed.
struct SlowDelivery {
    std::atomic<bool> inside{false}, destroyed{false};
    std::atomic<int> afterDestruction{0};
    static std::int32_t callback(void* refCon, std::uint32_t) {
        auto* s = static_cast<SlowDelivery*>(refCon);
        s->afterDestruction += s->destroyed;
        s->inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s->afterDestruction += s->destroyed;
        s->inside = false;
        return 0;
    }
};

class PulseCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainLoop::main().bindToCurrentThread();
        MainLoop::main().resetForTesting();
        MainLoop::main().setClock(std::make_shared<RealClock>());
        Session::shared().resetForTesting();
    }
    void TearDown() override {
        unit.reset();
        Session::shared().resetForTesting();
        MainLoop::main().resetForTesting();
        for (const char* v : {"PULSE_SERVER", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILEIN", "SDL_DISKAUDIOFILE",
                              "DUDIR_AUDIO_CAPTURE", "DUDIR_CAPTURE_WAKE_BUFFERS"})
            unsetenv(v);
    }
    // A server of our own, SDL's sound system on it. Skips the test when none can run.
    bool startServer() {
        std::string why;
        if (!server.start(&why)) {
            skipped = why;
            return false;
        }
        setenv("PULSE_SERVER", server.address().c_str(), 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        return true;
    }
    void makeUnit() {
        ASSERT_EQ(IOUnit::create(&unit), kIOUnitNoErr);
        heard.unit = unit.get();
        heard.keepSamples = 44100;
        ASSERT_EQ(unit->enableIO(kInputElement, true), kIOUnitNoErr);
        ASSERT_EQ(unit->setStreamFormat(kInputElement, testsupport::pcm16(1)), kIOUnitNoErr);
        ASSERT_EQ(unit->setInputCallback(&Heard::callback, &heard), kIOUnitNoErr);
        ASSERT_EQ(unit->enableIO(kOutputElement, false), kIOUnitNoErr);
    }
    // Runs the main loop until `done` holds; the limit only guards against a hang.
    template <class F>
    bool runUntil(F done, double seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            MainLoop::main().runForSeconds(0.02);
        }
        return true;
    }
    bool waitForBuffers(int n) {
        return runUntil([&] { return heard.buffers.load() >= n; });
    }
    // The pitch of fresh sound: buffers are dropped until `n` new ones came, then the last 3000
    // samples are measured with the tuner's YIN. A player that has not started yet, or that fell
    // behind on a busy machine, leaves silence in the window (the sink plays zeros for what did not
    // come): the window is taken once it is sound throughout, as the buffers keep coming.
    double freshPitch(int n = 12) {
        {
            std::lock_guard<std::mutex> lock(heard.mutex);
            heard.samples.clear();
        }
        std::vector<std::int16_t> last;
        const bool whole = runUntil([&] {
            std::lock_guard<std::mutex> lock(heard.mutex);
            if (heard.samples.size() < std::size_t(n) * 1024 || heard.samples.size() < 3000) return false;
            last.assign(heard.samples.end() - 3000, heard.samples.end());
            return !hasSilence(last);
        });
        if (!whole) return -2;
        Yin yin;
        Yin_init(&yin, 3000, 0.05f);
        const float hz = Yin_getPitch(&yin, last.data());
        Yin_free(&yin);
        return hz;
    }
    // Whether samples hold a stretch of silence (a tone at these pitches is never zero for long).
    static bool hasSilence(const std::vector<std::int16_t>& samples) {
        int zeros = 0;
        for (auto v : samples)
            if ((zeros = v == 0 ? zeros + 1 : 0) >= 16) return true;
        return false;
    }
    static double cents(double hz, double ref) { return hz > 0 ? 1200 * std::log2(hz / ref) : 1e9; }

    PulseServer server;
    std::string skipped;
    // What the capture thread calls into lives as long as the fixture: the unit, declared after
    // them, is destroyed first (in TearDown, after a failed assertion too), and destroying it waits
    // for a delivery under way.
    Heard heard;
    QuietWhenSilent quiet{&heard};
    SlowDelivery slow;
    std::unique_ptr<IOUnit> unit;
};

#define START_SERVER_OR_SKIP()           \
    do {                                 \
        if (!startServer()) {            \
            END_WITHOUT_SERVER(skipped); \
        }                                \
    } while (false)

TEST_F(PulseCaptureTest, AToneIsCapturedInWholeBuffersAtItsPitchWhileRunning) {
    START_SERVER_OR_SKIP();
    server.play("a", 440);
    ASSERT_TRUE(Session::shared().setActive(true));
    makeUnit();
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
    EXPECT_TRUE(unit->capturesFromSoundServer());
    EXPECT_TRUE(unit->captureOpen());
    EXPECT_EQ(unit->captureName(), "");  // the default source
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    EXPECT_NEAR(cents(freshPitch(), 440), 0, 5);
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        ASSERT_FALSE(heard.sizes.empty());
        for (auto size : heard.sizes) ASSERT_EQ(size, 2048u);
    }
    // Stopped, nothing more is delivered; started again, capture goes on.
    ASSERT_EQ(unit->stop(), kIOUnitNoErr);
    const int atStop = heard.buffers.load();
    MainLoop::main().runForSeconds(0.3);
    EXPECT_EQ(heard.buffers.load(), atStop);
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    EXPECT_NEAR(cents(freshPitch(), 440), 0, 5);
    // The session's input gain works on these buffers too: at gain 0 they are silent.
    ASSERT_TRUE(Session::shared().setInputGain(0.0f));
    ASSERT_TRUE(waitForBuffers(heard.buffers.load() + 3));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        heard.samples.clear();
    }
    ASSERT_TRUE(waitForBuffers(heard.buffers.load() + 2));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        for (auto s : heard.samples) ASSERT_EQ(s, 0);
    }
}

TEST_F(PulseCaptureTest, FewerWakeUpsStillDeliverWholeBuffersOfTheTone) {
    START_SERVER_OR_SKIP();
    server.play("a", 440);
    setenv("DUDIR_CAPTURE_WAKE_BUFFERS", "3", 1);
    ASSERT_TRUE(Session::shared().setActive(true));
    makeUnit();
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
    ASSERT_TRUE(unit->capturesFromSoundServer());
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    // Three buffers per fragment, one after the other: whole buffers of a continuous tone.
    EXPECT_NEAR(cents(freshPitch(), 440), 0, 5);
    std::lock_guard<std::mutex> lock(heard.mutex);
    for (auto size : heard.sizes) ASSERT_EQ(size, 2048u);
}

// Every sample played comes out once, in order, however the server's blocks fall on the buffers:
// a ramp rising by one each sample (a whole wrap of 16 bits, so it loops without a step), captured
// with one buffer, with two (unless told otherwise) and with three buffers per block.
TEST_F(PulseCaptureTest, EverySamplePlayedIsDeliveredOnceInOrder) {
    START_SERVER_OR_SKIP();
    std::string ramp(65536 * 2, '\0');
    for (int i = 0; i < 65536; ++i) {
        const auto v = static_cast<std::uint16_t>(i);
        std::memcpy(&ramp[static_cast<std::size_t>(i) * 2], &v, 2);
    }
    server.playLoop("a", "ramp", ramp);
    const struct {
        const char* what;
        const char* perWakeup;
    } cases[] = {{"one buffer per block", "1"},
                 {"two buffers per block, unless told otherwise", nullptr},
                 {"three buffers per block", "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.perWakeup) setenv("DUDIR_CAPTURE_WAKE_BUFFERS", c.perWakeup, 1);
        ASSERT_TRUE(Session::shared().setActive(true));
        makeUnit();
        ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
        ASSERT_TRUE(unit->capturesFromSoundServer());
        ASSERT_EQ(unit->start(), kIOUnitNoErr);
        // The ramp is there (the player may start after the capture did).
        ASSERT_TRUE(runUntil([&] {
            std::lock_guard<std::mutex> lock(heard.mutex);
            return heard.samples.size() >= 2 &&
                   heard.samples.back() != heard.samples[heard.samples.size() - 2];
        }));
        {
            std::lock_guard<std::mutex> lock(heard.mutex);
            heard.samples.clear();
        }
        ASSERT_TRUE(waitForBuffers(heard.buffers.load() + 12));
        {
            std::lock_guard<std::mutex> lock(heard.mutex);
            ASSERT_GE(heard.samples.size(), 12u * 1024);
            for (auto size : heard.sizes) ASSERT_EQ(size, 2048u);
            std::size_t breaks = 0, first = 0;
            for (std::size_t i = 1; i < heard.samples.size(); ++i) {
                const auto step =
                    static_cast<std::uint16_t>(static_cast<std::uint16_t>(heard.samples[i]) -
                                               static_cast<std::uint16_t>(heard.samples[i - 1]));
                if (step != 1 && breaks++ == 0) first = i;
            }
            EXPECT_EQ(breaks, 0u) << "first at sample " << first << " of " << heard.samples.size() << ": "
                                  << heard.samples[first - 1] << " then " << heard.samples[first];
        }
        unit.reset();
        heard.sizes.clear();
        Session::shared().resetForTesting();
        unsetenv("DUDIR_CAPTURE_WAKE_BUFFERS");
    }
}

// A quiet input is fetched a few buffers per wake-up once it has been quiet for about a second; the
// first sound brings back the two buffers per wake-up asked for at open, and nothing is lost or
// repeated on either change.
TEST_F(PulseCaptureTest, AQuietInputIsFetchedAFewBuffersAtATimeUntilSoundComes) {
    START_SERVER_OR_SKIP();
    ASSERT_TRUE(Session::shared().setActive(true));
    makeUnit();
    ASSERT_EQ(unit->setInputCallback(&QuietWhenSilent::callback, &quiet), kIOUnitNoErr);
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
    ASSERT_TRUE(unit->capturesFromSoundServer());
    EXPECT_EQ(unit->captureBuffersPerWakeup(), 2u);
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    // Nothing plays into the sink: its monitor brings zeros.
    const auto quietSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] { return unit->captureBuffersPerWakeup() == 4; }, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - quietSince, std::chrono::milliseconds(900));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        heard.samples.clear();
        heard.sizes.clear();
    }
    // Four buffers a wake-up: still whole buffers, and they keep coming.
    const int before = heard.buffers.load();
    ASSERT_TRUE(waitForBuffers(before + 8));

    // A ramp rising by one each sample: the first sound (above zero) brings back two buffers per
    // wake-up; from the ramp's first sample on, every sample comes once, in order.
    std::string ramp(65536 * 2, '\0');
    for (int i = 0; i < 65536; ++i) {
        const auto v = static_cast<std::uint16_t>(i);
        std::memcpy(&ramp[static_cast<std::size_t>(i) * 2], &v, 2);
    }
    server.playLoop("a", "ramp", ramp);
    ASSERT_TRUE(runUntil([&] { return unit->captureBuffersPerWakeup() == 2; }, 20));
    ASSERT_TRUE(waitForBuffers(heard.buffers.load() + 12));
    std::lock_guard<std::mutex> lock(heard.mutex);
    for (auto size : heard.sizes) ASSERT_EQ(size, 2048u);
    const auto first =
        std::find_if(heard.samples.begin(), heard.samples.end(), [](std::int16_t v) { return v != 0; });
    ASSERT_NE(first, heard.samples.end());
    ASSERT_GE(heard.samples.end() - first, 12 * 1024);
    std::size_t breaks = 0;
    for (auto i = first + 1; i != heard.samples.end(); ++i) {
        const auto now = static_cast<std::uint16_t>(*i), before = static_cast<std::uint16_t>(*(i - 1));
        breaks += static_cast<std::uint16_t>(now - before) != 1;
    }
    EXPECT_EQ(breaks, 0u);
}

// Writes 1024-frame blocks into a pipe source's FIFO, paced by the clock as a sound card delivers
// them: zeros, or a sine from the moment toneFrom() is called until silence() is.
class PacedPipe {
  public:
    explicit PacedPipe(fs::path fifo) : fifo_(std::move(fifo)) {
        thread_ = std::thread([this] { run(); });
    }
    ~PacedPipe() {
        running_ = false;
        thread_.join();
    }
    // The tone starts with the next block; answers when that block was written.
    std::chrono::steady_clock::time_point toneFrom() {
        const int asked = ++toneAsked_;
        tone_ = true;
        while (toneStarted_ != asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return toneAt_;
    }
    // Zeros again from the next block.
    void silence() { tone_ = false; }

  private:
    void run() {
        const int fd = open(fifo_.c_str(), O_WRONLY);  // once a reader has it open
        if (fd < 0) return;
        // A reader that stops reading (a source nobody listens to) loses blocks, as a sound card's.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::string sine = sineSecond(440);
        const std::string zeros(2048, '\0');
        std::size_t at = 0;
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            const bool tone = tone_;
            const int asked = toneAsked_;
            std::string block = zeros;
            if (tone) {
                block = sine.substr(at, 2048);
                if (block.size() < 2048) block += sine.substr(0, 2048 - block.size());
                at = (at + 2048) % sine.size();
            }
            [[maybe_unused]] const ssize_t n = write(fd, block.data(), block.size());
            if (tone && toneStarted_ != asked) {
                toneAt_ = std::chrono::steady_clock::now();
                toneStarted_ = asked;
            }
            next += std::chrono::microseconds(23220);
            std::this_thread::sleep_until(next);
        }
        close(fd);
    }
    fs::path fifo_;
    std::atomic<bool> running_{true}, tone_{false};
    std::atomic<int> toneAsked_{0}, toneStarted_{0};  // toneFrom() calls, and the last one begun
    std::chrono::steady_clock::time_point toneAt_;
    std::thread thread_;
};

// While the input is quiet the capture thread sleeps through what the server sends (a pipe source
// hands over every block it reads, whatever fragments were asked for), on a pipe source as on a
// remapped monitor, and takes it twice a second or when the tuner is about to measure: a note that
// begins right after one of its measurements is heard by the next one, half a second later.
TEST_F(PulseCaptureTest, AQuietInputSleepsBetweenMeasurementsAndTheFirstNoteIsHeardByTheNextOne) {
    START_SERVER_OR_SKIP();
    const fs::path fifo = testsupport::tempDir() / "pipe-mic.fifo";
    ASSERT_EQ(
        server.pactl("load-module module-pipe-source source_name=pipemic file=" + fifo.string() +
                     " format=s16le rate=44100 channels=1 source_properties=device.description=Pipe_Mic"),
        0);
    // The same sound played into sink "a", whose monitor "Mic_A" remaps.
    const fs::path toSink = testsupport::tempDir() / "sink-a.fifo";
    ASSERT_EQ(mkfifo(toSink.c_str(), 0600), 0);
    const pid_t player =
        spawnLogged({"sh", "-c",
                     "exec pacat --playback --device=a --rate=44100 --channels=1 "
                     "--format=s16le --raw --latency-msec=30 < '" +
                         toSink.string() + "'"},
                    {"PULSE_SERVER=" + server.address()}, testsupport::tempDir() / "player.log");
    struct EndPlayer {
        pid_t pid;
        ~EndPlayer() { endSpawned(pid); }
    } endPlayer{player};
    PacedPipe pipe(fifo), sink(toSink);
    for (const char* source : {"Pipe_Mic", "Mic_A"}) {
        SCOPED_TRACE(source);
        PacedPipe& input = std::string(source) == "Pipe_Mic" ? pipe : sink;
        ASSERT_TRUE(Session::shared().setActive(true));
        ASSERT_TRUE(Session::shared().setPreferredInput(Port{portTypeForDeviceName(source), source}));
        makeUnit();
        ASSERT_EQ(unit->setInputCallback(&QuietWhenSilent::callback, &quiet), kIOUnitNoErr);
        ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
        ASSERT_EQ(unit->captureName(), source);
        ASSERT_TRUE(unit->capturesFromSoundServer());
        ASSERT_EQ(unit->start(), kIOUnitNoErr);
        // The tuner's measurements: twice a second, each of the newest window.
        auto measure = [&] {
            IOUnit::fetchRunningInput();
            std::vector<std::int16_t> last;
            {
                std::lock_guard<std::mutex> lock(heard.mutex);
                if (heard.samples.size() < 3000) return -1.0;
                last.assign(heard.samples.end() - 3000, heard.samples.end());
            }
            if (std::all_of(last.begin(), last.end(), [](std::int16_t v) { return v == 0; })) return -1.0;
            Yin yin;
            Yin_init(&yin, 3000, 0.05f);
            const double hz = Yin_getPitch(&yin, last.data());
            Yin_free(&yin);
            return hz;
        };
        ASSERT_TRUE(runUntil([&] { return unit->captureDozing(); }, 20));
        MainLoop::main().runForSeconds(1.0);
        // Quiet: a few wake-ups a second where the sound comes in 43 blocks a second.
        const long before = captureThreadWakeups();
        ASSERT_GE(before, 0);
        for (int i = 0; i < 6; ++i) {
            MainLoop::main().runForSeconds(0.5);
            EXPECT_LT(measure(), 0);
        }
        const long wakeups = captureThreadWakeups() - before;
        EXPECT_LE(wakeups, 18) << "in 3 s";

        // The note begins right after a measurement; the next one hears it. (Played into a sink, it
        // reaches the monitor after the player's and the sink's own buffers: only the pipe's
        // moment is known.)
        if (&input != &pipe) {
            unit.reset();
            Session::shared().resetForTesting();
            continue;
        }
        // A measurement that a busy machine made late proves nothing (capture takes what came twice
        // a second anyway): then the note stops, capture dozes again, and the note begins again.
        bool timely = false;
        for (int attempt = 0; attempt < 5 && !timely; ++attempt) {
            if (attempt > 0) {
                input.silence();
                ASSERT_TRUE(runUntil([&] { return unit->captureDozing(); }, 20));
                MainLoop::main().runForSeconds(0.5);
                EXPECT_LT(measure(), 0);
            }
            const auto measured = std::chrono::steady_clock::now();
            const auto began = input.toneFrom();
            MainLoop::main().runForSeconds(
                0.5 - std::chrono::duration<double>(std::chrono::steady_clock::now() - measured).count());
            const double hz = measure();
            const double after =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            if (after > 0.6) continue;
            timely = true;
            if (std::fabs(cents(hz, 440)) > 5) {
                // When it is heard at all, for the message.
                double heardAfter = -1;
                for (int i = 0; i < 40 && heardAfter < 0; ++i) {
                    MainLoop::main().runForSeconds(0.05);
                    if (std::fabs(cents(measure(), 440)) <= 5)
                        heardAfter =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                }
                ADD_FAILURE() << "not heard " << after << " s after the note began (" << hz
                              << " Hz); heard after " << heardAfter << " s";
            }
        }
        EXPECT_TRUE(timely) << "no measurement came within 0.6 s of the note's beginning in five tries";
        unit.reset();
        Session::shared().resetForTesting();
        heard.buffers = 0;
        {
            std::lock_guard<std::mutex> lock(heard.mutex);
            heard.samples.clear();
            heard.sizes.clear();
        }
    }
}

TEST_F(PulseCaptureTest, NamedSourcesAreOpenedByTheirListedNamesAndABadNameLeavesCaptureRunning) {
    START_SERVER_OR_SKIP();
    server.play("a", 330);
    server.play("b", 550);
    ASSERT_TRUE(Session::shared().setActive(true));
    std::vector<std::string> names;
    for (const auto& p : Session::shared().availableInputs()) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Mic_A", "USB_Audio_Mic", "USB_Audio_Mic (2)"}));
    makeUnit();
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    ASSERT_TRUE(unit->capturesFromSoundServer());
    EXPECT_NEAR(cents(freshPitch(), 330), 0, 5);  // the default source: sink a

    // Each listed name opens its own source: the new stream before the old one closes.
    const struct {
        const char* name;
        int hz;
    } choices[] = {
        {"USB_Audio_Mic", 550}, {"USB_Audio_Mic (2)", 330}, {"Mic_A", 330}, {"USB_Audio_Mic", 550}};
    for (const auto& c : choices) {
        Error error;
        ASSERT_TRUE(Session::shared().setPreferredInput(Port{portTypeForDeviceName(c.name), c.name}, &error))
            << c.name << ": " << error.text;
        EXPECT_EQ(unit->captureName(), c.name);
        EXPECT_TRUE(unit->capturesFromSoundServer());
        EXPECT_NEAR(cents(freshPitch(), c.hz), 0, 5) << c.name;
    }
    // A name no server source has fails with an error, and capture stays where it was.
    for (const char* bad : {"No Such Microphone", "USB_Audio_Mic (3)"}) {
        EXPECT_EQ(unit->reopenCapture(bad), kIOUnitErrNoDevice) << bad;
        EXPECT_FALSE(unit->lastErrorText().empty());
        EXPECT_EQ(unit->captureName(), "USB_Audio_Mic");
        EXPECT_NEAR(cents(freshPitch(), 550), 0, 5) << "after " << bad;
    }
    // Back to the default source.
    ASSERT_EQ(unit->reopenCapture(""), kIOUnitNoErr);
    EXPECT_NEAR(cents(freshPitch(), 330), 0, 5);
    // A unit initialised with a preferred input that no longer exists starts on the default one.
    unit.reset();
    ASSERT_TRUE(server.unloadSource("usbmic"));
    ASSERT_TRUE(server.unloadSource("usbmic2"));
    makeUnit();
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
    EXPECT_EQ(unit->captureName(), "");
    // With no microphone left the server's default source is the monitor of an output: what the
    // machine plays is no input, and the unit says there is no microphone.
    unit.reset();
    ASSERT_TRUE(server.unloadSource("mica"));
    makeUnit();
    EXPECT_EQ(unit->initialize(), kIOUnitErrNoDevice);
    EXPECT_NE(unit->lastErrorText().find("no microphone"), std::string::npos) << unit->lastErrorText();
}

TEST_F(PulseCaptureTest, LosingTheSourceOrTheServerIsAnInterruptionNeverAHang) {
    enum class Loss { SourceUnloaded, ServerKilled };
    for (Loss loss : {Loss::SourceUnloaded, Loss::ServerKilled}) {
        SCOPED_TRACE(loss == Loss::SourceUnloaded ? "source unloaded" : "server killed");
        PulseServer fresh;
        std::string why;
        if (!fresh.start(&why)) END_WITHOUT_SERVER(why);
        setenv("PULSE_SERVER", fresh.address().c_str(), 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        fresh.play("b", 550);
        Observed seen;
        ASSERT_TRUE(Session::shared().setActive(true));
        ASSERT_TRUE(Session::shared().setPreferredInput(Port{kPortUSBAudio, "USB_Audio_Mic"}));
        makeUnit();
        ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
        ASSERT_EQ(unit->start(), kIOUnitNoErr);
        ASSERT_TRUE(unit->capturesFromSoundServer());
        ASSERT_EQ(unit->captureName(), "USB_Audio_Mic");
        ASSERT_TRUE(waitForBuffers(heard.buffers.load() + 4));
        const int interruptionsBefore = seen.interruptions;
        const int routesBefore = seen.routes;

        if (loss == Loss::SourceUnloaded) {
            ASSERT_TRUE(fresh.unloadSource("usbmic"));
        } else {
            fresh.killHard();
        }
        // The session hears of it as of any lost device: an interruption began, the route changed.
        ASSERT_TRUE(runUntil([&] { return seen.interruptions > interruptionsBefore; }));
        EXPECT_TRUE(runUntil([&] { return seen.routes > routesBefore; }));
        // Stopping and letting go of the unit return.
        EXPECT_EQ(unit->stop(), kIOUnitNoErr);
        unit.reset();
        if (loss == Loss::SourceUnloaded) {
            // The server is still there: a new unit captures from the default source.
            makeUnit();
            ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
            ASSERT_EQ(unit->start(), kIOUnitNoErr);
            EXPECT_TRUE(unit->capturesFromSoundServer());
            EXPECT_TRUE(waitForBuffers(heard.buffers.load() + 2));
        } else {
            // No server any more: a new unit finds no capture device, and says so.
            makeUnit();
            EXPECT_EQ(unit->initialize(), kIOUnitErrNoDevice);
            EXPECT_FALSE(unit->lastErrorText().empty());
        }
        unit.reset();
        Session::shared().resetForTesting();
    }
}

// A unit destroyed while its capture thread is in the input callback: the destructor waits for that
// delivery to end, and none begins after it returned, from the sound server's stream as from SDL's
// capture.
TEST_F(PulseCaptureTest, DestroyingAUnitWaitsForTheDeliveryUnderWay) {
    const fs::path in = testsupport::tempDir() / "in.raw";
    testsupport::writeFile(in, sineSecond(440));
    for (const bool fromServer : {false, true}) {
        SCOPED_TRACE(fromServer ? "the sound server's stream" : "SDL's capture");
        if (fromServer) {
            START_SERVER_OR_SKIP();
        } else {
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
            setenv("SDL_DISKAUDIOFILE", (testsupport::tempDir() / "out.raw").c_str(), 1);
        }
        slow.destroyed = false;
        makeUnit();
        ASSERT_EQ(unit->setInputCallback(&SlowDelivery::callback, &slow), kIOUnitNoErr);
        ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
        ASSERT_EQ(unit->capturesFromSoundServer(), fromServer);
        ASSERT_EQ(unit->start(), kIOUnitNoErr);
        ASSERT_TRUE(runUntil([&] { return slow.inside.load(); }, 20));
        unit.reset();
        slow.destroyed = true;
        EXPECT_FALSE(slow.inside);
        MainLoop::main().runForSeconds(0.2);
        EXPECT_EQ(slow.afterDestruction, 0);
        Session::shared().resetForTesting();
    }
}

TEST_F(PulseCaptureTest, SDLCapturesWhenNoServerAnswersOrWhenAskedTo) {
    const fs::path in = testsupport::tempDir() / "in.raw";
    std::string tenSeconds;
    for (int i = 0; i < 10; ++i) tenSeconds += sineSecond(440);
    testsupport::writeFile(in, tenSeconds);
    const struct {
        const char* what;
        bool server;
        const char* driver;
        const char* choice;
    } cases[] = {
        // No server: SDL's own list of drivers moves on to the next one, and SDL captures.
        {"no server", false, "pulseaudio,disk", nullptr},
        // A server, but SDL is asked to capture.
        {"DUDIR_AUDIO_CAPTURE=sdl", true, "pulseaudio", "sdl"},
        // A server SDL does not use (its driver is another one).
        {"another SDL driver", true, "disk", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PulseServer fresh;
        if (c.server) {
            std::string why;
            if (!fresh.start(&why)) END_WITHOUT_SERVER(why);
            fresh.play("a", 440);
            setenv("PULSE_SERVER", fresh.address().c_str(), 1);
        } else {
            setenv("PULSE_SERVER", ("unix:" + (testsupport::tempDir() / "nothing-here").string()).c_str(), 1);
        }
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", (testsupport::tempDir() / "out.raw").c_str(), 1);
        if (c.choice) setenv("DUDIR_AUDIO_CAPTURE", c.choice, 1);
        heard.buffers = 0;
        makeUnit();
        ASSERT_EQ(unit->initialize(), kIOUnitNoErr) << unit->lastErrorText();
        EXPECT_FALSE(unit->capturesFromSoundServer());
        EXPECT_TRUE(unit->captureOpen());
        ASSERT_EQ(unit->start(), kIOUnitNoErr);
        EXPECT_NEAR(cents(freshPitch(), 440), 0, 5);
        {
            std::lock_guard<std::mutex> lock(heard.mutex);
            for (auto size : heard.sizes) ASSERT_EQ(size, 2048u);
        }
        unit.reset();
        Session::shared().resetForTesting();
        unsetenv("DUDIR_AUDIO_CAPTURE");
    }
}

}  // namespace
