#pragma once
// A read-only window onto a range of a task's memory, with bounds-checked pointer and integer
// access. For our own process the window is the memory itself, after every page of it has been
// found readable (so later reads through it cannot fault on a page that was never there); for a
// synthetic task it points into the registered region.
#include <cstdint>

#include "crashcore/async.h"

typedef struct rccrash_async_mobject {
    rccrash_task_t task;
    uint64_t address;       // local address at which task_address can be read
    uint64_t task_address;  // requested start in the task
    uint64_t length;        // usable bytes from task_address (may be less than asked for)
    int64_t vm_slide;       // task_address - address
    uint64_t vm_address;    // start of the local window (page aligned for our own process)
    uint64_t vm_length;     // size of the local window
} rccrash_async_mobject_t;

// NONE; NO_MEMORY when the task memory cannot be entered (first page unreadable, or with
// require_full any page unreadable); INVALID_ARGUMENT when the range wraps.
rccrash_error_t rccrash_async_mobject_init(rccrash_async_mobject_t* mobj, rccrash_task_t task,
                                           uint64_t task_address, uint64_t length, bool require_full);
uint64_t rccrash_async_mobject_base_address(const rccrash_async_mobject_t* mobj);
uint64_t rccrash_async_mobject_length(const rccrash_async_mobject_t* mobj);
rccrash_task_t rccrash_async_mobject_task(const rccrash_async_mobject_t* mobj);
// True when [pointer + offset, + length) lies inside the window, without overflow.
bool rccrash_async_mobject_verify_local_pointer(const rccrash_async_mobject_t* mobj, uintptr_t pointer,
                                                int64_t offset, uint64_t length);
// The local pointer for task_address + offset when [that, + length) lies inside, else null.
void* rccrash_async_mobject_remap_address(const rccrash_async_mobject_t* mobj, uint64_t task_address,
                                          int64_t offset, uint64_t length);
rccrash_error_t rccrash_async_mobject_read_uint8(const rccrash_async_mobject_t* mobj, uint64_t task_address,
                                                 int64_t offset, uint8_t* result);
rccrash_error_t rccrash_async_mobject_read_uint16(const rccrash_async_mobject_t* mobj,
                                                  const rccrash_async_byteorder_t* byteorder,
                                                  uint64_t task_address, int64_t offset, uint16_t* result);
rccrash_error_t rccrash_async_mobject_read_uint32(const rccrash_async_mobject_t* mobj,
                                                  const rccrash_async_byteorder_t* byteorder,
                                                  uint64_t task_address, int64_t offset, uint32_t* result);
rccrash_error_t rccrash_async_mobject_read_uint64(const rccrash_async_mobject_t* mobj,
                                                  const rccrash_async_byteorder_t* byteorder,
                                                  uint64_t task_address, int64_t offset, uint64_t* result);
void rccrash_async_mobject_free(rccrash_async_mobject_t* mobj);
