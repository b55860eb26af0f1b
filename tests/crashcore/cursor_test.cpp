// Register models, the frame cursor with its reader list, the frame-pointer reader, context
// import and the capture of the calling thread's registers.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crashcore/frame_cursor.h"
#include "crashcore/image_list.h"
#include "crashcore/symbols.h"
#include "fp_chain.h"
#include "parked_threads.h"

namespace {

TEST(ThreadStateTest, RegisterModels) {
    const struct {
        uint32_t flavor;
        uint32_t count;
        std::vector<const char*> first;  // names of registers 0, 1, 2, 3
        const char* last;
        uint64_t greg_size;
        uint64_t preserved;  // registers clear_volatile keeps
    } models[] = {
        {RCCRASH_THREAD_STATE_X86_64,
         21,
         {"rip", "rbp", "rsp", "rax"},
         "gs",
         8,
         (1ull << 1) | (1ull << 4) | (1ull << 13) | (1ull << 14) | (1ull << 15) | (1ull << 16)},
        {RCCRASH_THREAD_STATE_ARM64, 34, {"pc", "fp", "sp", "x0"}, "cpsr", 8, (1ull << 1) | (0x3ffull << 22)},
        {RCCRASH_THREAD_STATE_ARM32,
         17,
         {"pc", "r7", "sp", "r0"},
         "cpsr",
         4,
         (1ull << 1) | (1ull << 7) | (1ull << 8) | (1ull << 9) | (1ull << 10) | (1ull << 12) | (1ull << 13)},
    };
    for (const auto& m : models) {
        rccrash_async_thread_state_t s;
        rccrash_async_thread_state_init(&s, m.flavor);
        ASSERT_EQ(rccrash_async_thread_state_reg_count(&s), m.count);
        for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(rccrash_async_thread_state_reg_name(&s, i), m.first[i]);
        EXPECT_STREQ(rccrash_async_thread_state_reg_name(&s, m.count - 1), m.last);
        EXPECT_EQ(rccrash_async_thread_state_reg_name(&s, m.count), nullptr);
        EXPECT_EQ(rccrash_async_thread_state_greg_size(&s), m.greg_size);
        EXPECT_EQ(rccrash_async_thread_state_stack_direction(&s), RCCRASH_STACK_DIRECTION_DOWN);

        for (uint32_t i = 0; i < m.count; ++i)
            rccrash_async_thread_state_set_reg(&s, i, 0x1122334455667788ull + i);
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&s, 2),
                  m.greg_size == 4 ? 0x5566778aull : 0x112233445566778aull);  // 32-bit models keep 32 bits
        rccrash_async_thread_state_clear_volatile_regs(&s);
        EXPECT_EQ(s.valid_regs, m.preserved);
        EXPECT_FALSE(rccrash_async_thread_state_has_reg(&s, RCCRASH_REG_PC));
        EXPECT_FALSE(rccrash_async_thread_state_has_reg(&s, RCCRASH_REG_SP));
    }
}

TEST(ThreadStateTest, DwarfRegisterNumbers) {
    const struct {
        uint32_t flavor;
        uint64_t dwarf;
        int reg;  // -1: no mapping
    } cases[] = {
        {RCCRASH_THREAD_STATE_X86_64, 0, RCCRASH_X86_64_RAX},
        {RCCRASH_THREAD_STATE_X86_64, 1, RCCRASH_X86_64_RDX},
        {RCCRASH_THREAD_STATE_X86_64, 3, RCCRASH_X86_64_RBX},
        {RCCRASH_THREAD_STATE_X86_64, 6, RCCRASH_X86_64_RBP},
        {RCCRASH_THREAD_STATE_X86_64, 7, RCCRASH_X86_64_RSP},
        {RCCRASH_THREAD_STATE_X86_64, 15, RCCRASH_X86_64_R15},
        {RCCRASH_THREAD_STATE_X86_64, 16, -1},  // the return-address column
        {RCCRASH_THREAD_STATE_ARM64, 0, RCCRASH_ARM64_X0},
        {RCCRASH_THREAD_STATE_ARM64, 28, 31},
        {RCCRASH_THREAD_STATE_ARM64, 29, RCCRASH_ARM64_FP},
        {RCCRASH_THREAD_STATE_ARM64, 30, RCCRASH_ARM64_LR},
        {RCCRASH_THREAD_STATE_ARM64, 31, RCCRASH_ARM64_SP},
        {RCCRASH_THREAD_STATE_ARM64, 32, -1},
        {RCCRASH_THREAD_STATE_ARM32, 7, RCCRASH_ARM32_R7},
        {RCCRASH_THREAD_STATE_ARM32, 8, RCCRASH_ARM32_R8},
        {RCCRASH_THREAD_STATE_ARM32, 13, RCCRASH_ARM32_SP},
        {RCCRASH_THREAD_STATE_ARM32, 15, RCCRASH_ARM32_PC},
        {RCCRASH_THREAD_STATE_ARM32, 16, -1},
    };
    for (const auto& c : cases) {
        rccrash_async_thread_state_t s;
        rccrash_async_thread_state_init(&s, c.flavor);
        uint32_t reg = 999;
        const bool mapped = rccrash_async_thread_state_map_dwarf_reg(&s, c.dwarf, &reg);
        EXPECT_EQ(mapped, c.reg >= 0) << c.flavor << "/" << c.dwarf;
        if (c.reg >= 0) {
            EXPECT_EQ(reg, static_cast<uint32_t>(c.reg)) << c.flavor << "/" << c.dwarf;
        }
    }
}

// Readers that record how they were called and answer what the test sets.
struct FakeReader {
    static inline std::vector<bool> calls;  // one entry per call: was `previous` given
    static inline rccrash_frame_status_t answer = RCCRASH_FRAME_OK;
    static inline uint64_t next_pc = 0;
    static rccrash_frame_status_t read(rccrash_task_t, rccrash_async_image_list_t*,
                                       const rccrash_async_thread_state_t* current,
                                       const rccrash_async_thread_state_t* previous,
                                       rccrash_async_thread_state_t* next) {
        calls.push_back(previous != nullptr);
        if (answer != RCCRASH_FRAME_OK) return answer;
        rccrash_async_thread_state_copy(next, current);
        rccrash_async_thread_state_clear_all_regs(next);
        rccrash_async_thread_state_set_reg(next, RCCRASH_REG_PC, next_pc);
        return RCCRASH_FRAME_OK;
    }
    static rccrash_frame_status_t noInfo(rccrash_task_t, rccrash_async_image_list_t*,
                                         const rccrash_async_thread_state_t*,
                                         const rccrash_async_thread_state_t*, rccrash_async_thread_state_t*) {
        calls.push_back(false);
        return RCCRASH_FRAME_NO_INFO;
    }
};

rccrash_async_thread_state_t stateAt(uint64_t pc, uint64_t fp) {
    rccrash_async_thread_state_t s;
    rccrash_async_thread_state_init(&s, RCCRASH_THREAD_STATE_X86_64);
    rccrash_async_thread_state_set_reg(&s, RCCRASH_REG_PC, pc);
    rccrash_async_thread_state_set_reg(&s, RCCRASH_REG_FP, fp);
    return s;
}

TEST(FrameCursorTest, StepsThroughTheReaderList) {
    const uint64_t page = rccrash_task_page_size();
    const rccrash_frame_reader_t both[] = {FakeReader::noInfo, FakeReader::read};
    rccrash_async_thread_state_t start = stateAt(0x7000, 0);
    rccrash_frame_cursor_t cursor;
    rccrash_frame_cursor_init(&cursor, rccrash_task_self(), &start, nullptr);
    FakeReader::calls.clear();
    FakeReader::answer = RCCRASH_FRAME_OK;

    // The first step reads nothing: the innermost frame is the thread's own state.
    ASSERT_EQ(rccrash_frame_cursor_next_with_readers(&cursor, both, 2), RCCRASH_FRAME_OK);
    EXPECT_TRUE(FakeReader::calls.empty());
    uint64_t pc = 0;
    ASSERT_EQ(rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &pc), RCCRASH_FRAME_OK);
    EXPECT_EQ(pc, 0x7000u);
    EXPECT_EQ(rccrash_frame_cursor_lookup_pc(&cursor), 0x7000u);

    // No readers at all.
    EXPECT_EQ(rccrash_frame_cursor_next_with_readers(&cursor, both, 0), RCCRASH_FRAME_INVALID);

    // The second step gives no previous frame; the first reader fails and the second wins.
    FakeReader::next_pc = page + 1;
    ASSERT_EQ(rccrash_frame_cursor_next_with_readers(&cursor, both, 2), RCCRASH_FRAME_OK);
    EXPECT_EQ(FakeReader::calls, std::vector<bool>({false, false}));
    EXPECT_EQ(cursor.depth, 2u);
    // A reader handing back the same frame again ends the walk.
    FakeReader::calls.clear();
    EXPECT_EQ(rccrash_frame_cursor_next_with_readers(&cursor, both + 1, 1), RCCRASH_FRAME_END);
    EXPECT_EQ(cursor.depth, 2u);
    // The third step gives the previous one.
    FakeReader::calls.clear();
    FakeReader::next_pc = page + 2;
    ASSERT_EQ(rccrash_frame_cursor_next_with_readers(&cursor, both + 1, 1), RCCRASH_FRAME_OK);
    EXPECT_EQ(FakeReader::calls, std::vector<bool>({true}));

    // A pc at or below the page size ends the walk; the cursor stays where it was.
    FakeReader::next_pc = page;
    EXPECT_EQ(rccrash_frame_cursor_next_with_readers(&cursor, both + 1, 1), RCCRASH_FRAME_END);
    ASSERT_EQ(rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &pc), RCCRASH_FRAME_OK);
    EXPECT_EQ(pc, page + 2);
    // Every reader failing: the last one's answer.
    FakeReader::answer = RCCRASH_FRAME_BAD;
    EXPECT_EQ(rccrash_frame_cursor_next_with_readers(&cursor, both, 2), RCCRASH_FRAME_BAD);
    EXPECT_EQ(cursor.depth, 3u);
}

// The frame-pointer reader over a hand-made stack in a synthetic task.
TEST(FrameCursorTest, FramePointerReader) {
    alignas(16) uint64_t stack[8] = {};
    const uint64_t base = 0x7ff000000000ull;  // the stack's task address
    stack[0] = base + 32;                     // frame at base: caller fp ...
    stack[1] = 0x401234;                      // ... and return address
    stack[4] = 0;                             // frame at base + 32: the outermost
    stack[5] = 0x405678;
    rccrash_task task;
    rccrash_task_synthetic_init(&task);
    ASSERT_TRUE(rccrash_task_synthetic_add_region(&task, base, stack, sizeof(stack)));

    const struct {
        const char* what;
        bool fpValid;
        uint64_t fp;
        bool withPrevious;
        uint64_t previousFp;
        rccrash_frame_status_t status;
        uint64_t pc, callerFp;
    } cases[] = {
        {"a frame record", true, base, false, 0, RCCRASH_FRAME_OK, 0x401234, base + 32},
        {"no frame pointer", false, base, false, 0, RCCRASH_FRAME_BAD, 0, 0},
        {"frame pointer 0", true, 0, false, 0, RCCRASH_FRAME_END, 0, 0},
        {"unreadable", true, base + 4096, false, 0, RCCRASH_FRAME_BAD, 0, 0},
        {"toward lower addresses", true, base, true, base + 32, RCCRASH_FRAME_BAD, 0, 0},
        {"equal to the previous", true, base, true, base, RCCRASH_FRAME_END, 0, 0},
        {"toward the base", true, base + 32, true, base, RCCRASH_FRAME_OK, 0x405678, 0},
    };
    for (const auto& c : cases) {
        rccrash_async_thread_state_t current = stateAt(0x400000, c.fp);
        if (!c.fpValid) rccrash_async_thread_state_clear_reg(&current, RCCRASH_REG_FP);
        rccrash_async_thread_state_t previous = stateAt(0x400000, c.previousFp), next;
        EXPECT_EQ(rccrash_frame_read_frame_pointer(&task, nullptr, &current,
                                                   c.withPrevious ? &previous : nullptr, &next),
                  c.status)
            << c.what;
        if (c.status != RCCRASH_FRAME_OK) continue;
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_PC), c.pc) << c.what;
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_FP), c.callerFp) << c.what;
        // Only pc and fp are known in the caller's frame, and its pc is a return address.
        EXPECT_EQ(next.valid_regs, (1ull << RCCRASH_REG_PC) | (1ull << RCCRASH_REG_FP)) << c.what;
        EXPECT_TRUE(next.pc_is_return_address);
    }

    // Through the cursor: lr is unknown in a caller frame, and its lookup address is pc - 1.
    rccrash_async_thread_state_t start;
    rccrash_async_thread_state_init(&start, RCCRASH_THREAD_STATE_ARM64);
    for (uint32_t r = 0; r < 34; ++r) rccrash_async_thread_state_set_reg(&start, r, 0x5000);
    rccrash_async_thread_state_set_reg(&start, RCCRASH_ARM64_FP, base);
    rccrash_frame_cursor_t cursor;
    rccrash_frame_cursor_init(&cursor, &task, &start, nullptr);
    ASSERT_EQ(rccrash_frame_cursor_next(&cursor), RCCRASH_FRAME_OK);
    uint64_t value;
    EXPECT_EQ(rccrash_frame_cursor_get_reg(&cursor, RCCRASH_ARM64_LR, &value), RCCRASH_FRAME_OK);
    ASSERT_EQ(rccrash_frame_cursor_next(&cursor), RCCRASH_FRAME_OK);
    EXPECT_EQ(rccrash_frame_cursor_get_reg(&cursor, RCCRASH_ARM64_LR, &value), RCCRASH_FRAME_NO_INFO);
    EXPECT_EQ(rccrash_frame_cursor_lookup_pc(&cursor), 0x401233u);
    ASSERT_EQ(rccrash_frame_cursor_next(&cursor), RCCRASH_FRAME_OK);
    EXPECT_EQ(rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &value), RCCRASH_FRAME_OK);
    EXPECT_EQ(value, 0x405678u);
    EXPECT_EQ(rccrash_frame_cursor_next(&cursor), RCCRASH_FRAME_END);
    rccrash_frame_cursor_free(&cursor);
}

// A walk that starts in code built without frame pointers can meet a frame record whose saved
// frame pointer is its own address: the walk ends there instead of repeating that frame.
TEST(FrameCursorTest, FramePointerThatDoesNotAdvanceEndsTheWalk) {
    alignas(16) uint64_t stack[4] = {};
    const uint64_t base = 0x7ff000000000ull;
    stack[0] = base;  // the record points at itself
    stack[1] = 0x401234;
    rccrash_task task;
    rccrash_task_synthetic_init(&task);
    ASSERT_TRUE(rccrash_task_synthetic_add_region(&task, base, stack, sizeof(stack)));

    rccrash_async_thread_state_t start = stateAt(0x400000, base);
    rccrash_frame_cursor_t cursor;
    rccrash_frame_cursor_init(&cursor, &task, &start, nullptr);
    std::vector<uint64_t> pcs;
    rccrash_frame_status_t status = RCCRASH_FRAME_OK;
    for (int i = 0; i < 16 && (status = rccrash_frame_cursor_next(&cursor)) == RCCRASH_FRAME_OK; ++i) {
        uint64_t pc = 0;
        rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &pc);
        pcs.push_back(pc);
    }
    EXPECT_EQ(status, RCCRASH_FRAME_END);
    EXPECT_EQ(pcs, std::vector<uint64_t>({0x400000, 0x401234}));
    rccrash_frame_cursor_free(&cursor);
}

std::string symbolAt(uint64_t pc) {
    struct Found {
        std::string name;
    } found;
    rccrash_async_image_list_t* list = rccrash_shared_image_list();
    rccrash_async_image_list_set_reading(list, true);
    if (rccrash_async_image_t* image = rccrash_async_image_containing_address(list, pc)) {
        rccrash_async_objc_cache_t cache;
        rccrash_async_objc_cache_init(&cache);
        rccrash_async_find_symbol(
            image, RCCRASH_SYMBOLICATION_SYMBOL_TABLE, &cache, pc,
            [](uint64_t, const char* name, void* context) { static_cast<Found*>(context)->name = name; },
            &found);
    }
    rccrash_async_image_list_set_reading(list, false);
    return found.name;
}

// What a walk from the calling thread's captured registers names.
std::vector<std::string> g_walk;
ucontext_t g_signalContext;
uint64_t g_signalStackMark;

rccrash_error_t walk(rccrash_async_thread_state_t* state, void*) {
    g_walk.clear();
    rccrash_frame_cursor_t cursor;
    rccrash_frame_cursor_init(&cursor, rccrash_task_self(), state, rccrash_shared_image_list());
    for (int i = 0; i < 8 && rccrash_frame_cursor_next(&cursor) == RCCRASH_FRAME_OK; ++i)
        g_walk.push_back(symbolAt(rccrash_frame_cursor_lookup_pc(&cursor)));
    rccrash_frame_cursor_free(&cursor);
    return RCCRASH_ERROR_NONE;
}

}  // namespace

extern "C" __attribute__((noinline)) void cursortest_capture(crashtest::ParkSpec*) {
    rccrash_with_current_thread_state(walk, nullptr);
    asm volatile("");
}

namespace {

TEST(FrameCursorTest, WalkFromTheCallingThreadsRegisters) {
    {
        // The capture runs on a helper thread, inside the frame-pointer chain.
        crashtest::ParkedThreads threads;
        ASSERT_TRUE(threads.start(crashtest::Park::Call, 0, cursortest_capture));
    }
    // Innermost: the function that asked (its pc is the return address of the capture call);
    // then each caller, named at pc - 1.
    const std::vector<std::string> expected = {"cursortest_capture", "crashtest_park",
                                               "crashtest_level3",   "crashtest_level2",
                                               "crashtest_level1",   "crashtest_thread_main"};
    ASSERT_GE(g_walk.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(g_walk.begin(), g_walk.begin() + expected.size()), expected);
}

void captureContext(int, siginfo_t*, void* context) {
    g_signalContext = *static_cast<ucontext_t*>(context);
}

// A signal's context becomes a state with every register of the native model.
TEST(ThreadStateTest, ImportsASignalContext) {
    struct sigaction action = {}, previous;
    action.sa_sigaction = captureContext;
    action.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    volatile int marker = 0;
    g_signalStackMark = reinterpret_cast<uint64_t>(&marker);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);

    rccrash_async_thread_state_t s;
    rccrash_async_thread_state_init_from_mcontext(&s, &g_signalContext);
    EXPECT_EQ(s.flavor, rccrash_async_thread_state_native_flavor());
    const uint32_t count = rccrash_async_thread_state_reg_count(&s);
    EXPECT_EQ(s.valid_regs, (1ull << count) - 1);
    // The stack pointer is this thread's, below the test's own frame; the pc lies in the code that
    // sent the signal, the C library's (in a function whose name the library does not keep).
    const uint64_t sp = rccrash_async_thread_state_get_reg(&s, RCCRASH_REG_SP);
    EXPECT_LT(sp, g_signalStackMark);
    EXPECT_GT(sp, g_signalStackMark - 64 * 1024);
    rccrash_async_image_list_t* list = rccrash_shared_image_list();
    rccrash_async_image_list_set_reading(list, true);
    const rccrash_async_image_t* sender =
        rccrash_async_image_containing_address(list, rccrash_async_thread_state_get_reg(&s, RCCRASH_REG_PC));
    const rccrash_async_image_t* libc =
        rccrash_async_image_containing_address(list, reinterpret_cast<uint64_t>(&raise));
    rccrash_async_image_list_set_reading(list, false);
    EXPECT_NE(sender, nullptr);
    EXPECT_EQ(sender, libc);
#if defined(__x86_64__)
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&s, RCCRASH_X86_64_RSP),
              static_cast<uint64_t>(g_signalContext.uc_mcontext.gregs[REG_RSP]));
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&s, RCCRASH_X86_64_R15),
              static_cast<uint64_t>(g_signalContext.uc_mcontext.gregs[REG_R15]));
#endif
}

}  // namespace
