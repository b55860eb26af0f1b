/*
 * Builds the settings table and carries out what a tap in it asks for. Section and row numbers tie
 * it together: the content arrays, iconNameForRow, cellForRow and didSelectRow share them, so a
 * row moved in one must move in the others. Cells are filled from userChoices, a copy of the
 * model's choices that is refreshed before the table reloads on appearing and after a notation
 * tap. A tap can push a factory-made screen, write the notation, raise an alert or hand a link to
 * LinkOpener. Callbacks that may arrive late hold the controller weakly and do nothing once it is
 * gone.
 */
#include "settings/more_view_controller.h"

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/audio/audio_session.h"
#include "platform/foundation/bundle.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/device.h"
#include "screens/screen_layout.h"
#include "settings/brisel_apps_view_controller.h"
#include "settings/choose_instrument_view_controller.h"
#include "settings/help_view_controller.h"
#include "settings/info_view_controller.h"
#include "settings/settings_data_model.h"
#include "settings/settings_table_style.h"

namespace {

using Destination = MoreViewController::Destination;

// The map is a function-local static, so it is built on first use and a factory can be installed
// even while other statics are still being initialised. It belongs to the process, not to one
// controller: an installed factory applies to each hub made afterwards and to those already open.
std::map<Destination, RootViewController::Factory>& installedFactories() {
    static std::map<Destination, RootViewController::Factory> factories;
    return factories;
}

DataModel& model() {
    return settingsdata::model();
}

ui::Color detailAccent() {
    return settingsstyle::accent();
}

// The values double as indexes into arrayOfSections, from kSettings = 0 to kAbout = 6. A new
// section needs its place here, a title at the same index, a case in rowsOfSection and cases in
// the cell and tap switches.
enum Section { kSettings = 0, kAudioInput, kNotation, kHelp, kEngage, kCheckUsOut, kAbout };

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factories

void MoreViewController::setScreenFactory(Destination destination, Factory factory) {
    // An empty factory erases the entry instead of being stored. A stored empty one would still be
    // found by screenFactory and would hide the built-in screen.
    if (factory)
        installedFactories()[destination] = std::move(factory);
    else
        installedFactories().erase(destination);
}

RootViewController::Factory MoreViewController::screenFactory(Destination destination) {
    // Looked up with find because operator[] would insert an empty factory for a destination that
    // has none, and the next lookup would return that instead of the built-in one.
    auto it = installedFactories().find(destination);
    if (it != installedFactories().end()) return it->second;
    switch (destination) {
        case Destination::ChooseInstrument:
            return [] { return ui::ViewController::create<ChooseInstrumentViewController>(); };
        case Destination::Help:
            return [] { return ui::ViewController::create<HelpViewController>(); };
        case Destination::BriselApps:
            return [] { return ui::ViewController::create<BriselAppsViewController>(); };
        case Destination::Acknowledgements:
            return [] { return ui::ViewController::create<InfoViewController>(); };
        // These three have nothing built in, so they fall through to the empty factory below.
        // Until one is installed, pushDestination answers their rows with its alert.
        case Destination::Calibration:
        case Destination::Temperaments:
        case Destination::InputSource:
            break;
    }
    return {};
}

std::shared_ptr<ui::NavigationController> MoreViewController::makeNavigationController() {
    auto more = ui::ViewController::create<MoreViewController>();
    auto nav = ui::ViewController::create<ui::NavigationController>(more);
    // The delegate is passed as a weak pointer, so it does not keep the hub alive. The hub stays
    // alive as the root of the stack, and the two do not own each other in a circle.
    nav->setDelegate(std::weak_ptr<ui::NavigationControllerDelegate>(more));
    return nav;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

MoreViewController::~MoreViewController() {
    // A token of 0 means viewDidLoad never registered, so there is nothing to remove.
    if (routeObserver_) platform::NotificationCenter::defaultCenter().removeObserver(routeObserver_);
}

void MoreViewController::init() {
    RootViewController::init();
    numberFormatter_ = ui::NumberFormatter(6);
    doInit();
}

// Runs from init and not from a constructor because shared_from_this works only once a shared_ptr
// owns the object. The labels are loaded before the table gets its data source, so the first
// question about sections or rows already finds them filled.
void MoreViewController::doInit() {
    setTitle(ui::localized("Settings & More"));
    loadTableContentArrays();
    tableView = settingsstyle::makeTable(rootVCFrameSize(), *view());
    tableView->setName("more.table");
    // The cast yields a pointer of the full type, which can then convert to both the data source
    // and the delegate interface. Both are handed over weakly, since the controller itself owns
    // the table.
    auto self = std::static_pointer_cast<MoreViewController>(shared_from_this());
    tableView->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
    tableView->setDelegate(std::weak_ptr<ui::TableViewDelegate>(self));
    view()->addSubview(tableView);
}

void MoreViewController::loadTableContentArrays() {
    using ui::localized;
    // One title for each Section value, in the same order; the length of this list is also the
    // number of sections the table reports. The help section has an empty title, which
    // titleForHeader returns as an empty string and not as "no header".
    arrayOfSections = {localized("Settings header"), localized("Audio Input"),  localized("Notation"), "",
                       localized("Engage"),          localized("Check us out"), localized("About")};
    cellContentSection0 = {localized("Instrument Tunings"), localized("Concert A Calibration"),
                           localized("Temperaments title")};
    cellContentSection1 = {localized("Input Source")};
    // The position of each label is the notation value stored in the model: 0 for mixed, 1 for
    // sharps, 2 for flats. Reordering these rows would change what a tap saves and which row gets
    // the checkmark. section2Subtitles must follow the same order.
    cellContentSection2 = {localized("Mixed (♯/♭)"),
                           ScreenLayout::replaceStringHashWithSharpSymbol(localized("All Sharps (♯)")),
                           ScreenLayout::replaceStringbWithFlatSymbol(localized("All Flats (♭)"))};
    section2Subtitles = {localized("Display detected pitches as (C C♯ D E♭ E F F♯ G A♭ A B♭ B)"),
                         localized("Display applicable detected pitches only using sharps (♯)"),
                         localized("Display applicable detected pitches only using flats (♭)")};
    cellContentSection3 = {localized("Help"), localized("More by Brisel")};
    // didSelectRow and the engage icon list pick by position in this list, so the seven entries
    // have to stay in step with both.
    cellContentSection4 = {localized("Subscribe to our mailing list"),
                           localized("Post on Facebook"),
                           localized("Post on Twitter"),
                           localized("Rate / Review"),
                           localized("Gift ZAVIRovidu"),
                           localized("Text a friend"),
                           localized("Email a friend")};
    cellContentSection5 = {localized("Our website"), localized("Facebook account name"),
                           localized("Twitter account name"), localized("Instagram account name"),
                           localized("YouTube channel name")};
    cellContentSection6 = {localized("Version"), localized("Build"), localized("Acknowledgements")};
}

void MoreViewController::viewDidLoad() {
    RootViewController::viewDidLoad();
    navigationItem().backBarButtonItem = ui::BarButtonItem::make("", ui::BarButtonItem::Style::Plain, {});
    // A non-zero token means the observer is already registered. Without this return, a second
    // load of the view would add another observer and lose the token of the first, and each route
    // change would then schedule two reloads.
    if (routeObserver_) return;
    // Tied to the screen: once it is gone the observer is never called again.
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The main executor puts the handler on the main loop, where the table may be touched. Inside,
    // the static_cast is sound because the weak pointer was taken from this very object.
    routeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::audio::kRouteChangeNotification, std::weak_ptr<const void>(weak_from_this()),
        [weak](const platform::Notification&) {
            if (auto self = weak.lock())
                static_cast<MoreViewController*>(self.get())->onAudioSessionRouteChange();
        },
        platform::NotificationCenter::mainExecutor());
}

void MoreViewController::viewWillAppear(bool animated) {
    RootViewController::viewWillAppear(animated);
    // The copy must be refreshed before the reload, because the cells read userChoices and not the
    // model for the chosen tuning, calibration, temperament and notation. This is how a choice
    // made on a pushed screen shows up when the hub comes back.
    userChoices = model().getUserChoices();
    tableView->reloadData();
}

void MoreViewController::viewDidAppear(bool animated) {
    RootViewController::viewDidAppear(animated);
}

void MoreViewController::viewDidLayoutSubviews() {
    // The table was created with rootVCFrameSize, which need not match the view's final bounds.
    // Leaving early when the frames already agree keeps repeated layout passes from laying out the
    // table again.
    RootViewController::viewDidLayoutSubviews();
    // Below the navigation bar the table keeps to the screen's view, so its last rows can be reached.
    if (!tableView || tableView->frame() == view()->bounds()) return;
    tableView->setFrame(view()->bounds());
    // The rows are laid out for the new size now, so the cells in view are the ones touches reach.
    tableView->layoutIfNeeded();
}

void MoreViewController::didReceiveMemoryWarning() {
    RootViewController::didReceiveMemoryWarning();
}

void MoreViewController::onAudioSessionRouteChange() {
    // One delayed reload per change; it does nothing once the screen is gone.
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The input's name is read when the delayed reload runs, not when the change is reported, so
    // the row shows the route as it stands one second later. Delays are not merged: three changes
    // in quick succession cause three reloads.
    platform::MainLoop::main().postAfterSeconds(kRouteChangeReloadDelay, [weak] {
        if (auto self = weak.lock()) static_cast<MoreViewController*>(self.get())->RefreshTableWrapper();
    });
}

// Only redraws the rows; userChoices stays as last read. The input row changes because
// inputDetailText asks the audio session each time its cell is built.
void MoreViewController::RefreshTableWrapper() {
    if (tableView) tableView->reloadData();
}

// ---------------------------------------------------------------------------------------------
// Navigation

void MoreViewController::willShowViewController(ui::NavigationController& nav, ui::ViewController&, bool) {
    // The button's handler holds the hub weakly. The button ends up in the navigation item of a
    // screen in the hub's own stack, and for the root that is the hub itself, so a strong capture
    // would keep it alive in a circle.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto done = ui::BarButtonItem::make(ui::localized("Done"), ui::BarButtonItem::Style::Plain, [weak] {
        if (auto self = weak.lock()) static_cast<MoreViewController*>(self.get())->doneTap();
    });
    done->setTintColor(settingsstyle::accent());
    // A new button is made for each call and replaces the right-hand item of whichever controller
    // is on top of the stack. A pushed screen's own right-hand item would be overwritten here.
    if (auto* top = nav.topViewController()) top->navigationItem().rightBarButtonItem = done;
    nav.navigationBar().setBarStyle(ui::BarStyle::Black);
}

void MoreViewController::doneTap() {
    // Keeps this screen alive while its stack goes.
    auto keep = shared_from_this();
    dismissViewController(true);
}

// Makes the screen for a row and pushes it. Outside a navigation controller it does nothing at
// all, not even the alert. The row's label serves only as the alert's title.
void MoreViewController::pushDestination(Destination destination, const std::string& rowLabel) {
    auto* nav = navigationController();
    if (!nav) return;
    Factory factory = screenFactory(destination);
    // Two cases end in a null screen and so in the same alert: no factory for the destination, and
    // a factory that returns null.
    std::shared_ptr<ui::ViewController> screen = factory ? factory() : nullptr;
    if (!screen) {
        auto alert = ui::AlertView::make(
            rowLabel, ui::localized("This setting cannot be changed in this version."), ui::localized("OK"));
        alert->show();
        return;
    }
    nav->pushViewController(screen, true);
    nav->navigationBar().setBarStyle(ui::BarStyle::Black);
}

// ---------------------------------------------------------------------------------------------
// Table

const std::vector<std::string>* MoreViewController::rowsOfSection(int section) const {
    // Returns a pointer to the member itself, not a copy, so it stays good only as long as the
    // controller lives. A null result means "no such section", which numberOfRows turns into 0 and
    // labelFor into an empty string.
    switch (section) {
        case kSettings:
            return &cellContentSection0;
        case kAudioInput:
            return &cellContentSection1;
        case kNotation:
            return &cellContentSection2;
        case kHelp:
            return &cellContentSection3;
        case kEngage:
            return &cellContentSection4;
        case kCheckUsOut:
            return &cellContentSection5;
        case kAbout:
            return &cellContentSection6;
        default:
            return nullptr;
    }
}

std::string MoreViewController::labelFor(ui::IndexPath ip) const {
    const auto* rows = rowsOfSection(ip.section);
    // The sign is tested before the cast to an unsigned type. With one audio input row, for
    // example, row 0 gives its label while rows 1 and -1 both give an empty string.
    if (!rows || ip.row < 0 || static_cast<std::size_t>(ip.row) >= rows->size()) return {};
    return (*rows)[static_cast<std::size_t>(ip.row)];
}

int MoreViewController::numberOfSections(ui::TableView&) {
    return static_cast<int>(arrayOfSections.size());
}

int MoreViewController::numberOfRows(ui::TableView&, int section) {
    const auto* rows = rowsOfSection(section);
    return rows ? static_cast<int>(rows->size()) : 0;
}

std::optional<std::string> MoreViewController::titleForHeader(ui::TableView&, int section) {
    // An index outside the list yields no title, which differs from the empty title of the help
    // section.
    if (section < 0 || static_cast<std::size_t>(section) >= arrayOfSections.size()) return std::nullopt;
    return arrayOfSections[static_cast<std::size_t>(section)];
}

std::optional<std::string> MoreViewController::titleForFooter(ui::TableView&, int section) {
    if (section == kSettings) return ui::localized("Settings footer");
    if (section == kAbout) return ui::localized("Copyright");
    return std::nullopt;
}

void MoreViewController::willDisplayHeaderView(ui::TableView&, ui::View& view, int) {
    settingsstyle::styleHeaderFooter(view);
}

void MoreViewController::willDisplayFooterView(ui::TableView&, ui::View& view, int) {
    settingsstyle::styleHeaderFooter(view);
}

std::string MoreViewController::iconNameForRow(ui::IndexPath ip) {
    // Each list runs parallel to the labels of its section, and the counts 2, 7 and 5 passed to
    // pick below are the lengths of the lists. A row added to a list needs its count raised too,
    // or it gets no icon.
    static const char* help[] = {"MoreIcons_Help@2x", "MoreIcons_Brisel@2x"};
    static const char* engage[] = {"MoreIcons_Newsletter@2x", "MoreIcons_Facebook@2x", "MoreIcons_Twitter@2x",
                                   "MoreIcons_Review@2x",     "MoreIcons_Gift@2x",     "MoreIcons_Message@2x",
                                   "MoreIcons_Email@2x"};
    static const char* pages[] = {"MoreIcons_Website@2x", "MoreIcons_Facebook@2x", "MoreIcons_Twitter@2x",
                                  "MoreIcons_Instagram@2x", "MoreIcons_YouTube@2x"};
    auto pick = [&](const char* const* names, int count) -> std::string {
        return ip.row >= 0 && ip.row < count ? names[ip.row] : "";
    };
    switch (ip.section) {
        case kHelp:
            return pick(help, 2);
        case kEngage:
            return pick(engage, 7);
        case kCheckUsOut:
            return pick(pages, 5);
        default:
            return {};
    }
}

// Loads a row's picture on first use and keeps it in icons_ under its file name. Rows that share a
// file, such as the Facebook rows of the two link sections, share one image.
std::shared_ptr<ui::Image> MoreViewController::iconForRow(ui::IndexPath ip) {
    const std::string name = iconNameForRow(ip);
    if (name.empty()) return nullptr;
    auto found = icons_.find(name);
    if (found != icons_.end()) return found->second;
    std::shared_ptr<ui::Image> icon;
    auto path = platform::Bundle::main().pathForResource(name, "png");
    if (auto picture = path ? ui::Image::fromFile(*path) : nullptr) {
        // The source is stretched to fill the icon size whatever its own proportions, so all icons
        // line up. At a screen scale of 2, the 34 x 30 points come to 68 x 60 pixels.
        ui::ImageContext ctx(kIconSize, ui::mainScreenScale());
        ctx.drawImage(*picture, ui::Rect(0, 0, kIconSize.width, kIconSize.height));
        icon = ctx.image(name);
    }
    // A missing or unreadable file is stored as null as well, so the bundle is not searched again
    // each time the row is drawn.
    icons_[name] = icon;
    return icon;
}

// Names the type of instrument, not the tuning itself. The cases are tried in order: no tuning, a
// tuning with a view row, then the first type marked as wind. If none applies, or the type has no
// name, the detail stays empty.
std::string MoreViewController::tuningDetailText() {
    // No tuning: the tuner takes any instrument, and says so as the tuner screens' panels and the
    // instrument chooser do.
    if (userChoices.tuningID == catalogue_ids::kNoTuning) return ui::localized("All Instruments");
    DataModel& m = model();
    // A string tuning has a view row that names its instrument type; a wind tuning has none and
    // belongs to the catalogue's wind-instrument type. Types are found by what they are, never by a
    // fixed id.
    if (auto view = m.getViewInstrumentTuningByTuningID(userChoices.tuningID))
        return m.getInstrumentTypeByInstrumentTypeID(view->instrumentTypeID).name.value_or("");
    for (const InstrumentType& type : m.getInstrumentTypes())
        if (type.isWindInstrument) return type.name.value_or("");
    return {};
}

std::string MoreViewController::calibrationDetailText() const {
    // The stored calibration goes through calibrationInUse first, so the row shows the value that
    // function returns for it and not the raw stored one.
    return numberFormatter_.format(FrequencyAndPitch::calibrationInUse(userChoices.calibration));
}

std::string MoreViewController::temperamentDetailText() {
    Temperament t = model().getTemperamentByTemperamentID(userChoices.temperamentID);
    // Equal temperament is recognised by its id and gets a localized name; the others show the
    // name from the catalogue, or nothing when it has none.
    if (t.temperamentID == catalogue_ids::kEqualTemperament) return ui::localized("Equal Temperament");
    return t.name.value_or("");
}

std::string MoreViewController::inputDetailText() {
    std::string name;
    // Each pass overwrites the name, so with several inputs the last one is shown. With no input
    // the detail is empty.
    for (const auto& input : platform::audio::Session::shared().currentRoute().inputs) name = input.name;
    return name;
}

std::shared_ptr<ui::TableViewCell> MoreViewController::cellForRow(ui::TableView& table, ui::IndexPath ip) {
    // A cell's style is given when it is made, so rows with subtitles need an identifier of their
    // own. Under a shared one, a notation row could be handed a reused Value1 cell with its detail
    // in the wrong layout.
    std::string identifier = "cell_style1";
    ui::TableViewCellStyle style = ui::TableViewCellStyle::Value1;
    if (ip.section == kAudioInput) identifier = "cell_style1Input";
    if (ip.section == kNotation) identifier = "cell_styleSubtitle", style = ui::TableViewCellStyle::Subtitle;
    auto cell = table.dequeueReusableCell(identifier);
    if (!cell) cell = ui::View::make<ui::TableViewCell>(style, identifier);

    // From here to the switch everything common is set afresh on new and reused cells alike. The
    // switch then only adds to that, so a checkmark or arrow from an earlier row cannot linger.
    cell->textLabel().setText(labelFor(ip));
    cell->textLabel().setTextColor(settingsstyle::cellText());
    cell->setBackgroundColor(settingsstyle::cellBackground());
    cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
    cell->setTag(kCellTag);
    // The name carries the position: section 2, row 1 becomes "more.2.1".
    cell->setName("more." + std::to_string(ip.section) + "." + std::to_string(ip.row));
    // Whatever an earlier row left in a reused cell goes.
    cell->imageView().setImage(iconForRow(ip));
    cell->setAccessoryType(ui::TableViewCellAccessoryType::None);
    ui::Label* detail = cell->detailTextLabel();
    detail->setText("");

    switch (ip.section) {
        case kSettings:
            detail->setTextColor(detailAccent());
            // Any row other than 0 and 1 gets the temperament, which fits the section's three
            // rows. A fourth row would need a branch of its own here.
            detail->setText(ip.row == 0   ? tuningDetailText()
                            : ip.row == 1 ? calibrationDetailText()
                                          : temperamentDetailText());
            cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
            break;
        case kAudioInput:
            detail->setTextColor(detailAccent());
            detail->setText(inputDetailText());
            cell->setTintColor(settingsstyle::accent());
            cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
            break;
        case kNotation:
            detail->setTextColor(settingsstyle::detailText());
            if (static_cast<std::size_t>(ip.row) < section2Subtitles.size())
                detail->setText(section2Subtitles[static_cast<std::size_t>(ip.row)]);
            cell->setTintColor(settingsstyle::accent());
            // The row number is compared directly with the stored notation, so at most one of the
            // three rows is checked.
            if (ip.row == userChoices.notation)
                cell->setAccessoryType(ui::TableViewCellAccessoryType::Checkmark);
            break;
        case kHelp:
            cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
            break;
        case kAbout: {
            const auto& bundle = platform::Bundle::main();
            detail->setTextColor(ui::Color::rgb255(210, 210, 210));
            if (ip.row == 0)
                detail->setText(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").asString());
            if (ip.row == 1) detail->setText(bundle.objectForInfoDictionaryKey("CFBundleVersion").asString());
            // Only the acknowledgements row has an arrow, matching didSelectRow, where the version
            // and build rows do nothing.
            if (ip.row == 2) cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
            break;
        }
        default:
            break;
    }
    return cell;
}

void MoreViewController::didSelectRow(ui::TableView& table, ui::IndexPath ip) {
    const std::string label = labelFor(ip);
    switch (ip.section) {
        case kSettings:
            if (ip.row == 0) pushDestination(Destination::ChooseInstrument, label);
            if (ip.row == 1) pushDestination(Destination::Calibration, label);
            if (ip.row == 2) pushDestination(Destination::Temperaments, label);
            break;
        case kAudioInput:
            if (ip.row == 0) pushDestination(Destination::InputSource, label);
            break;
        case kNotation:
            // The row number itself is saved as the notation, so anything outside 0 to 2 is turned
            // away before it reaches the model.
            if (ip.row < 0 || ip.row > 2) break;
            model().updateUserChoicesWithNotation(ip.row);
            // The choices are read back after the write and before the reload; otherwise the
            // checkmark would stay on the old row. Going from mixed to flats, notation turns from
            // 0 to 2, row 0 is rebuilt without its mark and row 2 gains it.
            userChoices = model().getUserChoices();
            table.reloadData();
            break;
        case kHelp:
            if (ip.row == 0) pushDestination(Destination::Help, label);
            if (ip.row == 1) pushDestination(Destination::BriselApps, label);
            break;
        case kEngage:
            switch (ip.row) {
                case 0:
                    LinkOpener::openURL(kMailingListURL);
                    break;
                case 1:
                    doFacebook();
                    break;
                case 2:
                    doTwitter();
                    break;
                case 3:
                    showRateAlert();
                    break;
                case 4:
                    showGiftAlert();
                    break;
                case 5:
                    showMessageComposer();
                    break;
                case 6:
                    showMailComposer();
                    break;
                default:
                    break;
            }
            break;
        case kCheckUsOut:
            openSocialRow(ip.row);
            break;
        case kAbout:
            if (ip.row == 2) pushDestination(Destination::Acknowledgements, label);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Sharing, alerts and links

std::string MoreViewController::shareText() {
    return "Check out Dudir!";
}

std::string MoreViewController::facebookShareURL() {
    // Both values are encoded because they sit inside a query string: the colon and slashes of the
    // site's address become %3A and %2F, and a raw "&" in the text would start a new parameter.
    // The share text's spaces become %20 and its "!" becomes %21.
    return "https://www.facebook.com/sharer/sharer.php?u=" + LinkOpener::percentEncode(kWebSiteURL) +
           "&quote=" + LinkOpener::percentEncode(shareText());
}

std::string MoreViewController::twitterShareURL() {
    return "https://twitter.com/intent/tweet?text=" + LinkOpener::percentEncode(shareText()) +
           "&url=" + LinkOpener::percentEncode(kWebSiteURL);
}

std::string MoreViewController::messageURL() {
    // No number stands before the "?", so the link names no recipient. The true argument turns
    // each "\n" of the localized text into %0D%0A.
    return "sms:?body=" + LinkOpener::percentEncode(ui::localized("Check out ZAVIRovidu url"), true);
}

MailDraft MoreViewController::shareMail() {
    MailDraft mail;
    mail.subject = shareText();
    mail.body = ui::localized("Check out ZAVIRovidu url");
    return mail;
}

void MoreViewController::doFacebook() {
    LinkOpener::openURL(facebookShareURL());
}

void MoreViewController::doTwitter() {
    LinkOpener::openURL(twitterShareURL());
}

void MoreViewController::showMessageComposer() {
    LinkOpener::openURL(messageURL());
}

void MoreViewController::showMailComposer() {
    // No recipient: where nothing opens it, the alert names the whole link.
    LinkOpener::openURL(LinkOpener::mailtoURL(shareMail()));
}

void MoreViewController::showRateAlert() {
    auto alert =
        ui::AlertView::make(ui::localized("Thank you!"), ui::localized("We work very hard on ZAVIRovidu..."),
                            ui::localized("Not now"), std::vector<std::string>{ui::localized("Rate/Review")});
    alert->setTag(kRateAlertTag);
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The alert may still be on screen when the hub has gone, so its handler holds the hub weakly
    // and a late tap is ignored.
    alert->clickedButtonAtIndex = [weak](ui::AlertView& a, int index) {
        if (auto self = weak.lock())
            static_cast<MoreViewController*>(self.get())->alertViewClickedButtonAtIndex(a, index);
    };
    alert->show();
}

void MoreViewController::showGiftAlert() {
    auto alert = ui::AlertView::make(ui::localized("How to gift"), ui::localized("Gift instructions"),
                                     ui::localized("Not now"), std::vector<std::string>{ui::localized("OK")});
    alert->setTag(kGiftAlertTag);
    std::weak_ptr<ViewController> weak = weak_from_this();
    alert->clickedButtonAtIndex = [weak](ui::AlertView& a, int index) {
        if (auto self = weak.lock())
            static_cast<MoreViewController*>(self.get())->alertViewClickedButtonAtIndex(a, index);
    };
    alert->show();
}

void MoreViewController::alertViewClickedButtonAtIndex(ui::AlertView& alert, int index) {
    // In both alerts "Not now" is the cancel button and the one extra button has index 1. Either
    // extra button leads to the same store page; index 0 just closes the alert.
    if ((alert.tag() == kRateAlertTag || alert.tag() == kGiftAlertTag) && index == 1)
        LinkOpener::openURL(kAppStoreURL);
}

// Gives an address only for rows 1 to 3; rows 0 and 4 return an empty string and so go straight to
// the web page. Facebook's application link takes the page's number, while its web address takes
// the account name.
std::string MoreViewController::appURLForRow(int row) {
    switch (row) {
        case 1:
            return std::string("fb://profile/") + kFacebookPageNumber;
        case 2:
            return std::string("twitter://user?screen_name=") + kTwitterAccount;
        case 3:
            return std::string("instagram://user?username=") + kInstagramAccount;
        default:
            return {};
    }
}

std::string MoreViewController::webURLForRow(int row) {
    switch (row) {
        case 0:
            return kWebSiteURL;
        case 1:
            return std::string("http://www.facebook.com/") + kFacebookAccount;
        case 2:
            return std::string("http://twitter.com/") + kTwitterAccount;
        case 3:
            return std::string("http://instagram.com/") + kInstagramAccount;
        case 4:
            return std::string("http://www.youtube.com/user/") + kYouTubeAccount;
        default:
            return {};
    }
}

// Prefers the service's application when something on the desktop handles its scheme, and falls
// back to the web page otherwise. Row 2, for instance, opens the twitter: link if there is a
// handler and the page on the web if not. Asking canOpenURL first matters, since openURL would put
// up its failure alert instead of leaving room for the fallback. A row outside 0 to 4 has neither
// address and does nothing.
void MoreViewController::openSocialRow(int row) {
    const std::string app = appURLForRow(row);
    if (!app.empty() && LinkOpener::canOpenURL(app)) {
        LinkOpener::openURL(app);
        return;
    }
    const std::string web = webURLForRow(row);
    if (!web.empty()) LinkOpener::openURL(web);
}
