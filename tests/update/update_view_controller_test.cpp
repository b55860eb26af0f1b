// The update screen with a real update manager: rows by default and after "show previous
// versions", the footer, the button's states, the Done button of modal and mandatory screens,
// changes ignored off-window, the screen the manager makes, and the whole screen drawn.
#include "sdk/update/update_view_controller.h"

#include <gtest/gtest.h>

#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/render.h"
#include "platform/ui/window.h"
#include "sdk/update/register.h"
#include "tests/update/update_test_support.h"

using namespace sdk;

namespace {

RVZAppVersionMetaInfo entry(const char* build, const char* shortVersion, const char* notes) {
    RVZAppVersionMetaInfo v;
    v.name = "Dudir";
    v.version = build;
    v.shortVersion = shortVersion;
    if (notes) v.notes = notes;
    v.date = 1710460800;
    v.size = 15 * 1048576.0;
    return v;
}

class UpdateScreen : public updatetest::UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        RVZUpdateManager::Services s;
        s.now = clock();
        s.alerts = alertRecorder();
        s.opener = openerRecorder();
        s.exit = [](int) {};
        manager_ = std::make_unique<RVZUpdateManager>(std::string("0123456789abcdef0123456789abcdef"),
                                                      RVZDistributionEnvironmentOther, s);
        manager_->setServerURL("http://127.0.0.1:1/");
    }
    void TearDown() override {
        window_.reset();
        manager_.reset();
        UpdateTest::TearDown();
    }
    // The installed build is "57".
    void feed(std::initializer_list<const char*> builds) {
        RVZAppVersionList list;
        for (const char* b : builds)
            list.push_back(
                entry(b, b, "<p>Notes with <b>bold</b> and a <a href=\"https://example.org/\">link</a></p>"));
        manager_->setAppVersions(list);
    }
    std::shared_ptr<RVZUpdateViewController> show(bool modal = true, bool mandatory = false) {
        auto screen = ui::ViewController::create<RVZUpdateViewController>(*manager_, modal);
        screen->setMandatoryUpdate(mandatory);
        auto nav = ui::ViewController::create<ui::NavigationController>(screen);
        window_ = std::make_unique<ui::Window>();  // as large as the device's screen
        window_->setRootViewController(nav);
        window_->makeKeyAndVisible();
        platform::MainLoop::main().runFor(platform::secondsToNanos(0.05));
        return screen;
    }
    std::unique_ptr<RVZUpdateManager> manager_;
    std::unique_ptr<ui::Window> window_;
};

TEST_F(UpdateScreen, RowsFooterAndPreviousVersions) {
    struct Case {
        const char* what;
        std::vector<const char*> builds;
        std::size_t rows, afterShowingPrevious;
        bool footer;
    } cases[] = {
        {"only the installed one", {"57"}, 1, 1, false},
        {"installed the oldest", {"59", "58", "57"}, 2, 3, true},
        {"installed the newest", {"57", "56", "55"}, 1, 3, true},
        {"installed not listed", {"61", "60", "59"}, 3, 3, true},
    };
    for (const Case& c : cases) {
        RVZAppVersionList list;
        for (const char* b : c.builds) list.push_back(entry(b, b, "<p>n</p>"));
        manager_->setAppVersions(list);
        auto screen = show();
        EXPECT_EQ(screen->cells().size(), c.rows) << c.what;
        EXPECT_EQ(screen->footer() != nullptr, c.footer) << c.what;
        if (c.footer) {
            auto* button = dynamic_cast<ui::Button*>(screen->footer()->viewWithName("showPreviousVersions"));
            ASSERT_TRUE(button);
            button->sendActions(ui::TouchUpInside);
            EXPECT_EQ(screen->cells().size(), c.afterShowingPrevious) << c.what;
            EXPECT_EQ(screen->footer(), nullptr) << c.what;
        }
        for (const auto& cell : screen->cells()) EXPECT_GT(cell->webViewSize().height, 0) << c.what;
    }
}

TEST_F(UpdateScreen, DoneButtonOnlyOnModalScreensThatAreNotMandatory) {
    feed({"58", "57"});
    EXPECT_TRUE(show(true, false)->navigationItem().leftBarButtonItem);
    EXPECT_FALSE(show(true, true)->navigationItem().leftBarButtonItem);
    EXPECT_FALSE(show(false, false)->navigationItem().leftBarButtonItem);
}

TEST_F(UpdateScreen, ButtonStatesAndPresses) {
    feed({"58", "57"});
    auto screen = show();
    EXPECT_EQ(screen->appStoreButtonState(), 1u);
    EXPECT_EQ(screen->appStoreButton()->buttonData().label, "CHECK");
    for (unsigned long state : {0ul, 2ul, 4ul}) {
        screen->setAppStoreButtonState(state);
        screen->storeButtonFired(*screen->appStoreButton());
        EXPECT_EQ(screen->appStoreButtonState(), state);
        EXPECT_FALSE(manager_->isCheckInProgress()) << state;
        EXPECT_TRUE(opened_.empty()) << state;
    }
    screen->setAppStoreButtonState(4);
    screen->appDidBecomeActive();
    EXPECT_EQ(screen->appStoreButtonState(), 3u);
    screen->setAppStoreButtonState(7);  // stored, the button stays
    EXPECT_EQ(screen->appStoreButton()->buttonData().label, "UPDATE");
}

TEST_F(UpdateScreen, ChangesOffWindowAreIgnoredAndTheNextAppearanceRedraws) {
    feed({"58", "57"});
    auto screen = show();
    ASSERT_EQ(screen->cells().size(), 1u);
    window_->setRootViewController(ui::ViewController::create<ui::ViewController>());
    platform::MainLoop::main().runFor(platform::secondsToNanos(0.05));
    feed({"60", "59", "58", "57"});
    EXPECT_EQ(screen->cells().size(), 1u);
    screen->viewWillAppear(false);
    EXPECT_EQ(screen->cells().size(), 3u);
}

TEST_F(UpdateScreen, TheManagerShowsThisScreen) {
    rvz_registerUpdateManagers();
    feed({"58", "57"});
    auto screen = manager_->sdkViewController(true);
    EXPECT_NE(dynamic_cast<RVZUpdateViewController*>(screen.get()), nullptr);
    RVZUpdateManager::setScreenMaker(nullptr);
}

TEST_F(UpdateScreen, WholeScreenSnapshots) {
    for (const char* device : {"ipad", "iphone"}) {
        ui::ScopedDevice d(*ui::DeviceConfig::preset(device));
        feed({"59", "58", "57"});
        auto screen = show();
        ui::Size size = window_->bounds().size;
        auto img = ui::renderToImage(window_->contentView(), size, ui::mainScreenScale(), ui::Color::white());
        ASSERT_TRUE(img);
        ASSERT_TRUE(
            img->writePNG(testsupport::binaryDir() / (std::string("update-screen-") + device + ".png")));
        EXPECT_EQ(screen->cells().size(), 2u);
    }
}

}  // namespace
