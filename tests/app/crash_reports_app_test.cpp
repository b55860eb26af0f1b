// The built application and the crash reports a previous run left in its Caches folder: at the
// start the crash manager finds them and, with the status the application sets (send without
// asking), approves them without an alert.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crashcore/crash_report.h"
#include "platform/foundation/plist.h"
#include "tests/support/app_run.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

class CrashReportsApp : public testsupport::AppRunTest {};

TEST_F(CrashReportsApp, AStoredReportIsApprovedWithoutAskingAndTheStatusIsKept) {
    if (!testsupport::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    const fs::path home = dir_ / "home";
    const fs::path crashes = home / "Library" / "Caches" / "org.dudir.DodaruVAR";
    fs::create_directories(crashes);
    const fs::path report = crashes / "787000000";
    testsupport::writeFile(report, "rccrash\x01 bytes of a stored report");
    testsupport::writeFile(crashes / "787000000.meta", "meta");
    const fs::path wav = recording("tone", {"3 sine 440 vol 0.5"});

    ASSERT_EQ(runHeadless(home, wav, "wait 1.5; dump started.json"), 0) << testsupport::readFile(log_);

    // Approved in the settings file, no alert on the screen, the status saved as 2.
    auto settings = platform::plistRead(crashes / "RVZCrashManager.plist");
    ASSERT_TRUE(settings) << testsupport::readFile(log_);
    EXPECT_TRUE((*settings)["DodaruVARCrashApprovedReports"][report.string()].asBool());
    EXPECT_TRUE(fs::exists(report));
    Value started = dump("started.json");
    EXPECT_EQ(started["alerts"].size(), 0u) << testsupport::readFile(dir_ / "started.json");
    bool statusFound = false;
    for (const auto& entry : fs::directory_iterator(home / "Library" / "Preferences")) {
        auto defaults = platform::plistRead(entry.path());
        if (defaults && (*defaults)["RVZCrashManagerStatus"].isNumber()) {
            EXPECT_EQ((*defaults)["RVZCrashManagerStatus"].asInteger(), 2);
            statusFound = true;
        }
    }
    EXPECT_TRUE(statusFound);
}

int taskCount(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// True once the process handles SIGSEGV (crash capture is on).
bool catchesSegv(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return mask & (1ull << (SIGSEGV - 1));
    }
    return false;
}

// A crash of the running application (kill -SEGV) leaves one pending report with every thread of
// that moment; the next start stores it for the crash manager and the pending report goes.
TEST_F(CrashReportsApp, KilledApplicationLeavesOneReportThatTheNextStartStores) {
    if (!testsupport::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    const fs::path home = dir_ / "home";
    const fs::path wav = recording("tone", {"2 sine 440 vol 0.5"});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DUDIR_HOME", home.c_str(), 1);
        const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 1);
        dup2(log, 2);
        execl(app_.c_str(), app_.c_str(), "--headless", "--device", "iphone", "--input", wav.c_str(), "--run",
              "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    bool capturing = false;
    for (int i = 0; i < 600 && !(capturing = catchesSegv(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The threads of the moment: counted until two looks a moment apart agree.
    int threads = taskCount(pid);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int again = taskCount(pid);
        if (again == threads) break;
        threads = again;
    }
    kill(pid, SIGSEGV);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(capturing) << testsupport::readFile(log_);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const fs::path captureDir = home / "Library" / "Caches" / "org.dudir.crashcore" / "org.dudir.Dudir";
    const fs::path pending = captureDir / "live_report.rccrash";
    ASSERT_TRUE(fs::exists(pending)) << testsupport::readFile(log_);
    EXPECT_TRUE(fs::is_empty(captureDir / "queued_reports"));
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(captureDir)) ++files;
    EXPECT_EQ(files, 2) << "one pending report beside queued_reports";
    platform::Error error;
    auto report = RCCrashReport::initWithData(testsupport::readFile(pending), &error);
    ASSERT_TRUE(report) << error.description();
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(static_cast<int>(report->threads().size()), threads);

    // The next start: the crash manager stores the report under its Caches folder and approves it.
    ASSERT_EQ(runHeadless(home, wav, "wait 1.5; dump started.json"), 0) << testsupport::readFile(log_);
    EXPECT_FALSE(fs::exists(pending));
    const fs::path crashes = home / "Library" / "Caches" / "org.dudir.DodaruVAR";
    auto settings = platform::plistRead(crashes / "RVZCrashManager.plist");
    ASSERT_TRUE(settings) << testsupport::readFile(log_);
    int stored = 0;
    for (const auto& entry : fs::directory_iterator(crashes)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ++stored;
        EXPECT_EQ(testsupport::readFile(entry.path()).substr(0, 7), "rccrash");
        EXPECT_TRUE((*settings)["DodaruVARCrashApprovedReports"][entry.path().string()].asBool());
    }
    EXPECT_EQ(stored, 1) << testsupport::readFile(log_);
}

}  // namespace
