#pragma once
// InstrumentSpecificViewController: the tunings of one instrument family (titled with the family's
// name), one section per specific instrument under its name, each tuning with its target pitches
// ("(D2 A2 D3 G3 B3 E4)") and a checkmark on the chosen one. A tap chooses the tuning at once; the
// screen stays. The tunings are read afresh in every table callback, and a row that is no longer
// there reads as nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_table_screen.h"

class InstrumentSpecificViewController : public SettingsTableScreen {
  public:
    const char* className() const override { return "InstrumentSpecificViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    int numberOfSections(ui::TableView& table) override;
    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeader(ui::TableView& table, int section) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;
    bool indexPathIsSelectedItem(ui::IndexPath indexPath) override;
    void scrollToSelectedItem() override;
    // Re-reads the user's choices and reloads the table.
    void refreshTableView();

    // Set by the screen that pushes this one.
    std::int64_t instrumentFamilyID = 0;
    std::string instrumentFamily;

    std::vector<InstrumentSpecific> arrayOfInstrumentSpecifics;

  private:
    void doInit();
    std::vector<Tuning> tuningsOfSection(int section);
    std::optional<Tuning> tuningAt(ui::IndexPath indexPath);
};
