// The base manager's part that shows the library's screens: finding the window and the screen to
// present on, and presenting a screen in a navigation controller of the library's look.
#include <cstdio>

#include "platform/runloop/main_loop.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "sdk/core/base_manager.h"
#include "sdk/core/logger.h"
#include "sdk/core/sdk_manager.h"

namespace sdk {

namespace {

std::string describe(const ui::Window* window) {
    if (!window) return "(null)";
    char text[64];
    std::snprintf(text, sizeof text, "<Window: %p>", static_cast<const void*>(window));
    return text;
}

}  // namespace

ui::Window* RVZSdkBaseManager::findVisibleWindow() const {
    // Our windows are never hidden and the key window is the one on screen, so the search of the
    // other windows for a visible one with a root never has to run.
    return ui::Window::keyWindow();
}

std::shared_ptr<ui::ViewController> RVZSdkBaseManager::visibleWindowRootViewController() {
    std::shared_ptr<ui::ViewController> controller;
    ROVOvudarIverido& manager = ROVOvudarIverido::sharedSdkManager();
    if (auto d = manager.delegate().lock()) {
        if (auto answer = d->viewControllerForSdkManager(manager, *this)) controller = *answer;
    }
    ui::Window* window = findVisibleWindow();
    if (!controller && window) controller = window->rootViewController();
    while (controller && controller->presentedViewController())
        controller = controller->presentedViewController();
    return controller;
}

std::shared_ptr<ui::NavigationController> RVZSdkBaseManager::customNavigationControllerWithRootViewController(
    std::shared_ptr<ui::ViewController> root, long presentationStyle) const {
    auto nav = ui::ViewController::create<ui::NavigationController>(std::move(root));
    // Page and form sheets as asked; any other style covers the whole window.
    nav->setModalPresentationStyle(presentationStyle == 1   ? ui::ModalPresentationStyle::PageSheet
                                   : presentationStyle == 2 ? ui::ModalPresentationStyle::FormSheet
                                                            : ui::ModalPresentationStyle::FullScreen);
    ui::NavigationBar& bar = nav->navigationBar();
    bar.setBarStyle(barStyle_ == 1 ? ui::BarStyle::Black : ui::BarStyle::Default);
    if (navigationBarTintColor_) {
        const RVZColor& c = *navigationBarTintColor_;
        bar.setTintColor(ui::Color{c.red, c.green, c.blue, c.alpha});
    } else if (!rvz_isBeforeIOS7()) {
        bar.setTintColor(ui::Color{0, 122 / 255.0, 1, 1});
    }
    return nav;
}

void RVZSdkBaseManager::showView(std::shared_ptr<ui::ViewController> screen) {
    std::shared_ptr<ui::ViewController> parent = visibleWindowRootViewController();
    if (parent && parent->isBeingPresented()) {
        RVZ_LOG_INFO(
            "INFO: There is already a view controller being presented onto the parentViewController. "
            "Delaying presenting the new view controller by 0.5s.");
        std::weak_ptr<bool> alive = alive_;
        platform::MainLoop::main().postAfterSeconds(0.5, [this, alive, screen] {
            if (alive.lock()) showView(screen);
        });
        return;
    }
    navController_.reset();
    navController_ = customNavigationControllerWithRootViewController(screen, modalPresentationStyle_);
    auto* modal = dynamic_cast<RVZModalScreen*>(screen.get());
    if (parent) {
        modalTransitionStyle_ = 0;                                                     // cover vertical
        if (ui::currentDevice().idiom == ui::Idiom::Pad) {
            modalPresentationStyle_ = 2;
            navController_->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        }
        if (modal) modal->setModalAnimated(true);
        parent->presentViewController(navController_, true);
        return;
    }
    ui::Window* window = findVisibleWindow();
    RVZ_LOG_INFO("INFO: No rootViewController found, using UIWindow-approach: %s", describe(window).c_str());
    if (modal) modal->setModalAnimated(false);
    if (window) window->contentView().addSubview(navController_->view());
}

}  // namespace sdk
