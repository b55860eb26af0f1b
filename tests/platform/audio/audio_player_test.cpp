// The audio player of recorded sounds: decoding (sox + ffmpeg make the files), playing into the
// I/O unit's output on SDL's disk driver (the written file is compared sample by sample and its
// pitch measured with our YIN and with `sox stat`), the delegate's calls on the main loop, stop and
// resume, interruptions, and missing or damaged files.
#include "platform/audio/audio_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "dudir/reference_tone.h"
#include "dudir/yin.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/io_unit.h"
#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"
#include "tests/support/stereo_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::audio;

namespace {

constexpr double kRate = 44100.0;

double cents(double hz, double reference) {
    return 1200.0 * std::log2(hz / reference);
}

// A sine made by sox and encoded by ffmpeg (`codec` "aac" gives an m4a; "pcm_s16le" a WAV). sox -R dithers
// with the same numbers on every run, so a file cut at a given fraction is cut at the same byte each time.
fs::path makeSound(const fs::path& dir, const std::string& name, double hz, double seconds, int rate,
                   int channels, const std::string& codec = "aac", const std::string& extra = "",
                   const std::string& norm = "-3") {
    const fs::path wav = dir / (name + ".source.wav");
    const fs::path out = dir / name;
    char synth[512];
    std::snprintf(synth, sizeof synth,
                  "sox -R -q -n -r %d -b 16 -c %d '%s' synth %.3f sine %.3f fade q 0.005 %.3f 0.01 norm %s",
                  rate, channels, wav.c_str(), seconds, hz, seconds, norm.c_str());
    EXPECT_EQ(testsupport::runCommand(synth), 0) << synth;
    const std::string encode = "ffmpeg -nostdin -loglevel error -y -i '" + wav.string() + "' -c:a " + codec +
                               " " + extra + " '" + out.string() + "'";
    EXPECT_EQ(testsupport::runCommand(encode), 0) << encode;
    return out;
}

// The pitch of the left channel of interleaved stereo, 3000 frames from `frame` on.
double yinHz(const std::vector<std::int16_t>& stereo, std::size_t frame) {
    std::vector<std::int16_t> mono(3000);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = stereo.at(2 * (frame + i));
    Yin yin;
    Yin_init(&yin, 3000, 0.05f);
    const float hz = Yin_getPitch(&yin, mono.data());
    Yin_free(&yin);
    return hz;
}

std::vector<std::int16_t> readRaw(const fs::path& p) {
    const std::string bytes = testsupport::readFile(p);
    std::vector<std::int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

std::int16_t mixed(int dc, std::int16_t sample) {
    return static_cast<std::int16_t>(std::clamp(dc + sample, -32768, 32767));
}

// The first frame of `out` (from `from` on) where `sound` from frame `start` on begins, mixed over
// the constant `dc`; -1 when it is not there. Located by a window of the sound's first audible
// frames, then the caller checks the whole length.
long findSound(const std::vector<std::int16_t>& out, const std::vector<std::int16_t>& sound,
               std::size_t start, int dc, std::size_t from = 0) {
    std::size_t q = start;
    while (2 * q + 1 < sound.size() && sound[2 * q] == 0 && sound[2 * q + 1] == 0) ++q;
    const std::size_t lead = q - start, window = std::min<std::size_t>(256, sound.size() / 2 - q);
    for (std::size_t f = from + lead; 2 * (f + window) <= out.size(); ++f) {
        bool match = true;
        for (std::size_t i = 0; i < 2 * window && match; ++i)
            match = out[2 * f + i] == mixed(dc, sound[2 * q + i]);
        if (match) return static_cast<long>(f - lead);
    }
    return -1;
}

// Frames of `out` from `at` that differ from `sound` [start, start + count) mixed over dc.
std::size_t mismatches(const std::vector<std::int16_t>& out, std::size_t at,
                       const std::vector<std::int16_t>& sound, std::size_t start, std::size_t count, int dc) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (out.at(2 * (at + i)) != mixed(dc, sound[2 * (start + i)]) ||
            out.at(2 * (at + i) + 1) != mixed(dc, sound[2 * (start + i) + 1]))
            ++bad;
    return bad;
}

// What the delegate heard, and whether each call came on the main thread.
struct Recorder : AudioPlayerDelegate {
    std::vector<std::string> events;
    bool allOnMain = true;
    Error decodeError;
    void note(const std::string& e) {
        events.push_back(e);
        allOnMain = allOnMain && MainLoop::main().isMainThread();
    }
    void audioPlayerDidFinishPlaying(AudioPlayer&, bool ok) override {
        note(ok ? "finished" : "finished badly");
    }
    void audioPlayerDecodeErrorDidOccur(AudioPlayer&, const Error& e) override {
        decodeError = e;
        note("decode error");
    }
    void audioPlayerBeginInterruption(AudioPlayer&) override { note("begin interruption"); }
    void audioPlayerEndInterruption(AudioPlayer&) override { note("end interruption"); }
};

// An output-only unit on SDL's disk driver, rendering a constant in place of the tone generator.
class AudioPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainLoop::main().bindToCurrentThread();
        MainLoop::main().resetForTesting();
        Session::shared().resetForTesting();
        dir = testsupport::tempDir();
        out = dir / "out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "4", 1);  // 4 ms for each 23 ms buffer: faster than real time
    }
    void TearDown() override {
        openOutput();
        unit.reset();
        Session::shared().resetForTesting();
        MainLoop::main().resetForTesting();
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
    }
    static std::int32_t render(void* refCon, std::int16_t* frames, std::uint32_t count) {
        auto* self = static_cast<AudioPlayerTest*>(refCon);
        {
            // While the output is held, each buffer waits for the test to let it through.
            std::unique_lock<std::mutex> lock(self->gateMutex);
            while (self->held && self->credits == 0) {
                self->parked = true;
                self->gate.notify_all();
                self->gate.wait(lock);
            }
            self->parked = false;
            if (self->held) --self->credits;
        }
        const auto v = static_cast<std::int16_t>(self->dc.load());
        std::fill(frames, frames + 2 * count, v);
        self->renders++;
        return 0;
    }
    void startOutput() {
        ASSERT_NO_FATAL_FAILURE(testsupport::startStereoOutput(&unit, &AudioPlayerTest::render, this));
    }
    // Holding the output makes the render thread stop before its next buffer, so what a player has
    // played is fixed however the threads are scheduled. Not across unit->stop(): SDL stops a
    // device under the lock that the held buffer keeps.
    void holdOutput() {
        std::lock_guard<std::mutex> lock(gateMutex);
        held = true;
        credits = 0;
    }
    // Lets n buffers through (players mix into each), then waits until the render thread stops
    // before the next one.
    bool passBuffers(int n) {
        std::unique_lock<std::mutex> lock(gateMutex);
        credits += n;
        parked = false;
        gate.notify_all();
        return gate.wait_for(lock, std::chrono::seconds(30), [&] { return credits == 0 && parked; });
    }
    void openOutput() {
        std::lock_guard<std::mutex> lock(gateMutex);
        held = false;
        gate.notify_all();
    }
    bool runUntil(const std::function<bool()>& pred, double seconds = 20) {
        return MainLoop::main().runUntil(pred, secondsToNanos(seconds));
    }
    // Closes the output (so the driver's file is complete) and reads it.
    std::vector<std::int16_t> written() {
        unit.reset();
        return readRaw(out);
    }

    fs::path dir, out;
    std::unique_ptr<IOUnit> unit;
    std::atomic<int> dc{0};
    std::atomic<int> renders{0};
    std::mutex gateMutex;
    std::condition_variable gate;
    bool held = false, parked = false;
    int credits = 0;
};

TEST_F(AudioPlayerTest, DecodesToStereoAt44100) {
    struct Case {
        const char* name;
        double hz, seconds;
        int rate, channels;
        const char* codec;
    } cases[] = {
        {"mono44100.m4a", 440.0, 1.0, 44100, 1, "aac"},
        {"stereo48000.m4a", 659.26, 0.5, 48000, 2, "aac"},
        {"mono22050.m4a", 220.0, 1.0, 22050, 1, "aac"},
        {"mono44100.wav", 82.41, 1.0, 44100, 1, "pcm_s16le"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = makeSound(dir, c.name, c.hz, c.seconds, c.rate, c.channels, c.codec);
        Error error;
        auto audio = decodeAudioFile(file, &error);
        ASSERT_TRUE(audio) << error.description();
        EXPECT_FALSE(audio->decodeError);
        // The encoder's priming and padding are cut off: the length is the source's.
        EXPECT_NEAR(static_cast<double>(audio->frames()), c.seconds * kRate, 2.0);
        EXPECT_NEAR(cents(yinHz(audio->samples, audio->frames() / 3), c.hz), 0.0, 2.0);
        // Normalised to -3 dBFS: a root mean square of half full scale, both channels (a mono sound
        // is doubled at its own level).
        double sum[2] = {0, 0};
        const std::size_t from = audio->frames() / 10, to = audio->frames() * 9 / 10;
        for (std::size_t i = from; i < to; ++i)
            for (int ch = 0; ch < 2; ++ch)
                sum[ch] += double(audio->samples[2 * i + ch]) * audio->samples[2 * i + ch];
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR(std::sqrt(sum[ch] / double(to - from)) / 32768.0, 0.5, 0.02);
        if (c.channels == 1) {
            bool same = true;
            for (std::size_t i = 0; i < audio->frames(); ++i)
                same = same && audio->samples[2 * i] == audio->samples[2 * i + 1];
            EXPECT_TRUE(same);
        }
    }
}

TEST_F(AudioPlayerTest, PlaysIntoTheOutputOnTopOfTheTone) {
    // The sound must appear in the output exactly, over what the render callback made, clipped at
    // full scale; the finish is told once, on the main loop.
    struct Case {
        const char* name;
        fs::path file;
        double hz;
        int dc;
        bool sine;
    };
    std::vector<Case> cases = {
        {"made sine", makeSound(dir, "a4.m4a", 440.0, 0.7, 44100, 1), 440.0, 0, true},
        {"made sine over a constant, clipped",
         makeSound(dir, "loud.m4a", 440.0, 0.5, 44100, 1, "aac", "", "-0.1"), 440.0, 20000, true},
    };
    const fs::path shipped = testsupport::bundleDir() / "Guitar_E2.m4a";
    if (fs::exists(shipped))
        cases.push_back({"shipped guitar E2", shipped, 82.4069, 1000, false});
    else
        ADD_FAILURE() << "the bundle has no " << shipped << " (build target dudir_tones)";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dc = c.dc;
        startOutput();
        Error error;
        auto player = AudioPlayer::create(c.file, &error);
        ASSERT_TRUE(player) << error.description();
        Recorder recorder;
        player->setDelegate(&recorder);
        EXPECT_TRUE(player->prepareToPlay());
        EXPECT_FALSE(player->isPlaying());
        ASSERT_TRUE(player->play());
        EXPECT_TRUE(player->isPlaying());
        ASSERT_TRUE(runUntil([&] { return !recorder.events.empty(); }));
        EXPECT_EQ(recorder.events, std::vector<std::string>{"finished"});
        EXPECT_TRUE(recorder.allOnMain);
        EXPECT_FALSE(player->isPlaying());
        EXPECT_EQ(player->currentTime(), 0.0);
        const int seen = renders.load();
        ASSERT_TRUE(runUntil([&] { return renders.load() > seen + 2; }));

        const auto& sound = player->samples();
        const std::size_t frames = sound.size() / 2;
        const auto output = written();
        const long at = findSound(output, sound, 0, c.dc);
        ASSERT_GE(at, 0);
        EXPECT_EQ(mismatches(output, at, sound, 0, frames, c.dc), 0u);
        // Before and after it, only the render callback's constant. A device opened paused writes
        // silence until it is started, and on a busy machine its thread may write some of it first.
        const std::size_t end = static_cast<std::size_t>(at) + frames;
        ASSERT_GT(output.size() / 2, end + 1024);
        const auto firstSound =
            std::find_if(output.begin(), output.begin() + 2 * at, [](std::int16_t v) { return v != 0; });
        EXPECT_TRUE(std::all_of(firstSound, output.begin() + 2 * at, [&](std::int16_t v) { return v == c.dc; }));
        EXPECT_TRUE(
            std::all_of(output.begin() + 2 * end, output.end(), [&](std::int16_t v) { return v == c.dc; }));
        if (c.dc >= 20000) {
            EXPECT_NE(std::find(output.begin() + 2 * at, output.begin() + 2 * end, 32767),
                      output.begin() + 2 * end);
            EXPECT_TRUE(std::none_of(output.begin() + 2 * at, output.begin() + 2 * end,
                                     [](std::int16_t v) { return v < -32768 + 20000 - 1; }));
            continue;
        }

        // The pitch of what was written: our YIN, and sox's own reading of the region.
        std::vector<std::int16_t> region(output.begin() + 2 * at, output.begin() + 2 * end);
        for (auto& v : region) v = static_cast<std::int16_t>(v - c.dc);
        EXPECT_NEAR(cents(yinHz(region, frames / 4), c.hz), 0.0, 3.0);
        if (c.sine) {
            const fs::path raw = dir / "region.raw";
            testsupport::writeFile(
                raw, std::string(reinterpret_cast<const char*>(region.data()), region.size() * 2));
            std::string stat;
            ASSERT_EQ(testsupport::runCommand("sox -t raw -r 44100 -e signed -b 16 -c 2 '" + raw.string() +
                                                  "' -n remix 1 stat 2>&1",
                                              &stat),
                      0);
            const auto pos = stat.find("Rough   frequency:");
            ASSERT_NE(pos, std::string::npos) << stat;
            EXPECT_NEAR(std::atof(stat.c_str() + pos + 18), c.hz, c.hz * 0.01) << stat;
        }
    }
}

TEST_F(AudioPlayerTest, StopHoldsThePlaceAndPlayResumesThere) {
    startOutput();
    dc = 500;
    auto player = AudioPlayer::create(makeSound(dir, "long.m4a", 330.0, 3.0, 44100, 1));
    ASSERT_TRUE(player);
    Recorder recorder;
    player->setDelegate(&recorder);
    holdOutput();
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(passBuffers(15));  // 0.35 s of the sound
    ASSERT_GT(player->currentTime(), 0.3);
    player->stop();
    openOutput();
    EXPECT_FALSE(player->isPlaying());
    const auto stoppedAt = static_cast<std::size_t>(std::lround(player->currentTime() * kRate));
    // Some buffers pass in silence; stopping twice is harmless and nothing is told.
    const int seen = renders.load();
    ASSERT_TRUE(runUntil([&] { return renders.load() > seen + 10; }));
    player->stop();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(std::lround(player->currentTime() * kRate), static_cast<long>(stoppedAt));

    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->play());  // already playing
    EXPECT_GE(player->currentTime() * kRate, stoppedAt - 0.5);
    ASSERT_TRUE(runUntil([&] { return !recorder.events.empty(); }));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"finished"});

    // The output holds the first part, the constant for at least ten buffers, then the rest.
    const auto& sound = player->samples();
    const auto output = written();
    const long first = findSound(output, sound, 0, 500);
    ASSERT_GE(first, 0);
    EXPECT_EQ(mismatches(output, first, sound, 0, stoppedAt, 500), 0u);
    const long second = findSound(output, sound, stoppedAt, 500, first + stoppedAt);
    ASSERT_GE(second, 0);
    EXPECT_GE(second - first - static_cast<long>(stoppedAt), 10 * 1024);
    EXPECT_EQ(mismatches(output, second, sound, stoppedAt, sound.size() / 2 - stoppedAt, 500), 0u);
    EXPECT_TRUE(std::all_of(output.begin() + 2 * (first + stoppedAt), output.begin() + 2 * second,
                            [](std::int16_t v) { return v == 500; }));
}

TEST_F(AudioPlayerTest, APlayerLetGoWhilePlayingFallsSilentAndTellsNothing) {
    startOutput();
    Recorder recorder;
    auto player = AudioPlayer::create(makeSound(dir, "a.m4a", 440.0, 2.0, 44100, 1));
    ASSERT_TRUE(player);
    player->setDelegate(&recorder);
    holdOutput();
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(passBuffers(6));  // 0.14 s of the sound
    const double playedSeconds = player->currentTime();
    ASSERT_GT(playedSeconds, 0.1);
    player.reset();
    openOutput();
    const int seen = renders.load();
    ASSERT_TRUE(runUntil([&] { return renders.load() > seen + 20; }));
    EXPECT_TRUE(recorder.events.empty());
    // Less than the whole sound reached the output.
    const auto output = written();
    const auto loud = std::count_if(output.begin(), output.end(), [](std::int16_t v) { return v != 0; });
    EXPECT_GT(loud, 0);
    EXPECT_LT(loud, static_cast<long>((playedSeconds + 0.2) * kRate * 2));
}

TEST_F(AudioPlayerTest, WithoutARunningOutputPlayIsRefused) {
    auto player = AudioPlayer::create(makeSound(dir, "a.m4a", 440.0, 0.3, 44100, 1));
    ASSERT_TRUE(player);
    LogCapture log;
    EXPECT_FALSE(player->play());
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(log.contains("no audio output to play a.m4a"));
    startOutput();
    unit->stop();
    EXPECT_FALSE(player->play());
    unit->start();
    EXPECT_TRUE(player->play());
}

TEST_F(AudioPlayerTest, AnIdleOutputStaysClosedAndOpensWhileSomethingPlays) {
    // A unit whose render callback has nothing to play opens its device only while a player plays
    // or the owner says it has sound, and closes it a moment after; a closed device renders nothing.
    ASSERT_EQ(IOUnit::create(&unit), kIOUnitNoErr);
    ASSERT_EQ(unit->enableIO(kOutputElement, true), kIOUnitNoErr);
    ASSERT_EQ(unit->setStreamFormat(kOutputElement, testsupport::pcm16(2)), kIOUnitNoErr);
    ASSERT_EQ(unit->setRenderCallback(&AudioPlayerTest::render, this), kIOUnitNoErr);
    unit->setOutputActive(false);
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr);
    EXPECT_TRUE(unit->playbackAvailable());
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    MainLoop::main().runForSeconds(0.3);
    EXPECT_FALSE(unit->playbackOpen());
    EXPECT_EQ(renders.load(), 0);
    // The route still names the output that would play.
    EXPECT_EQ(Session::shared().currentRoute().outputs.size(), 1u);

    // Closed only once nothing more is wanted, and then nothing is rendered.
    auto closedForGood = [&] {
        if (!runUntil([&] { return !unit->playbackOpen(); })) return false;
        const int seen = renders.load();
        MainLoop::main().runForSeconds(0.2);
        return renders.load() == seen;
    };

    dc = 700;
    auto player = AudioPlayer::create(makeSound(dir, "a.m4a", 440.0, 0.4, 44100, 1));
    ASSERT_TRUE(player);
    Recorder recorder;
    player->setDelegate(&recorder);
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(unit->playbackOpen());
    ASSERT_TRUE(runUntil([&] { return !recorder.events.empty(); }));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"finished"});
    EXPECT_TRUE(closedForGood());
    // What played reached the output whole, over the render callback's constant.
    const auto output = readRaw(out);
    const long at = findSound(output, player->samples(), 0, 700);
    ASSERT_GE(at, 0);
    EXPECT_EQ(mismatches(output, at, player->samples(), 0, player->samples().size() / 2, 700), 0u);

    // A longer sound for the steps (the disk driver plays it about six times as fast as real time).
    player = AudioPlayer::create(makeSound(dir, "long.m4a", 330.0, 20.0, 44100, 1));
    ASSERT_TRUE(player);
    struct Step {
        const char* name;
        std::function<void()> act;
        bool openAfterAMoment;
    } steps[] = {
        {"the owner has sound", [&] { unit->setOutputActive(true); }, true},
        {"silent, then sound again at once",
         [&] {
             unit->setOutputActive(false);
             unit->setOutputActive(true);
         },
         true},
        {"a player stopped while the owner has sound",
         [&] {
             ASSERT_TRUE(player->play());
             player->stop();
         },
         true},
        {"the owner falls silent while a player plays",
         [&] {
             ASSERT_TRUE(player->play());
             unit->setOutputActive(false);
         },
         true},
        {"the player stopped", [&] { player->stop(); }, false},
        {"sound while the unit is stopped",
         [&] {
             unit->stop();
             unit->setOutputActive(true);
         },
         false},
        {"the unit started again", [&] { unit->start(); }, true},
        {"the unit stopped", [&] { unit->stop(); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        MainLoop::main().runForSeconds(IOUnit::kOutputLingerSeconds + 0.3);
        if (step.openAfterAMoment) {
            EXPECT_TRUE(unit->playbackOpen());
            const int seen = renders.load();
            EXPECT_TRUE(runUntil([&] { return renders.load() > seen + 2; }));
        } else {
            EXPECT_TRUE(closedForGood());
        }
    }
}

TEST_F(AudioPlayerTest, StoppingTheOutputInterruptsThePlayer) {
    startOutput();
    auto player = AudioPlayer::create(makeSound(dir, "a.m4a", 440.0, 3.0, 44100, 1));
    ASSERT_TRUE(player);
    Recorder recorder;
    player->setDelegate(&recorder);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(runUntil([&] { return player->currentTime() > 0.1; }));
    unit->stop();
    EXPECT_FALSE(player->isPlaying());
    ASSERT_TRUE(runUntil([&] { return recorder.events.size() == 1; }));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"begin interruption"});
    unit->start();
    ASSERT_TRUE(runUntil([&] { return recorder.events.size() == 2; }));
    EXPECT_EQ(recorder.events[1], "end interruption");
    EXPECT_FALSE(player->isPlaying());  // stays paused until asked
    // The audio system rebuilt from scratch (the unit destroyed and made again) is the same.
    ASSERT_TRUE(player->play());
    unit.reset();
    EXPECT_FALSE(player->isPlaying());
    startOutput();
    ASSERT_TRUE(runUntil([&] { return recorder.events.size() == 4; }));
    EXPECT_EQ(recorder.events[2], "begin interruption");
    EXPECT_EQ(recorder.events[3], "end interruption");
    EXPECT_TRUE(recorder.allOnMain);
}

// A sound played faster or slower: its pitch and its length change by the speed (a tape run
// faster), the channels stay apart, and a damage found while decoding is still told.
TEST_F(AudioPlayerTest, ResampledForSpeedSoundsThatMuchHigherAndShorter) {
    // 1.5 s of 220 Hz on the left, 330 Hz at half the level on the right.
    DecodedAudio source;
    const std::size_t frames = 66150;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        source.samples.push_back(
            static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * M_PI * 220 * t))));
        source.samples.push_back(static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 330 * t))));
    }
    source.decodeError = Error(kAudioErrorDomain, kAudioPlayerErrInvalidFile, "cut short");
    for (double speed : {0.25, 0.75, 0.98185, 1.0, 1.0594631, 1.5, 4.0}) {
        SCOPED_TRACE(speed);
        Error error;
        auto out = resampleForSpeed(source, speed, &error);
        ASSERT_TRUE(out) << error.text;
        EXPECT_NEAR(static_cast<double>(out->frames()), static_cast<double>(frames) / speed, 2.0);
        ASSERT_TRUE(out->decodeError);
        EXPECT_EQ(out->decodeError->text, "cut short");
        std::vector<std::int16_t> right(out->samples.size());
        for (std::size_t i = 0; i + 1 < out->samples.size(); i += 2) right[i] = out->samples[i + 1];
        for (const auto& [channel, hz] : {std::pair{&out->samples, 220.0}, std::pair{&right, 330.0}}) {
            // The speed is kept to a few hundredths of a cent.
            auto played = reference_tone::measuredPitch(channel->data(), out->frames(), hz * speed);
            ASSERT_TRUE(played);
            EXPECT_NEAR(cents(*played, hz * speed), 0.0, 0.03) << *played;
        }
        // The level stays: the left channel's peak is still about 16000, the right's 8000.
        std::int16_t peak[2] = {0, 0};
        for (std::size_t i = 0; i < out->samples.size(); ++i)
            peak[i % 2] =
                std::max<std::int16_t>(peak[i % 2], static_cast<std::int16_t>(std::abs(out->samples[i])));
        EXPECT_NEAR(peak[0], 16000, 400);
        EXPECT_NEAR(peak[1], 8000, 200);
    }
    for (double speed : {0.0, 0.2, 4.5, -1.0, std::nan("")}) {
        SCOPED_TRACE(speed);
        Error error;
        EXPECT_FALSE(resampleForSpeed(source, speed, &error));
        EXPECT_EQ(error.domain, kAudioErrorDomain);
        EXPECT_NE(error.text.find("speed"), std::string::npos) << error.text;
    }
    // A result past the longest sound a player takes is refused too.
    DecodedAudio longSound;
    longSound.samples.assign(static_cast<std::size_t>(2 * 44100 * kMaxPlayerSeconds * 0.9), 0);
    Error error;
    EXPECT_FALSE(resampleForSpeed(longSound, 0.5, &error));
    EXPECT_EQ(error.code, kAudioPlayerErrTooLong);
}

TEST_F(AudioPlayerTest, MissingOrDamagedFilesAreClearErrors) {
    const fs::path good = makeSound(dir, "good.m4a", 440.0, 1.0, 44100, 1);
    const std::string bytes = testsupport::readFile(good);
    std::string noise(20000, '\0');
    std::mt19937 random(7);
    for (auto& b : noise) b = static_cast<char>(random());
    testsupport::writeFile(dir / "empty.m4a", "");
    testsupport::writeFile(dir / "text.m4a", "This is not a sound.\n");
    testsupport::writeFile(dir / "noise.m4a", noise);
    // The index of this encoding is at the end: half a file has none.
    testsupport::writeFile(dir / "half.m4a", bytes.substr(0, bytes.size() / 2));
    fs::create_directory(dir / "folder.m4a");
    struct Case {
        const char* name;
        long code;
    } cases[] = {
        {"missing.m4a", kAudioPlayerErrFileNotFound}, {"empty.m4a", kAudioPlayerErrUnsupportedFile},
        {"text.m4a", kAudioPlayerErrUnsupportedFile}, {"noise.m4a", kAudioPlayerErrUnsupportedFile},
        {"half.m4a", kAudioPlayerErrUnsupportedFile}, {"folder.m4a", kAudioPlayerErrUnsupportedFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_EQ(AudioPlayer::create(dir / c.name, &error), nullptr);
        EXPECT_EQ(error.domain, kAudioErrorDomain);
        EXPECT_EQ(error.code, c.code) << error.text;
        EXPECT_NE(error.text.find((dir / c.name).string() + ": "), std::string::npos) << error.text;
        EXPECT_EQ(AudioPlayer::create(dir / c.name), nullptr);  // no error wanted: still no crash
    }
    EXPECT_TRUE(fs::exists(dir / "text.m4a"));  // nothing touched
}

TEST_F(AudioPlayerTest, DataThatGoesBadPlaysUpToTheDamageAndTellsTheDecodeError) {
    // With the index at the front, a cut file decodes up to the cut.
    const fs::path whole = makeSound(dir, "whole.m4a", 440.0, 2.0, 44100, 1, "aac", "-movflags +faststart");
    const std::string bytes = testsupport::readFile(whole);
    const fs::path cut = dir / "cut.m4a";
    testsupport::writeFile(cut, bytes.substr(0, bytes.size() * 6 / 10));
    Error error;
    auto audio = decodeAudioFile(cut, &error);
    ASSERT_TRUE(audio) << error.description();
    ASSERT_TRUE(audio->decodeError);
    EXPECT_EQ(audio->decodeError->code, kAudioPlayerErrInvalidFile);
    EXPECT_NE(audio->decodeError->text.find(cut.string()), std::string::npos);
    EXPECT_GT(audio->frames(), 0.3 * 2.0 * kRate);
    EXPECT_LT(audio->frames(), 0.8 * 2.0 * kRate);
    // What decoded is the sound itself.
    auto reference = decodeAudioFile(whole);
    ASSERT_TRUE(reference);
    EXPECT_TRUE(
        std::equal(audio->samples.begin(), audio->samples.begin() + 2 * 22050, reference->samples.begin()));

    startOutput();
    auto player = AudioPlayer::create(cut);
    ASSERT_TRUE(player);
    Recorder recorder;
    player->setDelegate(&recorder);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(runUntil([&] { return !recorder.events.empty(); }));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"decode error"});
    EXPECT_EQ(recorder.decodeError.code, kAudioPlayerErrInvalidFile);
    EXPECT_FALSE(player->isPlaying());
    // Played to the damage, once more from the start on request.
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(runUntil([&] { return recorder.events.size() == 2; }));
    const auto output = written();
    const long at = findSound(output, player->samples(), 0, 0);
    ASSERT_GE(at, 0);
    EXPECT_EQ(mismatches(output, at, player->samples(), 0, player->samples().size() / 2, 0), 0u);
}

}  // namespace
