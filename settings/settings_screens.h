#pragma once
// "Settings & More" as the rest of the application reaches it: installSettingsScreens() makes the
// tuner screens' more button present it (in a navigation controller of its own) and installs the
// screens its rows lead to.
namespace settingsscreens {

void installSettingsScreens();

}  // namespace settingsscreens
