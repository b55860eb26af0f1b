// The built application, headless, as a person uses the tuning settings: concert A typed on the
// calibration screen, a historical temperament chosen through the temperament screens, and a
// temperament of one's own made in the editor; each time a recording made with sox, played into the
// Stage screen, reads as the new setting says it must. The screens are kept as pictures on the
// iPhone and the iPad.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/foundation/value.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

class TuningSettingsEndToEnd : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        DUDIR_NEED_PROGRAMS("sox");
        AppRunTest::SetUp();
    }
    int run(const std::string& device, const fs::path& home, const fs::path& input, const std::string& script) {
        const std::string cmd = "cd '" + dir_.string() + "' && DUDIR_HOME='" + home.string() + "' '" + app_.string() +
                                "' --headless --device " + device + " --input '" + input.string() + "' --script \"" +
                                script + "\" >>'" + log_.string() + "' 2>&1";
        return testsupport::runCommand(cmd);
    }
    // A tone `cents` away from `hz`, written as sox wants it.
    static std::string hz(double base, double cents) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f", base * std::pow(2.0, cents / 1200.0));
        return buf;
    }
    // Keeps a picture where DUDIR_SNAPSHOT_DIR says, for a person to look at.
    void keep(const std::string& name) {
        if (const char* d = std::getenv("DUDIR_SNAPSHOT_DIR"); d && fs::exists(dir_ / name))
            fs::copy_file(dir_ / name, fs::path(d) / name, fs::copy_options::overwrite_existing);
    }
};

// The first launch: the instructions' Done, then the Stage screen from the mode chooser.
const char* kToStage = "wait 0.3; tap-view nav.right; wait 0.8; tap-view mode.stage; wait 0.8";

}  // namespace

TEST_F(TuningSettingsEndToEnd, ConcertATypedAs432MovesTheReadings) {
    // 432 Hz while the screens are used and read, then 440 Hz.
    const fs::path tone = recording("a432", {"10 sine 432 vol 0.5", "6 sine 440 vol 0.5"});
    for (const char* device : {"iphone", "ipad"}) {
        SCOPED_TRACE(device);
        const fs::path home = dir_ / (std::string("home-") + device);
        const std::string d = device;
        ASSERT_EQ(run(device, home, tone,
                      std::string(kToStage) +
                          "; tap-view toolbar.more; wait 0.8; tap-view more.0.1; wait 0.8; "
                          "tap-view calibration.field; key SelectAll; type 4; wait 0.5; snapshot calibration-message-" +
                          d + ".png; type 32; wait 0.5; dump calibration-" + d + ".json; snapshot calibration-" + d +
                          ".png; tap-view nav.right; wait 1.5; dump at432-" + d +
                          ".json; wait 6; dump at440-" + d + ".json; snapshot at440-" + d + ".png"),
                  0)
            << testsupport::readFile(log_);
        keep("calibration-message-" + d + ".png");
        keep("calibration-" + d + ".png");
        Value calibration = dump("calibration-" + d + ".json");
        EXPECT_EQ(text(calibration, "calibration.field"), "432");
        Value at432 = dump("at432-" + d + ".json");
        EXPECT_EQ(at432["root"].text(), "StageModeViewController");
        EXPECT_EQ(at432["keyboardVisible"], Value(false));  // editing ended with the screen
        EXPECT_EQ(text(at432, "stage.note"), "A4");
        EXPECT_EQ(text(at432, "stage.cents"), "0");
        EXPECT_EQ(text(at432, "stage.calibration"), "432.000");
        Value at440 = dump("at440-" + d + ".json");
        EXPECT_EQ(text(at440, "stage.note"), "A4");
        const std::string cents = text(at440, "stage.cents");
        EXPECT_TRUE(cents == "+31" || cents == "+32" || cents == "+33") << cents;  // 31.8 cents
    }
}

TEST_F(TuningSettingsEndToEnd, WerckmeisterIIIChosenThroughTheScreensPutsItsCInTune) {
    // C4 tuned to Werckmeister III: 11.73 cents above equal temperament.
    const fs::path c4 = recording("c4", {"20 sine " + hz(261.626, 11.73) + " vol 0.5"});
    const fs::path home = dir_ / "home";
    ASSERT_EQ(run("iphone", home, c4,
                  std::string(kToStage) +
                      "; wait 1.5; dump equal.json; tap-view toolbar.more; wait 0.8; tap-view more.0.2; wait 0.8; "
                      "tap-view temperaments.2; wait 0.8; tap-view temperamentFamily.German Well Temperaments; "
                      "wait 0.8; tap-view temperament.Werckmeister III (1691); wait 0.3; snapshot temperament-list.png; "
                      "dump temperament-list.json; tap-view nav.right; wait 1.5; dump werckmeister.json"),
              0)
        << testsupport::readFile(log_);
    keep("temperament-list.png");
    Value equal = dump("equal.json");
    EXPECT_EQ(text(equal, "stage.note"), "C4");
    EXPECT_EQ(text(equal, "stage.cents"), "+12");
    Value w = dump("werckmeister.json");
    EXPECT_EQ(w["root"].text(), "StageModeViewController");
    EXPECT_EQ(text(w, "stage.note"), "C4");
    EXPECT_EQ(text(w, "stage.cents"), "0");
}

TEST_F(TuningSettingsEndToEnd, ATemperamentOfOnesOwnWithEFlatBy14CentsReadsItsEInTune) {
    const fs::path e4 = recording("e4", {"30 sine " + hz(329.628, -14) + " vol 0.5"});
    for (const char* device : {"iphone", "ipad"}) {
        SCOPED_TRACE(device);
        const std::string d = device;
        const fs::path home = dir_ / ("home-" + d);
        ASSERT_EQ(run(device, home, e4,
                      std::string(kToStage) +
                          "; wait 1.5; dump equal-" + d +
                          ".json; tap-view toolbar.more; wait 0.8; tap-view more.0.2; wait 0.8; "
                          "drag 200,280 200,60; wait 1; tap-view temperaments.3; wait 0.8; tap-view nav.right; wait 0.3; tap-view nav.right; "
                          "wait 0.8; type Low E; tap-view temperamentEditor.8; key SelectAll; type -14; wait 0.6; "
                          "snapshot editor-" + d + ".png; dump editor-" + d +
                          ".json; tap-view nav.right; wait 0.8; tap-view nav.left; wait 0.3; "
                          "tap-view userTemperament.Low E; wait 0.3; snapshot user-list-" + d +
                          ".png; tap-view nav.back; wait 0.8; tap-view nav.right; wait 1.5; dump mine-" + d + ".json"),
                  0)
            << testsupport::readFile(log_);
        keep("editor-" + d + ".png");
        keep("user-list-" + d + ".png");
        Value equal = dump("equal-" + d + ".json");
        EXPECT_EQ(text(equal, "stage.note"), "E4");
        EXPECT_EQ(text(equal, "stage.cents"), "-14");
        Value editor = dump("editor-" + d + ".json");
        EXPECT_EQ(text(editor, "temperamentEditor.name"), "Low E");
        EXPECT_EQ(text(editor, "temperamentEditor.8"), "-14");
        Value mine = dump("mine-" + d + ".json");
        EXPECT_EQ(mine["root"].text(), "StageModeViewController");
        EXPECT_EQ(mine["keyboardVisible"], Value(false));
        EXPECT_EQ(text(mine, "stage.note"), "E4");
        EXPECT_EQ(text(mine, "stage.cents"), "0");
    }
}
