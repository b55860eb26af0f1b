#pragma once
// Dispatch queues on std::thread: serial and concurrent queues with async, sync, barriers and
// delayed work, plus the global queues and the main queue (which runs on the main loop).
//
// sync() runs the block on the caller's thread once it is the block's turn. A sync onto the
// serial queue that is running the caller would wait forever: it is detected and stops the
// process with a clear message. Threads that queues create get an alternate signal stack.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    using Block = std::function<void()>;
    enum class Kind { Serial, Concurrent, Main };
    enum class Priority { Background, Default, High };

    static std::shared_ptr<DispatchQueue> serial(std::string label);
    // width 0 = the number of hardware threads.
    static std::shared_ptr<DispatchQueue> concurrent(std::string label, unsigned width = 0);
    static std::shared_ptr<DispatchQueue> global(Priority priority = Priority::Default);
    static std::shared_ptr<DispatchQueue> main();

    virtual ~DispatchQueue();

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }

    void async(Block block);
    void sync(const Block& block);
    // Concurrent queues: waits for the running blocks, then runs alone; later blocks wait for it.
    // On a serial queue these are async/sync.
    void asyncBarrier(Block block);
    void syncBarrier(const Block& block);
    void after(double seconds, Block block);

    // Waits until everything queued before this call has run (sync of an empty block).
    void drain() { syncBarrier([] {}); }

    // True when the calling thread is running a block of this queue.
    bool isCurrent() const;
    // The label of the queue running the calling thread's block, or "" when none.
    static std::string currentLabel();

protected:
    DispatchQueue(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {}

private:
    friend class QueueImpl;
    std::string label_;
    Kind kind_;
    virtual void enqueue(Block block, bool barrier) = 0;
    virtual void runSync(const Block& block, bool barrier) = 0;
};

// The size of the alternate signal stacks: room for the crash report writer and its stack walks,
// whose deepest use is measured by the crash-capture tests, with a wide margin.
inline constexpr std::size_t kAltSignalStackSize = 64 * 1024;

// Installs an alternate signal stack on the calling thread (once per thread; freed at thread exit),
// with a guard page below it so that a handler overrunning it faults instead of writing over
// other memory.
void installAltSignalStack();

// Starts a thread that first installs an alternate signal stack and takes a name (15 characters shown).
std::thread startThread(std::string name, std::function<void()> body);

}  // namespace platform
