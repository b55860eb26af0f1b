#pragma once
// The registry of the process's crash signal handlers. One handler per signal, installed once and
// run on an alternate signal stack, calls a chain of crash callbacks in turn (the last registered
// first). The action that was installed before ours is kept: the last callback of the chain passes
// the signal on to it. The handler takes no lock and allocates nothing; registering does both.
#include <signal.h>
#include <ucontext.h>

#include <cstddef>

#include "platform/foundation/error.h"

// The next callback of the chain: call it with rccrash_signal_handler_callback_next.
typedef struct rccrash_signal_handler_callback {
    bool (*callback)(int signo, siginfo_t* info, ucontext_t* uap, void* context);
    void* context;
} rccrash_signal_handler_callback_t;

// A crash callback: true when it handled the signal (execution then resumes where it stopped).
// `next` is null when this callback is the last of the chain.
typedef bool (*rccrash_signal_handler_callback_func)(int signo, siginfo_t* info, ucontext_t* uap,
                                                     void* context, rccrash_signal_handler_callback_t* next);

bool rccrash_signal_handler_callback_next(rccrash_signal_handler_callback_t* next, int signo, siginfo_t* info,
                                          ucontext_t* uap);

class RCCrashSignalHandler {
  public:
    static RCCrashSignalHandler& sharedHandler();

    // Installs the handler for `signo` (once per process) and puts {callback, context} at the
    // head of the chain (every call does, also for a signal already registered). The calling
    // thread gets an alternate signal stack of its own when it has none.
    bool registerHandlerForSignal(int signo, rccrash_signal_handler_callback_func callback, void* context,
                                  platform::Error* error = nullptr);
    bool registerHandlerWithSignal(int signo, platform::Error* error = nullptr);

    // Gives the calling thread an alternate signal stack of its own (freed when it ends) unless it
    // has one; false when the system refuses it. For threads the crash-capture engine starts.
    static bool installThreadAlternateStack();

    // Empties the chain and forgets the saved actions; the installed actions stay.
    static void resetHandlers();

    // Size of the alternate stacks made from now on (tests: a size the system refuses).
    static void setAltStackSizeForTesting(std::size_t size);
    // Runs body(arg) while holding the registration lock (tests: a crash meanwhile).
    static void holdRegistrationLockForTesting(void (*body)(void*), void* arg);

    static constexpr std::size_t kAltStackSize = 64 * 1024;
};
