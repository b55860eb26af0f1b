// The built application, headless, with the real tuning core, on the Advanced screen: tones made
// with sox are played in place of the microphone; the view dump says what the needle, the staff and
// the level meter show, and the snapshot's pixels say that the note head and its ledger line are
// drawn where the dump puts them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/ui/image.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

// The notation view's and the level meter's places on the iPhone preset's screen (points).
constexpr double kStaffX = 345, kStaffY = 27;
constexpr double kScale = 2;  // the iPhone preset's pixels per point

class AdvancedEndToEnd : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        DUDIR_NEED_PROGRAMS("sox");
        AppRunTest::SetUp();
    }
    // Runs the application headless on the iPhone preset with its own home folder.
    int run(const std::string& home, const fs::path& input, const std::string& script) {
        return runHeadless(dir_ / home, input, script);
    }
    static std::vector<const Value*> views(const Value& tree, const std::string& name) {
        std::vector<const Value*> out;
        if (tree["name"].text() == name) out.push_back(&tree);
        for (const auto& s : tree["subviews"].array())
            for (const Value* v : views(s, name)) out.push_back(v);
        return out;
    }
    static std::vector<double> frame(const Value* v) {
        std::vector<double> f;
        if (v)
            for (const auto& x : (*v)["frame"].array()) f.push_back(x.asDouble());
        return f;
    }
    // How many light pixels the snapshot has in a rectangle of the staff (points in the staff view).
    int lightPixels(const std::string& png, double x, double y, double w, double h) {
        auto image = ui::Image::fromFile(dir_ / png);
        EXPECT_TRUE(image) << png;
        if (!image) return 0;
        int count = 0;
        for (int py = static_cast<int>((kStaffY + y) * kScale); py < (kStaffY + y + h) * kScale; ++py)
            for (int px = static_cast<int>((kStaffX + x) * kScale); px < (kStaffX + x + w) * kScale; ++px) {
                ui::Color c = image->pixel(px, py);
                count += c.r > 0.8 && c.g > 0.8 && c.b > 0.8;
            }
        return count;
    }
    // The colour of the snapshot at a point of the screen.
    ui::Color pixelAt(const std::string& png, double x, double y) {
        auto image = ui::Image::fromFile(dir_ / png);
        EXPECT_TRUE(image) << png;
        return image ? image->pixel(static_cast<int>(x * kScale), static_cast<int>(y * kScale)) : ui::Color{};
    }
    bool sqlcipher(const std::string& home, const std::string& sql) {
        fs::path db = dir_ / home / "Library" / "PrivateDocs" / "shader.o";
        return testsupport::runCommand("printf \"PRAGMA key = 'memfill.q';\\n" + sql + "\\n\" | sqlcipher " +
                                       db.string() + " >/dev/null") == 0;
    }
};

// The first launch shows the instructions over the mode chooser: their Done, then the choice.
const char* kToAdvanced = "wait 0.3; tap-view nav.right; wait 0.8; tap-view mode.advanced; wait 0.8";

}  // namespace

TEST_F(AdvancedEndToEnd, A440ShowsNoteNeedleStaffAndMeterThenSilenceClearsThem) {
    fs::path in = recording("a4", {"3 sine 440 vol 0.5", "4 sine 440 vol 0"});
    ASSERT_EQ(run("home", in,
                  std::string(kToAdvanced) + "; wait 1.0; dump a4.json; snapshot a4.png; wait 4.5; "
                                             "dump quiet.json; snapshot quiet.png"),
              0)
        << testsupport::readFile(dir_ / "log.txt");
    Value d = dump("a4.json");
    EXPECT_EQ(d["root"].text(), "AdvancedModeViewController");
    EXPECT_EQ(text(d, "needle.note"), "A4");
    EXPECT_EQ(text(d, "needle.frequency"), "440.0");
    EXPECT_EQ(text(d, "needle.cents"), "0");
    EXPECT_EQ((*view(d["views"], "needle.arrow.sharp"))["image"].text(), "Arrow_green");
    EXPECT_NE(view(d["views"], "needle.arrow.flat"), nullptr);
    // A4 on the treble staff (the space between G4 and B4), no ledger line, no sign.
    EXPECT_EQ(frame(view(d["views"], "notation.note")), (std::vector<double>{50, 87, 18, 13}));
    EXPECT_TRUE(views(d["views"], "notation.ledger").empty());
    EXPECT_EQ(view(d["views"], "notation.sharp"), nullptr);
    // The meter: a half-loud sine is about -9 dB, so the bar stands about 104 points of 127 and the
    // readout says about 93.
    std::vector<double> bar = frame(view(d["views"], "vu.bar"));
    ASSERT_EQ(bar.size(), 4u);
    EXPECT_NEAR(bar[3], 105, 6);
    EXPECT_NEAR(bar[1] + bar[3], 246, 1e-3);
    const int readout = std::atoi(text(d, "vu.readout").c_str());
    EXPECT_NEAR(readout, 93, 4) << text(d, "vu.readout");
    EXPECT_EQ(text(d, "info.temperament"), "Equal Temperament");
    EXPECT_EQ(text(d, "info.calibration"), "440.000");
    EXPECT_EQ(text(d, "info.tuning"), "All Instruments");
    // The note head is drawn where the dump says: light pixels that the empty staff lacks there.
    EXPECT_GT(lightPixels("a4.png", 50, 87, 18, 13) - lightPixels("quiet.png", 50, 87, 18, 13), 40);

    Value q = dump("quiet.json");
    EXPECT_EQ(text(q, "needle.note"), "");
    EXPECT_EQ(text(q, "needle.frequency"), "");
    EXPECT_EQ(text(q, "vu.readout"), "");
    EXPECT_EQ(view(q["views"], "notation.note"), nullptr);
    EXPECT_EQ(view(q["views"], "needle.arrow.sharp"), nullptr);
    EXPECT_EQ(frame(view(q["views"], "vu.bar"))[3], 0);
    EXPECT_NEAR((*view(q["views"], "needle.needle"))["alpha"].asDouble(), 0.5, 1e-9);
    // On screen the upright needle (pivot at (172, 246) on the iPhone screen) is half as bright.
    const ui::Color lit = pixelAt("a4.png", 172, 210), faded = pixelAt("quiet.png", 172, 210);
    EXPECT_GT(lit.r, 0.7);
    EXPECT_LT(faded.r, lit.r - 0.15);
}

TEST_F(AdvancedEndToEnd, E2HasOneLedgerLineBelowTheBassStaff) {
    fs::path in = recording("e2", {"2.3 sine 82.41 vol 0", "4 sine 82.41 vol 0.5"});
    ASSERT_EQ(run("home", in,
                  std::string(kToAdvanced) + "; snapshot empty.png; wait 1.5; dump e2.json; snapshot e2.png"),
              0)
        << testsupport::readFile(dir_ / "log.txt");
    Value d = dump("e2.json");
    EXPECT_EQ(text(d, "needle.note"), "E2");
    EXPECT_EQ(text(d, "needle.frequency"), "82.4");
    EXPECT_EQ(text(d, "needle.cents"), "0");
    EXPECT_EQ(frame(view(d["views"], "notation.note")), (std::vector<double>{50, 232, 18, 13}));
    auto ledgers = views(d["views"], "notation.ledger");
    ASSERT_EQ(ledgers.size(), 1u);
    EXPECT_EQ(frame(ledgers[0]), (std::vector<double>{44, 238, 30, 1}));
    // The line shows beside the note head on both sides, where the empty staff has nothing light.
    EXPECT_GT(lightPixels("e2.png", 44, 238, 5, 1) - lightPixels("empty.png", 44, 238, 5, 1), 5);
    EXPECT_GT(lightPixels("e2.png", 69, 238, 5, 1) - lightPixels("empty.png", 69, 238, 5, 1), 5);
    EXPECT_GT(lightPixels("e2.png", 50, 232, 18, 13) - lightPixels("empty.png", 50, 232, 18, 13), 40);
}

TEST_F(AdvancedEndToEnd, FlatsChosenShowDFlat4WithAFlatSign) {
    DUDIR_NEED_PROGRAMS("sqlcipher");
    fs::path in = recording("cs4", {"1 sine 277.18 vol 0", "4 sine 277.18 vol 0.5"});
    // A first start makes the catalogue copy and saves the Advanced mode; then flats are chosen and
    // the next start opens the Advanced screen at once.
    ASSERT_EQ(run("home", in, kToAdvanced), 0) << testsupport::readFile(dir_ / "log.txt");
    ASSERT_TRUE(sqlcipher("home", "UPDATE UserChoices SET Notation = 2;"));
    ASSERT_EQ(run("home", in, "wait 0.5; snapshot empty.png; wait 1.5; dump db4.json; snapshot db4.png"), 0)
        << testsupport::readFile(dir_ / "log.txt");
    Value d = dump("db4.json");
    EXPECT_EQ(d["root"].text(), "AdvancedModeViewController");
    EXPECT_EQ(text(d, "needle.note"), "D\u266D4");
    EXPECT_EQ(text(d, "needle.frequency"), "277.2");
    EXPECT_EQ(frame(view(d["views"], "notation.note")), (std::vector<double>{50, 111, 18, 13}));
    const Value* flat = view(d["views"], "notation.flat");
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(frame(flat), (std::vector<double>{32, 98, 12, 26}));
    EXPECT_EQ(view(d["views"], "notation.sharp"), nullptr);
    EXPECT_GT(lightPixels("db4.png", 32, 98, 12, 26) - lightPixels("empty.png", 32, 98, 12, 26), 20);
}
