/*
 * Sets up a window onto part of a task's memory and answers bounds-checked reads through it. Init
 * fills the window either from a synthetic task's registered region or, for other tasks, from the
 * readable pages around the requested address. The integer readers all pass through the remap
 * function, which turns a task address into a local pointer and has the verify function check the
 * result. Init must succeed before the other functions are used, and the usable length may be
 * shorter than requested unless the full range was required.
 */
#include "crashcore/mobject.h"


rccrash_error_t rccrash_async_mobject_init(rccrash_async_mobject_t* mobj, rccrash_task_t task,
                                           uint64_t task_address, uint64_t length, bool require_full) {
    // The end is exclusive, so a range reaching exactly the top of the address space also wraps to
    // 0 and is refused.
    if (task_address + length < task_address) return RCCRASH_ERROR_INVALID_ARGUMENT;
    if (task->kind == RCCRASH_TASK_SYNTHETIC) {
        const rccrash_task_region_t* region = rccrash_task_find_region(task, task_address);
        if (!region) return RCCRASH_ERROR_NO_MEMORY;
        const uint64_t offset = task_address - region->task_address;
        // A request starting 0x300 bytes into a 0x1000-byte region has 0xd00 bytes available, so
        // asking for 0x1000 is cut to 0xd00, or refused under require_full.
        const uint64_t available = region->length - offset;
        if (require_full && length > available) return RCCRASH_ERROR_NO_MEMORY;
        mobj->task = task;
        mobj->task_address = task_address;
        mobj->address = reinterpret_cast<uintptr_t>(region->local) + offset;
        mobj->length = length < available ? length : available;
        mobj->vm_slide = static_cast<int64_t>(task_address - mobj->address);
        mobj->vm_address = reinterpret_cast<uintptr_t>(region->local);
        mobj->vm_length = region->length;
        return RCCRASH_ERROR_NONE;
    }

    const uint64_t page = rccrash_task_page_size();
    const uint64_t start = task_address & ~(page - 1);
    const uint64_t end = task_address + length;
    // Rounding the end up adds page - 1; without this check that sum could wrap and give a
    // meaningless span.
    if (end > UINT64_MAX - (page - 1)) return RCCRASH_ERROR_INVALID_ARGUMENT;
    // With 4 KiB pages, address 0x1ff0 and length 0x20 give start 0x1000 and end 0x2010, which
    // rounds up to 0x3000, so the span is 0x2000.
    const uint64_t span = ((end + page - 1) & ~(page - 1)) - start;
    const uint64_t mapped = rccrash_task_readable_span(task, start, span);
    if (mapped == 0 || (require_full && mapped < span)) return RCCRASH_ERROR_NO_MEMORY;
    const uint64_t lead = task_address - start;
    mobj->task = task;
    mobj->vm_address = start;
    mobj->vm_length = mapped;
    mobj->address = task_address;
    mobj->task_address = task_address;
    // The mapped count begins at the page start, so the lead bytes before the requested address
    // are taken off. In the example above, if just the first page is readable, 0x1000 - 0xff0
    // leaves 0x10 usable bytes.
    mobj->length = mapped > lead ? (length < mapped - lead ? length : mapped - lead) : 0;
    mobj->vm_slide = 0;
    if (mobj->length == 0 && length != 0) return RCCRASH_ERROR_NO_MEMORY;
    return RCCRASH_ERROR_NONE;
}

uint64_t rccrash_async_mobject_base_address(const rccrash_async_mobject_t* mobj) {
    return mobj->task_address;
}
uint64_t rccrash_async_mobject_length(const rccrash_async_mobject_t* mobj) {
    return mobj->length;
}
rccrash_task_t rccrash_async_mobject_task(const rccrash_async_mobject_t* mobj) {
    return mobj->task;
}

bool rccrash_async_mobject_verify_local_pointer(const rccrash_async_mobject_t* mobj, uintptr_t pointer,
                                                int64_t offset, uint64_t length) {
    uint64_t start;
    if (!rccrash_async_address_apply_offset(pointer, offset, &start)) return false;
    if (start > UINT64_MAX - length) return false;
    if (start < mobj->address) return false;
    const uint64_t into = start - mobj->address;
    if (into > mobj->length) return false;
    // Subtracting instead of adding avoids overflow. In a 16-byte window, 4 bytes at position 12
    // fit and 5 do not; position 16 passes only for a zero length.
    return length <= mobj->length - into;
}

void* rccrash_async_mobject_remap_address(const rccrash_async_mobject_t* mobj, uint64_t task_address,
                                          int64_t offset, uint64_t length) {
    uint64_t target;
    if (!rccrash_async_address_apply_offset(task_address, offset, &target)) return nullptr;
    if (target < mobj->task_address) return nullptr;
    const uint64_t into = target - mobj->task_address;
    if (into > mobj->length || length > mobj->length - into) return nullptr;
    const uintptr_t local = static_cast<uintptr_t>(mobj->address + into);
    if (!rccrash_async_mobject_verify_local_pointer(mobj, local, 0, length)) return nullptr;
    return reinterpret_cast<void*>(local);
}

rccrash_error_t rccrash_async_mobject_read_uint8(const rccrash_async_mobject_t* mobj, uint64_t task_address,
                                                 int64_t offset, uint8_t* result) {
    const auto* p =
        static_cast<const uint8_t*>(rccrash_async_mobject_remap_address(mobj, task_address, offset, 1));
    if (!p) return RCCRASH_ERROR_INVALID_ARGUMENT;
    *result = *p;
    return RCCRASH_ERROR_NONE;
}

// The bytes are copied out because the address need not be aligned for the type, then put through
// the caller's byte order. On failure the result is left untouched.
#define RCCRASH_MOBJECT_READ(bits)                                                                 \
    rccrash_error_t rccrash_async_mobject_read_uint##bits(                                         \
        const rccrash_async_mobject_t* mobj, const rccrash_async_byteorder_t* byteorder,           \
        uint64_t task_address, int64_t offset, uint##bits##_t* result) {                           \
        const void* p = rccrash_async_mobject_remap_address(mobj, task_address, offset, bits / 8); \
        if (!p) return RCCRASH_ERROR_INVALID_ARGUMENT;                                             \
        uint##bits##_t raw;                                                                        \
        __builtin_memcpy(&raw, p, sizeof(raw));                                                    \
        *result = byteorder->swap##bits(raw);                                                      \
        return RCCRASH_ERROR_NONE;                                                                 \
    }
RCCRASH_MOBJECT_READ(16)
RCCRASH_MOBJECT_READ(32)
RCCRASH_MOBJECT_READ(64)
#undef RCCRASH_MOBJECT_READ

void rccrash_async_mobject_free(rccrash_async_mobject_t* mobj) {
    // Nothing is mapped for a window onto our own memory or a synthetic region; forget the range.
    mobj->length = 0;
    // With the length at zero, later remaps of one or more bytes return null.
    mobj->vm_length = 0;
}
