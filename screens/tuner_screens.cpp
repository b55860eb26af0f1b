/*
 * Turns a saved mode number into a newly made screen, through two switches that differ in what
 * they do with a value they do not know. Both go through the make functions, so an installed Easy
 * or Advanced factory takes effect in either. The factories live for the whole process and are
 * looked up at each call, so a change affects only screens made afterwards.
 */
#include "screens/tuner_screens.h"

#include "dudir/catalogue_records.h"
#include "screens/advanced_mode_view_controller.h"
#include "screens/easy_mode_view_controller.h"
#include "screens/mode_view_controller.h"
#include "screens/pitches_view_controller.h"
#include "screens/stage_mode_view_controller.h"

namespace {

// Built on first use, so it is ready however early a setter runs. It starts empty, which means the
// real screen.
RootViewController::Factory& advancedFactory() {
    static RootViewController::Factory f;
    return f;
}
RootViewController::Factory& easyFactory() {
    static RootViewController::Factory f;
    return f;
}

}  // namespace

// An empty factory brings the real screen back.
void setAdvancedModeFactory(RootViewController::Factory factory) {
    advancedFactory() = std::move(factory);
}
void setEasyModeFactory(RootViewController::Factory factory) {
    easyFactory() = std::move(factory);
}

std::shared_ptr<ui::ViewController> makeAdvancedModeViewController() {
    if (advancedFactory()) return advancedFactory()();
    return ui::ViewController::create<AdvancedModeViewController>();
}

std::shared_ptr<ui::ViewController> makeEasyModeViewController() {
    if (easyFactory()) return easyFactory()();
    return ui::ViewController::create<EasyModeViewController>();
}

std::shared_ptr<ui::ViewController> makeStageModeViewController() {
    return ui::ViewController::create<StageModeViewController>();
}

std::shared_ptr<ui::ViewController> makeTunerScreenForMode(std::int64_t mode) {
    switch (mode) {
        case DudirModeAdvanced:
            return makeAdvancedModeViewController();
        case DudirModeStage:
        case DudirModeStageBright:
            return makeStageModeViewController();
        case DudirModeEasy:
            return makeEasyModeViewController();
        // The caller must handle nullptr: 7 gives none here, but a Stage screen from
        // makeFirstScreenForMode().
        default:
            return nullptr;
    }
}

std::shared_ptr<ui::ViewController> makeFirstScreenForMode(std::int64_t mode) {
    switch (mode) {
        case DudirModeNone:
            return ModeViewController::createFirstLaunch();
        case DudirModeAdvanced:
            return makeAdvancedModeViewController();
        case DudirModeEasy:
            return makeEasyModeViewController();
        // Modes 2 and 4 land here along with unknown values, so start-up is never left without a
        // case.
        default:
            return makeStageModeViewController();
    }
}

void installScreenFactories() {
    RootViewController::setPitchesFactory([] { return ui::ViewController::create<PitchesViewController>(); });
    RootViewController::setChooseModeFactory([] { return ui::ViewController::create<ModeViewController>(); });
}
