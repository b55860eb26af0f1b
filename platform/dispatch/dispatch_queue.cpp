/*
 * Work queues share one locked State between the queue object and its worker threads. An async
 * block enters that State's deque and a worker takes it from the front when width and barrier
 * rules allow. A sync enters the same deque, but its item carries only a rendezvous: the worker
 * gives its turn to the calling thread and waits until that thread is done. The main queue has no
 * workers and posts to the main loop instead. Delayed blocks wait in one timer thread, which
 * passes them to async when due, so they still line up behind work already queued.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/foundation/fatal.h"
#include "platform/runloop/main_loop.h"

namespace platform {

namespace {

// The queues whose blocks the calling thread is running, innermost last (sync nests them).
thread_local std::vector<const DispatchQueue*> tCurrent;

struct CurrentScope {
    explicit CurrentScope(const DispatchQueue* q) { tCurrent.push_back(q); }
    ~CurrentScope() { tCurrent.pop_back(); }
};

// Finds outer queues too: a block on A that syncs onto B leaves A, B on this thread's stack, so a
// further sync onto A is caught.
bool onStack(const DispatchQueue* q) { return std::find(tCurrent.begin(), tCurrent.end(), q) != tCurrent.end(); }

// A rendezvous: the queue hands its turn to a thread that called sync, then waits for it to finish.
struct SyncTurn {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool finished = false;
};

// Carries either a block for the worker to run or a turn to hand over.
struct Item {
    DispatchQueue::Block block;
    bool barrier = false;
    std::shared_ptr<SyncTurn> turn;  // set for sync items: the caller runs the block
};

class WorkQueue final : public DispatchQueue {
public:
    WorkQueue(std::string label, Kind kind, unsigned width) : DispatchQueue(std::move(label), kind), state_(std::make_shared<State>()) {
        state_->width = kind == Kind::Serial ? 1 : std::max(1u, width);
        state_->owner = this;
    }

    // Blocks still queued are run before the join returns, because a worker leaves only when stop
    // is set and the deque is empty.
    ~WorkQueue() override {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(state_->m);
            state_->stop = true;
            // Taken out under the lock, joined without it: a worker needs the same mutex to
            // finish.
            workers.swap(state_->workers);
        }
        state_->cv.notify_all();
        for (auto& t : workers) {
            if (t.get_id() == std::this_thread::get_id())
                t.detach();  // the last reference went away inside one of our own blocks
            else
                t.join();
        }
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Item> items;
        std::vector<std::thread> workers;
        unsigned width = 1;
        // Items taken and not finished, sync turns included, so a waiting sync caller uses up one
        // unit of width.
        unsigned running = 0;
        // Set for serial items as well as barriers; nothing else starts while it is true.
        bool barrierRunning = false;
        unsigned idle = 0;
        bool stop = false;
        const DispatchQueue* owner = nullptr;
    };

    void enqueue(Block block, bool barrier) override { push(Item{std::move(block), barrier, nullptr}); }

    void push(Item item) {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->items.push_back(std::move(item));
        // Threads are made on demand, up to width, and only when no worker is waiting.
        if (state_->idle == 0 && state_->workers.size() < state_->width) {
            // The thread holds the State, not the queue, so a worker detached by the destructor
            // still has a live mutex and deque.
            auto st = state_;
            std::string name = label().empty() ? "dispatch" : label();
            state_->workers.push_back(startThread(name, [st] { work(st); }));
        }
        state_->cv.notify_all();
    }

    void runSync(const Block& block, bool barrier) override {
        if (onStack(this))
            fatal("DispatchQueue::sync",
                  "sync onto the queue \"%s\" from a block running on it would wait forever (deadlock)",
                  label().c_str());
        auto turn = std::make_shared<SyncTurn>();
        // No block goes in the item: the caller keeps it and runs it below once its turn has
        // started.
        push(Item{nullptr, barrier || kind() == Kind::Serial, turn});
        {
            std::unique_lock<std::mutex> lock(turn->m);
            turn->cv.wait(lock, [&] { return turn->started; });
        }
        {
            CurrentScope scope(this);
            block();
        }
        {
            std::lock_guard<std::mutex> lock(turn->m);
            turn->finished = true;
        }
        turn->cv.notify_all();
    }

    // Looks only at the front item, so nothing overtakes a barrier. With width 4 and two blocks
    // running, a barrier in front waits until running falls to 0, and the items behind it wait
    // too.
    static bool canStart(const State& s) {
        if (s.items.empty() || s.barrierRunning) return false;
        const Item& front = s.items.front();
        if (front.barrier || s.width == 1) return s.running == 0;
        return s.running < s.width;
    }

    static void work(std::shared_ptr<State> st) {
        std::unique_lock<std::mutex> lock(st->m);
        for (;;) {
            ++st->idle;
            st->cv.wait(lock, [&] { return canStart(*st) || (st->stop && st->items.empty()); });
            --st->idle;
            // The wait ended without a startable item, which leaves only stop with an empty deque.
            if (!canStart(*st)) return;  // stopping, nothing left
            Item item = std::move(st->items.front());
            st->items.pop_front();
            bool exclusive = item.barrier || st->width == 1;
            ++st->running;
            if (exclusive) st->barrierRunning = true;
            const DispatchQueue* owner = st->owner;
            lock.unlock();
            if (item.turn) {
                {
                    std::lock_guard<std::mutex> tl(item.turn->m);
                    item.turn->started = true;
                }
                item.turn->cv.notify_all();
                std::unique_lock<std::mutex> tl(item.turn->m);
                // The caller may have finished already; the flag, not the notification, decides.
                item.turn->cv.wait(tl, [&] { return item.turn->finished; });
            } else if (item.block) {
                CurrentScope scope(owner);
                item.block();
                item.block = nullptr;  // release what the block held before taking the lock again
            }
            lock.lock();
            --st->running;
            if (exclusive) st->barrierRunning = false;
            // Wakes all, since the end of a barrier can let several blocks start at once.
            st->cv.notify_all();
        }
    }

    std::shared_ptr<State> state_;
};

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue("main", Kind::Main) {}

private:
    void enqueue(Block block, bool) override {
        MainLoop::main().post([this, block = std::move(block)] {
            CurrentScope scope(this);
            block();
        });
    }
    // Unlike a work queue's sync, the block runs on the main thread, not the caller's.
    void runSync(const Block& block, bool) override {
        if (MainLoop::main().isMainThread() || onStack(this))
            fatal("DispatchQueue::sync", "sync onto the main queue from the main thread would wait forever (deadlock)");
        auto turn = std::make_shared<SyncTurn>();
        // The block can be captured by reference because the caller stays here until finished is
        // set.
        MainLoop::main().post([this, &block, turn] {
            {
                CurrentScope scope(this);
                block();
            }
            std::lock_guard<std::mutex> lock(turn->m);
            turn->finished = true;
            turn->cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(turn->m);
        turn->cv.wait(lock, [&] { return turn->finished; });
    }
};

// One thread runs the delayed blocks of all queues and hands each to its queue when due.
class AfterTimer {
public:
    static AfterTimer& shared() {
        static AfterTimer* t = new AfterTimer();  // lives for the whole process
        return *t;
    }
    void schedule(std::chrono::steady_clock::time_point when, std::shared_ptr<DispatchQueue> q,
                  DispatchQueue::Block block) {
        std::lock_guard<std::mutex> lock(m_);
        // The sequence number keeps blocks due at the same instant apart and in the order they
        // were scheduled. The entry's reference keeps the queue alive until then.
        pending_.emplace(std::make_pair(when, seq_++), std::make_pair(std::move(q), std::move(block)));
        if (!thread_.joinable()) thread_ = startThread("dispatch.after", [this] { loop(); });
        // The new block may be due before the one the thread is sleeping for, so it must look
        // again.
        cv_.notify_all();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto when = pending_.begin()->first.first;
            if (std::chrono::steady_clock::now() < when) {
                cv_.wait_until(lock, when);
                continue;
            }
            auto entry = std::move(pending_.begin()->second);
            pending_.erase(pending_.begin());
            // Unlocked for the hand-over and the release: dropping the last reference joins the
            // queue's workers, and one of their blocks may be calling schedule(), which needs this
            // mutex.
            lock.unlock();
            entry.first->async(std::move(entry.second));
            entry.first.reset();
            lock.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>,
             std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Block>>
        pending_;
    std::uint64_t seq_ = 0;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return std::make_shared<WorkQueue>(std::move(label), Kind::Serial, 1);
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label, unsigned width) {
    // hardware_concurrency() may return 0 when unknown; at least two are used.
    if (width == 0) width = std::max(2u, std::thread::hardware_concurrency());
    return std::make_shared<WorkQueue>(std::move(label), Kind::Concurrent, width);
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(Priority priority) {
    // Made once and never destroyed: blocks may still be queued at exit.
    static auto* queues = new std::shared_ptr<DispatchQueue>[3]{
        // The order must match Priority, whose value is the index. The three queues are built
        // alike, with no thread priority set.
        concurrent("global.background"), concurrent("global.default"), concurrent("global.high")};
    return queues[static_cast<int>(priority)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    // Never destroyed, so posted blocks that captured the queue's pointer stay valid.
    static auto* q = new std::shared_ptr<DispatchQueue>(std::make_shared<MainQueue>());
    return *q;
}

DispatchQueue::~DispatchQueue() = default;

void DispatchQueue::async(Block block) { enqueue(std::move(block), false); }
void DispatchQueue::sync(const Block& block) { runSync(block, false); }
void DispatchQueue::asyncBarrier(Block block) { enqueue(std::move(block), true); }
void DispatchQueue::syncBarrier(const Block& block) { runSync(block, true); }

void DispatchQueue::after(double seconds, Block block) {
    if (kind_ == Kind::Main) {
        MainLoop::main().postAfterSeconds(seconds, std::move(block));
        return;
    }
    // Negative delays count as 0; 0.25 becomes 250,000,000 ns.
    auto when = std::chrono::steady_clock::now() +
                std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
    AfterTimer::shared().schedule(when, shared_from_this(), std::move(block));
}

bool DispatchQueue::isCurrent() const {
    // True anywhere on the main thread, even outside a queued block.
    if (kind_ == Kind::Main && MainLoop::main().isMainThread()) return true;
    return onStack(this);
}

std::string DispatchQueue::currentLabel() {
    if (!tCurrent.empty()) return tCurrent.back()->label();
    if (MainLoop::main().isMainThread()) return "main";
    return std::string();
}

}  // namespace platform
