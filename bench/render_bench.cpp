// Rendering cost of a full iPad screen: 40 views (pictures, labels, one turned needle masking its
// background) drawn headless into a reused bitmap at scale 1 and 2. The peer is a plain blit of
// the screen's background picture, the least any frame costs.
//   DUDIR_RENDER_SNAPSHOT=/tmp/screen  writes /tmp/screen-1x.png and -2x.png once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/damage.h"
#include "platform/ui/device.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/render.h"
#include "platform/ui/window.h"
#include "screens/advanced_mode_view_controller.h"
#include "screens/easy_mode_view_controller.h"
#include "screens/stage_mode_view_controller.h"
#include "screens/vu_meter_view.h"

using namespace ui;

namespace {

void useBuildBundle() {
    if (!std::getenv("DUDIR_BUNDLE")) setenv("DUDIR_BUNDLE", DUDIR_BENCH_BUNDLE, 1);
}

std::shared_ptr<ImageView> picture(View& parent, const std::string& name, Rect frame, int* count) {
    auto v = View::make<ImageView>(Image::named(name));
    if (!frame.isZero()) v->setFrame(frame);
    v->setName(name);
    parent.addSubview(v);
    ++*count;
    return v;
}

std::shared_ptr<Label> label(View& parent, const std::string& text, Rect frame, const Font& font, Color color,
                             TextAlignment alignment, int* count) {
    auto l = View::make<Label>(frame);
    l->setText(text);
    l->setFont(font);
    l->setTextColor(color);
    l->setTextAlignment(alignment);
    parent.addSubview(l);
    ++*count;
    return l;
}

// An Easy-mode-like iPad screen; `retina` picks the "-iPad@2x" pictures. `needleOut`, when given,
// receives the turned needle that masks the meter.
std::shared_ptr<View> buildScreen(bool retina, int* count, std::shared_ptr<View>* needleOut = nullptr) {
    const std::string r2 = retina ? "-iPad@2x" : "-iPad";
    const Color light = Color::rgb255(244, 244, 244);
    auto root = View::make(Rect{0, 0, 1024, 768});
    root->setBackgroundColor(Color::rgb255(33, 33, 33));
    *count = 1;
    auto bg = picture(*root, retina ? "iPad_Background@2x" : "iPad_Background", {}, count);
    picture(*root, "DudirModeButton-iPad", {322, 112, 80, 80}, count);
    picture(*root, "PitchesButton-iPad", {424, 112, 80, 80}, count);
    picture(*root, "MoreButton-iPad", {526, 112, 80, 80}, count);
    picture(*root, "InputGainButton-iPad", {430, 216, 300, 100}, count);

    // The Easy needle.
    auto meter = View::make(Rect{40, 194, 584, 380});
    root->addSubview(meter);
    ++*count;
    picture(*meter, "EasyNeedle_bkg_A" + r2, {0, 0, 584, 380}, count);
    auto bTop = picture(*meter, "EasyNeedle_bkg_B_top" + r2, {0, 0, 584, 380}, count);
    auto bBottom = picture(*meter, "EasyNeedle_bkg_B_bottom" + r2, {0, 0, 584, 380}, count);
    auto needle = View::make<ImageView>(Image::named("EasyMaskNeedle-iPad@2x"));
    needle->setAnchorPoint({0.5, 1.0});
    needle->setFrame({284, 68, 16, 430});
    meter->addSubview(needle);
    ++*count;
    bBottom->setMaskView(needle);
    needle->setTransform(AffineTransform::rotation(24 * M_PI / 180));
    if (needleOut) *needleOut = needle;
    auto dot = View::make<ImageView>(Image::named("EasyMaskLED" + r2));
    dot->setFrame({282, 42, 20, 26});
    meter->addSubview(dot);
    ++*count;
    bTop->setMaskView(dot);
    picture(*meter, "EasyNeedle_bkg_C" + r2, {0, 0, 584, 380}, count);
    picture(*meter, "NeedleTopLayer" + r2, {0, 0, 584, 380}, count);
    label(*meter, "B\u266D", {232, 294, 120, 68}, Font("IsbitPro-Regular", 60), light, TextAlignment::Center, count);
    picture(*meter, "Arrow_blue" + r2, {30, 302, 24, 40}, count);
    auto right = View::make<ImageView>(Image::named("Arrow_blue" + r2));
    right->setTransform(AffineTransform::rotation(M_PI));
    right->setAnchorPoint({0, 0.5});
    right->setFrame({584 - 30, 302, 24, 40});
    meter->addSubview(right);
    ++*count;
    auto red = View::make<ImageView>(Image::named("Arrow_red" + r2));
    red->setTransform(AffineTransform::rotation(M_PI));
    red->setAnchorPoint({0, 0.5});
    red->setFrame({584 - 30, 302, 24, 40});
    meter->addSubview(red);
    ++*count;

    // The instrument panel.
    auto panel = View::make(Rect{634, 102, 350, 568});
    panel->setBackgroundColor(Color::rgb255(82, 79, 74));
    root->addSubview(panel);
    ++*count;
    picture(*panel, "Icons_Guitar-iPad@2x", {0, 0, 350, 568}, count);
    picture(*panel, "EasyString_highlighted@2x", {2 * (43 + 3 * 15), 0, 28, 568}, count);
    picture(*panel, "EasyInstrumentPanels_string-iPad@2x", {0, 0, 350, 568}, count);
    picture(*panel, "UIStepperBackground", {16, 484, 196, 70}, count);
    picture(*panel, "UIStepperArrowLeft", {40, 509, 16, 20}, count);
    picture(*panel, "UIStepperArrowRight", {170, 509, 16, 20}, count);
    picture(*panel, "StringPlayButton", {256, 470, 90, 100}, count);
    auto target = label(*panel, "Your target is\nG3", {18, 380, 320, 80}, Font("HN-light", 26), light,
                        TextAlignment::Center, count);
    target->setNumberOfLines(2);
    label(*panel, "INSTRUMENT", {18, 20, 168, 32}, Font("HN-light", 26), Color::rgb255(210, 210, 210),
          TextAlignment::Left, count);
    label(*panel, "CONCERT", {180, 20, 150, 32}, Font("HN-light", 26), Color::rgb255(210, 210, 210),
          TextAlignment::Right, count);

    // Readouts along the bottom.
    auto info = View::make(Rect{40, 584, 584, 86});
    info->setBackgroundColor(Color::rgb255(58, 62, 68));
    info->setCornerRadius(12);
    root->addSubview(info);
    ++*count;
    auto a4 = label(*info, "A4 = 440.000 | Equal Temperament", {10, 8, 564, 34}, Font("HelveticaNeue-Thin", 30),
                    Color::rgb255(210, 210, 210), TextAlignment::Center, count);
    a4->setAdjustsFontSizeToFitWidth(true);
    a4->setMinimumScaleFactor(0.8);
    label(*info, "Guitar \u2022 Standard E A D G B E", {10, 44, 564, 34}, Font("IsbitPro-Light", 24), light,
          TextAlignment::Center, count);
    label(*root, "+12", {40, 690, 120, 40}, Font("IsbitPro-Light", 30), light, TextAlignment::Left, count);
    label(*root, "233.1", {480, 690, 144, 40}, Font("IsbitPro-Light", 30), light, TextAlignment::Right, count);
    auto dim = label(*root, "Dudir", {900, 30, 100, 30}, Font("JuraBook", 20), light, TextAlignment::Right, count);
    dim->setAlpha(0.4);
    picture(*root, "TargetPitchesButton_selected" + r2, {50, 200, 60, 60}, count);
    label(*panel, "E\u266D", {18, 426, 172, 52}, Font("HN-thin", 44), light, TextAlignment::Center, count);
    label(*root, "Trans: +2", {200, 690, 200, 40}, Font("IsbitPro-Light", 24), light, TextAlignment::Center, count);
    label(*root, "4", {780, 30, 30, 43}, Font("IsbitPro-Thin", 39), light, TextAlignment::Center, count);
    auto clipped = label(*root, "A\u266F", {680, 690, 85, 60}, Font("IsbitPro-Thin", 80), light, TextAlignment::Center, count);
    clipped->setClipsToBounds(true);
    (void)bg;
    return root;
}

void BM_RenderScreen(benchmark::State& state) {
    useBuildBundle();
    const double scale = static_cast<double>(state.range(0));
    int count = 0;
    auto root = buildScreen(scale > 1, &count);
    Renderer renderer({1024, 768}, scale);
    renderer.render(*root);  // warm the caches (pictures, glyphs)
    if (const char* snap = std::getenv("DUDIR_RENDER_SNAPSHOT"))
        renderer.writePNG(std::string(snap) + "-" + std::to_string(state.range(0)) + "x.png");
    for (auto _ : state) {
        renderer.render(*root);
        benchmark::DoNotOptimize(renderer.surface());
    }
    state.counters["views"] = count;
}
BENCHMARK(BM_RenderScreen)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A frame after one change, as the window draws it: only the damaged rectangles are repainted.
void repaintDamage(Renderer& renderer, View& root) {
    collectAnimationDamage();
    auto damage = screenDamage().take(Rect{0, 0, 1024, 768});
    renderer.render(root, damage, Color::black());
}

// The Advanced screen's level meter on the same screen, updated as every 0.05 s while a note
// sounds: the bar's height changes, the readout every fifth update.
void BM_LevelMeterUpdate(benchmark::State& state) {
    useBuildBundle();
    const double scale = static_cast<double>(state.range(0));
    ScopedDevice device(*DeviceConfig::preset(scale > 1 ? "ipad-retina" : "ipad"));
    int count = 0;
    auto root = buildScreen(scale > 1, &count);
    root->setRecordsDamage(true);
    auto meter = View::make<VUMeterView>(Rect{700, 100, 140, 520});
    root->addSubview(meter);
    Renderer renderer({1024, 768}, scale);
    renderer.render(*root);
    screenDamage().clear();
    float level = -30;
    for (auto _ : state) {
        level = level > -10 ? -40 : level + 7;
        meter->updateDB(level);
        repaintDamage(renderer, *root);
        benchmark::DoNotOptimize(renderer.surface());
    }
    screenDamage().clear();
}
BENCHMARK(BM_LevelMeterUpdate)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One step of the turned, masked needle (a frame of its animation).
void BM_NeedleMove(benchmark::State& state) {
    useBuildBundle();
    const double scale = static_cast<double>(state.range(0));
    int count = 0;
    std::shared_ptr<View> needle;
    auto root = buildScreen(scale > 1, &count, &needle);
    root->setRecordsDamage(true);
    Renderer renderer({1024, 768}, scale);
    renderer.render(*root);
    screenDamage().clear();
    double degrees = 24;
    for (auto _ : state) {
        degrees = degrees > 30 ? 18 : degrees + 0.5;
        needle->setTransform(AffineTransform::rotation(degrees * M_PI / 180));
        repaintDamage(renderer, *root);
        benchmark::DoNotOptimize(renderer.surface());
    }
    screenDamage().clear();
}
BENCHMARK(BM_NeedleMove)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The peer: one full-screen picture painted into the same kind of bitmap.
void BM_BlitBackground(benchmark::State& state) {
    useBuildBundle();
    const double scale = static_cast<double>(state.range(0));
    auto bg = Image::named(scale > 1 ? "iPad_Background@2x" : "iPad_Background");
    if (!bg) {
        state.SkipWithError("no background picture in the bundle");
        return;
    }
    Renderer renderer({1024, 768}, scale);
    auto root = View::make<ImageView>(bg);
    for (auto _ : state) {
        renderer.render(*root);
        benchmark::DoNotOptimize(renderer.surface());
    }
}
BENCHMARK(BM_BlitBackground)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// ---- a tuner screen hearing a steady tone ----

// The tuner as the screens reach it: no measuring thread; the benchmark hands the results in.
class ToneServices : public TunerServices {
  public:
    void setTunerDelegate(std::weak_ptr<DudirDelegate> d) override { delegate = std::move(d); }
    std::shared_ptr<DudirDelegate> tunerDelegate() override { return delegate.lock(); }
    void performYin() override {}
    float getRecordingDecibels() override { return decibels; }
    void setLevelShown(bool) override {}
    bool gainIsSettable() override { return false; }
    std::weak_ptr<DudirDelegate> delegate;
    float decibels = -20;
};

// The key window as the application draws it.
class WindowPicture : public View {
  public:
    explicit WindowPicture(const Rect& r) : View(r) {}
    void drawContent(cairo_t* cr) override {
        if (Window* w = Window::keyWindow()) w->render(cr);
    }
};

// A home of its own for the catalogue the screens read, removed at exit.
void useBenchHome() {
    static bool made = false;
    if (made) return;
    made = true;
    static std::string home = (std::filesystem::temp_directory_path() / "dudir-bench-XXXXXX").string();
    if (!mkdtemp(home.data())) return;
    setenv("DUDIR_HOME", home.c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
}

// One second (an iteration) of a 440 Hz tone on the Advanced (0), Easy (1) or Stage (2) screen of
// an iPhone (range 1: 0) or an iPad (1), drawn at window scale range(2), lived as the windowed
// application lives it on a virtual clock: the screen's 0.01 s timer, a result every 0.5 s, a level
// that wavers by a fraction of a dB, and a frame after every turn that damaged something (30 a
// second at most while something moves by half a pixel or more), each repainting only the damage.
// A steady tone (range 3: 0) reads 0 cents at 440.0 or 440.1 Hz; a wavering one (1) goes between 0
// and 1 cent, so the needle turns after every second result; a held note that wavers (2) sweeps 8
// cents either side of 440 Hz and back every two seconds, so every result turns the needle; a note
// that wavers widely (3) reads 12 cents either side by turns, so the needle swings 24 cents after
// every result (a held note wavering 15 cents either side five times a second reads so).
// Counters: frames drawn a second.
void BM_TunerScreenWithTone(benchmark::State& state) {
    useBuildBundle();
    useBenchHome();
    const int screen = static_cast<int>(state.range(0));
    ScopedDevice device(*DeviceConfig::preset(state.range(1) ? "ipad" : "iphone"));
    const double scale = static_cast<double>(state.range(2));
    const int wavering = static_cast<int>(state.range(3));
    auto& loop = platform::MainLoop::main();
    loop.resetForTesting();
    auto clock = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(100));
    loop.setClock(clock);
    loop.bindToCurrentThread();
    auto services = std::make_shared<ToneServices>();
    TunerServices::setCurrent(services);
    DataModel& model = DataModel::shared();
    FrequencyAndPitch::sharedInstance().updatePitchesEqualTemperamentWithA440Freq(440.0f);
    std::shared_ptr<ViewController> vc;
    if (screen == 0) {
        model.updateUserChoicesWithDudirMode(1);
        vc = ViewController::create<AdvancedModeViewController>();
    } else if (screen == 1) {
        model.updateUserChoicesWithDudirMode(3);
        vc = ViewController::create<EasyModeViewController>();
    } else {
        model.updateUserChoicesWithDudirMode(2);
        vc = ViewController::create<StageModeViewController>();
    }
    {
        auto window = std::make_unique<Window>();
        window->makeKeyAndVisible();
        window->setRootViewController(vc);
        loop.runOnce(0);
        const Rect bounds = mainScreenBounds();
        Renderer renderer(bounds.size, scale);
        WindowPicture picture(bounds);
        renderer.render(picture, Color::black());
        screenDamage().clear();
        long frames = 0, results = 0;
        platform::Nanos nextFrame = 0, nextResult = clock->now() + platform::secondsToNanos(0.25);
        auto* delegate = dynamic_cast<DudirDelegate*>(vc.get());
        for (auto _ : state) {
            const platform::Nanos end = clock->now() + platform::secondsToNanos(1);
            while (clock->now() < end) {
                if (clock->now() >= nextResult) {
                    const bool odd = results % 2 == 1;
                    // Where a two-second sweep of 8 cents either side is at this result.
                    const double sweep = std::fmod(results * 0.5, 2.0) / 2.0;
                    const double cents = 8 * (sweep < 0.5 ? 4 * sweep - 1 : 3 - 4 * sweep);
                    ++results;
                    const float hz = wavering == 3   ? static_cast<float>(440.0 * std::pow(2.0, (odd ? 12 : -12) / 1200.0))
                                     : wavering == 2 ? static_cast<float>(440.0 * std::pow(2.0, cents / 1200))
                                     : odd        ? (wavering ? 440.3f : 440.1f)
                                                  : 440.0f;
                    delegate->didFinishYinTune(hz, -20, true);
                    nextResult += platform::secondsToNanos(0.5);
                }
                services->decibels = -20.0f - 0.1f * static_cast<float>((clock->now() / 10'000'000) % 7);
                loop.runOnce(0);
                const platform::Nanos now = clock->now();
                const bool moving = animationNow() < animationsActiveUntil();
                if (!moving || now >= nextFrame - kMovingViewFrameEarly) {
                    collectAnimationDamage(scale);
                    auto damage = screenDamage().take(bounds);
                    if (!damage.empty()) {
                        ++frames;
                        renderer.render(picture, damage, Color::black());
                    }
                    nextFrame = moving ? now + kMovingViewFrameInterval : 0;
                }
                platform::Nanos next = std::min(end, nextResult);
                if (auto d = loop.nextDeadline()) next = std::min(next, *d);
                if (moving) next = std::min(next, nextFrameWorthDrawing(nextFrame, scale));
                clock->set(std::max(next, now + 1));
            }
            benchmark::DoNotOptimize(renderer.surface());
        }
        state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
        window->setRootViewController(nullptr);
        loop.runOnce(0);
    }
    vc.reset();
    TunerServices::setCurrent(nullptr);
    loop.resetForTesting();
    loop.setClock(nullptr);
}
BENCHMARK(BM_TunerScreenWithTone)
    ->ArgNames({"screen", "ipad", "scale", "wavering"})
    ->Args({0, 0, 1, 0})
    ->Args({1, 0, 1, 0})
    ->Args({2, 0, 1, 0})
    ->Args({0, 1, 1, 0})
    ->Args({0, 1, 2, 0})
    ->Args({0, 0, 1, 1})
    ->Args({1, 0, 1, 1})
    ->Args({2, 0, 1, 1})
    ->Args({0, 0, 1, 2})
    ->Args({2, 0, 1, 2})
    ->Args({0, 1, 1, 3})
    ->Args({1, 1, 1, 3})
    ->Args({2, 1, 1, 3})
    ->Args({2, 0, 1, 3})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
