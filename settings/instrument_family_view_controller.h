#pragma once
// InstrumentFamilyViewController: the families of one instrument type (titled with the type's
// name). The family of the chosen tuning shows the specific instrument and the tuning ("6-String
// Guitar | Drop D") when it has specific instruments, a checkmark when it has none. A tap on a
// family with specific instruments shows their tunings; one without does nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings_table_screen.h"

class InstrumentFamilyViewController : public SettingsTableScreen {
  public:
    const char* className() const override { return "InstrumentFamilyViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;
    bool indexPathIsSelectedItem(ui::IndexPath indexPath) override;
    void scrollToSelectedItem() override;

    // Set by the screen that pushes this one.
    std::int64_t instrumentTypeID = 0;
    std::string instrumentType;

    std::vector<InstrumentFamily> arrayOfInstrumentFamilies;
    Tuning tuning;
    // The family of the chosen tuning, -1 when it has none.
    std::int32_t instrumentFamilyID = -1;

  private:
    void doInit();
    void readChoices();
    const InstrumentFamily* familyAt(ui::IndexPath indexPath) const;
};
