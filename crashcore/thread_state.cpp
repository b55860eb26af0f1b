/*
 * Holds a thread's registers in one model for x86-64, ARM64 and 32-bit ARM, filled from a signal's
 * ucontext, from the running thread through an assembly stub, or one register at a time. Each
 * flavor numbers its registers from 0 in the order of its name table, and that order is shared by
 * the preserved-register masks, the DWARF maps and the block the stub saves, so all of them must
 * change together. A bit mask, valid_regs, records which values are known; clearing a register
 * touches only its bit. A flavor that is neither x86-64 nor ARM32 is treated as ARM64 throughout.
 */
#include "crashcore/thread_state.h"

#include <signal.h>

namespace {

// Indexed by model register number, as are the two tables below. The instruction pointer, frame
// pointer and stack pointer take 0, 1 and 2 in all three.
const char* const kX86_64Names[] = {"rip", "rbp", "rsp", "rax",    "rbx", "rcx", "rdx",
                                    "rdi", "rsi", "r8",  "r9",     "r10", "r11", "r12",
                                    "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};
// x0 to x28 sit at 3 to 31, so xN is at N + 3. x29 and x30 appear as fp (1) and lr (32), outside
// that run.
const char* const kArm64Names[] = {"pc",  "fp",  "sp",  "x0",  "x1",  "x2",  "x3",  "x4",  "x5",
                                   "x6",  "x7",  "x8",  "x9",  "x10", "x11", "x12", "x13", "x14",
                                   "x15", "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                   "x24", "x25", "x26", "x27", "x28", "lr",  "cpsr"};
// r7 takes the frame pointer's slot at 1, which splits the general registers into two runs: r0 to
// r6 at 3 to 9, and r8 to r12 at 10 to 14.
const char* const kArm32Names[] = {"pc", "r7", "sp", "r0",  "r1",  "r2",  "r3", "r4",  "r5",
                                   "r6", "r8", "r9", "r10", "r11", "r12", "lr", "cpsr"};

// n must be below 64, since a wider shift is undefined; functions that take a register number from
// outside check it first.
constexpr uint64_t bit(uint32_t n) {
    return 1ull << n;
}

// Registers the calling convention preserves across calls.
constexpr uint64_t kX86_64Preserved = bit(RCCRASH_X86_64_RBX) | bit(RCCRASH_X86_64_RBP) | bit(13) | bit(14) |
                                      bit(15) | bit(16);  // rbx, rbp, r12-r15
// x19 is model register 22 and x28 is 31. lr is left out, as a call overwrites it.
constexpr uint64_t kArm64Preserved = bit(1) | bit(22) | bit(23) | bit(24) | bit(25) | bit(26) | bit(27) |
                                     bit(28) | bit(29) | bit(30) | bit(31);  // fp, x19-x28
// r9 (11) is not in the mask, so it is dropped along with the scratch registers.
constexpr uint64_t kArm32Preserved =
    bit(7) | bit(8) | bit(9) | bit(1) | bit(10) | bit(12) | bit(13);  // r4-r6, r7, r8, r10, r11

// DWARF register number -> model register number.
const uint8_t kX86_64Dwarf[] = {RCCRASH_X86_64_RAX,
                                RCCRASH_X86_64_RDX,
                                RCCRASH_X86_64_RCX,
                                RCCRASH_X86_64_RBX,
                                RCCRASH_X86_64_RSI,
                                RCCRASH_X86_64_RDI,
                                RCCRASH_X86_64_RBP,
                                RCCRASH_X86_64_RSP,
                                9,
                                10,
                                11,
                                12,
                                13,
                                14,
                                15,
                                16};
// Index is the DWARF number, which for this processor is the plain rN number: 7 gives r7 at 1, 13
// gives sp at 2, 14 gives lr at 15 and 15 gives pc at 0.
const uint8_t kArm32Dwarf[] = {3, 4, 5, 6, 7, 8, 9, 1, 10, 11, 12, 13, 14, 2, 15, 0};

// Must equal the length of the flavor's name table, because it is the only bound checked before
// that table is indexed.
uint32_t countFor(uint32_t flavor) {
    switch (flavor) {
        case RCCRASH_THREAD_STATE_X86_64:
            return 21;
        case RCCRASH_THREAD_STATE_ARM32:
            return 17;
        default:
            return 34;
    }
}

uint64_t allValid(uint32_t flavor) {
    // One bit for each register of the flavor: 21 registers give 0x1fffff. The first branch avoids
    // a shift by 64 or more.
    return countFor(flavor) >= 64 ? ~0ull : bit(countFor(flavor)) - 1;
}

}  // namespace

// Chosen at compile time, so it matches the ucontext layout and the assembly stub built into the
// same binary.
uint32_t rccrash_async_thread_state_native_flavor(void) {
#if defined(__x86_64__)
    return RCCRASH_THREAD_STATE_X86_64;
#elif defined(__aarch64__)
    return RCCRASH_THREAD_STATE_ARM64;
#elif defined(__arm__)
    return RCCRASH_THREAD_STATE_ARM32;
#else
#error "no register model for this processor"
#endif
}

void rccrash_async_thread_state_init(rccrash_async_thread_state_t* state, uint32_t flavor) {
    // Zeroing also clears valid_regs, so a new state has no known registers until they are set.
    rccrash_async_memset(state, 0, sizeof(*state));
    state->flavor = flavor;
    state->stack_direction = RCCRASH_STACK_DIRECTION_DOWN;
    state->greg_size = flavor == RCCRASH_THREAD_STATE_ARM32 ? 4 : 8;
}

void rccrash_async_thread_state_init_from_mcontext(rccrash_async_thread_state_t* state,
                                                   const ucontext_t* context) {
    // Comes first because it wipes the whole struct, and because allValid at the end reads the
    // flavor it sets.
    rccrash_async_thread_state_init(state, rccrash_async_thread_state_native_flavor());
#if defined(__x86_64__)
    const greg_t* g = context->uc_mcontext.gregs;
    auto u = [](greg_t v) { return static_cast<uint64_t>(v); };
    uint64_t* r = state->regs;
    r[RCCRASH_X86_64_RIP] = u(g[REG_RIP]);
    r[RCCRASH_X86_64_RBP] = u(g[REG_RBP]);
    r[RCCRASH_X86_64_RSP] = u(g[REG_RSP]);
    r[RCCRASH_X86_64_RAX] = u(g[REG_RAX]);
    r[RCCRASH_X86_64_RBX] = u(g[REG_RBX]);
    r[RCCRASH_X86_64_RCX] = u(g[REG_RCX]);
    r[RCCRASH_X86_64_RDX] = u(g[REG_RDX]);
    r[RCCRASH_X86_64_RDI] = u(g[REG_RDI]);
    r[RCCRASH_X86_64_RSI] = u(g[REG_RSI]);
    // Mapped by name, so only the model's numbers, r8 to r15 at 9 to 16, have to be consecutive.
    const int high[] = {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 8; ++i) r[RCCRASH_X86_64_R8 + i] = u(g[high[i]]);
    r[RCCRASH_X86_64_RFLAGS] = u(g[REG_EFL]);
    // cs, gs and fs share one word, 16 bits each from the bottom.
    const uint64_t segments = u(g[REG_CSGSFS]);
    // The masks also discard the top 16 bits: 0x002b000000000033 gives cs 0x33 and zero for gs and
    // fs.
    r[RCCRASH_X86_64_CS] = segments & 0xffff;
    r[RCCRASH_X86_64_GS] = (segments >> 16) & 0xffff;
    r[RCCRASH_X86_64_FS] = (segments >> 32) & 0xffff;
#elif defined(__aarch64__)
    const mcontext_t& m = context->uc_mcontext;
    // Only x0 to x28 can be copied as a run; the kernel's regs[29] and regs[30] go to the separate
    // fp and lr slots.
    for (int i = 0; i <= 28; ++i) state->regs[RCCRASH_ARM64_X0 + i] = m.regs[i];
    state->regs[RCCRASH_ARM64_FP] = m.regs[29];
    state->regs[RCCRASH_ARM64_LR] = m.regs[30];
    state->regs[RCCRASH_ARM64_SP] = m.sp;
    state->regs[RCCRASH_ARM64_PC] = m.pc;
    state->regs[RCCRASH_ARM64_CPSR] = m.pstate & 0xffffffffu;
#elif defined(__arm__)
    const mcontext_t& m = context->uc_mcontext;
    // The kernel names these fields one by one, so they are gathered into arrays to match the
    // model's two runs. r7 is stored apart because its slot is 1.
    const unsigned long r0to6[] = {m.arm_r0, m.arm_r1, m.arm_r2, m.arm_r3, m.arm_r4, m.arm_r5, m.arm_r6};
    for (int i = 0; i < 7; ++i) state->regs[RCCRASH_ARM32_R0 + i] = r0to6[i];
    state->regs[RCCRASH_ARM32_R7] = m.arm_r7;
    // arm_fp is r11 and arm_ip is r12, which completes the run from r8.
    const unsigned long r8to12[] = {m.arm_r8, m.arm_r9, m.arm_r10, m.arm_fp, m.arm_ip};
    for (int i = 0; i < 5; ++i) state->regs[RCCRASH_ARM32_R8 + i] = r8to12[i];
    state->regs[RCCRASH_ARM32_SP] = m.arm_sp;
    state->regs[RCCRASH_ARM32_LR] = m.arm_lr;
    state->regs[RCCRASH_ARM32_PC] = m.arm_pc;
    state->regs[RCCRASH_ARM32_CPSR] = m.arm_cpsr;
#endif
    // Every register of the native flavor was filled above, so all are marked known at once.
    state->valid_regs = allValid(state->flavor);
}

void rccrash_async_thread_state_copy(rccrash_async_thread_state_t* dest,
                                     const rccrash_async_thread_state_t* source) {
    // Copies the flavor and the valid mask along with the values, so the destination needs no init
    // before.
    rccrash_async_memcpy(dest, source, sizeof(*dest));
}

bool rccrash_async_thread_state_has_reg(const rccrash_async_thread_state_t* state, uint32_t regnum) {
    // The bound keeps the shift defined. A number past the flavor's count but below 64 is false
    // because its bit is not set.
    return regnum < 64 && (state->valid_regs & bit(regnum)) != 0;
}

uint64_t rccrash_async_thread_state_get_reg(const rccrash_async_thread_state_t* state, uint32_t regnum) {
    // Validity is not checked: a cleared register still returns its old value, so ask has_reg
    // first. The bound is the array's size, not the flavor's count.
    if (regnum >= RCCRASH_THREAD_STATE_MAX_REGS) return 0;
    return state->regs[regnum];
}

void rccrash_async_thread_state_set_reg(rccrash_async_thread_state_t* state, uint32_t regnum,
                                        uint64_t value) {
    // A register the flavor lacks is ignored without an error, which keeps stray bits out of
    // valid_regs.
    if (regnum >= countFor(state->flavor)) return;
    // On 32-bit ARM the upper half is cut off, so 0x100001000 is stored as 0x1000.
    state->regs[regnum] = state->greg_size == 4 ? (value & 0xffffffffu) : value;
    state->valid_regs |= bit(regnum);
}

void rccrash_async_thread_state_clear_reg(rccrash_async_thread_state_t* state, uint32_t regnum) {
    if (regnum < 64) state->valid_regs &= ~bit(regnum);
}

void rccrash_async_thread_state_clear_all_regs(rccrash_async_thread_state_t* state) {
    state->valid_regs = 0;
}

// Leaves what a caller's frame can still rely on after stepping out of a call. pc and the stack
// pointer are in none of the masks, so they are unknown afterwards until set again.
void rccrash_async_thread_state_clear_volatile_regs(rccrash_async_thread_state_t* state) {
    uint64_t keep;
    switch (state->flavor) {
        case RCCRASH_THREAD_STATE_X86_64:
            keep = kX86_64Preserved;
            break;
        case RCCRASH_THREAD_STATE_ARM32:
            keep = kArm32Preserved;
            break;
        default:
            keep = kArm64Preserved;
            break;
    }
    // An intersection, so a preserved register that was already unknown stays unknown.
    state->valid_regs &= keep;
}

uint32_t rccrash_async_thread_state_reg_count(const rccrash_async_thread_state_t* state) {
    return countFor(state->flavor);
}

const char* rccrash_async_thread_state_reg_name(const rccrash_async_thread_state_t* state, uint32_t regnum) {
    // Null for a number outside the flavor, so check the result before using it as a string.
    if (regnum >= countFor(state->flavor)) return nullptr;
    switch (state->flavor) {
        case RCCRASH_THREAD_STATE_X86_64:
            return kX86_64Names[regnum];
        case RCCRASH_THREAD_STATE_ARM32:
            return kArm32Names[regnum];
        default:
            return kArm64Names[regnum];
    }
}

uint64_t rccrash_async_thread_state_greg_size(const rccrash_async_thread_state_t* state) {
    return state->greg_size;
}

uint32_t rccrash_async_thread_state_stack_direction(const rccrash_async_thread_state_t* state) {
    return state->stack_direction;
}

// DWARF numbers come from unwind data and are 64 bits wide, so they are range-checked before being
// narrowed or used as an index. When the answer is false, *regnum is left untouched.
bool rccrash_async_thread_state_map_dwarf_reg(const rccrash_async_thread_state_t* state, uint64_t dwarf_reg,
                                              uint32_t* regnum) {
    switch (state->flavor) {
        case RCCRASH_THREAD_STATE_X86_64:
            // 16 (the return-address column) stays unmapped: x86-64 has no register for it.
            if (dwarf_reg >= sizeof(kX86_64Dwarf)) return false;
            *regnum = kX86_64Dwarf[dwarf_reg];
            return true;
        case RCCRASH_THREAD_STATE_ARM32:
            // The table's entries are one byte each, so sizeof is also their count: 16, for r0 to
            // r15.
            if (dwarf_reg >= sizeof(kArm32Dwarf)) return false;
            *regnum = kArm32Dwarf[dwarf_reg];
            return true;
        default:
            // x0 to x28 only need an offset: DWARF 19 becomes model register 22. The three after
            // them have slots of their own, and 32 and above are refused.
            if (dwarf_reg <= 28) {
                *regnum = RCCRASH_ARM64_X0 + static_cast<uint32_t>(dwarf_reg);
            } else if (dwarf_reg == 29) {
                *regnum = RCCRASH_ARM64_FP;
            } else if (dwarf_reg == 30) {
                *regnum = RCCRASH_ARM64_LR;
            } else if (dwarf_reg == 31) {
                *regnum = RCCRASH_ARM64_SP;
            } else {
                return false;
            }
            return true;
    }
}

// Called by the register-capture stub below with the block of registers it saved, laid out in
// the native model's register order.
extern "C" __attribute__((visibility("hidden"), used)) rccrash_error_t rccrash_current_state_dispatch(
    const uint64_t* block, rccrash_current_thread_state_cb callback, void* context) {
    // Lives in this frame, so the callback must not keep the pointer;
    // rccrash_async_thread_state_copy makes a lasting copy.
    rccrash_async_thread_state_t state;
    rccrash_async_thread_state_init(&state, rccrash_async_thread_state_native_flavor());
    const uint32_t count = countFor(state.flavor);
    // The block has one 64-bit slot per register, in model order, so slot i is at byte 8 * i. The
    // stub's store offsets depend on this.
    for (uint32_t i = 0; i < count; ++i) state.regs[i] = block[i];
    state.valid_regs = allValid(state.flavor);
    // The result passes back through the stub unchanged to whoever asked for the capture.
    return callback(&state, context);
}

// rccrash_with_current_thread_state(callback, context): a frame of its own, the registers stored
// into a block on the stack, then rccrash_current_state_dispatch(block, callback, context).
#if defined(__x86_64__)
asm(R"(
    .text
    .globl rccrash_with_current_thread_state
    .type rccrash_with_current_thread_state, @function
    .p2align 4
rccrash_with_current_thread_state:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $176, %rsp
    movq %rax, 24(%rsp)
    movq %rbx, 32(%rsp)
    movq %rcx, 40(%rsp)
    movq %rdx, 48(%rsp)
    movq %rdi, 56(%rsp)
    movq %rsi, 64(%rsp)
    movq %r8, 72(%rsp)
    movq %r9, 80(%rsp)
    movq %r10, 88(%rsp)
    movq %r11, 96(%rsp)
    movq %r12, 104(%rsp)
    movq %r13, 112(%rsp)
    movq %r14, 120(%rsp)
    movq %r15, 128(%rsp)
    movq 8(%rbp), %rax
    movq %rax, 0(%rsp)
    movq 0(%rbp), %rax
    movq %rax, 8(%rsp)
    leaq 16(%rbp), %rax
    movq %rax, 16(%rsp)
    movq $0, 136(%rsp)
    movq $0, 144(%rsp)
    movq $0, 152(%rsp)
    movq $0, 160(%rsp)
    movq %rsi, %rdx
    movq %rdi, %rsi
    movq %rsp, %rdi
    call rccrash_current_state_dispatch
    leave
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size rccrash_with_current_thread_state, .-rccrash_with_current_thread_state
)");
#elif defined(__aarch64__)
// Slots are 8 bytes each: x0 at 24, x28 at 248, lr at 256, cpsr (stored as zero) at 264. The 34
// slots need 272 bytes; 288 keeps sp 16-byte aligned. The state describes the caller: pc is the
// return address in x30, fp is the saved x29 and sp is x29 + 16, its value before the push. x9
// serves as scratch only after its own value is stored, and x1 must move to x2 before x0
// overwrites it.
asm(R"(
    .text
    .globl rccrash_with_current_thread_state
    .type rccrash_with_current_thread_state, %function
    .p2align 2
rccrash_with_current_thread_state:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset x29, -16
    .cfi_offset x30, -8
    mov x29, sp
    .cfi_def_cfa_register x29
    sub sp, sp, #288
    stp x0, x1, [sp, #24]
    stp x2, x3, [sp, #40]
    stp x4, x5, [sp, #56]
    stp x6, x7, [sp, #72]
    stp x8, x9, [sp, #88]
    stp x10, x11, [sp, #104]
    stp x12, x13, [sp, #120]
    stp x14, x15, [sp, #136]
    stp x16, x17, [sp, #152]
    stp x18, x19, [sp, #168]
    stp x20, x21, [sp, #184]
    stp x22, x23, [sp, #200]
    stp x24, x25, [sp, #216]
    stp x26, x27, [sp, #232]
    str x28, [sp, #248]
    str x30, [sp, #0]
    ldr x9, [x29]
    str x9, [sp, #8]
    add x9, x29, #16
    str x9, [sp, #16]
    str x30, [sp, #256]
    str xzr, [sp, #264]
    mov x2, x1
    mov x1, x0
    mov x0, sp
    bl rccrash_current_state_dispatch
    mov sp, x29
    ldp x29, x30, [sp], #16
    .cfi_def_cfa sp, 0
    ret
    .cfi_endproc
    .size rccrash_with_current_thread_state, .-rccrash_with_current_thread_state
)");
#endif
