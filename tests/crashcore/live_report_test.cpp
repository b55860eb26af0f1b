// Live reports of this test process: every thread stopped, walked by frame pointers, named by the
// symbol tables, and the file read back by our reader, by protoc and by a wire walker.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "crashcore/crash_report.h"
#include "crashcore/crash_reporter.h"
#include "crashcore/image_list.h"
#include "crashcore/writer.h"
#include "parked_threads.h"
#include "platform/foundation/paths.h"
#include "report_checks.h"

namespace {

using crashtest::Park;

size_t threadCount() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

std::shared_ptr<RCCrashReport> decode(const std::string& bytes) {
    platform::Error error;
    auto report = RCCrashReport::initWithData(bytes, &error);
    EXPECT_TRUE(report) << error.description();
    return report;
}

std::vector<std::string> frameNames(const RCCrashReportThreadInfo& thread) {
    std::vector<std::string> names;
    for (const auto& f : thread.stackFrames())
        names.push_back(f.symbolInfo() ? f.symbolInfo()->symbolName() : "?");
    return names;
}

std::string describe(const RCCrashReportThreadInfo& thread) {
    std::string s = "thread " + std::to_string(thread.threadNumber()) + ":";
    for (const auto& n : frameNames(thread)) s += " " + n;
    return s;
}

// True when `names` holds `chain` as consecutive entries.
bool holdsChain(const std::vector<std::string>& names, const std::vector<std::string>& chain) {
    return std::search(names.begin(), names.end(), chain.begin(), chain.end()) != names.end();
}

const std::vector<std::string> kChain = {"crashtest_level3", "crashtest_level2", "crashtest_level1",
                                         "crashtest_thread_main"};

std::string liveReport(uint64_t strategy) {
    RCCrashReporter reporter("org.dudir.crashtest", "7.1", std::string("7.1.0"),
                             RCCrashReporterConfig(0, strategy));
    platform::Error error;
    auto bytes = reporter.generateLiveReport(&error);
    EXPECT_TRUE(bytes) << error.description();
    return bytes.value_or(std::string());
}

TEST(LiveReportTest, TwentyParkedThreadsEachAppearOnceWithTheirFrames) {
    crashtest::ParkedThreads parked;
    const Park kinds[] = {Park::Sleep, Park::Read, Park::CondWait, Park::Spin};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(parked.start(kinds[i % 4]));
    const size_t listed = threadCount();

    const std::string bytes = liveReport(RCCrashSymbolicationStrategySymbolTable);
    auto report = decode(bytes);
    ASSERT_TRUE(report);

    // Every thread once, numbered 0, 1, 2 ...; the calling thread crashed, with its registers.
    ASSERT_EQ(report->threads().size(), listed);
    int crashed = 0;
    for (size_t i = 0; i < report->threads().size(); ++i) {
        const auto& t = report->threads()[i];
        EXPECT_EQ(t.threadNumber(), static_cast<int64_t>(i));
        if (t.crashed()) {
            ++crashed;
            std::vector<std::string> names;
            for (const auto& r : t.registers()) names.push_back(r.registerName());
#if defined(__x86_64__)
            ASSERT_EQ(names.size(), 21u);
            EXPECT_EQ(names.front(), "rip");
            EXPECT_EQ(names.back(), "gs");
            EXPECT_EQ(t.registers()[0].registerValue(), t.stackFrames().at(0).instructionPointer());
#endif
            const auto frames = frameNames(t);
            EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& n) {
                return n.find("liveReport") != std::string::npos;
            })) << describe(t);
        } else {
            EXPECT_TRUE(t.registers().empty());
        }
    }
    EXPECT_EQ(crashed, 1);

    // The helper threads: named frames in calling order. A thread stopped inside our own code
    // (spinning) has its whole chain from the innermost frame; one stopped inside the C library
    // has it above the library's frame.
    int spinning = 0, chained = 0;
    for (const auto& t : report->threads()) {
        const auto names = frameNames(t);
        if (!names.empty() && names[0] == "crashtest_park") {
            ++spinning;
            EXPECT_TRUE(holdsChain(names, {"crashtest_park", "crashtest_level3", "crashtest_level2",
                                           "crashtest_level1", "crashtest_thread_main"}))
                << describe(t);
        }
        if (holdsChain(names, kChain)) ++chained;
    }
    EXPECT_EQ(spinning, 5);
    // Sleeping and reading threads stop inside a system call wrapper that keeps the frame pointer.
    EXPECT_GE(chained, 15);

    // The same file through protoc (nothing on stderr) and the wire walker: top-level fields in
    // the writer's order, every thread's fields in theirs.
    std::string text;
    bool skipped;
    EXPECT_TRUE(crashtest::protocDecodes(bytes, &text, &skipped));
    if (!skipped) {
        EXPECT_NE(text.find("crashtest_level2"), std::string::npos);
    }
    const auto order = crashtest::topLevelOrder(bytes);
    std::vector<uint32_t> expected = {9, 1, 8, 2, 7};
    expected.insert(expected.end(), listed, 3);
    expected.insert(expected.end(), report->images().size(), 4);
    expected.push_back(6);
    EXPECT_EQ(order, expected);
}

TEST(LiveReportTest, ImagesAreTheMappedObjectsOfTheProcess) {
    const std::string bytes = liveReport(RCCrashSymbolicationStrategyNone);
    auto report = decode(bytes);
    ASSERT_TRUE(report);
    const auto maps = crashtest::selfMaps();

    std::set<std::string> reported;
    for (const auto& image : report->images()) {
        const uint64_t base = image.imageBaseAddress();
        const auto at = std::find_if(maps.begin(), maps.end(),
                                     [&](const auto& m) { return base >= m.start && base < m.end; });
        ASSERT_NE(at, maps.end()) << image.imageName();
        const std::string name = crashtest::baseName(image.imageName());
        if (at->path == "[vdso]") {
            EXPECT_NE(name.find("vdso"), std::string::npos) << name;
        } else {
            // The loader names a library by the name it was asked for (often a link); the map
            // shows the file.
            std::error_code ec;
            const auto file = std::filesystem::canonical(image.imageName(), ec);
            EXPECT_EQ(ec ? image.imageName() : file.string(), at->path) << image.imageName();
            EXPECT_EQ(at->start, base) << name;  // the header starts the first mapping
        }
        // The text lies within the image's own mappings.
        const uint64_t end = base + image.imageSize();
        const bool textMapped = std::any_of(maps.begin(), maps.end(), [&](const auto& m) {
            return m.perms[2] == 'x' && m.start < end && m.end >= end && m.path == at->path;
        });
        EXPECT_TRUE(textMapped) << name;
        EXPECT_TRUE(image.hasImageUUID()) << name;
        reported.insert(at->path);
    }
    // And every mapped executable object is reported.
    for (const auto& m : maps) {
        if (m.perms[2] != 'x' || m.path.empty() || m.path[0] != '/') continue;
        EXPECT_TRUE(reported.count(m.path)) << m.path;
    }
}

// The prepared facts: the system by its own version (no report claims another system), the
// application as the reporter was told, this process, this machine's processor; and the
// temporary file is gone afterwards.
TEST(LiveReportTest, DescribesThisProcessAndLeavesNoFileBehind) {
    const std::string bytes = liveReport(RCCrashSymbolicationStrategyNone);
    auto report = decode(bytes);
    ASSERT_TRUE(report);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(report->systemInfo().operatingSystem(), 3);  // OS_UNKNOWN
    EXPECT_EQ(report->systemInfo().operatingSystemVersion(), u.release);
    EXPECT_EQ(report->systemInfo().operatingSystemBuild().value_or(""), u.version);
    ASSERT_TRUE(report->systemInfo().timestamp());
    EXPECT_EQ(report->applicationInfo().applicationIdentifier(), "org.dudir.crashtest");
    EXPECT_EQ(report->applicationInfo().applicationVersion(), "7.1");
    EXPECT_EQ(report->applicationInfo().applicationMarketingVersion().value_or(""), "7.1.0");
    ASSERT_TRUE(report->processInfo());
    EXPECT_EQ(report->processInfo()->processID(), static_cast<uint64_t>(getpid()));
    EXPECT_EQ(report->processInfo()->parentProcessID(), static_cast<uint64_t>(getppid()));
    EXPECT_EQ(report->processInfo()->processPath().value_or(""),
              std::filesystem::read_symlink("/proc/self/exe"));
    ASSERT_TRUE(report->machineInfo());
    ASSERT_TRUE(report->machineInfo()->processorInfo());
#if defined(__x86_64__)
    EXPECT_EQ(report->machineInfo()->processorInfo()->type(), 0x01000007u);
#endif
    ASSERT_TRUE(report->uuidRef());
    EXPECT_EQ((*report->uuidRef())[6] >> 4, 4);  // a random (version 4) UUID
    EXPECT_EQ(report->signalInfo().name(), "SIGTRAP");
    EXPECT_EQ(report->signalInfo().code(), "TRAP_TRACE");
    // user_requested (report_info field 1) is true for a live report.
    std::vector<crashtest::WireField> top, info;
    ASSERT_TRUE(crashtest::walkWire(bytes.substr(8), &top));
    ASSERT_EQ(top.at(0).number, 9u);
    ASSERT_TRUE(crashtest::walkWire(top[0].bytes, &info));
    EXPECT_EQ(info.at(0).number, 1u);
    EXPECT_EQ(info.at(0).value, 1u);

    for (const auto& entry : std::filesystem::directory_iterator(platform::temporaryDir()))
        EXPECT_EQ(entry.path().filename().string().rfind("live_crash_report.", 0), std::string::npos)
            << entry.path();
}

// The symbol bit of the strategy decides whether frames carry names at all.
TEST(LiveReportTest, StrategyDecidesWhetherFramesAreNamed) {
    crashtest::ParkedThreads parked;
    ASSERT_TRUE(parked.start(Park::Spin));
    const struct {
        uint64_t strategy;
        bool named;
    } cases[] = {{RCCrashSymbolicationStrategyNone, false},
                 {RCCrashSymbolicationStrategySymbolTable, true},
                 {RCCrashSymbolicationStrategyAll, true}};
    for (const auto& c : cases) {
        auto report = decode(liveReport(c.strategy));
        ASSERT_TRUE(report);
        int named = 0, chains = 0;
        for (const auto& t : report->threads()) {
            for (const auto& f : t.stackFrames()) named += f.symbolInfo() ? 1 : 0;
            chains += holdsChain(frameNames(t), kChain) ? 1 : 0;
        }
        EXPECT_EQ(named > 0, c.named) << c.strategy;
        EXPECT_EQ(chains, c.named ? 1 : 0) << c.strategy;
    }
}

TEST(LiveReportTest, AnotherThreadCanBeTheCrashedOne) {
    crashtest::ParkedThreads parked;
    auto* spec = parked.start(Park::Spin);
    ASSERT_TRUE(spec);
    RCCrashReporter reporter("org.dudir.crashtest", "7.1", std::nullopt,
                             RCCrashReporterConfig(0, RCCrashSymbolicationStrategySymbolTable));
    platform::Error error;
    auto bytes = reporter.generateLiveReportWithThread(spec->tid.load(), &error);
    ASSERT_TRUE(bytes) << error.description();
    auto report = decode(*bytes);
    ASSERT_TRUE(report);
    // The calling thread has no registers to show and is left out.
    EXPECT_EQ(report->threads().size(), threadCount() - 1);
    const auto crashed = std::find_if(report->threads().begin(), report->threads().end(),
                                      [](const auto& t) { return t.crashed(); });
    ASSERT_NE(crashed, report->threads().end());
    EXPECT_FALSE(crashed->registers().empty());
    EXPECT_EQ(frameNames(*crashed).at(0), "crashtest_park");
    EXPECT_EQ(report->signalInfo().name(), "SIGTRAP");
    EXPECT_EQ(report->signalInfo().code(), "TRAP_TRACE");
}

// Writes a report of this process through the writer itself, to a file with the given limit.
struct Written {
    std::string bytes;
    rccrash_error_t result;
    rccrash_log_writer_stats_t stats;
};

struct WriteArgs {
    rccrash_log_writer_state_t* state;
    rccrash_async_file_t* file;
    const rccrash_log_signal_info_t* siginfo;
    rccrash_log_writer_stats_t* stats;
};

rccrash_error_t writeHere(rccrash_async_thread_state_t* state, void* context) {
    auto* a = static_cast<WriteArgs*>(context);
    return rccrash_log_writer_write(a->state, rccrash_async_current_thread(), rccrash_shared_image_list(),
                                    a->file, a->siginfo, state, a->stats);
}

Written writeReport(rccrash_log_writer_state_t* state, uint64_t limit,
                    const rccrash_log_bsd_signal_info_t& bsd,
                    const rccrash_log_mach_signal_info_t* mach = nullptr) {
    // What the crash path needs is made beforehand, as capture does when it is enabled.
    rccrash_threads_prepare();
    rccrash_task_prepare();
    (void)rccrash_shared_image_list();
    const auto path = testsupport::tempDir() / "report.rccrash";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    rccrash_async_file_t file;
    rccrash_async_file_init(&file, fd, limit);
    const rccrash_log_signal_info_t siginfo = {&bsd, mach};
    Written w;
    WriteArgs args = {state, &file, &siginfo, &w.stats};
    errno = 4321;  // the crash path gives back the errno it found
    w.result = rccrash_with_current_thread_state(writeHere, &args);
    EXPECT_EQ(errno, 4321);
    EXPECT_TRUE(rccrash_async_file_close(&file));
    w.bytes = testsupport::readFile(path);
    return w;
}

struct WriterState {
    rccrash_log_writer_state_t state;
    explicit WriterState(uint32_t strategy) {
        rccrash_log_writer_init(&state, "org.dudir.crashtest", "7.1", nullptr, strategy, false);
    }
    ~WriterState() { rccrash_log_writer_free(&state); }
};

// Signal names come from the tables after Linux numbers are translated; numbers the tables lack
// are written as "#" and the number, however long.
TEST(ReportWriterTest, SignalNamesAndCodesAfterTranslation) {
    const struct {
        int linuxSigno, linuxCode;
        const char* name;
        const char* code;
    } cases[] = {
        {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},
        {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN"},
        {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"},
        {SIGTRAP, SI_KERNEL, "SIGTRAP", "TRAP_BRKPT"},
        {SIGABRT, SI_TKILL, "SIGABRT", "#0"},
        {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
        {SIGUSR1, SI_USER, "SIGUSR1", "#0"},
        {SIGSEGV, 77, "SIGSEGV", "#77"},
        {SIGPWR, SI_USER, "#30", "#0"},  // no counterpart: the Linux number
    };
    WriterState st(RCCRASH_SYMBOLICATION_NONE);
    for (const auto& c : cases) {
        rccrash_log_bsd_signal_info_t bsd = {0, 0, 0x1234};
        rccrash_signal_translate(c.linuxSigno, c.linuxCode, &bsd.signo, &bsd.code);
        auto report = decode(writeReport(&st.state, RCCRASH_REPORT_LIMIT_BYTES, bsd).bytes);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->signalInfo().name(), c.name) << c.linuxSigno;
        EXPECT_EQ(report->signalInfo().code(), c.code) << c.linuxSigno << "/" << c.linuxCode;
        EXPECT_EQ(report->signalInfo().address(), 0x1234u);
    }
    // Numbers in the report's own numbering, including the widest ones.
    const struct {
        int32_t signo, code;
        const char* name;
        const char* codeName;
    } raw[] = {{99, 7, "#99", "#7"},
               {6, 0, "SIGABRT", "#0"},
               {-2147483647 - 1, -2147483647 - 1, "#-2147483648", "#-2147483648"},
               {123456789, 987654321, "#123456789", "#987654321"}};
    for (const auto& c : raw) {
        const rccrash_log_bsd_signal_info_t bsd = {c.signo, c.code, 0};
        auto report = decode(writeReport(&st.state, RCCRASH_REPORT_LIMIT_BYTES, bsd).bytes);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->signalInfo().name(), c.name);
        EXPECT_EQ(report->signalInfo().code(), c.codeName);
    }
}

TEST(ReportWriterTest, MachFactsAndTheExceptionAreWrittenWithTheirCaps) {
    WriterState st(RCCRASH_SYMBOLICATION_SYMBOL_TABLE);
    // 600 return addresses, each just past a call inside crashtest_level2.
    const uint64_t inLevel2 = reinterpret_cast<uint64_t>(&crashtest_level2) + 8;
    std::vector<uint64_t> stack(600, inLevel2);
    rccrash_log_writer_set_exception(&st.state, "NSRangeException", "index 7 beyond bounds", stack.data(),
                                     stack.size());
    const uint64_t codes[] = {1, 0xdead};
    const rccrash_log_mach_signal_info_t mach = {-1, codes, 2};
    const rccrash_log_bsd_signal_info_t bsd = {11, 1, 0};
    const Written w = writeReport(&st.state, RCCRASH_REPORT_LIMIT_BYTES, bsd, &mach);
    ASSERT_EQ(w.result, RCCRASH_ERROR_NONE);
    auto report = decode(w.bytes);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->exceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "NSRangeException");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "index 7 beyond bounds");
    ASSERT_TRUE(report->exceptionInfo()->stackFrames());
    const auto& frames = *report->exceptionInfo()->stackFrames();
    ASSERT_EQ(frames.size(), 512u);
    EXPECT_EQ(frames[0].instructionPointer(), inLevel2);
    ASSERT_TRUE(frames[0].symbolInfo());
    EXPECT_EQ(frames[0].symbolInfo()->symbolName(), "crashtest_level2");
    ASSERT_TRUE(report->machExceptionInfo());
    EXPECT_EQ(report->machExceptionInfo()->type(), UINT64_MAX);  // -1, sign-extended
    EXPECT_EQ(report->machExceptionInfo()->codes(), std::vector<uint64_t>({1, 0xdead}));
    // The exception comes after the images, before the signal.
    const auto order = crashtest::topLevelOrder(w.bytes);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], 5u);
    EXPECT_EQ(order.back(), 6u);
}

// A report that would pass the output limit leaves whole threads and images out, never part of
// one, keeps the crashed thread and the signal, and says what it left out.
TEST(ReportWriterTest, OversizedReportStaysDecodable) {
    crashtest::ParkedThreads parked;
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(parked.start(Park::Spin, 600));
    WriterState st(RCCRASH_SYMBOLICATION_SYMBOL_TABLE);
    const rccrash_log_bsd_signal_info_t bsd = {5, 2, 0};

    // Without a limit: every deep thread has exactly 512 frames.
    const Written full = writeReport(&st.state, 0, bsd);
    auto whole = decode(full.bytes);
    ASSERT_TRUE(whole);
    int deep = 0;
    for (const auto& t : whole->threads()) deep += t.stackFrames().size() == 512 ? 1 : 0;
    EXPECT_EQ(deep, 16);
    EXPECT_GT(full.bytes.size(), RCCRASH_REPORT_LIMIT_BYTES);

    const Written cut = writeReport(&st.state, RCCRASH_REPORT_LIMIT_BYTES, bsd);
    EXPECT_EQ(cut.result, RCCRASH_ERROR_NONE);
    EXPECT_LE(cut.bytes.size(), RCCRASH_REPORT_LIMIT_BYTES);
    auto report = decode(cut.bytes);
    ASSERT_TRUE(report);
    EXPECT_GT(cut.stats.threads_dropped, 0u);
    EXPECT_EQ(report->threads().size(), cut.stats.threads_written);
    EXPECT_EQ(report->threads().size() + cut.stats.threads_dropped, whole->threads().size());
    EXPECT_EQ(std::count_if(report->threads().begin(), report->threads().end(),
                            [](const auto& t) { return t.crashed(); }),
              1);
    for (size_t i = 0; i < report->threads().size(); ++i)
        EXPECT_EQ(report->threads()[i].threadNumber(), static_cast<int64_t>(i));
    std::string text;
    bool skipped;
    EXPECT_TRUE(crashtest::protocDecodes(cut.bytes, &text, &skipped));

    // A limit so small that not even one deep thread fits: still a complete file.
    const Written tiny = writeReport(&st.state, 16 * 1024, bsd);
    auto small = decode(tiny.bytes);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->threads().size(), 1u);
    EXPECT_TRUE(small->threads()[0].crashed());
}

// A report of a thousand threads at the output limit keeps, after the crashed thread, the images
// that its frames and those of every other thread written point into, so that each of their
// addresses can be named; the threads after the first one that does not fit are left out without
// their stacks being walked.
TEST(ReportWriterTest, ThousandThreadsAtTheLimitKeepTheImagesTheirFramesPointInto) {
    crashtest::ParkedThreads parked;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(parked.start(Park::Read, 24));
    for (const uint32_t strategy : {RCCRASH_SYMBOLICATION_NONE, RCCRASH_SYMBOLICATION_SYMBOL_TABLE}) {
        SCOPED_TRACE("strategy " + std::to_string(strategy));
        WriterState st(strategy);
        const Written w = writeReport(&st.state, RCCRASH_REPORT_LIMIT_BYTES, {5, 2, 0});
        ASSERT_EQ(w.result, RCCRASH_ERROR_NONE);
        EXPECT_LE(w.bytes.size(), RCCRASH_REPORT_LIMIT_BYTES);
        EXPECT_GT(w.stats.threads_dropped, 0u);
        EXPECT_LE(w.stats.threads_walked, w.stats.threads_written + 1);
        auto report = decode(w.bytes);
        ASSERT_TRUE(report);
        std::string text;
        bool skipped;
        EXPECT_TRUE(crashtest::protocDecodes(w.bytes, &text, &skipped));

        const auto crashed = std::find_if(report->threads().begin(), report->threads().end(),
                                          [](const auto& t) { return t.crashed(); });
        ASSERT_NE(crashed, report->threads().end());
        EXPECT_FALSE(crashed->registers().empty());
        EXPECT_GE(crashed->stackFrames().size(), 3u);

        // Every written frame that an image of this process holds finds that image in the report.
        std::set<uint64_t> written;
        for (const auto& image : report->images()) written.insert(image.imageBaseAddress());
        rccrash_async_image_list_t* list = rccrash_shared_image_list();
        rccrash_async_image_list_set_reading(list, true);
        std::set<uint64_t> pointedInto, crashedPointsInto;
        for (const auto& thread : report->threads()) {
            for (size_t i = 0; i < thread.stackFrames().size(); ++i) {
                const uint64_t pc = thread.stackFrames()[i].instructionPointer();
                // Return addresses are looked up inside the call.
                const uint64_t lookup = i == 0 || pc == 0 ? pc : pc - 1;
                if (const rccrash_async_image_t* image = rccrash_async_image_containing_address(list, lookup)) {
                    pointedInto.insert(rccrash_async_image_header_address(image));
                    if (thread.crashed()) crashedPointsInto.insert(rccrash_async_image_header_address(image));
                }
            }
        }
        rccrash_async_image_list_set_reading(list, false);
        EXPECT_GE(crashedPointsInto.size(), 2u);  // this program and the C library at least
        for (const uint64_t base : pointedInto)
            EXPECT_TRUE(written.count(base)) << std::hex << "no image at 0x" << base
                                             << (crashedPointsInto.count(base) ? " (the crashed thread's)" : "");
    }
}

// Without a thread list the report still holds the calling (and crashed) thread: a report with no
// thread at all would be refused when read.
TEST(ReportWriterTest, FailedThreadListingStillWritesTheCallingThread) {
    WriterState st(RCCRASH_SYMBOLICATION_SYMBOL_TABLE);
    rccrash_threads_fail_listing_for_testing(true);
    const Written w = writeReport(&st.state, RCCRASH_REPORT_LIMIT_BYTES, {5, 2, 0});
    rccrash_threads_fail_listing_for_testing(false);
    EXPECT_TRUE(w.stats.thread_listing_failed);
    auto report = decode(w.bytes);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->threads().size(), 1u);
    EXPECT_TRUE(report->threads()[0].crashed());
    EXPECT_FALSE(report->threads()[0].stackFrames().empty());
}

// A thread that blocks every signal cannot be stopped: it is written without frames, and the
// report is not held up for longer than the stop deadline.
TEST(ReportWriterTest, ThreadThatBlocksEverySignalHasNoFrames) {
    crashtest::ParkedThreads parked;
    ASSERT_TRUE(parked.start(Park::BlockAllSignals));
    ASSERT_TRUE(parked.start(Park::Spin));
    WriterState st(RCCRASH_SYMBOLICATION_SYMBOL_TABLE);
    const Written w = writeReport(&st.state, RCCRASH_REPORT_LIMIT_BYTES, {5, 2, 0});
    EXPECT_EQ(w.stats.threads_without_state, 1u);
    auto report = decode(w.bytes);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->threads().size(), threadCount());
    const auto empty = std::count_if(report->threads().begin(), report->threads().end(),
                                     [](const auto& t) { return t.stackFrames().empty(); });
    EXPECT_EQ(empty, 1);
}

}  // namespace
