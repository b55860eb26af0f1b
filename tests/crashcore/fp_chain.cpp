/*
 * Gives a thread a known call stack and holds it there. Control runs from crashtest_thread_main
 * down through the levels, plus optional recursion, to crashtest_park, which waits as the ParkSpec
 * asks; when the wait ends, the calls return in turn. The spec is shared with the controlling
 * thread: this side sets tid and parked, and reads go.
 */
#include "fp_chain.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Compiled with frame pointers and without inlining: each function keeps its frame record, and
// the asm statements after each call keep the calls from becoming tail jumps.
extern "C" {

__attribute__((noinline)) void crashtest_park(crashtest::ParkSpec* spec) {
    using crashtest::Park;
    spec->tid.store(static_cast<int>(syscall(SYS_gettid)));
    if (spec->how == Park::BlockAllSignals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
    }
    // Set after tid and the signal mask, so whoever sees parked true can rely on both. The wait
    // itself starts just after, so the thread may not be blocked yet.
    spec->parked.store(true);
    switch (spec->how) {
        case Park::Sleep:
        case Park::BlockAllSignals:
            while (!spec->go.load()) {
                struct timespec t = {0, 5000000};
                nanosleep(&t, nullptr);
            }
            break;
        case Park::Read: {
            char c;
            // A negative result, such as EINTR from a signal, retries; a byte or end of file ends
            // the wait.
            while (read(spec->pipeRead, &c, 1) < 0) {
            }
            break;
        }
        case Park::CondWait:
            pthread_mutex_lock(spec->mutex);
            while (!spec->go.load()) pthread_cond_wait(spec->cond, spec->mutex);
            pthread_mutex_unlock(spec->mutex);
            break;
        case Park::Call:
            spec->callback(spec);
            break;
        case Park::Spin:
            while (!spec->go.load(std::memory_order_relaxed)) {
                asm volatile("" ::: "memory");
            }
            break;
    }
    asm volatile("");
}

__attribute__((noinline)) void crashtest_recurse(crashtest::ParkSpec* spec, int depth) {
    // Depth 0 still makes a frame: an extraDepth of 2 gives three crashtest_recurse frames, for 2,
    // 1 and 0.
    if (depth > 0)
        crashtest_recurse(spec, depth - 1);
    else
        crashtest_park(spec);
    asm volatile("");
}

__attribute__((noinline)) void crashtest_level3(crashtest::ParkSpec* spec) {
    if (spec->extraDepth > 0)
        crashtest_recurse(spec, spec->extraDepth);
    else
        crashtest_park(spec);
    asm volatile("");
}

__attribute__((noinline)) void crashtest_level2(crashtest::ParkSpec* spec) {
    crashtest_level3(spec);
    asm volatile("");
}

__attribute__((noinline)) void crashtest_level1(crashtest::ParkSpec* spec) {
    crashtest_level2(spec);
    asm volatile("");
}

__attribute__((noinline)) void* crashtest_thread_main(void* spec) {
    crashtest_level1(static_cast<crashtest::ParkSpec*>(spec));
    asm volatile("");
    return nullptr;
}
}
