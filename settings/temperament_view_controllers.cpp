/*
 * Leads from a hub through the families of a type to the temperaments of a family, each screen
 * handing the next one an id. A tap on equal temperament or on a row of the last list goes through
 * temperamentchoice::choose(), which stores the id, reads the choices back and rebuilds the pitch
 * tables. Every screen keeps its own copy of the choices, so the hub and the family list read
 * theirs again each time they appear. Before opening the user's temperaments the hub lends out the
 * navigation controller's delegate, and it restores it on its next appearance.
 */
#include "settings/temperament_view_controllers.h"

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/ui/text_services.h"
#include "settings/offset_chart_view_controller.h"
#include "settings/settings_data_model.h"
#include "settings/settings_table_style.h"
#include "settings/user_temperament_view_controller.h"

using Accessory = ui::TableViewCellAccessoryType;

namespace temperamentchoice {

// The new id is stored before the choices are read, so the returned copy already contains it.
// Callers put that copy in their userChoices before reloading; with the old copy the checkmark
// would stay where it was.
UserChoices choose(std::int64_t temperamentID) {
    DataModel& model = settingsdata::model();
    model.updateUserChoicesWithTemperamentID(temperamentID);
    UserChoices choices = model.getUserChoices();
    settingsdata::pitches().updatePitchesEqualTemperamentWithA440Freq(static_cast<float>(choices.calibration));
    return choices;
}

}  // namespace temperamentchoice

namespace {

// Catalogue texts are optional, and a missing one is shown as an empty string.
std::string text(const OptionalText& t) {
    return t.value_or("");
}

// The temperament in use, its family and that family's type.
struct InUse {
    Temperament temperament;
    TemperamentFamily family;
    TemperamentType type;
};

// Climbs from the chosen id to the temperament, from its family id to the family, and from that
// family's type id to the type. Each lookup needs the record found before it, so the order is
// fixed.
InUse inUse(DataModel& model, const UserChoices& choices) {
    InUse u;
    u.temperament = model.getTemperamentByTemperamentID(choices.temperamentID);
    u.family = model.getTemperamentFamilyByTemperamentFamilyID(u.temperament.temperamentFamilyID);
    u.type = model.getTemperamentTypeByTemperamentTypeID(u.family.temperamentTypeID);
    return u;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The hub

void TemperamentsViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    doInit();
}

void TemperamentsViewController::doInit() {
    // The section numbers are fixed by this order: the footers and the switches in cellForRow()
    // and didSelectRow() rely on it. The size of this array sets the number of sections, so a new
    // entry needs a footer and a case in both switches.
    arrayOfSections = {"The Standard", "For modern instruments", "For historical instruments", "Custom",
                       "Offset Data"};
    arrayOfFooters = {ui::localized("Equal Temperament footer"), ui::localized("Sweeter Tunings footer"),
                      ui::localized("Select Temperaments footer"),
                      ui::localized("Create and save your own temperaments."),
                      ui::localized("Offset Charts footer")};
    setTitle(ui::localized("Temperaments title"));
    readUserChoices();
    makeTableView();
    tableView->setName("temperaments.table");
    setEmptyBackItem();
}

void TemperamentsViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    // origDelegate holds something only after openUserTemperaments() has run. Without this test
    // the hub's first appearance would replace the delegate in use with an empty one.
    if (handedOver_) {
        if (auto* nav = navigationController()) {
            nav->setDelegate(origDelegate);
            nav->navigationBar().setBarStyle(ui::BarStyle::Black);
        }
    }
    // The screens pushed from here store a new choice in the model but do not touch this screen's
    // copy.
    readUserChoices();
    if (tableView) tableView->reloadData();
}

int TemperamentsViewController::numberOfSections(ui::TableView&) {
    return static_cast<int>(arrayOfSections.size());
}

int TemperamentsViewController::numberOfRows(ui::TableView&, int) {
    return 1;
}

std::optional<std::string> TemperamentsViewController::titleForFooter(ui::TableView&, int section) {
    if (section < 0 || static_cast<std::size_t>(section) >= arrayOfFooters.size()) return std::nullopt;
    return arrayOfFooters[static_cast<std::size_t>(section)];
}

std::shared_ptr<ui::TableViewCell> TemperamentsViewController::cellForRow(ui::TableView& table,
                                                                          ui::IndexPath indexPath) {
    using namespace temperamentchoice;
    // All five rows share one identifier, so a recycled cell may come from another section. A row
    // that sets no detail text relies on dequeueCell() having cleared it.
    auto cell = dequeueCell(table, "cell_style1", ui::TableViewCellStyle::Value1);
    cell->setTintColor(settingsstyle::accent());
    cell->detailTextLabel()->setTextColor(settingsstyle::accent());
    cell->setName("temperaments." + std::to_string(indexPath.section));
    DataModel& m = model();
    const InUse current = inUse(m, userChoices);
    // Fills the row of one catalogue type and names the temperament in use only where it belongs.
    // With a historical temperament chosen, its family has type 4, so section 2 shows the name and
    // section 1, which asks for type 2, shows none. A family id of 0 does not count as a match.
    auto typeRow = [&](std::int64_t typeID) {
        cell->textLabel().setText(text(m.getTemperamentTypeByTemperamentTypeID(typeID).name));
        cell->setAccessoryType(Accessory::DisclosureIndicator);
        if (current.family.temperamentTypeID == typeID && current.family.temperamentFamilyID != 0)
            cell->detailTextLabel()->setText(text(current.temperament.name));
        cell->setTag(static_cast<int>(typeID));
    };
    switch (indexPath.section) {
        case 0:
            cell->textLabel().setText(text(m.getTemperamentByTemperamentID(kEqualTemperamentID).name));
            cell->setAccessoryType(userChoices.temperamentID == kEqualTemperamentID ? Accessory::Checkmark
                                                                                    : Accessory::None);
            break;
        case 1:
            typeRow(kModernTypeID);
            break;
        case 2:
            typeRow(kHistoricalTypeID);
            break;
        case 3:
            cell->textLabel().setText(text(m.getTemperamentTypeByTemperamentTypeID(kUserTypeID).name));
            cell->setAccessoryType(Accessory::DisclosureIndicator);
            // The user's own temperaments are recognised by their family id, whereas the two
            // catalogue rows compare the type.
            if (current.temperament.temperamentFamilyID == kUserFamilyID)
                cell->detailTextLabel()->setText(text(current.temperament.name));
            break;
        case 4:
            cell->textLabel().setText(ui::localized("Offset Charts"));
            cell->setAccessoryType(Accessory::DisclosureIndicator);
            break;
        default:
            break;
    }
    return cell;
}

void TemperamentsViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
    switch (indexPath.section) {
        case 0:
            // choose() returns the choices as stored, so the reload that follows draws the rows
            // from the new state.
            userChoices = temperamentchoice::choose(temperamentchoice::kEqualTemperamentID);
            table.reloadData();
            break;
        case 1:
            push(ui::ViewController::create<TemperamentSelectViewController>(temperamentchoice::kModernTypeID));
            break;
        case 2:
            push(ui::ViewController::create<TemperamentSelectViewController>(temperamentchoice::kHistoricalTypeID));
            break;
        case 3:
            openUserTemperaments();
            break;
        case 4:
            push(ui::ViewController::create<OffsetChartViewController>());
            break;
        default:
            break;
    }
}

// Without a navigation controller nothing is handed over. Otherwise the old delegate is saved
// before it is replaced, since the controller cannot return it afterwards, and the replacement
// comes before the push so that the list is already the delegate while it is being shown.
void TemperamentsViewController::openUserTemperaments() {
    auto* nav = navigationController();
    if (!nav) return;
    auto list = ui::ViewController::create<UserTemperamentViewController>();
    origDelegate = nav->delegate();
    handedOver_ = true;
    // The delegate is passed as a weak pointer and does not keep the list alive; the local `list`
    // does so until the push.
    nav->setDelegate(std::weak_ptr<ui::NavigationControllerDelegate>(list));
    push(list);
}

// ---------------------------------------------------------------------------------------------
// The families of a type

void TemperamentSelectViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    // The families are read once, when the screen loads; later appearances refresh only the
    // choice. A type without families gives an empty table and leaves the title unset.
    arrayOfTemperamentFamilies = model().getTemperamentFamiliesByTemperamentTypeID(temperamentTypeID);
    if (!arrayOfTemperamentFamilies.empty())
        setTitle(text(model().getTemperamentTypeByTemperamentTypeID(temperamentTypeID).name));
    readUserChoices();
    makeTableView();
    tableView->setName("temperamentFamilies.table");
    setEmptyBackItem();
}

void TemperamentSelectViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    // A temperament chosen in the list pushed from here has to appear beside its family on return.
    readUserChoices();
    if (tableView) tableView->reloadData();
}

int TemperamentSelectViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(arrayOfTemperamentFamilies.size());
}

std::shared_ptr<ui::TableViewCell> TemperamentSelectViewController::cellForRow(ui::TableView& table,
                                                                               ui::IndexPath indexPath) {
    auto cell = dequeueCell(table, "cell_style1", ui::TableViewCellStyle::Value1);
    cell->setTintColor(settingsstyle::accent());
    cell->detailTextLabel()->setTextColor(settingsstyle::accent());
    const auto row = static_cast<std::size_t>(indexPath.row);
    // The cast turns a negative row into a very large number, so this one comparison covers both
    // ends of the range. Such a row gets a styled cell without texts.
    if (row >= arrayOfTemperamentFamilies.size()) return cell;
    const TemperamentFamily& family = arrayOfTemperamentFamilies[row];
    cell->textLabel().setText(text(family.name));
    cell->setTag(static_cast<int>(family.temperamentFamilyID));
    cell->setAccessoryType(Accessory::DisclosureIndicator);
    // The choice holds only a temperament id, so its record is fetched to learn the family. The
    // name then appears beside the family with that id, and the other rows keep an empty detail
    // text.
    const Temperament current = model().getTemperamentByTemperamentID(userChoices.temperamentID);
    if (current.temperamentFamilyID == family.temperamentFamilyID)
        cell->detailTextLabel()->setText(text(current.name));
    cell->setName("temperamentFamily." + text(family.name));
    return cell;
}

void TemperamentSelectViewController::didSelectRow(ui::TableView&, ui::IndexPath indexPath) {
    // The id comes from the row's record, not from a cell that may not be in view.
    const auto row = static_cast<std::size_t>(indexPath.row);
    if (row >= arrayOfTemperamentFamilies.size()) return;
    push(ui::ViewController::create<TemperamentChoiceViewController>(
        arrayOfTemperamentFamilies[row].temperamentFamilyID));
}

// ---------------------------------------------------------------------------------------------
// The temperaments of a family

void TemperamentChoiceViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    readUserChoices();
    arrayOfTemperaments = model().getTemperamentsByTemperamentFamilyID(temperamentFamilyID);
    setTitle(text(model().getTemperamentFamilyByTemperamentFamilyID(temperamentFamilyID).name));
    makeTableView();
    tableView->setName("temperamentList.table");
}

void TemperamentChoiceViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    // A reload is enough here: this screen pushes no other, and didSelectRow() keeps userChoices
    // up to date.
    if (tableView) tableView->reloadData();
}

int TemperamentChoiceViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(arrayOfTemperaments.size());
}

std::shared_ptr<ui::TableViewCell> TemperamentChoiceViewController::cellForRow(ui::TableView& table,
                                                                               ui::IndexPath indexPath) {
    auto cell = dequeueCell(table, "cell_stylesubtitle", ui::TableViewCellStyle::Subtitle);
    fillCell(*cell, indexPath);
    return cell;
}

// Fills both the cell on show and the probe that heightForRow() measures. Text, line limit and
// accessory must be set here and not in cellForRow(), or the measured height could differ from
// what the row needs.
void TemperamentChoiceViewController::fillCell(ui::TableViewCell& cell, ui::IndexPath indexPath) const {
    cell.setTintColor(settingsstyle::accent());
    cell.detailTextLabel()->setTextColor(settingsstyle::detailText());
    // A description too long for one line (Bach/Lehman's on a narrow window) wraps; the row grows.
    cell.detailTextLabel()->setNumberOfLines(0);
    const auto row = static_cast<std::size_t>(indexPath.row);
    if (row >= arrayOfTemperaments.size()) return;
    const Temperament& t = arrayOfTemperaments[row];
    cell.textLabel().setText(text(t.name));
    cell.detailTextLabel()->setText(text(t.detail));
    cell.setTag(static_cast<int>(t.temperamentID));
    // Compared by id, so two temperaments with the same name are still told apart.
    cell.setAccessoryType(t.temperamentID == userChoices.temperamentID ? Accessory::Checkmark
                                                                       : Accessory::None);
    cell.setName("temperament." + text(t.name));
}

// Measures with a temporary cell that never joins the table, so a height can be given before the
// row has a cell of its own.
std::optional<double> TemperamentChoiceViewController::heightForRow(ui::TableView& table,
                                                                    ui::IndexPath indexPath) {
    // A cell like the row's, as wide as the table, says how tall the row must be.
    auto probe = ui::View::make<ui::TableViewCell>(ui::TableViewCellStyle::Subtitle, "");
    // The probe does not come from dequeueCell(), so the shared cell look is applied here by hand.
    settingsstyle::styleCell(*probe);
    fillCell(*probe, indexPath);
    // The width has to be set before fittingHeight() is asked, because it decides where the
    // description wraps: a text that fills one line in a wide table may need two in a narrow one.
    probe->setFrame(ui::Rect(0, 0, table.bounds().width(), ui::TableViewCell::kDefaultHeight));
    return probe->fittingHeight();
}

void TemperamentChoiceViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
    const auto row = static_cast<std::size_t>(indexPath.row);
    if (row >= arrayOfTemperaments.size()) return;
    // The id is taken from the record in that row, and the copy read back replaces the old one.
    // Reloading every row then sets the new checkmark and removes the previous one.
    userChoices = temperamentchoice::choose(arrayOfTemperaments[row].temperamentID);
    table.reloadData();
}
