#pragma once
// InputSourceViewController: "Input Source", the audio inputs the machine offers (capture devices:
// a built-in microphone, a headset, a USB interface...), a checkmark on every one whose name is an
// input of the current route. A tap makes that input the preferred one (capture reopens on it and
// its name is remembered for the next start); the screen stays. The list is asked of the audio
// device afresh for every row, and an audio route change reloads it 1.0 s later (never after the
// screen is gone).
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/notification_center.h"
#include "settings/settings_table_screen.h"

class InputSourceViewController : public SettingsTableScreen {
  public:
    static constexpr double kRouteChangeReloadDelay = 1.0;

    ~InputSourceViewController() override;
    const char* className() const override { return "InputSourceViewController"; }
    void viewDidLoad() override;

    void onAudioSessionRouteChange();
    void RefreshTableWrapper();
    void interruptionListener() {}

    int numberOfRows(ui::TableView& table, int section) override;
    std::optional<std::string> titleForFooter(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;

  private:
    platform::NotificationCenter::Token routeObserver_ = 0;
};
