// The update screen.
#include "sdk/update/update_view_controller.h"

#include <cmath>

#include "platform/foundation/bundle.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "sdk/core/helper.h"
#include "sdk/core/logger.h"
#include "sdk/update/image_helpers.h"

namespace sdk {

namespace {

ui::Color grey(int n) {
    return ui::Color::rgb255(n, n, n);
}
std::string L(const char* key) {
    return rvz_localizedSDKString(std::string(key));
}
constexpr double kHeaderHeight = 99;

}  // namespace

// ---- base ----

void RVZSdkBaseViewController::init() {
    if (!modal_) return;
    std::weak_ptr<ui::ViewController> self = weak_from_this();
    navigationItem().leftBarButtonItem =
        ui::BarButtonItem::make("Done", ui::BarButtonItem::Style::Done, [self] {
            if (auto s = self.lock()) static_cast<RVZSdkBaseViewController*>(s.get())->onDismissModal();
        });
}

void RVZSdkBaseViewController::onDismissModal() {
    if (modal_) {
        ui::ViewController* presenting = presentingViewController();
        if (!presenting && navigationController())
            presenting = navigationController()->presentingViewController();
        if (presenting && modalAnimated_) {
            presenting->dismissViewController(true);
        } else if (navigationController()) {
            navigationController()->view()->removeFromSuperview();
        }
        return;
    }
    if (navigationController()) navigationController()->popViewController(true);
}

bool RVZSdkBaseViewController::shouldAutorotateToInterfaceOrientation(int orientation) const {
    if (ui::currentDevice().idiom != ui::Idiom::Phone) return true;
    return orientation != 2;
}

// ---- the screen ----

RVZUpdateViewController::RVZUpdateViewController(RVZUpdateManager& manager, bool modal)
    : RVZSdkBaseViewController(modal), manager_(&manager), environment_(manager.appEnvironment()) {}

void RVZUpdateViewController::init() {
    RVZSdkBaseViewController::init();
    setTitle(L("UpdateScreenTitle"));
}

RVZUpdateViewController::~RVZUpdateViewController() {
    if (activeToken_) platform::NotificationCenter::defaultCenter().removeObserver(activeToken_);
    for (auto t : managerTokens_) manager_->removeObserver(t);
}

ui::Color RVZUpdateViewController::backgroundColor() const {
    return manager_->isPreiOS7Environment() ? grey(235) : ui::Color::white();
}

bool RVZUpdateViewController::viewInWindow() const {
    return isViewLoaded() && window() != nullptr;
}

void RVZUpdateViewController::viewDidLoad() {
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    auto self = [weak]() -> RVZUpdateViewController* {
        auto s = weak.lock();
        return s ? static_cast<RVZUpdateViewController*>(s.get()) : nullptr;
    };
    activeToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::kDidBecomeActiveNotification, [self](const platform::Notification&) {
            if (auto* s = self()) s->appDidBecomeActive();
        });
    for (const char* key :
         {kRVZUpdateKeyCheckInProgress, kRVZUpdateKeyUpdateAvailable, kRVZUpdateKeyAppVersions})
        managerTokens_.push_back(manager_->addObserver(key, [self](const std::string& k) {
            if (auto* s = self()) s->observeValueForKeyPath(k);
        }));

    const bool flat = !manager_->isPreiOS7Environment();
    ui::View& root = *view();
    table_ = ui::View::make<ui::ScrollView>(root.bounds());
    table_->setBackgroundColor(grey(245));
    table_->setName("table");
    root.addSubview(table_);
    auto filler = ui::View::make<ui::View>(ui::Rect{0, -501, root.bounds().width(), 600});
    filler->setBackgroundColor(grey(245));
    table_->addSubview(filler);

    header_ = ui::View::make<RVZAppStoreHeader>(ui::Rect{0, 0, root.bounds().width(), kHeaderHeight},
                                                flat ? 1ul : 0ul);
    header_->setName("appStoreHeader");
    platform::Bundle& main = platform::Bundle::main();
    if (auto iconName = rvz_appIconFileName(main, main)) {
        auto icon = ui::Image::named(*iconName);
        // The older look's gloss is for systems before the flat look only.
        if (icon && !flat && !main.objectForInfoDictionaryKey("UIPrerenderedIcon").asBool()) {
            if (auto gloss = rvz_sdkBundleImage("IconGradient.png", "DodaruVARResources.bundle")) {
                ui::ImageContext ctx(icon->size(), ui::mainScreenScale());
                ctx.drawImage(*icon, {0, 0, icon->size().width, icon->size().height});
                gloss->draw(ctx.context(), {0, 0, icon->size().width, icon->size().height}, 0.5);
                icon = ctx.image(icon->name());
            }
        }
        header_->setIconImage(icon);
    }
    table_->addSubview(header_);
    button_ = std::make_shared<RVZStoreButton>(ui::Point{5, 58}, flat ? 1ul : 0ul);
    button_->setName("appStoreButton");
    button_->buttonDelegate = std::static_pointer_cast<RVZUpdateViewController>(shared_from_this());
    header_->addSubview(button_);
    button_->setButtonData({"", false});
    button_->alignToSuperview();
    setAppStoreButtonState(1);
}

void RVZUpdateViewController::viewWillAppear(bool animated) {
    if (environment_ != RVZDistributionEnvironmentOther)
        setAppStoreButtonState(0);
    else if (mandatory_)
        navigationItem().leftBarButtonItem.reset();
    manager_->setCurrentSdkViewController(shared_from_this());
    RVZSdkBaseViewController::viewWillAppear(animated);
    redrawTableView();
}

void RVZUpdateViewController::viewWillDisappear(bool animated) {
    manager_->setCurrentSdkViewController(nullptr);
    RVZSdkBaseViewController::viewWillDisappear(animated);
}

void RVZUpdateViewController::setAppStoreButtonState(unsigned long state, bool animated) {
    state_ = state;
    auto look = rvz_storeButtonLook(state);
    if (look && button_) button_->setButtonData({L(look->labelKey.c_str()), look->enabled}, animated);
}

void RVZUpdateViewController::restoreStoreButtonStateAnimated(bool animated) {
    if (environment_ != 0)
        setAppStoreButtonState(manager_->isUpdateAvailable() ? 3 : 1, animated);
    else
        setAppStoreButtonState(0, animated);
}

void RVZUpdateViewController::appDidBecomeActive() {
    if (state_ == 4)
        setAppStoreButtonState(3, true);
    else if (!manager_->isCheckInProgress())
        restoreStoreButtonStateAnimated(true);
}

void RVZUpdateViewController::storeButtonFired(RVZStoreButton&) {
    switch (state_) {
        case 1:
            manager_->checkForUpdateShowFeedback(true);
            break;
        case 3:
            if (manager_->initiateAppDownload()) setAppStoreButtonState(4, true);
            break;
        default:
            break;
    }
}

std::shared_ptr<RVZWebTableViewCell> RVZUpdateViewController::webCellWithAppVersion(
    const RVZAppVersionMetaInfo& v) {
    auto cell = std::make_shared<RVZWebTableViewCell>();
    const RVZAppVersionMetaInfo* newest = manager_->newestAppVersion();
    bool isNewest = newest && *newest == v;
    double width = view()->bounds().width();
    cell->setFrame({0, 0, width, 44});
    cell->setWebViewContent(
        rvz_updateCellContent(v, isNewest, manager_->currentAppVersion(), manager_->isPreiOS7Environment()));
    cell->setCellBackgroundColor(backgroundColor());
    if (opener_) cell->setOpener(opener_);
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    cell->addObserver(kRVZWebCellKeyWebViewSize, [weak](const std::string& k) {
        if (auto s = weak.lock()) static_cast<RVZUpdateViewController*>(s.get())->observeValueForKeyPath(k);
    });
    cell->addWebView();
    cell->textLabel().setText("");
    return cell;
}

void RVZUpdateViewController::redrawTableView() {
    restoreStoreButtonStateAnimated(false);
    header_->setHeaderText(manager_->newestAppVersion() ? manager_->newestAppVersion()->name.value_or("")
                                                        : "");
    header_->setSubHeaderText(manager_->companyName().value_or(""));
    header_->layoutSubviews();
    for (auto& c : cells_) c->removeFromSuperview();
    cells_.clear();
    const RVZAppVersionList& versions = manager_->appVersions();
    for (std::size_t i : rvz_listedVersionIndexes(versions, manager_->currentAppVersion(), showAll_))
        cells_.push_back(webCellWithAppVersion(versions[i]));
    showHidePreviousVersionsButton();
}

void RVZUpdateViewController::showPreviousVersionAction() {
    showAll_ = true;
    const RVZAppVersionList& versions = manager_->appVersions();
    for (std::size_t i : rvz_previousVersionIndexes(versions, manager_->currentAppVersion()))
        cells_.push_back(webCellWithAppVersion(versions[i]));
    showHidePreviousVersionsButton();
}

void RVZUpdateViewController::showHidePreviousVersionsButton() {
    if (footer_) footer_->removeFromSuperview();
    footer_.reset();
    double width = view()->bounds().width();
    if (manager_->appVersions().size() >= 2 && !showAll_) {
        footer_ = ui::View::make<ui::View>(ui::Rect{0, 0, width, 50});
        footer_->setBackgroundColor(grey(245));
        footer_->setName("footer");
        auto line1 = ui::View::make<ui::View>(ui::Rect{0, 0, width, 1});
        line1->setBackgroundColor(grey(214));
        auto line2 = ui::View::make<ui::View>(ui::Rect{0, 1, width, 1});
        line2->setBackgroundColor(ui::Color::white());
        footer_->addSubview(line1);
        footer_->addSubview(line2);
        auto button = ui::View::make<ui::Button>(ui::Rect{0, 6, width, 44});
        button->setTitleFont(ui::Font("System-Bold", 14));
        button->setTitle(L("UpdateShowPreviousVersions"));
        button->setTitleColor(grey(61));
        button->setTitleColor(ui::Color::white(), ui::StateHighlighted);
        button->setBackgroundColor(grey(245));
        button->setName("showPreviousVersions");
        std::weak_ptr<ui::ViewController> weak = weak_from_this();
        button->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
            if (auto s = weak.lock())
                static_cast<RVZUpdateViewController*>(s.get())->showPreviousVersionAction();
        });
        footer_->addSubview(button);
    }
    layoutRows();
}

void RVZUpdateViewController::layoutRows() {
    if (!table_) return;
    // The view's size is known only now (a navigation controller sizes it after loading).
    ui::Rect area = view()->bounds();
    double width = area.width();
    table_->setFrame({0, 0, width, area.height()});
    header_->setFrame({0, 0, width, kHeaderHeight});
    header_->layoutSubviews();
    button_->alignToSuperview();
    bool measuredAll = true;
    double y = kHeaderHeight;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        double measured = cells_[i]->webViewSize().height;
        if (measured == 0) measuredAll = false;
        double h = rvz_updateRowHeight(measured, i);
        cells_[i]->setFrame({0, y, width, h});
        cells_[i]->layoutSubviews();
        if (cells_[i]->superview() != table_.get()) table_->addSubview(cells_[i]);
        y += h;
    }
    // Before every row is measured, and without older versions to offer, the list's own colour.
    bool grey245 = measuredAll && manager_->appVersions().size() >= 2 && !showAll_;
    table_->setBackgroundColor(grey245 ? grey(245) : backgroundColor());
    if (footer_) {
        double content = std::trunc(y);
        double fh = rvz_updateFooterHeight(content, view()->bounds().height());
        footer_->setFrame({0, y, width, fh});
        if (footer_->superview() != table_.get()) table_->addSubview(footer_);
        y += fh;
    }
    table_->setContentSize({width, y});
}

void RVZUpdateViewController::observeValueForKeyPath(const std::string& key) {
    if (!viewInWindow()) return;
    if (key == kRVZWebCellKeyWebViewSize) {
        layoutRows();
    } else if (key == kRVZUpdateKeyCheckInProgress) {
        if (manager_->isCheckInProgress())
            setAppStoreButtonState(2, true);
        else
            restoreStoreButtonStateAnimated(true);
    } else if (key == kRVZUpdateKeyUpdateAvailable) {
        restoreStoreButtonStateAnimated(true);
    } else if (key == kRVZUpdateKeyAppVersions) {
        redrawTableView();
    }
}

void rvz_registerUpdateScreen() {
    RVZUpdateManager::setScreenMaker([](RVZUpdateManager& manager, bool modal) {
        auto screen = ui::ViewController::create<RVZUpdateViewController>(manager, modal);
        screen->setMandatoryUpdate(manager.hasNewerMandatoryVersion());
        return std::static_pointer_cast<ui::ViewController>(screen);
    });
}

}  // namespace sdk
