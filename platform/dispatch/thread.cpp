/*
 * Starts named threads, each with its own alternate signal stack, so that a handler using it can
 * run even when the normal stack has overflowed. The stack belongs to a thread-local object and is
 * released when the thread ends.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dispatch/dispatch_queue.h"

namespace platform {

namespace {

struct AltStack {
    void* memory = nullptr;  // the guard page, then the stack
    std::size_t length = 0;
    ~AltStack() {
        if (!memory) return;
        stack_t off{};
        // Disabled before the memory is unmapped, so no signal can be delivered onto a stack that
        // is gone.
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, length);
    }
};

}  // namespace

void installAltSignalStack() {
    thread_local AltStack stack;
    if (stack.memory) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // one is already set
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = kAltSignalStackSize + page;
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    // Stacks grow downwards, so an overflow runs into this lowest page and faults instead of
    // overwriting other memory.
    mprotect(memory, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(memory) + page;
    ss.ss_size = kAltSignalStackSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(memory, length);
        return;
    }
    // Recorded only after success, because the destructor disables and unmaps whatever is
    // recorded.
    stack.memory = memory;
    stack.length = length;
}

std::thread startThread(std::string name, std::function<void()> body) {
    // own alternate stack: installAltSignalStack() is the first thing the thread does.
    return std::thread([name = std::move(name), body = std::move(body)] {
        installAltSignalStack();
        // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
        std::string shortName = name.substr(0, 15);
        pthread_setname_np(pthread_self(), shortName.c_str());
        body();
    });
}

}  // namespace platform
