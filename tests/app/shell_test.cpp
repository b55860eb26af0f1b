#include <gtest/gtest.h>

#include <cstring>

#include "app/shell.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/animation.h"
#include "platform/ui/view.h"

using namespace app;

TEST(ShellOptions, ParsesTheCommandLine) {
    Options o = parseOptions({"--headless", "--device", "ipad", "--run", "1.5", "--input", "a440.wav", "--scale", "2"});
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_TRUE(o.headless);
    EXPECT_EQ(o.device, DeviceClass::iPad);
    EXPECT_EQ(o.runSeconds, 1.5);
    EXPECT_EQ(o.inputFile, "a440.wav");
    EXPECT_EQ(o.windowScale, 2);
    EXPECT_EQ(parseOptions({}).device, DeviceClass::iPhone);
    // The longest run the clock holds is taken, and its moment lies ahead.
    EXPECT_EQ(parseOptions({"--run", "4e9"}).runSeconds, 4e9);
    EXPECT_GT(platform::secondsToNanos(4e9), 0);
    EXPECT_EQ(platform::secondsToNanos(1e10), platform::secondsToNanos(4e9));
    EXPECT_EQ(platform::secondsToNanos(-1e10), -platform::secondsToNanos(4e9));

    struct Bad {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {{{"--device", "watch"}, "unknown device"},
               {{"--run"}, "--run needs a value"},
               {{"--run", "soon"}, "number of seconds"},
               {{"--run", "-1"}, "number of seconds"},
               // Beyond what the clock holds in nanoseconds (9.2e9 s), and a little short of it.
               {{"--run", "1e10"}, "--run needs a number of seconds, not \"1e10\""},
               {{"--run", "9e9"}, "number of seconds"},
               {{"--run", "4.1e9"}, "number of seconds"},
               {{"--scale", "1.5"}, "whole number"},
               {{"--frobnicate"}, "unknown argument"}};
    for (const auto& b : bad) {
        Options e = parseOptions(b.args);
        EXPECT_NE(e.error.find(b.message), std::string::npos) << e.error;
    }
}

TEST(ShellOptions, DeviceClassesInPoints) {
    EXPECT_EQ(pointSize(DeviceClass::iPad).width, 1024);
    EXPECT_EQ(pointSize(DeviceClass::iPad).height, 768);
    EXPECT_EQ(pointSize(DeviceClass::iPhone35).width, 480);
    EXPECT_EQ(pointSize(DeviceClass::iPhone).width, 568);
    EXPECT_EQ(pointSize(DeviceClass::iPhone).height, 320);
}

// The window chosen for a display: the largest device class whose window leaves room for a title
// bar and the panels, at the largest whole scale.
TEST(ShellOptions, WindowFitsTheDisplay) {
    const struct {
        PointSize display, usable;
        DeviceClass device;
        int scale;
    } cases[] = {
        {{1920, 1080}, {1920, 1080}, DeviceClass::iPad, 1},
        {{1920, 1200}, {1920, 1200}, DeviceClass::iPad, 1},
        {{2560, 1440}, {2560, 1440}, DeviceClass::iPad, 1},
        {{3840, 2160}, {3840, 2160}, DeviceClass::iPad, 2},
        {{3840, 2160}, {3840, 2112}, DeviceClass::iPad, 2},
        {{1280, 1024}, {1280, 1024}, DeviceClass::iPad, 1},
        {{1280, 1024}, {1280, 600}, DeviceClass::iPhone, 1},  // panels take much of the height
        {{1366, 768}, {1366, 768}, DeviceClass::iPhone, 2},   // 1136x640
        {{1366, 768}, {1366, 740}, DeviceClass::iPhone, 2},
        {{1280, 800}, {1280, 800}, DeviceClass::iPhone, 2},
        {{1280, 720}, {1280, 720}, DeviceClass::iPhone, 1},
        {{1024, 768}, {1024, 768}, DeviceClass::iPhone, 1},
        {{800, 600}, {800, 600}, DeviceClass::iPhone, 1},
        {{560, 480}, {560, 480}, DeviceClass::iPhone35, 1},
        {{320, 240}, {320, 240}, DeviceClass::iPhone35, 1},  // nothing fits: the smallest
    };
    for (const auto& c : cases) {
        const WindowFit fit = fitWindow(c.display, c.usable);
        EXPECT_EQ(fit.device, c.device) << c.display.width << "x" << c.display.height << " usable "
                                        << c.usable.width << "x" << c.usable.height;
        EXPECT_EQ(fit.scale, c.scale) << c.display.width << "x" << c.display.height << " usable "
                                      << c.usable.width << "x" << c.usable.height;
    }
    // --device, --scale or a headless run keep the window as they say, whatever the display.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--device", "iphone"}, {"--scale", "1"}, {"--headless"}, {"--device", "ipad", "--scale", "2"}}) {
        Options o = parseOptions(args);
        const Options before = o;
        fitWindowToDisplay(o);
        EXPECT_EQ(o.device, before.device) << args[0];
        EXPECT_EQ(o.deviceName, before.deviceName) << args[0];
        EXPECT_EQ(o.windowScale, before.windowScale) << args[0];
    }
}

TEST(ShellWindow, MinimiseAndRestoreBecomeBackgroundAndForeground) {
    Options o;
    o.headless = true;
    Shell shell(o);
    ASSERT_TRUE(shell.start());
    std::vector<std::string> seen;
    auto& center = platform::NotificationCenter::defaultCenter();
    std::vector<platform::NotificationCenter::Token> tokens;
    for (const char* name : {platform::kWillResignActiveNotification, platform::kDidEnterBackgroundNotification,
                             platform::kWillEnterForegroundNotification, platform::kDidBecomeActiveNotification,
                             platform::kWillTerminateNotification})
        tokens.push_back(center.addObserver(name, [&](const platform::Notification& n) { seen.push_back(n.name); }));

    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_MINIMIZED;
    shell.handleEvent(e);
    shell.handleEvent(e);  // a second minimise changes nothing
    EXPECT_TRUE(shell.isInBackground());
    e.window.event = SDL_WINDOWEVENT_RESTORED;
    shell.handleEvent(e);
    EXPECT_FALSE(shell.isInBackground());
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    shell.handleEvent(e);
    EXPECT_TRUE(platform::MainLoop::main().quitRequested());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        platform::kWillResignActiveNotification, platform::kDidEnterBackgroundNotification,
                        platform::kWillEnterForegroundNotification, platform::kDidBecomeActiveNotification,
                        platform::kWillTerminateNotification}));
    for (auto t : tokens) center.removeObserver(t);
    platform::MainLoop::main().resetForTesting();
}

TEST(ShellWindow, HeadlessWindowShowsTheDarkBackground) {
    Options o;
    o.headless = true;
    o.device = DeviceClass::iPhone35;
    Shell shell(o);
    ASSERT_TRUE(shell.start());
    SDL_Surface* s = SDL_GetWindowSurface(shell.window());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->w, 480);
    EXPECT_EQ(s->h, 320);
    Uint32 pixel = 0;
    SDL_LockSurface(s);
    std::memcpy(&pixel, static_cast<Uint8*>(s->pixels) + (s->h / 2) * s->pitch + (s->w / 2) * s->format->BytesPerPixel,
                s->format->BytesPerPixel);
    SDL_UnlockSurface(s);
    Uint8 r, g, b;
    SDL_GetRGB(pixel, s->format, &r, &g, &b);
    EXPECT_EQ(r, 33);
    EXPECT_EQ(g, 33);
    EXPECT_EQ(b, 33);
}

TEST(ShellLoop, SleepsBetweenTicksOfAFastTimerInsteadOfSpinning) {
    // A 0.01 s timer, as the tuner screens run, and a deadline a fraction of a millisecond away now
    // and then: the loop must sleep to each deadline, not poll its way there. A loop that rounds
    // a wait under a millisecond down to zero turns thousands of times for each tick.
    Options o;
    o.headless = true;
    Shell shell(o);
    ASSERT_TRUE(shell.start());
    auto& loop = platform::MainLoop::main();
    int ticks = 0;
    auto timer = loop.scheduleTimer(10'000'000, true, [&](platform::Timer&) {
        ++ticks;
        loop.postAfter(300'000, [] {});  // 0.3 ms later
    });
    const std::uint64_t before = shell.turns();
    shell.runUntil(loop.now() + 300'000'000);
    timer->invalidate();
    const std::uint64_t turns = shell.turns() - before;
    EXPECT_GT(ticks, 0);
    // Each tick and each short call wakes the loop once (give or take a wake-up from the window).
    EXPECT_LE(turns, static_cast<std::uint64_t>(3 * ticks + 20)) << ticks << " ticks";
    loop.resetForTesting();
}

TEST(ShellLoop, MovingViewsAreDrawnAtTheFrameRateAndShareWakeUpsWithATimer) {
    // A view fading and a timer ticking every 60 ms, as the level meter of a tuner screen refreshes
    // while its needle turns, for 15 ticks. Frames come at most 20 a second and never further apart
    // than a frame and its allowed lateness; a frame due a little before a tick waits for it, so the
    // loop wakes hardly more often than the timer ticks.
    Options o;
    o.headless = true;
    Shell shell(o);
    ASSERT_TRUE(shell.start());
    auto& loop = platform::MainLoop::main();
    std::vector<platform::Nanos> frames, ticks;
    shell.setRenderer([&](SDL_Window*) {
        ui::collectAnimationDamage();
        frames.push_back(loop.now());
    });
    auto view = ui::View::make<ui::View>(ui::Rect(0, 0, 10, 10));
    ui::animate(10.0, [&] { view->setAlpha(0); });
    constexpr platform::Nanos kTick = 60'000'000;
    constexpr std::size_t kTicks = 15;
    auto timer = loop.scheduleTimer(kTick, true, [&](platform::Timer&) {
        ticks.push_back(loop.now());
        if (ticks.size() == kTicks) loop.quit();
    });
    const platform::Nanos start = loop.now();
    const std::uint64_t before = shell.turns();
    shell.runUntil(start + 10'000'000'000);
    timer->invalidate();
    const std::uint64_t turns = shell.turns() - before;
    view.reset();
    ui::collectAnimationDamage();
    loop.resetForTesting();
    ASSERT_EQ(ticks.size(), kTicks);
    ASSERT_GE(frames.size(), kTicks / 2) << "moving views were drawn at fewer than half the ticks";
    // A busy machine wakes the loop late: the timer's ticks say how late (a tick is never early), and
    // a frame may come that much later than its time too. A few frames later still are allowed, never
    // many of them, as a loop that draws too seldom gives.
    platform::Nanos tickLateness = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i)
        tickLateness = std::max(tickLateness, ticks[i] - ticks[i - 1] - kTick);
    int longGaps = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const platform::Nanos gap = frames[i] - frames[i - 1];
        EXPECT_GE(gap, ui::kMovingViewFrameInterval - ui::kMovingViewFrameEarly - 1'000'000) << "frame " << i;
        longGaps += gap > ui::kMovingViewFrameInterval + ui::kMovingViewFrameLate + tickLateness + 5'000'000;
    }
    EXPECT_LE(longGaps, static_cast<int>(frames.size() / 4))
        << frames.size() << " frames, ticks up to " << tickLateness / 1'000'000 << " ms late";
    // Apart from the frames that waited for a tick, each frame would be a wake-up of its own: 15
    // ticks and 18 frames would be 33 wake-ups.
    EXPECT_LE(turns, kTicks + frames.size() / 2 + 3) << kTicks << " ticks, " << frames.size() << " frames";
}
