#include "settings/settings_screens.h"

#include "screens/tuner_screen.h"
#include "settings/calibration_view_controller.h"
#include "settings/input_source_view_controller.h"
#include "settings/more_view_controller.h"
#include "settings/temperament_view_controllers.h"

namespace settingsscreens {

void installSettingsScreens() {
    TunerScreen::setMoreFactory([]() -> std::shared_ptr<ui::ViewController> {
        return MoreViewController::makeNavigationController();
    });
    MoreViewController::setScreenFactory(MoreViewController::Destination::Calibration, [] {
        return ui::ViewController::create<CalibrationViewController>();
    });
    MoreViewController::setScreenFactory(MoreViewController::Destination::Temperaments, [] {
        return ui::ViewController::create<TemperamentsViewController>();
    });
    MoreViewController::setScreenFactory(MoreViewController::Destination::InputSource, [] {
        return ui::ViewController::create<InputSourceViewController>();
    });
}

}  // namespace settingsscreens
