#pragma once
// Helper code built with frame pointers for the crash-capture tests: a thread that enters
// crashtest_level1 -> crashtest_level2 -> crashtest_level3 and then waits in one of several ways
// until told to go, or recurses to a given depth first.
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace crashtest {

enum class Park { Sleep, Read, CondWait, Spin, BlockAllSignals, Call };

struct ParkSpec {
    Park how = Park::Sleep;
    int extraDepth = 0;           // recursion levels (crashtest_recurse) below level3
    std::atomic<bool> go{false};  // set to let the thread finish
    std::atomic<bool> parked{false};
    std::atomic<int> tid{0};
    int pipeRead = -1;  // Park::Read: a pipe nobody writes to until the end
    pthread_mutex_t* mutex = nullptr;
    pthread_cond_t* cond = nullptr;
    void (*callback)(ParkSpec*) = nullptr;  // Park::Call: called in place of waiting
    void* data = nullptr;                   // for the callback
};

}  // namespace crashtest

extern "C" {
void crashtest_level1(crashtest::ParkSpec* spec);
void crashtest_level2(crashtest::ParkSpec* spec);
void crashtest_level3(crashtest::ParkSpec* spec);
void crashtest_recurse(crashtest::ParkSpec* spec, int depth);
void crashtest_park(crashtest::ParkSpec* spec);
// Thread entry: runs crashtest_level1(spec).
void* crashtest_thread_main(void* spec);
}
