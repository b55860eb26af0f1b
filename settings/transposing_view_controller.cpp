/*
 * Lists the transpositions held by the data model and marks the one whose id equals the id in the
 * user's choices. The array is read once, when the view loads, and its index is the table's row
 * number. A tap writes the row's id to the model, reads the choices back and reloads the table, so
 * the checkmark follows the stored choice rather than the tap itself.
 */
#include "settings/transposing_view_controller.h"

#include "dudir/data_model.h"
#include "platform/ui/text_services.h"
#include "settings/settings_table_style.h"

void TransposingViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    doInit();
}

// The array and the choices are read before the table is made, so its first rows already have
// their data. The table's name comes last because tableView is used only after makeTableView.
void TransposingViewController::doInit() {
    arrayOfTranspositions = model().getTranspositions();
    readUserChoices();
    setTitle(ui::localized("Transposition"));
    makeTableView();
    tableView->setName("transposition.table");
}

void TransposingViewController::viewDidAppear(bool animated) {
    SettingsTableScreen::viewDidAppear(animated);
    scrollToSelectedItem();
}

std::string TransposingViewController::halfStepsText(std::int64_t h) {
    // Only the plus sign is added by hand: 2 gives "+2", while std::to_string already writes -3 as
    // "-3".
    if (h > 0) return "+" + std::to_string(h);
    if (h == 0) return ui::localized("off");
    return std::to_string(h);
}

int TransposingViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(arrayOfTranspositions.size());
}

std::shared_ptr<ui::TableViewCell> TransposingViewController::cellForRow(ui::TableView& table,
                                                                         ui::IndexPath indexPath) {
    auto cell = dequeueCell(table, "cell_value1", ui::TableViewCellStyle::Subtitle);
    cell->setTintColor(settingsstyle::accent());
    cell->detailTextLabel()->setTextColor(settingsstyle::plainDetailText());
    const auto row = static_cast<std::size_t>(indexPath.row);
    // The cast to an unsigned type turns a negative row into a huge number, so this one test
    // refuses rows on both sides of the array.
    if (row >= arrayOfTranspositions.size()) return cell;
    const Transposition& t = arrayOfTranspositions[row];
    cell->textLabel().setText(halfStepsText(t.transpositionHalfSteps));
    cell->detailTextLabel()->setText(t.transpositionName.value_or(""));
    // Both cases are set explicitly, because a dequeued cell can still carry the checkmark of the
    // row it showed before.
    cell->setAccessoryType(userChoices.transpositionID == t.transpositionID
                               ? ui::TableViewCellAccessoryType::Checkmark
                               : ui::TableViewCellAccessoryType::None);
    cell->setTag(static_cast<int>(t.transpositionID));
    cell->setName("transposition." + cell->textLabel().text());
    return cell;
}

void TransposingViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
    // The id comes from the row's record, not from a cell that may not be in view.
    const auto row = static_cast<std::size_t>(indexPath.row);
    if (row >= arrayOfTranspositions.size()) return;
    model().updateUserChoicesWithTranspositionID(arrayOfTranspositions[row].transpositionID);
    readUserChoices();
    table.reloadData();
}

void TransposingViewController::willDisplayFooterView(ui::TableView&, ui::View& view, int) {
    if (auto* hf = dynamic_cast<ui::TableViewHeaderFooterView*>(&view)) {
        hf->backgroundView().setBackgroundColor(settingsstyle::background());
        hf->textLabel().setTextColor(settingsstyle::plainDetailText());
    }
}

bool TransposingViewController::indexPathIsSelectedItem(ui::IndexPath indexPath) {
    const auto row = static_cast<std::size_t>(indexPath.row);
    // The size test stands before the array access, and short-circuiting keeps a stale row from
    // reading past the end.
    return indexPath.section == 0 && row < arrayOfTranspositions.size() &&
           arrayOfTranspositions[row].transpositionID == userChoices.transpositionID;
}
