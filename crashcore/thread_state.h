#pragma once
// The registers of one thread at one frame, in one of three register models: x86-64, arm64 and
// arm32. Each model numbers its registers so that 0 is the program counter, 1 the frame pointer
// and 2 the stack pointer; register n is bit n of the valid mask. A state is a plain value:
// copied whole, never freed, no pointers inside. Everything here is async-signal-safe.
#include <ucontext.h>

#include <cstdint>

#include "crashcore/async.h"

// Model numbers (the Mach thread-state flavours of the same processors).
enum : uint32_t {
    RCCRASH_THREAD_STATE_X86_64 = 4,
    RCCRASH_THREAD_STATE_ARM64 = 6,
    RCCRASH_THREAD_STATE_ARM32 = 9,
};

enum : uint32_t {
    RCCRASH_STACK_DIRECTION_UP = 1,
    RCCRASH_STACK_DIRECTION_DOWN = 2,
    RCCRASH_THREAD_STATE_MAX_REGS = 34,
};

// Register numbers of the x86-64 model (21 registers).
enum : uint32_t {
    RCCRASH_X86_64_RIP = 0,
    RCCRASH_X86_64_RBP = 1,
    RCCRASH_X86_64_RSP = 2,
    RCCRASH_X86_64_RAX = 3,
    RCCRASH_X86_64_RBX = 4,
    RCCRASH_X86_64_RCX = 5,
    RCCRASH_X86_64_RDX = 6,
    RCCRASH_X86_64_RDI = 7,
    RCCRASH_X86_64_RSI = 8,
    RCCRASH_X86_64_R8 = 9,  // r8 to r15: 9 to 16
    RCCRASH_X86_64_R15 = 16,
    RCCRASH_X86_64_RFLAGS = 17,
    RCCRASH_X86_64_CS = 18,
    RCCRASH_X86_64_FS = 19,
    RCCRASH_X86_64_GS = 20,
};

// Register numbers of the arm64 model (34 registers): x0..x28 are 3..31.
enum : uint32_t {
    RCCRASH_ARM64_PC = 0,
    RCCRASH_ARM64_FP = 1,
    RCCRASH_ARM64_SP = 2,
    RCCRASH_ARM64_X0 = 3,
    RCCRASH_ARM64_LR = 32,
    RCCRASH_ARM64_CPSR = 33,
};

// Register numbers of the arm32 model (17 registers).
enum : uint32_t {
    RCCRASH_ARM32_PC = 0,
    RCCRASH_ARM32_R7 = 1,
    RCCRASH_ARM32_SP = 2,
    RCCRASH_ARM32_R0 = 3,   // r0..r6: 3..9
    RCCRASH_ARM32_R8 = 10,  // r8..r12: 10..14
    RCCRASH_ARM32_LR = 15,
    RCCRASH_ARM32_CPSR = 16,
};

// The common three.
enum : uint32_t { RCCRASH_REG_PC = 0, RCCRASH_REG_FP = 1, RCCRASH_REG_SP = 2 };

typedef struct rccrash_async_thread_state {
    uint32_t stack_direction;  // RCCRASH_STACK_DIRECTION_*
    uint64_t greg_size;        // bytes per general register: 8 or 4
    uint64_t valid_regs;       // bit n: register n holds a value
    uint32_t flavor;           // RCCRASH_THREAD_STATE_*
    // The program counter is a return address (a caller's frame): code that looks the frame's
    // function up (symbols, unwind tables) uses pc - 1, which lies inside the call; the report
    // keeps the pc itself. Readers set it on the frames they produce.
    bool pc_is_return_address;
    uint64_t regs[RCCRASH_THREAD_STATE_MAX_REGS];
} rccrash_async_thread_state_t;

// The model of the processor this program runs on.
uint32_t rccrash_async_thread_state_native_flavor(void);

// An empty state of the given model (no register valid), stack growing down.
void rccrash_async_thread_state_init(rccrash_async_thread_state_t* state, uint32_t flavor);
// From a signal's user context (the ucontext_t a SA_SIGINFO handler receives): every register
// of the native model valid.
void rccrash_async_thread_state_init_from_mcontext(rccrash_async_thread_state_t* state,
                                                   const ucontext_t* context);
// From a thread that the thread layer holds suspended (threads.h): INTERNAL when its registers
// could not be captured (it never stopped, or it is not suspended).
rccrash_error_t rccrash_async_thread_state_init_from_thread(rccrash_async_thread_state_t* state,
                                                            rccrash_thread_t thread);

void rccrash_async_thread_state_copy(rccrash_async_thread_state_t* dest,
                                     const rccrash_async_thread_state_t* source);
bool rccrash_async_thread_state_has_reg(const rccrash_async_thread_state_t* state, uint32_t regnum);
// Register values are kept at the model's width (32-bit models truncate).
uint64_t rccrash_async_thread_state_get_reg(const rccrash_async_thread_state_t* state, uint32_t regnum);
void rccrash_async_thread_state_set_reg(rccrash_async_thread_state_t* state, uint32_t regnum, uint64_t value);
void rccrash_async_thread_state_clear_reg(rccrash_async_thread_state_t* state, uint32_t regnum);
void rccrash_async_thread_state_clear_all_regs(rccrash_async_thread_state_t* state);
// Clears every register the model's calling convention does not preserve across calls.
void rccrash_async_thread_state_clear_volatile_regs(rccrash_async_thread_state_t* state);
uint32_t rccrash_async_thread_state_reg_count(const rccrash_async_thread_state_t* state);
// The register's name; null for a number outside the model.
const char* rccrash_async_thread_state_reg_name(const rccrash_async_thread_state_t* state, uint32_t regnum);
uint64_t rccrash_async_thread_state_greg_size(const rccrash_async_thread_state_t* state);
uint32_t rccrash_async_thread_state_stack_direction(const rccrash_async_thread_state_t* state);
// The register a DWARF register number names; false when the model has no such mapping.
bool rccrash_async_thread_state_map_dwarf_reg(const rccrash_async_thread_state_t* state, uint64_t dwarf_reg,
                                              uint32_t* regnum);

// Captures the calling thread's registers as they are at this call (program counter: the return
// address into the caller; stack pointer: the caller's after the return; frame pointer: the
// caller's; callee-saved registers as at the call; flags zero) and calls callback(state, context),
// returning its result. Allocates nothing.
typedef rccrash_error_t (*rccrash_current_thread_state_cb)(rccrash_async_thread_state_t* state,
                                                           void* context);
extern "C" rccrash_error_t rccrash_with_current_thread_state(rccrash_current_thread_state_cb callback,
                                                             void* context);
