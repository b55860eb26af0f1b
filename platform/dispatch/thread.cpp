#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include "platform/dispatch/dispatch_queue.h"

namespace platform {

namespace {

constexpr std::size_t kAltStackSize = 64 * 1024;

struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(memory);
    }
};

}  // namespace

void installAltSignalStack() {
    thread_local AltStack stack;
    if (stack.memory) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // one is already set
    stack.memory = std::malloc(kAltStackSize);
    if (!stack.memory) return;
    stack_t ss{};
    ss.ss_sp = stack.memory;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        std::free(stack.memory);
        stack.memory = nullptr;
    }
}

std::thread startThread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        installAltSignalStack();
        std::string shortName = name.substr(0, 15);
        pthread_setname_np(pthread_self(), shortName.c_str());
        body();
    });
}

}  // namespace platform
