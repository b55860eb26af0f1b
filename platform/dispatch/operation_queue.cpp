/*
 * Runs operations on the global queue's threads while keeping to a concurrency limit. Adding an
 * operation hangs a hook on it and puts it in line; pump() moves as many as the limit allows from
 * waiting to running and hands them to the global queue. When an operation calls finish(), the
 * hook reports back to the shared State, which drops the operation, wakes waiters and pumps again.
 * Each operation guards its own flags with its own mutex, and State guards the lists with another.
 */
#include "platform/dispatch/operation_queue.h"

#include <algorithm>
#include <chrono>

#include "platform/dispatch/dispatch_queue.h"

namespace platform {

namespace {

// The predicate is tested with the lock held and again after each wake-up, so spurious wake-ups do
// no harm. A timeout of 0 just reports the current state.
template <class Pred>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double timeoutSeconds,
             Pred pred) {
    if (timeoutSeconds < 0) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), pred);
}

}  // namespace

void Operation::start() {
    // A cancelled operation still goes through finish(), so its completion block runs and its
    // queue slot is freed, but it never counts as executing.
    if (isCancelled()) {
        finish();
        return;
    }
    markExecuting();
    main();
    finish();
}

// Only sets a flag. A main() that is already running goes on unless it checks isCancelled()
// itself.
void Operation::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
}

bool Operation::isCancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

bool Operation::isExecuting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return executing_;
}

bool Operation::isFinished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

// A block set after the operation has finished is stored but not run, because finish() takes the
// block only once.
void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = std::move(block);
}

bool Operation::hasCompletionBlock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(completion_);
}

bool Operation::waitUntilFinished(double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return waitFor(cv_, lock, timeoutSeconds, [&] { return finished_; });
}

void Operation::markExecuting() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A late call must not turn a finished operation back into an executing one.
    if (!finished_) executing_ = true;
}

// Both callbacks are moved out under the lock and called after it is released, so they may query
// this operation without deadlocking on its mutex.
void Operation::finish() {
    std::function<void()> completion;
    std::function<void()> onFinished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        executing_ = false;
        finished_ = true;
        completion = std::move(completion_);
        completion_ = nullptr;
        onFinished = std::move(onFinished_);
        onFinished_ = nullptr;
    }
    // Threads in waitUntilFinished() can wake here, before the completion block has run.
    cv_.notify_all();
    // Keep the operation alive while its completion block and the queue's bookkeeping run.
    std::shared_ptr<Operation> self = weak_from_this().lock();
    // The completion block runs before the queue is told, so the operation still holds its slot
    // and counts as unfinished meanwhile. A block that waits here without limit for its own queue
    // to empty would never return.
    if (completion) completion();
    if (onFinished) onFinished();
}

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    unsigned maxConcurrent = 0;
    std::deque<std::shared_ptr<Operation>> waiting;
    std::vector<std::shared_ptr<Operation>> running;
    std::vector<std::shared_ptr<Operation>> order;  // every unfinished operation, in order added

    // With a limit of 2, one running and three waiting, exactly one operation is started. The slot
    // is taken under the same lock that checks the limit, so concurrent calls can neither exceed
    // it nor start an entry twice.
    void pump() {
        std::vector<std::shared_ptr<Operation>> toStart;
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (!waiting.empty() && (maxConcurrent == 0 || running.size() < maxConcurrent)) {
                running.push_back(waiting.front());
                toStart.push_back(waiting.front());
                waiting.pop_front();
            }
        }
        // Handed over after the mutex is released; the lambda's shared pointer keeps the operation
        // alive until start() returns.
        for (auto& op : toStart) {
            DispatchQueue::global()->async([op] { op->start(); });
        }
    }

    // The pointer is only compared, never dereferenced.
    void finished(Operation* op) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::erase_if(running, [&](const auto& p) { return p.get() == op; });
            std::erase_if(order, [&](const auto& p) { return p.get() == op; });
        }
        cv.notify_all();
        pump();
    }
};

OperationQueue::OperationQueue(unsigned maxConcurrent, std::string name)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
    state_->maxConcurrent = maxConcurrent;
}

// The waiting list is emptied under the lock, so a pump() from an operation ending now finds
// nothing to start. The loop runs unlocked because start() leads back to finished(), which takes
// the same mutex.
OperationQueue::~OperationQueue() {
    std::deque<std::shared_ptr<Operation>> waiting;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        waiting.swap(state_->waiting);
    }
    // Never started: they finish as cancelled (their completion blocks still run).
    for (auto& op : waiting) {
        op->cancel();
        op->start();
    }
}

unsigned OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->maxConcurrent;
}

// Lowering the limit stops nothing that runs; new starts wait until enough operations have
// finished.
void OperationQueue::setMaxConcurrentOperationCount(unsigned count) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->maxConcurrent = count;
    }
    state_->pump();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
    if (!operation) return;
    std::weak_ptr<State> weak = state_;
    Operation* raw = operation.get();
    {
        std::lock_guard<std::mutex> opLock(operation->mutex_);
        if (operation->finished_) return;
        // The hook must be in place before the operation is queued, since another thread may start
        // and finish it at once. It holds the state weakly, so an operation may outlive its queue.
        operation->onFinished_ = [weak, raw] {
            if (auto state = weak.lock()) state->finished(raw);
        };
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->waiting.push_back(operation);
        state_->order.push_back(operation);
    }
    state_->pump();
}

void OperationQueue::addOperation(std::function<void()> block) {
    addOperation(std::make_shared<BlockOperation>(std::move(block)));
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->order;
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->order.size();
}

void OperationQueue::cancelAllOperations() {
    // Works on a copy of the list, so cancel() runs without the queue's mutex. Waiting operations
    // stay in line and finish as cancelled when their turn comes.
    for (auto& op : operations()) op->cancel();
}

bool OperationQueue::waitUntilAllOperationsAreFinished(double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return waitFor(state_->cv, lock, timeoutSeconds, [&] { return state_->order.empty(); });
}

}  // namespace platform
