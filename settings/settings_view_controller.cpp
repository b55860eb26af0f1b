/*
 * Builds a two-section table from string arrays and the user's choices. Rows of the first section
 * show a current value and push the screen that changes it, while a tap in the second stores the
 * notation at once. Both paths end in a fresh read of the choices and a reload, either in
 * didSelectRow() or in viewWillAppear() on return.
 */
#include "settings/settings_view_controller.h"

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/ui/text_services.h"
#include "screens/screen_layout.h"
#include "settings/calibration_view_controller.h"
#include "settings/settings_table_style.h"
#include "settings/temperament_view_controllers.h"

using Accessory = ui::TableViewCellAccessoryType;

void SettingsViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    setTitle(ui::localized("Settings"));
    // Labels and choices are loaded before makeTableView() makes this screen the data source, so
    // both are ready whenever the table first asks for rows.
    loadTableContentArrays();
    readUserChoices();
    makeTableView();
    tableView->setName("settings.table");
}

void SettingsViewController::loadTableContentArrays() {
    arrayOfSections = {ui::localized("Advanced"), ui::localized("Notation")};
    cellContentSection0 = {ui::localized("Temperaments title"), ui::localized("Concert A Calibration")};
    // The position in this array is the notation value that gets stored: 0 mixed, 1 sharps, 2
    // flats. Reordering the titles would change what a tap saves.
    cellContentSection1 = {ui::localized("Mixed (♯/♭)"),
                           ScreenLayout::replaceStringHashWithSharpSymbol(ui::localized("All Sharps (♯)")),
                           ScreenLayout::replaceStringbWithFlatSymbol(ui::localized("All Flats (♭)"))};
    // Runs parallel to cellContentSection1: cellForRow() checks the row against that array alone
    // and then indexes both, so the two must keep the same length and order.
    section1Subtitles = {ui::localized("Display detected pitches as (C C♯ D E♭ E F F♯ G A♭ A B♭ B)"),
                         ui::localized("Display applicable detected pitches only using sharps (♯)"),
                         ui::localized("Display applicable detected pitches only using flats (♭)")};
}

void SettingsViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    // The read has to come before the reload, because cellForRow() takes the temperament id, the
    // calibration and the notation from userChoices.
    readUserChoices();
    if (tableView) tableView->reloadData();
}

int SettingsViewController::numberOfSections(ui::TableView&) {
    return static_cast<int>(arrayOfSections.size());
}

int SettingsViewController::numberOfRows(ui::TableView&, int section) {
    if (section == 0) return static_cast<int>(cellContentSection0.size());
    if (section == 1) return static_cast<int>(cellContentSection1.size());
    return 0;
}

std::optional<std::string> SettingsViewController::titleForHeader(ui::TableView&, int section) {
    if (section < 0 || static_cast<std::size_t>(section) >= arrayOfSections.size()) return std::nullopt;
    return arrayOfSections[static_cast<std::size_t>(section)];
}

std::shared_ptr<ui::TableViewCell> SettingsViewController::cellForRow(ui::TableView& table, ui::IndexPath ip) {
    const auto row = static_cast<std::size_t>(ip.row);
    std::shared_ptr<ui::TableViewCell> cell;
    if (ip.section == 0) {
        cell = dequeueCell(table, "cell_style1", ui::TableViewCellStyle::Value1);
        cell->detailTextLabel()->setTextColor(settingsstyle::accent());
        cell->setAccessoryType(Accessory::DisclosureIndicator);
        if (row < cellContentSection0.size()) cell->textLabel().setText(cellContentSection0[row]);
        if (row == 0) {
            // Equal temperament is shown under its localized name, any other under the name in its
            // record, or as an empty text when the record has none.
            const Temperament t = model().getTemperamentByTemperamentID(userChoices.temperamentID);
            cell->detailTextLabel()->setText(t.temperamentID == temperamentchoice::kEqualTemperamentID
                                                 ? ui::localized("Equal Temperament")
                                                 : t.name.value_or(""));
        } else if (row == 1) {
            // Three decimals with the locale's separator (440.000, 440,000), as on the other screens.
            cell->detailTextLabel()->setText(ui::NumberFormatter().formatFixed(
                FrequencyAndPitch::calibrationInUse(userChoices.calibration), 3));
        }
    } else {
        cell = dequeueCell(table, "cell_styleSubtitle", ui::TableViewCellStyle::Subtitle);
        cell->setTintColor(settingsstyle::accent());
        cell->detailTextLabel()->setTextColor(settingsstyle::detailText());
        if (row < cellContentSection1.size()) {
            cell->textLabel().setText(cellContentSection1[row]);
            cell->detailTextLabel()->setText(section1Subtitles[row]);
        }
        // With a stored notation of 1, row 1 gets the checkmark and rows 0 and 2 get none. A value
        // outside 0 to 2 leaves all three unchecked.
        cell->setAccessoryType(static_cast<std::int64_t>(row) == userChoices.notation ? Accessory::Checkmark
                                                                                      : Accessory::None);
    }
    // The name is made of section and row, so the flats row is "settings.1.2".
    cell->setName("settings." + std::to_string(ip.section) + "." + std::to_string(ip.row));
    return cell;
}

void SettingsViewController::didSelectRow(ui::TableView& table, ui::IndexPath ip) {
    if (ip.section == 0 && ip.row == 0) {
        push(ui::ViewController::create<TemperamentsViewController>());
    } else if (ip.section == 0 && ip.row == 1) {
        push(ui::ViewController::create<CalibrationViewController>());
    } else if (ip.section == 1 && ip.row >= 0 && ip.row < 3) {
        // The row number itself is stored, so a tap on the third row saves 2. The whole table is
        // reloaded because the checkmark must also leave the row that had it.
        model().updateUserChoicesWithNotation(ip.row);
        readUserChoices();
        table.reloadData();
    }
}
