/*
 * Offers three help entries in a table: one pushes a screen inside the application, one opens a
 * web page and one starts a mail. init builds the titles and the table, and didSelectRow picks the
 * action by row number. For the mail, contactMail gathers the application and machine details into
 * a draft, with systemText supplying the last line, and showContactMail hands that draft to
 * LinkOpener.
 */
#include "settings/help_view_controller.h"

#include "platform/foundation/bundle.h"
#include "platform/system/system_info.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text_services.h"
#include "screens/screen_layout.h"
#include "settings/information_screens.h"
#include "settings/instructions_view_controller.h"
#include "settings/settings_table_style.h"

void HelpViewController::init() {
    RootViewController::init();
    doInit();
}

void HelpViewController::doInit() {
    // The position of a title is its meaning: didSelectRow switches on the same numbers and
    // cellForRow gives row 0 the arrow. A new entry placed in the middle would shift the actions
    // of those after it.
    arrayOfHelp = {ui::localized("Instructions"), ui::localized("Online Help"), ui::localized("Contact us")};
    setTitle(ui::localized("Help"));
    tableView = settingsstyle::makeTable(rootVCFrameSize(), *view());
    // Handed over as weak references, since this controller owns the table and the table must not
    // own it in return.
    auto self = std::static_pointer_cast<HelpViewController>(shared_from_this());
    tableView->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
    tableView->setDelegate(std::weak_ptr<ui::TableViewDelegate>(self));
    view()->addSubview(tableView);
}

void HelpViewController::viewDidLoad() {
    RootViewController::viewDidLoad();
    // The item is the back button for screens pushed on top of this one, so the instructions show
    // it without a title.
    navigationItem().backBarButtonItem = ui::BarButtonItem::make("", ui::BarButtonItem::Style::Plain, {});
}

int HelpViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(arrayOfHelp.size());
}

std::shared_ptr<ui::TableViewCell> HelpViewController::cellForRow(ui::TableView& table,
                                                                  ui::IndexPath indexPath) {
    static const std::string kIdentifier = "cell_style1";
    auto cell = table.dequeueReusableCell(kIdentifier);
    if (!cell) cell = ui::View::make<ui::TableViewCell>(ui::TableViewCellStyle::Value1, kIdentifier);
    settingsstyle::styleCell(*cell);
    const auto row = static_cast<std::size_t>(indexPath.row);
    cell->textLabel().setText(row < arrayOfHelp.size() ? arrayOfHelp[row] : std::string());
    // Cleared because the style has a detail label that these rows do not use.
    if (auto* detail = cell->detailTextLabel()) detail->setText("");
    // The arrow marks the row that pushes another screen; the other two hand over to LinkOpener
    // and leave the navigation stack as it is.
    cell->setAccessoryType(indexPath.row == 0 ? ui::TableViewCellAccessoryType::DisclosureIndicator
                                              : ui::TableViewCellAccessoryType::None);
    return cell;
}

void HelpViewController::willDisplayHeaderView(ui::TableView&, ui::View& view, int) {
    settingsstyle::styleHeaderFooter(view);
}

void HelpViewController::willDisplayFooterView(ui::TableView&, ui::View& view, int) {
    settingsstyle::styleHeaderFooter(view);
}

void HelpViewController::didSelectRow(ui::TableView&, ui::IndexPath indexPath) {
    switch (indexPath.row) {
        case 0:
            // Without a navigation controller there is nowhere to push to, and the tap does
            // nothing.
            if (auto* nav = navigationController()) {
                nav->pushViewController(ui::ViewController::create<InstructionsViewController>(), true);
                nav->navigationBar().setBarStyle(ui::BarStyle::Black);
            }
            break;
        case 1:
            LinkOpener::openURL(information::kOnlineHelpURL);
            break;
        case 2:
            showContactMail();
            break;
        default:
            break;
    }
}

std::string HelpViewController::systemText() {
    // What whoever answers the mail needs: the kernel's name and release, and the distribution when
    // the machine says which ("Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))").
    std::string text = platform::systemName() + " " + platform::systemVersion();
    // The distribution is optional: when it is not known, the text ends after the release and no
    // empty brackets appear.
    if (auto distribution = platform::distributionName()) text += " (" + *distribution + ")";
    return text;
}

// Builds the draft without opening anything, so the content can be had separately from the act of
// composing.
MailDraft HelpViewController::contactMail() {
    const auto& bundle = platform::Bundle::main();
    const platform::Value displayName = bundle.objectForInfoDictionaryKey("CFBundleDisplayName");
    MailDraft mail;
    mail.subject = "";
    // The two leading line breaks leave room for the user's own words above the details. The
    // placeholders are filled in order, so the list of values must keep the order of the labels:
    // name, version, machine, system.
    mail.body =
        ui::formatAt("\n\nApp: %@\nVersion: %@\nMachine: %@\nSystem: %@",
                     {displayName.asString(), bundle.version(), platform::hardwareModel(), systemText()});
    mail.toRecipients = {information::kSupportAddress};
    return mail;
}

void HelpViewController::showContactMail() {
    LinkOpener::composeMail(contactMail());
}
