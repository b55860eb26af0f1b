// The built application in a window of a virtual X server (its script's waits take real time), on
// the Stage screen, while its private PulseAudio server is missing, has no microphone, or ends and
// starts again: the screen says why nothing is heard ("No sound server", "No microphone") and reads
// the note again, without a restart, once a server with a microphone is there. The terminal says so
// in a line each time and keeps the developer's lines (the interruption, the session's stop, every
// failed try, ALSA's complaints) to itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/audio/pulse_server.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

class Hearing : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        AppRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        DUDIR_NEED_PROGRAMS("xvfb-run", "pulseaudio", "pacat", "pactl");
    }
    void TearDown() override { testsupport::endSpawned(app); }

    // Starts the application on the Stage screen of a fresh home, in a window, with the server's
    // address; its script dumps the view tree three times, `kBetweenDumps` apart.
    void startApp() {
        const std::string wait = "; wait " + std::to_string(kBetweenDumps) + "; ";
        const std::string script = "wait 0.5; tap-view nav.right; wait 0.8; tap-view mode.stage; wait 3; dump " +
                                   dumpPath(1).string() + wait + "dump " + dumpPath(2).string() + wait + "dump " +
                                   dumpPath(3).string();
        app = testsupport::spawnLogged(
            {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", app_.string(), "--device", "iphone", "--script", script},
            {"DUDIR_HOME=" + (dir_ / "home").string(), "PULSE_SERVER=" + server.address(),
             "SDL_AUDIODRIVER=pulseaudio", "DUDIR_SERVICE_URL=http://127.0.0.1:9/",
             "DUDIR_TELEMETRY_URL=http://127.0.0.1:9/", "DUDIR_STORE_LOOKUP_URL=http://127.0.0.1:9/"},
            log_);
        ASSERT_GT(app, 0);
    }
    fs::path dumpPath(int n) const { return dir_ / ("d" + std::to_string(n) + ".json"); }
    // Waits for the application's n-th dump (the limit guards against a hang only), then reads it.
    Value dumpWhenWritten(int n) {
        for (int i = 0; i < 1200 && !fs::exists(dumpPath(n)) && waitpid(app, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // written whole
        auto v = platform::jsonParse(testsupport::readFile(dumpPath(n)));
        EXPECT_TRUE(v.has_value()) << "dump " << n << "\n" << testsupport::readFile(log_);
        return v ? *v : Value();
    }
    static std::size_t countOf(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }
    // The message shown, "" when none.
    static std::string message(const Value& d) {
        const Value* v = view(d["views"], "tuner.inputMessage");
        return v && !(*v)["hidden"].asBool() ? (*v)["text"].text() : "";
    }

    static constexpr int kBetweenDumps = 12;  // seconds: a server's start and a try to hear, many times over
    pulsetest::PulseServer server;
    pid_t app = -1;
};

}  // namespace

TEST_F(Hearing, TheStageScreenSaysWhyNothingIsHeardAndReadsTheNoteOnceAMicrophoneIsThere) {
    struct Step {
        std::string message;              // what the screen says in this dump ("" for none)
        std::string note;                 // the note it shows
        std::function<void()> afterwards;  // what happens to the server before the next dump
    };
    std::string why;
    const auto start = [&] {
        ASSERT_TRUE(server.start(&why)) << why;
        server.play("a", 440);  // Mic_A, the default source, hears sink a
    };
    const struct Case {
        const char* what;
        std::function<void()> before;  // the server as the application starts
        std::vector<Step> steps;
        const char* lost;  // the terminal's line for what was missing
    } cases[] = {
        {"no sound server, then one starts", [] {}, {{"No sound server", "", start}, {"", "A4", {}}},
         "audio: no sound server answers"},
        {"a server without a microphone, then one is added",
         [&] {
             start();
             for (const char* s : {"mica", "usbmic", "usbmic2"}) ASSERT_TRUE(server.unloadSource(s)) << s;
         },
         {{"No microphone", "",
           [&] {
               ASSERT_EQ(server.pactl("load-module module-remap-source master=a.monitor source_name=mica "
                                      "source_properties=device.description=Mic_A"),
                         0);
           }},
          {"", "A4", {}}},
         "audio: no microphone"},
        {"the server is killed and started again", start,
         {{"", "A4", [&] { server.killHard(); }}, {"No sound server", "", start}, {"", "A4", {}}},
         "audio: no sound server answers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "home");
        fs::remove(log_);
        for (int n = 1; n <= 3; ++n) fs::remove(dumpPath(n));
        server.stop();
        c.before();
        if (HasFatalFailure()) return;
        startApp();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const Value d = dumpWhenWritten(static_cast<int>(i + 1));
            EXPECT_EQ(message(d), step.message) << "dump " << i + 1;
            EXPECT_EQ(text(d, "stage.note"), step.note) << "dump " << i + 1;
            if (step.afterwards) step.afterwards();
            if (HasFatalFailure()) return;
        }
        int status = 0;
        ASSERT_EQ(waitpid(app, &status, 0), app);
        app = -1;
        const std::string terminal = testsupport::readFile(log_);
        EXPECT_EQ(countOf(terminal, c.lost), 1u) << terminal;
        EXPECT_EQ(countOf(terminal, "audio: hearing "), 1u) << terminal;
        // One failed step, said twice (through the tuner's log and the system log), however many
        // tries followed.
        EXPECT_LE(countOf(terminal, "/AudioDevice:"), 2u) << terminal;
        for (const char* developer : {"Interruption happened", "stopAudioSession", "ALSA lib", "Port set to",
                                      "audio: no audio system"})
            EXPECT_EQ(terminal.find(developer), std::string::npos) << developer << "\n" << terminal;
    }
}
