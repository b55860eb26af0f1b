// The built application, headless, looked at as a musician would: on every tuner screen and device
// class the input-gain toggle's drawn pixels cover no other control, arrow, readout or staff, and a
// tap on the drawn toggle switches the gain while a tap beside it reaches what lies beneath; the
// reference-pitch screen's volume slider changes the level of the tone that reaches the output
// (SDL's disk driver, measured with sox).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

struct Box {
    double x, y, w, h;
    std::string name;
    bool contains(double px, double py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

class TunerLook : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        DUDIR_NEED_PROGRAMS("sox", "sqlcipher");
        AppRunTest::SetUp();
    }

    int run(const fs::path& home, const std::string& device, const fs::path& input, const std::string& script,
            const std::string& env = {}) {
        const std::string cmd = "cd '" + dir_.string() + "' && DUDIR_HOME='" + home.string() + "' " + env +
                                " '" + app_.string() + "' --headless --device " + device + " --input '" +
                                input.string() + "' --script '" + script + "' >>'" + log_.string() + "' 2>&1";
        return testsupport::runCommand(cmd);
    }

    // Sets the saved choices in the catalogue of a home folder, with the sqlcipher shell.
    void choose(const fs::path& home, const std::string& assignments) {
        const fs::path db = home / "Library" / "PrivateDocs" / "shader.o";
        ASSERT_TRUE(fs::exists(db)) << testsupport::readFile(log_);
        ASSERT_EQ(testsupport::runCommand("sqlcipher '" + db.string() +
                                          "' \"PRAGMA key='memfill.q'; UPDATE UserChoices SET " +
                                          assignments + ";\" >/dev/null"),
                  0);
    }

    // Every visible view of a dump that the toggle must leave uncovered, in window points: controls,
    // arrows, texts and the staff. Views inside a hidden or transparent view are not seen.
    static void collect(const Value& v, double ox, double oy, std::vector<Box>& out) {
        if (v["hidden"].asBool() || v["alpha"].asDouble() < 0.01) return;
        const auto& f = v["frame"].array();
        if (f.size() != 4) return;
        const double x = ox + f[0].asDouble(), y = oy + f[1].asDouble();
        const std::string cls = v["class"].text(), name = v["name"].text();
        const bool control = cls == "Button" || cls == "Stepper" || cls == "Slider" || cls == "Switch" ||
                             cls == "SegmentedControl";
        const bool arrow = cls == "ImageView" && name.find("rrow") != std::string::npos;
        const bool readout = cls == "Label" && !v["text"].text().empty();
        const bool staff = cls == "NotationView";
        if (name != "gain" && (control || arrow || readout || staff))
            out.push_back({x, y, f[2].asDouble(), f[3].asDouble(), name.empty() ? cls : name});
        for (const auto& s : v["subviews"].array()) collect(s, x, y, out);
    }

    // Fails naming each view the toggle's drawn pixels fall on; answers the drawn pixels' count.
    int checkGain(const std::string& dumpName) {
        Value d = dump(dumpName);
        const Value* gain = view(d["views"], "gain");
        if (!gain) {
            ADD_FAILURE() << dumpName << ": no input-gain toggle";
            return 0;
        }
        const auto& f = (*gain)["frame"].array();
        auto picture = ui::Image::fromFile(testsupport::bundleDir() / ((*gain)["image"].text() + ".png"));
        if (!picture) {
            ADD_FAILURE() << dumpName << ": no picture " << (*gain)["image"].text();
            return 0;
        }
        std::vector<Box> others;
        collect(d["views"], 0, 0, others);
        const double gx = f[0].asDouble(), gy = f[1].asDouble();
        const double kx = f[2].asDouble() / picture->pixelWidth(),
                     ky = f[3].asDouble() / picture->pixelHeight();
        int drawn = 0;
        std::vector<std::string> covered;
        for (int py = 0; py < picture->pixelHeight(); ++py)
            for (int px = 0; px < picture->pixelWidth(); ++px) {
                if (picture->pixel(px, py).a < 0.05) continue;
                ++drawn;
                const double x = gx + (px + 0.5) * kx, y = gy + (py + 0.5) * ky;
                for (const auto& b : others)
                    if (b.contains(x, y) &&
                        std::find(covered.begin(), covered.end(), b.name) == covered.end())
                        covered.push_back(b.name);
            }
        for (const auto& name : covered)
            ADD_FAILURE() << dumpName << ": the input-gain toggle covers " << name;
        return drawn;
    }

    void everyTunerScreen(const std::string& device) {
        const fs::path tone = recording("a", {"20 sine 446 vol 0.5"});
        const fs::path home = dir_ / ("home-" + device);
        const std::string p = device + "-";
        ASSERT_EQ(
            run(home, device, tone,
                "wait 0.3; tap-view nav.right; wait 0.8; tap-view mode.advanced; wait 1.5; dump " + p +
                    "advanced.json; tap-view toolbar.mode; wait 0.8; tap-view mode.stage; wait 1.5; dump " +
                    p +
                    "stage.json; tap-view toolbar.mode; wait 0.8; tap-view mode.stagebright; wait 1.5; "
                    "dump " +
                    p + "bright.json; tap-view toolbar.mode; wait 0.8; tap-view mode.easy; wait 1.5; dump " +
                    p + "chromatic.json"),
            0)
            << testsupport::readFile(log_);
        choose(home, "TuningID=3");
        ASSERT_EQ(run(home, device, tone, "wait 1.5; dump " + p + "guitar.json"), 0)
            << testsupport::readFile(log_);
        choose(home, "TuningID=115");
        ASSERT_EQ(run(home, device, tone, "wait 1.5; dump " + p + "wind.json"), 0)
            << testsupport::readFile(log_);
        for (const char* screen : {"advanced", "stage", "bright", "chromatic", "guitar", "wind"}) {
            const std::string name = p + screen + ".json";
            EXPECT_GT(checkGain(name), 50) << name << ": the toggle must be drawn somewhere";
        }
        // The bright Stage look has its own toggle picture.
        EXPECT_EQ(
            (*view(dump(p + "bright.json")["views"], "gain"))["image"].text().find("InputGainButton_bright"),
            0u);
        EXPECT_EQ(
            (*view(dump(p + "stage.json")["views"], "gain"))["image"].text().find("InputGainButton_bright"),
            std::string::npos);
    }
};

TEST_F(TunerLook, GainToggleCoversNothingOnIPad) {
    everyTunerScreen("ipad");
}
TEST_F(TunerLook, GainToggleCoversNothingOnIPhone) {
    everyTunerScreen("iphone");
}
TEST_F(TunerLook, GainToggleCoversNothingOnIPhone35) {
    everyTunerScreen("iphone35");
}

// On the iPhone Easy screen the toggle's frame (248, 60, 100, 100) reaches over the bottom of the
// "more" button (263, 27, 50, 50): a tap on the drawn pill switches the gain on and, again, off; a
// tap on the bottom of the "more" button inside the toggle's frame is not the toggle's.
TEST_F(TunerLook, OnlyTheDrawnToggleTakesTaps) {
    const fs::path tone = recording("a", {"10 sine 440 vol 0.5"});
    const fs::path home = dir_ / "home";
    ASSERT_EQ(run(home, "iphone", tone, "wait 0.3; tap-view nav.right; wait 0.8; tap-view mode.easy; wait 1"),
              0)
        << testsupport::readFile(log_);
    ASSERT_EQ(
        run(home, "iphone", tone,
            "wait 1; tap 276,89; wait 0.2; dump on.json; tap 276,89; wait 0.2; dump off.json; tap 290,70; "
            "wait 0.2; dump beside.json"),
        0)
        << testsupport::readFile(log_);
    struct Case {
        const char* dump;
        bool selected;
    } cases[] = {{"on.json", true}, {"off.json", false}, {"beside.json", false}};
    for (const auto& c : cases) {
        Value d = dump(c.dump);
        const Value* gain = view(d["views"], "gain");
        ASSERT_NE(gain, nullptr) << c.dump;
        EXPECT_EQ((*gain)["image"].text(), c.selected ? "InputGainButton_ON" : "InputGainButton") << c.dump;
    }
}

// The tone of the reference-pitch screen, recorded by SDL's disk driver: full volume, then the
// slider tapped a quarter of the way along its thumb's travel. The level falls to a quarter (-12 dB).
TEST_F(TunerLook, VolumeSliderSetsTheOutputLevel) {
    const fs::path silent = recording("silent", {"3 sine 440 vol 0"});
    struct Case {
        const char* name;
        const char* slider;  // script steps before the sound is switched on
    } cases[] = {{"full", ""}, {"quarter", "tap 75,136; wait 0.1; dump quarter.json; "}};
    double peaks[2] = {0, 0};
    int i = 0;
    for (auto& c : cases) {
        const fs::path raw = dir_ / (std::string(c.name) + ".raw");
        const fs::path home = dir_ / (std::string("home-") + c.name);
        // The script's waits are virtual time, while the disk driver writes on its own thread in
        // real time: on a loaded machine a run can end before the tone reached the file. Such a run
        // (no tone in its recording) is made again, three tries at most.
        double peak = 0;
        for (int attempt = 0; attempt < 3 && peak == 0; ++attempt) {
            fs::remove_all(home);
            fs::remove(raw);
            // iPhone: the slider (20, 126, 200, 20), whose 20-point knob's middle runs from x 30 to
            // 210; the sound switch at (95, 80).
            ASSERT_EQ(run(home, "iphone", silent,
                          "wait 0.3; tap-view nav.right; wait 0.8; tap-view mode.stage; wait 0.8; tap-view "
                          "toolbar.pitches; wait 0.8; " +
                              std::string(c.slider) + "tap 95,80; wait 1.2",
                          "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + raw.string() + "' SDL_DISKAUDIODELAY=0"),
                      0)
                << testsupport::readFile(log_);
            ASSERT_TRUE(fs::exists(raw));
            const fs::path wav = dir_ / (std::string(c.name) + ".wav");
            ASSERT_EQ(testsupport::runCommand("sox -t raw -r 44100 -e signed -b 16 -c 2 '" + raw.string() +
                                              "' -c 1 '" + wav.string() +
                                              "' remix 1 silence 1 0.005 0.2% trim 0.1 0.5"),
                      0);
            std::string stat;
            testsupport::runCommand("sox '" + wav.string() + "' -n stat 2>&1", &stat);
            const auto at = stat.find("Maximum amplitude:");
            ASSERT_NE(at, std::string::npos) << stat;
            peak = std::atof(stat.c_str() + at + 18);
        }
        peaks[i++] = peak;
    }
    Value d = dump("quarter.json");
    const Value* slider = view(d["views"], "pitches.volume");
    ASSERT_NE(slider, nullptr);
    EXPECT_NEAR((*slider)["value"].asDouble(), 0.25, 0.02);
    ASSERT_GT(peaks[0], 0.05) << "no tone at full volume";
    EXPECT_NEAR(peaks[1] / peaks[0], 0.25, 0.03) << peaks[0] << " " << peaks[1];
}

}  // namespace

namespace {

// In a real window (a virtual X server), the mouse wheel turned over the first start's instructions
// scrolls them: four notches down move the text 160 points. Skipped without xvfb-run or xdotool.
TEST(WindowedWheel, WheelScrollsTheInstructions) {
    const fs::path app = testsupport::builtApp();
    if (!fs::exists(app)) DUDIR_MISSING() << "no built application";
    DUDIR_NEED_PROGRAMS("xvfb-run", "xdotool");
    const fs::path dir = testsupport::tempDir();
    const fs::path ready = dir / "ready.json", after = dir / "after.json", sh = dir / "wheel.sh";
    // The application dumps once its window shows, then waits (in real time) while the wheel turns;
    // the wheel turns once the first dump is there, over the middle of the window.
    std::ofstream(sh)
        << "DUDIR_HOME='" << (dir / "home").string() << "' SDL_AUDIODRIVER=dummy '" << app.string()
        << "' --device ipad --script 'wait 0.5; dump " << ready.string() << "; wait 5; dump "
        << after.string() << "' &\n"
        << "app=$!\n"
        << "for i in $(seq 600); do [ -s '" << ready.string() << "' ] && break; sleep 0.05; done\n"
        << "w=$(xdotool search --sync --name Dudir | head -1)\n"
        << "xdotool mousemove --window \"$w\" 512 400 && sleep 0.2 && xdotool click --repeat 4 --delay 50 5\n"
        << "wheel=$?\n"
        << "wait $app; code=$?\n"
        << "echo \"xdotool $wheel, application $code\"\n"
        << "[ $wheel -eq 0 ] && [ $code -eq 0 ]\n";
    std::string out;
    ASSERT_EQ(testsupport::runCommand("xvfb-run -a -s '-screen 0 1280x1024x24' sh '" + sh.string() + "' 2>&1",
                                      &out),
              0)
        << out;
    auto offset = [](const fs::path& dumpFile) {
        auto d = platform::jsonParse(testsupport::readFile(dumpFile));
        if (!d) return -1.0;
        std::function<const Value*(const Value&)> find = [&](const Value& v) -> const Value* {
            if (v["name"].text() == "instructions.scroll") return &v;
            for (const auto& s : v["subviews"].array())
                if (const Value* f = find(s)) return f;
            return nullptr;
        };
        const Value* scroll = find((*d)["views"]);
        return scroll ? (*scroll)["contentOffset"].array()[1].asDouble() : -1.0;
    };
    EXPECT_EQ(offset(ready), 0.0) << testsupport::readFile(ready);
    EXPECT_EQ(offset(after), 160.0) << out;
}

}  // namespace
