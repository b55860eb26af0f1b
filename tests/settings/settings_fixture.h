#pragma once
// What the tests of "Settings & More" and the choice screens share: a virtual clock on the main
// loop, the iPhone device, a key window with a host screen that presents the settings stack, a
// data model of its own over a fresh copy of the built catalogue, the data model's alerts and the
// links opened, recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dudir/data_model.h"
#include "platform/foundation/bundle.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/window.h"
#include "settings/link_opener.h"
#include "settings/more_view_controller.h"
#include "settings/settings_data_model.h"
#include "sqdb/sq_database.h"
#include "tests/support/test_support.h"

namespace settingstest {

// The screen that presents the settings stack, as a tuner screen does; it counts its appearances.
class HostScreen : public ui::ViewController {
  public:
    void viewWillAppear(bool animated) override {
        ui::ViewController::viewWillAppear(animated);
        ++willAppear;
    }
    int willAppear = 0;
};

struct SavingAlert {
    std::string title, message;
};

class SettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(testsupport::bundleDir() / "shader.o"))
            DUDIR_MISSING() << "no built catalogue in " << testsupport::bundleDir();
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(100));
        loop.setClock(clock_);
        loop.bindToCurrentThread();
        ui::setAnimationsEnabled(true);
        device_ = std::make_unique<ui::ScopedDevice>(*ui::DeviceConfig::preset(deviceName()));
        platform::Bundle::resetMainForTesting();
        model_ = std::make_unique<DataModel>(testsupport::bundleDir() / "shader.o");
        settingsdata::setModel(model_.get());
        DataModel::setAlertPresenter([this](const std::string& t, const std::string& m, const std::string&) {
            savingAlerts.push_back({t, m});
        });
        LinkOpener::setOpener([this](const std::string& url) {
            opened.push_back(url);
            return opens;
        });
        LinkOpener::setCanOpenChecker([this](const std::string& url) {
            asked.push_back(url);
            return appsInstalled;
        });
    }
    void TearDown() override {
        window_.reset();
        host_.reset();
        turn();
        LinkOpener::setOpener(nullptr);
        LinkOpener::setCanOpenChecker(nullptr);
        DataModel::setAlertPresenter(nullptr);
        settingsdata::setModel(nullptr);
        ui::NavigationBarAppearance::shared() = {};
        ui::BarButtonItemAppearance::shared() = {};
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
        model_.reset();
        device_.reset();
        platform::Bundle::resetMainForTesting();
    }
    virtual const char* deviceName() const { return "iphone"; }

    ui::Window& window() {
        if (!window_) {
            window_ = std::make_unique<ui::Window>();
            window_->makeKeyAndVisible();
        }
        return *window_;
    }
    void run(double seconds) { platform::MainLoop::main().runForSeconds(seconds); }
    void turn() { platform::MainLoop::main().runOnce(0); }
    DataModel& model() { return *model_; }
    sqdb::SQDatabase& db() { return *model_->database(); }

    // "Settings & More" presented by the host, as the more button presents it; the transitions
    // are run to their end.
    std::shared_ptr<ui::NavigationController> presentSettings() {
        host_ = ui::ViewController::create<HostScreen>();
        window().setRootViewController(host_);
        turn();
        nav_ = MoreViewController::makeNavigationController();
        host_->presentViewController(nav_, true);
        run(1);
        return nav_;
    }
    MoreViewController& more() {
        return *static_cast<MoreViewController*>(nav_->viewControllers().front().get());
    }
    ui::ViewController* top() { return nav_ ? nav_->topViewController() : nullptr; }

    // Brings the row into view and taps its middle, as a finger would; the transition it starts
    // runs to its end.
    bool tapRow(ui::TableView& t, ui::IndexPath ip) {
        t.scrollToRow(ip, ui::TableViewScrollPosition::Middle, false);
        t.layoutIfNeeded();
        ui::Rect r = t.rectForRow(ip);
        const bool hit = window().tap(t.convertPointTo({r.midX(), r.midY()}, nullptr));
        run(1);
        return hit;
    }
    // The cell of a row, brought into view.
    ui::TableViewCell* cell(ui::TableView& t, ui::IndexPath ip) {
        t.scrollToRow(ip, ui::TableViewScrollPosition::None, false);
        t.layoutIfNeeded();
        return t.cellForRow(ip);
    }
    static std::string detail(ui::TableViewCell* c) {
        return c && c->detailTextLabel() ? c->detailTextLabel()->text() : "<none>";
    }
    // A write the database refuses from now on.
    void refuseUpdatesOf(const std::string& table) {
        ASSERT_TRUE(db().executeUpdate("CREATE TRIGGER refuse_" + table + " BEFORE UPDATE ON " + table +
                                       " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // With DUDIR_SNAPSHOT_DIR set, the window's picture is kept there for a person to look at.
    void keepSnapshot(const std::string& name) {
        if (const char* dir = std::getenv("DUDIR_SNAPSHOT_DIR"))
            window().writePNG(std::filesystem::path(dir) / name, 2);
    }

    std::shared_ptr<platform::VirtualClock> clock_;
    std::unique_ptr<ui::ScopedDevice> device_;
    std::unique_ptr<DataModel> model_;
    std::unique_ptr<ui::Window> window_;
    std::shared_ptr<HostScreen> host_;
    std::shared_ptr<ui::NavigationController> nav_;
    std::vector<SavingAlert> savingAlerts;
    std::vector<std::string> opened, asked;
    bool opens = true;
    bool appsInstalled = false;
};

}  // namespace settingstest
