#pragma once
// The frame cursor: walks one thread's stack from its innermost frame outward, one frame per
// call, keeping the current and the previous frame. Each step asks a list of frame readers in
// order for the caller's frame; the first that succeeds wins. Async-signal-safe: no allocation,
// no locks, memory read only through the task reads.
#include <cstdint>

#include "crashcore/image_list.h"
#include "crashcore/thread_state.h"

typedef enum {
    RCCRASH_FRAME_OK = 0,
    RCCRASH_FRAME_END = 2,      // no further frame: the walk is over
    RCCRASH_FRAME_BAD = 3,      // the frame's data is unusable
    RCCRASH_FRAME_NO_INFO = 4,  // no unwind information here, or the asked register is unknown
    RCCRASH_FRAME_INVALID = 5,  // invalid request (no readers) or a reader could not set itself up
} rccrash_frame_status_t;

typedef struct rccrash_frame_cursor {
    rccrash_task_t task;
    rccrash_async_image_list_t* image_list;  // borrowed; may be null
    uint32_t depth;                          // frames produced so far
    rccrash_async_thread_state_t prev_frame;
    rccrash_async_thread_state_t frame;
} rccrash_frame_cursor_t;

// Computes the caller's frame from `current` (and `previous`, null for the innermost step)
// without changing its inputs.
typedef rccrash_frame_status_t (*rccrash_frame_reader_t)(rccrash_task_t task,
                                                         rccrash_async_image_list_t* image_list,
                                                         const rccrash_async_thread_state_t* current,
                                                         const rccrash_async_thread_state_t* previous,
                                                         rccrash_async_thread_state_t* next);

rccrash_frame_status_t rccrash_frame_cursor_init(rccrash_frame_cursor_t* cursor, rccrash_task_t task,
                                                 const rccrash_async_thread_state_t* thread_state,
                                                 rccrash_async_image_list_t* image_list);
// The next frame with the standard reader list (see frame_cursor.cpp).
rccrash_frame_status_t rccrash_frame_cursor_next(rccrash_frame_cursor_t* cursor);
rccrash_frame_status_t rccrash_frame_cursor_next_with_readers(rccrash_frame_cursor_t* cursor,
                                                              const rccrash_frame_reader_t* readers,
                                                              uint32_t count);
rccrash_frame_status_t rccrash_frame_cursor_get_reg(const rccrash_frame_cursor_t* cursor, uint32_t regnum,
                                                    uint64_t* value);
const char* rccrash_frame_cursor_get_regname(const rccrash_frame_cursor_t* cursor, uint32_t regnum);
uint32_t rccrash_frame_cursor_get_regcount(const rccrash_frame_cursor_t* cursor);
// The address to look the current frame's function up by: the pc, or pc - 1 for a caller frame
// (whose pc is a return address and may already lie past the end of the calling function).
uint64_t rccrash_frame_cursor_lookup_pc(const rccrash_frame_cursor_t* cursor);
void rccrash_frame_cursor_free(rccrash_frame_cursor_t* cursor);

// The frame-pointer reader: the caller's frame pointer and return address from the two words at
// the frame pointer.
rccrash_frame_status_t rccrash_frame_read_frame_pointer(rccrash_task_t task,
                                                        rccrash_async_image_list_t* image_list,
                                                        const rccrash_async_thread_state_t* current,
                                                        const rccrash_async_thread_state_t* previous,
                                                        rccrash_async_thread_state_t* next);
