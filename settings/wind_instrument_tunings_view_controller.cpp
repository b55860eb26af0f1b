/*
 * Keeps a copy of the model's wind tunings and shows it as one section, with a checkmark on the
 * row whose tuningID matches userChoices. Row access goes through tuningAt, so drawing, tapping
 * and the selection test share one bounds check. A tap travels to the model first and comes back
 * through readUserChoices, so the mark shows what the model holds.
 */
#include "settings/wind_instrument_tunings_view_controller.h"

#include "dudir/data_model.h"
#include "screens/screen_layout.h"
#include "settings/settings_table_style.h"

void WindInstrumentTuningsViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    doInit();
}

void WindInstrumentTuningsViewController::doInit() {
    // The list is filled before makeTableView, so the row count is right from the table's first
    // load.
    arrayOfWindTunings = model().getWindInstrumentTunings();
    readUserChoices();
    makeTableView();
    tableView->setName("wind.table");
    setTitle("Wind Instruments");
}

void WindInstrumentTuningsViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    if (tableView) tableView->reloadData();
}

void WindInstrumentTuningsViewController::viewDidAppear(bool animated) {
    SettingsTableScreen::viewDidAppear(animated);
    // The choices are read before the scroll, because indexPathIsSelectedItem compares each tuning
    // with userChoices.
    readUserChoices();
    scrollToSelectedItem();
}

const Tuning* WindInstrumentTuningsViewController::tuningAt(ui::IndexPath ip) const {
    // With three tunings, rows 0 to 2 of section 0 pass; row 3, row -1 or section 1 gives null.
    // The returned pointer goes into the vector, so it must not be kept past a change to the list.
    if (ip.section != 0 || ip.row < 0 || static_cast<std::size_t>(ip.row) >= arrayOfWindTunings.size())
        return nullptr;
    return &arrayOfWindTunings[static_cast<std::size_t>(ip.row)];
}

int WindInstrumentTuningsViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(arrayOfWindTunings.size());
}

std::shared_ptr<ui::TableViewCell> WindInstrumentTuningsViewController::cellForRow(ui::TableView& table,
                                                                                   ui::IndexPath indexPath) {
    auto cell = dequeueCell(table, "cell_value1", ui::TableViewCellStyle::Subtitle);
    cell->setTintColor(settingsstyle::accent());
    cell->detailTextLabel()->setTextColor(settingsstyle::plainDetailText());
    const Tuning* t = tuningAt(indexPath);
    if (!t) return cell;
    cell->textLabel().setText(ScreenLayout::replaceStringWithSharpsAndFlats(t->options.value_or("")));
    cell->detailTextLabel()->setText(t->extraText.value_or(""));
    cell->setTag(static_cast<int>(t->tuningID));
    // A dequeued cell may still carry another row's checkmark, so None has to be set explicitly
    // too.
    cell->setAccessoryType(t->tuningID == userChoices.tuningID ? ui::TableViewCellAccessoryType::Checkmark
                                                               : ui::TableViewCellAccessoryType::None);
    cell->setName("wind." + t->options.value_or(""));
    return cell;
}

void WindInstrumentTuningsViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
    const Tuning* t = tuningAt(indexPath);
    if (!t) return;
    model().updateUserChoicesWithTuningID(t->tuningID);
    // The reload must come last: cellForRow reads userChoices, and an earlier reload would draw
    // the old checkmark.
    readUserChoices();
    table.reloadData();
}

bool WindInstrumentTuningsViewController::indexPathIsSelectedItem(ui::IndexPath indexPath) {
    const Tuning* t = tuningAt(indexPath);
    return t && t->tuningID == userChoices.tuningID;
}
