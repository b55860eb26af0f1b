/*
 * Gives the settings tables their common plumbing. A subclass calls makeTableView() during
 * loading, and the table then asks that same object for its rows and reports taps to it. Cells
 * pass through dequeueCell(), which wipes a recycled cell before the subclass fills it.
 * userChoices is a snapshot of the model, so it has to be read again after the stored choices may
 * have changed.
 */
#include "settings/settings_table_screen.h"

#include "dudir/data_model.h"
#include "platform/ui/navigation_controller.h"
#include "settings/settings_data_model.h"
#include "settings/settings_table_style.h"

DataModel& SettingsTableScreen::model() {
    return settingsdata::model();
}

void SettingsTableScreen::readUserChoices() {
    userChoices = model().getUserChoices();
}

void SettingsTableScreen::makeTableView() {
    tableView = settingsstyle::makeTable(rootVCFrameSize(), *view());
    // The table gets weak references because the screen owns the table, and strong ones would form
    // a cycle. shared_from_this() needs a shared_ptr to hold the screen already, so this cannot
    // run in a constructor.
    auto self = std::dynamic_pointer_cast<SettingsTableScreen>(shared_from_this());
    tableView->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
    tableView->setDelegate(std::weak_ptr<ui::TableViewDelegate>(self));
    view()->addSubview(tableView);
}

void SettingsTableScreen::viewDidLayoutSubviews() {
    RootViewController::viewDidLayoutSubviews();
    // Layout may run before makeTableView(), and an unchanged frame needs no second pass.
    if (!tableView || tableView->frame() == view()->bounds()) return;
    tableView->setFrame(view()->bounds());
    // The rows are laid out for the new size now, so the cells in view are the ones touches reach.
    tableView->layoutIfNeeded();
}

void SettingsTableScreen::willDisplayHeaderView(ui::TableView&, ui::View& view, int) {
    settingsstyle::styleHeaderFooter(view);
}

void SettingsTableScreen::willDisplayFooterView(ui::TableView&, ui::View& view, int) {
    settingsstyle::styleHeaderFooter(view);
}

std::shared_ptr<ui::TableViewCell> SettingsTableScreen::dequeueCell(ui::TableView& table,
                                                                    const std::string& identifier,
                                                                    ui::TableViewCellStyle style) {
    // `style` counts only when no cell can be recycled, so an identifier has to stay with one
    // style.
    auto cell = table.dequeueReusableCell(identifier);
    if (!cell) cell = ui::View::make<ui::TableViewCell>(style, identifier);
    settingsstyle::styleCell(*cell);
    cell->textLabel().setText("");
    if (auto* detail = cell->detailTextLabel()) detail->setText("");
    cell->imageView().setImage(nullptr);
    cell->setAccessoryType(ui::TableViewCellAccessoryType::None);
    cell->setTag(0);
    return cell;
}

// With this default answer scrollToSelectedItem() finds no row and leaves the table where it is; a
// subclass overrides it to mark its row.
bool SettingsTableScreen::indexPathIsSelectedItem(ui::IndexPath) {
    return false;
}

void SettingsTableScreen::scrollToSelectedItem() {
    if (!tableView) return;
    const int sections = tableView->numberOfSections();
    for (int s = 0; s < sections; ++s) {
        const int rows = tableView->numberOfRows(s);
        for (int r = 0; r < rows; ++r) {
            if (indexPathIsSelectedItem({s, r})) {
                tableView->scrollToRow({s, r}, ui::TableViewScrollPosition::None, true);
                return;
            }
        }
    }
}

void SettingsTableScreen::push(std::shared_ptr<ui::ViewController> screen) {
    auto* nav = navigationController();
    if (!nav || !screen) return;
    nav->pushViewController(std::move(screen), true);
    nav->navigationBar().setBarStyle(ui::BarStyle::Black);
}

void SettingsTableScreen::setEmptyBackItem() {
    navigationItem().backBarButtonItem = ui::BarButtonItem::make("", ui::BarButtonItem::Style::Plain, {});
}
