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

// Builds a table of release-notes cells under a store-style header and keeps it in step with the
// update manager. viewDidLoad makes the header, the button and the observers; each appearance then
// runs redrawTableView, which makes the cells from the manager's version list. A cell publishes
// its size when its page has loaded, and observeValueForKeyPath answers by reloading the rows, so
// heights settle in steps. The number in state_ decides both the look of the store button and what
// a tap on it does. The manager is held by a raw pointer with a life token, so manager() is tested
// before the pointer is used outside setup.
ui::Color grey(int n) {
    return ui::Color::rgb255(n, n, n);
}
std::string L(const char* key) {
    return rvz_localizedSDKString(std::string(key));
}
// The filler's frame is tied to this number: it starts at -501 and is 600 high, so it ends at 99,
// the header's bottom edge. A new header height needs the same change in viewDidLoad and
// fitToWidth.
constexpr double kHeaderHeight = 99;

}  // namespace

// ---- base ----

void RVZSdkBaseViewController::init() {
    if (!modal_) return;
    // The button's action holds the screen weakly, because the screen owns the button through its
    // navigation item and a strong pointer would be a cycle. weak_from_this() is still empty
    // inside a constructor, so this has to run once a shared_ptr owns the screen.
    std::weak_ptr<ui::ViewController> self = weak_from_this();
    navigationItem().leftBarButtonItem =
        ui::BarButtonItem::make("Done", ui::BarButtonItem::Style::Done, [self] {
            if (auto s = self.lock()) static_cast<RVZSdkBaseViewController*>(s.get())->onDismissModal();
        });
}

void RVZSdkBaseViewController::loadView() {
    auto table = ui::View::make<ui::TableView>(ui::mainScreenBounds(), ui::TableViewStyle::Plain);
    table->setName("table");
    std::shared_ptr<RVZSdkBaseViewController> self =
        std::static_pointer_cast<RVZSdkBaseViewController>(shared_from_this());
    // The data source and delegate pointers share the screen's own reference count and merely
    // point at its base classes, so no second owner is created.
    table->setDataSource(std::shared_ptr<ui::TableViewDataSource>(self, self.get()));
    table->setDelegate(std::shared_ptr<ui::TableViewDelegate>(self, self.get()));
    setView(table);
}

// The unchecked cast relies on loadView having set a TableView as the view; a subclass that
// installs another kind of view must not use this.
ui::TableView& RVZSdkBaseViewController::tableView() {
    return static_cast<ui::TableView&>(*view());
}

std::shared_ptr<ui::TableViewCell> RVZSdkBaseViewController::cellForRow(ui::TableView&, ui::IndexPath) {
    return ui::View::make<ui::TableViewCell>(ui::TableViewCellStyle::Default, "");
}

// A modal screen looks for its presenter on itself first, then on its navigation controller. With
// a presenter and modalAnimated_ set, the presenter dismisses it; otherwise the navigation
// controller's view is taken out of its superview. A screen that is not modal is popped from its
// navigation stack.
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
    : RVZSdkBaseViewController(modal),
      manager_(&manager),
      managerLife_(manager.lifeToken()),
      preIOS7_(manager.isPreiOS7Environment()),
      environment_(manager.appEnvironment()) {}

void RVZUpdateViewController::init() {
    RVZSdkBaseViewController::init();
    setTitle(L("UpdateScreenTitle"));
}

RVZUpdateViewController::~RVZUpdateViewController() {
    // The token is still 0 when viewDidLoad never ran, and then there is nothing to remove.
    if (activeToken_) platform::NotificationCenter::defaultCenter().removeObserver(activeToken_);
    if (manager())
        for (auto t : managerTokens_) manager_->removeObserver(t);
    stopObservingCells();
}

// Tokens and cells are matched by index, so this must run while cells_ still holds the cells the
// tokens came from, that is, before cells_ is cleared.
void RVZUpdateViewController::stopObservingCells() {
    for (std::size_t i = 0; i < cells_.size() && i < cellTokens_.size(); ++i)
        cells_[i]->removeObserver(cellTokens_[i]);
    cellTokens_.clear();
}

ui::Color RVZUpdateViewController::backgroundColor() const {
    return preIOS7_ ? grey(235) : ui::Color::white();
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
    // The three keys share one handler, which tells them apart by the key passed on. The tokens
    // are kept for the destructor.
    for (const char* key :
         {kRVZUpdateKeyCheckInProgress, kRVZUpdateKeyUpdateAvailable, kRVZUpdateKeyAppVersions})
        managerTokens_.push_back(manager_->addObserver(key, [self](const std::string& k) {
            if (auto* s = self()) s->observeValueForKeyPath(k);
        }));

    const bool flat = !preIOS7_;
    ui::TableView& table = tableView();
    const double width = table.bounds().width();
    table.setBackgroundColor(grey(245));
    table.setSeparatorColor(ui::Color::clear());  // no separators
    // The rows are pages to read: a tap follows a link in them and selects nothing.
    table.setAllowsSelection(false);
    // Grey from far above the top down to the header's bottom edge, for a pull past the top.
    filler_ = ui::View::make<ui::View>(ui::Rect{0, -501, width, 600});
    filler_->setBackgroundColor(grey(245));
    filler_->setName("filler");
    table.addSubview(filler_);

    header_ = ui::View::make<RVZAppStoreHeader>(ui::Rect{0, 0, width, kHeaderHeight}, flat ? 1ul : 0ul);
    header_->setName("appStoreHeader");
    platform::Bundle& main = platform::Bundle::main();
    if (auto iconName = rvz_appIconFileName(main, main)) {
        auto icon = ui::Image::named(*iconName);
        // The older look's gloss is for systems before the flat look only.
        if (icon && !flat && !main.objectForInfoDictionaryKey("UIPrerenderedIcon").asBool()) {
            if (auto gloss = rvz_sdkBundleImage("IconGradient.png", "DodaruVARResources.bundle")) {
                // Draws the icon and then the gloss over it into a new image of the icon's size,
                // which keeps the icon's name. Without a gloss picture the icon stays as it was
                // loaded.
                ui::ImageContext ctx(icon->size(), ui::mainScreenScale());
                ctx.drawImage(*icon, {0, 0, icon->size().width, icon->size().height});
                gloss->draw(ctx.context(), {0, 0, icon->size().width, icon->size().height}, 0.5);
                icon = ctx.image(icon->name());
            }
        }
        header_->setIconImage(icon);
    }
    table.setTableHeaderView(header_);
    button_ = std::make_shared<RVZStoreButton>(ui::Point{5, 58}, flat ? 1ul : 0ul);
    button_->setName("appStoreButton");
    button_->buttonDelegate = std::static_pointer_cast<RVZUpdateViewController>(shared_from_this());
    header_->addSubview(button_);
    button_->setButtonData({"", false});
    button_->alignToSuperview();
    setAppStoreButtonState(1);
}

void RVZUpdateViewController::viewWillAppear(bool animated) {
    if (!manager()) return RVZSdkBaseViewController::viewWillAppear(animated);
    // In the "Other" environment a mandatory update loses the left bar button, which on a modal
    // screen is Done.
    if (environment_ != RVZDistributionEnvironmentOther)
        setAppStoreButtonState(0);
    else if (mandatory_)
        navigationItem().leftBarButtonItem.reset();
    manager_->setCurrentSdkViewController(shared_from_this());
    RVZSdkBaseViewController::viewWillAppear(animated);
    // Makes the rows anew on each appearance, which also picks up version changes that came while
    // the view was out of a window. It sets the button state again, so the state it chooses is the
    // one that stays.
    redrawTableView();
}

void RVZUpdateViewController::viewWillDisappear(bool animated) {
    if (!manager()) return RVZSdkBaseViewController::viewWillDisappear(animated);
    manager_->setCurrentSdkViewController(nullptr);
    RVZSdkBaseViewController::viewWillDisappear(animated);
}

// In state 1 a tap starts a check, 2 means a check is running, in 3 a tap starts the download, and
// 4 means the download was started. The state is recorded even when there is no button yet or no
// look for the number.
void RVZUpdateViewController::setAppStoreButtonState(unsigned long state, bool animated) {
    state_ = state;
    auto look = rvz_storeButtonLook(state);
    if (look && button_) button_->setButtonData({L(look->labelKey.c_str()), look->enabled}, animated);
}

// Derives the resting state from the manager: environment 0 gives 0, otherwise 3 with an update
// available and 1 without. It never gives 2 or 4, so calling it ends those states.
void RVZUpdateViewController::restoreStoreButtonStateAnimated(bool animated) {
    if (!manager()) return;
    if (environment_ != 0)
        setAppStoreButtonState(manager_->isUpdateAvailable() ? 3 : 1, animated);
    else
        setAppStoreButtonState(0, animated);
}

// Coming back to the application turns 4 into 3, so the download can be started again. While a
// check runs the button is left alone; its end is reported through observeValueForKeyPath.
void RVZUpdateViewController::appDidBecomeActive() {
    if (!manager()) return;
    if (state_ == 4)
        setAppStoreButtonState(3, true);
    else if (!manager_->isCheckInProgress())
        restoreStoreButtonStateAnimated(true);
}

// Taps in states other than 1 and 3 do nothing, which keeps a second tap from starting a check or
// download twice.
void RVZUpdateViewController::storeButtonFired(RVZStoreButton&) {
    if (!manager()) return;
    switch (state_) {
        case 1:
            // The button is not changed here; state 2 follows when the manager reports
            // "checkInProgress".
            manager_->checkForUpdateShowFeedback(true);
            break;
        case 3:
            // When the download could not be started the state stays 3, so the user can tap again.
            if (manager_->initiateAppDownload()) setAppStoreButtonState(4, true);
            break;
        default:
            break;
    }
}

// Makes a cell, starts loading its page and pushes its observer token. The caller must append the
// cell to cells_ straight away, or tokens and cells no longer match by index.
std::shared_ptr<RVZWebTableViewCell> RVZUpdateViewController::webCellWithAppVersion(
    const RVZAppVersionMetaInfo& v) {
    auto cell = std::make_shared<RVZWebTableViewCell>();
    const RVZAppVersionMetaInfo* newest = manager_->newestAppVersion();
    bool isNewest = newest && *newest == v;
    double width = tableView().bounds().width();
    // The page is laid out at this width, so the frame is set before addWebView. The height of 44
    // is a starting value; the row's height comes from the measured page.
    cell->setFrame({0, 0, width, 44});
    // The budget is passed by address and shared by the rows, so the order in which cells are made
    // decides which notes draw on it first.
    cell->setWebViewContent(rvz_updateCellContent(v, isNewest, manager_->currentAppVersion(),
                                                  manager_->isPreiOS7Environment(), &notesBudget_));
    // The cell hands this colour to its web view at creation, so it has to be set before
    // addWebView.
    cell->setCellBackgroundColor(backgroundColor());
    // An opener set on the screen wins over the manager's. It is read here, so a later setOpener
    // reaches the cells made after it.
    cell->setOpener(opener_ ? opener_ : manager_->opener());
    cell->setAlertPresenter(manager_->alerts());
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    // Observing starts before addWebView loads the page, so the first measured size is not missed.
    cellTokens_.push_back(cell->addObserver(kRVZWebCellKeyWebViewSize, [weak](const std::string& k) {
        if (auto s = weak.lock()) static_cast<RVZUpdateViewController*>(s.get())->observeValueForKeyPath(k);
    }));
    cell->addWebView();
    cell->textLabel().setText("");
    return cell;
}

// Uses the manager and header_ unchecked: redrawTableView, its caller, has tested the manager, and
// viewDidLoad must have made the header. A missing name or company shows as empty text.
void RVZUpdateViewController::updateAppStoreHeader() {
    const RVZAppVersionMetaInfo* newest = manager_->newestAppVersion();
    header_->setHeaderText(newest ? newest->name.value_or("") : "");
    header_->setSubHeaderText(manager_->companyName().value_or(""));
}

void RVZUpdateViewController::redrawTableView() {
    if (!manager()) return;
    restoreStoreButtonStateAnimated(false);
    updateAppStoreHeader();
    // The cells are not the table's to reuse: each stays with its version until the next redraw.
    stopObservingCells();
    cells_.clear();
    // The old rows are gone, so the new ones start with the full budget; otherwise each redraw
    // would leave less room for notes.
    notesBudget_ = kRVZReleaseNotesTotalBytes;
    const RVZAppVersionList& versions = manager_->appVersions();
    for (std::size_t i : rvz_listedVersionIndexes(versions, manager_->currentAppVersion(), showAll_))
        cells_.push_back(webCellWithAppVersion(versions[i]));
    reloadTable();
    showHidePreviousVersionsButton();
}

// Appends the older versions after the rows already there, which keep their loaded pages, and
// spends what is left of the notes budget. showAll_ is set first, because
// showHidePreviousVersionsButton reads it to drop the footer and later redraws read it to list the
// older versions again.
void RVZUpdateViewController::showPreviousVersionAction() {
    if (!manager()) return;
    showAll_ = true;
    const RVZAppVersionList& versions = manager_->appVersions();
    for (std::size_t i : rvz_previousVersionIndexes(versions, manager_->currentAppVersion()))
        cells_.push_back(webCellWithAppVersion(versions[i]));
    reloadTable();
    showHidePreviousVersionsButton();
}

void RVZUpdateViewController::reloadTable() {
    tableView().reloadData();
    fitToWidth();
}

void RVZUpdateViewController::viewDidLayoutSubviews() {
    RVZSdkBaseViewController::viewDidLayoutSubviews();
    // Layout can come before viewDidLoad has made the views that fitToWidth dereferences.
    if (!header_) return;
    fitToWidth();
    realignPreviousVersionButton();
}

void RVZUpdateViewController::fitToWidth() {
    // Views without automatic resizing follow the table's width here.
    ui::TableView& table = tableView();
    table.layoutIfNeeded();
    const double width = table.bounds().width();
    filler_->setFrame({0, -501, width, 600});
    header_->layoutSubviews();
    button_->alignToSuperview();
}

std::shared_ptr<ui::Image> RVZUpdateViewController::gradientButtonHighlightImage() {
    ui::ImageContext ctx({10, 70}, ui::mainScreenScale());
    cairo_t* cr = ctx.context();
    // Both ends have x = 5, so the colour changes from top to bottom only: (69, 127, 247) at y = 0
    // to (58, 68, 233) at y = 70.
    cairo_pattern_t* g = cairo_pattern_create_linear(5, 0, 5, 70);
    cairo_pattern_add_color_stop_rgb(g, 0, 69 / 255.0, 127 / 255.0, 247 / 255.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 58 / 255.0, 68 / 255.0, 233 / 255.0);
    cairo_pattern_set_extend(g, CAIRO_EXTEND_NONE);
    cairo_rectangle(cr, 0, 0, 10, 70);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    // cairo_set_source took its own reference, so the one from the create call is released here.
    cairo_pattern_destroy(g);
    return ctx.image("gradientButtonHighlight");
}

// Runs after the rows change. With fewer than two versions, or with all of them shown, the footer
// goes; otherwise a new one is built and then sized to the rows.
void RVZUpdateViewController::showHidePreviousVersionsButton() {
    if (!manager()) return;
    ui::TableView& table = tableView();
    if (manager_->appVersions().size() < 2 || showAll_) {
        table.setTableFooterView(nullptr);
        // An empty footer_ also makes realignPreviousVersionButton return at once.
        footer_.reset();
        table.setBackgroundColor(backgroundColor());
        return;
    }
    double width = table.bounds().width();
    // 50 is the gap of 6 that holds the two lines plus the button's 44.
    footer_ = ui::View::make<ui::View>(ui::Rect{0, 0, width, 50});
    footer_->setBackgroundColor(grey(245));
    footer_->setName("footer");
    auto line1 = ui::View::make<ui::View>(ui::Rect{0, 0, width, 1});
    line1->setBackgroundColor(grey(214));
    auto line2 = ui::View::make<ui::View>(ui::Rect{0, 1, width, 1});
    line2->setBackgroundColor(ui::Color::white());
    footer_->addSubview(line1);
    footer_->addSubview(line2);
    // (The button's layer shadow has no opacity, so it never shows and is not drawn.)
    auto button = ui::View::make<ui::Button>(ui::Rect{0, 6, width, 44});
    button->setTitleFont(ui::Font("System-Bold", 14));
    button->setTitle(L("UpdateShowPreviousVersions"));
    button->setTitleColor(grey(61));
    button->setTitleColor(ui::Color::white(), ui::StateHighlighted);
    button->setBackgroundImage(gradientButtonHighlightImage(), ui::StateHighlighted);
    button->setBackgroundColor(grey(245));
    // realignPreviousVersionButton finds the button by this name; the two strings must stay equal.
    button->setName("showPreviousVersions");
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    button->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto s = weak.lock()) static_cast<RVZUpdateViewController*>(s.get())->showPreviousVersionAction();
    });
    footer_->addSubview(button);
    table.setTableFooterView(footer_);
    realignPreviousVersionButton();
}

// Besides answering the height this sets the table's background, so the last row asked for decides
// it. With older versions hidden, a measured row 0 gives grey 245, and a row 1 still without a
// height then puts backgroundColor() back. A height of 0 counts as not measured, as does a row
// outside cells_.
std::optional<double> RVZUpdateViewController::heightForRow(ui::TableView& table, ui::IndexPath ip) {
    double height = 0;
    if (ip.row >= 0 && static_cast<std::size_t>(ip.row) < cells_.size())
        height = cells_[static_cast<std::size_t>(ip.row)]->webViewSize().height;
    if (manager() && manager_->appVersions().size() >= 2 && !showAll_) table.setBackgroundColor(grey(245));
    if (height == 0) {
        // A negative row is raised to 0 first, since the cast would turn it into a huge index.
        height = rvz_updateRowHeight(0, static_cast<std::size_t>(std::max(0, ip.row)));
        table.setBackgroundColor(backgroundColor());
    }
    return height;
}

int RVZUpdateViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(cells_.size());
}

std::shared_ptr<ui::TableViewCell> RVZUpdateViewController::cellForRow(ui::TableView&, ui::IndexPath ip) {
    if (ip.row < 0 || static_cast<std::size_t>(ip.row) >= cells_.size()) {
        RVZ_LOG_WARNING(
            "Warning: cells_ and indexPath do not match? forgot calling redrawTableView? Returning empty "
            "UITableViewCell");
        return ui::View::make<ui::TableViewCell>(ui::TableViewCellStyle::Default, "");
    }
    return cells_[static_cast<std::size_t>(ip.row)];
}

// Adds up rows and header, cuts the sum to whole points and gives the footer the rest of the
// table. One unmeasured row of 250 and the header's 99 make 349; in a table 600 high the gap is
// 251, so the footer is 251 high and its button sits at 251 - 44 = 207. In a table 430 high the
// gap is 81, so the footer is 50 and the button sits at 6.
void RVZUpdateViewController::realignPreviousVersionButton() {
    if (!footer_) return;
    ui::TableView& table = tableView();
    double content = 0;
    // The dereference relies on this class's heightForRow, which returns a value for any row.
    for (int r = 0, n = numberOfRows(table, 0); r < n; ++r) content += *heightForRow(table, {0, r});
    content = std::trunc(content + (table.tableHeaderView() ? table.tableHeaderView()->frame().height() : 0));
    // The table starts under the navigation bar and a desktop has no status bar: the table's own
    // height is what the rows and the footer share.
    double fh = rvz_updateFooterHeight(content, std::trunc(table.bounds().height()));
    ui::Rect f = footer_->frame();
    double width = table.bounds().width();
    footer_->setFrame({f.x(), f.y(), width, fh});
    for (const auto& sub : footer_->subviews()) {
        ui::Rect sf = sub->frame();
        sub->setFrame({sf.x(), sf.y(), width, sf.height()});
    }
    // The button keeps to the footer's bottom as the footer grows.
    if (auto* button = footer_->viewWithName("showPreviousVersions"))
        button->setFrame({0, fh - 44, width, 44});
    table.layoutIfNeeded();
}

// Handles the keys of both the manager and the cells. While the view is out of a window a cell
// still keeps its measured size, and viewWillAppear redraws from the manager's current version
// list.
void RVZUpdateViewController::observeValueForKeyPath(const std::string& key) {
    if (!manager()) return;
    if (!viewInWindow()) return;
    if (key == kRVZWebCellKeyWebViewSize) {
        // The reload makes the table ask for the heights again; the footer comes after it, since
        // its height depends on theirs.
        reloadTable();
        realignPreviousVersionButton();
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
        // Set before the screen is handed over, because viewWillAppear reads it to decide about
        // the left bar button.
        screen->setMandatoryUpdate(manager.hasNewerMandatoryVersion());
        return std::static_pointer_cast<ui::ViewController>(screen);
    });
}

}  // namespace sdk
