// libFuzzer target: call-frame records of any content. The input is a program counter (its first
// 8 bytes, little-endian) and an .eh_frame section (the rest), placed in a synthetic task beside a
// small stack. The FDE for the pc is searched by walking the section and through the section read
// as a search table; its CIE is parsed, both call-frame programs run, and the row is applied to
// x86-64, arm64 and arm32 registers (rules and CFA expressions read the stack); the section bytes
// also run as one expression. Everything gives a result or an error code, never a read outside
// the bytes, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crashcore/dwarf_cfi.h"

using namespace rccrash::RVZ::async;

namespace {

constexpr uint64_t kSection = 0x400000;
constexpr uint64_t kStack = 0x7ff000;
constexpr size_t kStackWords = 64;

template <typename W, typename SW>
void unwindOne(rccrash_task_t task, const rccrash_async_mobject_t* section, bool m64, uint64_t pc,
               const rccrash_async_thread_state_t* regs) {
    const auto* bo = rccrash_async_byteorder_direct();
    rccrash_async_dwarf_frame_reader_t reader;
    if (rccrash_async_dwarf_frame_reader_init(&reader, section, bo, m64, false) != RCCRASH_ERROR_NONE) return;
    rccrash_async_dwarf_fde_info_t fde;
    rccrash_error_t err = rccrash_async_dwarf_frame_reader_find_fde(&reader, 0, pc, &fde);
    if (err != RCCRASH_ERROR_NONE && m64) {
        // The same bytes as a search table whose entries point into the section.
        err = rccrash_async_dwarf_frame_reader_find_fde_indexed(&reader, section, pc, &fde);
    }
    if (err != RCCRASH_ERROR_NONE) return;
    gnu_ehptr_reader<W> ptr(bo);
    rccrash_async_dwarf_cie_info_t cie;
    const uint64_t base = section->task_address;
    if (rccrash_async_dwarf_cie_info_init<W>(&cie, section, bo, &ptr, base + fde.cie_offset) != RCCRASH_ERROR_NONE)
        return;
    dwarf_cfa_state<W, SW> state;
    const W location = static_cast<W>(fde.pc_start);
    if (state.eval_program(section, static_cast<W>(pc), location, &cie, &ptr, bo, base,
                           static_cast<int64_t>(cie.initial_instructions_offset),
                           cie.initial_instructions_length) != RCCRASH_ERROR_NONE)
        return;
    if (state.eval_program(section, static_cast<W>(pc), location, &cie, &ptr, bo, base,
                           static_cast<int64_t>(fde.instructions_offset),
                           fde.instructions_length) != RCCRASH_ERROR_NONE)
        return;
    rccrash_async_thread_state_t next;
    state.apply_state(task, &cie, regs, bo, &next);
}

void setRegs(rccrash_async_thread_state_t* regs, uint32_t flavor, uint64_t pc) {
    rccrash_async_thread_state_init(regs, flavor);
    const uint32_t count = rccrash_async_thread_state_reg_count(regs);
    // Every register points somewhere into the stack, so rules and expressions find words there.
    for (uint32_t r = 0; r < count; ++r) rccrash_async_thread_state_set_reg(regs, r, kStack + 8 * (r % kStackWords));
    rccrash_async_thread_state_set_reg(regs, RCCRASH_REG_PC, pc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t pc = 0;
    for (int i = 0; i < 8; ++i) pc |= static_cast<uint64_t>(data[i]) << (8 * i);
    // An exact-size copy, so the sanitizer sees any read past the end.
    std::vector<uint8_t> bytes(data + 8, data + size);
    uint64_t stack[kStackWords];
    for (size_t i = 0; i < kStackWords; ++i) stack[i] = kSection + 16 * i + (pc & 0xff);

    rccrash_task task;
    rccrash_task_synthetic_init(&task);
    rccrash_task_synthetic_add_region(&task, kSection, bytes.data(), bytes.size());
    rccrash_task_synthetic_add_region(&task, kStack, stack, sizeof(stack));
    rccrash_async_mobject_t section;
    if (bytes.empty() || rccrash_async_mobject_init(&section, &task, kSection, bytes.size(), true) != RCCRASH_ERROR_NONE)
        return 0;

    rccrash_async_thread_state_t regs;
    setRegs(&regs, RCCRASH_THREAD_STATE_X86_64, pc);
    unwindOne<uint64_t, int64_t>(&task, &section, true, pc, &regs);
    setRegs(&regs, RCCRASH_THREAD_STATE_ARM64, pc);
    unwindOne<uint64_t, int64_t>(&task, &section, true, pc, &regs);
    setRegs(&regs, RCCRASH_THREAD_STATE_ARM32, pc & 0xffffffffu);
    unwindOne<uint32_t, int32_t>(&task, &section, false, pc & 0xffffffffu, &regs);

    // The section's bytes as an expression, with the pc as its initial stack.
    setRegs(&regs, RCCRASH_THREAD_STATE_X86_64, pc);
    uint64_t result64;
    rccrash_async_dwarf_expression_eval<uint64_t>(&section, &task, &regs, rccrash_async_byteorder_direct(),
                                                  kSection, 0, bytes.size(), &pc, 1, &result64);
    setRegs(&regs, RCCRASH_THREAD_STATE_ARM32, pc & 0xffffffffu);
    const uint32_t pc32 = static_cast<uint32_t>(pc);
    uint32_t result32;
    rccrash_async_dwarf_expression_eval<uint32_t>(&section, &task, &regs, rccrash_async_byteorder_direct(),
                                                  kSection, 0, bytes.size(), &pc32, 1, &result32);
    rccrash_async_mobject_free(&section);
    return 0;
}
