/*
 * Routes crash signals through a chain of callbacks. Registering gives the thread an alternate
 * stack, makes sure the forwarding callback ends the chain, installs one common handler per signal
 * while saving the action it replaces, and then puts the new callback in front. When a signal
 * arrives, the handler runs the head of the chain, and each callback decides whether to run the
 * rest through the `next` it is given. The forwarding callback looks up the saved action by signal
 * number. If nobody handles the signal, the default action is restored and the signal raised
 * again.
 */
#include "crashcore/signal_handler.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "crashcore/async_list.h"
#include "crashcore/crash_report.h"

namespace {

// Both fields count for equality, so one function registered with two contexts makes two distinct
// records.
struct CallbackRecord {
    rccrash_signal_handler_callback_func callback;
    void* context;
    bool operator==(const CallbackRecord& o) const { return callback == o.callback && context == o.context; }
};

// Equality looks at the signal number alone, as one saved action is kept per signal.
struct PreviousAction {
    int32_t signo;
    struct sigaction action;
    bool operator==(const PreviousAction& o) const { return signo == o.signo; }
};

// Kept for the life of the process, never destroyed: the handlers stay installed until the
// process has ended, and a crash during exit (a late destructor, another thread still running)
// walks these lists. (Constant-initialised: they exist before any code runs.)
template <typename T>
union KeptForLife {
    // A union does not destroy its member by itself, so the empty destructor below leaves the list
    // intact at exit.
    T value;
    constexpr KeptForLife() : value() {}
    ~KeptForLife() {}
};
constinit KeptForLife<rccrash_async_list<CallbackRecord>> gCallbackList;
constinit KeptForLife<rccrash_async_list<PreviousAction>> gPreviousActionList;
auto& gCallbacks = gCallbackList.value;
auto& gPreviousActions = gPreviousActionList.value;
// Makes looking for a saved action and adding one a single step; otherwise two threads could both
// find none for a signal and both append an entry.
pthread_mutex_t gRegistrationLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<std::size_t> gAltStackSize{RCCrashSignalHandler::kAltStackSize};

platform::Error posixError(int err, const char* description) {
    platform::Error e(RCCrashReporterErrorDomain, RCCrashErrorOperatingSystem, description);
    e.userInfo["NSUnderlyingError"] =
        platform::Value(std::string("NSPOSIXErrorDomain ") + std::to_string(err) + ": " + strerror(err));
    e.userInfo["NSUnderlyingErrorCode"] = platform::Value(static_cast<double>(err));
    return e;
}

// One alternate stack per thread that registers (a guard page below it), never shared between
// threads; a thread that has one already (the platform's threads do) keeps its own.
struct ThreadAltStack {
    void* memory = nullptr;
    std::size_t length = 0;
    ~ThreadAltStack() {
        if (!memory) return;
        // The stack is switched off before it is unmapped, or a signal in between would be
        // delivered onto memory that is gone.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, length);
    }
};

bool installThreadAltStack() {
    thread_local ThreadAltStack stack;
    if (stack.memory) return true;
    stack_t current{};
    // `stack.memory` stays null on this path, so the destructor leaves a stack it did not make
    // alone.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
    const std::size_t size = gAltStackSize.load();
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages and adds one for the guard: 65536 bytes with 4096-byte
    // pages map 69632.
    const std::size_t length = ((size + page - 1) / page) * page + page;
    void* memory =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    // Stacks grow downward here, so an overflow runs into this lowest page and faults instead of
    // overwriting neighbouring memory.
    mprotect(memory, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(memory) + page;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
        // munmap may change errno, from which the caller builds its error.
        const int err = errno;
        munmap(memory, length);
        errno = err;
        return false;
    }
    // Recorded only once the system has accepted the stack, so the destructor never switches off
    // one that was not installed.
    stack.memory = memory;
    stack.length = length;
    return true;
}

using CallbackNode = rccrash_async_list<CallbackRecord>::node;

// Calls the record after `current` (the head when null). Async-signal-safe.
bool dispatch(int signo, siginfo_t* info, ucontext_t* uap, void* current) {
    // Stays set while the callback runs, because `next` points at a list node; each return path
    // must clear it.
    gCallbacks.set_reading(true);
    CallbackNode* node = gCallbacks.next(static_cast<CallbackNode*>(current));
    if (!node) {
        gCallbacks.set_reading(false);
        return false;
    }
    // The context is the node now running, so calling `next` re-enters dispatch, which steps one
    // node on. In a chain A, B, the call made by A arrives with A as `current` and runs B. The
    // struct lives in this stack frame and must not be kept after the callback returns.
    rccrash_signal_handler_callback_t next = {dispatch, node};
    const CallbackRecord record = node->get();
    const bool handled =
        record.callback(signo, info, uap, record.context, gCallbacks.next(node) ? &next : nullptr);
    gCallbacks.set_reading(false);
    return handled;
}

// The last callback of the chain: passes the signal on to the action installed before ours.
bool callPreviousAction(int signo, siginfo_t* info, ucontext_t* uap, void*,
                        rccrash_signal_handler_callback_t* next) {
    // Any record behind this one gets the signal first; the saved action runs only if that
    // declines.
    if (next && rccrash_signal_handler_callback_next(next, signo, info, uap)) return true;
    bool found = false;
    struct sigaction previous;
    gPreviousActions.set_reading(true);
    for (auto* n = gPreviousActions.next(nullptr); n; n = gPreviousActions.next(n)) {
        const PreviousAction saved = n->get();
        if (saved.signo != signo) continue;
        previous = saved.action;
        found = true;
        break;
    }
    // Reading ends before the saved handler is called, as that handler may never return.
    // `previous` is a copy and needs no node.
    gPreviousActions.set_reading(false);
    if (!found) return false;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signo, info, uap);
        return true;
    }
    if (previous.sa_handler == SIG_IGN) return true;
    // SIG_DFL is not a callable function; returning false lets signalHandler restore the default
    // action.
    if (previous.sa_handler == SIG_DFL) return false;
    previous.sa_handler(signo);
    return true;
}

void signalHandler(int signo, siginfo_t* info, void* uap) {
    // The signal may have interrupted code that has yet to read its own errno.
    const int savedErrno = errno;
    if (!dispatch(signo, info, static_cast<ucontext_t*>(uap), nullptr)) {
        // Not handled: the default action, delivered once this returns, ends the process. (The
        // crash callbacks put it back themselves; a chain without them would otherwise come back
        // here for ever.)
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(signo, &dfl, nullptr);
        // The handler is installed without SA_NODEFER, so this signal is blocked until the handler
        // returns and only then takes the default action.
        raise(signo);
    }
    errno = savedErrno;
}

// A saved action stands for an installed handler, which makes this the once-per-signal test. After
// resetHandlers it answers false although the handler is still in place.
bool savedActionFor(int signo) {
    bool found = false;
    gPreviousActions.set_reading(true);
    for (auto* n = gPreviousActions.next(nullptr); n && !found; n = gPreviousActions.next(n))
        found = n->get().signo == signo;
    gPreviousActions.set_reading(false);
    return found;
}

}  // namespace

bool rccrash_signal_handler_callback_next(rccrash_signal_handler_callback_t* next, int signo, siginfo_t* info,
                                          ucontext_t* uap) {
    return next->callback(signo, info, uap, next->context);
}

RCCrashSignalHandler& RCCrashSignalHandler::sharedHandler() {
    static RCCrashSignalHandler handler;
    return handler;
}

bool RCCrashSignalHandler::installThreadAlternateStack() {
    return installThreadAltStack();
}

void RCCrashSignalHandler::setAltStackSizeForTesting(std::size_t size) {
    gAltStackSize.store(size);
}

// `body` must not register a handler: the lock is not recursive.
void RCCrashSignalHandler::holdRegistrationLockForTesting(void (*body)(void*), void* arg) {
    pthread_mutex_lock(&gRegistrationLock);
    body(arg);
    pthread_mutex_unlock(&gRegistrationLock);
}

bool RCCrashSignalHandler::registerHandlerWithSignal(int signo, platform::Error* error) {
    pthread_mutex_lock(&gRegistrationLock);
    bool ok = true;
    if (!installThreadAltStack()) {
        platform::setError(error, posixError(errno, "Could not initialize alternative signal stack"));
        ok = false;
    }
    if (ok) {
        // Done before sigaction, so a signal that arrives as soon as the handler is live finds a
        // chain to run. One forwarding record serves all signals.
        CallbackNode* tail = gCallbacks.tail.load();
        if (!tail || tail->get().callback != callPreviousAction)
            gCallbacks.append({callPreviousAction, nullptr});
    }
    if (ok && !savedActionFor(signo)) {
        struct sigaction action {};
        action.sa_sigaction = signalHandler;
        // SA_ONSTACK lets the handler run even when the crash is an overflow of the thread's
        // normal stack.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        PreviousAction previous{};
        previous.signo = signo;
        if (sigaction(signo, &action, &previous.action) != 0) {
            platform::setError(error, posixError(errno, "Failed to register signal handler"));
            ok = false;
        } else {
            // Our own handler, left installed by an earlier registration whose saved action was
            // forgotten (resetHandlers): passing the signal on to it would come straight back.
            if ((previous.action.sa_flags & SA_SIGINFO) && previous.action.sa_sigaction == signalHandler) {
                // Clearing the whole struct also drops SA_SIGINFO, so callPreviousAction goes on
                // to compare sa_handler and finds SIG_DFL.
                memset(&previous.action, 0, sizeof previous.action);
                previous.action.sa_handler = SIG_DFL;
            }
            gPreviousActions.append(previous);
        }
    }
    pthread_mutex_unlock(&gRegistrationLock);
    return ok;
}

bool RCCrashSignalHandler::registerHandlerForSignal(int signo, rccrash_signal_handler_callback_func callback,
                                                    void* context, platform::Error* error) {
    if (!registerHandlerWithSignal(signo, error)) return false;
    // The record does not hold the signal number: a callback registered for one signal is also run
    // for the others registered, and has to check signo itself. A failed installation adds no
    // callback.
    gCallbacks.prepend({callback, context});
    return true;
}

void RCCrashSignalHandler::resetHandlers() {
    // Takes the head afresh each round, because a removed node cannot be used to step on.
    for (;;) {
        auto* n = gPreviousActions.next(nullptr);
        if (!n) break;
        gPreviousActions.remove(n->get());
    }
    for (;;) {
        auto* n = gCallbacks.next(nullptr);
        if (!n) break;
        gCallbacks.remove(n->get());
    }
}
