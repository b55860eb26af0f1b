#pragma once
// The update screen of builds outside the store: a store-style header with the application's icon,
// the newest version's name and the company name, and a button that checks for or installs an
// update; below it one release-notes row per listed version, and "show previous versions" while
// older ones are hidden. It follows the update manager's "checkInProgress", "updateAvailable" and
// "appVersions" while its view is in a window. rvz_registerUpdateScreen() makes the update
// manager show this screen.
#include <memory>
#include <vector>

#include "platform/ui/control.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"
#include "sdk/core/base_manager.h"
#include "sdk/update/store_views.h"
#include "sdk/update/update_manager.h"
#include "sdk/update/update_screen_model.h"
#include "sdk/update/web_table_view_cell.h"

namespace sdk {

// The base of the library's list screens: a table screen (its view is the table, which asks the
// screen for its rows); a modal one has its own Done button.
class RVZSdkBaseViewController : public ui::ViewController,
                                 public RVZModalScreen,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate {
  public:
    explicit RVZSdkBaseViewController(bool modal = false) : modal_(modal) {}
    void init() override;
    void loadView() override;
    // The screen's view (loading it when needed).
    ui::TableView& tableView();
    bool isModal() const { return modal_; }
    bool modalAnimated() const { return modalAnimated_; }
    void setModalAnimated(bool animated) override { modalAnimated_ = animated; }
    void onDismissModal();
    // Every orientation on a pad; all but upside down on a phone.
    bool shouldAutorotateToInterfaceOrientation(int orientation) const;

    int numberOfRows(ui::TableView& table, int section) override {
        (void)table, (void)section;
        return 0;
    }
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;

  private:
    bool modal_;
    bool modalAnimated_ = true;
};

class RVZUpdateViewController : public RVZSdkBaseViewController, public RVZStoreButtonDelegate {
  public:
    RVZUpdateViewController(RVZUpdateManager& manager, bool modal);
    ~RVZUpdateViewController() override;
    const char* className() const override { return "RVZUpdateViewController"; }
    void init() override;

    bool mandatoryUpdate() const { return mandatory_; }
    void setMandatoryUpdate(bool m) { mandatory_ = m; }
    unsigned long appStoreButtonState() const { return state_; }
    void setAppStoreButtonState(unsigned long state, bool animated = false);
    void restoreStoreButtonStateAnimated(bool animated);
    void appDidBecomeActive();
    void storeButtonFired(RVZStoreButton& button) override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;

    void redrawTableView();
    void showPreviousVersionAction();
    // The footer's height: the gap under the rows when it is more than 100 points, else 50.
    void realignPreviousVersionButton();

    // The table: one section of the release-notes cells; a row is as high as its measured notes
    // (250 for the first and 44 for the others until measured).
    int numberOfSections(ui::TableView& table) override {
        (void)table;
        return 1;
    }
    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<double> heightForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    // The key-value handler: ignored while the view is not in a window.
    void observeValueForKeyPath(const std::string& key);

    ui::Color backgroundColor() const;
    RVZAppStoreHeader* appStoreHeader() const { return header_.get(); }
    RVZStoreButton* appStoreButton() const { return button_.get(); }
    const std::vector<std::shared_ptr<RVZWebTableViewCell>>& cells() const { return cells_; }
    ui::View* footer() const { return footer_.get(); }
    // The pressed look of "show previous versions": a blue gradient from top to bottom.
    static std::shared_ptr<ui::Image> gradientButtonHighlightImage();
    bool showAllVersions() const { return showAll_; }
    // Where tapped release-notes links go (the manager's opener by default).
    void setOpener(RVZURLOpener opener) { opener_ = std::move(opener); }

  private:
    std::shared_ptr<RVZWebTableViewCell> webCellWithAppVersion(const RVZAppVersionMetaInfo& v);
    void showHidePreviousVersionsButton();
    void updateAppStoreHeader();
    void stopObservingCells();
    // Reloads the rows and fits the views that follow the table's width.
    void reloadTable();
    void fitToWidth();
    bool viewInWindow() const;

    // The manager while it lives, else nullptr.
    RVZUpdateManager* manager() const { return managerLife_.expired() ? nullptr : manager_; }
    RVZUpdateManager* manager_;
    std::weak_ptr<int> managerLife_;
    bool preIOS7_;
    long environment_;
    bool mandatory_ = false;
    unsigned long state_ = 1;
    bool showAll_ = false;
    std::shared_ptr<ui::View> filler_;
    std::shared_ptr<RVZAppStoreHeader> header_;
    std::shared_ptr<RVZStoreButton> button_;
    std::shared_ptr<ui::View> footer_;
    std::vector<std::shared_ptr<RVZWebTableViewCell>> cells_;
    // What the release notes of further rows may still take (all rows share one bound).
    std::size_t notesBudget_ = kRVZReleaseNotesTotalBytes;
    std::vector<RVZObservable::Token> cellTokens_;  // one per cell, in the same order
    std::vector<RVZObservable::Token> managerTokens_;
    std::uint64_t activeToken_ = 0;
    RVZURLOpener opener_;
};

// Makes the update manager show RVZUpdateViewController.
void rvz_registerUpdateScreen();

}  // namespace sdk
