#pragma once
// The small routines the crash path stands on: the error type of every async-safe routine, byte
// loops, the calling thread, byte-order tables, overflow-checked reads of task memory, the
// buffered output file with its output limit, and a write loop that survives EINTR. Everything
// here is safe to call in a signal handler and allocates nothing.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "crashcore/task.h"

typedef enum {
    RCCRASH_ERROR_NONE = 0,
    RCCRASH_ERROR_UNKNOWN = 1,
    RCCRASH_ERROR_OUTPUT = 2,
    RCCRASH_ERROR_NO_MEMORY = 3,
    RCCRASH_ERROR_NOT_SUPPORTED = 4,
    RCCRASH_ERROR_INVALID_ARGUMENT = 5,
    RCCRASH_ERROR_INTERNAL = 6,
    RCCRASH_ERROR_ACCESS = 7,
    RCCRASH_ERROR_NOT_FOUND = 8,
    RCCRASH_ERROR_INVALID_DATA = 9,
} rccrash_error_t;

const char* rccrash_async_strerror(rccrash_error_t error);

void* rccrash_async_memcpy(void* dest, const void* source, size_t n);
void* rccrash_async_memset(void* dest, uint8_t value, size_t n);
// Stops at the first difference, at a NUL or after n bytes.
int rccrash_async_strncmp(const char* a, const char* b, size_t n);

// The calling thread (its kernel thread id).
rccrash_thread_t rccrash_async_current_thread(void);

// Writes all `length` bytes, resuming after EINTR. -1 on failure, else a non-negative count.
ssize_t rccrash_async_writen(int fd, const void* data, size_t length);
// Test seam: the write call rccrash_async_writen makes (write(2) itself when NULL).
typedef ssize_t (*rccrash_async_write_fn)(int fd, const void* data, size_t length);
void rccrash_async_set_write_for_testing(rccrash_async_write_fn fn);

// Byte-order tables: identity, and byte swaps; each image points at the one its header selects.
typedef struct rccrash_async_byteorder {
    uint16_t (*swap16)(uint16_t);
    uint32_t (*swap32)(uint32_t);
    uint64_t (*swap64)(uint64_t);
    // The table itself (so a stored pointer can be checked against the two instances).
    const struct rccrash_async_byteorder* (*identity)(void);
} rccrash_async_byteorder_t;

const rccrash_async_byteorder_t* rccrash_async_byteorder_direct(void);
const rccrash_async_byteorder_t* rccrash_async_byteorder_swapped(void);

// Task memory. The raw read answers the platform result (rccrash_kern_return_t, task.h).
rccrash_kern_return_t rccrash_async_task_read_raw(rccrash_task_t task, uint64_t address, void* dest,
                                                  size_t length);
// address + offset without wrapping; false on overflow.
bool rccrash_async_address_apply_offset(uint64_t address, int64_t offset, uint64_t* result);
// Reads at address + offset: NONE; NO_MEMORY on overflow (nothing read); NOT_FOUND for an
// unmapped address; ACCESS for a protected one; UNKNOWN otherwise. The destination is zeroed
// first, so a failed read never leaves indeterminate bytes.
rccrash_error_t rccrash_async_task_read(rccrash_task_t task, uint64_t address, int64_t offset, void* dest,
                                        size_t length);
rccrash_error_t rccrash_async_task_read_uint32(rccrash_task_t task,
                                               const rccrash_async_byteorder_t* byteorder, uint64_t address,
                                               int64_t offset, uint32_t* result);
rccrash_error_t rccrash_async_task_read_uint64(rccrash_task_t task,
                                               const rccrash_async_byteorder_t* byteorder, uint64_t address,
                                               int64_t offset, uint64_t* result);

// The buffered output file.
enum { RCCRASH_ASYNC_FILE_BUFFER_SIZE = 256 };
typedef struct rccrash_async_file {
    int fd;
    uint64_t limit_bytes;  // 0: no limit
    uint64_t total_bytes;  // bytes accepted so far
    size_t buflen;         // bytes waiting in the buffer
    char buffer[RCCRASH_ASYNC_FILE_BUFFER_SIZE];
} rccrash_async_file_t;

void rccrash_async_file_init(rccrash_async_file_t* file, int fd, uint64_t limit_bytes);
// Refuses (false, nothing written) a write that would take the total past the limit.
bool rccrash_async_file_write(rccrash_async_file_t* file, const void* data, size_t length);
bool rccrash_async_file_flush(rccrash_async_file_t* file);
// Flushes and closes; true only when both succeeded.
bool rccrash_async_file_close(rccrash_async_file_t* file);
