// A process that enables crash capture as the application does and then crashes in one of many
// ways, for the crash table test:
//   signal_helper CASE HOME MARKER
//   signal_helper mach:CASE HOME MARKER     the same with capture in the Mach exception mode
//   signal_helper mach-forward:CASE ...     ... with an earlier exception handler registered
//                                           before capture, which notes in MARKER.forwarded what
//                                           reaches it and answers KERN_FAILURE
//   signal_helper mach-forward64:CASE ...   ... the same handler registered for 64-bit codes
// The reporter keeps its folders under HOME; its crash callback appends a line to MARKER
// ("written", or in the Mach exception mode "written by N", N the thread that ran it). Before
// crashing the helper prints "tid N" (the thread that will fault), "addr N" (the expected fault
// address, when there is one) and "threads N" (the process's threads at that moment).
//   signal_helper reserve-link:WHEN HOME MARKER   a link to HOME/outside.txt stands at the report's
//   signal_helper reserve-fifo:WHEN HOME MARKER   reserve name (a FIFO): WHEN "before" capture is
//                                                 enabled or "after"; then the main thread faults
//   signal_helper exit-fault:HOW HOME MARKER      a fault while the process exits (HOW below)
//   signal_helper folder-swapped HOME MARKER      after capture is enabled, the crash folder is moved
//                                                 to HOME/moved and a link to HOME/outside put in its
//                                                 place; then the main thread faults
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crashcore/crash_reporter.h"
#include "crashcore/image_list.h"
#include "crashcore/task.h"
#include "crashcore/writer.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/exception.h"
#include "platform/net/http.h"

namespace {

// Plain storage: a crash during exit may come after every static object is destroyed.
char gMarker[4096];
bool gMarkerNamesThread = false;

void markerCallback(siginfo_t*, ucontext_t*, void*) {
    const int fd = open(gMarker, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        if (gMarkerNamesThread) {
            char line[40] = "written by ";
            size_t at = strlen(line);
            char digits[16];
            int n = 0;
            for (long t = syscall(SYS_gettid); t > 0 && n < 16; t /= 10)
                digits[n++] = static_cast<char>('0' + t % 10);
            while (n > 0) line[at++] = digits[--n];
            line[at++] = '\n';
            (void)!write(fd, line, at);
        } else {
            (void)!write(fd, "written\n", 8);
        }
        close(fd);
    }
}

int tid() {
    return static_cast<int>(syscall(SYS_gettid));
}

int taskCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

void announce(uint64_t address, bool hasAddress) {
    printf("tid %d\n", tid());
    if (hasAddress) printf("addr %llu\n", static_cast<unsigned long long>(address));
    printf("threads %d\n", taskCount());
    fflush(stdout);
}

std::atomic<int> gParked{0};

// The earlier exception handler: notes the first request ("forwarded ID TYPE COUNT CODES..."), answers
// it with KERN_FAILURE, then stays (so the process's thread count does not change).
void earlierHandler(rccrash_port_t port, std::string note) {
    alignas(8) uint8_t buffer[1024];
    auto* header = reinterpret_cast<rccrash_msg_header_t*>(buffer);
    if (rccrash_msg_receive(port, header, sizeof buffer, -1) == RCCRASH_MACH_SUCCESS && header->size >= 68) {
        uint32_t type, count;
        memcpy(&type, buffer + 60, 4);
        memcpy(&count, buffer + 64, 4);
        std::string line = "forwarded " + std::to_string(header->id) + " " + std::to_string(type) + " " +
                           std::to_string(count);
        for (uint32_t i = 0; i < count && 68 + 4 * (i + 1) <= header->size; ++i) {
            uint32_t code;
            memcpy(&code, buffer + 68 + 4 * i, 4);
            line += " " + std::to_string(code);
        }
        FILE* f = fopen(note.c_str(), "w");
        if (f) {
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        }
        struct {
            rccrash_msg_header_t header;
            rccrash_ndr_record_t ndr;
            int32_t result;
        } answer = {};
        answer.header.bits = rccrash_msgh_bits_remote(header->bits);
        answer.header.size = sizeof answer;
        answer.header.remote_port = header->remote_port;
        answer.header.id = header->id + 100;
        answer.ndr = rccrash_ndr_record;
        answer.result = RCCRASH_MACH_FAILURE;
        rccrash_msg_send(&answer.header);
    }
    for (;;) pause();
}

}  // namespace

// The crash sites, with C names so the report's symbols can be checked as they are.
extern "C" {

// Null, except under the sanitizers, which stop at a null store themselves: there the first page.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
int* volatile helper_nowhere = reinterpret_cast<int*>(16);
#else
int* volatile helper_nowhere = nullptr;
#endif

__attribute__((noinline)) void crash_segv_null() {
    *helper_nowhere = 1;
}

__attribute__((noinline)) void crash_segv_readonly(int* page) {
    *reinterpret_cast<volatile int*>(page) = 1;
}

__attribute__((noinline)) int crash_bus(const volatile int* mapped) {
    return mapped[0];
}

__attribute__((noinline)) void crash_ill() {
    __asm__ volatile("ud2");
}

__attribute__((noinline)) void crash_fpe() {
    __asm__ volatile("xor %%ecx, %%ecx\n\tmov $1, %%eax\n\tcltd\n\tidiv %%ecx" ::: "eax", "ecx", "edx");
}

__attribute__((noinline)) void crash_trap() {
    __asm__ volatile("int3");
}

__attribute__((noinline)) void crash_abort() {
    abort();
}

// abort() is this function's last instruction: its return address lies past its end.
__attribute__((noinline, noreturn)) void crash_abort_tail() {
    abort();
}
__attribute__((noinline)) int after_abort_tail(int x) {
    return x * 3 + 1;
}

volatile int helper_depth_limit = 1 << 30;  // never reached: the stack ends first

__attribute__((noinline)) int crash_overflow(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth > helper_depth_limit) return pad[0];
    return crash_overflow(depth + 1) + pad[0];
}

__attribute__((noinline)) void helper_level1(void (*crash)()) {
    crash();
    __asm__ volatile("");
}

}  // extern "C"

namespace {

void* parkThread(void* how) {
    const long kind = reinterpret_cast<long>(how);
    gParked.fetch_add(1);
    if (kind == 0) {
        for (;;) sleep(100);
    } else if (kind == 1) {
        int p[2];
        if (pipe(p) == 0) {
            char c;
            (void)!read(p[0], &c, 1);
        }
    } else if (kind == 2) {
        static std::mutex m;
        static std::condition_variable cv;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [] { return false; });
    } else {
        std::atomic<unsigned long> spins{0};
        for (;;) spins.fetch_add(1, std::memory_order_relaxed);
    }
    return nullptr;
}

// n threads, in turn asleep, reading a pipe, waiting on a condition and (with `spinning`) busy.
void startThreads(int n, bool spinning = true) {
    for (int i = 0; i < n; ++i) {
        pthread_t t;
        pthread_create(&t, nullptr, parkThread,
                       reinterpret_cast<void*>(static_cast<long>(i % (spinning ? 4 : 3))));
        pthread_detach(t);
    }
    while (gParked.load() < n) usleep(1000);
    usleep(20000);
}

// Writes `path` until the disk is full, then gives `leave` bytes back.
bool fillLeaving(const std::string& path, size_t leave) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    static char block[4096];
    memset(block, 'f', sizeof block);
    size_t wrote = 0;
    for (;;) {
        const ssize_t n = write(fd, block, sizeof block);
        if (n <= 0) break;
        wrote += static_cast<size_t>(n);
    }
    const bool ok = wrote > leave && ftruncate(fd, static_cast<off_t>(wrote - leave)) == 0;
    close(fd);
    printf("filled %zu\n", wrote - leave);
    return ok;
}

void blockForever(void*) {
    for (;;) pause();
}

uint64_t monotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// "together:N:SPREAD": N threads fault (null stores) together, the i-th SPREAD*i/(N-1)
// microseconds after the first; each busy-waits for its moment, so the spread is kept closely.
void faultTogether(int n, uint64_t spreadUs) {
    std::atomic<int> ready{0};
    std::atomic<uint64_t> start{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (start.load() == 0) {
            }
            const uint64_t at = start.load() + (n > 1 ? spreadUs * static_cast<uint64_t>(i) / (n - 1) : 0);
            while (monotonicUs() < at) {
            }
            helper_level1(crash_segv_null);
        });
    }
    while (ready.load() < n) usleep(100);
    usleep(2000);
    announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
    start.store(monotonicUs() + 1000);
    for (auto& t : threads) t.join();
}

// "threads1100": 1098 threads and main stand still, then one more, created last (and so listed last by the
// kernel), faults.
void faultAsThe1100th() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    for (int i = 0; i < 1098; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, parkThread, nullptr) != 0) {
            fprintf(stderr, "thread %d: cannot create\n", i);
            exit(6);
        }
        pthread_detach(t);
    }
    while (gParked.load() < 1098) usleep(1000);
    std::thread last([] {
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    });
    last.join();
}

std::vector<int> threadIds() {
    std::vector<int> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ids.push_back(std::stoi(e.path().filename().string()));
    return ids;
}

void overflowHere(int) {
    crash_overflow(0);
}

// "overflow-net-closer": the network library is loaded by a request to a closed port on 127.0.0.1,
// which starts the thread that closes it when idle (kept waiting here); a signal handler run on
// that thread's own stack then recurses until the stack ends.
int overflowNetworkCloser() {
    platform::setNetworkLibraryIdleDelay(std::chrono::hours(1));
    const std::vector<int> before = threadIds();
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 6;  // bound, never listening: a connection is refused
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    request.timeoutSeconds = 10;
    platform::performHttpRequest(request);
    if (!platform::networkLibraryLoaded()) return 7;
    // The closer is the one thread the request left behind (any other of the library's ends with
    // the transfer); it is named, where it is started as it should be.
    std::vector<int> added;
    for (int wait = 0; wait < 300 && (added.size() != 1 || wait < 5); ++wait) {
        usleep(10000);
        added.clear();
        for (int id : threadIds())
            if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
    }
    if (added.empty()) return 8;
    int closer = added.back();
    for (int id : added) {
        char comm[32] = {};
        const int fd = open(("/proc/self/task/" + std::to_string(id) + "/comm").c_str(), O_RDONLY);
        if (fd >= 0 && read(fd, comm, sizeof comm - 1) > 0 && strncmp(comm, "dudir.net.close", 15) == 0)
            closer = id;
        if (fd >= 0) close(fd);
    }
    struct sigaction sa {};
    sa.sa_handler = overflowHere;  // on the thread's own stack
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    printf("tid %d\nthreads %d\n", closer, taskCount());
    fflush(stdout);
    syscall(SYS_tgkill, getpid(), closer, SIGUSR1);
    for (;;) pause();
}

// A crash while the process exits. "atexit": from a handler registered in main, which runs before
// the static objects are destroyed; "late": from one registered before any static object was made,
// which runs after they all are; "thread": on another thread, while the exiting main thread waits
// in such a late handler.
std::atomic<int> gExitFaultKind{0};  // 0: none, 1: in the handler, 2: on the waiting thread
std::atomic<bool> gExitFaultNow{false};

void faultAtExit() {
    const int kind = gExitFaultKind.load();
    if (kind == 1) {
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (kind == 2) {
        gExitFaultNow.store(true);
        for (;;) pause();
    }
}

__attribute__((constructor(101))) void registerLateExitHandler() {
    atexit([] {
        if (gExitFaultKind.load() != 0 && gExitFaultKind.load() != 3) faultAtExit();
    });
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepareNetworking();
    if (argc < 4) return 64;
    std::string mode = argv[1];
    uint64_t handlerType = RCCrashSignalHandlerTypeBSD;
    int32_t earlierBehavior = 0;
    for (const auto& [prefix, behavior] : {std::pair<std::string, int32_t>{"mach:", 0},
                                           {"mach-forward:", 1},
                                           {"mach-forward64:", static_cast<int32_t>(0x80000001u)}}) {
        if (mode.rfind(prefix, 0) != 0) continue;
        mode = mode.substr(prefix.size());
        handlerType = RCCrashSignalHandlerTypeMach;
        gMarkerNamesThread = true;
        earlierBehavior = behavior;
    }
    if (earlierBehavior != 0) {
        rccrash_port_t port;
        if (rccrash_port_allocate_receive(&port) != RCCRASH_MACH_SUCCESS) return 5;
        std::thread(earlierHandler, port, std::string(argv[3]) + ".forwarded").detach();
        RCCrashMachExceptionPort earlier(port, 110, earlierBehavior, 4);
        if (!earlier.registerForTask(RCCRASH_MACH_TASK_SELF, nullptr)) return 5;
    }
    setenv("DUDIR_HOME", argv[2], 1);
    snprintf(gMarker, sizeof gMarker, "%s", argv[3]);
    // "nearly-full:KIB:N": the disk that holds HOME is filled before capture is enabled, up to KIB
    // KiB left; then N more threads stand still and the main thread faults.
    int leftKib = 0, fullThreads = 0;
    const bool nearlyFull = sscanf(mode.c_str(), "nearly-full:%d:%d", &leftKib, &fullThreads) == 2;
    if (nearlyFull && !fillLeaving(std::string(argv[2]) + "/filler", static_cast<size_t>(leftKib) * 1024))
        return 4;
    platform::installRuntimeTerminateHandler();

    RCCrashReporter reporter("org.dudir/helper", "7", std::string("1.0"),
                             RCCrashReporterConfig(handlerType, RCCrashSymbolicationStrategyAll));
    // "reserve-link:WHEN", "reserve-fifo:WHEN": something other than our file at the reserve's name.
    const std::string reserve = reporter.crashReportPath().string() + ".reserve";
    const auto plantAtReserve = [&](const std::string& what) {
        std::filesystem::create_directories(reporter.crashReportDirectory());
        unlink(reserve.c_str());
        if (what == "link")
            return symlink((std::string(argv[2]) + "/outside.txt").c_str(), reserve.c_str()) == 0;
        return mkfifo(reserve.c_str(), 0644) == 0;
    };
    for (const char* what : {"link", "fifo"}) {
        if (mode == std::string("reserve-") + what + ":before" && !plantAtReserve(what)) return 4;
    }
    RCCrashReporterCallbacks callbacks;
    callbacks.handleSignal = markerCallback;
    reporter.setCrashCallbacks(&callbacks);
    platform::Error error;
    if (!reporter.enableCrashReporter(&error)) {
        fprintf(stderr, "enable: %s\n", error.description().c_str());
        return 3;
    }

    if (mode == "segv-null") {
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode.rfind("reserve-", 0) == 0) {
        for (const char* what : {"link", "fifo"}) {
            if (mode == std::string("reserve-") + what + ":after" && !plantAtReserve(what)) return 4;
        }
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode.rfind("exit-fault:", 0) == 0) {
        const std::string how = mode.substr(strlen("exit-fault:"));
        if (how == "atexit") {
            gExitFaultKind.store(3);  // not the late handler
            atexit([] {
                announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
                helper_level1(crash_segv_null);
            });
        } else if (how == "late") {
            gExitFaultKind.store(1);
        } else if (how == "thread") {
            gExitFaultKind.store(2);
            std::thread([] {
                while (!gExitFaultNow.load()) usleep(1000);
                usleep(20000);  // main waits in its exit handler by now
                announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
                helper_level1(crash_segv_null);
            }).detach();
        } else {
            return 64;
        }
        exit(0);
    } else if (mode == "folder-swapped") {
        const std::string folder = reporter.crashReportDirectory().string();
        if (rename(folder.c_str(), (std::string(argv[2]) + "/moved").c_str()) != 0 ||
            symlink((std::string(argv[2]) + "/outside").c_str(), folder.c_str()) != 0)
            return 4;
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode == "temporary-gone") {
        // The report's temporary file, made when capture was enabled, is removed before the crash.
        if (unlink((reporter.crashReportPath().string() + ".reserve").c_str()) != 0) return 4;
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode == "segv-ro") {
        const long page = sysconf(_SC_PAGESIZE);
        void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        announce(reinterpret_cast<uint64_t>(p), true);
        crash_segv_readonly(static_cast<int*>(p));
    } else if (mode == "bus") {
        const std::string path = std::string(argv[2]) + "/truncated";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, 8192) != 0) return 4;
        void* p = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED || ftruncate(fd, 0) != 0) return 4;
        announce(reinterpret_cast<uint64_t>(p), true);
        crash_bus(static_cast<const volatile int*>(p));
    } else if (mode == "ill") {
        announce(0, false);
        helper_level1(crash_ill);
    } else if (mode == "fpe") {
        announce(0, false);
        helper_level1(crash_fpe);
    } else if (mode == "trap") {
        announce(0, false);
        helper_level1(crash_trap);
    } else if (mode == "abort") {
        announce(0, false);
        helper_level1(crash_abort);
    } else if (mode == "abort-tail") {
        announce(0, false);
        crash_abort_tail();
    } else if (mode == "overflow-main") {
        announce(0, false);
        return crash_overflow(0);
    } else if (mode == "overflow-thread") {
        std::thread t = platform::startThread("overflow", [] {
            announce(0, false);
            crash_overflow(0);
        });
        t.join();
    } else if (mode == "overflow-net-closer") {
        return overflowNetworkCloser();
    } else if (mode == "truncated-library" || mode == "truncated-library-local") {
        // A library cut short on disk while it is loaded (replaced in place): its code, and the
        // symbol table capture read from its file, are gone. Calling into it faults there: in its
        // exported function, or in a local one named only in the file's .symtab.
        const std::string copy = std::string(argv[2]) + "/plugin-copy.so";
        std::filesystem::copy_file(CRASH_PLUGIN_PATH, copy);
        void* handle = rccrash_dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        using Answer = int (*)(int);
        Answer answer = handle ? reinterpret_cast<Answer>(dlsym(handle, "crash_plugin_answer")) : nullptr;
        if (answer && mode == "truncated-library-local") {
            auto* local = reinterpret_cast<Answer (*)(void)>(dlsym(handle, "crash_plugin_local_answer"));
            answer = local ? local() : nullptr;
        }
        if (!answer || truncate(copy.c_str(), 0) != 0) return 4;
        announce(reinterpret_cast<uint64_t>(answer), true);
        return answer(1);
    } else if (mode == "thread2") {
        std::thread t([] {
            usleep(20000);
            announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
            helper_level1(crash_segv_null);
        });
        t.join();
    } else if (mode == "many") {
        startThreads(50);
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode == "sigblock") {
        std::thread t([] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            gParked.store(1);
            for (;;) pause();
        });
        t.detach();
        while (gParked.load() < 1) usleep(1000);
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode == "lock-held") {
        std::thread t([] {
            RCCrashSignalHandler::holdRegistrationLockForTesting(
                [](void*) {
                    gParked.store(1);
                    blockForever(nullptr);
                },
                nullptr);
        });
        t.detach();
        while (gParked.load() < 1) usleep(1000);
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode == "pipe-reads" || mode == "pipe-half-made") {
        // Memory read as where the kernel refuses process_vm_readv: through a pipe; and with the
        // shared pipe left half made, as by a thread the crash stopped while it made it.
        rccrash_task_force_pipe_reads_for_testing(true);
        if (mode == "pipe-half-made") rccrash_task_stall_shared_pipe_for_testing(true);
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode.rfind("together:", 0) == 0) {
        int n = 0;
        unsigned long long spread = 0;
        if (sscanf(mode.c_str(), "together:%d:%llu", &n, &spread) != 2 || n < 1) return 64;
        faultTogether(n, spread);
    } else if (mode.rfind("small-stack:", 0) == 0) {
        // A thread started by someone else's code: a stack of this many KiB and no alternate stack.
        const size_t kib = strtoul(mode.c_str() + strlen("small-stack:"), nullptr, 10);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (pthread_attr_setstacksize(&attr, kib * 1024) != 0) return 6;
        pthread_t t;
        if (pthread_create(&t, &attr,
                           [](void*) -> void* {
                               announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
                               helper_level1(crash_segv_null);
                               return nullptr;
                           },
                           nullptr) != 0)
            return 6;
        pthread_join(t, nullptr);
    } else if (mode == "disk-full") {
        // The disk that holds the report fills up after capture is enabled.
        if (!fillLeaving(std::string(argv[2]) + "/filler", 0)) return 4;
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (nearlyFull) {
        // Standing still (hundreds of busy threads would only slow the machine down).
        startThreads(fullThreads, false);
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    } else if (mode == "threads1100") {
        faultAsThe1100th();
    } else if (mode == "wait-kill") {
        // Stands still until another process sends the signal.
        announce(0, false);
        for (;;) pause();
    } else if (mode == "write-fault") {
        // abort(), and a fault inside the report's write: the process still ends by SIGABRT.
        rccrash_writer_fault_for_testing(true);
        announce(0, false);
        helper_level1(crash_abort);
    } else if (mode == "exception") {
        announce(0, false);
        throw platform::Exception("NSInvalidArgumentException", "the helper's exception");
    } else if (mode == "unwritable") {
        // The report's place is taken by a folder: the write fails, and handleSignal must not run.
        std::filesystem::create_directory(reporter.crashReportPath());
        announce(reinterpret_cast<uint64_t>(helper_nowhere), true);
        helper_level1(crash_segv_null);
    }
    return 64;
}
