#include "sdk/telemetry/pending_buffer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

namespace {

// The published text; never null once made. The first text is a static empty string, never freed.
char gEmpty[1] = {0};
std::atomic<char*> gCurrent{gEmpty};
// Readers inside RVZPendingTelemetryBufferWrite or snapshot(); retired texts are freed only while
// it is zero.
std::atomic<int> gReaders{0};
static_assert(std::atomic<char*>::is_always_lock_free, "the crash-time reader needs a lock-free pointer");
static_assert(std::atomic<int>::is_always_lock_free, "the crash-time reader needs a lock-free counter");

// Writers (never on the crash path) take this lock; it also guards the retired texts.
std::mutex& writerLock() {
    static std::mutex* m = new std::mutex();  // lives for the whole process
    return *m;
}
std::deque<char*>& retired() {
    static auto* r = new std::deque<char*>();
    return *r;
}

// Publishes `next` and retires the old text. Called under the writer lock.
void publish(char* next) {
    char* old = gCurrent.exchange(next, std::memory_order_seq_cst);
    auto& list = retired();
    if (old != gEmpty) list.push_back(old);
    // Keep the text replaced last; older ones go once no reader can hold them.
    if (gReaders.load(std::memory_order_seq_cst) == 0) {
        while (list.size() > 1) {
            std::free(list.front());
            list.pop_front();
        }
    }
}

struct ReaderGuard {
    ReaderGuard() { gReaders.fetch_add(1, std::memory_order_seq_cst); }
    ~ReaderGuard() { gReaders.fetch_sub(1, std::memory_order_seq_cst); }
};

}  // namespace

extern "C" long RVZPendingTelemetryBufferWrite(int fd) {
    const int savedErrno = errno;
    ReaderGuard guard;
    const char* text = gCurrent.load(std::memory_order_seq_cst);
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    std::size_t done = 0;
    long result = 0;
    while (done < length) {
        ssize_t n = ::write(fd, text + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -1;
            break;
        }
        if (n == 0) {
            result = -1;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (result == 0) result = static_cast<long>(done);
    errno = savedErrno;
    return result;
}

extern "C" const char* RVZPendingTelemetryBufferText(void) {
    const char* text = gCurrent.load(std::memory_order_seq_cst);
    return text[0] == '\0' ? nullptr : text;
}

extern "C" const char* RVZPendingTelemetryBufferAcquire(void) {
    gReaders.fetch_add(1, std::memory_order_seq_cst);
    const char* text = gCurrent.load(std::memory_order_seq_cst);
    return text[0] == '\0' ? nullptr : text;
}

extern "C" void RVZPendingTelemetryBufferRelease(void) {
    gReaders.fetch_sub(1, std::memory_order_seq_cst);
}

namespace sdk {

bool RVZPendingTelemetryBuffer::appendLine(std::string_view json) {
    if (json.empty()) return false;
    // At most 2^31 - 1 bytes of one line.
    if (json.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    std::lock_guard<std::mutex> lock(writerLock());
    const char* old = gCurrent.load(std::memory_order_relaxed);
    const std::size_t oldLength = std::strlen(old);
    char* next = static_cast<char*>(std::malloc(oldLength + json.size() + 2));
    if (!next) return false;
    std::memcpy(next, old, oldLength);
    std::memcpy(next + oldLength, json.data(), json.size());
    next[oldLength + json.size()] = '\n';
    next[oldLength + json.size() + 1] = '\0';
    publish(next);
    return true;
}

void RVZPendingTelemetryBuffer::reset() {
    std::lock_guard<std::mutex> lock(writerLock());
    if (gCurrent.load(std::memory_order_relaxed) == gEmpty) return;
    publish(gEmpty);
}

std::string RVZPendingTelemetryBuffer::snapshot() {
    ReaderGuard guard;
    return std::string(gCurrent.load(std::memory_order_seq_cst));
}

std::size_t RVZPendingTelemetryBuffer::length() {
    ReaderGuard guard;
    return std::strlen(gCurrent.load(std::memory_order_seq_cst));
}

}  // namespace sdk
