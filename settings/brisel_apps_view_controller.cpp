/*
 * Shows a short table of applications and opens a web page when a row is tapped. init fills
 * arrayOfApps before the table is made and given its data source, so row counts and cells can be
 * answered from that list at the first query. A cell takes its texts and icon from the map at its
 * row, while a tap is decided by the row number alone. Reordering or adding entries therefore
 * means changing didSelectRow as well.
 */
#include "settings/brisel_apps_view_controller.h"

#include "platform/foundation/bundle.h"
#include "platform/ui/image.h"
#include "platform/ui/text_services.h"
#include "settings/information_screens.h"
#include "settings/link_opener.h"
#include "settings/settings_table_style.h"

void BriselAppsViewController::init() {
    RootViewController::init();
    doInit();
}

void BriselAppsViewController::doInit() {
    // Each row opens the application's page on the maker's web site in the browser: the texts say
    // so, and that the first is the tuner running here (on a desktop, not a phone).
    arrayOfApps = {
        {{"appName", "Dudir"},
         {"subtitle", "The tuner you are using: its web page"},
         {"imageFileName", "AppIcon_Dudir@2x"}},
        {{"appName", "Dudir HD"},
         {"subtitle", "The maker's tuner for tablets: its web page"},
         {"imageFileName", "AppIcon_DudirHD@2x"}},
    };
    setTitle(ui::localized("More by Brisel"));
    tableView = settingsstyle::makeTable(rootVCFrameSize(), *view());
    // The table is owned by this controller, so it gets weak references back; strong ones would
    // form a cycle and neither would be freed. shared_from_this needs the controller to be held by
    // a shared_ptr already, which rules out calling this from a constructor.
    auto self = std::static_pointer_cast<BriselAppsViewController>(shared_from_this());
    tableView->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
    tableView->setDelegate(std::weak_ptr<ui::TableViewDelegate>(self));
    view()->addSubview(tableView);
}

int BriselAppsViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(arrayOfApps.size());
}

std::optional<std::string> BriselAppsViewController::titleForHeader(ui::TableView&, int) {
    return std::string();
}

std::shared_ptr<ui::TableViewCell> BriselAppsViewController::cellForRow(ui::TableView& table,
                                                                        ui::IndexPath indexPath) {
    static const std::string kIdentifier = "cell_stylesubtitle";
    auto cell = table.dequeueReusableCell(kIdentifier);
    if (!cell) cell = ui::View::make<ui::TableViewCell>(ui::TableViewCellStyle::Subtitle, kIdentifier);
    settingsstyle::styleCell(*cell);
    const auto row = static_cast<std::size_t>(indexPath.row);
    // A copy, not a reference: operator[] below inserts an empty string for a missing key, and
    // that must not alter arrayOfApps. A row past the end leaves the map empty, so both labels
    // come out blank.
    std::map<std::string, std::string> entry;
    if (row < arrayOfApps.size()) entry = arrayOfApps[row];
    cell->textLabel().setText(entry["appName"]);
    if (auto* detail = cell->detailTextLabel()) {
        detail->setText(entry["subtitle"]);
        detail->setTextColor(settingsstyle::detailText());
    }
    // Loaded by path and shown at its own size.
    auto path = platform::Bundle::main().pathForResource(entry["imageFileName"], "png");
    // The image is set in both cases because a reused cell may still carry the icon of another
    // row; nullptr clears it.
    cell->imageView().setImage(path ? ui::Image::fromFile(*path) : nullptr);
    cell->setAccessoryType(ui::TableViewCellAccessoryType::None);
    return cell;
}

void BriselAppsViewController::willDisplayHeaderView(ui::TableView&, ui::View& view, int) {
    settingsstyle::styleHeaderFooter(view);
}

void BriselAppsViewController::willDisplayFooterView(ui::TableView&, ui::View& view, int) {
    settingsstyle::styleHeaderFooter(view);
}

void BriselAppsViewController::didSelectRow(ui::TableView&, ui::IndexPath indexPath) {
    // The links are the rows', not the entries'.
    if (indexPath.row == 0)
        LinkOpener::openURL(information::kPhoneAppStoreURL);
    else if (indexPath.row == 1)
        LinkOpener::openURL(information::kPadAppStoreURL);
}
