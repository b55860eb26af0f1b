#pragma once
// ChooseInstrumentViewController: "Instrument Tunings", where the tuning the tuner screens use is
// chosen. Three sections under fixed headers (all instruments, string instruments, wind
// instruments), each showing the catalogue's instrument type of that place in display order:
//   - a type without sub-instruments (chromatic, no tuning) is checked when no tuning is chosen, and
//     a tap chooses "no tuning" at once;
//   - the string type shows the chosen tuning's family and leads to the families;
//   - the wind type shows the chosen wind tuning's key and leads to the wind tunings.
// The string section has a second row, "Transposition (tune down / capo)", with the chosen
// transposition, leading to the transposition screen.
//
// A catalogue with fewer types shows no row for a place that has none (the transposition row stays).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_table_screen.h"

class ChooseInstrumentViewController : public SettingsTableScreen {
  public:
    // What a row shows.
    enum class RowKind { InstrumentType, Transposition, Nothing };

    const char* className() const override { return "ChooseInstrumentViewController"; }
    void init() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    int numberOfSections(ui::TableView& table) override;
    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeader(ui::TableView& table, int section) override;
    std::optional<std::string> titleForFooter(ui::TableView& table, int section) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;
    bool indexPathIsSelectedItem(ui::IndexPath indexPath) override;

    RowKind rowKind(ui::IndexPath indexPath) const;
    // The text of the transposition row's detail and whether it is highlighted (a transposition is
    // on); a transposition id without a row reads as none.
    static std::pair<std::string, bool> transpositionDetail(std::int64_t transpositionID);

    std::vector<std::string> sectionTitlesArray;
    std::vector<InstrumentType> arrayOfInstrumentTypes;
    std::optional<ViewInstrumentTuning> userChoiceViewInstrumentTuning;

  private:
    void doInit();
    void readChoices();
    const InstrumentType* typeForSection(int section) const;
};
