#pragma once
// Operations and operation queues. A queue starts its operations in the order they were added,
// at most `maxConcurrent` at a time, each on a thread of the global queue. An operation is
// "asynchronous" when its start() returns before the work is done: it stays executing until it
// calls finish() (from any thread), and only then does the queue start the next one.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
  public:
    Operation() = default;
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Called once by the queue. The default: a cancelled operation finishes at once; otherwise
    // main() runs and the operation finishes.
    virtual void start();
    virtual void main() {}
    // Marks the operation cancelled. Subclasses that run work stop it here.
    virtual void cancel();

    bool isCancelled() const;
    bool isExecuting() const;
    bool isFinished() const;

    // Runs once, right after the operation has finished, on the thread that finished it.
    void setCompletionBlock(std::function<void()> block);
    bool hasCompletionBlock() const;

    // Waits until finished; false when `timeoutSeconds` (negative: no limit) passed first.
    bool waitUntilFinished(double timeoutSeconds = -1) const;

  protected:
    // Executing from now on (asynchronous operations call this in start()).
    void markExecuting();
    // Not executing, finished; the completion block runs and the queue moves on. Only the first
    // call counts.
    void finish();

  private:
    friend class OperationQueue;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
    bool executing_ = false;
    bool finished_ = false;
    std::function<void()> completion_;
    std::function<void()> onFinished_;  // set by the queue
};

// An operation that runs one block.
class BlockOperation : public Operation {
  public:
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
    void main() override {
        if (block_) block_();
    }

  private:
    std::function<void()> block_;
};

class OperationQueue {
  public:
    // maxConcurrent 0: no limit.
    explicit OperationQueue(unsigned maxConcurrent = 0, std::string name = {});
    // Operations already handed to the queue keep running; those not started are cancelled.
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& name() const { return name_; }
    unsigned maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(unsigned count);

    void addOperation(std::shared_ptr<Operation> operation);
    void addOperation(std::function<void()> block);

    // The operations not finished yet (waiting or running), in the order they were added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;
    void cancelAllOperations();
    // False when `timeoutSeconds` (negative: no limit) passed first.
    bool waitUntilAllOperationsAreFinished(double timeoutSeconds = -1) const;

  private:
    struct State;
    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
