#pragma once
// TransposingViewController: "Transposition", the catalogue's transpositions (half steps up for a
// capo, down for a lowered tuning), one row each: "+2", "off", "-3" over its name, a checkmark on
// the chosen one. A tap writes the choice at once and moves the checkmark; the screen stays.
#include <memory>
#include <string>
#include <vector>

#include "settings/settings_table_screen.h"

class TransposingViewController : public SettingsTableScreen {
  public:
    const char* className() const override { return "TransposingViewController"; }
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void willDisplayFooterView(ui::TableView& table, ui::View& view, int section) override;
    bool indexPathIsSelectedItem(ui::IndexPath indexPath) override;

    // "+5" above, the localised "off" at 0, "-2" below.
    static std::string halfStepsText(std::int64_t halfSteps);

    std::vector<Transposition> arrayOfTranspositions;

  private:
    void doInit();
};
