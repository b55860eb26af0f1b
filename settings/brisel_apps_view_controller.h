#pragma once
// BriselAppsViewController: "More by Brisel", the maker's other applications, one row each with its
// name, a one-line description and its icon; a tap opens that application's store page.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/table_view.h"
#include "screens/root_view_controller.h"

class BriselAppsViewController : public RootViewController,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate {
  public:
    const char* className() const override { return "BriselAppsViewController"; }
    void init() override;

    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeader(ui::TableView& table, int section) override;
    void willDisplayHeaderView(ui::TableView& table, ui::View& view, int section) override;
    void willDisplayFooterView(ui::TableView& table, ui::View& view, int section) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;

    std::shared_ptr<ui::TableView> tableView;
    // One entry per application: "appName", "subtitle", "imageFileName" (a png of the bundle).
    std::vector<std::map<std::string, std::string>> arrayOfApps;

  private:
    void doInit();
};
