/*
 * Registers a factory with the tuner screen, so the settings navigation controller is built only
 * when that factory is called.
 */
#include "settings/settings_screens.h"

#include "screens/tuner_screen.h"
#include "settings/more_view_controller.h"

namespace settingsscreens {

void installSettingsScreens() {
    TunerScreen::setMoreFactory([]() -> std::shared_ptr<ui::ViewController> {
        return MoreViewController::makeNavigationController();
    });
}

}  // namespace settingsscreens
