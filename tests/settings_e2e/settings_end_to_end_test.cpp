// The built application, headless: from the Easy screen through "Settings & More" to a guitar in
// Drop D, then a transposition of +2, each as a person taps them. A recorded D2 then reads "D2" in
// tune against the lowest string's target, the information panel shows the tuning and the
// transposition, the sqlcipher shell finds both in the database and a second start keeps them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/foundation/value.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

class SettingsEndToEnd : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        DUDIR_NEED_PROGRAMS("sox");
        AppRunTest::SetUp();
    }
    std::string image(const Value& d, const std::string& name) {
        const Value* v = view(d["views"], name);
        return v ? (*v)["image"].text() : "<no view " + name + ">";
    }
};

// The first launch: the instructions' Done, then the Easy screen from the mode chooser.
const char* kToEasy = "wait 0.3; tap-view nav.right; wait 0.8; tap-view mode.easy; wait 0.8";
// Settings & More -> Instrument Tunings -> String Instruments -> Guitar -> 6-String Guitar's Drop D -> Done.
const char* kChooseDropD =
    "tap-view toolbar.more; wait 0.8; tap-view more.0.0; wait 0.8; tap-view chooser.type.1; wait 0.8; "
    "tap-view family.Guitar; wait 0.8; tap-view tuning.0.Drop D; wait 0.3; snapshot specific.png; "
    "tap-view nav.right; wait 0.8";
// Settings & More -> Instrument Tunings -> Transposition -> +2 -> Done.
const char* kChooseCapo2 =
    "tap-view toolbar.more; wait 0.8; tap-view more.0.0; wait 0.8; tap-view chooser.transposition; wait 0.8; "
    "tap-view transposition.+2; wait 0.3; tap-view nav.right; wait 0.8";

}  // namespace

TEST_F(SettingsEndToEnd, DropDAndACapoChosenThroughTheScreensAreUsedStoredAndKept) {
    // D2 (73.42 Hz) all along: the tuning is chosen while it sounds.
    const fs::path d2 = recording("d2", {"30 sine 73.42 vol 0.5"});
    const fs::path home = dir_ / "home";
    ASSERT_EQ(runHeadless(home, d2,
                          std::string(kToEasy) + "; " + kChooseDropD +
                              "; wait 1.5; dump dropd.json; snapshot dropd.png; " + kChooseCapo2 +
                              "; wait 0.5; dump capo.json; snapshot capo.png"),
              0)
        << testsupport::readFile(log_);

    Value dropD = dump("dropd.json");
    EXPECT_EQ(dropD["root"].text(), "EasyModeViewController");
    EXPECT_EQ(text(dropD, "info.notes"), "Drop D");
    EXPECT_EQ(text(dropD, "info.transposition"), "Trans: off");
    // The lowest string is the target, and the recorded D2 is on it, in tune.
    EXPECT_EQ(text(dropD, "easyPanel.target"), "Your target is\nD2");
    EXPECT_EQ(text(dropD, "easyNeedle.noteName"), "D2");
    EXPECT_EQ(image(dropD, "easyNeedle.flatArrow"), "Arrow_green");
    EXPECT_EQ(image(dropD, "easyNeedle.sharpArrow"), "Arrow_green");

    Value capo = dump("capo.json");
    EXPECT_EQ(capo["root"].text(), "EasyModeViewController");
    EXPECT_EQ(text(capo, "info.notes"), "Drop D");
    EXPECT_EQ(text(capo, "info.transposition"), "Trans: +2");

    // The database holds both choices, as the sqlcipher shell reads them.
    if (testsupport::haveCheckProgram("sqlcipher")) {
        const fs::path db = home / "Library" / "PrivateDocs" / "shader.o";
        std::string out;
        ASSERT_EQ(
            testsupport::runCommand("printf \"PRAGMA key='memfill.q';\\nSELECT TuningID, TranspositionID, "
                                    "DudirMode FROM UserChoices;\\n\" | sqlcipher '" +
                                        db.string() + "' 2>&1",
                                    &out),
            0)
            << out;
        EXPECT_NE(out.find("5|10|3"), std::string::npos) << out;
    }

    // A second start keeps them.
    ASSERT_EQ(runHeadless(home, d2, "wait 1.5; dump second.json; snapshot second.png"), 0)
        << testsupport::readFile(log_);
    Value second = dump("second.json");
    EXPECT_EQ(second["root"].text(), "EasyModeViewController");
    EXPECT_EQ(text(second, "info.notes"), "Drop D");
    EXPECT_EQ(text(second, "info.transposition"), "Trans: +2");
}
