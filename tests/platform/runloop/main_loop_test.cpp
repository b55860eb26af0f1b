#include "platform/runloop/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

struct VirtualLoop : testing::Test {
    MainLoop loop;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    void SetUp() override { loop.setClock(clock); }
};

}  // namespace

TEST_F(VirtualLoop, RepeatingTimerFiresOncePerTick) {
    struct Case {
        double interval, runFor;
        int fires;
    } cases[] = {{0.01, 1.0, 100}, {0.01, 0.005, 0}, {0.05, 1.0, 20}, {0.5, 1.2, 2}, {0.3, 0.9, 3}};
    for (const auto& c : cases) {
        int fires = 0;
        auto timer = loop.scheduleTimerSeconds(c.interval, true, [&](Timer&) { ++fires; });
        loop.runForSeconds(c.runFor);
        EXPECT_EQ(fires, c.fires) << c.interval << " for " << c.runFor;
        timer->invalidate();
        EXPECT_FALSE(timer->isValid());
    }
}

TEST_F(VirtualLoop, MoreThanHalfASecondGateOpensAt051) {
    // The tuner asks for a new measurement when more than 0.5 s passed since the last one began.
    Nanos last = loop.now();
    std::vector<double> requests;
    auto timer = loop.scheduleTimerSeconds(0.01, true, [&](Timer&) {
        if (loop.now() - last > secondsToNanos(0.5)) {
            requests.push_back(nanosToSeconds(loop.now()));
            last = loop.now();
        }
    });
    loop.runForSeconds(1.1);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_DOUBLE_EQ(requests[0], 0.51);
    EXPECT_DOUBLE_EQ(requests[1], 1.02);
    timer->invalidate();
}

TEST_F(VirtualLoop, SkippedTicksKeepTheGridOfTheOnesThatFire) {
    // The 0.5 s gate again, but every tick tells the timer when the gate opens next: only the ticks
    // that do something (and the first one, which has no stamp yet) fire, at the moments a timer
    // firing every tick has them. A skip to a moment between ticks lands on the next tick of the
    // grid; a skip into the past or to the pending tick changes nothing.
    struct Case {
        Nanos skipBy;  // past the last request; the gate needs more than 0.5 s
        int fires;
    } cases[] = {{secondsToNanos(0.5) + 1, 3}, {secondsToNanos(0.505), 3}, {0, 111}};
    for (const auto& c : cases) {
        const Nanos start = loop.now();
        Nanos last = start;
        std::vector<Nanos> requests;
        int fires = 0;
        auto timer = loop.scheduleTimerSeconds(0.01, true, [&](Timer& t) {
            ++fires;
            if (loop.now() - last > secondsToNanos(0.5)) {
                requests.push_back(loop.now() - start);
                last = loop.now();
            }
            t.skipTicksBefore(last + c.skipBy);
        });
        loop.runForSeconds(1.11);
        EXPECT_EQ(requests, (std::vector<Nanos>{secondsToNanos(0.51), secondsToNanos(1.02)})) << c.skipBy;
        EXPECT_EQ(fires, c.fires) << c.skipBy;
        EXPECT_EQ((timer->nextFire() - start) % secondsToNanos(0.01), 0);
        timer->invalidate();
        timer->skipTicksBefore(loop.now() + secondsToNanos(5));  // an invalid timer: nothing
        timer->tickSoon();
        EXPECT_FALSE(timer->isValid());
    }
}

TEST_F(VirtualLoop, TickSoonBringsBackTheNextTickOfTheGrid) {
    const Nanos start = loop.now();
    std::vector<Nanos> fired;
    bool sleep = true;
    auto timer = loop.scheduleTimerSeconds(0.01, true, [&](Timer& t) {
        fired.push_back(loop.now() - start);
        if (sleep) t.skipTicksBefore(loop.now() + secondsToNanos(10));
    });
    loop.runForSeconds(0.015);  // the tick at 0.01 skips to 10.01
    EXPECT_EQ(timer->nextFire() - start, secondsToNanos(10.01));
    // Something at 0.437 makes the ticks useful again: the next one is at 0.44, and they go on.
    loop.postAfter(secondsToNanos(0.437) - (loop.now() - start), [&] {
        sleep = false;
        timer->tickSoon();
        timer->tickSoon();  // twice is once
    });
    loop.runFor(secondsToNanos(0.47) - (loop.now() - start));
    EXPECT_EQ(fired, (std::vector<Nanos>{secondsToNanos(0.01), secondsToNanos(0.44), secondsToNanos(0.45),
                                         secondsToNanos(0.46), secondsToNanos(0.47)}));
    // A timer already due on the next tick stays there.
    const Nanos next = timer->nextFire();
    timer->tickSoon();
    EXPECT_EQ(timer->nextFire(), next);
    timer->invalidate();
}

TEST(MainLoopThreads, TickSoonFromAnotherThreadWakesASleepingLoop) {
    // Real clock: the loop sleeps towards a tick an hour away until another thread asks for the
    // next one. The generous wait is only a hang guard.
    MainLoop loop;
    std::atomic<int> fires{0};
    auto timer = loop.scheduleTimerSeconds(0.01, true, [&](Timer& t) {
        if (++fires == 1) t.skipTicksBefore(loop.now() + secondsToNanos(3600));
    });
    ASSERT_TRUE(loop.runUntil([&] { return fires.load() == 1; }, secondsToNanos(60)));
    std::thread other([&] { timer->tickSoon(); });
    const Nanos before = loop.now();
    loop.runOnce(secondsToNanos(60));
    other.join();
    if (fires.load() == 1) loop.runOnce(secondsToNanos(60));  // woken before the move: one more wait
    EXPECT_EQ(fires.load(), 2);
    EXPECT_LT(loop.now() - before, secondsToNanos(60));
    timer->invalidate();
}

TEST_F(VirtualLoop, DelayedCallsRunInTimeOrderAndCanBeCancelled) {
    std::vector<std::string> order;
    loop.postAfterSeconds(0.3, [&] { order.push_back("c@0.3"); });
    loop.postAfterSeconds(0.1, [&] { order.push_back("a@0.1"); });
    auto cancelled = loop.postAfterSeconds(0.2, [&] { order.push_back("cancelled"); });
    loop.postAfterSeconds(0.1, [&] {
        order.push_back("b@0.1");
        loop.postAfterSeconds(0.05, [&] { order.push_back("d@0.15"); });
    });
    loop.post([&] { order.push_back("posted"); });
    EXPECT_TRUE(loop.cancel(cancelled));
    EXPECT_FALSE(loop.cancel(cancelled));
    loop.runForSeconds(0.5);
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "a@0.1", "b@0.1", "d@0.15", "c@0.3"}));
    EXPECT_EQ(loop.now(), secondsToNanos(0.5));
}

TEST_F(VirtualLoop, OneShotTimerAndInvalidateFromItsOwnBlock) {
    int oneShot = 0, repeating = 0;
    auto a = loop.scheduleTimerSeconds(0.1, false, [&](Timer&) { ++oneShot; });
    auto b = loop.scheduleTimerSeconds(0.1, true, [&](Timer& t) {
        if (++repeating == 3) t.invalidate();
    });
    loop.runForSeconds(1);
    EXPECT_EQ(oneShot, 1);
    EXPECT_EQ(repeating, 3);
    EXPECT_FALSE(a->isValid());
    EXPECT_FALSE(b->isValid());
}

TEST_F(VirtualLoop, TimerKeepsItsBlockUntilInvalidated) {
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owner;
    auto timer = loop.scheduleTimerSeconds(0.01, true, [owner](Timer&) {});
    owner.reset();
    loop.runForSeconds(0.1);
    EXPECT_FALSE(watch.expired());
    timer->invalidate();
    EXPECT_TRUE(watch.expired());
}

TEST_F(VirtualLoop, EndOfTurnReleaseAndTurnHandlers) {
    auto obj = std::make_shared<int>(1);
    std::weak_ptr<int> watch = obj;
    int turns = 0;
    loop.addTurnHandler([&] { ++turns; });
    loop.post([&] {
        loop.releaseAtEndOfTurn(obj);
        obj.reset();
        EXPECT_FALSE(watch.expired());  // still alive until the turn ends
    });
    loop.runOnce();
    EXPECT_TRUE(watch.expired());
    EXPECT_GE(turns, 1);
}

TEST_F(VirtualLoop, RunUntilMovesThroughDeadlines) {
    bool done = false;
    loop.postAfterSeconds(2.0, [&] { done = true; });
    EXPECT_TRUE(loop.runUntil([&] { return done; }, secondsToNanos(5)));
    EXPECT_EQ(loop.now(), secondsToNanos(2.0));
    EXPECT_FALSE(loop.runUntil([] { return false; }, secondsToNanos(1)));
    EXPECT_EQ(loop.now(), secondsToNanos(3.0));
}

TEST(MainLoopThreads, PostsFromEightThreadsAllRunFifoPerThread) {
    MainLoop loop;
    constexpr int kThreads = 8, kPosts = 500;
    std::map<int, std::vector<int>> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) loop.post([&, t, i] { seen[t].push_back(i); });
        });
    for (auto& th : threads) th.join();
    loop.runOnce();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
    for (auto& [t, values] : seen) {
        ASSERT_EQ(values.size(), static_cast<size_t>(kPosts)) << t;
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(values[i], i) << "thread " << t;
    }
}

TEST(MainLoopThreads, RealClockWakesForAPostFromAnotherThread) {
    MainLoop loop;
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.post([&] { ran = true; });
    });
    EXPECT_TRUE(loop.runUntil([&] { return ran.load(); }, secondsToNanos(10)));
    poster.join();
}

TEST(MainLoopThreads, QuitFromAnotherThreadEndsRun) {
    MainLoop loop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.quit();
    });
    loop.run();
    stopper.join();
    EXPECT_TRUE(loop.quitRequested());
}

TEST(MainLoopThreads, RealTimerSkipsMissedTicks) {
    // A clock that behaves as the real one (not virtual) but moves only when the test says so,
    // so "ten ticks late" is exact however slowly the machine runs.
    struct HeldClock final : Clock {
        std::atomic<Nanos> t{secondsToNanos(100)};
        Nanos now() const override { return t.load(); }
        bool isVirtual() const override { return false; }
    };
    auto clock = std::make_shared<HeldClock>();
    MainLoop loop;
    loop.setClock(clock);
    int fires = 0;
    const Nanos start = loop.now();
    auto timer = loop.scheduleTimer(secondsToNanos(0.01), true, [&](Timer&) { ++fires; });
    clock->t += secondsToNanos(0.1) + secondsToNanos(0.005);  // ten ticks late and a half
    loop.runOnce();
    EXPECT_EQ(fires, 1);
    EXPECT_EQ(timer->nextFire(), start + secondsToNanos(0.11));
    EXPECT_GT(timer->nextFire(), loop.now());
    timer->invalidate();
}

TEST_F(VirtualLoop, ASleepGoesPastCallsThatWouldDoNothing) {
    // A loop sleeping as the windowed shell does: nextWakeDeadline(), the clock moves there, then
    // dropIdleDue() and the turn. A clear that finds nothing to clear is slept through; one that
    // has something to clear, or became so before its moment, runs at its moment; one that is
    // already due when the loop looks runs in the next turn whatever it finds.
    std::string shown;  // what a label shows
    std::vector<std::string> ran;
    auto clearLater = [&](double seconds, const char* name) {
        loop.postAfterUnlessIdle(
            secondsToNanos(seconds),
            [&, name] {
                ran.push_back(name);
                shown.clear();
            },
            [&] { return shown.empty(); });
    };
    auto sleepAndTurn = [&]() -> std::optional<Nanos> {
        auto wake = loop.nextWakeDeadline();
        if (wake && *wake > loop.now()) clock->set(*wake);
        loop.dropIdleDue();
        loop.runOnce(0);
        return wake;
    };
    const Nanos start = loop.now();
    clearLater(0.5, "a");  // idle: nothing shown
    clearLater(0.7, "b");
    loop.postAfter(secondsToNanos(1.0), [&] { ran.push_back("tick"); });
    // The sleep goes to the one call that does something, past the two idle clears.
    EXPECT_EQ(sleepAndTurn(), start + secondsToNanos(1.0));
    EXPECT_EQ(ran, (std::vector<std::string>{"tick"}));
    EXPECT_FALSE(loop.nextDeadline().has_value());  // the idle ones are gone

    // Something is shown before the clear's moment: the sleep ends at the clear, which runs.
    clearLater(0.5, "c");
    shown = "A4";
    EXPECT_EQ(sleepAndTurn(), start + secondsToNanos(1.5));
    EXPECT_EQ(ran, (std::vector<std::string>{"tick", "c"}));
    EXPECT_TRUE(shown.empty());

    // Idle when the loop goes to sleep, then a post wakes it early and shows something: the clear
    // is looked at again at the end of that turn and runs at its moment.
    clearLater(0.5, "d");
    loop.postAfter(secondsToNanos(0.2), [&] { shown = "B4"; });
    EXPECT_EQ(sleepAndTurn(), start + secondsToNanos(1.7));
    EXPECT_EQ(sleepAndTurn(), start + secondsToNanos(2.0));
    EXPECT_EQ(ran, (std::vector<std::string>{"tick", "c", "d"}));

    // Already due when the loop looks: it runs in the next turn, like any late call.
    clearLater(0.0, "e");
    EXPECT_EQ(loop.nextWakeDeadline(), loop.now());
    loop.dropIdleDue();
    loop.runOnce(0);
    EXPECT_EQ(ran, (std::vector<std::string>{"tick", "c", "d", "e"}));

    // Outside such a sleep the calls are ordinary delayed calls: runFor runs them all.
    clearLater(0.5, "f");
    loop.runForSeconds(1.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"tick", "c", "d", "e", "f"}));
}

TEST(MainLoopThreads, OnlyPostsFromOtherThreadsCallTheWakeHook) {
    // The main thread posts inside its own turn and reads hasPosted() and the next deadline before
    // it sleeps: waking itself would only cost a turn. Another thread's post must wake it.
    MainLoop loop;
    loop.bindToCurrentThread();
    std::atomic<int> hooks{0};
    loop.setWakeHook([&] { ++hooks; });
    loop.post([] {});
    loop.postAfter(secondsToNanos(0.5), [] {});
    auto timer = loop.scheduleTimerSeconds(0.01, true, [](Timer&) {});
    timer->skipTicksBefore(loop.now() + secondsToNanos(1));
    timer->tickSoon();
    EXPECT_EQ(hooks.load(), 0);
    EXPECT_TRUE(loop.hasPosted());
    std::thread other([&] {
        loop.post([] {});
        loop.postAfter(secondsToNanos(0.5), [] {});
    });
    other.join();
    EXPECT_EQ(hooks.load(), 2);
    loop.runOnce(0);
    EXPECT_FALSE(loop.hasPosted());
    timer->invalidate();
    loop.setWakeHook(nullptr);
}
