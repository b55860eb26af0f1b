// Device classes, the layout tables, the model names and the spelling helpers.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "platform/ui/device.h"
#include "screens/screen_layout.h"

using ui::DeviceConfig;
using ui::Idiom;
using ui::Rect;
using ui::ScopedDevice;

// Checks the layout helpers against tables of expected values: which device class a screen falls
// into, the rectangles for each class, the model names and the swapping of note signs.
// ScopedDevice puts a made-up or preset device in force for one block, and the helpers called
// inside it answer for that device. Button rectangles depend on the device in force when a
// ScreenLayout is built, while the view rectangles exist for all classes in every instance and the
// caller picks one. The name and spelling functions work on their argument alone.
TEST(DeviceClasses, DecisionTable) {
    enum Class { Pad, Phone35, Phone4 };
    struct Case {
        Idiom idiom;
        double scale;
        double width;
        Class expected;
        bool retinaPad;
    } cases[] = {
        {Idiom::Pad, 1, 1024, Pad, false},     {Idiom::Pad, 2, 1024, Pad, true},
        {Idiom::Phone, 2, 480, Phone35, false}, {Idiom::Phone, 1, 480, Phone4, false},
        {Idiom::Phone, 2, 568, Phone4, false},  {Idiom::Phone, 2, 667, Phone4, false},
        {Idiom::Phone, 3, 480, Phone4, false},
    };
    for (const auto& c : cases) {
        // The height is 320 throughout, even for the pads, so only idiom, scale and width can
        // decide the outcome.
        ScopedDevice device(DeviceConfig{c.idiom, c.scale, {c.width, 320}, "test"});
        // The order counts: the pad test comes first and Phone4 is what remains. A phone 480 wide
        // is Phone35 only at scale 2; at scale 1 or 3 it ends up as Phone4, as do the wider
        // phones.
        Class got = IsIPad() ? Pad : IsRetina35InchIPhone() ? Phone35 : Phone4;
        EXPECT_EQ(got, c.expected) << int(c.idiom) << " " << c.scale << " " << c.width;
        EXPECT_EQ(IsRetinaIPad(), c.retinaPad) << int(c.idiom) << " " << c.scale << " " << c.width;
    }
    // The 3.5-inch test does not look at the idiom (callers test IsIPad first).
    ScopedDevice pad480(DeviceConfig{Idiom::Pad, 2, {480, 320}, "odd"});
    EXPECT_TRUE(IsRetina35InchIPhone());
}

TEST(DeviceClasses, PresetsOfTheCommandLine) {
    struct Case {
        const char* name;
        bool pad, retinaPad, phone35;
        ui::Size size;
    } cases[] = {
        {"ipad", true, false, false, {1024, 768}},        {"ipad-retina", true, true, false, {1024, 768}},
        {"iphone35", false, false, true, {480, 320}},     {"iphone", false, false, false, {568, 320}},
        {"iphone6", false, false, false, {667, 375}},
    };
    for (const auto& c : cases) {
        auto preset = DeviceConfig::preset(c.name);
        // Stops here on an unknown name, because the preset is dereferenced next.
        ASSERT_TRUE(preset) << c.name;
        ScopedDevice device(*preset);
        EXPECT_EQ(IsIPad(), c.pad) << c.name;
        EXPECT_EQ(IsRetinaIPad(), c.retinaPad) << c.name;
        // Asks about the pad first, as callers do, because the 3.5-inch test by itself ignores the
        // idiom.
        EXPECT_EQ(!IsIPad() && IsRetina35InchIPhone(), c.phone35) << c.name;
        // The extra parentheses keep the commas of the braced list from being read as further
        // macro arguments.
        EXPECT_EQ(ui::mainScreenBounds(), (Rect{0, 0, c.size.width, c.size.height})) << c.name;
    }
    // An unknown name gives an empty result, not a default device.
    EXPECT_FALSE(DeviceConfig::preset("ipod"));
}

TEST(ScreenLayoutTables, ViewRectanglesForEveryClass) {
    // Built with no device set, since these rectangles are the same on any.
    ScreenLayout l;
    // The iPad sizes are twice the phone sizes, 292 x 190 becoming 584 x 380, but the origins are
    // not simply doubled. Nor can one table be worked out from another: in the 4 class the
    // notation view starts at 345 and the easy instrument view at 355. The stage rectangles are
    // empty for all three classes.
    struct Case {
        const char* what;
        Rect got, expected;
    } cases[] = {
        {"needle 35", l.needleViewRect_35, {4, 73, 292, 190}},
        {"needle 4", l.needleViewRect_4, {26, 73, 292, 190}},
        {"needle iPad", l.needleViewRect_iPad, {40, 194, 584, 380}},
        {"mode 35", l.advancedModeModeViewRect_35, {4, 268, 292, 43}},
        {"mode 4", l.advancedModeModeViewRect_4, {26, 268, 292, 43}},
        {"mode iPad", l.advancedModeModeViewRect_iPad, {40, 584, 584, 86}},
        {"vu 35", l.vuMeterViewRect_35, {391, 27, 85, 284}},
        {"vu 4", l.vuMeterViewRect_4, {457, 27, 85, 284}},
        {"vu iPad", l.vuMeterViewRect_iPad, {814, 102, 170, 568}},
        {"notation 35", l.notationViewRect_35, {301, 27, 85, 284}},
        {"notation 4", l.notationViewRect_4, {345, 27, 85, 284}},
        {"notation iPad", l.notationViewRect_iPad, {634, 102, 170, 568}},
        {"stage 35", l.stageModeViewRect_35, {}},
        {"stage 4", l.stageModeViewRect_4, {}},
        {"stage iPad", l.stageModeViewRect_iPad, {}},
        {"easy needle 35", l.easyModeEasyNeeldeViewRect_35, {4, 73, 292, 190}},
        {"easy needle 4", l.easyModeEasyNeeldeViewRec_4, {26, 73, 292, 190}},
        {"easy needle iPad", l.easyModeEasyNeeldeViewRect_iPad, {40, 194, 584, 380}},
        {"easy instrument 35", l.easyModeEasyInstrumentViewRect_35, {301, 27, 175, 284}},
        {"easy instrument 4", l.easyModeEasyInstrumentViewRect_4, {355, 27, 175, 284}},
        {"easy instrument iPad", l.easyModeEasyInstrumentViewRect_iPad, {634, 102, 350, 568}},
    };
    // The label and the rectangle found are printed on failure, as the line number is the same for
    // the whole table.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what << " " << ui::toString(c.got);
}

TEST(ScreenLayoutTables, ButtonsFollowTheRunningDevice) {
    // On the phones the buttons stand 51 points apart, 50 of width and 1 of gap; on the pads 102,
    // which is 80 and 22. The 667-point phone uses the same places as the 568-point one, and the
    // retina pad those of the plain pad.
    struct Case {
        const char* preset;
        Rect mode, pitches, more;
    } cases[] = {
        {"iphone35", {140, 27, 50, 50}, {191, 27, 50, 50}, {242, 27, 50, 50}},
        {"iphone", {161, 27, 50, 50}, {212, 27, 50, 50}, {263, 27, 50, 50}},
        {"iphone6", {161, 27, 50, 50}, {212, 27, 50, 50}, {263, 27, 50, 50}},
        {"ipad", {322, 112, 80, 80}, {424, 112, 80, 80}, {526, 112, 80, 80}},
        {"ipad-retina", {322, 112, 80, 80}, {424, 112, 80, 80}, {526, 112, 80, 80}},
    };
    for (const auto& c : cases) {
        ScopedDevice device(*DeviceConfig::preset(c.preset));
        // Must be built inside the device's scope, because the button rectangles are chosen on
        // construction.
        ScreenLayout l;
        EXPECT_EQ(l.dudirModeButtonRect, c.mode) << c.preset;
        EXPECT_EQ(l.pitchesButtonRect, c.pitches) << c.preset;
        EXPECT_EQ(l.moreButtonButtonRect, c.more) << c.preset;
        // The view rectangles do not depend on the device.
        EXPECT_EQ(l.needleViewRect_iPad, (Rect{40, 194, 584, 380})) << c.preset;
    }
    // Each instance is its own: changing one leaves the next one untouched.
    ScreenLayout a;
    a.needleViewRect_4 = {0, 0, 1, 1};
    ScreenLayout b;
    EXPECT_EQ(b.needleViewRect_4, (Rect{26, 73, 292, 190}));
}

TEST(ModelNames, TableLookupAndUnknownIdentifiers) {
    struct Case {
        const char* id;
        const char* name;
    } cases[] = {
        {"x86_64", "64-bit Simulator"}, {"i386", "32-bit Simulator"}, {"iPhone7,1", "iPhone 6 Plus"},
        {"iPad2,5", "iPad Mini"},       {"iPhone8,2", "iPhone 6S Plus"}, {"iPod5,1", "iPod Touch Fifth Generation"},
        {"iPad3,4", "iPad 4(WiFi)"},    {"iPhone9,1", "iPhone9,1"},      {"aarch64", "aarch64"},
        {"", ""},
    };
    // An identifier that is not in the table comes back unchanged, so "aarch64" gives "aarch64"
    // and an empty string stays empty.
    for (const auto& c : cases) EXPECT_EQ(ScreenLayout::deviceTypeForMachine(c.id), c.name) << c.id;

    // The table keeps both rows for "iPad3,4".
    int ipad34 = 0;
    // Adds 1 for each matching row. The std::string makes this a comparison of text; two plain
    // char pointers would be compared by address.
    for (const auto& row : kDeviceModelNames) ipad34 += std::string(row.identifier) == "iPad3,4";
    EXPECT_EQ(ipad34, 2);
    // Fixes the row's position as well as its text: a row inserted above it would break this
    // check.
    EXPECT_STREQ(kDeviceModelNames[20].name, "4th Generation iPad");

    // This machine: uname's machine field through the table.
    struct utsname u {};
    // The fields of u are meaningful only if uname succeeds, so the test stops here when it fails.
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(ScreenLayout::deviceType(), ScreenLayout::deviceTypeForMachine(u.machine));
    // The simulator answer depends on the host's processor, so the expectation is worked out from
    // uname and holds on any build machine.
    EXPECT_EQ(ScreenLayout::IS_SIMULATOR(), std::string(u.machine) == "x86_64" || std::string(u.machine) == "i386");
    // These three are expected to be false whatever the machine, unlike the simulator answer
    // above.
    EXPECT_FALSE(ScreenLayout::IS_IPHONE_5());
    EXPECT_FALSE(ScreenLayout::IS_IPHONE_6());
    EXPECT_FALSE(ScreenLayout::IS_IPHONE_6_PLUS());
}

TEST(Spelling, FlatAndSharpGlyphs) {
    const std::string flat = "\u266D", sharp = "\u266F";
    struct Case {
        // A function pointer in each row lets one table cover all four helpers.
        std::string (*fn)(const std::string&);
        std::string in, out;
    } cases[] = {
        {ScreenLayout::replaceStringWithSharpsAndFlats, "Bb3", "B" + flat + "3"},
        {ScreenLayout::replaceStringWithSharpsAndFlats, "C#4", "C" + sharp + "4"},
        {ScreenLayout::replaceStringWithSharpsAndFlats, "A", "A"},
        {ScreenLayout::replaceStringWithSharpsAndFlats, "Db/C#", "D" + flat + "/C" + sharp},
        // Every lower-case b, note or not.
        {ScreenLayout::replaceStringWithSharpsAndFlats, "Double drop D", "Dou" + flat + "le drop D"},
        {ScreenLayout::replaceStringbWithFlatSymbol, "Eb C#", "E" + flat + " C#"},
        {ScreenLayout::replaceStringHashWithSharpSymbol, "Eb C#", "Eb C" + sharp},
        {ScreenLayout::replaceStringHashWithSharpSymbol, "##", sharp + sharp},
        {ScreenLayout::replaceStringSharpSymbolWithHash, "C" + sharp + "4", "C#4"},
        {ScreenLayout::replaceStringSharpSymbolWithHash, "B" + flat + "3", "B" + flat + "3"},
        {ScreenLayout::replaceStringSharpSymbolWithHash, "", ""},
    };
    // Replacement covers every match in the string, so "##" gives two signs and "Db/C#" changes on
    // both sides of the slash. Capital B is left alone, which is why "Bb3" changes only its second
    // letter. The way back handles sharps only: a flat sign passes through unchanged.
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}
