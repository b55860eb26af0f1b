// Call-frame tables: the FDE search and the row rules checked against llvm-dwarfdump on the
// libraries this test runs with, hand-built records and programs for the errors and limits, and
// live walks of optimised code compared with eu-stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crashcore/dwarf_cfi.h"
#include "crashcore/frame_cursor.h"
#include "crashcore/image_list.h"
#include "tests/support/test_support.h"

using namespace rccrash::RVZ::async;

extern "C" {
struct dwarf_chain_park {
    int fd;
    rccrash_async_thread_state_t state;
    volatile int captured;
};
void* dwarf_chain_main(void* arg);
struct dwarf_chain_signal {
    rccrash_async_thread_state_t state;
    void* caller;
    void (*walk)(dwarf_chain_signal*);
};
void dwarf_chain_raise(dwarf_chain_signal* sig);
int dwarf_chain_leaf(dwarf_chain_park* park, int n);
}

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct Row {
    uint64_t address;
    std::string cfa;
    std::set<std::string> regs;
};
struct Fde {
    uint64_t start, end;
    bool restores_state;  // llvm-dwarfdump 14 leaves the CFA as it is at DW_CFA_restore_state
    std::vector<Row> rows;
};

// The FDEs and rows llvm-dwarfdump prints for a file's .eh_frame.
std::vector<Fde> dwarfdumpFdes(const std::string& path) {
    std::vector<Fde> fdes;
    std::istringstream in(run(std::string(DWARFDUMP) + " --eh-frame '" + path + "' 2>/dev/null"));
    std::string line;
    bool inFde = false;
    while (std::getline(in, line)) {
        const auto fde = line.find(" FDE cie=");
        if (fde != std::string::npos) {
            const auto pc = line.find("pc=");
            Fde f{};
            f.start = std::stoull(line.substr(pc + 3, line.find("...", pc) - pc - 3), nullptr, 16);
            f.end = std::stoull(line.substr(line.find("...", pc) + 3), nullptr, 16);
            fdes.push_back(f);
            inFde = true;
            continue;
        }
        if (line.find(" CIE") != std::string::npos && line.rfind("0", 0) == 0) inFde = false;
        if (inFde && line.find("DW_CFA_restore_state") != std::string::npos) fdes.back().restores_state = true;
        if (!inFde || line.rfind("  0x", 0) != 0) continue;
        Row row{};
        const auto colon = line.find(": ");
        row.address = std::stoull(line.substr(2, colon - 2), nullptr, 16);
        std::string rest = line.substr(colon + 2);
        const auto cfaEnd = rest.find(": ");
        row.cfa = rest.substr(0, cfaEnd);
        if (cfaEnd != std::string::npos) {
            std::string regs = rest.substr(cfaEnd + 2);
            size_t start = 0;
            while (start < regs.size()) {
                size_t comma = regs.find(", ", start);
                // Expressions contain ", " themselves: only split before NAME=.
                while (comma != std::string::npos && regs.find('=', comma) != std::string::npos &&
                       regs.substr(comma + 2, regs.find('=', comma) - comma - 2).find(' ') != std::string::npos)
                    comma = regs.find(", ", comma + 2);
                const std::string item = regs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (item.find("=undefined") == std::string::npos) row.regs.insert(item);
                if (comma == std::string::npos) break;
                start = comma + 2;
            }
        }
        fdes.back().rows.push_back(row);
    }
    return fdes;
}

const char* const kRegNames[] = {"RAX", "RDX", "RCX", "RBX", "RSI", "RDI", "RBP", "RSP", "R8",
                                 "R9",  "R10", "R11", "R12", "R13", "R14", "R15", "RIP"};

std::string regName(uint64_t r) { return r < 17 ? kRegNames[r] : "reg" + std::to_string(r); }

std::string signedText(int64_t v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); }

struct LoadedImage {
    rccrash_async_image_t* image = nullptr;
    std::string path;
};

LoadedImage findImage(const std::string& suffix) {
    rccrash_async_image_list_t* list = rccrash_shared_image_list();
    LoadedImage found;
    rccrash_async_image_list_set_reading(list, true);
    for (rccrash_async_image_t* i = rccrash_async_image_list_next(list, nullptr); i;
         i = rccrash_async_image_list_next(list, i)) {
        const std::string name = rccrash_async_image_name(i);
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.image = i;
            found.path = name;
            break;
        }
    }
    rccrash_async_image_list_set_reading(list, false);
    return found;
}

std::string selfPath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The section and search table of a loaded image.
struct Tables {
    rccrash_async_mobject_t section{};
    rccrash_async_mobject_t hdr{};
    bool ok = false, has_hdr = false;
    rccrash_async_dwarf_frame_reader_t reader{};
    explicit Tables(const rccrash_async_image_t* image) {
        ok = rccrash_async_image_map_section(image, "__TEXT", "__eh_frame", &section) == RCCRASH_ERROR_NONE;
        has_hdr = rccrash_async_dwarf_map_eh_frame_hdr(image, rccrash_task_self(), &hdr);
        rccrash_async_dwarf_frame_reader_init(&reader, &section, rccrash_async_byteorder_direct(), true, false);
    }
    ~Tables() {
        if (ok) rccrash_async_mobject_free(&section);
        if (has_hdr) rccrash_async_mobject_free(&hdr);
    }
};

const std::vector<std::string> kLibraries = {"libc.so.6", "libstdc++.so.6"};

// The vDSO has no file: its pages, as the kernel maps them into this process, are written to one
// for the tool. Empty when the process has no vDSO.
std::string dumpVdso() {
    std::istringstream maps(testsupport::readFile("/proc/self/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("[vdso]") == std::string::npos) continue;
        const uint64_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        const uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        const std::string path = (testsupport::tempDir() / "vdso.so").string();
        testsupport::writeFile(path, std::string(reinterpret_cast<const char*>(start), end - start));
        return path;
    }
    return std::string();
}

// The images checked against the tool: the C and C++ libraries, this test program (built with the
// optimised chain below) and the vDSO (the image the kernel supplies), each with the file the tool
// reads for it.
std::vector<LoadedImage> oracleImages() {
    std::vector<LoadedImage> images;
    for (const auto& lib : kLibraries) images.push_back(findImage(lib));
    images.push_back(findImage(selfPath()));
    const std::string vdso = dumpVdso();  // in this test's temporary folder
    if (!vdso.empty()) {
        LoadedImage li = findImage("linux-vdso.so.1");
        EXPECT_NE(li.image, nullptr) << "the vDSO is mapped but not in the image list";
        li.path = vdso;
        images.push_back(li);
    }
    return images;
}

// At least this many: every FDE of a small image, a hundred of a large one.
size_t enough(size_t available, size_t wanted) { return available < wanted ? available : wanted; }

TEST(DwarfFdeSearch, FindsTheRangeDwarfdumpGivesBySearchTableAndByWalk) {
    for (const LoadedImage& li : oracleImages()) {
        ASSERT_NE(li.image, nullptr);
        SCOPED_TRACE(li.path);
        const std::vector<Fde> fdes = dwarfdumpFdes(li.path);
        ASSERT_GE(fdes.size(), 3u);
        Tables t(li.image);
        ASSERT_TRUE(t.ok);
        ASSERT_TRUE(t.has_hdr);
        const uint64_t bias = static_cast<uint64_t>(li.image->elf.bias);
        const size_t stride = fdes.size() / 100 + 1;
        int checked = 0;
        for (size_t i = 0; i < fdes.size(); i += stride) {
            const Fde& f = fdes[i];
            for (uint64_t pc : {f.start, f.start + (f.end - f.start) / 2, f.end - 1}) {
                rccrash_async_dwarf_fde_info_t byTable, byWalk;
                ASSERT_EQ(rccrash_async_dwarf_frame_reader_find_fde_indexed(&t.reader, &t.hdr, pc + bias, &byTable),
                          RCCRASH_ERROR_NONE)
                    << std::hex << pc;
                EXPECT_EQ(byTable.pc_start - bias, f.start) << std::hex << pc;
                EXPECT_EQ(byTable.pc_end - bias, f.end) << std::hex << pc;
                // The walk of the whole section finds the same record (checked at the start only:
                // it reads every record before it).
                if (pc == f.start) {
                    ASSERT_EQ(rccrash_async_dwarf_frame_reader_find_fde(&t.reader, 0, pc + bias, &byWalk),
                              RCCRASH_ERROR_NONE);
                    EXPECT_EQ(byWalk.pc_start, byTable.pc_start);
                    EXPECT_EQ(byWalk.fde_offset, byTable.fde_offset);
                }
                ++checked;
            }
            // The end is not covered by the FDE it ends.
            rccrash_async_dwarf_fde_info_t after;
            if (rccrash_async_dwarf_frame_reader_find_fde_indexed(&t.reader, &t.hdr, f.end + bias, &after) ==
                RCCRASH_ERROR_NONE) {
                EXPECT_NE(after.pc_start - bias, f.start);
            }
        }
        EXPECT_GE(checked, enough(3 * fdes.size(), 100));
        printf("[ oracle   ] %s: %d program counters in %zu FDEs\n", li.path.c_str(), checked, fdes.size());
    }
}

// Our rules at pc, in llvm-dwarfdump's words.
template <typename State>
void describe(const State& state, std::string* cfa, std::set<std::string>* regs) {
    const auto& rule = state.get_cfa_rule();
    if (rule.kind == RCCRASH_DWARF_CFA_RULE_EXPRESSION)
        *cfa = "expression";
    else if (rule.kind == RCCRASH_DWARF_CFA_RULE_UNDEFINED)
        *cfa = "undefined";
    else
        *cfa = regName(rule.reg) + (rule.offset ? signedText(static_cast<int64_t>(rule.offset)) : "");
    dwarf_cfa_state_iterator<uint64_t, int64_t> it(&state);
    uint32_t r;
    rccrash_dwarf_cfa_reg_rule_t kind;
    uint64_t value;
    while (it.next(&r, &kind, &value)) {
        const int64_t v = static_cast<int64_t>(value);
        switch (kind) {
            case RCCRASH_DWARF_CFA_REG_RULE_OFFSET:
                regs->insert(regName(r) + "=[CFA" + (v ? signedText(v) : "") + "]");
                break;
            case RCCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
                regs->insert(regName(r) + "=CFA" + (v ? signedText(v) : ""));
                break;
            case RCCRASH_DWARF_CFA_REG_RULE_REGISTER:
                regs->insert(regName(r) + "=" + regName(value));
                break;
            case RCCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
                regs->insert(regName(r) + "=same");
                break;
            default:
                regs->insert(regName(r) + "=expression");
                break;
        }
    }
}

// Rewrites dwarfdump's expression texts to the word "expression" (we compare rule kinds there).
std::string normalise(const std::string& rule) {
    if (rule.find("DW_OP_") == std::string::npos) return rule;
    const auto eq = rule.find('=');
    return rule.substr(0, eq) + "=expression";
}

TEST(DwarfProgram, EveryRowOfTheLibrariesMatchesDwarfdump) {
    size_t rows = 0;
    for (const LoadedImage& li : oracleImages()) {
        ASSERT_NE(li.image, nullptr);
        SCOPED_TRACE(li.path);
        Tables t(li.image);
        ASSERT_TRUE(t.ok && t.has_hdr);
        const uint64_t bias = static_cast<uint64_t>(li.image->elf.bias);
        const auto* bo = rccrash_async_byteorder_direct();
        gnu_ehptr_reader<uint64_t> ptr(bo);
        int failures = 0;
        for (const Fde& f : dwarfdumpFdes(li.path)) {
            if (f.rows.empty()) continue;
            rccrash_async_dwarf_fde_info_t fde;
            ASSERT_EQ(rccrash_async_dwarf_frame_reader_find_fde_indexed(&t.reader, &t.hdr, f.start + bias, &fde),
                      RCCRASH_ERROR_NONE);
            rccrash_async_dwarf_cie_info_t cie;
            ASSERT_EQ(rccrash_async_dwarf_cie_info_init<uint64_t>(&cie, &t.section, bo, &ptr,
                                                                  t.section.task_address + fde.cie_offset),
                      RCCRASH_ERROR_NONE);
            for (const Row& row : f.rows) {
                const uint64_t pc = row.address + bias;
                dwarf_cfa_state<uint64_t, int64_t> state;
                const uint64_t base = t.section.task_address;
                ASSERT_EQ(state.eval_program(&t.section, pc, fde.pc_start, &cie, &ptr, bo, base,
                                             static_cast<int64_t>(cie.initial_instructions_offset),
                                             cie.initial_instructions_length),
                          RCCRASH_ERROR_NONE);
                ASSERT_EQ(state.eval_program(&t.section, pc, fde.pc_start, &cie, &ptr, bo, base,
                                             static_cast<int64_t>(fde.instructions_offset), fde.instructions_length),
                          RCCRASH_ERROR_NONE)
                    << std::hex << row.address;
                std::string cfa;
                std::set<std::string> regs;
                describe(state, &cfa, &regs);
                std::set<std::string> expected;
                for (const auto& r : row.regs) expected.insert(normalise(r));
                const std::string expectedCfa =
                    row.cfa.find("DW_OP_") != std::string::npos ? "expression" : row.cfa.substr(4);
                // After a DW_CFA_restore_state that tool keeps the CFA of the remembered-over rows,
                // where the unwinders (and the hand-built case below) go back to the remembered one.
                if ((cfa != expectedCfa && !f.restores_state) || regs != expected) {
                    if (++failures < 10)
                        {
                        std::string mine;
                        for (const auto& r : regs) mine += r + " ";
                        ADD_FAILURE() << std::hex << row.address << ": ours CFA=" << cfa << " " << mine << " dwarfdump " << row.cfa;
                    }
                }
                ++rows;
            }
        }
        EXPECT_EQ(failures, 0);
        printf("[ oracle   ] %s: %zu rows so far\n", li.path.c_str(), rows);
    }
    EXPECT_GT(rows, 15000u);
}

// The return addresses eu-stack prints for the thread whose stack holds `marker`, after that
// frame; empty when it could not attach (`raw` gets all it printed).
std::vector<uint64_t> euStackCallersOf(const std::string& marker, std::string* raw) {
    *raw = run(std::string(EU_STACK) + " -p " + std::to_string(getpid()) + " 2>&1");
    std::istringstream in(*raw);
    std::string line;
    std::vector<uint64_t> frames;
    bool after = false, inThread = false;
    while (std::getline(in, line)) {
        if (line.rfind("TID ", 0) == 0) {
            if (after) break;
            inThread = true;
            continue;
        }
        if (!inThread || line.rfind("#", 0) != 0) continue;
        const auto at = line.find("0x");
        if (at == std::string::npos) continue;
        const uint64_t address = std::stoull(line.substr(at + 2), nullptr, 16);
        if (after) frames.push_back(address);
        if (line.find(marker) != std::string::npos) after = true;
    }
    return after ? frames : std::vector<uint64_t>();
}

TEST(DwarfWalk, OptimisedThreadMatchesEuStackFrameByFrame) {
    if (std::string(EU_STACK).find("NOTFOUND") != std::string::npos)
        DUDIR_MISSING() << "eu-stack (elfutils) was not found when the build was configured";
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    static dwarf_chain_park park;
    park.fd = fds[0];
    park.captured = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, dwarf_chain_main, &park), 0);
    for (int i = 0; i < 30000 && !park.captured; ++i) usleep(1000);
    ASSERT_TRUE(park.captured);

    // Ours, from the registers the leaf captured.
    std::vector<uint64_t> ours;
    std::vector<std::pair<uint64_t, uint64_t>> pcAndSp;
    rccrash_frame_cursor_t cursor;
    rccrash_frame_cursor_init(&cursor, rccrash_task_self(), &park.state, rccrash_shared_image_list());
    while (ours.size() < 200 && rccrash_frame_cursor_next(&cursor) == RCCRASH_FRAME_OK) {
        uint64_t pc = 0;
        uint64_t sp = 0;
        rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &pc);
        rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_SP, &sp);
        ours.push_back(pc);
        pcAndSp.emplace_back(pc, sp);
    }

    // eu-stack's, once the thread is blocked in its read (a few tries while it gets there).
    std::vector<uint64_t> theirs;
    std::string raw;
    for (int i = 0; i < 300 && theirs.empty(); ++i) {
        theirs = euStackCallersOf("dwarf_chain_leaf", &raw);
        if (theirs.empty()) usleep(100000);
    }
    char c = 'x';
    ASSERT_EQ(write(fds[1], &c, 1), 1);
    pthread_join(thread, nullptr);
    close(fds[0]);
    close(fds[1]);
    if (theirs.empty() && raw.find("ptrace") != std::string::npos)
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoPtrace) << raw;
    ASSERT_FALSE(theirs.empty()) << "eu-stack did not show the parked thread: " << raw;

    // ours[0] is inside the leaf; from ours[1] on both list the leaf's callers.
    ASSERT_GE(ours.size(), 2u);
    const std::vector<uint64_t> callers(ours.begin() + 1, ours.end());
    EXPECT_EQ(callers.size(), theirs.size());
    for (size_t i = 0; i < callers.size() && i < theirs.size(); ++i)
        EXPECT_EQ(callers[i], theirs[i]) << "frame " << i + 2;
    // The chain itself has 8 frames of optimised code before the thread's start.
    EXPECT_GE(callers.size(), 9u);
    // The recursion repeats return addresses, never a whole frame; the walk ends at the thread's
    // start instead of repeating its last frame.
    for (size_t i = 1; i < pcAndSp.size(); ++i) EXPECT_NE(pcAndSp[i], pcAndSp[i - 1]) << "repeated frame " << i;
}

// The walk, made inside the signal handler (the trampoline's frame lives only until it returns).
bool g_sawInterrupted = false, g_sawCaller = false;

void walkFromHandler(dwarf_chain_signal* sig) {
    rccrash_frame_cursor_t cursor;
    rccrash_frame_cursor_init(&cursor, rccrash_task_self(), &sig->state, rccrash_shared_image_list());
    for (int i = 0; i < 100 && rccrash_frame_cursor_next(&cursor) == RCCRASH_FRAME_OK; ++i) {
        uint64_t pc = 0;
        rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &pc);
        // Below the trampoline is where the signal struck: its pc is no return address.
        if (i >= 1 && !cursor.frame.pc_is_return_address) g_sawInterrupted = true;
        if (pc == reinterpret_cast<uint64_t>(sig->caller)) {
            g_sawCaller = true;
            break;
        }
    }
}

TEST(DwarfWalk, SignalHandlerUnwindsThroughTheTrampolineIntoTheInterruptedCode) {
    static dwarf_chain_signal sig;
    sig.walk = walkFromHandler;
    dwarf_chain_raise(&sig);
    EXPECT_TRUE(g_sawInterrupted);
    EXPECT_TRUE(g_sawCaller);
}

}  // namespace
