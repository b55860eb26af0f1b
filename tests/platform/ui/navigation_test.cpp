// Navigation: push and pop with the appearance and delegate order, a "Done" button put on every
// shown screen by the delegate, the back button, the bar's colours from the appearance, and a
// presented navigation controller dismissed from a screen inside it.
#include <gtest/gtest.h>

#include "platform/ui/navigation_controller.h"
#include "tests/platform/ui/ui_fixture.h"

using namespace ui;
using uitest::LoggingScreen;
using Log = std::vector<std::string>;

namespace {

// "Settings & More" in small: the delegate puts a Done button on every screen shown.
class Hub : public LoggingScreen, public NavigationControllerDelegate {
  public:
    using LoggingScreen::LoggingScreen;
    void willShowViewController(NavigationController& nav, ViewController& vc, bool) override {
        add("willShow " + vc.title());
        NavigationController* n = &nav;
        vc.navigationItem().rightBarButtonItem =
            BarButtonItem::make("Done", BarButtonItem::Style::Done, [n] { n->dismissViewController(true); });
    }
    void didShowViewController(NavigationController&, ViewController& vc, bool) override {
        add("didShow " + vc.title());
    }
};

}  // namespace

class NavigationTest : public uitest::WindowTest {};

TEST_F(NavigationTest, DelegateOrderAndDoneOnEveryScreen) {
    Log log;
    auto tuner = ViewController::create<LoggingScreen>("tuner", &log);
    window_->setRootViewController(tuner);
    auto hub = ViewController::create<Hub>("hub", &log);
    hub->setTitle("Settings");
    auto nav = ViewController::create<NavigationController>(hub);
    nav->setDelegate(hub);
    log.clear();
    tuner->presentViewController(nav, true);
    runFor(0.31);
    EXPECT_EQ(log, (Log{"hub viewDidLoad", "tuner willDisappear", "hub willAppear", "hub willShow Settings",
                        "tuner didDisappear", "hub didAppear", "hub didShow Settings"}));
    EXPECT_EQ(nav->navigationBar().rightButton()->currentTitle(), "Done");
    EXPECT_EQ(nav->navigationBar().title(), "Settings");
    EXPECT_EQ(hub->navigationController(), nav.get());

    log.clear();
    auto detail = ViewController::create<LoggingScreen>("detail", &log);
    detail->setTitle("Tunings");
    nav->pushViewController(detail, true);
    // The stack is already updated when the delegate is told.
    EXPECT_EQ(nav->topViewController(), detail.get());
    runFor(0.36);
    EXPECT_EQ(log,
              (Log{"detail viewDidLoad", "hub willDisappear", "detail willAppear", "hub willShow Tunings",
                   "hub didDisappear", "detail didAppear", "hub didShow Tunings"}));
    EXPECT_EQ(nav->navigationBar().rightButton()->currentTitle(), "Done");
    ASSERT_NE(nav->navigationBar().backButton(), nullptr);
    EXPECT_NE(nav->navigationBar().backButton()->currentTitle().find("Settings"), std::string::npos);
    EXPECT_EQ(detail->view()->frame(), Rect(0, 0, 480, 320 - 44));  // below the bar

    // The back button pops.
    log.clear();
    bool detailGone = false;
    detail->destroyed_ = &detailGone;
    detail.reset();
    EXPECT_TRUE(window_->tapView("nav.back"));
    runFor(0.36);
    EXPECT_EQ(log, (Log{"detail willDisappear", "hub willAppear", "hub willShow Settings",
                        "detail didDisappear", "hub didAppear", "hub didShow Settings"}));
    runFor(0);
    EXPECT_TRUE(detailGone);

    // "Done" dismisses the whole stack; the tuner shows again.
    log.clear();
    EXPECT_TRUE(window_->tapView("nav.right"));
    runFor(0.31);
    EXPECT_EQ(log, (Log{"hub willDisappear", "tuner willAppear", "hub didDisappear", "tuner didAppear"}));
    EXPECT_EQ(tuner->presentedViewController(), nullptr);
}

TEST_F(NavigationTest, PushesWithoutAnimationAndPopToRoot) {
    Log log;
    auto root = ViewController::create<LoggingScreen>("root", &log);
    auto nav = ViewController::create<NavigationController>(root);
    window_->setRootViewController(nav);
    for (int i = 0; i < 3; ++i)
        nav->pushViewController(ViewController::create<LoggingScreen>("s" + std::to_string(i), &log), false);
    EXPECT_EQ(nav->viewControllers().size(), 4u);
    log.clear();
    nav->popToRootViewController(false);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_EQ(log, (Log{"s2 willDisappear", "root willAppear", "s2 didDisappear", "root didAppear"}));
    EXPECT_EQ(nav->popViewController(false), nullptr);  // never the root
}

TEST_F(NavigationTest, BarColoursComeFromTheAppearanceAndTheStyle) {
    auto& appearance = NavigationBarAppearance::shared();
    auto saved = appearance;
    auto savedItems = BarButtonItemAppearance::shared();
    appearance.barTintColor = Color::rgb255(33, 33, 33);
    appearance.titleTextColor = Color::rgb255(244, 244, 244);
    BarButtonItemAppearance::shared().titleColor = Color::rgb255(139, 206, 232);
    auto root = ViewController::create();
    root->navigationItem().rightBarButtonItem = BarButtonItem::make("Done", BarButtonItem::Style::Done, {});
    auto nav = ViewController::create<NavigationController>(root);
    window_->setRootViewController(nav);
    EXPECT_EQ(nav->navigationBar().effectiveBarTint(), Color::rgb255(33, 33, 33));
    EXPECT_EQ(nav->navigationBar().effectiveTitleColor(), Color::rgb255(244, 244, 244));
    EXPECT_EQ(nav->navigationBar().rightButton()->currentTitleColor(), Color::rgb255(139, 206, 232));
    EXPECT_EQ(window_->snapshot(1)->pixel(240, 2), Color::rgb255(33, 33, 33));
    appearance = saved;
    BarButtonItemAppearance::shared() = savedItems;
    nav->navigationBar().setBarStyle(BarStyle::Black);
    EXPECT_EQ(nav->navigationBar().barStyle(), BarStyle::Black);
    EXPECT_EQ(nav->navigationBar().effectiveTitleColor(), Color::white());
}

// The title lies between the bar's items, never under them: centred in the bar while its text fits
// so, else in the room between the items, whatever they are (an item of the screen or the back
// button), on a narrow bar and a wide one.
TEST_F(NavigationTest, TheTitleLeavesTheItemsAtItsEndsClear) {
    const std::string longTitle = "Werckmeister III after Kellner, with a long name";
    struct Case {
        const char* device;
        std::string title, left, back;  // an empty left item: none; an empty back title: no back button
        bool centredInTheBar;
    } cases[] = {
        {"iphone35", "Tunings", "", "", true},
        {"iphone35", "Tunings", "Duplicate", "", true},
        {"iphone35", longTitle, "Duplicate", "", false},
        {"iphone", longTitle, "Duplicate", "", false},
        {"iphone35", longTitle, "", "Temperaments of the user", false},
        {"ipad", longTitle, "Duplicate", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + ": " + c.title + " / " + c.left + c.back);
        ScopedDevice device(*DeviceConfig::preset(c.device));
        Window window;
        window.makeKeyAndVisible();
        auto root = ViewController::create();
        root->setTitle(c.back);
        auto nav = ViewController::create<NavigationController>(root);
        window.setRootViewController(nav);
        auto screen = ViewController::create();
        screen->setTitle(c.title);
        if (!c.left.empty())
            screen->navigationItem().leftBarButtonItem =
                BarButtonItem::make(c.left, BarButtonItem::Style::Plain, {});
        screen->navigationItem().rightBarButtonItem =
            BarButtonItem::make("Done", BarButtonItem::Style::Done, {});
        nav->pushViewController(screen, false);
        NavigationBar& bar = nav->navigationBar();
        const Button* leading = c.left.empty() ? bar.backButton() : bar.leftButton();
        ASSERT_NE(leading, nullptr);
        ASSERT_NE(bar.rightButton(), nullptr);
        const Rect t = bar.viewWithName("nav.title")->frame();
        EXPECT_LE(leading->frame().maxX(), t.minX()) << toString(t);
        EXPECT_GE(bar.rightButton()->frame().minX(), t.maxX()) << toString(t);
        EXPECT_EQ(t.midX() == bar.bounds().midX(), c.centredInTheBar) << toString(t);
    }
}
