// The input source screen: the audio device's inputs in order with a checkmark on every one named
// in the current route, a tap making an input the preferred one (remembered as "preferredPort"),
// the reload 1.0 s after a route change (never after the screen is gone), rows beyond a list that
// shrank, and an empty list. Then on real capture devices: SDL's disk driver, and a private
// PulseAudio server with a pipe source and a "USB" microphone, each fed its own tone, so that a
// tap on each is heard as that tone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dudir/audio_device.h"
#include "platform/audio/audio_session.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/notification_center.h"
#include "settings/input_source_view_controller.h"
#include "settings/settings_screens.h"
#include "tests/settings/settings_fixture.h"

namespace fs = std::filesystem;
using platform::audio::Port;
using platform::audio::RouteDescription;
using platform::audio::Session;
using settingstest::SettingsTest;
using Accessory = ui::TableViewCellAccessoryType;

namespace {

// ---- what the tests share ----

std::vector<std::string> rowTexts(ui::TableView& t) {
    std::vector<std::string> out;
    for (int r = 0; r < t.numberOfRows(0); ++r) {
        t.scrollToRow({0, r}, ui::TableViewScrollPosition::None, false);
        t.layoutIfNeeded();
        auto* c = t.cellForRow({0, r});
        out.push_back(c ? c->textLabel().text() + (c->accessoryType() == Accessory::Checkmark ? " ✓" : "") : "?");
    }
    return out;
}

class InputSourceScreen : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        Session::shared().resetForTesting();
        settingsscreens::installSettingsScreens();
        setInputs({{platform::audio::kPortBuiltInMic, "Built-in Microphone"},
                   {platform::audio::kPortUSBAudio, "USB Audio CODEC"},
                   {platform::audio::kPortLineIn, "Line In"}});
        setRoute("USB Audio CODEC");
        device_ = std::make_unique<AudioDevice>();
        ASSERT_TRUE(device_->initAVAudioSession());
        settingsdata::setAudioDevice(device_.get());
        run(0.5);  // the activation's route change builds the device's list
    }
    void TearDown() override {
        for (auto d : {MoreViewController::Destination::Calibration, MoreViewController::Destination::Temperaments,
                       MoreViewController::Destination::InputSource})
            MoreViewController::setScreenFactory(d, nullptr);
        SettingsTest::TearDown();
        settingsdata::setAudioDevice(nullptr);
        device_.reset();
        Session::shared().resetForTesting();
    }
    void setInputs(std::vector<Port> ports) { Session::shared().setAvailableInputsForTesting(std::move(ports)); }
    void setRoute(const std::string& input) {
        RouteDescription route;
        route.inputs = {{platform::audio::kPortUSBAudio, input}};
        Session::shared().setCurrentRouteForTesting(route);
    }
    InputSourceViewController& open() {
        presentSettings();
        EXPECT_TRUE(tapRow(*more().tableView, {1, 0}));
        auto* screen = dynamic_cast<InputSourceViewController*>(top());
        EXPECT_NE(screen, nullptr) << (top() ? top()->className() : "nothing");
        return *screen;
    }
    std::unique_ptr<AudioDevice> device_;
};

}  // namespace

TEST_F(InputSourceScreen, ListsTheInputsAndChecksEveryOneNamedInTheRoute) {
    auto& s = open();
    EXPECT_EQ(s.title(), "Input Source");
    EXPECT_EQ(s.tableView->style(), ui::TableViewStyle::Grouped);
    // The footer says what the list is for, in words (never its key).
    ASSERT_TRUE(s.titleForFooter(*s.tableView, 0).has_value());
    EXPECT_NE(s.titleForFooter(*s.tableView, 0)->find("microphone"), std::string::npos);
    EXPECT_EQ(rowTexts(*s.tableView),
              (std::vector<std::string>{"Built-in Microphone", "USB Audio CODEC ✓", "Line In"}));
    // Two ports of the same name are both checked when that name is in the route.
    setInputs({{platform::audio::kPortUSBAudio, "USB Audio CODEC"}, {platform::audio::kPortUSBAudio, "USB Audio CODEC"},
               {platform::audio::kPortBuiltInMic, "Built-in Microphone"}});
    platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
    run(1.5);
    EXPECT_EQ(rowTexts(*s.tableView),
              (std::vector<std::string>{"USB Audio CODEC ✓", "USB Audio CODEC ✓", "Built-in Microphone"}));
    keepSnapshot("input-source-iphone.png");
}

TEST_F(InputSourceScreen, ATapMakesTheInputPreferredAndRemembersIt) {
    auto& s = open();
    ASSERT_TRUE(tapRow(*s.tableView, {0, 2}));
    EXPECT_EQ(top(), &s);
    EXPECT_EQ(platform::UserDefaults(platform::UserDefaults::standard().file()).stringForKey("preferredPort"),
              std::optional<std::string>("Line In"));
    ASSERT_TRUE(Session::shared().preferredInput().has_value());
    EXPECT_EQ(Session::shared().preferredInput()->name, "Line In");
    // The checkmark follows the route the session really has, not the wish.
    EXPECT_EQ(rowTexts(*s.tableView),
              (std::vector<std::string>{"Built-in Microphone", "USB Audio CODEC ✓", "Line In"}));
    // The input already in use, tapped again: set again, the checkmark stays.
    ASSERT_TRUE(tapRow(*s.tableView, {0, 1}));
    EXPECT_EQ(Session::shared().preferredInput()->name, "USB Audio CODEC");
    EXPECT_EQ(rowTexts(*s.tableView),
              (std::vector<std::string>{"Built-in Microphone", "USB Audio CODEC ✓", "Line In"}));
}

TEST_F(InputSourceScreen, ARouteChangeReloadsOneSecondLater) {
    auto& s = open();
    ASSERT_EQ(s.tableView->numberOfRows(0), 3);
    setInputs({{platform::audio::kPortBuiltInMic, "Built-in Microphone"}});
    setRoute("Built-in Microphone");
    platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
    run(0.9);
    EXPECT_EQ(s.tableView->numberOfRows(0), 3);  // not yet
    // A row beyond the list that shrank meanwhile: a bare cell, and a tap on it does nothing.
    auto bare = s.cellForRow(*s.tableView, {0, 2});
    EXPECT_EQ(bare->textLabel().text(), "");
    EXPECT_EQ(bare->accessoryType(), Accessory::None);
    s.didSelectRow(*s.tableView, {0, 2});
    EXPECT_FALSE(Session::shared().preferredInput().has_value());
    run(0.3);
    EXPECT_EQ(rowTexts(*s.tableView), (std::vector<std::string>{"Built-in Microphone ✓"}));

    // No inputs at all: only the footer.
    setInputs({});
    platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
    run(1.5);
    EXPECT_EQ(s.tableView->numberOfRows(0), 0);
    EXPECT_TRUE(s.titleForFooter(*s.tableView, 0).has_value());
}

TEST_F(InputSourceScreen, AReloadDueAfterTheScreenIsGoneDoesNothing) {
    {
        auto screen = ui::ViewController::create<InputSourceViewController>();
        screen->view();
        platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
        run(0.2);
    }
    run(2);  // the reload was due now; the screen is gone
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCount(platform::audio::kRouteChangeNotification),
              1u);  // the audio device's own only
}

// ---------------------------------------------------------------------------------------------
// Real capture devices

namespace {

// What the recorder callback hears, for the frequency of the latest second.
std::mutex gHeardMutex;
std::vector<std::int16_t> gHeard;

std::int32_t record(std::int16_t* samples, std::int32_t bytes) {
    std::lock_guard<std::mutex> lock(gHeardMutex);
    gHeard.insert(gHeard.end(), samples, samples + bytes / 2);
    if (gHeard.size() > 44100 * 4) gHeard.erase(gHeard.begin(), gHeard.end() - 44100 * 2);
    return 0;
}

// The frequency of the last half second heard (rising zero crossings), 0 when too little came.
double heardFrequency() {
    std::lock_guard<std::mutex> lock(gHeardMutex);
    const std::size_t n = 22050;
    if (gHeard.size() < n) return 0;
    const std::int16_t* s = gHeard.data() + gHeard.size() - n;
    int first = -1, last = -1, crossings = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
            ++crossings;
        }
    }
    if (crossings < 3) return 0;
    return (crossings - 1) * 44100.0 / (last - first);
}

void clearHeard() {
    std::lock_guard<std::mutex> lock(gHeardMutex);
    gHeard.clear();
}

// A sine as 16-bit mono PCM.
std::string sinePCM(double hz, double seconds) {
    std::string out;
    const auto n = static_cast<std::size_t>(seconds * 44100);
    out.resize(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 44100));
        std::memcpy(&out[i * 2], &v, 2);
    }
    return out;
}

// A hang guard: a loaded machine may take a while to stop the server.
void stop(pid_t& pid) { testsupport::endSpawned(pid, SIGTERM, 30); }

// Real audio on the real clock: the audio device started on whatever SDL driver the test chose,
// the input screen in a window.
class RealInputs : public testing::Test {
  protected:
    void SetUp() override {
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        loop.setClock(std::make_shared<platform::RealClock>());
        loop.bindToCurrentThread();
        device_ = std::make_unique<ui::ScopedDevice>(*ui::DeviceConfig::preset("iphone"));
        Session::shared().resetForTesting();
        clearHeard();
    }
    void TearDown() override {
        window_.reset();
        nav_.reset();
        if (audio_) audio_->stopAudioUnit();
        settingsdata::setAudioDevice(nullptr);
        audio_.reset();
        Session::shared().resetForTesting();
        platform::MainLoop::main().resetForTesting();
        device_.reset();
        unsetenv("SDL_DISKAUDIOFILEIN");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("PULSE_SERVER");
    }
    void startAudio() {
        audio_ = std::make_unique<AudioDevice>();
        settingsdata::setAudioDevice(audio_.get());
        ASSERT_TRUE(audio_->initAVAudioSession());
        ASSERT_TRUE(audio_->setRecorderCallback(&record));
        ASSERT_TRUE(audio_->initAudioUnit(1));
        ASSERT_TRUE(audio_->startAudioUnit());
    }
    // Runs the main loop until `done` holds (at most 30 s).
    template <class F>
    bool runUntil(F done) {
        for (int i = 0; i < 300; ++i) {
            if (done()) return true;
            platform::MainLoop::main().runForSeconds(0.1);
        }
        return done();
    }
    InputSourceViewController& show() {
        window_ = std::make_unique<ui::Window>();
        window_->makeKeyAndVisible();
        screen_ = ui::ViewController::create<InputSourceViewController>();
        nav_ = ui::ViewController::create<ui::NavigationController>(screen_);
        window_->setRootViewController(nav_);
        platform::MainLoop::main().runForSeconds(0.5);
        return *screen_;
    }
    bool tapRowNamed(const std::string& name) {
        auto& t = *screen_->tableView;
        for (int r = 0; r < t.numberOfRows(0); ++r) {
            auto* c = t.cellForRow({0, r});
            if (c && c->textLabel().text() == name) {
                ui::Rect rect = t.rectForRow({0, r});
                const bool hit = window_->tap(t.convertPointTo({rect.midX(), rect.midY()}, nullptr));
                platform::MainLoop::main().runForSeconds(0.2);
                return hit;
            }
        }
        return false;
    }
    // The frequency heard once fresh sound has come from the input now chosen.
    double hearFresh() {
        clearHeard();
        double hz = 0;
        runUntil([&] {
            hz = heardFrequency();
            return hz > 0;
        });
        return hz;
    }
    std::string checkedRow() {
        for (const auto& r : rowTexts(*screen_->tableView))
            if (r.size() > 4 && r.substr(r.size() - 4) == " ✓") return r.substr(0, r.size() - 4);
        return "";
    }

    std::unique_ptr<ui::ScopedDevice> device_;
    std::unique_ptr<AudioDevice> audio_;
    std::unique_ptr<ui::Window> window_;
    std::shared_ptr<InputSourceViewController> screen_;
    std::shared_ptr<ui::NavigationController> nav_;
};

}  // namespace

TEST_F(RealInputs, SDLDiskDriverInputIsListedChosenAndHeard) {
    const fs::path dir = testsupport::tempDir();
    testsupport::writeFile(dir / "in.raw", sinePCM(440, 20));
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", (dir / "in.raw").c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", (dir / "out.raw").c_str(), 1);
    startAudio();
    if (!runUntil([&] { return !audio_->audioInputSources().empty(); }))
        DUDIR_MISSING() << "this SDL lists no capture device for the disk driver";
    auto& s = show();
    const std::string name = audio_->audioInputSources().front().name;
    ASSERT_EQ(s.tableView->numberOfRows(0), static_cast<int>(audio_->audioInputSources().size()));
    // Capture opened on the default input before any choice: the list ticks the device that is.
    if (audio_->audioInputSources().size() == 1) {
        EXPECT_EQ(checkedRow(), name);
    }
    ASSERT_TRUE(tapRowNamed(name));
    EXPECT_EQ(platform::UserDefaults(platform::UserDefaults::standard().file()).stringForKey("preferredPort"),
              std::optional<std::string>(name));
    EXPECT_EQ(checkedRow(), name);
    EXPECT_NEAR(hearFresh(), 440, 5);
}

TEST_F(RealInputs, PulseAudioPipeSourceAndUSBMicrophoneEachBringTheirOwnTone) {
    DUDIR_NEED_PROGRAMS("pulseaudio", "pacat");
    const fs::path d = testsupport::tempDir() / "pa";
    fs::create_directories(d / "xdg");
    fs::create_directories(d / "home");
    chmod((d / "xdg").c_str(), 0700);
    const fs::path fifo = d / "mic.fifo";
    testsupport::writeFile(
        d / "pa.pa",
        "load-module module-native-protocol-unix auth-anonymous=1\n"
        "load-module module-null-sink sink_name=out rate=44100\n"
        "load-module module-pipe-source source_name=mic file=" + fifo.string() +
            " format=s16le rate=44100 channels=1\n"
            "load-module module-remap-source master=out.monitor source_name=usbmic "
            "source_properties=device.description=\"USB_Audio_Mic\"\n"
            "set-default-source usbmic\n");
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (d / "xdg").string(), "HOME=" + (d / "home").string()};
    pid_t server = testsupport::spawnLogged(
        {"pulseaudio", "-n", "-F", (d / "pa.pa").string(), "--exit-idle-time=-1", "--daemonize=no"}, env,
        d / "pa.log");
    pid_t player = -1;
    std::atomic<bool> feeding{true};
    std::thread feeder;
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{[&] {
        // Capture closes while both inputs still bring sound: SDL's capture thread waits for
        // data and would never end on a source that went silent.
        window_.reset();
        nav_.reset();
        screen_.reset();
        if (audio_) audio_->stopAudioUnit();
        audio_.reset();
        settingsdata::setAudioDevice(nullptr);
        Session::shared().resetForTesting();
        feeding = false;
        if (feeder.joinable()) feeder.join();
        stop(player);
        stop(server);
    }};
    const fs::path socket = d / "xdg" / "pulse" / "native";
    // The socket comes with the first module, the pipe with a later one: the server is ready once
    // both are there.
    for (int i = 0; i < 300 && server > 0 && !(fs::exists(socket) && fs::exists(fifo)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (server <= 0 || !fs::exists(socket) || !fs::exists(fifo))
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoSoundServer) << testsupport::readFile(d / "pa.log");
    setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

    // 330 Hz into the pipe source, paced like a microphone; 550 Hz played into the sink whose
    // monitor the "USB" microphone remaps.
    feeder = std::thread([&feeding, fifo] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        const std::string tone = sinePCM(330, 1);
        std::size_t at = 0;
        while (feeding) {
            const std::size_t chunk = 1024 * 2;
            std::string piece = tone.substr(at, chunk);
            if (piece.size() < chunk) piece += tone.substr(0, chunk - piece.size());
            at = (at + chunk) % tone.size();
            if (write(fd, piece.data(), piece.size()) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(23));
        }
        close(fd);
    });
    testsupport::writeFile(d / "usb.raw", sinePCM(550, 60));
    player = testsupport::spawnLogged({"pacat", "--playback", "--device=out", "--rate=44100", "--channels=1",
                                       "--format=s16le", "--raw", (d / "usb.raw").string()},
                                      {"PULSE_SERVER=unix:" + socket.string()}, d / "pacat.log");

    startAudio();
    std::string pipeName, usbName;
    const bool listed = runUntil([&] {
        for (const auto& p : audio_->audioInputSources()) {
            if (p.name.find("mic.fifo") != std::string::npos) pipeName = p.name;
            if (p.name == "USB_Audio_Mic") usbName = p.name;
        }
        return !pipeName.empty() && !usbName.empty();
    });
    ASSERT_TRUE(listed) << "inputs SDL lists: " << audio_->audioInputSources().size() << "\n"
                        << testsupport::readFile(d / "pa.log");
    for (const auto& p : audio_->audioInputSources()) {
        if (p.name == usbName) {
            EXPECT_EQ(p.type, platform::audio::kPortUSBAudio);
        }
    }

    auto& s = show();
    EXPECT_GE(s.tableView->numberOfRows(0), 2);
    // Nothing chosen yet: capture follows the server's default source, and the list opens with the
    // tick on it, as the tuner hears it.
    EXPECT_EQ(checkedRow(), usbName);
    EXPECT_NEAR(hearFresh(), 550, 6);
    ASSERT_TRUE(tapRowNamed(pipeName));
    EXPECT_EQ(checkedRow(), pipeName);
    EXPECT_NEAR(hearFresh(), 330, 6);
    ASSERT_TRUE(tapRowNamed(usbName));
    EXPECT_EQ(checkedRow(), usbName);
    EXPECT_EQ(platform::UserDefaults(platform::UserDefaults::standard().file()).stringForKey("preferredPort"),
              std::optional<std::string>(usbName));
    EXPECT_NEAR(hearFresh(), 550, 6);
    ASSERT_TRUE(tapRowNamed(pipeName));
    EXPECT_NEAR(hearFresh(), 330, 6);
}
