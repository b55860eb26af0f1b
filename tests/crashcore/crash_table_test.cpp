// Real crashes, each in a child process that enables capture as the application does: the child
// must die by its original signal, its crash callback must have run once, and the report it left
// must decode (with our reader and with protoc) and name the signal, the faulting thread and every
// thread. The helper is built twice, with frame pointers and unoptimised, and optimised without
// frame pointers; both are held to whole stacks: every thread's walk reaches the thread's start
// (named by eu-addr2line, which reads the C library's detached debugging symbols) without
// repeating a frame, and the crash site is among the crashed thread's frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crashcore/crash_report.h"
#include "helper_child.h"
#include "report_checks.h"
#include "tests/support/test_support.h"

namespace {

struct Child {
    int status = 0;
    std::map<std::string, uint64_t> facts;  // "tid", "addr", "threads" as the helper printed them
    std::string out;
};

Child runHelper(const std::string& helper, const std::string& mode, const std::filesystem::path& home,
                const std::filesystem::path& marker) {
    crashtest::HelperChild run(helper, {mode, home.string(), marker.string()});
    run.finish();
    Child child;
    child.status = run.status;
    child.out = run.out;
    std::istringstream lines(child.out);
    std::string key;
    uint64_t value;
    while (lines >> key >> value) child.facts[key] = value;
    return child;
}

struct Case {
    const char* mode;
    int deathSignal;
    const char* signalName;
    const char* codeName;
    const char* crashSite;  // a symbol among the crashed thread's frames
    bool checkAddress;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.mode;
}

const Case kCases[] = {
    {"segv-null", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "crash_segv_null", true},
    {"segv-ro", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", "crash_segv_readonly", true},
    {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR", "crash_bus", true},
    {"ill", SIGILL, "SIGILL", "ILL_ILLOPN", "crash_ill", false},
    {"fpe", SIGFPE, "SIGFPE", "FPE_INTDIV", "crash_fpe", false},
    {"trap", SIGTRAP, "SIGTRAP", "TRAP_BRKPT", "crash_trap", false},
    {"abort", SIGABRT, "SIGABRT", "#0", "crash_abort", false},
    {"abort-tail", SIGABRT, "SIGABRT", "#0", "crash_abort_tail", false},
    {"overflow-main", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "crash_overflow", false},
    // A thread's stack ends in a guard page: an access fault there.
    {"overflow-thread", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", "crash_overflow", false},
    // The same on a thread the product starts itself: the network library's closer.
    {"overflow-net-closer", SIGSEGV, "SIGSEGV", "SEGV_ACCERR", "crash_overflow", false},
    {"thread2", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "crash_segv_null", true},
    {"many", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "crash_segv_null", true},
    {"sigblock", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "crash_segv_null", true},
    {"lock-held", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "crash_segv_null", true},
    // Our memory read through a pipe (a kernel that refuses process_vm_readv), the shared pipe
    // ready or left half made by a stopped thread.
    {"pipe-reads", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "crash_segv_null", true},
    {"pipe-half-made", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "crash_segv_null", true},
    {"exception", SIGABRT, "SIGABRT", "#0", nullptr, false},
};

struct Variant {
    const char* name;
    const char* path;
    bool framePointers;
};
void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

class CrashTableTest : public testing::TestWithParam<std::tuple<Variant, Case>> {};

// Frame names by eu-addr2line, one batch per image: the symbol of the address (the return address
// - 1 for callers, so a call that ends a function names that function). "??" where the tool has
// none or the image has no file.
class FrameNames {
  public:
    explicit FrameNames(const RCCrashReport& report) {
        std::map<const RCCrashReportBinaryImageInfo*, std::vector<uint64_t>> wanted;
        for (const auto& t : report.threads()) {
            for (size_t i = 0; i < t.stackFrames().size(); ++i) {
                const uint64_t at = t.stackFrames()[i].instructionPointer() - (i > 0 ? 1 : 0);
                if (const auto* image = imageOf(report, at)) wanted[image].push_back(at);
            }
        }
        for (const auto& [image, addresses] : wanted) lookUp(*image, addresses);
    }
    // The name of frame `index` of `thread`.
    std::string of(const RCCrashReportThreadInfo& thread, size_t index) const {
        const auto it = names_.find(thread.stackFrames()[index].instructionPointer() - (index > 0 ? 1 : 0));
        return it == names_.end() ? "??" : it->second;
    }
    // The start of that frame's symbol (0 where the tool has none): one address for every alias.
    uint64_t startOf(const RCCrashReportThreadInfo& thread, size_t index) const {
        const auto it = starts_.find(thread.stackFrames()[index].instructionPointer() - (index > 0 ? 1 : 0));
        return it == starts_.end() ? 0 : it->second;
    }
    std::vector<std::string> of(const RCCrashReportThreadInfo& thread) const {
        std::vector<std::string> names;
        for (size_t i = 0; i < thread.stackFrames().size(); ++i) names.push_back(of(thread, i));
        return names;
    }

  private:
    static const RCCrashReportBinaryImageInfo* imageOf(const RCCrashReport& report, uint64_t pc) {
        for (const auto& image : report.images())
            if (pc >= image.imageBaseAddress() && pc - image.imageBaseAddress() < image.imageSize()) return &image;
        return nullptr;
    }
    void lookUp(const RCCrashReportBinaryImageInfo& image, const std::vector<uint64_t>& addresses) {
        const std::string path = image.imageName();
        const std::string header = testsupport::readFile(path).substr(0, 18);
        if (header.size() < 18 || header.compare(0, 4, "\x7f" "ELF") != 0) return;
        // Addresses in a shared object or position-independent program are relative to its base.
        const bool fixed = header[16] == 2;  // ET_EXEC
        std::ostringstream command;
        command << "eu-addr2line -S -e '" << path << "'" << std::hex;
        for (uint64_t a : addresses) command << " 0x" << (fixed ? a : a - image.imageBaseAddress());
        std::string out;
        testsupport::runCommand(command.str() + " 2>/dev/null", &out);
        std::istringstream lines(out);
        std::string name, place;
        for (uint64_t a : addresses) {
            if (!std::getline(lines, name) || !std::getline(lines, place)) break;
            const size_t plus = name.find('+');  // symbol+0xoffset
            if (name != "??")
                starts_[a] =
                    a - (plus == std::string::npos ? 0 : std::stoull(name.substr(plus + 1), nullptr, 16));
            name = name.substr(0, plus);
            name = name.substr(0, name.find('@'));  // versioned names
            names_[a] = name;
        }
    }
    std::map<uint64_t, std::string> names_;
    std::map<uint64_t, uint64_t> starts_;
};

// The function a name belongs to: the compiler's split-off parts ("main.cold") count as theirs.
std::string functionOf(const std::string& name) {
    return name.substr(0, name.find('.'));
}

// True when `wanted` appear in `names` in this order (not necessarily next to one another).
bool inOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
    size_t w = 0;
    for (const auto& n : names)
        if (w < wanted.size() && functionOf(n) == wanted[w]) ++w;
    return w == wanted.size();
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
}

bool hasSymbol(const RCCrashReportThreadInfo& thread, const std::string& name) {
    for (const auto& f : thread.stackFrames())
        if (f.symbolInfo() && f.symbolInfo()->symbolName() == name) return true;
    return false;
}

TEST_P(CrashTableTest, ChildDiesByItsSignalAndLeavesAReport) {
    const auto& [variant, c] = GetParam();
    const auto home = testsupport::tempDir() / "home";
    const auto marker = testsupport::tempDir() / "marker";
    std::filesystem::create_directories(home);
    const Child child = runHelper(variant.path, c.mode, home, marker);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << "\n" << child.out;
    EXPECT_EQ(WTERMSIG(child.status), c.deathSignal) << strsignal(WTERMSIG(child.status));
    EXPECT_EQ(testsupport::readFile(marker), "written\n") << "the crash callback runs once, after the write";

    const auto reportPath = home / "Library/Caches/org.dudir.crashcore/org.dudir_helper/live_report.rccrash";
    const std::string bytes = testsupport::readFile(reportPath);
    EXPECT_LE(bytes.size(), 262144u);
    platform::Error error;
    auto report = RCCrashReport::initWithData(bytes, &error);
    ASSERT_TRUE(report) << error.description();
    std::string text;
    bool skipped = false;
    EXPECT_TRUE(crashtest::protocDecodes(bytes, &text, &skipped));

    EXPECT_EQ(report->signalInfo().name(), c.signalName);
    EXPECT_EQ(report->signalInfo().code(), c.codeName);
    if (c.checkAddress) {
        EXPECT_EQ(report->signalInfo().address(), child.facts.at("addr"));
    }
    EXPECT_EQ(report->applicationInfo().applicationIdentifier(), "org.dudir/helper");

    // Every thread of the moment, exactly one crashed, and that one has the registers.
    ASSERT_TRUE(child.facts.count("threads")) << child.out;
    EXPECT_EQ(report->threads().size(), child.facts.at("threads"));
    const RCCrashReportThreadInfo* crashed = nullptr;
    int crashedCount = 0;
    for (const auto& t : report->threads()) {
        if (!t.crashed()) continue;
        ++crashedCount;
        crashed = &t;
    }
    ASSERT_EQ(crashedCount, 1);
    EXPECT_FALSE(crashed->registers().empty());
    ASSERT_FALSE(crashed->stackFrames().empty());
    if (c.checkAddress && std::string(c.signalName) == "SIGSEGV") {
        // The faulting instruction is the crashed thread's first frame (its pc register).
        bool pcMatches = false;
        for (const auto& r : crashed->registers())
            if (r.registerName() == "rip" || r.registerName() == "pc")
                pcMatches = r.registerValue() == crashed->stackFrames()[0].instructionPointer();
        EXPECT_TRUE(pcMatches);
    }
    if (std::string(c.mode) == "exception") {
        ASSERT_TRUE(report->hasExceptionInfo());
        EXPECT_EQ(report->exceptionInfo()->exceptionName(), "NSInvalidArgumentException");
        EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "the helper's exception");
    }
    const bool overflow = std::string(c.mode).rfind("overflow", 0) == 0;
    if (!overflow && testsupport::haveCheckProgram("eu-addr2line")) {
        // Every stack is walked whole: through code without frame pointers (the C library's, and
        // all of the optimised helper's) by its call-frame tables, to the thread's first frame,
        // where the walk ends instead of repeating it.
        const FrameNames names(*report);
        for (const auto& t : report->threads()) {
            if (t.stackFrames().empty()) continue;  // the thread that blocks every signal
            const std::vector<std::string> frames = names.of(t);
            SCOPED_TRACE("thread " + std::to_string(t.threadNumber()) + ": " + joined(frames));
            const std::string& last = frames.back();
            if (t.threadNumber() == 0) {
                EXPECT_TRUE(inOrder(frames, {"main", "__libc_start_call_main", "_start"}));
                EXPECT_EQ(last, "_start");
            } else {
                EXPECT_TRUE(inOrder(frames, {"start_thread", "__clone3"}));
                EXPECT_EQ(last, "__clone3");
            }
            std::set<uint64_t> pcs;
            for (const auto& f : t.stackFrames())
                EXPECT_TRUE(pcs.insert(f.instructionPointer()).second)
                    << "repeated frame " << std::hex << f.instructionPointer();
        }
        // A frame's name, where it has one, is of the function eu-addr2line finds there (the same
        // start; its name may be another alias): a frame past the end of the sized symbol below
        // it (the C library's start_thread and __clone3, whose own names are stripped from it)
        // has no name rather than that symbol's.
        for (const auto& t : report->threads()) {
            for (size_t i = 0; i < t.stackFrames().size(); ++i) {
                const auto& symbol = t.stackFrames()[i].symbolInfo();
                const uint64_t start = names.startOf(t, i);
                if (!symbol || start == 0) continue;
                EXPECT_EQ(symbol->startAddress(), start)
                    << "thread " << t.threadNumber() << " frame " << i << " at " << std::hex
                    << t.stackFrames()[i].instructionPointer() << ": " << symbol->symbolName() << ", where "
                    << names.of(t, i) << " is";
            }
        }
        if (std::string(c.signalName) == "SIGABRT") {
            // The C library's frames of an abort, from the signal's sender out to the caller.
            const std::vector<std::string> frames = names.of(*crashed);
            std::vector<std::string> path = {"raise", "abort"};
            if (c.crashSite) path.push_back(c.crashSite);
            EXPECT_TRUE(inOrder(frames, path)) << joined(frames);
            if (c.crashSite) {
                EXPECT_NE(frames[0].find("pthread_kill"), std::string::npos)
                    << "the first frame sends the signal: " << frames[0];
            }
        }
    }

    // The walk names the crash site on the faulting thread (callers are named at pc - 1, so a call
    // to abort as a function's last instruction still names it).
    if (c.crashSite) {
        EXPECT_TRUE(hasSymbol(*crashed, c.crashSite)) << c.crashSite << "\n" << text;
    }
    if (std::string(c.mode) == "abort-tail") {
        EXPECT_FALSE(hasSymbol(*crashed, "after_abort_tail"));
    }
    if (overflow) {
        EXPECT_EQ(crashed->stackFrames().size(), 512u);
    }
    if (std::string(c.mode) == "thread2") {
        // Main waits in join, with frames of its own.
        EXPECT_FALSE(crashed == &report->threads()[0]);
        EXPECT_FALSE(report->threads()[0].stackFrames().empty());
    }
    if (std::string(c.mode) == "sigblock") {
        // The thread that blocks every signal cannot be stopped, nor walked; it is marked so, and
        // it alone (protoc shows the mark as the field it is).
        int withoutFrames = 0;
        for (const auto& t : report->threads()) {
            withoutFrames += t.stackFrames().empty();
            EXPECT_EQ(t.stopped(), !t.stackFrames().empty()) << "thread " << t.threadNumber();
        }
        EXPECT_EQ(withoutFrames, 1) << "the thread that blocks every signal cannot be walked";
        if (!skipped) {
            const size_t mark = text.find("stopped: false");
            EXPECT_NE(mark, std::string::npos) << text;
            EXPECT_EQ(text.find("stopped: false", mark + 1), std::string::npos);
        }
    } else {
        for (const auto& t : report->threads()) EXPECT_TRUE(t.stopped()) << "thread " << t.threadNumber();
    }
}

const Variant kVariants[] = {
    {"FramePointers", SIGNAL_HELPER_O0_PATH, true},
    {"Optimised", SIGNAL_HELPER_O2_PATH, false},
};

INSTANTIATE_TEST_SUITE_P(Crashes, CrashTableTest,
                         testing::Combine(testing::ValuesIn(kVariants), testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<CrashTableTest::ParamType>& info) {
                             std::string name = std::string(std::get<0>(info.param).name) + "_" +
                                                std::get<1>(info.param).mode;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// A crash whose report cannot be written: the process still dies by its signal, and the callback
// that follows a successful write does not run.
TEST(CrashTableFailureTest, NoCallbackWhenTheReportCannotBeWritten) {
    const auto home = testsupport::tempDir() / "home";
    const auto marker = testsupport::tempDir() / "marker";
    std::filesystem::create_directories(home);
    const Child child = runHelper(SIGNAL_HELPER_O0_PATH, "unwritable", home, marker);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status << "\n" << child.out;
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Capture in the Mach exception mode (chosen only through the configuration): a fault reaches the
// exception server, whose thread writes the report with the exception's type and codes while the
// faulting thread waits with the registers of its fault; abort() still comes as a signal and is
// written on the aborting thread, without exception codes.
struct MachCase {
    const char* mode;  // with its prefix
    int deathSignal;
    const char* signalName;
    const char* codeName;  // null: not checked
    uint64_t machType;     // 0: written by signal
    uint64_t firstCode;
    const char* crashSite;
    // What the earlier handler got, before the address ("" none; null: there is no such handler).
    const char* forwarded = nullptr;
};
void PrintTo(const MachCase& c, std::ostream* os) {
    *os << c.mode;
}

const MachCase kMachCases[] = {
    {"mach:segv-null", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 1, 1, "crash_segv_null"},
    {"mach:bus", SIGBUS, "SIGBUS", "BUS_ADRERR", 1, 2, "crash_bus"},
    {"mach:ill", SIGILL, "SIGILL", nullptr, 2, ILL_ILLOPN, "crash_ill"},
    {"mach:trap", SIGTRAP, "SIGTRAP", "TRAP_BRKPT", 6, 1, "crash_trap"},
    {"mach:thread2", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 1, 1, "crash_segv_null"},
    {"mach:abort", SIGABRT, "SIGABRT", "#0", 0, 0, nullptr},
    // An earlier handler is asked first (32-bit codes); its KERN_FAILURE lets the report be written.
    {"mach-forward:segv-null", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 1, 1, "crash_segv_null",
     "forwarded 2401 1 2 1 "},
    // One that wants 64-bit codes is not asked at all.
    {"mach-forward64:segv-null", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", 1, 1, "crash_segv_null", ""},
};

class MachExceptionCrashTest : public testing::TestWithParam<MachCase> {};

TEST_P(MachExceptionCrashTest, ServerThreadWritesFaultsAndAbortStaysASignal) {
    const MachCase& c = GetParam();
    const auto home = testsupport::tempDir() / "home";
    const auto marker = testsupport::tempDir() / "marker";
    std::filesystem::create_directories(home);
    const Child child = runHelper(SIGNAL_HELPER_O0_PATH, c.mode, home, marker);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << "\n" << child.out;
    EXPECT_EQ(WTERMSIG(child.status), c.deathSignal) << strsignal(WTERMSIG(child.status));
    ASSERT_TRUE(child.facts.count("tid")) << child.out;
    const uint64_t faultingThread = child.facts.at("tid");

    // The crash callback ran once, after the write, on the thread that wrote: the server's for a
    // fault, the crashing one for abort.
    const std::string written = testsupport::readFile(marker);
    uint64_t writer = 0;
    ASSERT_EQ(sscanf(written.c_str(), "written by %" SCNu64 "\n", &writer), 1) << written;
    EXPECT_EQ(written, "written by " + std::to_string(writer) + "\n");
    if (c.machType != 0) {
        EXPECT_NE(writer, faultingThread);
    } else {
        EXPECT_EQ(writer, faultingThread);
    }
    const std::filesystem::path forwardedNote = marker.string() + ".forwarded";
    if (c.forwarded && *c.forwarded) {
        ASSERT_TRUE(child.facts.count("addr"));
        EXPECT_EQ(testsupport::readFile(forwardedNote),
                  c.forwarded + std::to_string(child.facts.at("addr")) + "\n");
    } else {
        EXPECT_FALSE(std::filesystem::exists(forwardedNote));
    }

    const auto reportPath = home / "Library/Caches/org.dudir.crashcore/org.dudir_helper/live_report.rccrash";
    const std::string bytes = testsupport::readFile(reportPath);
    platform::Error error;
    auto report = RCCrashReport::initWithData(bytes, &error);
    ASSERT_TRUE(report) << error.description();
    std::string text;
    bool skipped = false;
    EXPECT_TRUE(crashtest::protocDecodes(bytes, &text, &skipped));

    EXPECT_EQ(report->signalInfo().name(), c.signalName);
    if (c.codeName) {
        EXPECT_EQ(report->signalInfo().code(), c.codeName);
    }
    if (c.machType != 0) {
        ASSERT_TRUE(report->machExceptionInfo().has_value()) << text;
        EXPECT_EQ(report->machExceptionInfo()->type(), c.machType);
        const std::vector<uint64_t> codes = {c.firstCode, report->signalInfo().address()};
        EXPECT_EQ(report->machExceptionInfo()->codes(), codes);
        if (child.facts.count("addr")) {
            EXPECT_EQ(report->signalInfo().address(), child.facts.at("addr"));
        }
        if (!skipped) {
            EXPECT_NE(text.find("mach_exception {"), std::string::npos) << text;
        }
    } else {
        EXPECT_FALSE(report->machExceptionInfo().has_value());
    }

    // Every thread, the server's among them; the crashed one is the faulting thread, stopped at
    // its fault (its pc is its first frame) with the crash site below.
    ASSERT_TRUE(child.facts.count("threads")) << child.out;
    EXPECT_EQ(report->threads().size(), child.facts.at("threads"));
    const RCCrashReportThreadInfo* crashed = nullptr;
    int crashedCount = 0;
    bool serverFrames = false;
    for (const auto& t : report->threads()) {
        if (t.crashed()) {
            ++crashedCount;
            crashed = &t;
            continue;
        }
        for (const auto& f : t.stackFrames())
            if (f.symbolInfo() &&
                f.symbolInfo()->symbolName().find("rccrash_mach_exception_callback") != std::string::npos)
                serverFrames = true;
    }
    ASSERT_EQ(crashedCount, 1);
    ASSERT_FALSE(crashed->stackFrames().empty());
    EXPECT_EQ(serverFrames, c.machType != 0) << text;
    if (c.crashSite) {
        EXPECT_TRUE(hasSymbol(*crashed, c.crashSite)) << c.crashSite << "\n" << text;
    }
    bool pcMatches = false;
    for (const auto& r : crashed->registers())
        if (r.registerName() == "rip" || r.registerName() == "pc")
            pcMatches = r.registerValue() == crashed->stackFrames()[0].instructionPointer();
    EXPECT_TRUE(pcMatches);
}

INSTANTIATE_TEST_SUITE_P(Crashes, MachExceptionCrashTest, testing::ValuesIn(kMachCases),
                         [](const testing::TestParamInfo<MachCase>& info) {
                             std::string name = info.param.mode;
                             for (char& ch : name)
                                 if (ch == '-' || ch == ':') ch = '_';
                             return name;
                         });

}  // namespace
