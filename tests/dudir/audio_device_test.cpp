// The audio device on SDL's dummy and disk drivers: session set-up, gain, ports, route changes,
// interruptions, permission, unit failures and the tone played through the disk output driver.
#include "dudir/audio_device.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "dudir/dudir.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/file_input.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "tests/support/test_support.h"
#include "tuner_test_util.h"

namespace fs = std::filesystem;
using namespace platform;
using platform::audio::Port;
using platform::audio::RouteDescription;
using platform::audio::Session;

namespace {

// Runs an AudioDevice on the SDL driver named in the environment and watches it from outside,
// through the log, the shared Session, the saved defaults and the files of the disk driver. Time
// stands still until a test runs the main loop, which moves the virtual clock and delivers what is
// due; the two tests that record a tone switch to the real clock. Loop, session and defaults
// belong to the whole process, so they are put back around each test. start() makes the set-up
// calls in their required order, and tests of failure make them by hand.
class AudioDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainLoop::main().bindToCurrentThread();
        MainLoop::main().resetForTesting();
        clock = std::make_shared<VirtualClock>();
        // The clock has to be in place before a device exists, so that the delays it schedules are
        // measured in virtual time.
        MainLoop::main().setClock(clock);
        Session::shared().resetForTesting();
        // SDL looks at this variable when its audio starts. A test that wants another driver must
        // therefore set it before it calls start() or initAudioUnit().
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        UserDefaults::standard().reload();
    }
    void TearDown() override {
        // The device goes first, while the session and the loop it is registered with are still as
        // it knew them.
        device.reset();
        AudioDevice::setAlertPresenter(nullptr);
        Session::shared().resetForTesting();
        MainLoop::main().resetForTesting();
        MainLoop::main().setClock(std::make_shared<RealClock>());
        // Environment variables outlive the test, and these two name files in its temporary
        // directory. The driver's own variable needs no such care, since SetUp writes it anew.
        unsetenv("SDL_DISKAUDIOFILEIN");
        unsetenv("SDL_DISKAUDIOFILE");
    }
    void start() {
        device = std::make_unique<AudioDevice>();
        ASSERT_TRUE(device->initAVAudioSession());
        ASSERT_TRUE(device->initAudioUnit(1));
        ASSERT_TRUE(device->startAudioUnit());
    }
    // Observers run before post() returns, which lets tests check the effect on the next line
    // without running the loop.
    void post(const char* name) { NotificationCenter::defaultCenter().post(name); }
    std::shared_ptr<VirtualClock> clock;
    std::unique_ptr<AudioDevice> device;
};

TEST_F(AudioDeviceTest, SessionSetUpLogsItsSteps) {
    // Capture begins before start(), because the lines looked for are written during the set-up
    // itself.
    LogCapture log;
    start();
    EXPECT_TRUE(log.contains("AVAudioSession activated 1"));
    EXPECT_TRUE(log.contains("A/D inputchannels 1"));
    // 1024 frames at 44100 a second last 0.023220 seconds.
    EXPECT_TRUE(log.contains("Buffer Duration 0.023220"));
    EXPECT_EQ(device->hardwareSampleRate(), 44100.0);
    // The gain found at set-up is kept by the device, and setGain() goes back to it when given a
    // negative value.
    EXPECT_EQ(device->savedGain(), platform::audio::Session::kUnityInputGain);
    EXPECT_FALSE(device->isPlayingTone());
    EXPECT_EQ(device->toneFrequency(), 440.0f);
    EXPECT_TRUE(device->audioUnitIsStarted());
    EXPECT_EQ(Session::shared().category(), platform::audio::kCategoryPlayAndRecord);
}

TEST_F(AudioDeviceTest, SecondSessionSetUpStops) {
    // The block runs in a child process, so its session does not touch this one. The pattern is
    // matched against the child's error output, and the bracket is escaped because it is a regular
    // expression.
    EXPECT_DEATH(
        {
            AudioDevice d;
            d.initAVAudioSession();
            d.initAVAudioSession();
        },
        "-\\[AudioDevice initAVAudioSession\\]");
}

TEST_F(AudioDeviceTest, Gain) {
    start();
    LogCapture log;
    EXPECT_TRUE(device->gainIsSettable());
    EXPECT_TRUE(device->setGain(0.25f));
    EXPECT_EQ(device->currentGain(), 0.25f);
    EXPECT_TRUE(device->setGain(-1.0f));  // the gain read at set-up
    EXPECT_EQ(device->currentGain(), platform::audio::Session::kUnityInputGain);
    // Above the range the call is refused: it returns false, logs one error and leaves the gain
    // where the previous call put it. The count of one below also shows that the negative value
    // was not passed on as an error.
    EXPECT_FALSE(device->setGain(1.5f));
    EXPECT_EQ(device->currentGain(), platform::audio::Session::kUnityInputGain);
    EXPECT_EQ(log.count("AVAudioSession error setInputGain:"), 1u);
}

TEST_F(AudioDeviceTest, SavedPortIsReappliedOnceASecondAfterTheFirstRouteChange) {
    // The third case expects FAIL because its USB port exists in the list handed to the session
    // and not as a capture device of the dummy driver. The port is found by name, and setting it
    // then fails.
    struct Case {
        const char* name;
        std::optional<std::string> saved;
        std::vector<std::string> expectLines;
        std::vector<std::string> absentLines;
    } cases[] = {
        {"nothing saved", std::nullopt, {"No port saved"}, {"Port set to"}},
        {"saved port absent",
         std::string("Scarlett USB"),
         {"retreived saved port Scarlett USB", "available aaspd port is Built-in Mic"},
         {"Port set to"}},
        {"saved port present",
         std::string("USB Audio CODEC"),
         {"available aaspd port is USB Audio CODEC", "Port set to USB Audio CODEC   FAIL"},
         {"SUCCESS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Defaults last from one case to the next, so the case with nothing saved has to remove
        // the key.
        if (c.saved)
            UserDefaults::standard().setString("preferredPort", *c.saved);
        else
            UserDefaults::standard().removeObject("preferredPort");
        // Both ports must be listed before start(), since the route change caused by activation
        // reads the list.
        Session::shared().setAvailableInputsForTesting(
            std::vector<Port>{{platform::audio::kPortBuiltInMic, "Built-in Mic"},
                              {platform::audio::kPortUSBAudio, "USB Audio CODEC"}});
        LogCapture log;
        start();
        // The saved port is applied one second after the first route change. At 0.9 seconds the
        // ports have been read and logged, and nothing may have been said about a saved one yet.
        MainLoop::main().runForSeconds(0.9);  // the route change of the activation has arrived
        EXPECT_EQ(log.count("Adding INPUT INPUT Built-in Mic MicrophoneBuiltIn"), 1u);
        EXPECT_TRUE(log.contains("onAudioSessionRouteChange input counts are 2"));
        EXPECT_EQ(device->audioInputSources().size(), 2u);
        EXPECT_FALSE(log.contains("saved port") || log.contains("No port saved"));
        post(platform::audio::kRouteChangeNotification);  // a second route change schedules nothing more
        // Long enough for the pending second to end and for another one to pass, had the second
        // route change scheduled it. The counts of exactly one below would then be two.
        MainLoop::main().runForSeconds(2.0);
        for (const auto& line : c.expectLines) EXPECT_EQ(log.count(line), 1u) << line;
        for (const auto& line : c.absentLines) EXPECT_FALSE(log.contains(line)) << line;
        // The name is saved even when the port could not be set.
        if (c.saved) {
            EXPECT_EQ(UserDefaults::standard().stringForKey("preferredPort"), *c.saved);
        }
        // SetUp runs once for the whole test, so each case restores the start by hand. The order
        // matters: the device before the session and loop it uses, and the new clock after the
        // loop's reset, which would otherwise replace it.
        device.reset();
        Session::shared().resetForTesting();
        MainLoop::main().resetForTesting();  // back on the real clock
        MainLoop::main().setClock(clock = std::make_shared<VirtualClock>());
    }
}

TEST_F(AudioDeviceTest, ChoosingARealPortSavesIt) {
    const fs::path in = testsupport::tempDir() / "in.raw";
    testsupport::writeFile(in, std::string(44100 * 2, '\0'));
    // The disk driver is used because it offers a capture device that can really be opened, so
    // that setting the port can succeed. All three variables must be set before start().
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", (testsupport::tempDir() / "out.raw").c_str(), 1);
    start();
    MainLoop::main().runForSeconds(0.1);
    auto ports = device->audioInputSources();
    // SDL's disk driver always has its one capture device (reading SDL_DISKAUDIOFILEIN): the path
    // runs everywhere, with no microphone needed.
    ASSERT_FALSE(ports.empty()) << "SDL's disk driver lists no capture device";
    ASSERT_EQ(std::string(SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : ""), "disk");
    // Begins after the set-up, so the line found below comes from the choice made here.
    LogCapture log;
    device->setAudioInputSource(ports[0]);
    EXPECT_TRUE(log.contains("Port set to " + ports[0].name + "  SUCCESS"));
    // A second object reads the same file afresh, which shows that the name reached the disk and
    // not just the shared object's memory.
    EXPECT_EQ(UserDefaults(UserDefaults::standard().file()).stringForKey("preferredPort"), ports[0].name);
    EXPECT_EQ(device->getPreferredActivePort()->name, ports[0].name);
}

TEST_F(AudioDeviceTest, RouteChangeSendsTonesToTheSpeakerUnlessUSBIsTheInput) {
    start();
    // The speaker is chosen when the output is the receiver and the last input in the list is not
    // USB. With USB followed by the built-in microphone the microphone decides, and there is one
    // override. Without an input or an output nothing is changed.
    struct Case {
        const char* name;
        RouteDescription route;
        int overrides;
    } cases[] = {
        {"built-in mic, receiver", {{{"MicrophoneBuiltIn", "Mic"}}, {{"Receiver", "Earpiece"}}}, 1},
        {"USB input, receiver", {{{"USBAudio", "Interface"}}, {{"Receiver", "Earpiece"}}}, 0},
        {"built-in mic, speaker", {{{"MicrophoneBuiltIn", "Mic"}}, {{"Speaker", "Speaker"}}}, 0},
        {"no input", {{}, {{"Receiver", "Earpiece"}}}, 0},
        {"no output", {{{"MicrophoneBuiltIn", "Mic"}}, {}}, 0},
        {"last of several",
         {{{"USBAudio", "Interface"}, {"MicrophoneBuiltIn", "Mic"}}, {{"Receiver", "Earpiece"}}},
         1},
    };
    for (const auto& c : cases) {
        Session::shared().setCurrentRouteForTesting(c.route);
        // The session's counter runs on through all cases and may have moved during start(), so
        // the difference is what counts.
        const int before = Session::shared().speakerOverrideCount();
        device->onAudioSessionRouteChange(Notification{});
        EXPECT_EQ(Session::shared().speakerOverrideCount() - before, c.overrides) << c.name;
    }
}

TEST_F(AudioDeviceTest, EachInterruptionRebuildsOnce) {
    start();
    LogCapture log;
    // The log capture spans all four rounds, so the counts must rise by one each time. A rebuild
    // that registered the observers again without removing the old ones would show from the second
    // round on, when a single interruption would be handled twice.
    for (int k = 1; k <= 4; ++k) {
        post(platform::audio::kInterruptionNotification);
        EXPECT_EQ(log.count("Interruption happened"), size_t(k));
        EXPECT_EQ(log.count("stopAudioSession"), size_t(k));
        EXPECT_TRUE(device->sessionReady());
        EXPECT_TRUE(device->audioUnitIsStarted());
    }
    // The same rule seen from the notification centre: after four rebuilds there is still one
    // observer for each notification.
    EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(platform::audio::kInterruptionNotification),
              1u);
    EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(platform::audio::kRouteChangeNotification),
              1u);
}

TEST_F(AudioDeviceTest, AGoneDeviceHearsNothingMore) {
    start();
    device.reset();
    // Begins after the device is gone, so lines from its own shutdown do not count. Two things
    // could still speak: observers left behind, and the look at the saved port that start()
    // scheduled for a second later. Both would call into a destroyed object.
    LogCapture log;
    post(platform::audio::kInterruptionNotification);
    post(platform::audio::kRouteChangeNotification);
    MainLoop::main().runForSeconds(2.0);
    EXPECT_FALSE(log.contains("Interruption happened"));
    EXPECT_FALSE(log.contains("No port saved"));
}

TEST_F(AudioDeviceTest, RefusedPermissionShowsTheAlertOnTheMainLoop) {
    std::vector<std::string> shown;
    // The presenter belongs to the class and not to one device, so it can be set before there is a
    // device. It refers to a local variable here, and TearDown takes it away again.
    AudioDevice::setAlertPresenter([&](const std::string& t, const std::string& m, const std::string& b) {
        shown = {t, m, b};
    });
    Session::shared().setRecordPermissionForTesting(false);
    start();
    // The refusal is known during start(), but the alert has to wait for the main loop. It appears
    // in the next step, once the loop has run.
    EXPECT_TRUE(shown.empty());
    MainLoop::main().runForSeconds(0.01);
    // The message is the strings table's text for its key: it names this application.
    EXPECT_EQ(shown, (std::vector<std::string>{"Please Allow Microphone Access",
                                               "To use Dudir, allow it to use the microphone in your "
                                               "system's sound or privacy settings.",
                                               "OK"}));
}

TEST_F(AudioDeviceTest, FailedUnitStepIsLoggedAndCaptureStaysOff) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // With no such file the driver cannot open its capture device, so the session comes up and the
    // unit fails.
    setenv("SDL_DISKAUDIOFILEIN", "/nonexistent/in.raw", 1);
    setenv("SDL_DISKAUDIOFILE", (testsupport::tempDir() / "out.raw").c_str(), 1);
    device = std::make_unique<AudioDevice>();
    ASSERT_TRUE(device->initAVAudioSession());
    LogCapture log;
    EXPECT_FALSE(device->initAudioUnit(1));
    EXPECT_FALSE(device->startAudioUnit());
    auto lines = log.lines();
    const std::string head = "/AudioDevice:";
    size_t failures = 0;
    // The line is matched by its beginning, its middle and its final space, which leaves the part
    // after "/AudioDevice:" free to change. The test of the beginning comes first and rules out an
    // empty line, for which back() would not be allowed.
    for (const auto& l : lines)
        if (l.rfind(head, 0) == 0 &&
            l.find(": AudioUnitInitialize: NSOSStatusErrorDomain -10851") != std::string::npos &&
            l.back() == ' ')
            ++failures;
    // Two are expected over both calls above: starting a unit that was not initialised runs into
    // the same error again, and then logs its own start failure.
    EXPECT_EQ(failures, 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(log.contains(": AudioOutputUnitStart: NSOSStatusErrorDomain"));
    EXPECT_FALSE(device->audioUnitIsStarted());
}

// With no audio system the device says so and rebuilds itself: every kReconnectSeconds at first,
// every kSlowReconnectSeconds once the input has been missing for kQuickReconnectsFor, at once when
// a route change brings an input, one chain of tries however many interruptions come; once an audio
// system is there it hears, says so once, and tries no more.
TEST_F(AudioDeviceTest, WithoutAnAudioSystemItSaysSoAndTriesAgainUntilItHears) {
    using Problem = AudioDevice::InputProblem;
    setenv("SDL_AUDIODRIVER", "nosuchdriver", 1);
    std::vector<Problem> told;
    // The observer asks the fixture's device, so that pointer must be set before the first notice
    // goes out. This is why the device is created first and initialised in separate steps, instead
    // of through start().
    const auto token = NotificationCenter::defaultCenter().addObserver(
        AudioDevice::kInputProblemChangedNotification,
        [&](const Notification&) { told.push_back(device->inputProblem()); });
    LogCapture log;
    device = std::make_unique<AudioDevice>();
    device->initAVAudioSession();
    EXPECT_FALSE(device->initAudioUnit(1));
    const Nanos lost = MainLoop::main().now();
    EXPECT_EQ(device->inputProblem(), Problem::NoSoundServer);
    EXPECT_EQ(told, std::vector<Problem>{Problem::NoSoundServer});
    // A rebuild writes this line once, which makes the number of lines the number of tries.
    const auto tries = [&] { return log.count("stopAudioSession"); };
    // The moments (seconds since the input was lost) of the tries over the next `seconds`.
    const auto triesOver = [&](double seconds) {
        std::vector<double> at;
        // The loop advances in steps of 0.05 seconds, so a try is dated at most one step late, and
        // two tries within one step would count as one.
        for (double t = 0; t < seconds; t += 0.05) {
            const auto before = tries();
            MainLoop::main().runForSeconds(0.05);
            if (tries() > before) at.push_back(nanosToSeconds(MainLoop::main().now() - lost));
        }
        return at;
    };
    // Differences are rounded to a tenth of a second, which removes the error of the steps: 1.45
    // or 1.5 measured both come out as 1.5.
    const auto gaps = [](const std::vector<double>& at) {
        std::vector<double> g;
        for (std::size_t i = 1; i < at.size(); ++i) g.push_back(std::round((at[i] - at[i - 1]) * 10) / 10);
        return g;
    };
    // With a pause of 1.5 seconds, 6.2 seconds hold four tries, near 1.5, 3.0, 4.5 and 6.0, and so
    // three gaps.
    EXPECT_EQ(gaps(triesOver(6.2)), (std::vector<double>{1.5, 1.5, 1.5}));
    // An interruption rebuilds at once; the tries go on at their pace, not twice as often.
    const auto before = tries();
    post(platform::audio::kInterruptionNotification);
    EXPECT_EQ(tries(), before + 1);
    // The interruption comes about 0.2 seconds after the last try. The old timer would fire 1.3
    // seconds from here, inside this window, so finding none shows that the wait began anew. The
    // next window, from 1.45 to 1.55 seconds, then holds exactly one try.
    EXPECT_EQ(triesOver(1.45).size(), 0u);
    EXPECT_EQ(triesOver(0.1).size(), 1u);
    // Missing for a while: the tries come less often.
    MainLoop::main().runForSeconds(AudioDevice::kQuickReconnectsFor);
    // Sixteen seconds are to hold three tries, five seconds apart, hence two gaps.
    EXPECT_EQ(gaps(triesOver(16)), (std::vector<double>{5.0, 5.0}));
    // An input that arrives is tried at once; a route change that brings none starts no try.
    Session::shared().setAvailableInputsForTesting(
        std::vector<Port>{{platform::audio::kPortUSBAudio, "USB mic"}});
    // The slow pace alone could make a try wait up to five seconds; one within 0.1 seconds comes
    // from the new input. The second route change finds the same list, brings nothing new and must
    // not start a try.
    post(platform::audio::kRouteChangeNotification);
    EXPECT_EQ(triesOver(0.1).size(), 1u);
    post(platform::audio::kRouteChangeNotification);
    EXPECT_EQ(triesOver(1).size(), 0u);
    Session::shared().setAvailableInputsForTesting(std::nullopt);
    EXPECT_FALSE(device->audioUnitIsStarted());
    // The problem has stayed the same through all the failed tries, and observers hear about
    // changes only.
    EXPECT_EQ(told.size(), 1u);  // nothing new to say

    // The driver's name is read again at each try, so changing it here is enough, and the next
    // slow try finds the dummy driver.
    setenv("SDL_AUDIODRIVER", "dummy", 1);  // an audio system appears
    MainLoop::main().runForSeconds(AudioDevice::kSlowReconnectSeconds);
    EXPECT_EQ(device->inputProblem(), Problem::None);
    EXPECT_TRUE(device->audioUnitIsStarted());
    EXPECT_EQ(told, (std::vector<Problem>{Problem::NoSoundServer, Problem::None}));
    EXPECT_EQ(log.count("audio: hearing "), 1u);
    // Three slow intervals without a try show that the chain has ended and is not merely waiting
    // for its next turn.
    EXPECT_EQ(triesOver(AudioDevice::kSlowReconnectSeconds * 3).size(), 0u);
    // The observer refers to local variables of this test, so it must be gone before they are.
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(AudioDeviceTest, PrintsStreamFormats) {
    device = std::make_unique<AudioDevice>();
    platform::audio::StreamFormat f;
    f.sampleRate = 44100;
    f.formatID = platform::audio::kFormatLinearPCM;
    f.formatFlags = 4;
    // Two channels of 16 bits make 4 bytes a frame, and with one frame to a packet both sizes are
    // the same.
    f.bytesPerPacket = f.bytesPerFrame = 4;
    f.framesPerPacket = 1;
    f.channelsPerFrame = 2;
    f.bitsPerChannel = 16;
    LogCapture log;
    device->printASBD(f, "output");
    // Whole lines are compared, padding included: the values stand right-aligned, and the format
    // is printed as its four letters instead of a number.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "  printASBD:  -------- output --------", "  Sample Rate:              44100",
                               "  Format ID:                 lpcm", "  Format Flags:                 4",
                               "  Bytes per Packet:             4", "  Frames per Packet:            1",
                               "  Bytes per Frame:              4", "  Channels per Frame:           2",
                               "  Bits per Channel:            16"}));
}

TEST_F(AudioDeviceTest, PlayerCallbackGetsTheFirstBuffer) {
    device = std::make_unique<AudioDevice>();
    // The callback captures nothing, so what it sees has to go into a static variable.
    static std::int32_t seenBytes = 0;
    device->setPlayerCallback([](std::int16_t*, std::int32_t bytes) -> std::int32_t {
        seenBytes = bytes;
        return 0;
    });
    std::int16_t data[64];
    // 64 samples of two bytes each make the 128 bytes that the callback must be told.
    platform::audio::AudioBuffer b{1, 128, data};
    EXPECT_EQ(device->samplesReady(nullptr, nullptr, 0, 64, &b), 0);
    EXPECT_EQ(seenBytes, 128);
}

// A recording in place of the microphone, paced by the virtual clock: the device hands it to the
// recorder callback buffer by buffer and the tuner reads its pitch.
Dudir* gTuner = nullptr;
// The callback has no argument for an object, so the tuner is reached through gTuner. That must be
// set before the callback is installed and stay valid until the unit has been released.
std::int32_t toTuner(std::int16_t* samples, std::int32_t bytes) {
    return gTuner->recordSamples(samples, bytes);
}

TEST_F(AudioDeviceTest, RecordingReplacesTheMicrophone) {
    DUDIR_NEED_PROGRAMS("sox");
    const fs::path wav = testsupport::tempDir() / "g3.wav";
    // Two channels at 48000 Hz differ from the device's rate of 44100 on purpose: a conversion
    // that kept the samples but not the rate would shift the pitch by more than a semitone.
    ASSERT_EQ(
        testsupport::runCommand("sox -n -r 48000 -c 2 -b 16 '" + wav.string() + "' synth 2.0 pluck 195.998"),
        0);
    // Must come before start(), which then finds the recording in place of the capture devices.
    ASSERT_TRUE(platform::audio::setInputFile(wav));
    Dudir tuner(Dudir::Options{false});
    gTuner = &tuner;
    start();
    device->setRecorderCallback(toTuner);
    MainLoop::main().runForSeconds(0.1);
    ASSERT_EQ(device->audioInputSources().size(), 1u);
    EXPECT_EQ(device->audioInputSources()[0].name, "g3.wav");
    EXPECT_EQ(device->audioInputSources()[0].type, platform::audio::kPortFile);
    // Together with the 0.1 seconds above, the tuner has heard half a second of the two-second
    // note before it is asked.
    MainLoop::main().runForSeconds(0.4);
    auto r = tunertest::measure(tuner);
    ASSERT_TRUE(r.valid) << r.decibels;
    // Half a cent at 196 Hz is about 0.06 Hz.
    EXPECT_LT(std::fabs(tunertest::cents(r.frequency, 195.998)), 0.5) << r.frequency;
    // The unit stops before the tuner goes out of scope, so no buffer can reach it through gTuner
    // afterwards.
    device->releaseAudioUnit();
    gTuner = nullptr;
}

// The tone through SDL's disk output driver, measured by sox.
struct SoxStat {
    // The zeros stay when sox fails or prints nothing, and the comparisons with real values then
    // fail.
    double frequency = 0, maximum = 0, rms = 0;
};
SoxStat soxStat(const fs::path& raw, const std::string& effects = "") {
    std::string out;
    // Raw samples carry no header, so rate, width, byte order and channels are all stated. One
    // channel is measured, and the extra effects run before stat. stat reports on error output,
    // hence the redirection.
    testsupport::runCommand("sox -t raw -r 44100 -e signed-integer -b 16 -c 2 -L '" + raw.string() +
                                "' -n remix 1 " + effects + " stat 2>&1",
                            &out);
    SoxStat s;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto value = [&](const char* key, double* v) {
            if (line.rfind(key, 0) == 0) *v = std::atof(line.substr(line.find(':') + 1).c_str());
        };
        value("Rough   frequency", &s.frequency);
        value("Maximum amplitude", &s.maximum);
        value("RMS     amplitude", &s.rms);
    }
    return s;
}

TEST_F(AudioDeviceTest, TonePlaysThroughTheDiskOutput) {
    DUDIR_NEED_PROGRAMS("sox");
    // The disk driver writes from a thread of its own at real speed, and a virtual clock would not
    // make it wait or hurry.
    MainLoop::main().setClock(std::make_shared<RealClock>());
    const fs::path dir = testsupport::tempDir();
    testsupport::writeFile(dir / "in.raw", std::string(44100 * 8, '\0'));
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", (dir / "in.raw").c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", (dir / "out.raw").c_str(), 1);
    start();
    auto fileSize = [&] { return fs::exists(dir / "out.raw") ? fs::file_size(dir / "out.raw") : 0; };
    auto waitBytes = [&](std::uintmax_t bytes) {
        // A stalled output ends the wait after 30 seconds, and the checks then fail instead of the
        // test hanging. The size returned can be larger than the one asked for, since the file
        // keeps growing.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fileSize() < bytes && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fileSize();
    };
    struct Take {
        int waveform;
        SoxStat stat;
    } takes[] = {{0, {}}, {3, {}}};
    for (auto& take : takes) {
        device->setWaveForm(take.waveform);
        device->playTone(440.0f);
        // A frame is two channels of two bytes, so 4 * 4096 bytes are 4096 frames, about 93
        // milliseconds. The half second after that is 88200 bytes.
        const auto from = waitBytes(fileSize() + 4 * 4096);  // past what was queued before the switch
        const auto to = waitBytes(from + 44100 * 4 / 2);     // half a second of tone
        device->stopTone();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string all = testsupport::readFile(dir / "out.raw");
        ASSERT_GE(all.size(), to);
        // Clearing the two lowest bits rounds down to a whole frame: 16386 becomes 16384. A cut
        // inside a frame would swap the channels or split a sample.
        const auto start = from & ~std::uintmax_t(3);
        testsupport::writeFile(dir / "take.raw", all.substr(start, (to - start) & ~std::uintmax_t(3)));
        // Peak and RMS are taken from the unfiltered sound, because a filter would change the
        // shape of a square. The frequency alone is then replaced by the filtered reading.
        take.stat = soxStat(dir / "take.raw");
        // sox's rough frequency follows the edges of a square; below 600 Hz only the fundamental is left.
        take.stat.frequency = soxStat(dir / "take.raw", "sinc -600").frequency;
    }
    EXPECT_NEAR(takes[0].stat.frequency, 440, 3);
    // Samples peak at 30000 and sox gives amplitudes as parts of 32768, so 0.9155 is expected.
    EXPECT_NEAR(takes[0].stat.maximum, 30000.0 / 32768.0, 0.0001);
    EXPECT_NEAR(takes[1].stat.frequency, 440, 3);
    EXPECT_NEAR(takes[1].stat.maximum, 30000.0 / 32768.0, 0.0001);
    EXPECT_NEAR(takes[1].stat.rms, 30000.0 / 32768.0, 0.0001);  // a square is as loud as its peak
}

}  // namespace

TEST_F(AudioDeviceTest, TheOutputIsOpenOnlyWhileTheTonePlays) {
    // The disk driver creates its file when the output opens and writes it while it is open.
    MainLoop::main().setClock(std::make_shared<RealClock>());
    const fs::path dir = testsupport::tempDir();
    testsupport::writeFile(dir / "in.raw", std::string(44100 * 8, '\0'));
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", (dir / "in.raw").c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", (dir / "out.raw").c_str(), 1);
    start();
    auto fileSize = [&] { return fs::exists(dir / "out.raw") ? fs::file_size(dir / "out.raw") : 0; };
    // Long enough for an output opened by the set-up to have created its file.
    MainLoop::main().runForSeconds(0.3);
    EXPECT_FALSE(fs::exists(dir / "out.raw")) << "the output opened with no tone to play";
    EXPECT_EQ(device->getCurrentRoute().outputs.size(), 1u);  // yet there is one to play into

    device->playTone(440.0f);
    // The loop has to keep running while the file grows, which is why this waits with runUntil()
    // and not by sleeping.
    EXPECT_TRUE(MainLoop::main().runUntil([&] { return fileSize() > 4 * 4096; }, secondsToNanos(30)));
    device->stopTone();
    device->playTone(330.0f);  // another pitch at once: the output stays open
    // Growth is measured from here, so the check needs new sound after the restart and cannot pass
    // on what the first tone wrote.
    const auto before = fileSize();
    EXPECT_TRUE(MainLoop::main().runUntil([&] { return fileSize() > before + 4 * 4096; }, secondsToNanos(30)));
    device->stopTone();
    // Closed a moment after: the file stops growing.
    auto settled = [&] {
        // The pause is 0.3 seconds longer than the time an output lingers, so one that is due to
        // close has closed when the size is read again. If the file grew meanwhile, runUntil()
        // makes another attempt with a fresh size.
        const auto size = fileSize();
        MainLoop::main().runForSeconds(platform::audio::IOUnit::kOutputLingerSeconds + 0.3);
        return fileSize() == size;
    };
    EXPECT_TRUE(MainLoop::main().runUntil(settled, secondsToNanos(30)));
}
