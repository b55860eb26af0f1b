// The crash path in a process of its own: a helper crashes and writes its report from its signal
// handler while another thread allocates, or while a thread holds the loader's lock; and a helper
// that stands still is compared with eu-stack's view of the same thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "crashcore/crash_report.h"
#include "helper_child.h"
#include "platform/dispatch/dispatch_queue.h"
#include "report_checks.h"
#include "tests/support/test_support.h"

namespace {

struct HelperRun {
    int status = 0;
    std::string out;
};

// Runs the helper to its end (a guard kills a helper that hangs).
HelperRun runHelper(const std::vector<std::string>& args) {
    crashtest::HelperChild child(CRASH_HELPER_PATH, args);
    child.finish();
    return {child.status, child.out};
}

std::shared_ptr<RCCrashReport> readReport(const std::filesystem::path& path) {
    const std::string bytes = testsupport::readFile(path);
    platform::Error error;
    auto report = RCCrashReport::initWithData(bytes, &error);
    EXPECT_TRUE(report) << error.description();
    std::string text;
    bool skipped;
    EXPECT_TRUE(crashtest::protocDecodes(bytes, &text, &skipped));
    return report;
}

// The writer's deepest use of the alternate signal stack leaves a wide margin on the platform
// threads' stacks.
void expectStackMargin(const std::filesystem::path& report) {
    const std::string used = testsupport::readFile(report.string() + ".stack");
    ASSERT_FALSE(used.empty());
    const size_t bytes = std::stoul(used);
    testing::Test::RecordProperty("alt_stack_bytes_used", static_cast<int>(bytes));
    EXPECT_LT(bytes, platform::kAltSignalStackSize / 2) << bytes << " bytes of the alternate stack used";
}

TEST(CrashPathTest, NoAllocationWhileTheReportIsWritten) {
    const auto report = testsupport::tempDir() / "report.rccrash";
    const HelperRun run = runHelper({"malloc-guard", report.string()});
    if (run.out.rfind("skip", 0) == 0)
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::SanitizerBuild) << run.out;
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    EXPECT_FALSE(std::filesystem::exists(report.string() + ".malloc"))
        << testsupport::readFile(report.string() + ".malloc");
    auto decoded = readReport(report);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(decoded->signalInfo().code(), "SEGV_MAPERR");
    EXPECT_EQ(decoded->signalInfo().address(), 16u);
    EXPECT_EQ(decoded->threads().size(), 2u);
    expectStackMargin(report);
}

TEST(CrashPathTest, ReportIsWrittenWhileAnotherThreadHoldsTheLoaderLock) {
    const auto report = testsupport::tempDir() / "report.rccrash";
    const HelperRun run = runHelper({"loader-held", report.string(), BLOCKING_PLUGIN_PATH});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    auto decoded = readReport(report);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->threads().size(), 2u);
    // The library being opened was loaded behind the image list's back: found through the
    // loader's own list, named and with its build id.
    const auto plugin = std::filesystem::path(BLOCKING_PLUGIN_PATH).filename().string();
    bool found = false;
    for (const auto& image : decoded->images()) {
        if (image.imageName().find(plugin) == std::string::npos) continue;
        found = true;
        EXPECT_TRUE(image.hasImageUUID());
        EXPECT_GT(image.imageSize(), 0u);
    }
    EXPECT_TRUE(found) << plugin;
    expectStackMargin(report);
}

struct EuFrame {
    uint64_t pc;
    std::string name;
};

// eu-stack's frames of one thread.
std::vector<EuFrame> euStackThread(pid_t pid, int tid, std::string* raw) {
    testsupport::runCommand("eu-stack -p " + std::to_string(pid) + " 2>&1", raw);
    std::vector<EuFrame> frames;
    std::istringstream in(*raw);
    std::string line;
    bool inThread = false;
    while (std::getline(in, line)) {
        if (line.rfind("TID ", 0) == 0) {
            inThread = line == "TID " + std::to_string(tid) + ":";
            continue;
        }
        if (!inThread || line.empty() || line[0] != '#') continue;
        std::istringstream fields(line);
        std::string index, pc, name;
        fields >> index >> pc >> name;
        frames.push_back({std::stoull(pc, nullptr, 16), name});
    }
    return frames;
}

// For a thread standing in frame-pointer code, our walk's return addresses are eu-stack's.
TEST(CrashPathTest, FramePointerWalkMatchesEuStack) {
    DUDIR_NEED_PROGRAMS("eu-stack");
    const auto report = testsupport::tempDir() / "report.rccrash";
    crashtest::HelperChild child(CRASH_HELPER_PATH, {"park", report.string()}, true);
    const std::string line = child.readLine();
    std::vector<EuFrame> eu;
    std::string raw;
    if (!line.empty()) eu = euStackThread(child.pid(), std::stoi(line), &raw);
    child.finish();  // the end of its stdin ends the helper
    ASSERT_FALSE(line.empty()) << "the helper did not report its thread";
    if (eu.empty() && raw.find("ptrace") != std::string::npos)
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoPtrace) << raw;
    ASSERT_GE(eu.size(), 6u) << raw;

    auto decoded = readReport(report);
    ASSERT_TRUE(decoded);
    const RCCrashReportThreadInfo* ours = nullptr;
    for (const auto& t : decoded->threads()) {
        if (!t.stackFrames().empty() && t.stackFrames()[0].symbolInfo() &&
            t.stackFrames()[0].symbolInfo()->symbolName() == "crashtest_park")
            ours = &t;
    }
    ASSERT_TRUE(ours);
    ASSERT_GE(ours->stackFrames().size(), 6u);
    // Both stopped the spinning thread in crashtest_park (at whatever instruction of its loop);
    // above it, the return addresses into level3, level2, level1, the thread entry and the C
    // library's thread start are the same numbers.
    EXPECT_EQ(eu[0].name, "crashtest_park") << raw;
    for (size_t i = 1; i <= 5; ++i)
        EXPECT_EQ(ours->stackFrames()[i].instructionPointer(), eu[i].pc) << "frame " << i << "\n" << raw;
}

}  // namespace
