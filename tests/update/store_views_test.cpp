// The update screen's header and store button: geometry, looks by style and state, the animated
// relabel on the main loop's clock, the icon kept processed, long names cut at the edge.
#include "sdk/update/store_views.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/runloop/main_loop.h"
#include "platform/ui/device.h"
#include "platform/ui/render.h"
#include "platform/ui/text.h"
#include "tests/support/test_support.h"

using namespace sdk;
using platform::MainLoop;
using platform::secondsToNanos;

namespace {

// Exercises the update screen's header and store button as bare objects, with no window or running
// application. The fixture resets the process-wide main loop and gives it a virtual clock, so a
// test steps a delayed relabel with advance() instead of waiting. Tests build a button or a
// header, feed it data through its setters, and then read frames, colours, titles or pixels back.
// Two orders matter: where a button's position is checked, it is put into its header before it
// gets its label, and header labels are measured after layoutSubviews() has been called by hand.
// The last test also writes its renderings to the build tree.
class StoreViews : public testing::Test {
  protected:
    void SetUp() override {
        MainLoop::main().resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(secondsToNanos(100));
        MainLoop::main().setClock(clock_);
    }
    void TearDown() override {
        MainLoop::main().resetForTesting();
        // The main loop outlives the test, so the virtual clock is taken out of it here; left in,
        // the next user of the loop would inherit a clock that this fixture made.
        MainLoop::main().setClock(nullptr);
    }
    // Runs the main loop while its virtual clock moves on by `seconds`.
    void advance(double seconds) { MainLoop::main().runFor(secondsToNanos(seconds)); }
    std::shared_ptr<platform::VirtualClock> clock_;
};

// Counts the presses that reach the delegate, so a test can tell a single call from none or from a
// doubled one.
struct Fired : RVZStoreButtonDelegate {
    int count = 0;
    void storeButtonFired(RVZStoreButton&) override { ++count; }
};

TEST_F(StoreViews, ButtonWidthFromTextAndPlacementInTheHeader) {
    auto header = ui::View::make<ui::View>(ui::Rect{0, 0, 540, 99});
    auto button = std::make_shared<RVZStoreButton>(ui::Point{5, 58}, 1);
    // The button joins the header before it gets a label because its x is worked out from the
    // header's width; the x of 5 given at construction does not survive.
    header->addSubview(button);
    const ui::Font font("System-Bold", 13);
    for (const char* label : {"", "CHECK", "A MUCH LONGER LABEL THAN THAT"}) {
        button->setButtonData({label, true});
        // The expected width repeats the measurement with the same font and the same 120 by 25
        // limit, rounded up to a whole point. A text measuring 59.3 gives 60, so the button is 84
        // wide and starts at 540 - 84 - 10 = 446.
        double text = std::ceil(ui::measureText(label, font, {120, 25}, false).width);
        EXPECT_EQ(button->frame().width(), text + 24) << label;
        EXPECT_GE(button->frame().height(), 25) << label;
        EXPECT_EQ(button->frame().x(), 540 - button->frame().width() - 10) << label;
        EXPECT_EQ(button->frame().y(), 58) << label;
    }
}

TEST_F(StoreViews, OutlineAndTitleColoursByStyleAndState) {
    const ui::Color blue = ui::Color::rgb255(35, 111, 251), inactive = ui::Color::rgb255(148, 150, 151);
    const ui::Color grey191 = ui::Color::rgb255(191, 191, 191), grey106 = ui::Color::rgb255(106, 106, 106);
    // Under style 1 the outline and the title change colour together when the button is disabled;
    // under style 0 the title alone does.
    struct Case {
        unsigned long style;
        bool enabled;
        ui::Color border, title;
    } cases[] = {
        {1, true, blue, blue},
        {1, false, inactive, inactive},
        {0, true, grey191, grey106},
        {0, false, grey191, inactive},  // the older look keeps its outline
    };
    for (const Case& c : cases) {
        RVZStoreButton b({5, 58}, c.style);
        b.setButtonData({"UPDATE", c.enabled});
        EXPECT_EQ(b.borderColor(), c.border) << c.style << c.enabled;
        EXPECT_EQ(b.currentTitleColor(), c.title) << c.style << c.enabled;
        EXPECT_EQ(b.isEnabled(), c.enabled);
    }
}

// On the virtual clock the first relabel begins at 0 and would show at 0.25 s. The second begins
// at 0.2 s, so the title is still blank at 0.3 s, where the first would have appeared, and
// "UPDATE" is there at 0.5 s, after its own quarter second ends at 0.45 s.
TEST_F(StoreViews, AnimatedRelabelShowsTheLabelAfterAQuarterSecond) {
    auto b = std::make_shared<RVZStoreButton>(ui::Point{5, 58}, 1);
    b->setButtonData({"CHECK", true});
    EXPECT_EQ(b->currentTitle(), "CHECK");
    b->setButtonData({"SEARCHING", false}, true);
    // An animated update blanks the title at once, unlike the plain one above, whose label can be
    // read straight after the call.
    EXPECT_EQ(b->currentTitle(), "");
    advance(0.2);
    EXPECT_EQ(b->currentTitle(), "");
    // A second update before the first ends: the first label never shows.
    b->setButtonData({"UPDATE", true}, true);
    advance(0.1);
    EXPECT_EQ(b->currentTitle(), "");
    advance(0.2);
    EXPECT_EQ(b->currentTitle(), "UPDATE");
    b.reset();
    advance(1);  // a pending relabel of a gone button does nothing
}

TEST_F(StoreViews, PressReachesTheDelegate) {
    auto b = std::make_shared<RVZStoreButton>(ui::Point{5, 58}, 1);
    auto d = std::make_shared<Fired>();
    b->buttonDelegate = d;
    b->setButtonData({"CHECK", true});
    b->sendActions(ui::TouchUpInside);
    EXPECT_EQ(d->count, 1);
}

// Makes a square picture of one opaque colour. As the source has no transparent pixel, a
// transparent corner found later must come from the header's processing.
std::shared_ptr<ui::Image> solidIcon(int side) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.1, 0.5, 0.3);
    cairo_paint(cr);
    cairo_destroy(cr);
    return ui::Image::fromSurface(s, 2);
}

TEST_F(StoreViews, HeaderKeepsTheProcessedIcon) {
    ui::ScopedDevice d(*ui::DeviceConfig::preset("iphone"));
    RVZAppStoreHeader header({0, 0, 568, 99}, 1);
    auto raw = solidIcon(120);
    header.setIconImage(raw);
    auto kept = header.iconImage();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size().width, 72);
    EXPECT_EQ(kept->pixel(0, 0).a, 0) << "rounded corner";
    // Handing back the picture the header gave out must keep the same object, compared here by
    // pointer; processing it again would round and scale an icon that is already finished.
    header.setIconImage(kept);
    EXPECT_EQ(header.iconImage(), kept) << "its own picture changes nothing";
    // The raw picture is processed anew although it was set before, so the header yields a new
    // object and not the earlier one.
    header.setIconImage(raw);
    EXPECT_NE(header.iconImage(), kept) << "the unprocessed one is processed again";
}

// The labels start at x 96 and must end 10 points before the edge, which leaves at most 434 points
// in the 540 wide header and 214 in the 320 wide one. Two hundred wide letters overflow both.
TEST_F(StoreViews, LongNamesStopShortOfTheRightEdge) {
    for (double width : {540.0, 320.0}) {
        RVZAppStoreHeader header({0, 0, width, 99}, 1);
        header.setHeaderText(std::string(200, 'W'));
        header.setSubHeaderText("A company");
        header.layoutSubviews();
        ASSERT_TRUE(header.headerLabel());
        EXPECT_LE(header.headerLabel()->frame().maxX(), width - 10);
        EXPECT_LE(header.middleLabel()->frame().maxX(), width - 10);
        EXPECT_EQ(header.headerLabel()->frame().x(), 96);
        EXPECT_EQ(header.middleLabel()->frame().y(), 29);
    }
}

// Renders both styles at the widths used for two devices and writes four PNG files for a look. No
// reference picture is compared; the test checks that rendering and writing succeed, and samples a
// single pixel.
TEST_F(StoreViews, HeaderWithButtonSnapshots) {
    for (const char* device : {"ipad", "iphone"}) {
        ui::ScopedDevice d(*ui::DeviceConfig::preset(device));
        double width = std::string(device) == "ipad" ? 540 : 568;
        for (unsigned long style : {0ul, 1ul}) {
            auto header = std::make_shared<RVZAppStoreHeader>(ui::Rect{0, 0, width, 99}, style);
            header->setHeaderText("Dudir — the chromatic tuner with a name long enough to run past the edge");
            header->setSubHeaderText("Dudir Instruments");
            header->setIconImage(ui::Image::fromFile(testsupport::bundleDir() / "Icon-76@2x.png"));
            header->layoutSubviews();
            auto button = std::make_shared<RVZStoreButton>(ui::Point{5, 58}, style);
            header->addSubview(button);
            button->setButtonData({"UPDATE", true});
            auto img = ui::renderToImage(*header, {width, 99}, ui::mainScreenScale(), ui::Color::white());
            ASSERT_TRUE(img);
            std::string name =
                std::string("update-header-") + device + "-style" + std::to_string(style) + ".png";
            ASSERT_TRUE(img->writePNG(testsupport::binaryDir() / name));
            // Pixels are addressed in device units, so points are multiplied by the image's scale:
            // at scale 2 the point (50, 48) is read at pixel (100, 96).
            double s = img->scale();
            // The icon's centre is drawn, the corner of its box is not.
            EXPECT_GT(img->pixel(int(50 * s), int(48 * s)).a, 0.99);
        }
    }
}

}  // namespace
