// Opening the user's own temperaments ("User Temperaments") when there are many: the main thread's
// time from the push of the list to its first picture (the screen made, its rows read, the table
// laid out and drawn), headless at scale 1 on the iPhone window, with 1000 and 10 000 temperaments in
// a copy of the built catalogue. The peer is the same push of the temperament hub, whose rows are
// fixed: what any screen costs to open.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "dudir/data_model.h"
#include "platform/foundation/bundle.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/window.h"
#include "sqdb/sq_database.h"
#include "settings/settings_data_model.h"
#include "settings/temperament_view_controllers.h"
#include "settings/user_temperament_view_controller.h"

namespace fs = std::filesystem;

namespace {

// A catalogue of its own with `count` user temperaments, the window and a navigation stack.
struct Stage {
    fs::path dir;
    std::unique_ptr<ui::ScopedDevice> device;
    std::unique_ptr<DataModel> model;
    std::unique_ptr<ui::Window> window;
    std::shared_ptr<ui::NavigationController> nav;

    explicit Stage(int count) {
        if (!std::getenv("DUDIR_BUNDLE")) setenv("DUDIR_BUNDLE", DUDIR_BENCH_BUNDLE, 1);
        dir = fs::temp_directory_path() / ("dudir-bench-settings-" + std::to_string(getpid()));
        fs::create_directories(dir);
        setenv("DUDIR_HOME", dir.c_str(), 1);
        platform::Bundle::resetMainForTesting();
        auto& loop = platform::MainLoop::main();
        loop.bindToCurrentThread();
        ui::setAnimationsEnabled(false);
        device = std::make_unique<ui::ScopedDevice>(*ui::DeviceConfig::preset("iphone"));
        model = std::make_unique<DataModel>(fs::path(DUDIR_BENCH_BUNDLE) / "shader.o");
        settingsdata::setModel(model.get());
        model->database()->beginTransaction();
        for (int i = 0; i < count; ++i) {
            Temperament t;
            t.temperamentID = -1;
            t.name = "Own " + std::to_string(i);
            t.temperamentFamilyID = temperamentchoice::kUserFamilyID;
            t.A = t.As = t.B = t.C = t.Cs = t.D = t.Ds = t.E = t.F = t.Fs = t.G = t.Gs = "1.25";
            model->insertNewTemperament(t);
        }
        model->database()->commit();
        window = std::make_unique<ui::Window>();
        window->makeKeyAndVisible();
        nav = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create<ui::ViewController>());
        window->setRootViewController(nav);
        loop.runOnce(0);
        window->snapshot(1);
    }
    ~Stage() {
        window.reset();
        nav.reset();
        settingsdata::setModel(nullptr);
        model.reset();
        device.reset();
        platform::MainLoop::main().resetForTesting();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The push and the first picture; the pop afterwards is not counted.
    template <class Screen>
    void open(benchmark::State& state) {
        for (auto _ : state) {
            nav->pushViewController(ui::ViewController::create<Screen>(), false);
            platform::MainLoop::main().runOnce(0);
            benchmark::DoNotOptimize(window->snapshot(1));
            state.PauseTiming();
            nav->popViewController(false);
            platform::MainLoop::main().runOnce(0);
            state.ResumeTiming();
        }
    }
};

void BM_OpenUserTemperaments(benchmark::State& state) {
    Stage stage(static_cast<int>(state.range(0)));
    stage.open<UserTemperamentViewController>(state);
    state.counters["rows"] = static_cast<double>(stage.model->getUserTemperaments().size());
}
BENCHMARK(BM_OpenUserTemperaments)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The part of the opening that is the database's: the list's rows read once.
void BM_ReadUserTemperaments(benchmark::State& state) {
    Stage stage(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(stage.model->getUserTemperaments());
}
BENCHMARK(BM_ReadUserTemperaments)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OpenTemperamentHub(benchmark::State& state) {
    Stage stage(0);
    stage.open<TemperamentsViewController>(state);
}
BENCHMARK(BM_OpenTemperamentHub)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
