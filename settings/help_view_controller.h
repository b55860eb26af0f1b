#pragma once
// HelpViewController: "Help", a table of three rows: "Instructions" (pushes the instructions),
// "Online Help" (opens the maker's help page) and "Contact us" (a mail to the support address whose
// body names the application, its version, the device and the system version).
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/table_view.h"
#include "screens/root_view_controller.h"
#include "settings/link_opener.h"

class HelpViewController : public RootViewController,
                           public ui::TableViewDataSource,
                           public ui::TableViewDelegate {
  public:
    const char* className() const override { return "HelpViewController"; }
    void init() override;
    void viewDidLoad() override;

    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void willDisplayHeaderView(ui::TableView& table, ui::View& view, int section) override;
    void willDisplayFooterView(ui::TableView& table, ui::View& view, int section) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;

    // The contact mail: no subject, the support address, and the body
    // "\n\nApp: <display name>\nVersion: <build version>\nMachine: <architecture>\nSystem: <systemText>".
    static MailDraft contactMail();
    // The system for the mail: "Linux <release>", with the distribution in brackets when known.
    static std::string systemText();
    // Hands the contact mail to the mail handler (an alert says so when there is none).
    void showContactMail();

    std::shared_ptr<ui::TableView> tableView;
    std::vector<std::string> arrayOfHelp;

  private:
    void doInit();
};
