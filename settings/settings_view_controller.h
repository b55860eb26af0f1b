#pragma once
// SettingsViewController: "Settings", a compact table of the tuning settings that belong to no
// instrument: the temperament and concert A (each opens its screen, the value shown beside it) and
// the notation (mixed, sharps or flats, chosen in place). The values are read afresh each time the
// screen shows, so they follow what the pushed screens changed. Nothing in the application opens
// it; it can be the root of a navigation stack or be pushed onto one.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/navigation_controller.h"
#include "settings/settings_table_screen.h"

class SettingsViewController : public SettingsTableScreen, public ui::NavigationControllerDelegate {
  public:
    const char* className() const override { return "SettingsViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void loadTableContentArrays();
    void refreshUserChoices() { readUserChoices(); }

    int numberOfSections(ui::TableView& table) override;
    int numberOfRows(ui::TableView& table, int section) override;
    std::optional<std::string> titleForHeader(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void willShowViewController(ui::NavigationController&, ui::ViewController&, bool) override {}

    std::vector<std::string> arrayOfSections, cellContentSection0, cellContentSection1, section1Subtitles;
};
