/*
 * Lists audio inputs and switches between them. Nothing is cached here: the row count, the cells
 * and a tap each query the audio device, and the checkmarks come from the session's current route.
 * Route changes arrive through a notification, wait out a delay and end in a table reload.
 */
#include "settings/input_source_view_controller.h"

#include "dudir/audio_device.h"
#include "platform/audio/audio_session.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/text_services.h"
#include "settings/settings_data_model.h"
#include "settings/settings_table_style.h"

// A token of 0 means viewDidLoad has not registered an observer, so there is nothing to remove.
InputSourceViewController::~InputSourceViewController() {
    if (routeObserver_) platform::NotificationCenter::defaultCenter().removeObserver(routeObserver_);
}

void InputSourceViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    setTitle(ui::localized("Input Source"));
    makeTableView();
    tableView->setName("inputSource.table");
    // The observer and the delayed task hold the screen weakly, so neither prolongs its life; each
    // locks the pointer before use.
    std::weak_ptr<ViewController> weak = weak_from_this();
    routeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::audio::kRouteChangeNotification, std::weak_ptr<const void>(weak),
        [weak](const platform::Notification&) {
            if (auto self = weak.lock()) static_cast<InputSourceViewController*>(self.get())->onAudioSessionRouteChange();
        },
        platform::NotificationCenter::mainExecutor());
}

void InputSourceViewController::onAudioSessionRouteChange() {
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Each notification posts its own reload: three changes in quick succession give three
    // reloads, each 1.0 s after its own change.
    platform::MainLoop::main().postAfterSeconds(kRouteChangeReloadDelay, [weak] {
        if (auto self = weak.lock()) static_cast<InputSourceViewController*>(self.get())->RefreshTableWrapper();
    });
}

void InputSourceViewController::RefreshTableWrapper() {
    if (tableView) tableView->reloadData();
}

int InputSourceViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(settingsdata::audioDevice().audioInputSources().size());
}

std::optional<std::string> InputSourceViewController::titleForFooter(ui::TableView&, int section) {
    if (section != 0) return std::nullopt;
    return ui::localized("Input Source footer");
}

std::shared_ptr<ui::TableViewCell> InputSourceViewController::cellForRow(ui::TableView& table,
                                                                         ui::IndexPath indexPath) {
    auto cell = dequeueCell(table, "cell_style1", ui::TableViewCellStyle::Value1);
    cell->setTintColor(settingsstyle::accent());
    const auto sources = settingsdata::audioDevice().audioInputSources();
    // A negative row turns into a huge unsigned number here, so the one comparison below rejects
    // both ends of the range.
    const auto row = static_cast<std::size_t>(indexPath.row);
    // The inputs can shrink between counting the rows and drawing them, in which case the row
    // stays blank.
    if (row >= sources.size()) return cell;
    const auto& source = sources[row];
    cell->textLabel().setText(source.name);
    cell->setName("inputSource." + source.name);
    for (const auto& input : platform::audio::Session::shared().currentRoute().inputs) {
        // Inputs are matched by name alone, so two sources with the same name are both marked.
        if (input.name == source.name) {
            cell->setAccessoryType(ui::TableViewCellAccessoryType::Checkmark);
            break;
        }
    }
    return cell;
}

void InputSourceViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
    const auto sources = settingsdata::audioDevice().audioInputSources();
    const auto row = static_cast<std::size_t>(indexPath.row);
    if (row >= sources.size()) return;
    settingsdata::audioDevice().setAudioInputSource(sources[row]);
    // This reload shows the route as it stands right after the request; a change that arrives
    // later is drawn by the delayed reload.
    table.reloadData();
}
