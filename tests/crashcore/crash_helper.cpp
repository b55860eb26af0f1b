// A process that crashes (or reports on itself) for the crash-capture tests, writing its report
// through the crash path from its own signal handler:
//   crash_helper malloc-guard REPORT   another thread allocates all the time; the crash path must
//                                      not allocate (a marker file REPORT.malloc says it did)
//   crash_helper loader-held REPORT PLUGIN   a thread holds the loader's lock (in PLUGIN's
//                                      constructor) when the crash comes
//   crash_helper park REPORT           a thread spins inside the frame-pointer chain; writes a
//                                      report, prints that thread's id and waits for stdin to end
// A crash writes REPORT, and REPORT.stack with the deepest use of the alternate signal stack.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "crashcore/writer.h"
#include "fp_chain.h"
#include "platform/dispatch/dispatch_queue.h"

namespace {

rccrash_crash_context_t g_context;
std::string g_stackFile;
std::string g_mallocMarker;
std::atomic<int> g_crashingThread{0};
char* g_altStack = nullptr;
constexpr unsigned char kPaint = 0xa5;

int currentTid() {
    return static_cast<int>(syscall(SYS_gettid));
}

void writeNumberFile(const char* path, uint64_t value) {
    char text[32];
    int n = 0;
    char digits[24];
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!write(fd, text, static_cast<size_t>(n));
        close(fd);
    }
}

void crashHandler(int signo, siginfo_t* info, void* context) {
    g_crashingThread.store(currentTid());
    rccrash_async_thread_state_t state;
    rccrash_async_thread_state_init_from_mcontext(&state, static_cast<const ucontext_t*>(context));
    rccrash_log_bsd_signal_info_t bsd;
    rccrash_signal_translate(signo, info->si_code, &bsd.signo, &bsd.code);
    bsd.address = reinterpret_cast<uint64_t>(info->si_addr);
    const rccrash_log_signal_info_t siginfo = {&bsd, nullptr};
    rccrash_write_report(&g_context, static_cast<rccrash_thread_t>(currentTid()), &state, &siginfo);
    g_crashingThread.store(0);

    // How deep the writer went into the alternate stack (it grows down from the top).
    size_t untouched = 0;
    while (untouched < platform::kAltSignalStackSize &&
           static_cast<unsigned char>(g_altStack[untouched]) == kPaint)
        ++untouched;
    writeNumberFile(g_stackFile.c_str(), platform::kAltSignalStackSize - untouched);

    signal(signo, SIG_DFL);  // the fault repeats and ends the process
}

void prepare(const char* report) {
    if (rccrash_log_writer_init(&g_context.writer, "org.dudir.crashhelper", "3.2", nullptr,
                                RCCRASH_SYMBOLICATION_SYMBOL_TABLE, false) != RCCRASH_ERROR_NONE ||
        rccrash_crash_context_prepare(&g_context, report) != RCCRASH_ERROR_NONE) {
        fprintf(stderr, "could not prepare crash capture\n");
        exit(2);
    }
    g_stackFile = std::string(report) + ".stack";
    g_mallocMarker = std::string(report) + ".malloc";

    // An alternate stack of the platform threads' size, painted to see how much is used.
    g_altStack = static_cast<char*>(aligned_alloc(4096, platform::kAltSignalStackSize));
    memset(g_altStack, kPaint, platform::kAltSignalStackSize);
    stack_t ss = {};
    ss.ss_sp = g_altStack;
    ss.ss_size = platform::kAltSignalStackSize;
    sigaltstack(&ss, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

// An address in the never-mapped first page, not null: the undefined-behaviour sanitizer would
// stop at a null store itself (and, with the loader's lock held, hang looking up symbols).
int* volatile g_nowhere = reinterpret_cast<int*>(16);

__attribute__((noinline)) void crashNow() {
    *g_nowhere = 1;
}

[[maybe_unused]] void* allocateForever(void*) {
    for (;;) {
        void* p = malloc(64);
        free(p);
        p = calloc(3, 17);
        p = realloc(p, 200);
        free(p);
    }
    return nullptr;
}

void* openBlockingPlugin(void* path) {
    dlopen(static_cast<const char*>(path), RTLD_NOW);  // never returns
    return nullptr;
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define CRASH_HELPER_GUARDS_MALLOC 1
// The allocator, watched: a call on the crashing thread while it writes the report is recorded.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
void noteAllocation() {
    if (g_crashingThread.load(std::memory_order_relaxed) != currentTid()) return;
    const int fd = open(g_mallocMarker.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        (void)!write(fd, "allocated\n", 10);
        close(fd);
    }
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    noteAllocation();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
void free(void* p) {
    noteAllocation();
    __libc_free(p);
}
}
#endif

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    prepare(argv[2]);

    if (mode == "malloc-guard") {
#ifndef CRASH_HELPER_GUARDS_MALLOC
        printf("skip: the sanitizer owns the allocator\n");
        return 0;
#else
        pthread_t t;
        pthread_create(&t, nullptr, allocateForever, nullptr);
        usleep(20000);
        crashNow();
#endif
    } else if (mode == "loader-held" && argc >= 4) {
        int ready[2];
        if (pipe(ready) != 0) return 3;
        setenv("CRASH_HELPER_READY_FD", std::to_string(ready[1]).c_str(), 1);
        pthread_t t;
        pthread_create(&t, nullptr, openBlockingPlugin, argv[3]);
        char c;
        if (read(ready[0], &c, 1) != 1) return 4;  // the constructor runs: the loader's lock is held
        crashNow();
    } else if (mode == "park") {
        crashtest::ParkSpec spec;
        spec.how = crashtest::Park::Spin;
        pthread_t t;
        pthread_create(&t, nullptr, crashtest_thread_main, &spec);
        while (!spec.parked.load()) usleep(1000);
        rccrash_write_report_with_state_context_t write = {&g_context, rccrash_async_current_thread(),
                                                           nullptr};
        const rccrash_log_bsd_signal_info_t bsd = {5, 2, 0};
        const rccrash_log_signal_info_t siginfo = {&bsd, nullptr};
        write.siginfo = &siginfo;
        if (rccrash_with_current_thread_state(rccrash_write_report_with_state, &write) != RCCRASH_ERROR_NONE)
            return 5;
        printf("%d\n", spec.tid.load());
        fflush(stdout);
        char c;
        while (read(0, &c, 1) > 0) {
        }
        spec.go.store(true);
        pthread_join(t, nullptr);
        return 0;
    }
    return 64;
}
