// The audio layer on SDL's dummy and disk drivers: formats, capture buffers, gain, recordings in
// place of the microphone (real-time and virtual-clock pacing), device events as notifications.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/audio_session.h"
#include "platform/audio/engine.h"
#include "platform/audio/file_input.h"
#include "platform/audio/io_unit.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "tests/platform/audio/captured_buffers.h"
#include "tests/support/stereo_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::audio;

namespace {

using testsupport::pcm16;

using Capture = testsupport::CapturedBuffers;

class AudioLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        MainLoop::main().bindToCurrentThread();
        MainLoop::main().resetForTesting();
        useDriver("dummy");
    }
    void TearDown() override {
        // The unit goes first. It was given the address of capture, which is declared after it and
        // would otherwise be destroyed before it; the session and the loop are reset only once the
        // unit is gone.
        unit.reset();
        Session::shared().resetForTesting();
        MainLoop::main().resetForTesting();
        // The main loop is shared by the tests of this process, so a virtual clock left behind
        // would stop time for the next one. The environment variables outlive a test in the same
        // way.
        MainLoop::main().setClock(std::make_shared<RealClock>());
        unsetenv("SDL_DISKAUDIOFILEIN");
        unsetenv("SDL_DISKAUDIOFILE");
    }
    // SDL reads SDL_AUDIODRIVER when its audio starts up, so call this before the session or a
    // unit opens audio.
    void useDriver(const char* driver) {
        Session::shared().resetForTesting();
        setenv("SDL_AUDIODRIVER", driver, 1);
    }
    // Leaves the unit configured but not initialized: mono in, stereo out, output off unless asked
    // for. A failed ASSERT here returns only from this helper, not from the test that called it.
    void makeUnit(bool output = false) {
        ASSERT_EQ(IOUnit::create(&unit), kIOUnitNoErr);
        capture.unit = unit.get();
        ASSERT_EQ(unit->enableIO(kInputElement, true), kIOUnitNoErr);
        ASSERT_EQ(unit->setStreamFormat(kInputElement, pcm16(1)), kIOUnitNoErr);
        ASSERT_EQ(unit->setInputCallback(&Capture::callback, &capture), kIOUnitNoErr);
        ASSERT_EQ(unit->enableIO(kOutputElement, output), kIOUnitNoErr);
        ASSERT_EQ(unit->setStreamFormat(kOutputElement, pcm16(2)), kIOUnitNoErr);
    }
    // Polls in real time instead of sleeping for a fixed time, so a fast machine moves on at once.
    // n is the total since the fixture was made. Tests on the virtual clock advance it with
    // runForSeconds instead.
    bool waitForBuffers(int n, int seconds = 10) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (capture.buffers.load() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return capture.buffers.load() >= n;
    }
    std::unique_ptr<IOUnit> unit;
    Capture capture;
};

TEST_F(AudioLayer, OnlyTheTunerFormatsAreAccepted) {
    makeUnit();
    // Each case departs in one respect from what makeUnit sets: the channel count of the input,
    // the sample rate, then the format flags of the output.
    StreamFormat stereoIn = pcm16(2);
    EXPECT_EQ(unit->setStreamFormat(kInputElement, stereoIn), kIOUnitErrFormatNotSupported);
    StreamFormat rate = pcm16(1);
    rate.sampleRate = 48000;
    EXPECT_EQ(unit->setStreamFormat(kInputElement, rate), kIOUnitErrFormatNotSupported);
    StreamFormat flt = pcm16(2);
    flt.formatFlags = 1;
    EXPECT_EQ(unit->setStreamFormat(kOutputElement, flt), kIOUnitErrFormatNotSupported);
    EXPECT_EQ(unit->enableIO(7, true), kIOUnitErrInvalidParameter);
    // makeUnit does not call initialize(), so starting must be refused.
    EXPECT_EQ(unit->start(), kIOUnitErrUninitialized);
    AudioBuffer b;
    EXPECT_EQ(unit->render(1024, &b), kIOUnitErrNotInCallback);  // only inside the input callback
}

TEST_F(AudioLayer, CaptureDelivers1024FrameMonoBuffers) {
    makeUnit(true);
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr);
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    ASSERT_TRUE(waitForBuffers(3));
    unit->stop();
    std::lock_guard<std::mutex> lock(capture.mutex);
    // 1024 mono frames of 2 bytes each make 2048 bytes.
    for (auto size : capture.sizes) EXPECT_EQ(size, 2048u);
}

TEST_F(AudioLayer, DiskCaptureCarriesTheFileWithTheInputGain) {
    const fs::path in = testsupport::tempDir() / "in.raw";
    std::string bytes;
    // One second of a sawtooth that climbs from -10000 to 9990 in steps of 10 and starts over
    // every 2000 samples, so a shifted or lost sample shows up as a wrong value.
    for (int i = 0; i < 44100; ++i) {
        const std::int16_t v = static_cast<std::int16_t>((i % 2000) * 10 - 10000);
        bytes.append(reinterpret_cast<const char*>(&v), 2);
    }
    testsupport::writeFile(in, bytes);
    useDriver("disk");
    setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", (testsupport::tempDir() / "out.raw").c_str(), 1);
    // A session starts at the gain that leaves samples as they are; a quarter halves them.
    EXPECT_EQ(Session::shared().inputGain(), Session::kUnityInputGain);
    ASSERT_TRUE(Session::shared().setInputGain(0.25f));
    // Values outside 0 to 1 are refused and must leave the 0.25 set before in place.
    EXPECT_FALSE(Session::shared().setInputGain(1.5f));
    EXPECT_FALSE(Session::shared().setInputGain(-0.1f));
    EXPECT_EQ(Session::shared().inputGain(), 0.25f);
    makeUnit();
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr);
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    ASSERT_TRUE(waitForBuffers(4));
    unit->stop();
    std::lock_guard<std::mutex> lock(capture.mutex);
    // Four buffers of 1024 frames are 4096 samples, a little more than two periods of the
    // sawtooth. Each value is a multiple of 10, so its half is a whole number and the comparison
    // is exact: sample 1 goes from -9990 to -4995.
    for (size_t i = 0; i < 4096; ++i) {
        const int v = static_cast<int>((i % 2000) * 10 - 10000);
        ASSERT_EQ(capture.samples[i], static_cast<std::int16_t>(float(v) * 0.5f)) << i;
    }
}

TEST(AudioLayerGain, InputGainFactorRunsFromSilenceThroughUnityToFourTimes) {
    // From 0.25 upwards, each quarter of gain doubles the factor. Carried on down to zero, that
    // curve would give 0.25, so silence at zero is a case of its own.
    const struct {
        float gain, factor;
    } cases[] = {{0.0f, 0.0f}, {0.25f, 0.5f}, {0.5f, 1.0f}, {0.75f, 2.0f}, {1.0f, 4.0f}};
    for (const auto& c : cases) EXPECT_NEAR(detail::inputGainFactor(c.gain), c.factor, 1e-5) << c.gain;
}

TEST_F(AudioLayer, NoCaptureDeviceIsAnErrorNotACrash) {
    useDriver("disk");
    // The disk driver reads its capture from this path, so a path that does not exist acts as a
    // missing microphone.
    setenv("SDL_DISKAUDIOFILEIN", "/nonexistent/in.raw", 1);
    makeUnit();
    EXPECT_EQ(unit->initialize(), kIOUnitErrNoDevice);
    EXPECT_FALSE(unit->lastErrorText().empty());
    // A failed initialize() must leave the unit uninitialized, so start() reports the same error
    // as if it had never been called.
    EXPECT_EQ(unit->start(), kIOUnitErrUninitialized);

    // An unknown driver name makes SDL's audio startup itself fail, so the error already comes
    // from create(). The session must then report an error and empty lists.
    useDriver("nosuchdriver");
    std::unique_ptr<IOUnit> none;
    EXPECT_EQ(IOUnit::create(&none), kIOUnitErrAudioSystem);
    Error error;
    EXPECT_FALSE(Session::shared().setActive(true, &error));
    EXPECT_EQ(error.domain, kAudioErrorDomain);
    EXPECT_TRUE(Session::shared().availableInputs().empty());
    EXPECT_TRUE(Session::shared().currentRoute().inputs.empty());
}

// A sample equals its index up to 29999, so a mismatch tells which sample arrived instead. The
// modulus keeps values within 16 bits, whose largest is 32767.
std::vector<std::int16_t> ramp(int n) {
    std::vector<std::int16_t> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[size_t(i)] = static_cast<std::int16_t>(i % 30000);
    return s;
}

// Needs sox, so callers check for it first. Raw data has no header, hence the options that spell
// out rate, sample type and channels; -L fits the bytes as a little-endian machine holds them in
// memory.
fs::path writeWav(const fs::path& dir, const std::vector<std::int16_t>& s) {
    const fs::path raw = dir / "rec.raw", wav = dir / "rec.wav";
    testsupport::writeFile(raw, std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2));
    EXPECT_EQ(testsupport::runCommand("sox -t raw -r 44100 -e signed-integer -b 16 -c 1 -L '" + raw.string() +
                                      "' '" + wav.string() + "'"),
              0);
    return wav;
}

TEST_F(AudioLayer, RecordingPacedByTheVirtualClock) {
    DUDIR_NEED_PROGRAMS("sox");
    // On a virtual clock the buffers follow runForSeconds and not the speed of the machine, so the
    // counts below can be exact.
    auto clock = std::make_shared<VirtualClock>();
    MainLoop::main().setClock(clock);
    const auto samples = ramp(5000);
    ASSERT_TRUE(setInputFile(writeWav(testsupport::tempDir(), samples)));
    EXPECT_EQ(inputFileName(), "rec.wav");
    // While an input file is set, it is the only input on offer.
    ASSERT_EQ(Session::shared().availableInputs().size(), 1u);
    EXPECT_EQ(Session::shared().availableInputs()[0], (Port{kPortFile, "rec.wav"}));
    makeUnit();
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr);
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    MainLoop::main().runForSeconds(1.0);
    // 1 s holds 43 whole buffers of 1024 frames.
    EXPECT_EQ(capture.buffers.load(), 43);
    MainLoop::main().runForSeconds(0.5);
    // 1.5 s are 66150 frames, or 64.6 buffers, so 64 whole ones have come since the start.
    EXPECT_EQ(capture.buffers.load(), 64);
    unit->stop();
    // Another second after stop() must add nothing.
    MainLoop::main().runForSeconds(1.0);
    EXPECT_EQ(capture.buffers.load(), 64);
    ASSERT_GE(capture.samples.size(), 6000u);
    // The 5000 samples end inside the fifth buffer, which covers 4096 to 5119, so the second loop
    // also checks that the rest of a partly filled buffer is silence.
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(capture.samples[i], samples[i]) << i;
    for (size_t i = 5000; i < capture.samples.size(); ++i)
        ASSERT_EQ(capture.samples[i], 0) << "after the end " << i;
}

TEST_F(AudioLayer, RecordingPacedInRealTimeAndLooped) {
    DUDIR_NEED_PROGRAMS("sox");
    // 3000 is not a multiple of 1024: the first wrap falls inside the third buffer, which must
    // continue with sample 0 without a gap.
    const auto samples = ramp(3000);
    ASSERT_TRUE(setInputFile(writeWav(testsupport::tempDir(), samples), nullptr, /*loop=*/true));
    makeUnit();
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    constexpr int kBuffers = 44;  // a second of sound after the first buffer
    ASSERT_TRUE(waitForBuffers(kBuffers));
    unit->stop();
    std::lock_guard<std::mutex> lock(capture.mutex);
    // The length of one buffer, about 23.2 ms. Even the first comes only after its own length has
    // passed, so buffer 44 is due no earlier than about 1.02 s after the start.
    const std::chrono::duration<double> buffer(1024 / 44100.0);
    // No buffer comes before its time (no upper bound on when: machines are slow)...
    EXPECT_GE(capture.times[kBuffers - 1] - t0, kBuffers * buffer);
    // ...and the recording comes at its own speed, not slower: the buffers after the first span their
    // second of sound. Each comes at its own moment of the clock, however late the one before came, so
    // a busy machine makes the span longer only by the lateness of the last one; twice the sound's
    // length is far from that, and from a slower feed.
    const std::chrono::duration<double> span = capture.times[kBuffers - 1] - capture.times[0];
    // Between 44 buffers lie 43 intervals, so the limit is 2 * 43 * 23.2 ms, about 2 s.
    EXPECT_LT(span, 2 * (kBuffers - 1) * buffer)
        << span.count() << " s for " << (kBuffers - 1) * buffer.count() << " s of sound";
    for (size_t i = 0; i < kBuffers * 1024; ++i) ASSERT_EQ(capture.samples[i], samples[i % 3000]) << i;
}

using Observed = testsupport::ObservedSession;

TEST_F(AudioLayer, DeviceEventsBecomeNotificationsOnTheMainLoop) {
    // Declared before the activation, so that the route change it causes is counted.
    Observed seen;
    ASSERT_TRUE(Session::shared().setActive(true));
    ASSERT_TRUE(Session::shared().setActive(true));  // already active: no second route change
    MainLoop::main().runForSeconds(0.05);
    // Only a lower bound is known for this count, so the later checks are relative to it.
    const int afterActivation = seen.routes;
    EXPECT_GE(afterActivation, 1);

    SDL_Event added{};
    added.type = SDL_AUDIODEVICEADDED;
    added.adevice.iscapture = 1;
    // A pushed event takes the place of a device being plugged in, so the test needs no hardware.
    SDL_PushEvent(&added);
    EXPECT_EQ(seen.routes, afterActivation);  // posted, not delivered on the SDL thread
    MainLoop::main().runForSeconds(0.05);
    EXPECT_EQ(seen.routes, afterActivation + 1);

    SDL_Event removed{};
    removed.type = SDL_AUDIODEVICEREMOVED;
    removed.adevice.which = 2;
    SDL_PushEvent(&removed);
    MainLoop::main().runForSeconds(0.05);
    // The counters are totals: both events together give one interruption, while each of them adds
    // a route change.
    EXPECT_EQ(seen.interruptions, 1);
    EXPECT_EQ(seen.routes, afterActivation + 2);
}

TEST_F(AudioLayer, PreferredInputReopensCaptureOrLeavesItRunning) {
    useDriver("disk");
    const fs::path in = testsupport::tempDir() / "in.raw";
    // One second of silence: 44100 samples of 2 bytes.
    testsupport::writeFile(in, std::string(44100 * 2, '\0'));
    setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    ASSERT_TRUE(Session::shared().setActive(true));
    auto inputs = Session::shared().availableInputs();
    makeUnit();
    ASSERT_EQ(unit->initialize(), kIOUnitNoErr);
    ASSERT_EQ(unit->start(), kIOUnitNoErr);
    Error error;
    // An input that is not available must be refused with its name in the error text, and the
    // preference must stay unset.
    EXPECT_FALSE(Session::shared().setPreferredInput(Port{kPortUSBAudio, "USB Audio CODEC"}, &error));
    EXPECT_NE(error.text.find("USB Audio CODEC"), std::string::npos);
    EXPECT_FALSE(Session::shared().preferredInput());
    ASSERT_TRUE(waitForBuffers(2));
    // Whether the disk driver lists an input is up to SDL, so the switch is tested only when there
    // is one.
    if (!inputs.empty()) {
        EXPECT_EQ(inputs[0].type, portTypeForDeviceName(inputs[0].name));
        ASSERT_TRUE(Session::shared().setPreferredInput(inputs[0], &error)) << error.text;
        EXPECT_EQ(Session::shared().preferredInput()->name, inputs[0].name);
        EXPECT_EQ(unit->captureName(), inputs[0].name);
        // Read after the switch, so buffers delivered before it cannot satisfy the wait.
        const int before = capture.buffers.load();
        ASSERT_TRUE(waitForBuffers(before + 2));  // capture runs on after the switch
    }
    // The port type follows from the name alone, so these two need no such device.
    EXPECT_EQ(portTypeForDeviceName("Scarlett 2i2 USB"), kPortUSBAudio);
    EXPECT_EQ(portTypeForDeviceName("Built-in Audio Analog Stereo"), kPortBuiltInMic);
}

}  // namespace
