// Picture helpers of the update screen: icon choice from the info keys in a bundle of PNG fixtures,
// aspect-fit scaling, rounded corners, the alpha channel, and the built application's own icon.
#include "sdk/update/image_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/plist.h"
#include "platform/system/system_info.h"
#include "platform/ui/device.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace sdk;
using platform::Value;
using platform::ValueArray;
using platform::ValueMap;

namespace {

// Fills the whole picture with one colour. With `alpha` false the surface is RGB24, which cairo
// writes as a PNG without an alpha channel, the input the alpha test needs. A failed ASSERT ends
// this helper, not the test that called it.
void writePng(const fs::path& path, int w, int h, bool alpha = true) {
    cairo_surface_t* s = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
}

// Builds the array form of an icon key. The order of the names is kept, and the cases about which
// candidate ends the search depend on it.
Value names(std::initializer_list<const char*> list) {
    ValueArray a;
    for (const char* n : list) a.emplace_back(n);
    return Value(std::move(a));
}

class IconChoice : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // files. The directory is emptied first because a run that was killed may have left one
        // with the same name.
        dir_ = fs::temp_directory_path() / ("dudir-icons-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::setFoundationVersionNumberForTesting(1200.0);  // a system of the flat look
    }
    void TearDown() override {
        // The version override is global state that outlives the fixture, so it is dropped here.
        // Otherwise later tests would still run as system 1200.
        platform::setFoundationVersionNumberForTesting(std::nullopt);
        fs::remove_all(dir_);
    }
    // Files by name and pixel height; the info keys as given.
    platform::Bundle bundle(const std::vector<std::pair<std::string, int>>& files,
                            const Value& info = ValueMap{}) {
        // Fixtures are square, so one number gives both sides. They and Info.plist are on disk
        // before the Bundle over the directory is made.
        for (const auto& [name, h] : files) writePng(dir_ / name, h, h);
        EXPECT_TRUE(platform::plistWrite(dir_ / "Info.plist", info));
        return platform::Bundle(dir_);
    }
    fs::path dir_;
};

// Returns a copy, so a test may change a field such as `scale` without touching the preset. The
// result of `preset` is dereferenced unchecked, so the name has to be a known one.
ui::DeviceConfig phone() {
    return *ui::DeviceConfig::preset("iphone");
}
ui::DeviceConfig pad() {
    return *ui::DeviceConfig::preset("ipad");
}
ui::DeviceConfig padRetina() {
    return *ui::DeviceConfig::preset("ipad-retina");
}

// The wanted height is in pixels: a size in points times the device scale. At 1200 the phone gives
// 60 x 2 = 120 and the pads 76 x 1 and 76 x 2 = 152; at 900 the sizes are 57 and 72 points, giving
// 114, 72 and 144.
TEST_F(IconChoice, WantedHeightByDeviceAndSystem) {
    struct Case {
        ui::DeviceConfig device;
        double foundation;
        int wanted;
    } cases[] = {
        {phone(), 1200, 120}, {pad(), 1200, 76}, {padRetina(), 1200, 152},
        {phone(), 900, 114},  {pad(), 900, 72},  {padRetina(), 900, 144},
    };
    for (const Case& c : cases) {
        ui::ScopedDevice d(c.device);
        platform::setFoundationVersionNumberForTesting(c.foundation);
        EXPECT_EQ(rvz_wantedIconHeight(), c.wanted) << c.device.name << " " << c.foundation;
    }
    // The same phone at scale 1 wants 57 x 1 = 57, half of the 114 above, which shows that the
    // scale is read from the device and not tied to its name.
    ui::DeviceConfig phone1 = phone();
    phone1.scale = 1;
    ui::ScopedDevice d(phone1);
    platform::setFoundationVersionNumberForTesting(900.0);
    EXPECT_EQ(rvz_wantedIconHeight(), 57);
}

// An exact height wins, otherwise the greatest height below the wanted one, and higher pictures
// are passed over. With 120 wanted, 180 and 60 give the 60, while 180 and 240 give no name. The
// name returned has no extension, but keeps the "@2x" of the file that matched.
TEST_F(IconChoice, BestIconAmongTheListedNames) {
    ui::ScopedDevice d(phone());  // wants 120
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> files;
        Value list;
        std::optional<std::string> expected;
    } cases[] = {
        {"exact height, spelled as the candidate that matched",
         {{"Icon@2x.png", 120}},
         names({"Icon"}),
         "Icon@2x"},
        {"exact height through the stem", {{"Icon@2x.png", 120}}, names({"Icon.png"}), "Icon@2x"},
        {"exact match ends the search", {{"A.png", 120}, {"B.png", 100}}, names({"A", "B"}), "A"},
        {"all higher", {{"Big.png", 180}, {"Bigger@2x.png", 240}}, names({"Big", "Bigger"}), std::nullopt},
        {"the highest lower one",
         {{"Icon.png", 57}, {"Icon-72.png", 72}},
         names({"Icon", "Icon-72"}),
         "Icon-72"},
        {"lower after higher", {{"Big.png", 180}, {"Small.png", 60}}, names({"Big", "Small"}), "Small"},
        {"another extension: the stem of that type", {{"Icon.jpg", 100}}, names({"Icon.jpg"}), "Icon"},
        {"not an array", {{"Icon.png", 120}}, Value("Icon"), std::nullopt},
        {"nothing listed", {{"Icon.png", 120}}, Value(), std::nullopt},
        {"a file that does not decode is skipped", {{"Good.png", 100}}, names({"Bad", "Good"}), "Good"},
    };
    for (Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::Bundle b = bundle(c.files);
        std::ofstream(dir_ / "Bad.png") << "not a picture";
        // Bad.png is listed only where it is meant to be read.
        EXPECT_EQ(rvz_bestIconFileName(b, c.list), c.expected) << c.what;
    }
}

// The placeholder's height of 100 is below the wanted 120, so it is accepted as a lower match. The
// result is the name that was asked for, not the placeholder's own.
TEST_F(IconChoice, PlaceholderStandsInForAMissingCandidate) {
    ui::ScopedDevice d(phone());
    platform::Bundle b = bundle({{"AppIconPlaceHolder.png", 100}});
    EXPECT_EQ(rvz_bestIconFileName(b, names({"Missing"})), "Missing");
}

// The three files have distinct stems, so the returned name tells which key was followed. In the
// second case both keys are present and point to different files; "Phone@2x" shows that
// CFBundleIconFiles was read before CFBundleIcons.
TEST_F(IconChoice, InfoKeysInTheirOrder) {
    struct Case {
        const char* what;
        ui::DeviceConfig device;
        Value info;
        std::optional<std::string> expected;
    } cases[] = {
        {"no icon key searches Icon.png", phone(), ValueMap{}, "Icon@2x"},
        {"CFBundleIconFiles first", phone(),
         ValueMap{{"CFBundleIconFiles", names({"Phone"})}, {"CFBundleIcons", names({"Pad"})}}, "Phone@2x"},
        {"CFBundleIcons as a dictionary", phone(),
         ValueMap{{"CFBundleIcons",
                   ValueMap{{"CFBundlePrimaryIcon", ValueMap{{"CFBundleIconFiles", names({"Phone"})}}}}}},
         "Phone@2x"},
        {"CFBundleIcons~ipad on a pad", pad(),
         ValueMap{{"CFBundleIcons~ipad",
                   ValueMap{{"CFBundlePrimaryIcon", ValueMap{{"CFBundleIconFiles", names({"Pad"})}}}}}},
         "Pad"},
        {"CFBundleIcons~ipad not on a phone", phone(), ValueMap{{"CFBundleIcons~ipad", names({"Pad"})}},
         "Icon@2x"},
        {"CFBundleIconFile", phone(), ValueMap{{"CFBundleIconFile", "Phone.png"}}, "Phone@2x"},
        {"CFBundleIconFile finding nothing falls to Icon.png", phone(),
         ValueMap{{"CFBundleIconFile", "Nothing"}}, "Icon@2x"},
    };
    for (Case& c : cases) {
        ui::ScopedDevice d(c.device);
        // The same three pictures are there in each case, so the result depends on the info keys
        // and the device alone. The heights 120 and 76 are the exact ones for phone and pad. The
        // directory need not be emptied, as each pass overwrites the same files and Info.plist.
        platform::Bundle b = bundle({{"Phone@2x.png", 120}, {"Pad.png", 76}, {"Icon@2x.png", 120}}, c.info);
        EXPECT_EQ(rvz_appIconFileName(b, b), c.expected) << c.what;
    }
}

TEST_F(IconChoice, BuiltApplicationHasAnIconForEveryDevice) {
    fs::path root = testsupport::bundleDir();
    if (!fs::exists(root / "Info.plist")) DUDIR_MISSING() << "no built application at " << root;
    platform::Bundle b(root);
    for (const char* name : {"iphone", "iphone35", "ipad", "ipad-retina"}) {
        ui::ScopedDevice d(*ui::DeviceConfig::preset(name));
        auto icon = rvz_appIconFileName(b, b);
        ASSERT_TRUE(icon) << name;
        // The chosen name comes without an extension, so the type is given separately to find the
        // file.
        auto path = b.pathForResource(*icon, "png");
        ASSERT_TRUE(path) << *icon;
        auto img = ui::Image::fromFile(*path);
        ASSERT_TRUE(img);
        // Equality is stricter than the search itself, which would settle for a lower picture. An
        // application that lacks the exact size for one of these devices fails here.
        EXPECT_EQ(img->pixelHeight(), rvz_wantedIconHeight()) << name << " " << *icon;
    }
}

// An opaque red picture with `w` and `h` in pixels; at scale 2, 100 x 50 pixels are 50 x 25
// points. The surface is passed on to the image and not destroyed here, unlike in writePng.
std::shared_ptr<ui::Image> solid(int w, int h, double scale = 1) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return ui::Image::fromSurface(s, scale);
}

// The smaller of the two side ratios scales both sides. For 4 x 1 into 10 x 10 it is 2.5, so the
// height is 2.5 and becomes 3, where rounding to even would give 2. For 1000 x 10 into 72 x 72 it
// is 0.072, and the height 0.72 becomes 1. Small pictures are enlarged as well.
TEST(ImageScaling, AspectFitRoundsHalvesAwayFromZero) {
    ui::DeviceConfig one = *ui::DeviceConfig::preset("ipad");  // scale 1
    ui::ScopedDevice d(one);
    struct Case {
        int w, h;
        ui::Size target;
        int outW, outH;
    } cases[] = {
        {100, 50, {72, 72}, 72, 36}, {50, 100, {72, 72}, 36, 72}, {72, 72, {72, 72}, 72, 72},
        {3, 1, {9, 9}, 9, 3},        {1, 3, {9, 9}, 3, 9},        {4, 1, {10, 10}, 10, 3},  // 2.5 -> 3
        {1, 4, {10, 10}, 3, 10},     {1000, 10, {72, 72}, 72, 1},
    };
    for (const Case& c : cases) {
        auto out = rvz_scaledImage(solid(c.w, c.h), false, c.target);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelWidth(), c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(out->pixelHeight(), c.outH) << c.w << "x" << c.h;
        // Full red in the middle shows that the picture was drawn and not just a surface of the
        // right size made. For an output one pixel high, the row index is 1 / 2 = 0, still inside.
        EXPECT_EQ(out->pixel(out->pixelWidth() / 2, out->pixelHeight() / 2).r, 1.0);
    }
    // A missing picture or a target with a zero side gives null instead of an empty image; one
    // zero side is enough.
    EXPECT_FALSE(rvz_scaledImage(nullptr, true, {72, 72}));
    EXPECT_FALSE(rvz_scaledImage(solid(10, 10), true, {72, 0}));
    EXPECT_FALSE(rvz_scaledImage(solid(10, 10), true, {0, 0}));
}

// The target is in points here: 72 x 36 points at scale 2 are 144 pixels across. The source is 50
// x 25 points, so it is also enlarged.
TEST(ImageScaling, WithTheScaleFlagTheResultHasTheDevicesScale) {
    ui::ScopedDevice d(*ui::DeviceConfig::preset("iphone"));  // scale 2
    auto out = rvz_scaledImage(solid(100, 50, 2), true, {72, 72});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->scale(), 2);
    EXPECT_EQ(out->size().width, 72);
    EXPECT_EQ(out->size().height, 36);
    EXPECT_EQ(out->pixelWidth(), 144);
}

// Pixel (0, 0) tests a corner and (36, 1) the middle of the top edge. A radius clears the corner
// but leaves the edge, while an inset of 4 clears both, since rows 0 to 3 lie outside the drawn
// picture.
TEST(RoundedImage, CornersClippedCentreKept) {
    ui::ScopedDevice d(*ui::DeviceConfig::preset("ipad"));  // scale 1
    struct Case {
        long radius, inset;
        bool cornerClear;
        bool insetClear;
    } cases[] = {{0, 0, false, false}, {12, 0, true, false}, {16, 0, true, false}, {0, 4, true, true}};
    for (const Case& c : cases) {
        auto out = rvz_roundedImage(solid(72, 72), c.radius, c.inset);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelWidth(), 72);
        // Comparing with exactly 0 makes a partly covered edge pixel count as not clear.
        EXPECT_EQ(out->pixel(0, 0).a == 0, c.cornerClear) << c.radius << "/" << c.inset;
        EXPECT_EQ(out->pixel(71, 71).a == 0, c.cornerClear) << c.radius << "/" << c.inset;
        EXPECT_EQ(out->pixel(36, 1).a == 0, c.insetClear) << c.radius << "/" << c.inset;
        EXPECT_EQ(out->pixel(36, 36).a, 1.0);
        if (c.radius == 12) {
            // Just inside the arc near the corner, and the straight edge beside it, stay opaque.
            EXPECT_EQ(out->pixel(5, 5).a, 1.0);
            EXPECT_EQ(out->pixel(12, 0).a, 1.0);
            // The arc's centre is (12, 12). The nearest point of pixel (2, 2) is (3, 3), about
            // 12.7 away and so beyond the radius, hence no partial coverage. The centre of pixel
            // (5, 5) is about 9.2 away, well inside.
            EXPECT_EQ(out->pixel(2, 2).a, 0.0);
        }
    }
}

TEST(ImageAlpha, OpaqueFileComesBackWithAlphaOthersUnchanged) {
    fs::path f = fs::temp_directory_path() / ("dudir-rgb-" + std::to_string(::getpid()) + ".png");
    writePng(f, 8, 8, false);
    auto rgb = ui::Image::fromFile(f);
    // Removed before the first assertion, so a failure leaves no file behind. The checks below
    // work on the picture already loaded.
    fs::remove(f);
    ASSERT_TRUE(rgb);
    auto out = rvz_imageWithAlpha(rgb);
    ASSERT_TRUE(out);
    EXPECT_EQ(cairo_image_surface_get_format(out->keptPixels()), CAIRO_FORMAT_ARGB32);
    EXPECT_EQ(out->pixelWidth(), 8);
    EXPECT_EQ(out->pixel(3, 3).a, 1.0);
    auto argb = solid(4, 4, 2);
    // This compares pointers: a picture that already has alpha comes back as the same object, not
    // as a copy.
    EXPECT_EQ(rvz_imageWithAlpha(argb), argb);
    EXPECT_FALSE(rvz_imageWithAlpha(nullptr));
}

// The rectangle starts at (2, 3) and is 10 x 8, so it ends at (12, 11). An oval with one zero
// side, here 0 x 5, is enough to get square corners. Those coordinates are compared exactly, while
// the curved outline gets a small tolerance.
TEST(RoundedRectPath, ZeroOvalIsThePlainRectangleAndTransformIsKept) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
    cairo_t* cr = cairo_create(s);
    rvz_addRoundedRectToPath(cr, {2, 3, 10, 8}, 0, 5);
    double x1, y1, x2, y2;
    cairo_path_extents(cr, &x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 2);
    EXPECT_EQ(y1, 3);
    EXPECT_EQ(x2, 12);
    EXPECT_EQ(y2, 11);
    // The helper adds to the current path. Without this reset the plain rectangle would still be
    // there and would fill the corner that is expected to be cut.
    cairo_new_path(cr);
    rvz_addRoundedRectToPath(cr, {2, 3, 10, 8}, 2, 2);
    cairo_path_extents(cr, &x1, &y1, &x2, &y2);
    EXPECT_NEAR(x1, 2, 1e-9);
    EXPECT_NEAR(x2, 12, 1e-9);
    EXPECT_NEAR(y2, 11, 1e-9);
    EXPECT_FALSE(cairo_in_fill(cr, 2.2, 3.2));  // the corner is cut
    EXPECT_TRUE(cairo_in_fill(cr, 7, 7));
    cairo_matrix_t m;
    // The matrix must be the identity again after the call, or whatever the caller draws next
    // would be scaled or shifted.
    cairo_get_matrix(cr, &m);
    EXPECT_EQ(m.xx, 1);
    EXPECT_EQ(m.x0, 0);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}

}  // namespace
