// libFuzzer target: an __unwind_info section of any content and a pc. The input is an 8-byte pc
// offset, a selector byte for the processor, then the section's bytes. The table is searched,
// the encoding found is decoded and applied to a frame over a zeroed stack: results or error
// codes, never a read outside the section or the stack.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crashcore/compact_unwind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    uint64_t pc_offset;
    memcpy(&pc_offset, data, 8);
    static const uint32_t kCpuTypes[] = {RCCRASH_CPU_TYPE_ARM64, RCCRASH_CPU_TYPE_X86_64, RCCRASH_CPU_TYPE_X86};
    const uint32_t cputype = kCpuTypes[data[8] % 3];
    // An exact-size copy, so that a read past the section's end is caught.
    std::vector<uint8_t> section(data + 9, data + size);
    std::vector<uint8_t> stack(256);
    std::vector<uint8_t> code(64, 0x10);

    constexpr uint64_t kSection = 0x200000, kStack = 0x7000000, kFunction = 0x100000000ull;
    rccrash_task task;
    rccrash_task_synthetic_init(&task);
    if (!section.empty()) rccrash_task_synthetic_add_region(&task, kSection, section.data(), section.size());
    rccrash_task_synthetic_add_region(&task, kStack, stack.data(), stack.size());
    rccrash_task_synthetic_add_region(&task, kFunction, code.data(), code.size());

    rccrash_async_mobject_t mobj;
    if (section.empty() ||
        rccrash_async_mobject_init(&mobj, &task, kSection, section.size(), true) != RCCRASH_ERROR_NONE)
        return 0;
    rccrash_async_compact_unwind_reader_t reader;
    uint32_t function = 0, encoding = 0;
    if (rccrash_async_compact_unwind_reader_init(&reader, &mobj, cputype) == RCCRASH_ERROR_NONE &&
        rccrash_async_compact_unwind_reader_find_pc(&reader, pc_offset, &function, &encoding) == RCCRASH_ERROR_NONE) {
        rccrash_async_compact_unwind_entry_t entry;
        if (rccrash_async_compact_unwind_entry_init(&entry, cputype, encoding) == RCCRASH_ERROR_NONE) {
            rccrash_async_thread_state_t current, next;
            rccrash_async_thread_state_init(&current, cputype == RCCRASH_CPU_TYPE_ARM64 ? RCCRASH_THREAD_STATE_ARM64
                                                                                        : RCCRASH_THREAD_STATE_X86_64);
            for (uint32_t r = 0; r < rccrash_async_thread_state_reg_count(&current); ++r)
                rccrash_async_thread_state_set_reg(&current, r, kStack + 128);
            rccrash_async_compact_unwind_entry_apply(&task, kFunction + (function & 0x1f), &current, &entry, &next);
        }
    }
    rccrash_async_mobject_free(&mobj);
    return 0;
}
