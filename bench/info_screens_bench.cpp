// "Acknowledgements" as a person meets it: pushed into a navigation stack and popped again, each
// frame of the two slides drawn at the window's scale into a reused bitmap (what the window
// repaints), on a virtual clock at 60 frames a second; and a wheel notch over the text with the
// frame it needs. The text is the bundle's (DUDIR_BUNDLE, else this build's).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "platform/foundation/bundle.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/damage.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/render.h"
#include "platform/ui/window.h"
#include "settings/info_view_controller.h"

using namespace ui;

namespace {

void useBuildBundle() {
    if (!std::getenv("DUDIR_BUNDLE")) setenv("DUDIR_BUNDLE", DUDIR_BENCH_BUNDLE, 1);
    platform::Bundle::resetMainForTesting();
}

// The key window as the application draws it.
class WindowPicture : public View {
  public:
    explicit WindowPicture(const Rect& r) : View(r) {}
    void drawContent(cairo_t* cr) override {
        if (Window* w = Window::keyWindow()) w->render(cr);
    }
};

// A window with a navigation stack, drawn frame by frame on a virtual clock.
class Stage {
  public:
    explicit Stage(double scale)
        : clock_(std::make_shared<platform::VirtualClock>(platform::secondsToNanos(100))),
          bounds_(mainScreenBounds()),
          renderer_(bounds_.size, scale),
          picture_(bounds_) {
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        loop.setClock(clock_);
        loop.bindToCurrentThread();
        window_ = std::make_unique<Window>();
        window_->makeKeyAndVisible();
        nav_ = ViewController::create<NavigationController>(ViewController::create());
        window_->setRootViewController(nav_);
        loop.runOnce(0);
        renderer_.render(picture_, Color::black());
        screenDamage().clear();
    }
    ~Stage() {
        window_->setRootViewController(nullptr);
        platform::MainLoop::main().runOnce(0);
        nav_.reset();
        window_.reset();
        platform::MainLoop::main().runOnce(0);
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
    }
    // Runs `seconds` of the main loop, drawing what changed every 1/60 s.
    void play(double seconds) {
        const platform::Nanos end = clock_->now() + platform::secondsToNanos(seconds);
        while (clock_->now() < end) {
            platform::MainLoop::main().runOnce(0);
            frame();
            clock_->set(clock_->now() + platform::secondsToNanos(1.0 / 60));
        }
        platform::MainLoop::main().runOnce(0);
        frame();
    }
    void frame() {
        collectAnimationDamage(renderer_.scale());
        auto damage = screenDamage().take(bounds_);
        if (!damage.empty()) renderer_.render(picture_, damage, Color::black());
    }
    NavigationController& nav() { return *nav_; }
    Window& window() { return *window_; }

  private:
    std::shared_ptr<platform::VirtualClock> clock_;
    Rect bounds_;
    Renderer renderer_;
    WindowPicture picture_;
    std::unique_ptr<Window> window_;
    std::shared_ptr<NavigationController> nav_;
};

// One iteration: the screen made and pushed, its slide drawn, popped, that slide drawn. Args: pad
// (0: iphone), scale.
void BM_AcknowledgementsOpenAndLeave(benchmark::State& state) {
    useBuildBundle();
    ScopedDevice device(*DeviceConfig::preset(state.range(0) ? "ipad" : "iphone"));
    Stage stage(static_cast<double>(state.range(1)));
    for (auto _ : state) {
        stage.nav().pushViewController(ViewController::create<InfoViewController>(), true);
        stage.play(0.5);
        stage.nav().popViewController(true);
        stage.play(0.5);
    }
}
BENCHMARK(BM_AcknowledgementsOpenAndLeave)
    ->ArgNames({"ipad", "scale"})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// One wheel notch down over the open notices (back to the top when the end is reached) and the
// frame that shows it.
void BM_AcknowledgementsWheelNotch(benchmark::State& state) {
    useBuildBundle();
    ScopedDevice device(*DeviceConfig::preset("iphone"));
    Stage stage(static_cast<double>(state.range(0)));
    stage.nav().pushViewController(ViewController::create<InfoViewController>(), true);
    stage.play(0.5);
    const Point over = stage.window().bounds().center();
    for (auto _ : state) {
        if (!stage.window().scrollWheel(over, 40)) stage.window().scrollWheel(over, -1e9);
        stage.frame();
    }
}
BENCHMARK(BM_AcknowledgementsWheelNotch)->ArgName("scale")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
