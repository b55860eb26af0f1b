// No audio device at all is a normal state: the tuner starts, measures (invalid reports) and stops,
// the failures are logged with their exact lines, and nothing crashes.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "dudir/audio_device.h"
#include "dudir/audio_hardware.h"
#include "dudir/dudir.h"
#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"
#include "tests/support/cannot_run.h"
#include "tuner_test_util.h"

using namespace tunertest;

namespace {

TEST(NoAudioDevice, TunerStartsMeasuresAndStops) {
    setenv("SDL_AUDIODRIVER", "nosuchdriver", 1);  // no audio system at all
    platform::MainLoop::main().bindToCurrentThread();
    platform::LogCapture log;
    Dudir& tuner = Dudir::sharedInstance();
    EXPECT_TRUE(log.contains("AVAudioSession activated 0"));
    size_t unitLines = 0;
    for (const auto& l : log.lines())
        if (l.rfind("/AudioDevice:", 0) == 0 &&
            l.find(": AudioComponentInstanceNew: NSOSStatusErrorDomain") != std::string::npos)
            ++unitLines;
    EXPECT_EQ(unitLines, 2u);
    EXPECT_EQ(log.count("AudioHardwareRecordingStart initAudioUnit Fail "), 1u);
    EXPECT_EQ(AudioHardwareRecordingStart(), 1);

    auto delegate = std::make_shared<RecordingDelegate>();
    tuner.setDudirDelegate(delegate);
    tuner.performYin();
    tuner.performYin();
    ASSERT_TRUE(delegate->waitFor(2));
    tuner.joinMeasurements();
    for (const auto& r : delegate->reports()) {
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(r.frequency, -1.0f);
        EXPECT_EQ(r.decibels, -50.0f);  // nothing was ever captured
    }
    tuner.setDudirDelegate({});
    platform::MainLoop::main().runForSeconds(0.05);
}

TEST(NoAudioDevice, DriverWithoutDevices) {
    // ALSA on a machine without a sound card: the driver starts but has nothing to open.
    platform::audio::Session::shared().resetForTesting();
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) DUDIR_MISSING() << "no ALSA driver in this SDL";
    const int devices = SDL_GetNumAudioDevices(1);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (devices != 0) DUDIR_SKIP_MACHINE(testsupport::MachineLimit::HasCaptureDevices);
    platform::LogCapture log;
    AudioDevice device;
    EXPECT_TRUE(device.initAVAudioSession());
    EXPECT_FALSE(device.initAudioUnit(1));
    EXPECT_TRUE(log.contains(": AudioUnitInitialize: NSOSStatusErrorDomain -10851"));
    EXPECT_FALSE(device.audioUnitIsStarted());
    EXPECT_TRUE(device.audioInputSources().empty());
}

}  // namespace
