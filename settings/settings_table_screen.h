#pragma once
// SettingsTableScreen: what the instrument, tuning and transposition screens share. Each is one
// grouped table in the settings look, made with the main screen's bounds and kept to the screen's
// view (so under a navigation bar its last rows can still be scrolled into sight), with the screen
// as data source and delegate, and a copy of the user's choices.
//
// scrollToSelectedItem() walks the sections in order and, within each, the rows in order, and
// scrolls (position none, animated) to the first row indexPathIsSelectedItem() answers yes for.
#include <memory>
#include <string>

#include "dudir/catalogue_records.h"
#include "platform/ui/table_view.h"
#include "screens/root_view_controller.h"

class DataModel;

class SettingsTableScreen : public RootViewController,
                            public ui::TableViewDataSource,
                            public ui::TableViewDelegate {
  public:
    void viewDidLayoutSubviews() override;
    void willDisplayHeaderView(ui::TableView& table, ui::View& view, int section) override;
    void willDisplayFooterView(ui::TableView& table, ui::View& view, int section) override;

    virtual bool indexPathIsSelectedItem(ui::IndexPath indexPath);
    virtual void scrollToSelectedItem();

    std::shared_ptr<ui::TableView> tableView;
    UserChoices userChoices;

  protected:
    static DataModel& model();
    // Reads the user's choices afresh into `userChoices`.
    void readUserChoices();
    // The grouped table in the settings look, added to the screen's view.
    void makeTableView();
    // A reused cell of that identifier, else a new one of `style`; in the settings cell look, with
    // nothing left of what an earlier row put in it (texts, accessory, picture, tag).
    static std::shared_ptr<ui::TableViewCell> dequeueCell(ui::TableView& table, const std::string& identifier,
                                                          ui::TableViewCellStyle style);
    // Pushes `screen` (animated) on this screen's navigation stack, then the black bar style.
    void push(std::shared_ptr<ui::ViewController> screen);
    // The back button the next screen shows: an arrow without a title.
    void setEmptyBackItem();
};

namespace settingsstyle {
// Detail texts that carry no choice (target pitches, wind instrument names, transposition names).
inline ui::Color plainDetailText() {
    return ui::Color::rgb255(178, 178, 178);
}
}  // namespace settingsstyle
