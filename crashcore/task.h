#pragma once
// Tasks and threads as the crash path sees them. A task is the process whose memory is read: the
// running process itself (reads through process_vm_readv on our own pid, so a bad address is an
// error result, never a fault), or a synthetic task made of registered memory regions (image
// files placed at their link addresses, hand-made stacks). A thread is a kernel thread id.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef pid_t rccrash_thread_t;

// Results of the raw task read, in the numbering the readers map to their own errors.
typedef enum {
    RCCRASH_KERN_SUCCESS = 0,
    RCCRASH_KERN_INVALID_ADDRESS = 1,
    RCCRASH_KERN_PROTECTION_FAILURE = 2,
    RCCRASH_KERN_FAILURE = 5,
} rccrash_kern_return_t;

enum { RCCRASH_TASK_MAX_REGIONS = 16 };

typedef enum { RCCRASH_TASK_SELF = 0, RCCRASH_TASK_SYNTHETIC = 1 } rccrash_task_kind_t;

typedef struct rccrash_task_region {
    uint64_t task_address;
    uint64_t length;
    const void* local;
} rccrash_task_region_t;

// Recently read 4 KiB blocks of our own memory, for a burst of reads of memory that does not
// change meanwhile (the report writer walking the stacks of stopped threads): one system call per
// block instead of one per read. Beside them, the page ranges already found readable, so that a
// window onto the same memory (an image's call-frame section, mapped again for every frame of a
// walk) is checked page by page once per burst instead of once per window.
enum { RCCRASH_TASK_CACHE_BLOCKS = 8, RCCRASH_TASK_CACHE_BLOCK_SIZE = 4096, RCCRASH_TASK_CACHE_SPANS = 16 };
typedef struct rccrash_task_readable_span {
    uint64_t start;  // page aligned
    uint64_t end;    // [start, end) readable; start == end: empty entry
    bool stops;      // the page at `end` was found unreadable
} rccrash_task_readable_span_t;
typedef struct rccrash_task_block_cache {
    uint32_t next;  // the block to replace next
    uint64_t address[RCCRASH_TASK_CACHE_BLOCKS];  // 0: empty
    alignas(16) uint8_t data[RCCRASH_TASK_CACHE_BLOCKS][RCCRASH_TASK_CACHE_BLOCK_SIZE];
    uint32_t span_next;  // the span entry to replace next
    rccrash_task_readable_span_t spans[RCCRASH_TASK_CACHE_SPANS];
} rccrash_task_block_cache_t;

typedef struct rccrash_task {
    rccrash_task_kind_t kind;
    uint32_t region_count;
    rccrash_task_region_t regions[RCCRASH_TASK_MAX_REGIONS];
    rccrash_task_block_cache_t* cache;  // our own process only; null: every read goes to the kernel
} rccrash_task;

typedef const rccrash_task* rccrash_task_t;

// The running process.
rccrash_task_t rccrash_task_self(void);

// Our own process, read through `cache` (emptied here). Only for memory that stays as it is while
// the task is in use, and for one thread at a time.
void rccrash_task_self_cached_init(rccrash_task* task, rccrash_task_block_cache_t* cache);

// Synthetic tasks (tests, fixtures). Regions must not overlap; false when the table is full.
void rccrash_task_synthetic_init(rccrash_task* task);
bool rccrash_task_synthetic_add_region(rccrash_task* task, uint64_t task_address, const void* local,
                                       uint64_t length);
// The region holding task_address, or null.
const rccrash_task_region_t* rccrash_task_find_region(rccrash_task_t task, uint64_t task_address);

// Makes what the reads of our own memory need (the page size, the fallback pipe) now, so that the
// crash path never makes them first. Not async-safe; called when capture is prepared.
void rccrash_task_prepare(void);

// The page size (read once; async-safe afterwards).
uint64_t rccrash_task_page_size(void);

// Reads of our own memory go through process_vm_readv; where the kernel refuses that call they go
// through a pipe (write from the address, read back), which fails the same way on a bad address.
// Tests can force the pipe path.
void rccrash_task_force_pipe_reads_for_testing(bool force);
// Tests: take (or give back) the shared pipe as a reader stopped in the middle of a read would.
void rccrash_task_hold_shared_pipe_for_testing(bool hold);
// Tests: leave the shared pipe half made, as a thread stopped while making it would.
void rccrash_task_stall_shared_pipe_for_testing(bool stall);

// The readable bytes of our own memory from `start` (a page boundary) up to `span`, found by
// reading one byte of each page (a page readable at all is readable whole). Through a task's cache
// the pages already found readable (or the first one found unreadable) are not read again. For a
// synthetic task: the bytes of the region holding `start`, up to `span`.
uint64_t rccrash_task_readable_span(rccrash_task_t task, uint64_t start, uint64_t span);

// How many system calls the reads of our own memory have made so far in this process (tests and
// benchmarks: what building the image list costs).
uint64_t rccrash_task_self_read_calls(void);

// The plain read of a task's memory (see rccrash_async_task_read for the checked one).
rccrash_kern_return_t rccrash_task_read_memory(rccrash_task_t task, uint64_t address, void* dest,
                                               size_t length);
