// Every picture the screens load is in the bundle at the size its table row gives.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/foundation/bundle.h"
#include "platform/ui/image.h"
#include "tests/support/test_support.h"

namespace {

// The bundle of this build (the environment's when it names one).
std::filesystem::path bundle() { return testsupport::bundleDir(); }

struct Row {
    std::string name;
    // In points: a picture whose name holds @2x has twice as many pixels each way.
    double width, height;
    std::string drawing;
};

// Reads the table from the source tree, not from the bundle. A malformed row fails the running
// test but is left out and reading goes on, so one run reports further bad rows too. A table that
// can't be opened gives no rows, which the tests notice by the row count or by the missing names.
std::vector<Row> pictureTable() {
    std::ifstream in(testsupport::sourceDir() / "app/pictures/pictures.txt");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Rows and # comments may be indented. A line of blanks alone has no first character, so
        // that is tested before line[first] is read.
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line);
        Row r;
        // A row counts only if all four fields can be read and the two sizes are numbers; anything
        // after the fourth field is ignored.
        if (fields >> r.name >> r.width >> r.height >> r.drawing) rows.push_back(r);
        else ADD_FAILURE() << "malformed row: " << line;
    }
    return rows;
}

}  // namespace

TEST(BundlePictures, EveryRowIsInTheBundleAtItsPixelSize) {
    auto rows = pictureTable();
    ASSERT_GT(rows.size(), 150u);
    std::set<std::string> names;
    for (const auto& r : rows) {
        // The second member is false when the name was already in the set, so a repeated row
        // fails.
        EXPECT_TRUE(names.insert(r.name).second) << "listed twice: " << r.name;
        auto path = bundle() / (r.name + ".png");
        auto image = ui::Image::fromFile(path);
        // Ends the test at the first picture that can't be loaded, since the checks below read
        // through the pointer; those checks let the loop go on when they fail.
        ASSERT_TRUE(image) << "missing or unreadable: " << path;
        // A row of 8 by 215 under a @2x name needs a file of 16 by 430 pixels, and size() must
        // still come back as 8 by 215.
        double scale = r.name.find("@2x") != std::string::npos ? 2 : 1;
        EXPECT_EQ(image->pixelWidth(), std::lround(r.width * scale)) << r.name;
        EXPECT_EQ(image->pixelHeight(), std::lround(r.height * scale)) << r.name;
        EXPECT_EQ(image->size(), (ui::Size{r.width, r.height})) << r.name;
        // Drawn, not blank.
        bool anything = false;
        // Both loops stop at the first pixel that isn't fully transparent. Colour doesn't matter:
        // opaque black counts as drawn.
        for (int y = 0; y < image->pixelHeight() && !anything; y += 1)
            for (int x = 0; x < image->pixelWidth() && !anything; x += 1) anything = image->pixel(x, y).a > 0;
        EXPECT_TRUE(anything) << "blank: " << r.name;
    }
}

// Checks names against the table only; that the files exist at the right size is the job of the
// test above.
TEST(BundlePictures, TheNamesTheScreensUseAreAllListed) {
    std::set<std::string> names;
    for (const auto& r : pictureTable()) names.insert(r.name);
    // Each family in every variant the screens ask for.
    struct Family {
        const char* base;
        // Suffixes put straight after base, an empty one meaning base alone. A family lists just
        // the variants that must be in the table: Needle needs a plain picture, EasyMaskNeedle
        // does not. For MoreIcons_ they carry the icon's own name, as in MoreIcons_Help@2x.
        std::vector<const char*> variants;
    } families[] = {
        {"DudirModeButton", {"", "-iPad", "_bright", "_bright-iPad"}},
        {"PitchesButton", {"", "-iPad", "_bright", "_bright-iPad"}},
        {"MoreButton", {"", "-iPad", "_bright", "_bright-iPad"}},
        {"InputGainButton", {"", "-iPad", "_ON", "_ON-iPad", "_high", "_high-iPad"}},
        {"EasyNeedle_bkg_A", {"-iPad@2x", "-iPad", ""}},
        {"EasyNeedle_bkg_B_top", {"-iPad@2x", "-iPad", ""}},
        {"EasyNeedle_bkg_B_bottom", {"-iPad@2x", "-iPad", "@2x"}},
        {"EasyMaskNeedle", {"-iPad@2x", "@2x"}},
        {"EasyMaskLED", {"-iPad@2x", "-iPad", "@2x"}},
        {"EasyNeedle_bkg_C", {"-iPad@2x", "-iPad", ""}},
        {"NeedleTopLayer", {"-iPad@2x", "-iPad", ""}},
        {"Arrow_blue", {"-iPad@2x", "-iPad", "@2x"}},
        {"Arrow_red", {"-iPad@2x", "-iPad", "@2x"}},
        {"Arrow_green", {"-iPad@2x", "-iPad", ""}},
        {"NeedleBackground", {"", "-iPad", "-iPad@2x"}},
        {"Needle", {"", "-iPad", "-iPad@2x"}},
        {"TargetPitchesButton", {"", "-iPad", "-iPad@2x", "_selected", "_selected-iPad", "_selected-iPad@2x",
                                 "_highlighted", "_highlighted-iPad", "_highlighted-iPad@2x", "_highlightedselected",
                                 "_highlightedselected-iPad", "_highlightedselected-iPad@2x"}},
        {"NotationViewBkg", {"", "-iPad", "-iPad@2x"}},
        {"WhNote", {"", "-iPad", "-iPad@2x"}},
        {"8va", {"", "-iPad", "-iPad@2x"}},
        {"8vb", {"", "-iPad", "-iPad@2x"}},
        {"Sharp", {"", "-iPad", "-iPad@2x"}},
        {"Flat", {"", "-iPad", "-iPad@2x"}},
        {"LedgerLine", {"", "-iPad", "-iPad@2x"}},
        {"StageTopLayer", {"-iPad", "-oldiPad", "35", "4", "-iPad_bright", "-oldiPad_bright", "35_bright", "4_bright"}},
        {"StageNeedle", {"", "-iPad", "_bright", "_bright-iPad"}},
        {"StageArrow_red", {"", "-iPad"}},
        {"StageArrow_green", {"", "-iPad"}},
        {"AdvancedButton", {"", "-iPad", "_selected", "_selected-iPad"}},
        {"StageButton", {"", "-iPad", "_selected", "_selected-iPad"}},
        {"StageButtonBright", {"", "-iPad", "_selected", "_selected-iPad"}},
        {"EasyButton", {"", "-iPad", "_selected", "_selected-iPad"}},
        {"VUBackground", {"-iPad@2x", "-iPad", ""}},
        {"VUPeakMeter", {"-iPad@2x", "-iPad", "@2x"}},
        {"Icons_Chromatic", {"-iPad@2x", "@2x"}},
        {"Icons_Wind", {"-iPad@2x", "@2x"}},
        {"EasyInstrumentPanels_string", {"-iPad@2x", "@2x"}},
        {"EasyInstrumentPanels_wind", {"-iPad@2x", "@2x"}},
        {"MoreIcons_", {"Help@2x", "Brisel@2x", "Newsletter@2x", "Facebook@2x", "Twitter@2x", "Review@2x", "Gift@2x",
                        "Message@2x", "Email@2x", "Website@2x", "Instagram@2x", "YouTube@2x"}},
    };
    for (const auto& f : families)
        for (const char* v : f.variants) EXPECT_TRUE(names.count(std::string(f.base) + v)) << f.base << v;
    for (const char* single :
         {"iPad_Background@2x", "iPad_Background", "iPhone35_Background@2x", "iPhone4_Background",
          "EasyString_highlighted@2x", "StringPlayButton", "StringPlayButton_high", "UIStepperArrowLeft",
          "UIStepperArrowRight", "UIStepperBackground", "UIStepperBackground_high", "PitchesVC_iPad_Bkg",
          "PitchesVC_iPhone35_Bkg@2x", "PitchesVC_iPhone4_Bkg@2x", "MPVolumeThumb", "sine", "tri", "saw", "square",
          "AudioWaveSegmented", "AudioWaveSegmented_high", "AudioWaveSegmented_sel", "AudioWaveDivider",
          "OctaveStepperArrow_left", "OctaveStepperArrow_right", "OctaveStepper_bkg", "Instructions@2x"})
        EXPECT_TRUE(names.count(single)) << single;

    // Every instrument of the instrument table has its icon pair.
    std::ifstream in(testsupport::sourceDir() / "app/pictures/instruments.txt");
    std::string line;
    int instruments = 0;
    while (std::getline(in, line)) {
        // A # marks a comment only in the first column here, unlike in pictureTable().
        if (line.empty() || line[0] == '#') continue;
        // Takes the first word of the line; if no blank follows it, find_first_of gives npos and
        // substr takes the whole line.
        std::string partial = line.substr(0, line.find_first_of(" \t"));
        EXPECT_TRUE(names.count("Icons_" + partial + "@2x")) << partial;
        EXPECT_TRUE(names.count("Icons_" + partial + "-iPad@2x")) << partial;
        ++instruments;
    }
    // Without a lower bound a table that can't be opened would pass, as the loop would not run at
    // all.
    EXPECT_GE(instruments, 10);
}

TEST(BundlePictures, LoadByNameFromTheBundleInPoints) {
    std::string dir = bundle().string();
    // The order matters: the variable is set, replacing any value it had, before the main bundle
    // is reset, and the cache is emptied before the first picture is asked for, so that none
    // loaded by an earlier test is handed out.
    setenv("DUDIR_BUNDLE", dir.c_str(), 1);
    platform::Bundle::resetMainForTesting();
    ui::Image::clearCache();
    // A retina name is half its pixels in points; the type may be part of the name.
    auto mask = ui::Image::named("EasyMaskNeedle@2x");
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->size(), (ui::Size{8, 215}));
    EXPECT_EQ(mask->pixelWidth(), 16);
    auto sine = ui::Image::named("sine.png");
    ASSERT_TRUE(sine);
    // Without @2x in the name, one pixel is one point.
    EXPECT_EQ(sine->scale(), 1);
    EXPECT_EQ(ui::Image::named("EasyMaskNeedle@2x"), mask);  // kept, not read again
    EXPECT_EQ(ui::Image::named("NoSuchPicture"), nullptr);
}

// A screen left behind gives its big pictures back: only small ones (arrows and notes a screen swaps
// with every result) outlive whoever showed them.
TEST(BundlePictures, BigPicturesLiveOnlyWhileShown) {
    std::string dir = bundle().string();
    setenv("DUDIR_BUNDLE", dir.c_str(), 1);
    platform::Bundle::resetMainForTesting();
    ui::Image::clearCache();
    struct Case {
        const char* name;
        // Whether the picture is still alive after the test has dropped its own reference.
        bool keptAfterRelease;
    };
    for (const Case& c : {Case{"iPad_Background", false}, Case{"EasyNeedle_bkg_A-iPad", false},
                          Case{"Arrow_red@2x", true}, Case{"EasyMaskNeedle@2x", true}}) {
        SCOPED_TRACE(c.name);
        auto shown = ui::Image::named(c.name);
        ASSERT_TRUE(shown);
        EXPECT_EQ(ui::Image::named(c.name), shown);  // while shown, asking again gives the same picture
        // A weak pointer tells whether the picture is alive without keeping it so. After reset()
        // the test holds no reference, and the temporary of the comparison above is gone too, so a
        // picture that is still alive is being kept by the image code.
        std::weak_ptr<ui::Image> watch = shown;
        shown.reset();
        EXPECT_EQ(!watch.expired(), c.keptAfterRelease);
        auto again = ui::Image::named(c.name);  // read again when it was let go
        ASSERT_TRUE(again);
        EXPECT_GT(again->pixelWidth(), 0);
    }
}
