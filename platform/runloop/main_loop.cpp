/*
 * Queues blocks, delayed calls and timers and runs them on the thread that calls runOnce().
 * Delayed calls and timer ticks share one map sorted by moment and then sequence number, so its
 * first entry is the next one due. Work is taken out under the mutex but called with it released,
 * so a block may post, cancel or invalidate. runFor(), runUntil() and run() repeat that turn and
 * move a virtual clock between turns. A Timer finds its state in the loop by id, under the same
 * mutex.
 */
#include "platform/runloop/main_loop.h"

#include <algorithm>
#include <chrono>

namespace platform {

MainLoop& MainLoop::main() {
    static MainLoop* loop = [] {
        auto* l = new MainLoop();  // lives for the whole process: threads may post during exit
        l->bindToCurrentThread();
        return l;
    }();
    return *loop;
}

MainLoop::MainLoop() : clock_(std::make_shared<RealClock>()), owner_(std::this_thread::get_id()) {}
MainLoop::~MainLoop() = default;

// Pending entries keep their absolute moments, so under a clock with another zero point they would
// fire early or late.
void MainLoop::setClock(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock ? std::move(clock) : std::make_shared<RealClock>();
}

void MainLoop::bindToCurrentThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = std::this_thread::get_id();
}

bool MainLoop::isMainThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_ == std::this_thread::get_id();
}

void MainLoop::post(Block block) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(block));
        // Set under the same lock as the push, as runPosted() clears it under that lock; otherwise
        // a clear could hide a block just added.
        hasPosted_.store(true, std::memory_order_release);
        // The main thread is inside a turn: it runs the block before it sleeps again.
        if (owner_ == std::this_thread::get_id()) return;
        hook = wakeHook_;
    }
    cv_.notify_all();
    if (hook) hook();
}

bool MainLoop::hasPosted() const {
    return hasPosted_.load(std::memory_order_acquire);
}

MainLoop::Token MainLoop::postAfter(Nanos delay, Block block) {
    std::function<void()> hook;
    Token token;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A negative delay counts as zero. The sequence number breaks ties: calls due at the same
        // moment run in the order they were scheduled.
        Nanos when = clock_->now() + std::max<Nanos>(delay, 0);
        std::uint64_t seq = nextSeq_++;
        scheduled_.emplace(std::make_pair(when, seq), Scheduled{when, seq, std::move(block), 0, nullptr, false});
        token = seq;
        tokens_[token] = {when, seq};
        // The main thread reads the next deadline after its turn, before it sleeps.
        if (owner_ == std::this_thread::get_id()) return token;
        hook = wakeHook_;
    }
    cv_.notify_all();
    if (hook) hook();
    return token;
}

MainLoop::Token MainLoop::postAfterUnlessIdle(Nanos delay, Block block, std::function<bool()> idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Nanos when = clock_->now() + std::max<Nanos>(delay, 0);
    const std::uint64_t seq = nextSeq_++;
    Scheduled entry{when, seq, std::move(block), 0, nullptr, false};
    entry.idle = std::move(idle);
    scheduled_.emplace(std::make_pair(when, seq), std::move(entry));
    tokens_[seq] = {when, seq};
    return seq;
}

// Walks the calls in time order up to the first that must wake the loop. With now = 0, an idle
// call at 50 and a timer at 80, it marks the call as slept past and returns 80.
std::optional<Nanos> MainLoop::nextWakeDeadline() {
    std::lock_guard<std::mutex> lock(mutex_);
    const Nanos now = clock_->now();
    for (auto& [key, entry] : scheduled_) {
        // A call already due runs in the next turn, idle or not, as it would without a sleep.
        if (entry.idle && entry.when > now && entry.idle()) {
            entry.slept = true;
            continue;
        }
        entry.slept = false;
        return entry.when;
    }
    return std::nullopt;
}

void MainLoop::dropIdleDue() {
    // Has to be declared before the lock: locals are destroyed in reverse order, so the mutex is
    // free when these go.
    std::vector<Scheduled> dropped;  // released outside the lock: a block may own a view
    std::lock_guard<std::mutex> lock(mutex_);
    const Nanos now = clock_->now();
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
        const bool slept = it->second.slept;
        // A mark holds for one sleep only: after this turn the calls are looked at again.
        it->second.slept = false;
        // A call that is no longer idle stays in the map, and runDue() runs it as usual.
        if (slept && it->first.first <= now && it->second.idle && it->second.idle()) {
            tokens_.erase(it->second.seq);
            dropped.push_back(std::move(it->second));
            it = scheduled_.erase(it);
        } else {
            ++it;
        }
    }
}

// False for a call that has run or is running, because runDue() removes the token before it calls
// the block.
bool MainLoop::cancel(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return false;
    scheduled_.erase(it->second);
    tokens_.erase(it);
    return true;
}

std::shared_ptr<Timer> MainLoop::scheduleTimer(Nanos interval, bool repeats, std::function<void(Timer&)> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interval <= 0) interval = 1;  // like the platform: a zero interval still moves forward
    std::uint64_t id = nextSeq_++;
    Nanos when = clock_->now() + interval;
    // The timer's state keeps this handle too, so the timer goes on firing when the caller drops
    // the returned pointer. The loop must outlive the handle, which points to it.
    std::shared_ptr<Timer> handle(new Timer(this, id, interval));
    timers_.emplace(id, TimerState{interval, when, repeats,
                                   std::make_shared<std::function<void(Timer&)>>(std::move(block)), handle});
    std::uint64_t seq = nextSeq_++;
    scheduled_.emplace(std::make_pair(when, seq), Scheduled{when, seq, nullptr, id, nullptr, false});
    cv_.notify_all();
    return handle;
}

// May be called from the timer's own block: runDue() holds references to the block and the handle
// until the call returns. A second call finds no state and does nothing.
void Timer::invalidate() {
    std::shared_ptr<std::function<void(Timer&)>> dropped;  // released outside the lock: it may own the caller
    std::shared_ptr<Timer> self;
    {
        std::lock_guard<std::mutex> lock(loop_->mutex_);
        auto it = loop_->timers_.find(id_);
        if (it == loop_->timers_.end()) return;
        dropped = std::move(it->second.block);
        // Without this reference, erasing the state could destroy the Timer this method is running
        // on.
        self = std::move(it->second.handle);
        for (auto s = loop_->scheduled_.begin(); s != loop_->scheduled_.end(); ++s) {
            if (s->second.timerId == id_) {
                loop_->scheduled_.erase(s);
                break;
            }
        }
        loop_->timers_.erase(it);
    }
}

namespace {

// The entry of `scheduled` that fires the timer `id` at `when`.
template <typename Map>
typename Map::iterator findTick(Map& scheduled, Nanos when, std::uint64_t id) {
    // Sequence numbers start at 1, so {when, 0} sorts before every entry of that moment; the loop
    // then steps over other calls due at the same time.
    for (auto it = scheduled.lower_bound({when, 0}); it != scheduled.end() && it->first.first == when; ++it)
        if (it->second.timerId == id) return it;
    return scheduled.end();
}

}  // namespace

// The entry is looked up by st.next, so its key and st.next have to change together under one
// lock. The new sequence number puts the tick behind entries already waiting for that moment.
void MainLoop::moveTick(TimerState& st, std::uint64_t id, Nanos next) {
    if (next == st.next) return;
    auto it = findTick(scheduled_, st.next, id);
    if (it == scheduled_.end()) return;  // firing now: runDue schedules the next tick itself
    scheduled_.erase(it);
    st.next = next;
    std::uint64_t seq = nextSeq_++;
    scheduled_.emplace(std::make_pair(next, seq), Scheduled{next, seq, nullptr, id, nullptr, false});
}

void Timer::skipTicksBefore(Nanos t) {
    std::lock_guard<std::mutex> lock(loop_->mutex_);
    auto it = loop_->timers_.find(id_);
    if (it == loop_->timers_.end() || !it->second.repeats) return;
    MainLoop::TimerState& st = it->second;
    if (t <= st.next) return;
    // Rounded up to whole intervals: with next = 100, interval = 10 and t = 125, ticks = (25 + 9)
    // / 10 = 3 and the next tick is 130.
    const Nanos ticks = (t - st.next + st.interval - 1) / st.interval;
    loop_->moveTick(st, id_, st.next + ticks * st.interval);
}

void Timer::tickSoon() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(loop_->mutex_);
        auto it = loop_->timers_.find(id_);
        if (it == loop_->timers_.end()) return;
        MainLoop::TimerState& st = it->second;
        const Nanos now = loop_->clock_->now();
        if (st.next <= now + st.interval) return;  // the next tick already is the first after now
        // With next = 130, interval = 10 and now = 105, ticks = 24 / 10 = 2 and the next tick is
        // 110. The -1 keeps the tick strictly after now: at now = 110 it gives 120.
        const Nanos ticks = (st.next - now - 1) / st.interval;
        loop_->moveTick(st, id_, st.next - ticks * st.interval);
        // The main thread reads the next deadline after its turn, before it sleeps.
        if (loop_->owner_ == std::this_thread::get_id()) return;
        hook = loop_->wakeHook_;
    }
    // The loop may be asleep until the tick that was skipped to.
    loop_->cv_.notify_all();
    if (hook) hook();
}

bool Timer::isValid() const {
    std::lock_guard<std::mutex> lock(loop_->mutex_);
    return loop_->timers_.count(id_) > 0;
}

Nanos Timer::nextFire() const {
    std::lock_guard<std::mutex> lock(loop_->mutex_);
    auto it = loop_->timers_.find(id_);
    return it == loop_->timers_.end() ? 0 : it->second.next;
}

MainLoop::Token MainLoop::addTurnHandler(Block handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    Token t = nextSeq_++;
    turnHandlers_.emplace_back(t, std::move(handler));
    hasTurnWork_.store(true, std::memory_order_release);
    return t;
}

void MainLoop::removeTurnHandler(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // hasTurnWork_ stays set even when the list is now empty; the next endTurn() works it out
    // again. A handler removed during endTurn() may still run once from the copy made there.
    std::erase_if(turnHandlers_, [&](const auto& p) { return p.first == token; });
}

MainLoop::Token MainLoop::addBeforeAdvanceHook(Block hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    Token t = nextSeq_++;
    advanceHooks_.emplace_back(t, std::move(hook));
    return t;
}

void MainLoop::removeBeforeAdvanceHook(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(advanceHooks_, [&](const auto& p) { return p.first == token; });
}

void MainLoop::releaseAtEndOfTurn(std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    endOfTurn_.push_back(std::move(object));
    hasTurnWork_.store(true, std::memory_order_release);
}

bool MainLoop::runPosted() {
    // Most turns have nothing posted: they take no lock and make no queue.
    if (!hasPosted_.load(std::memory_order_acquire)) return false;
    std::deque<Block> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the whole queue at once: a block posted by one of these goes into the next batch,
        // so a block that posts itself again cannot hold up the timers.
        batch.swap(posted_);
        hasPosted_.store(false, std::memory_order_release);
    }
    for (auto& b : batch)
        if (b) b();
    return !batch.empty();
}

// Takes one entry at a time and looks at the map afresh, so an entry cancelled by an earlier block
// does not run. The cut-off is fixed for the whole call, however long the blocks take.
bool MainLoop::runDue(Nanos now) {
    bool ran = false;
    for (;;) {
        Block block;
        std::shared_ptr<std::function<void(Timer&)>> timerBlock;
        std::shared_ptr<Timer> timerHandle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (scheduled_.empty()) break;
            auto it = scheduled_.begin();
            if (it->first.first > now) break;
            if (it->second.timerId == 0) {
                Scheduled s = std::move(it->second);
                scheduled_.erase(it);
                tokens_.erase(s.seq);
                block = std::move(s.block);
            } else {
                const std::uint64_t timerId = it->second.timerId;
                auto t = timers_.find(timerId);
                if (t == timers_.end()) {
                    scheduled_.erase(it);
                    continue;
                }
                TimerState& st = t->second;
                timerBlock = st.block;
                timerHandle = st.handle;
                if (st.repeats) {
                    // Counted from the planned moment, not from the clock, so lateness does not
                    // add up. On a virtual clock a tick still in the past is picked up again by
                    // this loop.
                    Nanos next = st.next + st.interval;
                    if (!clock_->isVirtual() && next <= now) {
                        // Late on a real clock: fire once, skip the missed ticks.
                        Nanos missed = (now - next) / st.interval + 1;
                        // With st.next = 100, interval = 10 and now = 135, next is 110, missed =
                        // 25 / 10 + 1 = 3 and the tick lands on 140.
                        next += missed * st.interval;
                    }
                    st.next = next;
                    // The tick's entry moves to the next moment: no allocation for a repeating timer.
                    auto node = scheduled_.extract(it);
                    std::uint64_t seq = nextSeq_++;
                    node.key() = std::make_pair(next, seq);
                    node.mapped().when = next;
                    node.mapped().seq = seq;
                    scheduled_.insert(std::move(node));
                } else {
                    scheduled_.erase(it);
                    timers_.erase(t);  // a one-shot timer is done once it fires
                }
            }
        }
        ran = true;
        if (block) block();
        if (timerBlock && *timerBlock) (*timerBlock)(*timerHandle);
    }
    return ran;
}

void MainLoop::endTurn() {
    if (!hasTurnWork_.load(std::memory_order_acquire)) return;
    std::vector<std::pair<Token, Block>> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers = turnHandlers_;
    }
    for (auto& h : handlers)
        if (h.second) h.second();
    std::vector<std::shared_ptr<void>> release;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        release.swap(endOfTurn_);
        hasTurnWork_.store(!turnHandlers_.empty(), std::memory_order_release);
    }
    // Destroyed with the mutex free, as a destructor may call the loop. What it adds to the list
    // waits for the next turn.
    release.clear();
}

std::optional<Nanos> MainLoop::nextDeadline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scheduled_.empty()) return std::nullopt;
    return scheduled_.begin()->first.first;
}

void MainLoop::setWakeHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeHook_ = std::move(hook);
}

void MainLoop::waitForWork(Nanos maxWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Nanos end = clock_->now() + maxWait;
    for (;;) {
        // Checked with the mutex held, which the wait gives up in one step, so a post or quit from
        // another thread cannot slip in between unnoticed.
        if (!posted_.empty() || quit_) return;
        // Recomputed after every wake-up: another thread may have brought a deadline forward.
        const Nanos now = clock_->now();
        Nanos until = end;
        if (!scheduled_.empty()) until = std::min(until, scheduled_.begin()->first.first);
        if (until <= now) return;
        if (cv_.wait_for(lock, std::chrono::nanoseconds(until - now)) == std::cv_status::timeout) return;
    }
}

bool MainLoop::runOnce(Nanos maxWait) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Whichever thread runs a turn becomes the main thread; post() and postAfter() compare
        // against it to decide on a wake-up.
        owner_ = std::this_thread::get_id();
    }
    bool ran = runPosted();
    ran |= runDue(clock_->now());
    if (!ran && maxWait > 0 && !clock_->isVirtual()) {
        waitForWork(maxWait);
        ran = runPosted();
        ran |= runDue(clock_->now());
    }
    endTurn();
    return ran;
}

void MainLoop::advanceVirtualTo(Nanos t) {
    std::vector<std::pair<Token, Block>> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hooks = advanceHooks_;
    }
    for (auto& h : hooks)
        if (h.second) h.second();
    if (auto* v = dynamic_cast<VirtualClock*>(clock_.get()); v && t > v->now()) v->set(t);
}

void MainLoop::runFor(Nanos duration) {
    Nanos end = clock_->now() + std::max<Nanos>(duration, 0);
    // Virtual time moves only when nothing is posted or due. With a 0.5 s timer just started and a
    // duration of 1 s, the clock stops at 0.5 and 1.0; the tick at 1.0 still fires because the end
    // is tested after a turn.
    if (clock_->isVirtual()) {
        for (;;) {
            runOnce(0);
            if (quitRequested()) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!posted_.empty()) continue;
            }
            Nanos now = clock_->now();
            auto next = nextDeadline();
            if (next && *next <= now) continue;
            if (now >= end) return;
            Nanos target = next ? std::min(*next, end) : end;
            advanceVirtualTo(target);
        }
    }
    for (;;) {
        Nanos now = clock_->now();
        if (now >= end || quitRequested()) {
            runOnce(0);
            return;
        }
        runOnce(end - now);
    }
}

bool MainLoop::runUntil(const std::function<bool()>& pred, Nanos timeout) {
    Nanos end = clock_->now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (quitRequested()) return false;
        Nanos now = clock_->now();
        if (now >= end) return pred();
        if (clock_->isVirtual()) {
            // One step: run what is due, else move to the next deadline (or the end).
            if (runOnce(0)) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!posted_.empty()) continue;
            }
            auto next = nextDeadline();
            advanceVirtualTo(next ? std::min(*next, end) : end);
        } else {
            // Waits at most 10 ms at a time, so a condition changed by another thread that posts
            // nothing is still noticed.
            runOnce(std::min<Nanos>(end - now, 10'000'000));
        }
    }
}

void MainLoop::run() {
    while (!quitRequested()) {
        if (clock_->isVirtual()) {
            runFor(secondsToNanos(0.01));
        } else {
            runOnce(secondsToNanos(1.0));
        }
    }
}

void MainLoop::quit() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays set: run() returns at once from then on, until resetForTesting() clears it.
        quit_ = true;
        hook = wakeHook_;
    }
    cv_.notify_all();
    if (hook) hook();
}

bool MainLoop::quitRequested() const {
    return quit_.load(std::memory_order_acquire);
}

void MainLoop::resetForTesting() {
    // These four are swapped out and destroyed after the mutex is released, since what the blocks
    // hold may call the loop as it goes.
    std::deque<Block> posted;
    std::map<std::pair<Nanos, std::uint64_t>, Scheduled> scheduled;
    std::map<std::uint64_t, TimerState> timers;
    std::vector<std::shared_ptr<void>> release;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted.swap(posted_);
        scheduled.swap(scheduled_);
        timers.swap(timers_);
        release.swap(endOfTurn_);
        // nextSeq_ is not reset, so a token or Timer handle kept from before cannot match anything
        // scheduled later.
        tokens_.clear();
        turnHandlers_.clear();
        hasPosted_.store(false);
        hasTurnWork_.store(false);
        advanceHooks_.clear();
        wakeHook_ = nullptr;
        quit_ = false;
        clock_ = std::make_shared<RealClock>();
        owner_ = std::this_thread::get_id();
    }
}

}  // namespace platform
