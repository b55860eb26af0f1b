// A call chain built with -O2 -fomit-frame-pointer: its frames can be unwound only through the
// call-frame tables. The leaf captures its own registers, then blocks on a pipe until released.
#include <unistd.h>

#include "crashcore/thread_state.h"

extern "C" {

struct dwarf_chain_park {
    int fd;                                   // the leaf reads one byte from it
    rccrash_async_thread_state_t state;       // captured in the leaf
    volatile int captured;
};

static rccrash_error_t keep(rccrash_async_thread_state_t* state, void* context) {
    auto* park = static_cast<dwarf_chain_park*>(context);
    rccrash_async_thread_state_copy(&park->state, state);
    return RCCRASH_ERROR_NONE;
}

__attribute__((noinline)) int dwarf_chain_leaf(dwarf_chain_park* park, int n) {
    volatile char scratch[40];
    scratch[n % 40] = static_cast<char>(n);
    rccrash_with_current_thread_state(keep, park);
    park->captured = 1;
    char c;
    const ssize_t got = read(park->fd, &c, 1);
    return static_cast<int>(got) + scratch[n % 40];
}

__attribute__((noinline)) int dwarf_chain_step(dwarf_chain_park* park, int n) {
    volatile long pad[n % 5 + 3];
    pad[0] = n;
    const int r = n <= 0 ? dwarf_chain_leaf(park, n + 7) : dwarf_chain_step(park, n - 1) * 3;
    return r + static_cast<int>(pad[0]);
}

__attribute__((noinline)) void* dwarf_chain_main(void* arg) {
    auto* park = static_cast<dwarf_chain_park*>(arg);
    const int r = dwarf_chain_step(park, 6);
    asm volatile("" ::"r"(r));
    return nullptr;
}

}  // extern "C"

// A signal raised from optimised code; the handler captures its own registers, from which a walk
// must go through the signal trampoline back into the interrupted code and its callers.
#include <signal.h>

extern "C" {

struct dwarf_chain_signal {
    rccrash_async_thread_state_t state;  // captured in the handler
    void* caller;                        // the return address out of dwarf_chain_raise
    void (*walk)(struct dwarf_chain_signal*);  // called in the handler, while the signal frame stands
};

static dwarf_chain_signal* g_signal;

static rccrash_error_t keepSignal(rccrash_async_thread_state_t* state, void*) {
    rccrash_async_thread_state_copy(&g_signal->state, state);
    g_signal->walk(g_signal);
    return RCCRASH_ERROR_NONE;
}

static void dwarf_chain_handler(int) { rccrash_with_current_thread_state(keepSignal, nullptr); }

__attribute__((noinline)) void dwarf_chain_raise(dwarf_chain_signal* sig) {
    g_signal = sig;
    sig->caller = __builtin_return_address(0);
    struct sigaction action {};
    action.sa_handler = dwarf_chain_handler;
    struct sigaction old {};
    sigaction(SIGUSR1, &action, &old);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &old, nullptr);
    asm volatile("" ::: "memory");
}

}  // extern "C"
