#pragma once
// MoreViewController: "Settings & More", the hub every tuner screen's more button presents as the
// root of a navigation controller whose delegate it is. One grouped table of seven sections:
//   0 the tuning category, concert A and the temperament (each leads to its screen),
//   1 the audio input (the current route's input),
//   2 the notation (mixed, sharps, flats; written here at once),
//   3 help and the maker's other applications,
//   4 engaging: the mailing list, posts on Facebook and Twitter, rating, gifting, a text message
//     and a mail to a friend,
//   5 the maker's pages (web site, Facebook, Twitter, Instagram, YouTube),
//   6 version, build and acknowledgements.
// Every screen shown in its stack gets a "Done" that closes the whole stack. The choices are read
// afresh each time the screen appears; an audio route change reloads the table 1.0 s later (never
// after the screen is gone).
//
// The screens the rows of sections 0, 1, 3 and 6 lead to are made by factories (setScreenFactory);
// the instrument chooser, help, the maker's applications and the acknowledgements have theirs
// built in. A row whose screen has no factory says so in an alert.
//
// Links, mail, text messages and posts go through LinkOpener; where nothing opens one, its alert
// names the link.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dudir/catalogue_records.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/image.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_services.h"
#include "screens/root_view_controller.h"
#include "settings/link_opener.h"

class MoreViewController : public RootViewController,
                           public ui::TableViewDataSource,
                           public ui::TableViewDelegate,
                           public ui::NavigationControllerDelegate {
  public:
    // The screens the hub's rows push.
    enum class Destination {
        ChooseInstrument,
        Calibration,
        Temperaments,
        InputSource,
        Help,
        BriselApps,
        Acknowledgements,
    };
    static constexpr int kCellTag = 4545;
    static constexpr int kRateAlertTag = 1;
    static constexpr int kGiftAlertTag = 2;
    static constexpr double kRouteChangeReloadDelay = 1.0;
    static constexpr ui::Size kIconSize{34, 30};

    // The maker's addresses.
    static constexpr const char* kWebSiteURL = "http://dudir.org/";
    static constexpr const char* kWebSiteHost = "dudir.org";
    static constexpr const char* kMailingListURL = "http://dudir.org/subscribe.html";
    static constexpr const char* kFacebookPageNumber = "100064218851520";
    static constexpr const char* kFacebookAccount = "dudirtuner";
    static constexpr const char* kTwitterAccount = "dudirtuner";
    static constexpr const char* kInstagramAccount = "dudirtuner";
    static constexpr const char* kYouTubeAccount = "dudirtuner";
    static constexpr const char* kAppStoreURL = "https://itunes.apple.com/app/dudir/id906318461?ls=1&mt=8";

    // Installs the factory of a destination (an empty one takes it away; the built-in ones come back).
    static void setScreenFactory(Destination destination, Factory factory);
    // The factory of a destination: an installed one, else the built-in one, else none.
    static Factory screenFactory(Destination destination);

    // "Settings & More" as the tuner screens present it: the root of a new navigation controller
    // whose delegate it is.
    static std::shared_ptr<ui::NavigationController> makeNavigationController();

    const char* className() const override { return "MoreViewController"; }
    ~MoreViewController() override;
    void init() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidLayoutSubviews() override;
    void didReceiveMemoryWarning() override;

    void loadTableContentArrays();
    void onAudioSessionRouteChange();
    void RefreshTableWrapper();
    void doneTap();
    void doFacebook();
    void doTwitter();
    void showRateAlert();
    void showGiftAlert();
    void showMessageComposer();
    void showMailComposer();
    void alertViewClickedButtonAtIndex(ui::AlertView& alert, int index);

    // ---- table ----
    int numberOfSections(ui::TableView& table) override;
    int numberOfRows(ui::TableView& table, int section) override;
    std::optional<std::string> titleForHeader(ui::TableView& table, int section) override;
    std::optional<std::string> titleForFooter(ui::TableView& table, int section) override;
    void willDisplayHeaderView(ui::TableView& table, ui::View& view, int section) override;
    void willDisplayFooterView(ui::TableView& table, ui::View& view, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;

    // ---- navigation ----
    void willShowViewController(ui::NavigationController& nav, ui::ViewController& vc,
                                bool animated) override;

    // ---- what the rows show ----
    std::string tuningDetailText();
    std::string calibrationDetailText() const;
    std::string temperamentDetailText();
    static std::string inputDetailText();
    // The picture file of a row ("MoreIcons_Help@2x"), empty for rows without one.
    static std::string iconNameForRow(ui::IndexPath indexPath);
    // The row's picture redrawn into 34 x 30 points at the main screen's scale (nullptr without one).
    std::shared_ptr<ui::Image> iconForRow(ui::IndexPath indexPath);

    // ---- addresses ----
    // The text and link of the posts and messages (with the web site's address).
    static std::string shareText();
    static std::string facebookShareURL();
    static std::string twitterShareURL();
    static std::string messageURL();
    static MailDraft shareMail();
    // Section 5: the address for the service's own application (empty for rows without one) and
    // the web page.
    static std::string appURLForRow(int row);
    static std::string webURLForRow(int row);

    std::vector<std::string> arrayOfSections;
    std::vector<std::string> cellContentSection0, cellContentSection1, cellContentSection2,
        cellContentSection3, cellContentSection4, cellContentSection5, cellContentSection6;
    std::vector<std::string> section2Subtitles;
    std::shared_ptr<ui::TableView> tableView;
    UserChoices userChoices;

  private:
    void doInit();
    const std::vector<std::string>* rowsOfSection(int section) const;
    std::string labelFor(ui::IndexPath indexPath) const;
    void pushDestination(Destination destination, const std::string& rowLabel);
    void openSocialRow(int row);

    ui::NumberFormatter numberFormatter_{6};
    platform::NotificationCenter::Token routeObserver_ = 0;
    std::map<std::string, std::shared_ptr<ui::Image>> icons_;
};
