// The built application as a new user meets it, one home folder kept across starts: the first start
// shows the mode chooser, choosing Stage with a tone played in tunes it, the next start opens Stage
// at once; the same first start in a window of a virtual X server, with an X screenshot; and a start
// on a machine with neither display nor microphone, which says so and how to run instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/foundation/value.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

class FirstStart : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        AppRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        home_ = dir_ / "home";
    }
    // One start of the application in the test's folder, with the kept home folder; its output goes
    // to the log (and to `out` when given).
    int start(const std::string& args, const std::string& env = "SDL_AUDIODRIVER=dummy",
              std::string* out = nullptr) {
        std::string cmd = "cd '" + dir_.string() + "' && env " + env + " DUDIR_HOME='" + home_.string() +
                          "' '" + app_.string() + "' " + args + " 2>&1";
        std::string text;
        int rc = testsupport::runCommand(cmd, &text);
        std::ofstream(log_, std::ios::app) << "$ " << args << "\n" << text;
        if (out) *out = text;
        return rc;
    }
    fs::path tone() {
        fs::path wav = dir_ / "a440.wav";
        EXPECT_EQ(testsupport::runCommand("sox -n -r 44100 -c 1 -b 16 '" + wav.string() +
                                          "' synth 8 sine 440 vol 0.5"),
                  0);
        return wav;
    }
    fs::path home_;
};

TEST_F(FirstStart, ChooserThenStageTunesAndTheNextStartOpensStage) {
    DUDIR_NEED_PROGRAMS("sox");
    const fs::path wav = tone();

    // The first start: the chooser; Stage chosen, the tone shows as A4 at 440 Hz.
    ASSERT_EQ(
        start("--headless --device iphone --input '" + wav.string() +
              "' --script 'wait 0.5; dump chooser.json; snapshot chooser.png; tap-view nav.right; wait 0.8; "
              "dump chosen.json; tap-view mode.stage; wait 2.5; "
              "dump stage.json; snapshot stage.png'"),
        0)
        << testsupport::readFile(log_);
    Value chooser = dump("chooser.json");
    EXPECT_EQ(chooser["root"].text(), "ModeViewController");
    EXPECT_NE(view(chooser["views"], "mode.stage"), nullptr);
    EXPECT_NE(view(chooser["views"], "mode.easy"), nullptr);
    // Over it the instructions, which their Done closes.
    ASSERT_EQ(chooser["presented"].size(), 1u);
    EXPECT_EQ(chooser["presented"].at(0).text(), "NavigationController");
    EXPECT_EQ(text(chooser, "nav.title"), "Instructions");
    Value chosen = dump("chosen.json");
    EXPECT_EQ(chosen["root"].text(), "ModeViewController");
    EXPECT_EQ(chosen["presented"].size(), 0u);
    Value stage = dump("stage.json");
    EXPECT_EQ(stage["root"].text(), "StageModeViewController");
    EXPECT_EQ(text(stage, "stage.note"), "A4");
    EXPECT_EQ(text(stage, "stage.cents"), "0");
    EXPECT_EQ(text(stage, "stage.frequency"), "440.0");

    // The second start, same home: Stage at once, tuning.
    ASSERT_EQ(start("--headless --device iphone --input '" + wav.string() +
                    "' --script 'wait 0.2; dump opened.json; wait 2; dump second.json; snapshot second.png'"),
              0)
        << testsupport::readFile(log_);
    Value opened = dump("opened.json");
    EXPECT_EQ(opened["root"].text(), "StageModeViewController");
    EXPECT_EQ(opened["presented"].size(), 0u);
    Value second = dump("second.json");
    EXPECT_EQ(second["root"].text(), "StageModeViewController");
    EXPECT_EQ(text(second, "stage.note"), "A4");
    EXPECT_EQ(text(second, "stage.frequency"), "440.0");
    for (const char* png : {"chooser.png", "stage.png", "second.png"})
        EXPECT_GT(fs::file_size(dir_ / png), 1000u) << png;
}

TEST_F(FirstStart, WindowedFirstStartUnderAVirtualDisplayShowsTheChooser) {
    DUDIR_NEED_PROGRAMS("xvfb-run", "xwd");
    const fs::path png = dir_ / "window.png", json = dir_ / "window.json", xwd = dir_ / "window.xwd";
    const fs::path stageJson = dir_ / "window-stage.json";
    const bool withTone = testsupport::haveCheckProgram("sox");
    const std::string input = withTone ? " --input '" + tone().string() + "'" : std::string();
    // In a window the script runs in real time; the X screenshot is taken once the application's own
    // snapshot exists, while the chooser is still up; then Stage is chosen.
    std::string out;
    ASSERT_EQ(testsupport::runWindowedWithScreenshot(
                  dir_,
                  "env DUDIR_HOME='" + home_.string() + "' SDL_AUDIODRIVER=dummy '" + app_.string() + "'" +
                      input + " --device ipad --script 'wait 0.8; snapshot " + png.string() + "; dump " +
                      json.string() + "; tap-view nav.right; wait 0.8; tap-view mode.stage; wait 2.5; dump " +
                      stageJson.string() + "'",
                  json, xwd, 600, &out),
              0)
        << out;
    Value d = dump("window.json");
    EXPECT_EQ(d["root"].text(), "ModeViewController");
    EXPECT_EQ(d["device"].text(), "ipad");
    EXPECT_NE(view(d["views"], "mode.stage"), nullptr);
    EXPECT_EQ(text(d, "nav.title"), "Instructions");
    // The X window dump has the window's size (width and height at bytes 16 and 20, big-endian).
    std::string x = testsupport::readFile(xwd);
    ASSERT_GT(x.size(), 100u);
    auto be32 = [&](std::size_t off) {
        const auto* p = reinterpret_cast<const unsigned char*>(x.data()) + off;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 768u);
    EXPECT_GT(fs::file_size(png), 1000u);
    // Stage chosen in the window tunes the tone.
    Value stage = dump("window-stage.json");
    EXPECT_EQ(stage["root"].text(), "StageModeViewController");
    if (withTone) {
        EXPECT_EQ(text(stage, "stage.note"), "A4");
    }
}

TEST_F(FirstStart, NoDisplayAndNoMicrophoneAreSaidClearly) {
    std::string out;
    const std::string bare = "-u DISPLAY -u WAYLAND_DISPLAY SDL_AUDIODRIVER=nosuchdriver";
    EXPECT_EQ(start("", bare, &out), 1) << out;
    EXPECT_NE(out.find("there is no display to open the tuner's window on"), std::string::npos) << out;
    EXPECT_NE(out.find("no microphone or other audio input was found"), std::string::npos) << out;
    EXPECT_NE(out.find("./run --headless --input note.wav --script"), std::string::npos) << out;
    // Nothing was started: no home folder was made.
    EXPECT_FALSE(fs::exists(home_));
    // A display that is named but does not open is no display either.
    EXPECT_EQ(start("", "-u WAYLAND_DISPLAY DISPLAY=:97531 SDL_AUDIODRIVER=dummy", &out), 1) << out;
    EXPECT_NE(out.find("there is no display to open the tuner's window on (DISPLAY is \":97531\", but it "
                       "cannot be opened"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("no microphone"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(home_));

    // A script, a snapshot or a timed run without --headless is a windowed run: with no display it
    // says so in the same words and stops, having made nothing.
    for (const char* args : {"--script 'wait 1; snapshot s.png'", "--snapshot w.png", "--run 1"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(start(args, "-u DISPLAY -u WAYLAND_DISPLAY SDL_AUDIODRIVER=dummy", &out), 1) << out;
        EXPECT_NE(out.find("there is no display to open the tuner's window on"), std::string::npos) << out;
        EXPECT_NE(out.find("run it headless"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(home_));
        EXPECT_FALSE(fs::exists(dir_ / "s.png"));
        EXPECT_FALSE(fs::exists(dir_ / "w.png"));
    }

    // Headless with a recording, on the same machine, runs and says nothing of a microphone.
    if (!testsupport::haveCheckProgram("sox")) return;
    const fs::path wav = tone();
    EXPECT_EQ(start("--headless --input '" + wav.string() + "' --script 'wait 1; dump run.json'", bare, &out),
              0)
        << out;
    EXPECT_EQ(out.find("no microphone"), std::string::npos) << out;
    EXPECT_EQ(dump("run.json")["root"].text(), "ModeViewController");
}

// The README's way to send nothing (the three services pointed at an address that answers
// nothing) keeps the terminal quiet: each start's usage batch, tried at the next start and not
// received, is kept for later, which is nothing a person needs to hear.
TEST_F(FirstStart, TheReadmesSendNothingSetUpPrintsNothing) {
    DUDIR_NEED_PROGRAMS("sox");
    const fs::path wav = tone();
    const std::string nothing =
        "SDL_AUDIODRIVER=dummy DUDIR_TELEMETRY_URL=http://127.0.0.1:9/ DUDIR_SERVICE_URL=http://127.0.0.1:9/ "
        "DUDIR_STORE_LOOKUP_URL=http://127.0.0.1:9/";
    for (int run = 1; run <= 3; ++run) {
        std::string out;
        EXPECT_EQ(start("--headless --input '" + wav.string() + "' --run 3", nothing, &out), 0) << out;
        EXPECT_EQ(out, "") << "start " << run;
    }
    // Nothing was lost either: each start's batch is still waiting.
    std::size_t batches = 0;
    for (const auto& e :
         fs::directory_iterator(home_ / "Library/Application Support/net.redodoviz.DodaruVAR/Telemetry"))
        batches += e.is_regular_file();
    EXPECT_EQ(batches, 3u);
}

}  // namespace
