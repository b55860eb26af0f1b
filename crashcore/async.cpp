/*
 * Supplies the low-level primitives a crash handler builds on; the code here takes no lock and
 * allocates no heap memory. Reads of task memory pass through one funnel: the typed reads call
 * rccrash_async_task_read, which checks the address arithmetic, does the raw read and turns the
 * platform result into an rccrash_error_t. Output takes another path: small writes gather in the
 * file's fixed buffer and leave through rccrash_async_writen when the next one does not fit, on a
 * flush or on close. A file must be initialised before its first write and flushed or closed after
 * its last, or the buffered tail is lost.
 */
#include "crashcore/async.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

// Returns string literals, so the caller frees nothing. The switch has no default, which lets a
// compiler warn about an enumerator without a case; a value outside the enum reaches the last
// return.
const char* rccrash_async_strerror(rccrash_error_t error) {
    switch (error) {
        case RCCRASH_ERROR_NONE:
            return "No error";
        case RCCRASH_ERROR_UNKNOWN:
            return "Unknown error";
        case RCCRASH_ERROR_OUTPUT:
            return "Output file can not be opened (or written to)";
        case RCCRASH_ERROR_NO_MEMORY:
            return "No memory available";
        case RCCRASH_ERROR_NOT_SUPPORTED:
            return "Operation not supported";
        case RCCRASH_ERROR_INVALID_ARGUMENT:
            return "Invalid argument";
        case RCCRASH_ERROR_INTERNAL:
            return "Internal error";
        case RCCRASH_ERROR_ACCESS:
            return "Access denied";
        case RCCRASH_ERROR_NOT_FOUND:
            return "Not found";
        case RCCRASH_ERROR_INVALID_DATA:
            return "The input data is in an unknown or invalid format.";
    }
    return "Unhandled error code";
}

// Plain byte loops: the compiler must not turn them back into library calls.
#if defined(__clang__)
#define RCCRASH_PLAIN_LOOPS __attribute__((no_builtin))
#else
#define RCCRASH_PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

// Whole words where both ends are word-aligned (thread states, unwinder states and read buffers
// are copied and cleared many times in every frame of a walk), then bytes.
typedef uint64_t __attribute__((may_alias)) rccrash_word_t;

// Copies forwards from the lowest address, so the regions must not overlap with dest above source.
// The volatile destination keeps each store as written.
RCCRASH_PLAIN_LOOPS void* rccrash_async_memcpy(void* dest, const void* source, size_t n) {
    auto* d = static_cast<volatile uint8_t*>(dest);
    const auto* s = static_cast<const uint8_t*>(source);
    size_t i = 0;
    // OR-ing the two addresses tests both at once: the low three bits are zero only when both are
    // multiples of 8.
    if (((reinterpret_cast<uintptr_t>(dest) | reinterpret_cast<uintptr_t>(source)) & 7) == 0) {
        // Written as n - i, which cannot wrap because i never passes n. For n = 20 this copies 16
        // bytes and leaves 4 to the byte loop.
        for (; n - i >= 8; i += 8)
            *reinterpret_cast<volatile rccrash_word_t*>(d + i) = *reinterpret_cast<const rccrash_word_t*>(s + i);
    }
    for (; i < n; ++i) d[i] = s[i];
    return dest;
}

RCCRASH_PLAIN_LOOPS void* rccrash_async_memset(void* dest, uint8_t value, size_t n) {
    auto* d = static_cast<volatile uint8_t*>(dest);
    size_t i = 0;
    if ((reinterpret_cast<uintptr_t>(dest) & 7) == 0) {
        // The multiplication repeats the byte in all eight positions: 0x2A becomes
        // 0x2A2A2A2A2A2A2A2A.
        const uint64_t word = 0x0101010101010101ull * value;
        for (; n - i >= 8; i += 8) *reinterpret_cast<volatile rccrash_word_t*>(d + i) = word;
    }
    for (; i < n; ++i) d[i] = value;
    return dest;
}

// Bytes compare as unsigned, so 0x80 and above sort after ASCII whatever the signedness of char.
int rccrash_async_strncmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

rccrash_thread_t rccrash_async_current_thread(void) {
    return static_cast<rccrash_thread_t>(syscall(SYS_gettid));
}

namespace {
rccrash_async_write_fn gWrite = nullptr;  // write(2)
}  // namespace

void rccrash_async_set_write_for_testing(rccrash_async_write_fn fn) {
    gWrite = fn;
}

// A short write is not a failure: the loop moves on by what was taken and tries the rest. A result
// of 0 is one, since retrying it could spin forever. A zero length returns 0 without a write call.
ssize_t rccrash_async_writen(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const char*>(data);
    size_t left = length;
    while (left > 0) {
        // errno is cleared first: a write that answers 0 without an error must not be taken for
        // an interrupted one because of a stale EINTR.
        errno = 0;
        ssize_t written = gWrite ? gWrite(fd, p, left) : write(fd, p, left);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return -1;
        }
        p += written;
        left -= static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(length);
}

namespace {

uint16_t same16(uint16_t v) {
    return v;
}
uint32_t same32(uint32_t v) {
    return v;
}
uint64_t same64(uint64_t v) {
    return v;
}
uint16_t swap16(uint16_t v) {
    return __builtin_bswap16(v);
}
uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}
uint64_t swap64(uint64_t v) {
    return __builtin_bswap64(v);
}
// Declared ahead because the tables hold these functions and the functions return the tables.
const rccrash_async_byteorder_t* directTable();
const rccrash_async_byteorder_t* swappedTable();

const rccrash_async_byteorder_t kDirect = {same16, same32, same64, directTable};
const rccrash_async_byteorder_t kSwapped = {swap16, swap32, swap64, swappedTable};
const rccrash_async_byteorder_t* directTable() {
    return &kDirect;
}
const rccrash_async_byteorder_t* swappedTable() {
    return &kSwapped;
}

}  // namespace

const rccrash_async_byteorder_t* rccrash_async_byteorder_direct(void) {
    return &kDirect;
}
const rccrash_async_byteorder_t* rccrash_async_byteorder_swapped(void) {
    return &kSwapped;
}

rccrash_kern_return_t rccrash_async_task_read_raw(rccrash_task_t task, uint64_t address, void* dest,
                                                  size_t length) {
    return rccrash_task_read_memory(task, address, dest, length);
}

// Tests against the remaining room before adding or subtracting, so nothing wraps. On false,
// result is left untouched.
bool rccrash_async_address_apply_offset(uint64_t address, int64_t offset, uint64_t* result) {
    if (offset >= 0) {
        const uint64_t add = static_cast<uint64_t>(offset);
        if (address > UINT64_MAX - add) return false;
        *result = address + add;
    } else {
        // -(INT64_MIN) does not fit an int64; go through unsigned.
        const uint64_t sub = static_cast<uint64_t>(-(offset + 1)) + 1;
        if (address < sub) return false;
        *result = address - sub;
    }
    return true;
}

rccrash_error_t rccrash_async_task_read(rccrash_task_t task, uint64_t address, int64_t offset, void* dest,
                                        size_t length) {
    rccrash_async_memset(dest, 0, length);
    uint64_t target;
    if (!rccrash_async_address_apply_offset(address, offset, &target)) return RCCRASH_ERROR_NO_MEMORY;
    // The last byte read must also have a representable address. Subtracting length - 1 still
    // admits one byte at UINT64_MAX, and the length > 0 test keeps that subtraction from wrapping.
    if (length > 0 && target > UINT64_MAX - (length - 1)) return RCCRASH_ERROR_NO_MEMORY;
    const rccrash_kern_return_t kr = rccrash_async_task_read_raw(task, target, dest, length);
    if (kr != RCCRASH_KERN_SUCCESS) rccrash_async_memset(dest, 0, length);  // no half-read bytes
    switch (kr) {
        case RCCRASH_KERN_SUCCESS:
            return RCCRASH_ERROR_NONE;
        case RCCRASH_KERN_INVALID_ADDRESS:
            return RCCRASH_ERROR_NOT_FOUND;
        case RCCRASH_KERN_PROTECTION_FAILURE:
            return RCCRASH_ERROR_ACCESS;
        default:
            return RCCRASH_ERROR_UNKNOWN;
    }
}

rccrash_error_t rccrash_async_task_read_uint32(rccrash_task_t task,
                                               const rccrash_async_byteorder_t* byteorder, uint64_t address,
                                               int64_t offset, uint32_t* result) {
    // Needs no check before the swap: a failed read leaves raw zeroed, and zero is the same in
    // either byte order, so the caller gets 0 with the error.
    uint32_t raw;
    rccrash_error_t err = rccrash_async_task_read(task, address, offset, &raw, sizeof(raw));
    *result = byteorder->swap32(raw);
    return err;
}

rccrash_error_t rccrash_async_task_read_uint64(rccrash_task_t task,
                                               const rccrash_async_byteorder_t* byteorder, uint64_t address,
                                               int64_t offset, uint64_t* result) {
    uint64_t raw;
    rccrash_error_t err = rccrash_async_task_read(task, address, offset, &raw, sizeof(raw));
    *result = byteorder->swap64(raw);
    return err;
}

void rccrash_async_file_init(rccrash_async_file_t* file, int fd, uint64_t limit_bytes) {
    file->fd = fd;
    file->limit_bytes = limit_bytes;
    file->total_bytes = 0;
    file->buflen = 0;
}

// Bytes reach the descriptor in call order, because a write that does not fit first pushes out
// what is waiting. With 200 bytes buffered, a write of 100 flushes the 200 and leaves the 100 in
// the buffer.
bool rccrash_async_file_write(rccrash_async_file_t* file, const void* data, size_t length) {
    if (file->limit_bytes != 0) {
        // The second comparison catches a sum that wrapped and would otherwise look small enough.
        if (file->total_bytes + length > file->limit_bytes || file->total_bytes + length < file->total_bytes)
            return false;
        file->total_bytes += length;
    }
    if (file->buflen + length > sizeof(file->buffer)) {
        if (!rccrash_async_file_flush(file)) return false;
    }
    // Anything larger than the whole buffer goes straight out. The flush above has run by then,
    // since such a length never fits, so it cannot overtake earlier bytes.
    if (length > sizeof(file->buffer)) return rccrash_async_writen(file->fd, data, length) >= 0;
    rccrash_async_memcpy(file->buffer + file->buflen, data, length);
    file->buflen += length;
    return true;
}

bool rccrash_async_file_flush(rccrash_async_file_t* file) {
    if (file->buflen == 0) return true;
    if (rccrash_async_writen(file->fd, file->buffer, file->buflen) < 0) return false;
    file->buflen = 0;
    return true;
}

bool rccrash_async_file_close(rccrash_async_file_t* file) {
    // Kept in a variable so that the descriptor is closed even when the flush fails.
    const bool flushed = rccrash_async_file_flush(file);
    const bool closed = close(file->fd) == 0;
    return flushed && closed;
}
