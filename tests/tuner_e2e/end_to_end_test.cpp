// The built application, headless, with the real tuning core: the Stage screen shows what a
// recording played into it is, and the reference-pitch screen's A4 comes out at 440 Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/foundation/value.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

class EndToEnd : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        DUDIR_NEED_PROGRAMS("sox");
        AppRunTest::SetUp();
    }
    // Runs the application headless on the iPhone preset; the home folder is fresh for each run.
    int run(const fs::path& input, const std::string& script, const std::string& env = {}) {
        return runHeadless(dir_ / ("home" + std::to_string(++runs_)), input, script, env);
    }
    int runs_ = 0;
};

// The first launch shows the instructions over the mode chooser: their Done, then the choice.
const char* kToStage = "wait 0.3; tap-view nav.right; wait 0.8; tap-view mode.stage; wait 0.8";

}  // namespace

TEST_F(EndToEnd, StageScreenShowsTheNotePlayedIntoIt) {
    struct Case {
        const char* synth;
        const char* note;
        const char* cents;
        const char* freq;
        bool sharpRed;
    } cases[] = {
        {"6 sine 440 vol 0.5", "A4", "0", "440.0", false},
        // 445.38 Hz is 21.0 cents sharp, far from a rounding edge. 446 Hz is 23.45 cents sharp, 0.05
        // cents from the edge between +23 and +24, which the estimate's last hundredth of a hertz decides.
        {"6 sine 445.38 vol 0.5", "A4", "+21", "445.4", true},
        {"6 sine 446 vol 0.5", "A4", "", "446.0", true},
        {"6 sine 329.63 vol 0.5", "E4", "0", "329.6", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string name = "stage" + std::to_string(i++);
        fs::path in = recording(name, {c.synth});
        ASSERT_EQ(
            run(in, std::string(kToStage) + "; wait 1.5; dump " + name + ".json; snapshot " + name + ".png"),
            0)
            << testsupport::readFile(dir_ / "log.txt");
        Value d = dump(name + ".json");
        EXPECT_EQ(d["root"].text(), "StageModeViewController");
        EXPECT_EQ(text(d, "stage.note"), c.note) << c.synth;
        if (*c.cents) {
            EXPECT_EQ(text(d, "stage.cents"), c.cents) << c.synth;
        } else {
            EXPECT_TRUE(text(d, "stage.cents") == "+23" || text(d, "stage.cents") == "+24")
                << text(d, "stage.cents");
        }
        EXPECT_EQ(text(d, "stage.frequency"), c.freq) << c.synth;
        EXPECT_TRUE(fs::file_size(dir_ / (name + ".png")) > 1000);
        const Value* sharp = view(d["views"], "stage.arrow.sharp");
        const Value* flat = view(d["views"], "stage.arrow.flat");
        ASSERT_NE(sharp, nullptr) << c.synth;
        EXPECT_EQ((*sharp)["image"].text(), c.sharpRed ? "StageArrow_red" : "StageArrow_green") << c.synth;
        EXPECT_EQ(flat != nullptr, !c.sharpRed) << c.synth;
        const Value* needle = view(d["views"], "stage.needle");
        ASSERT_NE(needle, nullptr);
        EXPECT_EQ((*needle)["alpha"].asDouble(), 1.0);
        if (c.sharpRed) {
            // Turned clockwise, towards sharp: 0.8 degree per cent.
            const double degrees = (*needle)["angle"].asDouble() * 180 / M_PI;
            EXPECT_GT(degrees, 16.0) << c.synth;
            EXPECT_LT(degrees, 20.0) << c.synth;
        }
    }
}

TEST_F(EndToEnd, SilenceClearsTheReadoutAndFadesTheNeedle) {
    fs::path in = recording("quiet", {"2.5 sine 440 vol 0.5", "4 sine 440 vol 0"});
    ASSERT_EQ(run(in, std::string(kToStage) +
                          "; wait 1.2; dump tone.json; wait 4; dump quiet.json; snapshot quiet.png"),
              0)
        << testsupport::readFile(dir_ / "log.txt");
    Value tone = dump("tone.json");
    EXPECT_EQ(text(tone, "stage.note"), "A4");
    Value quiet = dump("quiet.json");
    EXPECT_EQ(text(quiet, "stage.note"), "");
    EXPECT_EQ(text(quiet, "stage.cents"), "");
    EXPECT_EQ(text(quiet, "stage.frequency"), "");
    EXPECT_EQ(text(quiet, "stage.calibration"), "440.000");
    EXPECT_EQ(view(quiet["views"], "stage.arrow.sharp"), nullptr);
    EXPECT_EQ(view(quiet["views"], "stage.arrow.flat"), nullptr);
    EXPECT_NEAR((*view(quiet["views"], "stage.needle"))["alpha"].asDouble(), 0.3, 1e-9);
}

TEST_F(EndToEnd, ReferencePitchA4SineMeasures440Hz) {
    fs::path in = recording("silent", {"2 sine 440 vol 0"});
    fs::path raw = dir_ / "out.raw";
    fs::path tone = dir_ / "tone.wav";
    fs::path pcm = dir_ / "tone.s16";
    // The script's waits are virtual time, while the disk driver writes on its own thread in real
    // time: on a loaded machine a run can end before a whole second of the tone reached the file.
    // Such a run is made again, three tries at most.
    std::vector<std::int16_t> s;
    for (int attempt = 0; attempt < 3 && s.size() <= 40000u; ++attempt) {
        fs::remove(raw);
        // The wave control's first segment (sine) and the sound switch, at their iPhone places.
        ASSERT_EQ(
            run(in,
                std::string(kToStage) +
                    "; tap-view toolbar.pitches; wait 0.8; tap 362.5,136; tap 95,80; dump pitches.json; wait 1; "
                    "snapshot pitches.png",
                "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + raw.string() + " SDL_DISKAUDIODELAY=0"),
            0)
            << testsupport::readFile(dir_ / "log.txt");
        Value d = dump("pitches.json");
        EXPECT_EQ(d["root"].text(), "PitchesViewController");
        ASSERT_TRUE(fs::exists(raw));
        // The left channel from the first sound on, one second of it.
        ASSERT_EQ(testsupport::runCommand("sox -t raw -r 44100 -e signed -b 16 -c 2 " + raw.string() + " -c 1 " +
                                          tone.string() + " remix 1 silence 1 0.005 0.5% trim 0 1"),
                  0);
        ASSERT_EQ(testsupport::runCommand("sox " + tone.string() + " -t raw -e signed -b 16 " + pcm.string()), 0);
        std::string bytes = testsupport::readFile(pcm);
        s.assign(bytes.size() / 2, 0);
        std::memcpy(s.data(), bytes.data(), s.size() * 2);
    }
    ASSERT_GT(s.size(), 40000u);
    std::string stat;
    testsupport::runCommand("sox " + tone.string() + " -n stat 2>&1", &stat);
    auto roughAt = stat.find("Rough   frequency:");
    ASSERT_NE(roughAt, std::string::npos) << stat;
    const int rough = std::atoi(stat.c_str() + roughAt + 18);
    EXPECT_NEAR(rough, 440, 3) << stat;
    // A sine: RMS is the peak over the square root of two.
    auto value = [&](const char* key) {
        auto at = stat.find(key);
        return at == std::string::npos ? 0.0 : std::atof(stat.c_str() + at + std::string(key).size());
    };
    EXPECT_NEAR(value("RMS     amplitude:") / value("Maximum amplitude:"), 1 / std::sqrt(2.0), 0.02) << stat;
    // Finer: the rising zero crossings of the samples sox wrote, over the whole second.
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            double t = (i - 1) + double(-s[i - 1]) / (s[i] - s[i - 1]);
            if (first < 0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    ASSERT_GT(crossings, 100);
    EXPECT_NEAR(crossings * 44100.0 / (last - first), 440.0, 0.1);
}
