// The tuner screens' 0.01 s timer sleeps through the ticks that would do nothing: the main loop is
// woken only around the moments that measure or refresh the level meter, and those moments are the
// ones a timer firing every 0.01 s has.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "screens/advanced_mode_view_controller.h"
#include "screens/easy_mode_view_controller.h"
#include "screens/stage_mode_view_controller.h"
#include "tests/screens/screen_fixture.h"

using screentest::ScreenTest;

namespace {

class TunerTimer : public ScreenTest {
  protected:
    // Moves the virtual clock deadline by deadline for `seconds`; the number of moments at which
    // the loop had something to run.
    int wakeUps(double seconds) {
        auto& loop = platform::MainLoop::main();
        const platform::Nanos end = loop.now() + platform::secondsToNanos(seconds);
        int wakes = 0;
        for (;;) {
            auto next = loop.nextDeadline();
            if (!next || *next > end) break;
            loop.runFor(*next - loop.now());
            ++wakes;
        }
        loop.runFor(end - loop.now());
        return wakes;
    }
    // Times relative to `start`, in hundredths of a second.
    static std::vector<int> hundredths(const std::vector<platform::Nanos>& times, platform::Nanos start) {
        std::vector<int> out;
        for (platform::Nanos t : times) out.push_back(static_cast<int>((t - start + 5'000'000) / 10'000'000));
        return out;
    }
};

}  // namespace

TEST_F(TunerTimer, OnlyTheTicksThatMeasureOrRefreshTheMeterWakeTheLoop) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ui::ViewController>()> make;
        std::vector<int> levels;  // level-meter reads, 1/100 s after the screen appeared
        int mostWakeUps;
    };
    std::vector<int> advancedLevels;
    for (int t = 1; t <= 200; t += 6) advancedLevels.push_back(t);  // more than 0.05 s apart: 0.06
    const std::vector<Case> cases = {
        {"easy", [] { return ui::ViewController::create<EasyModeViewController>(); }, {}, 8},
        {"stage", [] { return ui::ViewController::create<StageModeViewController>(); }, {}, 8},
        {"advanced", [] { return ui::ViewController::create<AdvancedModeViewController>(); }, advancedLevels, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services_->yinTimes.clear();
        services_->levelTimes.clear();
        window_.reset();
        window().setRootViewController(c.make());
        turn();
        const platform::Nanos start = platform::MainLoop::main().now();
        const int wakes = wakeUps(2.0);
        // The measurement moments of a timer that fires every tick: at once, then 0.51 s apart.
        EXPECT_EQ(hundredths(services_->yinTimes, start), (std::vector<int>{1, 52, 103, 154}));
        EXPECT_EQ(hundredths(services_->levelTimes, start), c.levels);
        // 200 ticks in 2 s; the loop wakes for a useful tick and the one after it at most.
        EXPECT_LE(wakes, c.mostWakeUps);
        EXPECT_GT(wakes, 0);
    }
    window_.reset();
}

namespace {

// A stand-in whose input can be digitally silent: while the meter may sleep it says the level has
// settled, and the test calls back when sound comes, as the input thread does.
class SilenceServices : public screentest::FakeServices {
  public:
    bool watchForSound(std::function<void()> onSound) override {
        if (!mayWatch) return false;
        ++watches;
        this->onSound = std::move(onSound);
        return true;
    }
    void stopWatchingForSound() override { onSound = nullptr; }
    // The input changes to `level`; a watch that is armed is told.
    void input(float level) {
        decibels = level;
        if (level > -85.0f && onSound) {
            auto call = std::move(onSound);
            onSound = nullptr;
            call();
        }
    }
    bool mayWatch = false;
    int watches = 0;
    std::function<void()> onSound;
};

// What the level meter shows, and what it keeps for the updates to come.
struct MeterState {
    double barY, barHeight;
    std::string readout;
    float peak;
    int counter;
    bool operator==(const MeterState&) const = default;
};

MeterState meterState(const AdvancedModeViewController& screen) {
    const ui::Rect bar = screen.vuMeterView->peakMeterImageView->frame();
    return {bar.y(), bar.height(), screen.vuMeterView->splLabel->text(), VUMeterView::peak(),
            VUMeterView::readoutCounter()};
}

}  // namespace

TEST_F(TunerTimer, TheLevelMeterSleepsThroughSilenceAndCatchesUpExactly) {
    // The same input, once with a meter that refreshes at every moment and once with one that may
    // sleep through digital silence: every hundredth of a second the two show the same thing, and
    // whenever the sleeping one is awake (sound, and after it stops) they keep the same state.
    struct Step {
        double at;    // seconds after the screen appeared
        float level;  // the input from then on
    };
    // Silence, sound between two ticks, silence again, a short click, silence.
    const std::vector<Step> input = {{0, -85}, {1.003, -12}, {1.5, -30}, {1.8, -85}, {3.2051, -40}, {3.3, -85}};
    const double length = 4.5;
    struct Run {
        std::vector<MeterState> shown;  // every 0.01 s
        MeterState afterStop;
        int watches = 0;
        int silentWakes = 0;  // in the first second, all silence
    };
    auto run = [&](bool mayWatch) {
        auto services = std::make_shared<SilenceServices>();
        services->mayWatch = mayWatch;
        TunerServices::setCurrent(services);
        VUMeterView::resetSharedStateForTesting();
        window_.reset();
        auto screen = ui::ViewController::create<AdvancedModeViewController>();
        window().setRootViewController(screen);
        auto& loop = platform::MainLoop::main();
        const platform::Nanos start = loop.now();
        Run r;
        std::size_t next = 0;
        for (int step = 1; step <= static_cast<int>(length * 100); ++step) {
            const platform::Nanos until = start + step * platform::secondsToNanos(0.01);
            while (next < input.size() && start + platform::secondsToNanos(input[next].at) < until) {
                loop.runFor(start + platform::secondsToNanos(input[next].at) - loop.now());
                services->input(input[next].level);
                ++next;
            }
            const int wakes = wakeUps(platform::nanosToSeconds(until - loop.now()));
            if (step <= 100) r.silentWakes += wakes;
            r.shown.push_back(meterState(*screen));
        }
        // Going to the background stops the timer: what it slept through is made first.
        platform::NotificationCenter::defaultCenter().post(platform::kDidEnterBackgroundNotification);
        r.afterStop = meterState(*screen);
        platform::NotificationCenter::defaultCenter().post(platform::kDidBecomeActiveNotification);
        r.watches = services->watches;
        window_.reset();
        turn();
        return r;
    };
    const Run awake = run(false);
    const Run sleeping = run(true);
    EXPECT_GT(sleeping.watches, 1);  // it slept more than once
    // A second of silence: the measurements' ticks (and the one after each) instead of 17 refreshes more.
    EXPECT_LE(sleeping.silentWakes, 7);
    EXPECT_GE(awake.silentWakes, 17);
    ASSERT_EQ(awake.shown.size(), sleeping.shown.size());
    for (std::size_t i = 0; i < awake.shown.size(); ++i) {
        SCOPED_TRACE("at " + std::to_string(i) + " hundredths");
        const MeterState& a = awake.shown[i];
        const MeterState& s = sleeping.shown[i];
        // On screen: always the same.
        EXPECT_EQ(a.barY, s.barY);
        EXPECT_EQ(a.barHeight, s.barHeight);
        EXPECT_EQ(a.readout, s.readout);
        // While sound moves the meter, the same state too.
        if (i >= 101 && i < 180) {
            EXPECT_EQ(a, s);
        }
    }
    EXPECT_EQ(awake.afterStop, sleeping.afterStop);
}
