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
