// The base manager showing the library's screens: which controller it presents on (the delegate's,
// the window's root, the last one presented), waiting while that one is itself being presented,
// and falling back to the window when there is no controller at all.
#include <memory>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "sdk/core/base_manager.h"
#include "sdk/core/sdk_manager.h"
#include "sdk_test_support.h"

namespace sdktest {
namespace {

using namespace sdk;

class PresentingDelegate : public ROVOvudarIveridoDelegate {
  public:
    bool implemented = true;
    std::shared_ptr<ui::ViewController> answer;
    int asked = 0;
    std::optional<std::shared_ptr<ui::ViewController>> viewControllerForSdkManager(
        ROVOvudarIverido&, RVZSdkBaseManager&) override {
        ++asked;
        if (!implemented) return std::nullopt;
        return answer;
    }
};

class LibraryScreen : public ui::ViewController, public RVZModalScreen {
  public:
    void setModalAnimated(bool animated) override { modalAnimated = animated; }
    std::optional<bool> modalAnimated;
};

class ShowViewTest : public SdkTest {
  protected:
    void SetUp() override {
        SdkTest::SetUp();
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(10));
        platform::MainLoop::main().setClock(clock_);
        ui::setAnimationsEnabled(true);
        device_ = std::make_unique<ui::ScopedDevice>(*ui::DeviceConfig::preset("iphone35"));
        RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelInfo);
        ROVOvudarIverido::sharedSdkManager().setDelegate(delegate_);
    }
    void TearDown() override {
        ROVOvudarIverido::sharedSdkManager().setDelegate(std::weak_ptr<ROVOvudarIveridoDelegate>());
        window_.reset();
        runFor(0);
        platform::MainLoop::main().setClock(nullptr);
        device_.reset();
        SdkTest::TearDown();
    }
    void runFor(double seconds) {
        if (seconds <= 0)
            platform::MainLoop::main().runOnce(0);
        else
            platform::MainLoop::main().runForSeconds(seconds);
    }
    std::shared_ptr<ui::ViewController> makeWindowWithRoot() {
        window_ = std::make_unique<ui::Window>();
        window_->makeKeyAndVisible();
        auto root = ui::ViewController::create();
        window_->setRootViewController(root);
        runFor(0);
        return root;
    }

    std::shared_ptr<platform::VirtualClock> clock_;
    std::unique_ptr<ui::ScopedDevice> device_;
    std::unique_ptr<ui::Window> window_;
    std::shared_ptr<PresentingDelegate> delegate_ = std::make_shared<PresentingDelegate>();
    RVZSdkBaseManager manager_{std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"),
                               RVZDistributionEnvironmentOther};
};

TEST_F(ShowViewTest, TheParentIsTheDelegatesControllerElseTheRootFollowedToTheLastPresented) {
    auto root = makeWindowWithRoot();
    EXPECT_EQ(manager_.findVisibleWindow(), window_.get());

    // The delegate's answer wins; no answer (or no such hook) means the window's root.
    auto own = ui::ViewController::create();
    delegate_->answer = own;
    EXPECT_EQ(manager_.visibleWindowRootViewController(), own);
    delegate_->answer = nullptr;
    EXPECT_EQ(manager_.visibleWindowRootViewController(), root);
    delegate_->implemented = false;
    EXPECT_EQ(manager_.visibleWindowRootViewController(), root);
    EXPECT_EQ(delegate_->asked, 3);

    // A chain of three presented screens: the third is the parent.
    std::shared_ptr<ui::ViewController> at = root;
    std::vector<std::shared_ptr<ui::ViewController>> chain;
    for (int i = 0; i < 3; ++i) {
        auto next = ui::ViewController::create();
        at->presentViewController(next, false);
        runFor(0.5);
        chain.push_back(next);
        at = next;
    }
    EXPECT_EQ(manager_.visibleWindowRootViewController(), chain[2]);
}

TEST_F(ShowViewTest, AScreenIsPresentedInTheLibrarysNavigationControllerOnceTheParentHasArrived) {
    auto root = makeWindowWithRoot();
    auto arriving = ui::ViewController::create();
    root->presentViewController(arriving, true);  // slides up for 0.3 s
    ASSERT_TRUE(arriving->isBeingPresented());

    auto screen = ui::ViewController::create<LibraryScreen>();
    manager_.showView(screen);
    EXPECT_TRUE(logged(
        "INFO: There is already a view controller being presented onto the parentViewController. Delaying "
        "presenting the new view controller by 0.5s."));
    EXPECT_EQ(manager_.navController(), nullptr);
    runFor(0.45);
    EXPECT_EQ(manager_.navController(), nullptr);  // not before the half second
    runFor(0.1);
    ASSERT_NE(manager_.navController(), nullptr);
    EXPECT_EQ(arriving->presentedViewController(), manager_.navController());
    EXPECT_EQ(manager_.navController()->viewControllers().front(), screen);
    EXPECT_EQ(screen->modalAnimated, std::optional<bool>(true));
    EXPECT_EQ(manager_.modalTransitionStyle(), 0);
    EXPECT_EQ(manager_.modalPresentationStyle(), 2);
    // The navigation controller takes the manager's style: a form sheet (a sheet on a pad).
    EXPECT_EQ(manager_.navController()->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    // The library's look on a current system: the default bar with the system blue.
    auto& bar = manager_.navController()->navigationBar();
    EXPECT_EQ(bar.barStyle(), ui::BarStyle::Default);
    EXPECT_EQ(bar.effectiveItemColor(nullptr), (ui::Color{0, 122 / 255.0, 1, 1}));

    // Before iOS 7: the black bar with the library's dark tint.
    platform::setFoundationVersionNumberForTesting(900.0);
    RVZSdkBaseManager old(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"), RVZDistributionEnvironmentOther);
    auto oldNav = old.customNavigationControllerWithRootViewController(ui::ViewController::create(),
                                                                       old.modalPresentationStyle());
    EXPECT_EQ(oldNav->navigationBar().barStyle(), ui::BarStyle::Black);
    EXPECT_EQ(oldNav->navigationBar().effectiveItemColor(nullptr),
              (ui::Color{25 / 255.0, 25 / 255.0, 25 / 255.0, 1}));
}

TEST_F(ShowViewTest, WithoutAControllerTheScreenGoesStraightIntoTheWindowOrNowhere) {
    // No window and no controller: only the log line.
    delegate_->implemented = false;
    auto screen = ui::ViewController::create<LibraryScreen>();
    manager_.showView(screen);
    EXPECT_TRUE(logged("INFO: No rootViewController found, using UIWindow-approach: (null)"));
    EXPECT_EQ(screen->modalAnimated, std::optional<bool>(false));

    // A window without a root: the navigation controller's view is added to it.
    window_ = std::make_unique<ui::Window>();
    window_->makeKeyAndVisible();
    auto second = ui::ViewController::create<LibraryScreen>();
    manager_.showView(second);
    ASSERT_NE(manager_.navController(), nullptr);
    EXPECT_EQ(manager_.navController()->viewControllers().front(), second);
    EXPECT_EQ(manager_.navController()->view()->superview(), &window_->contentView());
    EXPECT_EQ(second->modalAnimated, std::optional<bool>(false));
}

TEST_F(ShowViewTest, ARetryNeverReachesAManagerThatIsGone) {
    auto root = makeWindowWithRoot();
    auto arriving = ui::ViewController::create();
    root->presentViewController(arriving, true);
    {
        RVZSdkBaseManager shortLived(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"),
                                     RVZDistributionEnvironmentOther);
        shortLived.showView(ui::ViewController::create());
    }
    runFor(1.0);
    EXPECT_EQ(arriving->presentedViewController(), nullptr);
}

}  // namespace
}  // namespace sdktest
