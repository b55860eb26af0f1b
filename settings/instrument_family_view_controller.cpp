/*
 * Lists instrument families and leads on to the tunings of one of them. The current selection is
 * derived in steps: the user's choices give a tuning, and the tuning gives a family, which
 * cellForRow compares with each row. The family list is loaded once, in doInit, while the
 * selection is read again on every appearance, since the screen pushed from here can change it.
 * instrumentTypeID and instrumentType must be set before the view loads.
 */
#include "settings/instrument_family_view_controller.h"

#include "dudir/data_model.h"
#include "platform/ui/text_services.h"
#include "settings/instrument_specific_view_controller.h"
#include "settings/settings_table_style.h"

void InstrumentFamilyViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    setEmptyBackItem();
    doInit();
}

void InstrumentFamilyViewController::doInit() {
    // The choices are read before the table is made, so its first cells already have a tuning and
    // a family to compare with.
    readChoices();
    setTitle(instrumentType);
    arrayOfInstrumentFamilies = model().getInstrumentFamilyByInstrumentTypeID(instrumentTypeID);
    makeTableView();
    tableView->setName("family.table");
}

// The order matters: the tuning is looked up from the choices just read, and the family from that
// tuning.
void InstrumentFamilyViewController::readChoices() {
    readUserChoices();
    tuning = model().getTuningByTuningID(userChoices.tuningID);
    instrumentFamilyID = model().getInstrumentFamilyIDByTuningID(tuning.tuningID);
}

void InstrumentFamilyViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    // Returning from the tunings screen may bring a new tuning, so the selection is refreshed
    // before the rows are redrawn.
    readChoices();
    if (tableView) tableView->reloadData();
}

void InstrumentFamilyViewController::viewDidAppear(bool animated) {
    SettingsTableScreen::viewDidAppear(animated);
    readUserChoices();
    scrollToSelectedItem();
}

// The result points into arrayOfInstrumentFamilies and is valid only until that vector is
// reassigned or resized. Anything outside section 0 or the list gives nullptr, which callers must
// check.
const InstrumentFamily* InstrumentFamilyViewController::familyAt(ui::IndexPath ip) const {
    if (ip.section != 0 || ip.row < 0 || static_cast<std::size_t>(ip.row) >= arrayOfInstrumentFamilies.size())
        return nullptr;
    return &arrayOfInstrumentFamilies[static_cast<std::size_t>(ip.row)];
}

int InstrumentFamilyViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(arrayOfInstrumentFamilies.size());
}

std::shared_ptr<ui::TableViewCell> InstrumentFamilyViewController::cellForRow(ui::TableView& table,
                                                                              ui::IndexPath indexPath) {
    auto cell = dequeueCell(table, "cell_value1", ui::TableViewCellStyle::Value1);
    cell->setTintColor(settingsstyle::accent());
    cell->detailTextLabel()->setTextColor(settingsstyle::accent());
    const InstrumentFamily* family = familyAt(indexPath);
    if (!family) return cell;
    cell->textLabel().setText(family->name.value_or(""));
    cell->setTag(static_cast<int>(family->instrumentFamilyID));
    cell->setName("family." + family->name.value_or(""));
    // The id is narrowed to 32 bits to match the field, where -1 stands for no family; then no row
    // with an ordinary id is treated as selected.
    if (static_cast<std::int32_t>(family->instrumentFamilyID) != instrumentFamilyID) {
        cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
    } else if (family->hasInstrumentSpecifics) {
        cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
        auto viewRow = model().getViewInstrumentTuningByTuningID(userChoices.tuningID);
        // A missing view row or option name becomes an empty part while the separator stays: with
        // no view row, the tuning "Drop D" reads " | Drop D".
        cell->detailTextLabel()->setText(ui::formatAt(
            "%@ | %@",
            {viewRow ? viewRow->instSpName.value_or("") : std::string(), tuning.options.value_or("")}));
    } else {
        cell->setAccessoryType(ui::TableViewCellAccessoryType::Checkmark);
    }
    return cell;
}

void InstrumentFamilyViewController::didSelectRow(ui::TableView&, ui::IndexPath indexPath) {
    const InstrumentFamily* family = familyAt(indexPath);
    if (!family || !family->hasInstrumentSpecifics) return;
    auto specific = ui::ViewController::create<InstrumentSpecificViewController>();
    // The name and id are handed over before the push, because the next screen uses them for its
    // title and query when its view loads.
    specific->instrumentFamily = family->name.value_or("");
    specific->instrumentFamilyID = family->instrumentFamilyID;
    push(specific);
}

// Asks the model for the family again instead of using instrumentFamilyID, so the answer follows
// userChoices, which viewDidAppear re-reads without updating that field.
bool InstrumentFamilyViewController::indexPathIsSelectedItem(ui::IndexPath indexPath) {
    const InstrumentFamily* family = familyAt(indexPath);
    return family &&
           family->instrumentFamilyID == model().getInstrumentFamilyIDByTuningID(userChoices.tuningID);
}

void InstrumentFamilyViewController::scrollToSelectedItem() {
    // A negative family id means the chosen tuning belongs to no family, so there is no row to
    // scroll to.
    if (model().getInstrumentFamilyIDByTuningID(userChoices.tuningID) < 0) return;
    SettingsTableScreen::scrollToSelectedItem();
}
