#pragma once
// The main run loop: the thread that runs every screen, timer and delayed call.
//
// One turn of the loop: run the posted blocks (FIFO) -> fire the due timers and delayed calls in
// time order -> run the turn handlers (animations, rendering) -> release the end-of-turn list ->
// wait for the next deadline or a post. With a virtual clock, runFor() moves the clock from one
// deadline to the next, so every due tick fires exactly once and in order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runloop/clock.h"

namespace platform {

class MainLoop;

// A repeating or one-shot timer. It keeps its block (and what the block holds) until invalidated.
class Timer {
public:
    void invalidate();
    bool isValid() const;
    Nanos interval() const { return interval_; }
    Nanos nextFire() const;
    // A repeating timer whose owner knows that its ticks before `t` would do nothing skips them:
    // the next tick is the first one of its grid (first fire + k * interval) at or after `t`, so
    // the loop sleeps through the idle ones and the ticks that do fire keep their moments.
    void skipTicksBefore(Nanos t);
    // Undoes a skip when something made an earlier tick useful: the next tick is again the first
    // one of the grid after now. Any thread.
    void tickSoon();

private:
    friend class MainLoop;
    Timer(MainLoop* loop, std::uint64_t id, Nanos interval) : loop_(loop), id_(id), interval_(interval) {}
    MainLoop* loop_;
    std::uint64_t id_;
    Nanos interval_;
};

class MainLoop {
public:
    using Block = std::function<void()>;
    using Token = std::uint64_t;  // 0 is never a valid token

    // The process's main loop. The thread that first runs it (or calls bindToCurrentThread) is
    // the main thread.
    static MainLoop& main();

    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // The clock (real by default). Set a virtual clock before anything is scheduled.
    void setClock(std::shared_ptr<Clock> clock);
    const Clock& clock() const { return *clock_; }
    Nanos now() const { return clock_->now(); }
    bool usesVirtualClock() const { return clock_->isVirtual(); }

    void bindToCurrentThread();
    bool isMainThread() const;

    // Thread-safe. Blocks run on the main thread in the order they were posted. From another thread
    // the wake hook is called; the main thread posts while it is running a turn, and whoever sleeps
    // next asks hasPosted() first, so it writes to no wake-up descriptor.
    void post(Block block);
    // Whether blocks are waiting to run (a loop about to sleep runs them first).
    bool hasPosted() const;
    // Thread-safe. Runs once after `delay`; the token can cancel it before it runs. Only a call from
    // another thread wakes a sleeping loop: the main thread reads nextDeadline() before it sleeps.
    Token postAfter(Nanos delay, Block block);
    Token postAfterSeconds(double delay, Block block) { return postAfter(secondsToNanos(delay), std::move(block)); }
    // True when the call was still pending and is now cancelled.
    bool cancel(Token token);
    // Main thread. Like postAfter, for a call that does nothing while `idle()` says so (it clears what
    // is already clear). A loop about to sleep asks nextWakeDeadline(), which does not wake it for
    // such a call while it is idle; on waking, dropIdleDue() drops the ones that came due in the
    // sleep and are still idle: nothing ran in between, so at their moment they had nothing to do.
    // Elsewhere (runOnce's own wait, a virtual clock) they run as any delayed call. `idle` runs on
    // the main thread with the loop's lock held: it reads state and calls nothing of the loop.
    Token postAfterUnlessIdle(Nanos delay, Block block, std::function<bool()> idle);
    // Main thread. The moment to sleep to: nextDeadline() without the future calls that are idle.
    std::optional<Nanos> nextWakeDeadline();
    // Main thread, first thing after a sleep that nextWakeDeadline() bounded.
    void dropIdleDue();

    // Main thread. A timer fires at t0 + k*interval. Real clock: a late timer fires once and skips
    // the ticks it missed. Virtual clock: every tick fires.
    std::shared_ptr<Timer> scheduleTimer(Nanos interval, bool repeats, std::function<void(Timer&)> block);
    std::shared_ptr<Timer> scheduleTimerSeconds(double interval, bool repeats, std::function<void(Timer&)> block) {
        return scheduleTimer(secondsToNanos(interval), repeats, std::move(block));
    }

    // Called at the end of every turn, on the main thread, in the order added.
    Token addTurnHandler(Block handler);
    void removeTurnHandler(Token token);
    // Keeps `object` alive until the end of the current turn.
    void releaseAtEndOfTurn(std::shared_ptr<void> object);

    // One turn; waits at most `maxWait` (real clock) for something to do. Returns true when
    // anything ran. With a virtual clock it never waits and never moves the clock.
    bool runOnce(Nanos maxWait = 0);
    // Runs for `duration`: a real clock waits; a virtual clock is moved through every deadline.
    void runFor(Nanos duration);
    void runForSeconds(double seconds) { runFor(secondsToNanos(seconds)); }
    // Runs until pred() is true or `timeout` passes; true when pred() became true.
    bool runUntil(const std::function<bool()>& pred, Nanos timeout);
    // Runs until quit().
    void run();
    void quit();
    bool quitRequested() const;

    // The earliest pending deadline (timers and delayed calls), if any.
    std::optional<Nanos> nextDeadline() const;

    // Called (from any thread) after something is posted, so a loop sleeping elsewhere
    // (for example in SDL_WaitEvent) can be woken.
    void setWakeHook(std::function<void()> hook);

    // Called on the main thread just before a virtual clock is moved forward, so work running on
    // other threads (a pitch measurement) can finish and post its result at the time it belongs to.
    Token addBeforeAdvanceHook(Block hook);
    void removeBeforeAdvanceHook(Token token);

    // Drops everything pending (tests).
    void resetForTesting();

private:
    struct Scheduled {
        Nanos when;
        std::uint64_t seq;
        Block block;                    // one-shot call
        std::uint64_t timerId = 0;      // or a timer
        std::function<bool()> idle;     // postAfterUnlessIdle: while true the call does nothing
        bool slept = false;             // nextWakeDeadline() let the loop sleep past it
    };
    struct TimerState {
        Nanos interval;
        Nanos next;
        bool repeats;
        // Shared, so a tick runs the block without copying it while invalidate() may drop it.
        std::shared_ptr<std::function<void(Timer&)>> block;
        std::shared_ptr<Timer> handle;
    };
    friend class Timer;

    bool runDue(Nanos now);
    // Moves a timer's pending tick to `next` (lock held).
    void moveTick(TimerState& st, std::uint64_t id, Nanos next);
    void waitForWork(Nanos maxWait);
    void advanceVirtualTo(Nanos t);
    bool runPosted();
    void endTurn();

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Block> posted_;
    std::map<std::pair<Nanos, std::uint64_t>, Scheduled> scheduled_;
    std::map<std::uint64_t, std::pair<Nanos, std::uint64_t>> tokens_;  // token -> scheduled key
    std::map<std::uint64_t, TimerState> timers_;
    std::vector<std::pair<Token, Block>> turnHandlers_;
    std::vector<std::pair<Token, Block>> advanceHooks_;
    std::vector<std::shared_ptr<void>> endOfTurn_;
    std::function<void()> wakeHook_;
    std::uint64_t nextSeq_ = 1;
    std::thread::id owner_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> hasPosted_{false};
    std::atomic<bool> hasTurnWork_{false};  // turn handlers or end-of-turn releases are waiting
};

}  // namespace platform
