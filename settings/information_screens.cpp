/*
 * Builds the instructions inside their own navigation controller and registers a factory through
 * which the mode chooser obtains a fresh one.
 */
#include "settings/information_screens.h"

#include "screens/mode_view_controller.h"
#include "settings/instructions_view_controller.h"

namespace information {

std::shared_ptr<ui::NavigationController> makeInstructionsNavigationController() {
    auto instructions = ui::ViewController::create<InstructionsViewController>();
    auto nav = ui::ViewController::create<ui::NavigationController>(instructions);
    // The delegate is held weakly, so it does not add to the owners of the instructions screen.
    nav->setDelegate(std::weak_ptr<ui::NavigationControllerDelegate>(instructions));
    return nav;
}

void installInformationScreens() {
    ModeViewController::setInstructionsFactory(
        []() -> std::shared_ptr<ui::ViewController> { return makeInstructionsNavigationController(); });
}

}  // namespace information
