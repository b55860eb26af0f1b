#include "crashcore/threads.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace {

enum SlotState : uint32_t { kFree = 0, kRequested = 1, kStopped = 2, kGone = 3 };

struct Slot {
    std::atomic<int32_t> tid{0};
    std::atomic<uint32_t> state{kFree};
    uint32_t unable;  // looks in a row that found the thread unable to take the stop signal
    rccrash_async_thread_state_t registers;
};

Slot g_slots[RCCRASH_MAX_THREADS];
std::atomic<uint32_t> g_slotCount{0};
std::atomic<uint32_t> g_generation{0};  // the current stop; odd while threads are held
std::atomic<uint32_t> g_stoppedCount{0};
std::atomic<int> g_signal{0};
std::atomic<bool> g_prepared{false};
std::atomic<bool> g_failListing{false};

// Threads that declared themselves stopped: `tid` is claimed first, `ready` published once the
// registers are in place.
struct Declared {
    std::atomic<int32_t> tid{0};
    std::atomic<bool> ready{false};
    rccrash_async_thread_state_t registers;
};
Declared g_declared[RCCRASH_MAX_DECLARED_THREADS];

Declared* declaredFor(rccrash_thread_t thread) {
    for (auto& d : g_declared)
        if (d.ready.load(std::memory_order_acquire) && d.tid.load(std::memory_order_relaxed) == thread)
            return &d;
    return nullptr;
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const struct timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

uint64_t monotonicNs() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void stopHandler(int, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Only our own stop requests (sent with tgkill by this process) count.
    if (info && info->si_code == SI_TKILL && info->si_pid == getpid()) {
        const uint32_t generation = g_generation.load(std::memory_order_acquire);
        const int32_t self = static_cast<int32_t>(syscall(SYS_gettid));
        const uint32_t count = g_slotCount.load(std::memory_order_acquire);
        Slot* slot = nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            if (g_slots[i].tid.load(std::memory_order_relaxed) == self) {
                slot = &g_slots[i];
                break;
            }
        }
        uint32_t expected = kRequested;
        // Odd generation: a stop is in progress. A request that arrives after the release finds
        // an even generation and returns at once.
        if (slot && (generation & 1) &&
            slot->state.compare_exchange_strong(expected, kStopped, std::memory_order_acq_rel)) {
            rccrash_async_thread_state_init_from_mcontext(&slot->registers,
                                                          static_cast<const ucontext_t*>(context));
            std::atomic_thread_fence(std::memory_order_release);
            g_stoppedCount.fetch_add(1, std::memory_order_acq_rel);
            futex(reinterpret_cast<std::atomic<uint32_t>*>(&g_stoppedCount), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr);
            while (g_generation.load(std::memory_order_acquire) == generation)
                futex(&g_generation, FUTEX_WAIT_PRIVATE, generation, nullptr);
        }
    }
    errno = saved_errno;
}

// What the kernel says of a thread that has not answered a stop yet.
enum class Answer { kMayStill, kCannot, kEnded };

// The thread's status file, read into static storage (the writer lock keeps it to one stop).
char g_status[4096];

// Reads "/proc/self/task/TID/status": a thread with `sig` pending and blocked (a thread that has
// taken it, and runs the stop's handler, has it blocked too, but no longer pending), or held by a
// debugger, cannot take the stop while it stays so; a thread that is ending never will.
Answer threadCanAnswer(int32_t tid, int sig) {
    char path[48] = "/proc/self/task/";
    size_t at = 16;
    char digits[12];
    size_t n = 0;
    for (uint32_t v = static_cast<uint32_t>(tid); v > 0 && n < sizeof(digits); v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) path[at++] = digits[--n];
    for (const char* p = "/status"; *p; ++p) path[at++] = *p;
    path[at] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Answer::kEnded : Answer::kMayStill;
    size_t length = 0;
    for (;;) {
        const ssize_t got = read(fd, g_status + length, sizeof(g_status) - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<size_t>(got);
        if (length == sizeof(g_status) - 1) break;
    }
    close(fd);
    g_status[length] = '\0';
    const auto field = [&](const char* name) -> const char* {
        size_t name_length = 0;
        while (name[name_length]) ++name_length;
        for (size_t i = 0; i + name_length < length; ++i) {
            if ((i == 0 || g_status[i - 1] == '\n') &&
                rccrash_async_strncmp(g_status + i, name, name_length) == 0) {
                const char* value = g_status + i + name_length;
                while (*value == ' ' || *value == '\t') ++value;
                return value;
            }
        }
        return nullptr;
    };
    if (const char* state = field("State:")) {
        if (*state == 'Z' || *state == 'X') return Answer::kEnded;
        if (*state == 'T' || *state == 't') return Answer::kCannot;
    }
    const auto hasSig = [&](const char* name) {
        const char* mask_text = field(name);
        if (!mask_text || sig < 1 || sig > 64) return false;
        uint64_t mask = 0;
        for (; *mask_text; ++mask_text) {
            const char c = *mask_text;
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) break;
            mask = mask << 4 | static_cast<uint64_t>(digit);
        }
        return (mask >> (sig - 1) & 1) != 0;
    };
    if (hasSig("SigPnd:") && hasSig("SigBlk:")) return Answer::kCannot;
    return Answer::kMayStill;
}

// Looks at a thread that has not answered, this far apart; it is given up on once kLooksToGiveUp
// looks in a row found it unable to: a thread that blocks signals for a moment (as one does while
// it starts another) answers long before.
constexpr uint64_t kLookEveryNs = 20000000ull;
constexpr uint32_t kLooksToGiveUp = 3;

}  // namespace

rccrash_error_t rccrash_threads_prepare(void) {
    if (g_prepared.load()) return RCCRASH_ERROR_NONE;
    // The first real-time signal above the C library's own that nobody handles.
    for (int sig = SIGRTMIN + 3; sig <= SIGRTMAX; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler != SIG_DFL) continue;
        if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction != nullptr) continue;
        struct sigaction action = {};
        action.sa_sigaction = stopHandler;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigfillset(&action.sa_mask);
        if (sigaction(sig, &action, nullptr) != 0) continue;
        g_signal.store(sig);
        g_prepared.store(true);
        return RCCRASH_ERROR_NONE;
    }
    return RCCRASH_ERROR_INTERNAL;
}

void rccrash_threads_fail_listing_for_testing(bool fail) {
    g_failListing.store(fail);
}

int rccrash_threads_stop_signal(void) {
    return g_signal.load();
}

rccrash_error_t rccrash_task_threads(rccrash_thread_list_t* list) {
    list->count = 0;
    list->truncated = false;
    if (g_failListing.load(std::memory_order_relaxed)) return RCCRASH_ERROR_INTERNAL;
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return RCCRASH_ERROR_INTERNAL;
    alignas(8) char buffer[4096];
    rccrash_error_t result = RCCRASH_ERROR_NONE;
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            result = RCCRASH_ERROR_INTERNAL;
            break;
        }
        if (n == 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            uint16_t reclen;
            rccrash_async_memcpy(&reclen, buffer + at + 16, sizeof(reclen));
            if (reclen == 0 || at + reclen > n) {
                at = n;
                break;
            }
            const char* name = buffer + at + 19;
            int64_t tid = 0;
            bool digits = name[0] != '\0';
            for (const char* p = name; *p && digits; ++p) {
                if (*p < '0' || *p > '9' || tid > INT_MAX / 10)
                    digits = false;
                else
                    tid = tid * 10 + (*p - '0');
            }
            if (digits && tid > 0) {
                if (list->count < RCCRASH_MAX_THREADS)
                    list->threads[list->count++] = static_cast<rccrash_thread_t>(tid);
                else
                    list->truncated = true;
            }
            at += reclen;
        }
    }
    close(fd);
    if (list->count == 0 && result == RCCRASH_ERROR_NONE) result = RCCRASH_ERROR_INTERNAL;
    return result;
}

rccrash_error_t rccrash_threads_suspend(const rccrash_thread_list_t* list, rccrash_thread_t except,
                                        uint64_t deadline_ns) {
    const int sig = g_signal.load();
    if (!g_prepared.load() || sig == 0) return RCCRASH_ERROR_INTERNAL;
    const int saved_errno = errno;

    // Fill the slots before the generation turns odd, so a handler sees complete requests.
    uint32_t used = 0;
    for (uint32_t i = 0; i < list->count && used < RCCRASH_MAX_THREADS; ++i) {
        if (list->threads[i] == except) continue;
        Slot& slot = g_slots[used++];
        slot.unable = 0;
        slot.state.store(kRequested, std::memory_order_relaxed);
        slot.tid.store(list->threads[i], std::memory_order_relaxed);
    }
    for (uint32_t i = used; i < g_slotCount.load(); ++i) {
        g_slots[i].tid.store(0, std::memory_order_relaxed);
        g_slots[i].state.store(kFree, std::memory_order_relaxed);
    }
    g_slotCount.store(used, std::memory_order_release);
    g_stoppedCount.store(0, std::memory_order_release);
    const uint32_t generation = g_generation.load() | 1;
    g_generation.store(generation, std::memory_order_seq_cst);

    uint32_t expected_stops = 0;
    const pid_t pid = getpid();
    for (uint32_t i = 0; i < used; ++i) {
        Slot& slot = g_slots[i];
        // A thread that waits in its crash handler has given its registers already.
        if (const Declared* d = declaredFor(slot.tid.load())) {
            rccrash_async_thread_state_copy(&slot.registers, &d->registers);
            slot.state.store(kStopped, std::memory_order_release);
            continue;
        }
        if (syscall(SYS_tgkill, pid, slot.tid.load(), sig) == 0) {
            ++expected_stops;
        } else {
            uint32_t requested = kRequested;
            slot.state.compare_exchange_strong(requested, kGone);
        }
    }

    // A thread takes the stop when the system next runs it: at once, mostly; on a loaded machine,
    // or for a thread held in the kernel (waiting on a disk or a network file system), later. The
    // wait for those ends at the deadline. A thread that blocks the stop signal (or is held by a
    // debugger) would never answer: it is looked at now and then, and given up on once seen so
    // a few times in a row.
    const uint64_t start = monotonicNs();
    uint64_t next_look = start + kLookEveryNs;
    for (;;) {
        const uint32_t stopped = g_stoppedCount.load(std::memory_order_acquire);
        if (stopped >= expected_stops) break;
        const uint64_t now = monotonicNs();
        if (now - start >= deadline_ns) break;
        const uint64_t left = deadline_ns - (now - start);
        // Wake up now and then anyway: a thread that exits while a stop is pending never answers.
        const uint64_t wait = left < kLookEveryNs ? left : kLookEveryNs;
        struct timespec timeout = {static_cast<time_t>(wait / 1000000000ull),
                                   static_cast<long>(wait % 1000000000ull)};
        futex(reinterpret_cast<std::atomic<uint32_t>*>(&g_stoppedCount), FUTEX_WAIT_PRIVATE, stopped,
              &timeout);
        // A listed thread that has ended since can never stop: stop waiting for it.
        const bool look = monotonicNs() >= next_look;
        if (look) next_look = monotonicNs() + kLookEveryNs;
        uint32_t gone = 0;
        for (uint32_t i = 0; i < used; ++i) {
            Slot& slot = g_slots[i];
            if (slot.state.load() != kRequested) continue;
            bool give_up = syscall(SYS_tgkill, pid, slot.tid.load(), 0) != 0;
            if (!give_up && look) {
                const Answer answer = threadCanAnswer(slot.tid.load(), sig);
                slot.unable = answer == Answer::kCannot ? slot.unable + 1 : 0;
                give_up = answer == Answer::kEnded || slot.unable >= kLooksToGiveUp;
            }
            if (give_up) {
                uint32_t requested = kRequested;
                if (slot.state.compare_exchange_strong(requested, kGone)) ++gone;
            }
        }
        if (gone > expected_stops) gone = expected_stops;
        expected_stops -= gone;
    }
    errno = saved_errno;
    return RCCRASH_ERROR_NONE;
}

void rccrash_threads_resume(void) {
    const uint32_t generation = g_generation.load();
    if (!(generation & 1)) return;
    // Requests that were never answered are withdrawn before the release, so a late handler
    // finds nothing to do.
    const uint32_t count = g_slotCount.load();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t requested = kRequested;
        g_slots[i].state.compare_exchange_strong(requested, kGone);
    }
    g_generation.store(generation + 1, std::memory_order_seq_cst);
    const int saved_errno = errno;
    futex(&g_generation, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    errno = saved_errno;
}

uint32_t rccrash_threads_suspended_count(void) {
    return g_stoppedCount.load();
}

rccrash_error_t rccrash_async_thread_state_init_from_thread(rccrash_async_thread_state_t* state,
                                                            rccrash_thread_t thread) {
    if (!(g_generation.load(std::memory_order_acquire) & 1)) return RCCRASH_ERROR_INTERNAL;
    const uint32_t count = g_slotCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        Slot& slot = g_slots[i];
        if (slot.tid.load(std::memory_order_relaxed) != thread) continue;
        if (slot.state.load(std::memory_order_acquire) != kStopped) return RCCRASH_ERROR_INTERNAL;
        rccrash_async_thread_state_copy(state, &slot.registers);
        return RCCRASH_ERROR_NONE;
    }
    return RCCRASH_ERROR_INTERNAL;
}

bool rccrash_threads_declare_stopped(const rccrash_async_thread_state_t* state) {
    const int32_t self = static_cast<int32_t>(rccrash_async_current_thread());
    for (auto& d : g_declared) {
        int32_t expected = 0;
        if (!d.tid.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) continue;
        rccrash_async_thread_state_copy(&d.registers, state);
        d.ready.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

void rccrash_threads_withdraw_declaration(void) {
    const int32_t self = static_cast<int32_t>(rccrash_async_current_thread());
    for (auto& d : g_declared) {
        if (d.tid.load(std::memory_order_acquire) != self) continue;
        d.ready.store(false, std::memory_order_release);
        d.tid.store(0, std::memory_order_release);
    }
}

bool rccrash_threads_declared_state(rccrash_thread_t thread, rccrash_async_thread_state_t* state) {
    const Declared* d = declaredFor(thread);
    if (!d) return false;
    rccrash_async_thread_state_copy(state, &d->registers);
    return true;
}
