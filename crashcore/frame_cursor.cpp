#include "crashcore/frame_cursor.h"

#include "crashcore/compact_unwind.h"
#include "crashcore/dwarf_cfi.h"

namespace {

// The standard readers, in the order they are tried. Unwind tables come first, when they cover
// the frame: the compact unwind reader (Mach-O images only) and the DWARF call-frame reader,
// before the frame-pointer reader, which is the last resort because it needs code that keeps a
// frame pointer.
const rccrash_frame_reader_t kReaders[] = {
    rccrash_frame_read_compact_unwind,
    rccrash_frame_read_dwarf,
    rccrash_frame_read_frame_pointer,
};

// The register holds the same value in both states, or is missing from both.
bool same_reg(const rccrash_async_thread_state_t* a, const rccrash_async_thread_state_t* b, uint32_t regnum) {
    const bool in_a = rccrash_async_thread_state_has_reg(a, regnum);
    if (in_a != rccrash_async_thread_state_has_reg(b, regnum)) return false;
    return !in_a || rccrash_async_thread_state_get_reg(a, regnum) == rccrash_async_thread_state_get_reg(b, regnum);
}

// Same pc, frame pointer and stack pointer. The stack pointer tells the frames of a recursion
// apart in code without frame pointers: there every level has the same return address and the
// frame pointer register passes through unchanged, and only the call-frame address moves.
bool same_frame(const rccrash_async_thread_state_t* a, const rccrash_async_thread_state_t* b) {
    return same_reg(a, b, RCCRASH_REG_PC) && same_reg(a, b, RCCRASH_REG_FP) && same_reg(a, b, RCCRASH_REG_SP);
}

}  // namespace

rccrash_frame_status_t rccrash_frame_cursor_init(rccrash_frame_cursor_t* cursor, rccrash_task_t task,
                                                 const rccrash_async_thread_state_t* thread_state,
                                                 rccrash_async_image_list_t* image_list) {
    cursor->task = task;
    cursor->image_list = image_list;
    cursor->depth = 0;
    rccrash_async_thread_state_copy(&cursor->frame, thread_state);
    rccrash_async_thread_state_copy(&cursor->prev_frame, thread_state);
    return RCCRASH_FRAME_OK;
}

rccrash_frame_status_t rccrash_frame_cursor_next(rccrash_frame_cursor_t* cursor) {
    return rccrash_frame_cursor_next_with_readers(cursor, kReaders, sizeof(kReaders) / sizeof(kReaders[0]));
}

rccrash_frame_status_t rccrash_frame_cursor_next_with_readers(rccrash_frame_cursor_t* cursor,
                                                              const rccrash_frame_reader_t* readers,
                                                              uint32_t count) {
    if (cursor->depth == 0) {
        // The innermost frame is the thread's own state: its pc is where the thread stood.
        cursor->depth = 1;
        return RCCRASH_FRAME_OK;
    }
    if (count == 0) return RCCRASH_FRAME_INVALID;

    rccrash_async_thread_state_t next;
    const rccrash_async_thread_state_t* previous = cursor->depth >= 2 ? &cursor->prev_frame : nullptr;
    rccrash_frame_status_t status = RCCRASH_FRAME_INVALID;
    for (uint32_t i = 0; i < count; ++i) {
        status = readers[i](cursor->task, cursor->image_list, &cursor->frame, previous, &next);
        if (status == RCCRASH_FRAME_OK) break;
    }
    if (status != RCCRASH_FRAME_OK) return status;

    if (!rccrash_async_thread_state_has_reg(&next, RCCRASH_REG_PC)) return RCCRASH_FRAME_END;
    if (rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_PC) <= rccrash_task_page_size())
        return RCCRASH_FRAME_END;
    // A reader that hands back the frame it was given (code without a frame pointer whose
    // register still points at a record of its own) would repeat it up to the frame limit.
    if (same_frame(&next, &cursor->frame)) return RCCRASH_FRAME_END;

    rccrash_async_thread_state_copy(&cursor->prev_frame, &cursor->frame);
    rccrash_async_thread_state_copy(&cursor->frame, &next);
    cursor->depth += 1;
    return RCCRASH_FRAME_OK;
}

rccrash_frame_status_t rccrash_frame_cursor_get_reg(const rccrash_frame_cursor_t* cursor, uint32_t regnum,
                                                    uint64_t* value) {
    if (!rccrash_async_thread_state_has_reg(&cursor->frame, regnum)) return RCCRASH_FRAME_NO_INFO;
    *value = rccrash_async_thread_state_get_reg(&cursor->frame, regnum);
    return RCCRASH_FRAME_OK;
}

const char* rccrash_frame_cursor_get_regname(const rccrash_frame_cursor_t* cursor, uint32_t regnum) {
    return rccrash_async_thread_state_reg_name(&cursor->frame, regnum);
}

uint32_t rccrash_frame_cursor_get_regcount(const rccrash_frame_cursor_t* cursor) {
    return rccrash_async_thread_state_reg_count(&cursor->frame);
}

uint64_t rccrash_frame_cursor_lookup_pc(const rccrash_frame_cursor_t* cursor) {
    const uint64_t pc = rccrash_async_thread_state_get_reg(&cursor->frame, RCCRASH_REG_PC);
    return cursor->frame.pc_is_return_address && pc > 0 ? pc - 1 : pc;
}

void rccrash_frame_cursor_free(rccrash_frame_cursor_t*) {
    // Tasks carry no reference counts here: nothing to release.
}

rccrash_frame_status_t rccrash_frame_read_frame_pointer(rccrash_task_t task, rccrash_async_image_list_t*,
                                                        const rccrash_async_thread_state_t* current,
                                                        const rccrash_async_thread_state_t* previous,
                                                        rccrash_async_thread_state_t* next) {
    if (!rccrash_async_thread_state_has_reg(current, RCCRASH_REG_FP)) return RCCRASH_FRAME_BAD;
    const uint64_t fp = rccrash_async_thread_state_get_reg(current, RCCRASH_REG_FP);
    if (fp == 0) return RCCRASH_FRAME_END;

    // From the second step on, the chain must run toward the stack's base. A frame pointer that
    // did not move (a record pointing at itself, as left by code built without frame pointers)
    // ends the walk; one that moved away from the base is damage.
    if (previous && rccrash_async_thread_state_has_reg(previous, RCCRASH_REG_FP)) {
        const uint64_t prev_fp = rccrash_async_thread_state_get_reg(previous, RCCRASH_REG_FP);
        const uint32_t direction = rccrash_async_thread_state_stack_direction(current);
        if (fp == prev_fp) return RCCRASH_FRAME_END;
        if (direction == RCCRASH_STACK_DIRECTION_DOWN && fp < prev_fp) return RCCRASH_FRAME_BAD;
        if (direction == RCCRASH_STACK_DIRECTION_UP && fp > prev_fp) return RCCRASH_FRAME_BAD;
    }

    uint64_t caller_fp, return_address;
    if (rccrash_async_thread_state_greg_size(current) == 8) {
        uint64_t words[2];
        if (rccrash_async_task_read_raw(task, fp, words, sizeof(words)) != RCCRASH_KERN_SUCCESS)
            return RCCRASH_FRAME_BAD;
        caller_fp = words[0];
        return_address = words[1];
    } else {
        uint32_t words[2];
        if (rccrash_async_task_read_raw(task, fp, words, sizeof(words)) != RCCRASH_KERN_SUCCESS)
            return RCCRASH_FRAME_BAD;
        caller_fp = words[0];
        return_address = words[1];
    }

    rccrash_async_thread_state_copy(next, current);
    rccrash_async_thread_state_clear_all_regs(next);
    rccrash_async_thread_state_set_reg(next, RCCRASH_REG_FP, caller_fp);
    rccrash_async_thread_state_set_reg(next, RCCRASH_REG_PC, return_address);
    next->pc_is_return_address = true;
    return RCCRASH_FRAME_OK;
}
