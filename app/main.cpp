// Dudir: a chromatic tuner.
#include <cstdio>
#include <string>
#include <vector>

#include "app/application.h"
#include "dudir/data_model.h"
#include "dudir/dudir.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/window.h"
#include "screens/root_view_controller.h"
#include "screens/tuner_screens.h"

namespace {

// The launch: the window, the data model, the tuning core, and the first screen, chosen by the saved
// mode (the mode chooser at the very first launch).
class LaunchDelegate : public app::ApplicationDelegate {
public:
    bool didFinishLaunching(app::Application&) override {
        window_ = std::make_unique<ui::Window>();
        try {
            DataModel::shared();
        } catch (const DataModelException& e) {
            std::fprintf(stderr, "Dudir: %s\n", e.what());
            return false;
        }
        Dudir::sharedInstance();
        auto& loop = platform::MainLoop::main();
        if (loop.usesVirtualClock()) {
            // Measurements run on their own threads: before virtual time moves on, the ones under
            // way finish and post their results, so a scripted run sees them when they belong.
            pacer_ = loop.addBeforeAdvanceHook([] { Dudir::sharedInstance().joinMeasurements(); });
        }
        installScreenFactories();
        window_->setRootViewController(makeFirstScreenForMode(DataModel::shared().getUserChoices().dudirMode));
        window_->makeKeyAndVisible();
        return true;
    }
    void didEnterBackground() override { DataModel::shared().closeDB(); }
    void willEnterForeground() override { DataModel::shared().openDB(); }
    ~LaunchDelegate() override {
        if (pacer_) platform::MainLoop::main().removeBeforeAdvanceHook(pacer_);
    }

private:
    std::unique_ptr<ui::Window> window_;
    platform::MainLoop::Token pacer_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    app::Options options = app::parseOptions(args);
    if (options.help) {
        std::fputs(app::usage().c_str(), stdout);
        return 0;
    }
    if (!options.error.empty()) {
        std::fprintf(stderr, "Dudir: %s\n%s", options.error.c_str(), app::usage().c_str());
        return 2;
    }
    app::Application application(options);
    return application.run(std::make_unique<LaunchDelegate>());
}
