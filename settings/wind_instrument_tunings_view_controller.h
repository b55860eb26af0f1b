#pragma once
// WindInstrumentTuningsViewController: "Wind Instruments", every wind tuning in one list: its key
// ("B♭") over the instruments in it, a checkmark on the chosen one. A tap chooses it at once; the
// screen stays.
#include <memory>
#include <vector>

#include "settings/settings_table_screen.h"

class WindInstrumentTuningsViewController : public SettingsTableScreen {
  public:
    const char* className() const override { return "WindInstrumentTuningsViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;
    bool indexPathIsSelectedItem(ui::IndexPath indexPath) override;

    std::vector<Tuning> arrayOfWindTunings;

  private:
    void doInit();
    const Tuning* tuningAt(ui::IndexPath indexPath) const;
};
