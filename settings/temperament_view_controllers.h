#pragma once
// The temperament the tuner measures against, chosen in three table screens:
//   TemperamentsViewController       "Temperaments": equal temperament (checked when in use, a tap
//                                    chooses it), the two catalogue types (modern, historical)
//                                    leading to their families, the user's own temperaments, and
//                                    the offset chart. Each type row names the temperament in use
//                                    when it belongs there.
//   TemperamentSelectViewController  the families of one type, the family in use naming it.
//   TemperamentChoiceViewController  the temperaments of one family with their descriptions, a
//                                    checkmark on the one in use; a tap chooses.
// Choosing writes the choice at once and rebuilds the pitch tables from the calibration read back.
//
// While these screens show, "Settings & More" is the navigation controller's delegate and puts
// its "Done" on each. The user temperaments set their own bar buttons, so the hub hands the
// delegate to them before it pushes them and takes it back when it shows again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/navigation_controller.h"
#include "settings/settings_table_screen.h"

namespace temperamentchoice {

// The catalogue's fixed rows.
inline constexpr std::int64_t kEqualTemperamentID = 1;
inline constexpr std::int64_t kUserTypeID = 1;
inline constexpr std::int64_t kModernTypeID = 2;
inline constexpr std::int64_t kHistoricalTypeID = 4;
inline constexpr std::int64_t kUserFamilyID = 1;

// Makes `temperamentID` the choice, rebuilds the pitch tables and returns the choices read back.
UserChoices choose(std::int64_t temperamentID);

}  // namespace temperamentchoice

class TemperamentsViewController : public SettingsTableScreen {
  public:
    const char* className() const override { return "TemperamentsViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    int numberOfSections(ui::TableView& table) override;
    int numberOfRows(ui::TableView& table, int section) override;
    std::optional<std::string> titleForFooter(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;

    void refreshUserChoices() { readUserChoices(); }

    std::vector<std::string> arrayOfSections;
    std::vector<std::string> arrayOfFooters;
    // The delegate the navigation controller had before the user temperaments took it (not owned).
    std::weak_ptr<ui::NavigationControllerDelegate> origDelegate;

  private:
    void doInit();
    void openUserTemperaments();
    bool handedOver_ = false;
};

class TemperamentSelectViewController : public SettingsTableScreen {
  public:
    explicit TemperamentSelectViewController(std::int64_t temperamentTypeID) : temperamentTypeID(temperamentTypeID) {}
    const char* className() const override { return "TemperamentSelectViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;

    std::int64_t temperamentTypeID;
    std::vector<TemperamentFamily> arrayOfTemperamentFamilies;
};

class TemperamentChoiceViewController : public SettingsTableScreen {
  public:
    explicit TemperamentChoiceViewController(std::int64_t temperamentFamilyID)
        : temperamentFamilyID(temperamentFamilyID) {}
    const char* className() const override { return "TemperamentChoiceViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    // Rows as tall as their descriptions need.
    std::optional<double> heightForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;

    std::int64_t temperamentFamilyID;
    std::vector<Temperament> arrayOfTemperaments;

  private:
    void fillCell(ui::TableViewCell& cell, ui::IndexPath indexPath) const;
};
