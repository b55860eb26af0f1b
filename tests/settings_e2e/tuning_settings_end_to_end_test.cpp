// The built application, headless, as a person uses the tuning settings: concert A typed on the
// calibration screen, a historical temperament chosen through the temperament screens, and a
// temperament of one's own made in the editor; each time a recording made with sox, played into the
// Stage screen, reads as the new setting says it must. The screens are kept as pictures on the
// iPhone and the iPad.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
    int run(const std::string& device, const fs::path& home, const fs::path& input, const std::string& script,
            const std::string& env = "") {
        const std::string cmd = "cd '" + dir_.string() + "' && " + env + " DUDIR_HOME='" + home.string() +
                                "' '" + app_.string() + "' --headless --device " + device + " --input '" +
                                input.string() + "' --script \"" + script + "\" >>'" + log_.string() +
                                "' 2>&1";
        return testsupport::runCommand(cmd);
    }
    // A tone `cents` away from `hz`, written as sox wants it.
    static std::string hz(double base, double cents) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f", base * std::pow(2.0, cents / 1200.0));
        return buf;
    }
    // One value of the catalogue in a home folder, read with the sqlcipher shell.
    std::string select(const fs::path& home, const std::string& query) {
        const fs::path db = home / "Library" / "PrivateDocs" / "shader.o";
        std::string out;
        EXPECT_EQ(testsupport::runCommand("sqlcipher '" + db.string() + "' \"PRAGMA key='memfill.q'; " +
                                              query + ";\" | tail -n 1",
                                          &out),
                  0)
            << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    // Every text of a dump's labels and fields that holds a number with a decimal separator.
    static void decimalTexts(const Value& v, std::vector<std::string>& out) {
        const std::string t = v["text"].text();
        for (std::size_t i = 1; i + 1 < t.size(); ++i)
            if ((t[i] == '.' || t[i] == ',') && std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
                std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
                out.push_back(t);
                break;
            }
        for (const auto& sub : v["subviews"].array()) decimalTexts(sub, out);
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

// As a musician types it: a click on the field showing 440.000, "432", Done. No select-all first:
// the click selects what the field shows. The catalogue holds 432 and a 432 Hz tone reads A4 0.
TEST_F(TuningSettingsEndToEnd, ConcertATypedAfterAClickIsWhatIsStored) {
    DUDIR_NEED_PROGRAMS("sqlcipher");
    const fs::path tone = recording("a432c", {"8 sine 432 vol 0.5"});
    const fs::path home = dir_ / "home";
    ASSERT_EQ(run("iphone", home, tone,
                  std::string(kToStage) +
                      "; tap-view toolbar.more; wait 0.8; tap-view more.0.1; wait 0.8; "
                      "tap-view calibration.field; type 432; wait 0.5; dump typed.json; tap-view nav.right; "
                      "wait 1.5; dump at432.json"),
              0)
        << testsupport::readFile(log_);
    EXPECT_EQ(text(dump("typed.json"), "calibration.field"), "432");
    EXPECT_EQ(select(home, "SELECT Calibration FROM UserChoices"), "432.0");
    Value at432 = dump("at432.json");
    EXPECT_EQ(text(at432, "stage.calibration"), "432.000");
    EXPECT_EQ(text(at432, "stage.note"), "A4");
    EXPECT_EQ(text(at432, "stage.cents"), "0");
}

// A start prints nothing meant for a developer on the terminal; DUDIR_LOG_LEVEL=debug shows those
// lines too.
TEST_F(TuningSettingsEndToEnd, AStartKeepsDeveloperLinesOffTheTerminal) {
    const fs::path tone = recording("start", {"2 sine 440 vol 0.5"});
    ASSERT_EQ(run("iphone", dir_ / "home-plain", tone, "wait 1"), 0) << testsupport::readFile(log_);
    const std::string plain = testsupport::readFile(log_);
    for (const char* chatter : {"AVAudioSession activated", "A/D inputchannels", "Buffer Duration",
                                "No port saved", "Adding INPUT INPUT", "input counts are"})
        EXPECT_EQ(plain.find(chatter), std::string::npos) << chatter << "\n" << plain;
    std::filesystem::remove(log_);
    ASSERT_EQ(run("iphone", dir_ / "home-debug", tone, "wait 1", "DUDIR_LOG_LEVEL=debug"), 0)
        << testsupport::readFile(log_);
    const std::string debug = testsupport::readFile(log_);
    for (const char* line : {"AVAudioSession activated 1", "Buffer Duration 0.023220", "Adding INPUT INPUT"})
        EXPECT_NE(debug.find(line), std::string::npos) << line << "\n" << debug;
}

// A comma typed in concert A: under C it is no number, and when editing ends the field shows the
// concert A stored, with a message saying that it was kept and why; under de_DE it is the decimal separator.
// The catalogue and the field agree either way.
TEST_F(TuningSettingsEndToEnd, ACommaInConcertAIsReadAsTheLocaleSays) {
    DUDIR_NEED_PROGRAMS("sqlcipher");
    const fs::path tone = recording("quiet", {"3 sine 440 vol 0.0"});
    struct Case {
        const char* env;
        const char* stored;
        const char* shown;
        const char* message;
    } cases[] = {
        {"LC_ALL=C.UTF-8", "440.0", "440.000", "Kept 440.000. Not a number: use “.” for decimals."},
        {"LC_ALL=de_DE.UTF-8", "440.5", "440,5", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const fs::path home = dir_ / (std::string("home-") + c.env);
        ASSERT_EQ(run("iphone", home, tone,
                      std::string(kToStage) +
                          "; tap-view toolbar.more; wait 0.8; tap-view more.0.1; wait 0.8; "
                          "tap-view calibration.field; type 440,5; wait 0.5; tap 400,250; wait 0.5; "
                          "dump ended.json; tap-view nav.back; wait 0.8; dump more.json",
                      c.env),
                  0)
            << testsupport::readFile(log_);
        Value ended = dump("ended.json");
        EXPECT_EQ(ended["keyboardVisible"], Value(false));
        EXPECT_EQ(text(ended, "calibration.field"), c.shown);
        const Value* status = view(ended["views"], "calibration.status");
        ASSERT_NE(status, nullptr);
        if (*c.message) {
            EXPECT_EQ((*status)["text"].text(), c.message);
            EXPECT_EQ((*status)["alpha"].asDouble(), 1.0);
        } else {
            EXPECT_EQ((*status)["alpha"].asDouble(), 0.0);
        }
        EXPECT_EQ(select(home, "SELECT Calibration FROM UserChoices"), c.stored);
    }
}

// Under a locale that writes a decimal comma every number on each tuner screen is written with it:
// the concert A beside the frequency heard, on Advanced, Stage and Easy.
TEST_F(TuningSettingsEndToEnd, EveryTunerScreenWritesTheLocalesDecimalSeparator) {
    DUDIR_NEED_PROGRAMS("sqlcipher");
    // 445.3 Hz against a concert A of 441.5: A4, about +15 cents.
    const fs::path tone = recording("a445", {"30 sine 445.3 vol 0.5"});
    for (const char* locale : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(locale);
        const std::string l = locale;
        const fs::path home = dir_ / ("home-" + l);
        ASSERT_EQ(
            run("iphone", home, tone,
                "wait 0.3; tap-view nav.right; wait 0.8; tap-view mode.advanced; wait 0.8; "
                "tap-view toolbar.more; wait 0.8; tap-view more.0.1; wait 0.8; tap-view calibration.field; "
                "type 441,5; wait 0.3; tap-view nav.right; wait 1.5; dump advanced-" +
                    l + ".json; snapshot advanced-" + l +
                    ".png; tap-view toolbar.mode; wait 0.8; tap-view mode.stage; wait 1.5; dump stage-" + l +
                    ".json; snapshot stage-" + l +
                    ".png; tap-view toolbar.mode; wait 0.8; tap-view mode.easy; wait 1.5; dump easy-" + l +
                    ".json",
                "LC_ALL=" + l),
            0)
            << testsupport::readFile(log_);
        keep("advanced-" + l + ".png");
        keep("stage-" + l + ".png");
        EXPECT_EQ(select(home, "SELECT Calibration FROM UserChoices"), "441.5");
        Value advanced = dump("advanced-" + l + ".json");
        EXPECT_EQ(advanced["root"].text(), "AdvancedModeViewController");
        EXPECT_EQ(text(advanced, "info.calibration"), "441,500");
        EXPECT_EQ(text(advanced, "needle.frequency"), "445,3");
        Value stage = dump("stage-" + l + ".json");
        EXPECT_EQ(stage["root"].text(), "StageModeViewController");
        EXPECT_EQ(text(stage, "stage.calibration"), "441,500");
        EXPECT_EQ(text(stage, "stage.frequency"), "445,3");
        for (const char* screen : {"advanced-", "stage-", "easy-"}) {
            std::vector<std::string> numbers;
            decimalTexts(dump(screen + l + ".json")["views"], numbers);
            if (std::string(screen) != "easy-") {
                EXPECT_GE(numbers.size(), 2u) << screen;
            }
            for (const auto& n : numbers) EXPECT_EQ(n.find('.'), std::string::npos) << screen << ": " << n;
        }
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

// A new temperament with A +10 cents typed as a musician types it: a click on the field showing
// 0.00, "10", Return. The catalogue holds 10, and a 440 Hz tone reads A4 -10.
TEST_F(TuningSettingsEndToEnd, AnOffsetTypedAfterAClickIsWhatIsStored) {
    DUDIR_NEED_PROGRAMS("sqlcipher");
    const fs::path a4 = recording("a440", {"30 sine 440 vol 0.5"});
    const fs::path home = dir_ / "home";
    ASSERT_EQ(
        run("iphone", home, a4,
            std::string(kToStage) +
                "; tap-view toolbar.more; wait 0.8; tap-view more.0.2; wait 0.8; "
                "drag 200,280 200,60; wait 1; tap-view temperaments.3; wait 0.8; tap-view nav.right; wait "
                "0.3; "
                "tap-view nav.right; wait 0.8; type A up; tap-view temperamentEditor.1; type 10; key Return; "
                "wait 0.6; dump editor.json; tap-view nav.right; wait 0.8; tap-view nav.left; wait 0.3; "
                "tap-view userTemperament.A up; wait 0.3; tap-view nav.back; wait 0.8; tap-view nav.right; "
                "wait 1.5; dump mine.json"),
        0)
        << testsupport::readFile(log_);
    Value editor = dump("editor.json");
    EXPECT_EQ(text(editor, "temperamentEditor.1"), "10.00");
    EXPECT_EQ(text(editor, "temperamentEditor.2"), "0.00");
    EXPECT_EQ(select(home, "SELECT A FROM Temperaments WHERE Name = 'A up'"), "10.00");
    Value mine = dump("mine.json");
    EXPECT_EQ(mine["root"].text(), "StageModeViewController");
    EXPECT_EQ(text(mine, "stage.note"), "A4");
    EXPECT_EQ(text(mine, "stage.cents"), "-10");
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
