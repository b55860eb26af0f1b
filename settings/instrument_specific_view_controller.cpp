/*
 * Shows the tunings of one family, with a section for each specific instrument, and lets the user
 * choose one. The sections are loaded once in doInit, but the tunings inside them are fetched from
 * the model whenever the table or a tap needs them. A tap writes the choice to the model, then
 * reads the choices back and reloads, so the checkmark reflects what was stored.
 * instrumentFamilyID and instrumentFamily must be set before the view loads.
 */
#include "settings/instrument_specific_view_controller.h"

#include "dudir/data_model.h"
#include "platform/ui/text_services.h"
#include "screens/note_spelling.h"
#include "settings/settings_table_style.h"

void InstrumentSpecificViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    doInit();
}

void InstrumentSpecificViewController::doInit() {
    // Cells use the chosen tuning and the notation, so the choices are read before the table is
    // created.
    readUserChoices();
    setTitle(instrumentFamily);
    arrayOfInstrumentSpecifics = model().getInstrumentSpecificByInstrumentFamilyID(instrumentFamilyID);
    makeTableView();
    tableView->setTintColor(settingsstyle::accent());
    tableView->setName("specific.table");
}

void InstrumentSpecificViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    // Redraws with the choices last read; viewDidAppear reads them again before scrolling.
    if (tableView) tableView->reloadData();
}

void InstrumentSpecificViewController::viewDidAppear(bool animated) {
    SettingsTableScreen::viewDidAppear(animated);
    readUserChoices();
    scrollToSelectedItem();
}

// A section outside the list gives an empty vector, so the table counts 0 rows for it and tuningAt
// finds nothing.
std::vector<Tuning> InstrumentSpecificViewController::tuningsOfSection(int section) {
    if (section < 0 || static_cast<std::size_t>(section) >= arrayOfInstrumentSpecifics.size()) return {};
    return model().getTuningsByInstrumentSpecificID(
        arrayOfInstrumentSpecifics[static_cast<std::size_t>(section)].instrumentSpecificID);
}

// Returns a copy, since the list it comes from is gone when the call ends. Each call fetches the
// whole section, so drawing 12 rows fetches that section 12 times.
std::optional<Tuning> InstrumentSpecificViewController::tuningAt(ui::IndexPath ip) {
    // Asked afresh: the list may have changed since the table counted its rows.
    auto tunings = tuningsOfSection(ip.section);
    if (ip.row < 0 || static_cast<std::size_t>(ip.row) >= tunings.size()) return std::nullopt;
    return tunings[static_cast<std::size_t>(ip.row)];
}

int InstrumentSpecificViewController::numberOfSections(ui::TableView&) {
    return static_cast<int>(arrayOfInstrumentSpecifics.size());
}

int InstrumentSpecificViewController::numberOfRows(ui::TableView&, int section) {
    return static_cast<int>(tuningsOfSection(section).size());
}

std::optional<std::string> InstrumentSpecificViewController::titleForHeader(ui::TableView&, int section) {
    if (section < 0 || static_cast<std::size_t>(section) >= arrayOfInstrumentSpecifics.size())
        return std::nullopt;
    // A section whose instrument has no name still gets a header, with empty text; only an unknown
    // section gets none.
    return arrayOfInstrumentSpecifics[static_cast<std::size_t>(section)].name.value_or("");
}

std::shared_ptr<ui::TableViewCell> InstrumentSpecificViewController::cellForRow(ui::TableView& table,
                                                                                ui::IndexPath indexPath) {
    auto cell = dequeueCell(table, "cell_default", ui::TableViewCellStyle::Subtitle);
    cell->detailTextLabel()->setTextColor(settingsstyle::plainDetailText());
    auto t = tuningAt(indexPath);
    if (!t) return cell;
    cell->textLabel().setText(t->options.value_or(""));
    // The strings' notes as the catalogue lists them (untransposed), spelled by the notation chosen.
    cell->detailTextLabel()->setText(ui::formatAt(
        "(%@)", {note_spelling::displayNotes(t->targetPitches.value_or(""), userChoices.notation)}));
    // Both outcomes are set explicitly, so a reused cell cannot keep the checkmark of the row it
    // showed before.
    cell->setAccessoryType(userChoices.tuningID == t->tuningID ? ui::TableViewCellAccessoryType::Checkmark
                                                               : ui::TableViewCellAccessoryType::None);
    cell->setTag(static_cast<int>(t->tuningID));
    // The section number keeps equal option names apart: "Drop D" in sections 0 and 1 gives
    // "tuning.0.Drop D" and "tuning.1.Drop D".
    cell->setName("tuning." + std::to_string(indexPath.section) + "." + t->options.value_or(""));
    return cell;
}

void InstrumentSpecificViewController::didSelectRow(ui::TableView&, ui::IndexPath indexPath) {
    auto t = tuningAt(indexPath);
    if (!t) return;
    // The model is updated first, because refreshTableView takes the new choice from there; the
    // screen does not set its own copy directly.
    model().updateUserChoicesWithTuningID(t->tuningID);
    refreshTableView();
}

void InstrumentSpecificViewController::refreshTableView() {
    readUserChoices();
    if (tableView) tableView->reloadData();
}

// Compares with the choices held by the screen, so they must be current before a scroll;
// viewDidAppear reads them just before.
bool InstrumentSpecificViewController::indexPathIsSelectedItem(ui::IndexPath indexPath) {
    auto t = tuningAt(indexPath);
    return t && t->tuningID == userChoices.tuningID;
}

void InstrumentSpecificViewController::scrollToSelectedItem() {
    // A negative tuning id means nothing is chosen, so the table keeps its position.
    if (userChoices.tuningID < 0) return;
    SettingsTableScreen::scrollToSelectedItem();
}
