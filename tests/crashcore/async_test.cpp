// The async-safe utilities: error texts, byte loops, byte orders, checked task reads (of our own
// memory, including unmapped and protected pages, and of a synthetic task), the buffered output
// file with its limit, and the EINTR-proof write loop.
#include "crashcore/async.h"
#include "crashcore/mobject.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <string>
#include <thread>
#include <vector>

TEST(CrashAsync, ErrorTexts) {
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "No error"},
        {1, "Unknown error"},
        {2, "Output file can not be opened (or written to)"},
        {3, "No memory available"},
        {4, "Operation not supported"},
        {5, "Invalid argument"},
        {6, "Internal error"},
        {7, "Access denied"},
        {8, "Not found"},
        {9, "The input data is in an unknown or invalid format."},
        {10, "Unhandled error code"},
        {-1, "Unhandled error code"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(rccrash_async_strerror(static_cast<rccrash_error_t>(c.code)), c.text) << c.code;
}

TEST(CrashAsync, ByteLoopsAndByteOrders) {
    char buffer[8] = "abcdefg";
    rccrash_async_memset(buffer, 'x', 3);
    EXPECT_STREQ(buffer, "xxxdefg");
    rccrash_async_memcpy(buffer + 3, "123", 3);
    EXPECT_STREQ(buffer, "xxx123g");

    struct {
        const char* a;
        const char* b;
        size_t n;
        int sign;
    } cmp[] = {{"abc", "abd", 3, -1}, {"abc", "abd", 2, 0}, {"abc", "abc", 10, 0}, {"ab", "abc", 3, -1},
               {"b", "a", 1, 1},      {"", "", 0, 0},       {"\xff", "a", 1, 1}};
    for (const auto& c : cmp) {
        int r = rccrash_async_strncmp(c.a, c.b, c.n);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b << " " << c.n;
    }

    // Aligned and unaligned ends, lengths around the word size: the same bytes as the library's
    // copy and fill, and nothing written outside the range.
    alignas(8) uint8_t src[64], mine[64], theirs[64];
    for (size_t i = 0; i < sizeof(src); ++i) src[i] = static_cast<uint8_t>(i * 37 + 5);
    for (size_t to : {0, 1, 8}) {
        for (size_t from : {0, 3, 8}) {
            for (size_t n : {0, 1, 7, 8, 9, 16, 23, 40}) {
                std::memset(mine, 0xee, sizeof(mine));
                std::memset(theirs, 0xee, sizeof(theirs));
                rccrash_async_memcpy(mine + to, src + from, n);
                std::memcpy(theirs + to, src + from, n);
                EXPECT_EQ(std::memcmp(mine, theirs, sizeof(mine)), 0) << to << " " << from << " " << n;
                rccrash_async_memset(mine + from, 0xa5, n);
                std::memset(theirs + from, 0xa5, n);
                EXPECT_EQ(std::memcmp(mine, theirs, sizeof(mine)), 0) << from << " " << n;
            }
        }
    }

    const auto* direct = rccrash_async_byteorder_direct();
    const auto* swapped = rccrash_async_byteorder_swapped();
    EXPECT_EQ(direct->swap16(0x1234), 0x1234);
    EXPECT_EQ(direct->swap64(0x0102030405060708ull), 0x0102030405060708ull);
    EXPECT_EQ(swapped->swap16(0x1234), 0x3412);
    EXPECT_EQ(swapped->swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(swapped->swap64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(direct->identity(), direct);
    EXPECT_EQ(swapped->identity(), swapped);
    EXPECT_GT(rccrash_async_current_thread(), 0);
    EXPECT_EQ(rccrash_async_current_thread(), gettid());
}

namespace {

struct PageFixture {
    PageFixture() {
        page = sysconf(_SC_PAGESIZE);
        base = static_cast<char*>(
            mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(base, 0x5a, page);
        std::memcpy(base, "readable", 8);
        mprotect(base + page, page, PROT_NONE);  // protected
        munmap(base + 2 * page, page);           // unmapped
    }
    ~PageFixture() { munmap(base, 2 * page); }
    long page;
    char* base;
};

void checkSelfReads(rccrash_task_t self = rccrash_task_self()) {
    PageFixture pages;
    const auto addr = reinterpret_cast<uint64_t>(pages.base);
    char out[16];
    EXPECT_EQ(rccrash_async_task_read(self, addr, 0, out, 8), RCCRASH_ERROR_NONE);
    EXPECT_EQ(std::string(out, 8), "readable");
    EXPECT_EQ(rccrash_async_task_read(self, addr + 100, -96, out, 4), RCCRASH_ERROR_NONE);
    EXPECT_EQ(std::string(out, 4), "able");

    struct {
        const char* what;
        uint64_t address;
        int64_t offset;
        size_t length;
        rccrash_error_t expected;
    } cases[] = {
        {"protected page", addr + pages.page, 0, 8, RCCRASH_ERROR_NOT_FOUND},
        {"unmapped page", addr + 2 * pages.page, 0, 8, RCCRASH_ERROR_NOT_FOUND},
        {"read running into a protected page", addr + pages.page - 4, 0, 8, RCCRASH_ERROR_NOT_FOUND},
        {"null page", 0, 16, 8, RCCRASH_ERROR_NOT_FOUND},
        {"highest address plus an offset", UINT64_MAX, 1, 1, RCCRASH_ERROR_NO_MEMORY},
        {"below zero", 4, -5, 1, RCCRASH_ERROR_NO_MEMORY},
        {"lowest offset", 0, INT64_MIN, 1, RCCRASH_ERROR_NO_MEMORY},
        {"range past the top", UINT64_MAX - 2, 0, 8, RCCRASH_ERROR_NO_MEMORY},
    };
    for (const auto& c : cases) {
        std::memset(out, 0x77, sizeof(out));
        EXPECT_EQ(rccrash_async_task_read(self, c.address, c.offset, out, c.length), c.expected) << c.what;
        // A failed read leaves zeros, never stale bytes.
        for (size_t i = 0; i < c.length; ++i) EXPECT_EQ(out[i], 0) << c.what;
    }

    uint32_t value32 = 0;
    EXPECT_EQ(rccrash_async_task_read_uint32(self, rccrash_async_byteorder_swapped(), addr, 0, &value32),
              RCCRASH_ERROR_NONE);
    EXPECT_EQ(value32, 0x72656164u);  // "read" big-endian
    uint64_t value64 = 1;
    EXPECT_EQ(rccrash_async_task_read_uint64(self, rccrash_async_byteorder_direct(), addr + pages.page, 0,
                                             &value64),
              RCCRASH_ERROR_NOT_FOUND);
    EXPECT_EQ(value64, 0u);
}

}  // namespace

TEST(CrashAsync, TaskReadsOfOurOwnMemoryNeverFault) {
    checkSelfReads();
}

TEST(CrashAsync, TaskReadsThroughThePipeFallbackFailTheSameWay) {
    rccrash_task_force_pipe_reads_for_testing(true);
    checkSelfReads();
    // Larger than one pipe chunk.
    std::vector<char> big(20000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::vector<char> copy(big.size());
    EXPECT_EQ(rccrash_async_task_read(rccrash_task_self(), reinterpret_cast<uint64_t>(big.data()), 0,
                                      copy.data(), copy.size()),
              RCCRASH_ERROR_NONE);
    EXPECT_EQ(copy, big);
    rccrash_task_force_pipe_reads_for_testing(false);
}

// Reads through the block cache answer as direct reads do, errors included, also for reads that
// span blocks and when more blocks are read than the cache holds.
TEST(CrashAsync, CachedTaskReadsAnswerAsDirectReads) {
    static rccrash_task_block_cache_t cache;
    rccrash_task cached;
    rccrash_task_self_cached_init(&cached, &cache);
    checkSelfReads(&cached);

    std::vector<uint8_t> big(12 * RCCRASH_TASK_CACHE_BLOCK_SIZE + 100);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 1);
    const auto at = reinterpret_cast<uint64_t>(big.data());
    for (size_t offset : {size_t{0}, size_t{4090}, size_t{5 * 4096 + 7}, size_t{11 * 4096}}) {
        uint8_t out[24];
        ASSERT_EQ(rccrash_async_task_read(&cached, at + offset, 0, out, sizeof(out)), RCCRASH_ERROR_NONE);
        EXPECT_EQ(std::memcmp(out, big.data() + offset, sizeof(out)), 0) << offset;
    }
    std::vector<uint8_t> copy(big.size());
    ASSERT_EQ(rccrash_async_task_read(&cached, at, 0, copy.data(), copy.size()), RCCRASH_ERROR_NONE);
    EXPECT_EQ(copy, big);
}

// The readable span of a range: pages up to the first one that cannot be read, whether the pages
// are probed in batches, one by one through the pipe fallback, or through a task that remembers
// what it found (asked twice, and from inside a remembered range). A window onto the range stops
// there too, or is refused when it must be whole.
TEST(CrashAsync, ReadableSpanEndsAtTheFirstUnreadablePage) {
    const uint64_t page = rccrash_task_page_size();
    constexpr uint64_t kPages = 41, kHole = 37;  // more pages than one batch; a hole past the first
    auto* base = static_cast<uint8_t*>(
        mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + kHole * page, page, PROT_NONE), 0);
    const auto at = reinterpret_cast<uint64_t>(base);
    struct {
        uint64_t from_page, pages, readable_pages;
    } cases[] = {
        {0, kPages, kHole}, {0, 10, 10}, {30, 11, kHole - 30}, {kHole - 1, 2, 1}, {kHole, 2, 0}, {kHole + 1, 3, 3},
        {5, 32, 32},        {0, kHole, kHole},
    };
    static rccrash_task_block_cache_t cache;
    rccrash_task cached;
    rccrash_task_self_cached_init(&cached, &cache);
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way == 0 ? "batches" : way == 1 ? "pipe" : "remembered");
        rccrash_task_force_pipe_reads_for_testing(way == 1);
        const rccrash_task_t task = way == 2 ? &cached : rccrash_task_self();
        for (int round = 0; round < (way == 2 ? 2 : 1); ++round) {
            for (const auto& c : cases) {
                EXPECT_EQ(rccrash_task_readable_span(task, at + c.from_page * page, c.pages * page),
                          c.readable_pages * page)
                    << c.from_page << " +" << c.pages << " round " << round;
            }
        }
        rccrash_async_mobject_t window;
        ASSERT_EQ(rccrash_async_mobject_init(&window, task, at + 100, kPages * page - 100, false), RCCRASH_ERROR_NONE);
        EXPECT_EQ(rccrash_async_mobject_length(&window), kHole * page - 100);
        rccrash_async_mobject_free(&window);
        EXPECT_EQ(rccrash_async_mobject_init(&window, task, at + 100, kPages * page - 100, true),
                  RCCRASH_ERROR_NO_MEMORY);
        EXPECT_EQ(rccrash_async_mobject_init(&window, task, at + kHole * page, 10, false), RCCRASH_ERROR_NO_MEMORY);
    }
    rccrash_task_force_pipe_reads_for_testing(false);
    munmap(base, kPages * page);
}

// The pipe fallback does not wait on a shared pipe another thread (say, one stopped by a crash)
// holds while it reads, or began to make and never finished: it takes a pipe of its own, and a bad
// address still fails as it does through the shared pipe.
TEST(CrashAsync, PipeFallbackDoesNotWaitForTheSharedPipe) {
    struct Case {
        const char* what;
        void (*stop)(bool);  // what the stopped thread left: true leaves it, false gives it back
    } cases[] = {
        {"held", rccrash_task_hold_shared_pipe_for_testing},
        {"half made", rccrash_task_stall_shared_pipe_for_testing},
    };
    rccrash_task_prepare();
    rccrash_task_force_pipe_reads_for_testing(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.stop(true);
        char text[] = "read all the same";
        char out[sizeof(text)] = {};
        EXPECT_EQ(rccrash_async_task_read(rccrash_task_self(), reinterpret_cast<uint64_t>(text), 0, out, sizeof(out)),
                  RCCRASH_ERROR_NONE);
        EXPECT_STREQ(out, text);
        EXPECT_NE(rccrash_async_task_read(rccrash_task_self(), 8, 0, out, 4), RCCRASH_ERROR_NONE);
        c.stop(false);
    }
    rccrash_task_force_pipe_reads_for_testing(false);
}

TEST(CrashAsync, SyntheticTaskReadsOnlyInsideItsRegions) {
    const char text[] = "0123456789";
    const char stack[] = "abcdefgh";
    rccrash_task task;
    rccrash_task_synthetic_init(&task);
    ASSERT_TRUE(rccrash_task_synthetic_add_region(&task, 0x100000000, text, 10));
    ASSERT_TRUE(rccrash_task_synthetic_add_region(&task, 0x7000, stack, 8));
    char out[10];
    EXPECT_EQ(rccrash_async_task_read(&task, 0x100000000, 5, out, 5), RCCRASH_ERROR_NONE);
    EXPECT_EQ(std::string(out, 5), "56789");
    EXPECT_EQ(rccrash_async_task_read(&task, 0x100000000, 6, out, 5), RCCRASH_ERROR_NOT_FOUND);
    EXPECT_EQ(rccrash_async_task_read(&task, 0x7004, 0, out, 4), RCCRASH_ERROR_NONE);
    EXPECT_EQ(std::string(out, 4), "efgh");
    EXPECT_EQ(rccrash_async_task_read(&task, 0x6fff, 0, out, 2), RCCRASH_ERROR_NOT_FOUND);
    // The readable span is the region's, never our own memory at those addresses.
    EXPECT_EQ(rccrash_task_readable_span(&task, 0x7002, 100), 6u);
    EXPECT_EQ(rccrash_task_readable_span(&task, 0x7002, 3), 3u);
    EXPECT_EQ(rccrash_task_readable_span(&task, 0x6000, 4096), 0u);
    // Ranges at the top of the address space end there, unread.
    const uint64_t page = rccrash_task_page_size();
    EXPECT_EQ(rccrash_task_readable_span(rccrash_task_self(), UINT64_MAX - (2 * page - 1), UINT64_MAX), 0u);
    EXPECT_EQ(rccrash_task_readable_span(rccrash_task_self(), UINT64_MAX - (page - 1), page), 0u);
    for (int i = 2; i < RCCRASH_TASK_MAX_REGIONS; ++i)
        EXPECT_TRUE(rccrash_task_synthetic_add_region(&task, 0x10000 * (i + 1), text, 1));
    EXPECT_FALSE(rccrash_task_synthetic_add_region(&task, 0x900000, text, 1));
}

namespace {

size_t pending(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return static_cast<size_t>(n);
}

}  // namespace

TEST(CrashAsync, OutputFileBuffersAndKeepsItsLimit) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    rccrash_async_file_t file;
    rccrash_async_file_init(&file, fds[1], 1000);
    std::string data(600, 'a');
    EXPECT_TRUE(rccrash_async_file_write(&file, data.data(), 600));
    EXPECT_EQ(pending(fds[0]), 600u);  // more than 256 bytes go straight through
    EXPECT_FALSE(rccrash_async_file_write(&file, data.data(), 500));  // would cross the limit: refused whole
    EXPECT_EQ(pending(fds[0]), 600u);
    EXPECT_TRUE(rccrash_async_file_write(&file, data.data(), 256));  // still fits; buffered
    EXPECT_EQ(pending(fds[0]), 600u);
    EXPECT_TRUE(rccrash_async_file_write(&file, data.data(), 144));  // exactly at the limit
    EXPECT_FALSE(rccrash_async_file_write(&file, data.data(), 1));
    EXPECT_EQ(file.total_bytes, 1000u);
    EXPECT_TRUE(rccrash_async_file_flush(&file));
    EXPECT_EQ(pending(fds[0]), 1000u);
    EXPECT_TRUE(rccrash_async_file_close(&file));
    close(fds[0]);

    // Without a limit: 256 bytes are buffered, 257 go straight to the descriptor after the buffer.
    ASSERT_EQ(pipe(fds), 0);
    rccrash_async_file_init(&file, fds[1], 0);
    EXPECT_TRUE(rccrash_async_file_write(&file, "x", 1));
    EXPECT_TRUE(rccrash_async_file_write(&file, data.data(), 255));
    EXPECT_EQ(pending(fds[0]), 0u);
    std::string big(257, 'b');
    EXPECT_TRUE(rccrash_async_file_write(&file, big.data(), 257));
    EXPECT_EQ(pending(fds[0]), 256u + 257u);
    std::string got(513, '\0');
    ASSERT_EQ(read(fds[0], got.data(), got.size()), 513);
    EXPECT_EQ(got, "x" + data.substr(0, 255) + big);
    EXPECT_TRUE(rccrash_async_file_close(&file));
    close(fds[0]);
}

TEST(CrashAsync, CloseFailsWhenTheFlushFails) {
    const auto path = std::string("/proc/self/exe");
    int fd = open(path.c_str(), O_RDONLY);  // writes to it fail with EBADF
    ASSERT_GE(fd, 0);
    rccrash_async_file_t file;
    rccrash_async_file_init(&file, fd, 0);
    EXPECT_TRUE(rccrash_async_file_write(&file, "abc", 3));  // only buffered so far
    EXPECT_FALSE(rccrash_async_file_close(&file));
    EXPECT_EQ(rccrash_async_writen(-1, "x", 1), -1);
    EXPECT_EQ(rccrash_async_writen(-1, "x", 0), 0);  // nothing to write succeeds at once
}

namespace {
std::atomic<int> g_alarms{0};
void onAlarm(int) {
    g_alarms.fetch_add(1);
}
}  // namespace

TEST(CrashAsync, WriteLoopResumesAfterInterruptions) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct sigaction action = {};
    action.sa_handler = onAlarm;  // no SA_RESTART: a blocked write returns EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);

    // The reader thread blocks SIGALRM, so every alarm interrupts the writer; it drains the pipe
    // only once the writer has been interrupted a few times.
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    std::string received;
    std::thread reader([&] {
        pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
        while (g_alarms.load() < 3) usleep(1000);
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
            received.append(buffer, static_cast<size_t>(n));
    });
    std::string data(512 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    struct itimerval timer = {{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    const ssize_t written = rccrash_async_writen(fds[1], data.data(), data.size());
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    close(fds[1]);
    reader.join();
    sigaction(SIGALRM, &previous, nullptr);
    close(fds[0]);
    EXPECT_EQ(written, static_cast<ssize_t>(data.size()));
    EXPECT_GE(g_alarms.load(), 3);
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

// The write loop through its seam: a real EINTR is resumed, a write that answers 0 is a failure even
// with a stale EINTR left in errno (once taken for an interruption, looping for ever or writing twice),
// and partial writes are continued.
namespace {
struct FakeWrite {
    std::vector<std::pair<ssize_t, int>> answers;  // result and errno, one per call; then all is written
    std::size_t calls = 0;
    std::string written;
};
FakeWrite* g_fake = nullptr;
ssize_t fakeWrite(int, const void* data, size_t length) {
    FakeWrite& f = *g_fake;
    if (f.calls < f.answers.size()) {
        auto [result, error] = f.answers[f.calls++];
        if (error) errno = error;
        if (result > 0) f.written.append(static_cast<const char*>(data), static_cast<size_t>(result));
        return result;
    }
    ++f.calls;
    f.written.append(static_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
}
}  // namespace

TEST(CrashAsync, WriteLoopResumesOnlyRealInterruptions) {
    struct Case {
        const char* name;
        std::vector<std::pair<ssize_t, int>> answers;
        ssize_t result;
        std::size_t calls;
        const char* written;
    } cases[] = {
        {"interrupted, then written", {{-1, EINTR}}, 6, 2, "abcdef"},
        {"zero with a stale EINTR", {{0, 0}}, -1, 1, ""},
        {"a failure", {{-1, EIO}}, -1, 1, ""},
        {"partial, interrupted, rest", {{2, 0}, {-1, EINTR}}, 6, 3, "abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWrite fake{c.answers, 0, {}};
        g_fake = &fake;
        rccrash_async_set_write_for_testing(fakeWrite);
        errno = EINTR;  // left over from something earlier
        EXPECT_EQ(rccrash_async_writen(7, "abcdef", 6), c.result);
        rccrash_async_set_write_for_testing(nullptr);
        g_fake = nullptr;
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(fake.written, c.written);
    }
}
