#pragma once
// The compact unwind reader: for a Mach-O image it reads the linker's compact unwind table
// (__TEXT,__unwind_info), finds the 32-bit encoding of the function that holds a program counter,
// decodes it into a register-restore recipe (arm64, x86-64 and x86 encodings) and applies that
// recipe to a frame to produce the caller's frame. Encodings that defer to DWARF are handed to the
// DWARF reader at the record they name. Runs at crash time: no allocation, and every table access
// is bounds-checked against the section's memory object.
#include <cstdint>

#include "crashcore/async.h"
#include "crashcore/elf_image.h"  // the cpu type numbers
#include "crashcore/frame_cursor.h"
#include "crashcore/mobject.h"
#include "crashcore/thread_state.h"

// One open __unwind_info section. Offsets are relative to the section's start.
typedef struct rccrash_async_compact_unwind_reader {
    const rccrash_async_mobject_t* mobj;  // the section (borrowed)
    uint32_t cputype;
    const rccrash_async_byteorder_t* byteorder;
    uint32_t version;
    uint32_t common_encodings_offset;
    uint32_t common_encodings_count;
    uint32_t personality_offset;
    uint32_t personality_count;
    uint32_t index_offset;
    uint32_t index_count;  // including the closing sentinel entry
} rccrash_async_compact_unwind_reader_t;

typedef enum {
    RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR = 1,           // frame-pointer based
    RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD = 2,      // frameless, stack size in the encoding
    RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_INDIRECT = 3,  // frameless, stack size in the function's code
    RCCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF = 4,               // described by a DWARF FDE
    RCCRASH_ASYNC_CFE_ENTRY_TYPE_NONE = 5,                // no unwind information
} rccrash_async_cfe_type_t;

enum : uint32_t {
    RCCRASH_ASYNC_CFE_SAVED_REGISTER_MAX = 10,
    RCCRASH_ASYNC_CFE_NO_REGISTER = 0xFFFFFFFF,  // a slot that holds no register / RA on the stack
};

// A decoded encoding.
typedef struct rccrash_async_compact_unwind_entry {
    uint32_t type;  // rccrash_async_cfe_type_t
    uint32_t cputype;
    // Frame-pointer based: the (negative, two's complement) offset of the saved-register area from
    // the frame pointer. Frameless immediate: the stack size in bytes. Frameless indirect: the
    // offset from the function start of the 32-bit immediate that holds the stack size. DWARF:
    // the offset of the FDE in __eh_frame.
    uint64_t stack_offset;
    uint32_t stack_adjust;  // frameless indirect: bytes added to the stack size read from the code
    uint32_t return_address_register;  // a register number, or RCCRASH_ASYNC_CFE_NO_REGISTER (on the stack)
    uint32_t register_count;
    // Register numbers of the thread-state model, lowest address first;
    // RCCRASH_ASYNC_CFE_NO_REGISTER marks a slot that holds none.
    uint32_t saved_registers[RCCRASH_ASYNC_CFE_SAVED_REGISTER_MAX];
} rccrash_async_compact_unwind_entry_t;

// NOT_SUPPORTED for a cpu type without compact encodings (only x86, x86-64 and arm64 have them) or a version other than 1;
// INVALID_ARGUMENT when the 28-byte header is not inside the section.
rccrash_error_t rccrash_async_compact_unwind_reader_init(rccrash_async_compact_unwind_reader_t* reader,
                                                         const rccrash_async_mobject_t* mobj, uint32_t cputype);
// The function holding `pc_offset` (an offset from the image's header address): its offset and
// encoding. NOT_FOUND when no entry covers it; INVALID_ARGUMENT when a table it needs lies
// outside the section or a page is of an unknown kind.
rccrash_error_t rccrash_async_compact_unwind_reader_find_pc(const rccrash_async_compact_unwind_reader_t* reader,
                                                            uint64_t pc_offset, uint32_t* function_offset,
                                                            uint32_t* encoding);
inline void rccrash_async_compact_unwind_reader_free(rccrash_async_compact_unwind_reader_t*) {}

// Decodes an encoding: NONE; NOT_SUPPORTED for an unknown cpu type or mode; INVALID_ARGUMENT for
// an encoding that names no valid register set.
rccrash_error_t rccrash_async_compact_unwind_entry_init(rccrash_async_compact_unwind_entry_t* entry,
                                                        uint32_t cputype, uint32_t encoding);
// Applies a decoded entry to `current` (whose function starts at function_address) and writes
// the caller's frame: NONE; NOT_FOUND when a register the recipe needs is unknown; NOT_SUPPORTED
// for the DWARF and no-information types; INVALID_ARGUMENT for an address overflow or a register
// outside the frame's model; or the error of a failed memory read.
rccrash_error_t rccrash_async_compact_unwind_entry_apply(rccrash_task_t task, uint64_t function_address,
                                                         const rccrash_async_thread_state_t* current,
                                                         const rccrash_async_compact_unwind_entry_t* entry,
                                                         rccrash_async_thread_state_t* next);
inline void rccrash_async_compact_unwind_entry_free(rccrash_async_compact_unwind_entry_t*) {}

// The compact unwind frame reader of the frame cursor.
rccrash_frame_status_t rccrash_frame_read_compact_unwind(rccrash_task_t task, rccrash_async_image_list_t* image_list,
                                                         const rccrash_async_thread_state_t* current,
                                                         const rccrash_async_thread_state_t* previous,
                                                         rccrash_async_thread_state_t* next);
