#include "crashcore/task.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>

namespace {

rccrash_task g_self = {RCCRASH_TASK_SELF, 0, {}, nullptr};

std::atomic<bool> g_forcePipe{false};
std::atomic<bool> g_vmReadvRefused{false};

// The fallback pipe, made on first use and kept; a spin lock keeps two readers apart.
std::atomic<int> g_pipeState{0};  // 0 none, 1 being made, 2 ready, 3 failed
int g_pipe[2] = {-1, -1};
std::atomic_flag g_pipeLock = ATOMIC_FLAG_INIT;

// Whether the shared pipe is there. Another thread may be making it (normally done once, before
// any crash, by rccrash_task_prepare()); that thread may be stopped by the crash for good, so it is
// waited for only briefly: false then, and the caller reads through a pipe of its own.
bool ensurePipe() {
    int state = g_pipeState.load(std::memory_order_acquire);
    if (state == 2) return true;
    if (state == 3) return false;
    int expected = 0;
    if (g_pipeState.compare_exchange_strong(expected, 1)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_pipe[0] = fds[0];
            g_pipe[1] = fds[1];
            g_pipeState.store(2, std::memory_order_release);
            return true;
        }
        g_pipeState.store(3, std::memory_order_release);
        return false;
    }
    for (int spins = 0; spins < 1000 && (state = g_pipeState.load(std::memory_order_acquire)) == 1; ++spins) {
    }
    return state == 2;
}

rccrash_kern_return_t copyThroughPipe(const int fds[2], uint64_t address, void* dest, size_t length);

rccrash_kern_return_t readThroughPipe(uint64_t address, void* dest, size_t length) {
    // The shared pipe is held only for one copy. Its holder may be the very thread a crash stopped
    // (or the crashed thread itself, interrupted inside a read): after a short wait the reader
    // takes a pipe of its own instead of spinning on a lock that may never be released. So it does
    // when the shared pipe is still being made.
    bool locked = false;
    if (ensurePipe()) {
        for (int spins = 0; spins < 1000 && !(locked = !g_pipeLock.test_and_set(std::memory_order_acquire));
             ++spins) {
        }
    }
    if (!locked) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return RCCRASH_KERN_FAILURE;
        const rccrash_kern_return_t result = copyThroughPipe(fds, address, dest, length);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    const rccrash_kern_return_t result = copyThroughPipe(g_pipe, address, dest, length);
    g_pipeLock.clear(std::memory_order_release);
    return result;
}

rccrash_kern_return_t copyThroughPipe(const int fds[2], uint64_t address, void* dest, size_t length) {
    rccrash_kern_return_t result = RCCRASH_KERN_SUCCESS;
    auto* out = static_cast<char*>(dest);
    size_t done = 0;
    while (done < length) {
        size_t chunk = length - done;
        if (chunk > 4096) chunk = 4096;
        // The write goes straight to the kernel, like process_vm_readv: it copies whatever memory
        // the address holds, and nothing in between (a sanitizer's check of the buffer) reads it.
        ssize_t wrote = syscall(SYS_write, fds[1], reinterpret_cast<const void*>(address + done), chunk);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            result = errno == EFAULT ? RCCRASH_KERN_INVALID_ADDRESS : RCCRASH_KERN_FAILURE;
            break;
        }
        size_t got = 0;
        while (got < static_cast<size_t>(wrote)) {
            ssize_t r = read(fds[0], out + done + got, static_cast<size_t>(wrote) - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                result = RCCRASH_KERN_FAILURE;
                break;
            }
            got += static_cast<size_t>(r);
        }
        if (result != RCCRASH_KERN_SUCCESS) break;
        done += static_cast<size_t>(wrote);
    }
    return result;
}

// Our process id, read once (a system call per read otherwise) and again in a forked child.
std::atomic<pid_t> g_pid{0};

void refreshPid() {
    g_pid.store(static_cast<pid_t>(syscall(SYS_getpid)), std::memory_order_relaxed);
}

pid_t selfPid() {
    const pid_t pid = g_pid.load(std::memory_order_relaxed);
    return pid != 0 ? pid : static_cast<pid_t>(syscall(SYS_getpid));
}

std::atomic<uint64_t> g_readCalls{0};

rccrash_kern_return_t readSelf(uint64_t address, void* dest, size_t length) {
    if (length == 0) return RCCRASH_KERN_SUCCESS;
    g_readCalls.fetch_add(1, std::memory_order_relaxed);
    if (!g_forcePipe.load(std::memory_order_relaxed) && !g_vmReadvRefused.load(std::memory_order_relaxed)) {
        struct iovec local = {dest, length};
        struct iovec remote = {reinterpret_cast<void*>(address), length};
        ssize_t n = syscall(SYS_process_vm_readv, selfPid(), &local, 1UL, &remote, 1UL, 0UL);
        if (n == static_cast<ssize_t>(length)) return RCCRASH_KERN_SUCCESS;
        if (n >= 0 || errno == EFAULT) return RCCRASH_KERN_INVALID_ADDRESS;
        if (errno == ENOMEM) return RCCRASH_KERN_FAILURE;
        if (errno != ENOSYS && errno != EPERM) return RCCRASH_KERN_FAILURE;
        g_vmReadvRefused.store(true, std::memory_order_relaxed);
    }
    return readThroughPipe(address, dest, length);
}

// A read through the block cache: each block touched is read whole once (a block lies inside one
// page, so it is readable whole or not at all); a block that cannot be read is read as asked,
// for the exact error.
rccrash_kern_return_t readCached(rccrash_task_block_cache_t* cache, uint64_t address, void* dest, size_t length) {
    auto* out = static_cast<uint8_t*>(dest);
    while (length > 0) {
        const uint64_t block = address & ~static_cast<uint64_t>(RCCRASH_TASK_CACHE_BLOCK_SIZE - 1);
        const uint64_t offset = address - block;
        size_t chunk = static_cast<size_t>(RCCRASH_TASK_CACHE_BLOCK_SIZE - offset);
        if (chunk > length) chunk = length;
        int slot = -1;
        for (int i = 0; i < RCCRASH_TASK_CACHE_BLOCKS; ++i) {
            if (cache->address[i] == block && block != 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            slot = static_cast<int>(cache->next);
            cache->address[slot] = 0;
            if (block == 0 || readSelf(block, cache->data[slot], RCCRASH_TASK_CACHE_BLOCK_SIZE) != RCCRASH_KERN_SUCCESS)
                return readSelf(address, out, length);
            cache->address[slot] = block;
            cache->next = (cache->next + 1) % RCCRASH_TASK_CACHE_BLOCKS;
        }
        for (size_t i = 0; i < chunk; ++i) out[i] = cache->data[slot][offset + i];
        out += chunk;
        address += chunk;
        length -= chunk;
    }
    return RCCRASH_KERN_SUCCESS;
}

}  // namespace

void rccrash_task_self_cached_init(rccrash_task* task, rccrash_task_block_cache_t* cache) {
    task->kind = RCCRASH_TASK_SELF;
    task->region_count = 0;
    task->cache = cache;
    cache->next = 0;
    for (auto& a : cache->address) a = 0;
    cache->span_next = 0;
    for (auto& s : cache->spans) s = {0, 0, false};
}

namespace {

// Pages [from, to) probed one byte each; the first unreadable one ends the span. The kernel takes
// a batch of pages in one call (one byte of each: the call stops at the first page it cannot
// read and says how many it read), so a window of dozens of pages costs a call or two instead of
// a call per page.
uint64_t probePages(uint64_t from, uint64_t to, uint64_t page) {
    constexpr size_t kBatch = 32;
    uint64_t at = from;
    while (at < to) {
        if (!g_forcePipe.load(std::memory_order_relaxed) && !g_vmReadvRefused.load(std::memory_order_relaxed)) {
            uint8_t bytes[kBatch];
            struct iovec local[kBatch];
            struct iovec remote[kBatch];
            size_t n = 0;
            for (uint64_t p = at; p < to && n < kBatch; p += page, ++n) {
                local[n] = {&bytes[n], 1};
                remote[n] = {reinterpret_cast<void*>(p), 1};
            }
            g_readCalls.fetch_add(1, std::memory_order_relaxed);
            const ssize_t got = syscall(SYS_process_vm_readv, selfPid(), local, static_cast<unsigned long>(n),
                                        remote, static_cast<unsigned long>(n), 0UL);
            if (got > 0) {
                at += static_cast<uint64_t>(got) * page;
                if (static_cast<size_t>(got) < n) break;
                continue;
            }
            if (got == 0 || errno == EFAULT || errno == ENOMEM) break;
            if (errno != ENOSYS && errno != EPERM) break;
            g_vmReadvRefused.store(true, std::memory_order_relaxed);
        }
        uint8_t probe;
        if (readSelf(at, &probe, 1) != RCCRASH_KERN_SUCCESS) break;
        at += page;
    }
    return at < to ? at : to;
}

}  // namespace

uint64_t rccrash_task_readable_span(rccrash_task_t task, uint64_t start, uint64_t span) {
    const uint64_t page = rccrash_task_page_size();
    // Nothing is probed in the last page of the address space, so page steps never wrap.
    const uint64_t top = UINT64_MAX - (page - 1);
    if (span == 0 || start >= top) return 0;
    const uint64_t want = span < top - start ? span : top - start;
    if (task->kind == RCCRASH_TASK_SYNTHETIC) {
        const rccrash_task_region_t* region = rccrash_task_find_region(task, start);
        if (!region) return 0;
        const uint64_t left = region->length - (start - region->task_address);
        return left < want ? left : want;
    }
    rccrash_task_block_cache_t* cache = task->cache;
    if (!cache) return probePages(start, start + want, page) - start;

    // A known range holding `start`: what it says, and the pages past it probed (and remembered).
    for (auto& s : cache->spans) {
        if (s.start == s.end || start < s.start || start >= s.end) continue;
        if (s.end - start >= want) return want;
        if (s.stops) return s.end - start;
        const uint64_t reached = probePages(s.end, start + want, page);
        s.stops = reached < start + want;
        s.end = reached;
        return reached - start;
    }
    const uint64_t reached = probePages(start, start + want, page);
    if (reached > start) {
        cache->spans[cache->span_next] = {start, reached, reached < start + want};
        cache->span_next = (cache->span_next + 1) % RCCRASH_TASK_CACHE_SPANS;
    }
    return reached - start;
}

rccrash_task_t rccrash_task_self(void) {
    return &g_self;
}

void rccrash_task_synthetic_init(rccrash_task* task) {
    task->kind = RCCRASH_TASK_SYNTHETIC;
    task->region_count = 0;
    task->cache = nullptr;
}

bool rccrash_task_synthetic_add_region(rccrash_task* task, uint64_t task_address, const void* local,
                                       uint64_t length) {
    if (task->region_count >= RCCRASH_TASK_MAX_REGIONS) return false;
    if (task_address + length < task_address) return false;
    task->regions[task->region_count++] = {task_address, length, local};
    return true;
}

const rccrash_task_region_t* rccrash_task_find_region(rccrash_task_t task, uint64_t task_address) {
    if (task->kind != RCCRASH_TASK_SYNTHETIC) return nullptr;
    for (uint32_t i = 0; i < task->region_count; ++i) {
        const auto& r = task->regions[i];
        if (task_address >= r.task_address && task_address - r.task_address < r.length) return &r;
    }
    return nullptr;
}

uint64_t rccrash_task_page_size(void) {
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void rccrash_task_prepare(void) {
    (void)rccrash_task_page_size();
    (void)ensurePipe();
    static const bool pid_kept = [] {
        refreshPid();
        pthread_atfork(nullptr, nullptr, refreshPid);
        return true;
    }();
    (void)pid_kept;
}

void rccrash_task_stall_shared_pipe_for_testing(bool stall) {
    static int kept = 0;
    if (stall) kept = g_pipeState.exchange(1);
    else g_pipeState.store(kept);
}

void rccrash_task_hold_shared_pipe_for_testing(bool hold) {
    if (hold) {
        while (g_pipeLock.test_and_set(std::memory_order_acquire)) {
        }
    } else {
        g_pipeLock.clear(std::memory_order_release);
    }
}

uint64_t rccrash_task_self_read_calls(void) {
    return g_readCalls.load(std::memory_order_relaxed);
}

void rccrash_task_force_pipe_reads_for_testing(bool force) {
    g_forcePipe.store(force);
}

rccrash_kern_return_t rccrash_task_read_memory(rccrash_task_t task, uint64_t address, void* dest,
                                               size_t length) {
    if (task->kind == RCCRASH_TASK_SELF)
        return task->cache && length > 0 ? readCached(task->cache, address, dest, length)
                                         : readSelf(address, dest, length);
    if (length == 0) return RCCRASH_KERN_SUCCESS;
    const rccrash_task_region_t* region = rccrash_task_find_region(task, address);
    if (!region) return RCCRASH_KERN_INVALID_ADDRESS;
    const uint64_t offset = address - region->task_address;
    if (length > region->length - offset) return RCCRASH_KERN_INVALID_ADDRESS;
    const auto* from = static_cast<const char*>(region->local) + offset;
    auto* to = static_cast<char*>(dest);
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
    return RCCRASH_KERN_SUCCESS;
}
