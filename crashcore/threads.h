#pragma once
// The threads of our own process, for the crash path: listing them (/proc/self/task read with
// getdents64 into fixed storage) and holding them still while their stacks are walked. A thread is
// "suspended" by a real-time signal whose handler copies the interrupted registers into a slot
// prepared for it and waits on a futex until it is released. A thread that cannot take the signal
// (it blocks it, or a debugger holds it) is given up on once the kernel's status of it has said so
// for a few looks in a row; one that merely does not run in time, at a deadline. Either has no
// registers and is written without frames.
// Only system calls are used once prepared: no allocation, no locks, nothing of the loader.
#include <cstdint>

#include "crashcore/async.h"
#include "crashcore/thread_state.h"

enum { RCCRASH_MAX_THREADS = 1024 };

typedef struct rccrash_thread_list {
    uint32_t count;
    bool truncated;  // the process had more threads than the list holds
    rccrash_thread_t threads[RCCRASH_MAX_THREADS];
} rccrash_thread_list_t;

// Picks the stop signal (a real-time signal nobody handles) and installs its handler. Not
// async-safe; call before any crash (enabling capture, or before a live report). Safe to call
// again. INTERNAL when no signal is free or the handler cannot be installed.
rccrash_error_t rccrash_threads_prepare(void);
// The stop signal in use, 0 before preparation.
int rccrash_threads_stop_signal(void);

// The threads of the running process, in the order the kernel lists them. INTERNAL when the list
// cannot be read (no /proc); the list is then empty.
rccrash_error_t rccrash_task_threads(rccrash_thread_list_t* list);

// Stops every listed thread except `except` and waits until each has stopped, is gone, or the
// deadline (nanoseconds from now) passes. One set of threads at a time: the caller owns the stop
// until rccrash_threads_resume. INTERNAL when not prepared.
rccrash_error_t rccrash_threads_suspend(const rccrash_thread_list_t* list, rccrash_thread_t except,
                                        uint64_t deadline_ns);
// Tests: make rccrash_task_threads fail as it would without /proc.
void rccrash_threads_fail_listing_for_testing(bool fail);
// Releases every stopped thread (threads that stop late return at once).
void rccrash_threads_resume(void);
// Number of threads that stopped in the last suspend.
uint32_t rccrash_threads_suspended_count(void);

// A thread that waits, inside its crash handler, while another thread writes the report for it
// declares the registers it had when it crashed: a stop then leaves it alone (it is still already)
// and gives these registers as its own, and rccrash_threads_declared_state reads them back. At
// most RCCRASH_MAX_DECLARED_THREADS threads at once; false when all places are taken. The calling
// thread withdraws its declaration before it goes on. Async-signal-safe.
enum { RCCRASH_MAX_DECLARED_THREADS = 16 };
bool rccrash_threads_declare_stopped(const rccrash_async_thread_state_t* state);
void rccrash_threads_withdraw_declaration(void);
bool rccrash_threads_declared_state(rccrash_thread_t thread, rccrash_async_thread_state_t* state);

// The default wait for threads to stop: long enough for a loaded machine (or a thread held in the
// kernel a while, on a slow disk or a network file system), short enough that a dying process is
// not held up for long by a thread that never answers.
constexpr uint64_t RCCRASH_THREADS_DEFAULT_DEADLINE_NS = 2000000000ull;
