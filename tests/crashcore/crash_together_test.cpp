// Crashes that come together, and crashes at the edges: each in a child process that enables
// capture as the application does. Several threads fault within a few milliseconds of one another
// and the report must still be one whole report (our reader and protoc accept it) of the first
// crash, with every thread in it; a fault inside the write itself still ends the process by the
// first crash's signal; a process of more threads than the listing holds still has its crashed
// thread written; and a signal another process sent is written without a fault address.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "crashcore/crash_report.h"
#include "helper_child.h"
#include "report_checks.h"
#include "tests/support/test_support.h"

namespace {

const char* const kReportPath = "Library/Caches/org.dudir.crashcore/org.dudir_helper/live_report.rccrash";

struct Round {
    int status = 0;
    std::map<std::string, uint64_t> facts;  // "tid", "addr", "threads" as the helper printed them
    std::string out;
    std::string marker;                     // what the crash callback noted
    std::string bytes;                      // the report file
    std::filesystem::path home;             // the helper's home
};

std::map<std::string, uint64_t> factsOf(const std::string& out) {
    std::map<std::string, uint64_t> facts;
    std::istringstream lines(out);
    std::string key;
    uint64_t value;
    while (lines >> key >> value) facts[key] = value;
    return facts;
}

// Runs the signal helper in `mode` in a fresh home (`prepare` may put files there first);
// `whileRunning` may act on the child first.
template <typename Act>
Round runHelper(const std::string& mode, Act&& whileRunning,
                const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    const auto dir = testsupport::tempDir();
    const auto home = dir / "home";
    const auto marker = dir / "marker";
    std::filesystem::create_directories(home);
    if (prepare) prepare(home);
    crashtest::HelperChild child(SIGNAL_HELPER_O0_PATH, {mode, home.string(), marker.string()});
    whileRunning(child);
    child.finish();
    Round round;
    round.status = child.status;
    round.out = child.out;
    round.facts = factsOf(child.out);
    round.marker = testsupport::readFile(marker);
    round.bytes = testsupport::readFile(home / kReportPath);
    round.home = home;
    return round;
}
Round runHelper(const std::string& mode) {
    return runHelper(mode, [](crashtest::HelperChild&) {});
}

bool hasSymbol(const RCCrashReportThreadInfo& thread, const std::string& name) {
    for (const auto& f : thread.stackFrames())
        if (f.symbolInfo() && f.symbolInfo()->symbolName() == name) return true;
    return false;
}

// The report of one crash, read by our reader and by protoc; null (with a failure) when either
// refuses it.
std::shared_ptr<RCCrashReport> readWhole(const Round& round) {
    platform::Error error;
    auto report = RCCrashReport::initWithData(round.bytes, &error);
    EXPECT_TRUE(report) << round.bytes.size() << " bytes: " << error.description();
    std::string text;
    bool skipped = false;
    EXPECT_TRUE(crashtest::protocDecodes(round.bytes, &text, &skipped)) << round.bytes.size() << " bytes";
    return report;
}

// The one crashed thread of a report (null, with a failure, when there is not exactly one).
const RCCrashReportThreadInfo* onlyCrashed(const RCCrashReport& report) {
    const RCCrashReportThreadInfo* crashed = nullptr;
    int count = 0;
    for (const auto& t : report.threads()) {
        if (!t.crashed()) continue;
        ++count;
        crashed = &t;
    }
    EXPECT_EQ(count, 1) << "crashed threads";
    return count == 1 ? crashed : nullptr;
}

// A round that ended by SIGSEGV at crash_segv_null with a whole report written (and the crash
// callback run once after it): the report, the one crashed thread at the crash site and the fault
// address the helper gave. Null, with failures, otherwise.
std::shared_ptr<RCCrashReport> wholeSegvReport(const Round& round) {
    EXPECT_TRUE(WIFSIGNALED(round.status) && WTERMSIG(round.status) == SIGSEGV)
        << "status " << round.status << "\n"
        << round.out;
    EXPECT_EQ(round.marker, "written\n");
    auto report = readWhole(round);
    if (!report) return nullptr;
    const RCCrashReportThreadInfo* crashed = onlyCrashed(*report);
    EXPECT_TRUE(crashed && hasSymbol(*crashed, "crash_segv_null"));
    EXPECT_EQ(round.facts.count("addr"), 1u) << round.out;
    if (round.facts.count("addr")) {
        EXPECT_EQ(report->signalInfo().address(), round.facts.at("addr"));
    }
    return report;
}

// ---------------------------------------------------------------------------------------------
// Threads faulting together

struct Together {
    int threads;
    int rounds;
};
void PrintTo(const Together& t, std::ostream* os) {
    *os << t.threads << " threads";
}

class CrashTogetherTest : public testing::TestWithParam<Together> {};

// Two, four or eight threads fault, spread over 0 to 2 ms (0, 0.5, 1, 1.5, 2 ms in turn): every
// round leaves one whole report, written once, of one crashed thread at the crash site, with every
// thread of the process in it; the process ends by the crash's signal.
TEST_P(CrashTogetherTest, OneWholeReportWithEveryThread) {
    const Together& param = GetParam();
    int lost = 0;
    for (int r = 0; r < param.rounds; ++r) {
        const uint64_t spreadUs = static_cast<uint64_t>(r % 5) * 500;
        SCOPED_TRACE("round " + std::to_string(r) + ", spread " + std::to_string(spreadUs) + " us");
        const Round round =
            runHelper("together:" + std::to_string(param.threads) + ":" + std::to_string(spreadUs));
        ASSERT_TRUE(WIFSIGNALED(round.status)) << "status " << round.status << "\n" << round.out;
        EXPECT_EQ(WTERMSIG(round.status), SIGSEGV) << strsignal(WTERMSIG(round.status));
        EXPECT_EQ(round.marker, "written\n") << "the crash callback runs once, after the one write";
        const auto report = readWhole(round);
        if (!report) {
            ++lost;
            continue;
        }
        EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
        EXPECT_EQ(report->signalInfo().code(), "SEGV_MAPERR");
        EXPECT_EQ(report->signalInfo().address(), round.facts.at("addr"));
        ASSERT_TRUE(round.facts.count("threads")) << round.out;
        EXPECT_EQ(report->threads().size(), round.facts.at("threads")) << "every thread of the process";
        const RCCrashReportThreadInfo* crashed = onlyCrashed(*report);
        if (!crashed) continue;
        EXPECT_FALSE(crashed->registers().empty());
        EXPECT_TRUE(hasSymbol(*crashed, "crash_segv_null"));
        // The threads that faulted while the first was written wait in their handlers with the
        // registers of their own faults: walked from there, they show the crash site too.
        int atTheCrashSite = 0;
        for (const auto& t : report->threads()) {
            EXPECT_FALSE(t.stackFrames().empty()) << "thread " << t.threadNumber();
            atTheCrashSite += hasSymbol(t, "crash_segv_null");
        }
        EXPECT_GE(atTheCrashSite, 1);
        EXPECT_LE(atTheCrashSite, param.threads);
    }
    EXPECT_EQ(lost, 0) << "rounds without a whole report";
}

// 100 rounds in all.
INSTANTIATE_TEST_SUITE_P(Crashes, CrashTogetherTest, testing::Values(Together{2, 34}, Together{4, 33}, Together{8, 33}),
                         [](const testing::TestParamInfo<Together>& info) {
                             return std::to_string(info.param.threads) + "Threads";
                         });

// ---------------------------------------------------------------------------------------------
// At the edges

// abort(), and then a fault inside the report's own write: the process does not hang and is not
// ended by the second fault's signal, but by the first crash's; the callback that follows a
// successful write does not run.
TEST(CrashEdgeTest, AFaultDuringTheWriteEndsTheProcessByTheFirstCrashsSignal) {
    const Round round = runHelper("write-fault");
    ASSERT_TRUE(WIFSIGNALED(round.status)) << "status " << round.status << "\n" << round.out;
    EXPECT_EQ(WTERMSIG(round.status), SIGABRT) << strsignal(WTERMSIG(round.status));
    EXPECT_EQ(round.marker, "");
    EXPECT_EQ(round.bytes.size(), 0u) << "a cut report never takes the report's name";
}

// The signal helper run in `mode` with its home on a 1 MiB memory file system mounted in a mount
// namespace of its own; the report, when there is one, is copied out before the namespace ends.
struct SmallDiskRound {
    bool skipped = false;
    std::string why;      // when skipped
    int code = 0;         // the shell's exit code: 128 + the helper's signal
    std::string printed;  // the helper's stdout
    std::string marker;
    bool hasReport = false;     // a file under the report's name
    bool hasTemporary = false;  // a file left under its temporary name
    Round round;                // its bytes, and the helper's facts
};
// `prepare`: shell lines run on the mounted file system before the helper starts ("%HOME%" in
// them stands for the home's path).
SmallDiskRound runOnSmallDisk(const std::string& mode, std::string prepare = "") {
    SmallDiskRound r;
    const auto dir = testsupport::tempDir();
    const auto home = dir / "home";
    for (size_t at; (at = prepare.find("%HOME%")) != std::string::npos;)
        prepare.replace(at, 6, home.string());
    const auto copy = dir / "report.copy";
    const auto out = dir / "out.txt";
    std::filesystem::create_directories(home);
    std::string probe;
    std::string unshare;
    if (testsupport::runCommand("unshare -m true 2>&1", &probe) == 0)
        unshare = "unshare -m";
    else if (testsupport::runCommand("unshare -rm true 2>&1", &probe) == 0)
        unshare = "unshare -rm";
    if (unshare.empty()) {
        r.skipped = true;
        r.why = "no mount namespace here: " + probe;
        return r;
    }
    const std::string report = (home / kReportPath).string();
    const std::string script = "mount -t tmpfs -o size=1m tmpfs '" + home.string() + "' || exit 90; " +
                               (prepare.empty() ? "" : "{ " + prepare + "; } || exit 91; ") + "'" +
                               SIGNAL_HELPER_O0_PATH + "' '" + mode + "' '" + home.string() + "' '" +
                               (dir / "marker").string() + "' > '" + out.string() + "'; rc=\\$?; if [ -e '" +
                               report + "' ]; then cp '" + report + "' '" + copy.string() +
                               "'; fi; if [ -e '" + report + ".reserve' ]; then : > '" +
                               (dir / "temporary.left").string() + "'; fi; exit \\$rc";
    std::string output;
    r.code = testsupport::runCommand(unshare + " sh -c \"" + script + "\" 2>&1", &output);
    if (r.code == 90) {
        r.skipped = true;
        r.why = "cannot mount here: " + output;
        return r;
    }
    EXPECT_NE(r.code, 91) << "the preparation failed: " << output;
    r.printed = testsupport::readFile(out) + output;
    r.marker = testsupport::readFile(dir / "marker");
    r.hasReport = std::filesystem::exists(copy);
    r.hasTemporary = std::filesystem::exists(dir / "temporary.left");
    r.round.bytes = testsupport::readFile(copy);
    r.round.facts = factsOf(testsupport::readFile(out));
    return r;
}

// A nearly full disk: the report's space was reserved when capture was enabled, so the disk
// filling up afterwards still leaves a whole report. The disk is a 1 MiB memory file system
// mounted in a mount namespace of the helper's own (skipped where none can be made).
TEST(CrashEdgeTest, ANearlyFullDiskStillTakesAWholeReport) {
    const SmallDiskRound r = runOnSmallDisk("disk-full");
    if (r.skipped) DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoMountNamespace) << r.why;
    EXPECT_EQ(r.code, 128 + SIGSEGV) << r.printed;
    EXPECT_NE(r.printed.find("filled "), std::string::npos) << r.printed;
    EXPECT_EQ(r.marker, "written\n");
    const auto report = readWhole(r.round);
    ASSERT_TRUE(report);
    const RCCrashReportThreadInfo* crashed = onlyCrashed(*report);
    ASSERT_TRUE(crashed);
    EXPECT_TRUE(hasSymbol(*crashed, "crash_segv_null"));
    EXPECT_EQ(report->signalInfo().address(), r.round.facts.at("addr"));
}

// A disk already too full for the reserve when capture is enabled (less than the report's limit
// left): the report is written under its temporary name, within the room left (taken before the
// write, so the write cannot run out of it), and takes the report's name only once complete. With
// room for all of it the report has every thread; with less, it is still whole, with fewer threads,
// the crashed one first (so with 64 KiB left and 600 threads); with no room at all there is no file
// under the report's name (never a cut one, which the next start would throw away), and the crash
// callback, which follows a successful write only, does not run.
TEST(CrashEdgeTest, WithoutAReserveAWholeReportOfWhatFitsTakesTheReportsName) {
    enum Expect { kNone, kEveryThread, kFewerThreads };
    struct Row {
        int leftKib;
        int threads;  // besides the main thread, which faults
        Expect expect;
    } rows[] = {{0, 40, kNone}, {4, 40, kFewerThreads}, {64, 600, kFewerThreads}, {160, 40, kEveryThread}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.leftKib) + " KiB left, " + std::to_string(row.threads + 1) +
                     " threads");
        const SmallDiskRound r =
            runOnSmallDisk("nearly-full:" + std::to_string(row.leftKib) + ":" + std::to_string(row.threads));
        if (r.skipped) DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoMountNamespace) << r.why;
        EXPECT_EQ(r.code, 128 + SIGSEGV) << r.printed;
        ASSERT_EQ(r.round.facts.count("threads"), 1u) << r.printed;
        EXPECT_EQ(r.round.facts.at("threads"), static_cast<uint64_t>(row.threads + 1));
        EXPECT_FALSE(r.hasTemporary) << "without a reserve, nothing stays under the temporary name";
        if (row.expect == kNone) {
            EXPECT_FALSE(r.hasReport) << r.round.bytes.size() << " bytes under the report's name";
            EXPECT_EQ(r.marker, "");
            continue;
        }
        EXPECT_TRUE(r.hasReport) << r.printed;
        EXPECT_EQ(r.marker, "written\n");
        EXPECT_LE(r.round.bytes.size(), static_cast<size_t>(row.leftKib) * 1024);
        const auto report = readWhole(r.round);
        ASSERT_TRUE(report);
        if (row.expect == kEveryThread) {
            EXPECT_EQ(report->threads().size(), static_cast<size_t>(row.threads + 1));
        } else {
            EXPECT_LT(report->threads().size(), static_cast<size_t>(row.threads + 1));
        }
        const RCCrashReportThreadInfo* crashed = onlyCrashed(*report);
        ASSERT_TRUE(crashed);
        EXPECT_EQ(crashed, &report->threads()[0]) << "the crashed thread comes first";
        EXPECT_TRUE(hasSymbol(*crashed, "crash_segv_null"));
        EXPECT_EQ(report->signalInfo().address(), r.round.facts.at("addr"));
    }
}

// A crash folder that cannot be written (a read-only file system; the folder made before it became
// so): no crash can be kept, and the start says so in the log, once, naming the folder; the crash
// still ends the process by its signal.
TEST(CrashEdgeTest, AReadOnlyCrashFolderIsSaidInTheLog) {
    const std::string folder = "%HOME%/" + std::filesystem::path(kReportPath).parent_path().string();
    const SmallDiskRound r = runOnSmallDisk(
        "segv-null", "mkdir -p '" + folder + "/queued_reports' && mount -o remount,ro '%HOME%'");
    if (r.skipped) DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoMountNamespace) << r.why;
    EXPECT_EQ(r.code, 128 + SIGSEGV) << r.printed;
    EXPECT_FALSE(r.hasReport);
    EXPECT_EQ(r.marker, "");
    const std::string said = "Crashes cannot be kept: the crash report folder ";
    const size_t at = r.printed.find(said);
    ASSERT_NE(at, std::string::npos) << r.printed;
    EXPECT_EQ(r.printed.find(said, at + 1), std::string::npos) << "said once\n" << r.printed;
    const std::string line = r.printed.substr(at, r.printed.find('\n', at) - at);
    EXPECT_NE(line.find("/org.dudir.crashcore/org.dudir_helper cannot be written (Read-only file system)"),
              std::string::npos)
        << line;
}

// A library cut short on disk while it is loaded (replaced in place): its code and the symbol
// table capture read from its file are gone from memory. Calling into it faults there; the crash
// path reads that symbol table only through checked reads, so the report is still written, whole,
// and the frame in the library, of which nothing can be read any more, has no name.
TEST(CrashEdgeTest, ALibraryCutShortOnDiskStillGivesAReport) {
    // The exported function's index entry is from .dynsym; the local one's only from the file's
    // .symtab, whose name is then read through the file's mapping.
    for (const char* mode : {"truncated-library", "truncated-library-local"}) {
        SCOPED_TRACE(mode);
        const Round round = runHelper(mode);
        ASSERT_TRUE(WIFSIGNALED(round.status)) << "status " << round.status << "\n" << round.out;
        EXPECT_EQ(WTERMSIG(round.status), SIGBUS) << strsignal(WTERMSIG(round.status));
        EXPECT_EQ(round.marker, "written\n");
        const auto report = readWhole(round);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->signalInfo().name(), "SIGBUS");
        ASSERT_EQ(round.facts.count("addr"), 1u) << round.out;
        EXPECT_EQ(report->signalInfo().address(), round.facts.at("addr"));
        const RCCrashReportThreadInfo* crashed = onlyCrashed(*report);
        ASSERT_TRUE(crashed);
        ASSERT_FALSE(crashed->stackFrames().empty());
        EXPECT_EQ(crashed->stackFrames()[0].instructionPointer(), round.facts.at("addr"));
        EXPECT_FALSE(crashed->stackFrames()[0].symbolInfo().has_value());
    }
}

// The temporary file made when capture was enabled is gone by the crash: it is made again, and
// the report, whole, takes the report's name.
TEST(CrashEdgeTest, ATemporaryFileRemovedBeforeTheCrashIsMadeAgain) {
    EXPECT_TRUE(wholeSegvReport(runHelper("temporary-gone")));
}

// Something other than our file at the reserve's name, put there before capture is enabled or
// between then and the crash: a link to a file outside the crash folder, or a FIFO. Nothing is
// written through the link (its target keeps its bytes) and nothing waits on the FIFO: the crash
// ends the process by its signal (well within the harness's generous guard), both are left as they
// are, and the report, written under another temporary name, is whole and takes the report's name;
// no temporary file stays behind.
TEST(CrashEdgeTest, ALinkOrAPipeAtTheReservesNameIsLeftAlone) {
    const std::string rows[] = {"reserve-link:before", "reserve-link:after", "reserve-fifo:before",
                                "reserve-fifo:after"};
    const std::string kept = "a file of the user's, outside the crash folder\n";
    for (const std::string& mode : rows) {
        SCOPED_TRACE(mode);
        const Round round = runHelper(
            mode, [](crashtest::HelperChild&) {},
            [&](const std::filesystem::path& home) { testsupport::writeFile(home / "outside.txt", kept); });
        const auto& home = round.home;
        EXPECT_TRUE(wholeSegvReport(round));
        EXPECT_EQ(testsupport::readFile(home / "outside.txt"), kept);
        const auto folder = (home / kReportPath).parent_path();
        const auto reserve = (home / kReportPath).string() + ".reserve";
        const auto planted = std::filesystem::symlink_status(reserve).type();
        EXPECT_EQ(planted, mode.find("link") != std::string::npos ? std::filesystem::file_type::symlink
                                                                  : std::filesystem::file_type::fifo);
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"live_report.rccrash", "live_report.rccrash.reserve",
                                                "queued_reports"}));
    }
}

// The crash folder moved away after capture was enabled and a link to a folder outside put in its
// place (a folder of the user's, holding a file): nothing is made, written or renamed where the link
// points. The report goes, whole, into the folder capture was enabled with, under its new name.
TEST(CrashEdgeTest, ACrashFolderSwappedForALinkIsNeverWrittenThrough) {
    std::string before;
    Round round = runHelper(
        "folder-swapped", [](crashtest::HelperChild&) {},
        [&](const std::filesystem::path& home) {
            testsupport::writeFile(home / "outside" / "someone-elses", "left as it is");
            before = testsupport::folderState(home / "outside");
        });
    const auto& home = round.home;
    EXPECT_EQ(testsupport::folderState(home / "outside"), before);
    EXPECT_TRUE(std::filesystem::is_symlink((home / kReportPath).parent_path()));
    round.bytes = testsupport::readFile(home / "moved" / "live_report.rccrash");
    EXPECT_TRUE(wholeSegvReport(round));
}

// A crash while the process exits, when the static objects may be gone: from an exit handler that
// runs before they are destroyed, from one that runs after, and on another thread while the main
// thread exits. The handler's lists are still there: each ends the process by its signal with a
// whole report, the faulting thread crashed at its crash site.
TEST(CrashEdgeTest, ACrashDuringExitIsWritten) {
    for (const char* how : {"atexit", "late", "thread"}) {
        SCOPED_TRACE(how);
        EXPECT_TRUE(wholeSegvReport(runHelper(std::string("exit-fault:") + how)));
    }
}

// 1100 threads: more than the thread listing holds, and the one that crashes is the last the
// kernel lists. It is written all the same, as the one crashed thread, at its crash site.
TEST(CrashEdgeTest, PastTheListingsSizeTheCrashedThreadIsStillWritten) {
    const Round round = runHelper("threads1100");
    ASSERT_TRUE(WIFSIGNALED(round.status)) << "status " << round.status << "\n" << round.out;
    EXPECT_EQ(WTERMSIG(round.status), SIGSEGV);
    EXPECT_EQ(round.marker, "written\n");
    EXPECT_EQ(round.facts.at("threads"), 1100u);
    const auto report = readWhole(round);
    ASSERT_TRUE(report);
    EXPECT_LE(report->threads().size(), 1024u);
    EXPECT_GE(report->threads().size(), 2u);
    const RCCrashReportThreadInfo* crashed = onlyCrashed(*report);
    ASSERT_TRUE(crashed);
    EXPECT_FALSE(crashed->registers().empty());
    EXPECT_TRUE(hasSymbol(*crashed, "crash_segv_null"));
    EXPECT_EQ(report->signalInfo().address(), round.facts.at("addr"));
}

// A thread that other code started with a small stack and no alternate signal stack: the handler
// and the writer run on that stack. From about 20 KiB the report is whole; on the smallest stack
// the system allows (16 KiB) the writer overruns it, and the process ends by its signal leaving
// no report at all (never a cut one).
TEST(CrashEdgeTest, SmallStacksWithoutAnAlternateStack) {
    struct Row {
        int kib;
        bool whole;
    } rows[] = {{16, false}, {32, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.kib) + " KiB");
        const Round round = runHelper("small-stack:" + std::to_string(row.kib));
        ASSERT_TRUE(WIFSIGNALED(round.status)) << "status " << round.status << "\n" << round.out;
        EXPECT_EQ(WTERMSIG(round.status), SIGSEGV);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        const bool whole = true;  // the sanitizers give every thread an alternate stack of theirs
#else
        const bool whole = row.whole;
#endif
        if (!whole) {
            EXPECT_EQ(round.bytes.size(), 0u);
            EXPECT_EQ(round.marker, "");
            continue;
        }
        EXPECT_EQ(round.marker, "written\n");
        const auto report = readWhole(round);
        ASSERT_TRUE(report);
        const RCCrashReportThreadInfo* crashed = onlyCrashed(*report);
        ASSERT_TRUE(crashed);
        EXPECT_TRUE(hasSymbol(*crashed, "crash_segv_null"));
    }
}

// A crash signal sent by another process (si_code <= 0): its siginfo holds the sender's pid and
// uid where a fault has its address. The report names the signal, with no code and no address.
struct Sent {
    int signo;
    const char* name;
    const char* code;
};
void PrintTo(const Sent& s, std::ostream* os) {
    *os << s.name;
}
class KillSentTest : public testing::TestWithParam<Sent> {};

TEST_P(KillSentTest, WrittenWithoutAFaultAddress) {
    const Sent& sent = GetParam();
    const Round round = runHelper("wait-kill", [&](crashtest::HelperChild& child) {
        const std::string first = child.readLine();  // "tid N": capture is on
        ASSERT_EQ(first.rfind("tid ", 0), 0u) << first;
        ASSERT_EQ(kill(child.pid(), sent.signo), 0);
    });
    ASSERT_TRUE(WIFSIGNALED(round.status)) << "status " << round.status << "\n" << round.out;
    EXPECT_EQ(WTERMSIG(round.status), sent.signo);
    EXPECT_EQ(round.marker, "written\n");
    const auto report = readWhole(round);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo().name(), sent.name);
    EXPECT_EQ(report->signalInfo().code(), sent.code);
    EXPECT_EQ(report->signalInfo().address(), 0u) << "the sender is pid " << getpid() << ", uid " << getuid();
    const RCCrashReportThreadInfo* crashed = onlyCrashed(*report);
    ASSERT_TRUE(crashed);
    EXPECT_FALSE(crashed->stackFrames().empty());
}

INSTANTIATE_TEST_SUITE_P(Crashes, KillSentTest,
                         testing::Values(Sent{SIGSEGV, "SIGSEGV", "SEGV_NOOP"}, Sent{SIGBUS, "SIGBUS", "BUS_NOOP"},
                                         Sent{SIGFPE, "SIGFPE", "FPE_NOOP"}),
                         [](const testing::TestParamInfo<Sent>& info) { return std::string(info.param.name); });

}  // namespace
