// The reporter's folders, its pending report, enabling once per process (in child processes: the
// handlers it installs stay for the life of the process) and the Mach mode's exception mask.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "crashcore/crash_reporter.h"
#include "crashcore/process_info.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/log.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Points DUDIR_HOME at a temporary home before each test body, so the reporters made there keep
// their folders out of the user's real home. It has to be set before a reporter works out its
// paths.
class ReporterFacadeTest : public testing::Test {
  protected:
    void SetUp() override {
        home_ = testsupport::tempDir() / "home";
        fs::create_directories(home_);
        setenv("DUDIR_HOME", home_.c_str(), 1);
    }
    fs::path home_;
};

// Build and version are fixed; the identifier varies because it names the crash folder, which
// keeps the tests' reports apart.
RCCrashReporter makeReporter(const std::string& identifier) {
    return RCCrashReporter(identifier, "12", std::string("1.2"), RCCrashReporterConfig());
}

// Walks one report through absent, present, loaded and purged, without ever enabling capture. The
// state is just the file at crashReportPath(), so a plain write is enough to make a report
// pending.
TEST_F(ReporterFacadeTest, PendingReportCycle) {
    RCCrashReporter reporter = makeReporter("org.dudir.pending");
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    platform::Error error;
    EXPECT_FALSE(reporter.loadPendingCrashReportData(&error));
    EXPECT_EQ(error.code, RCCrashErrorOperatingSystem);
    EXPECT_NE(error.userInfo["NSUnderlyingError"].text().find("No such file"), std::string::npos);

    // Capture is not enabled in this test, so the test makes the folder itself before writing into
    // it.
    fs::create_directories(reporter.crashReportDirectory());
    // The explicit length keeps the bytes after the embedded zero. Built from the literal alone,
    // the string would end after 13 characters, and the size check of 24 would not show that zeros
    // survive loading.
    testsupport::writeFile(reporter.crashReportPath(), std::string("rccrash\x01 body\0 with a zero", 24));
    EXPECT_TRUE(reporter.hasPendingCrashReport());
    EXPECT_EQ(reporter.loadPendingCrashReportData()->size(), 24u);
    EXPECT_TRUE(reporter.purgePendingCrashReport());
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    // Purging with nothing left is a failure, not a silent success.
    EXPECT_FALSE(reporter.purgePendingCrashReport(&error));
}

// What someone else left at the pending report's path is never read through: a link to a real
// report, a folder, a pipe (which must not hold the start), a file larger than any report.
TEST_F(ReporterFacadeTest, OnlyARegularFileOfAReportsSizeIsReadAsThePendingReport) {
    RCCrashReporter reporter = makeReporter("org.dudir.hostile");
    fs::create_directories(reporter.crashReportDirectory());
    const fs::path pending = reporter.crashReportPath();
    const fs::path elsewhere = home_ / "elsewhere.rccrash";
    testsupport::writeFile(elsewhere, "rccrash\x01 someone else's file");
    // Each row puts one obstacle at the report's path. The text in `said` is part of the system's
    // error message, so a load that fails for some other reason does not pass.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* said;  // in the underlying error
        bool pending;      // a regular file: a pending report, left to its reader to refuse
    } cases[] = {
        {"a link to a report", [&] { fs::create_symlink(elsewhere, pending); }, "symbolic links", false},
        {"a folder", [&] { fs::create_directory(pending); }, "Is a directory", false},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(pending.c_str(), 0600), 0); }, "Invalid argument", false},
        {"a file larger than any report",
         [&] {
             testsupport::writeFile(pending, "rccrash");
             // One byte over the limit is the smallest size that must be refused. Resizing extends
             // the file without the test having to write that much data.
             fs::resize_file(pending, RCCrashReporter::kMaxPendingReportBytes + 1);
         },
         "File too large", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Clears the previous row's obstacle. remove_all deletes a link itself and not its target,
        // so `elsewhere` survives for the last check.
        fs::remove_all(pending, ec);
        c.make();
        platform::Error error;
        EXPECT_FALSE(reporter.loadPendingCrashReportData(&error));
        EXPECT_NE(error.userInfo["NSUnderlyingError"].text().find(c.said), std::string::npos)
            << error.userInfo["NSUnderlyingError"].text();
        // Being pending and being loadable are separate answers: the oversized regular file counts
        // as pending although loading it has just failed.
        EXPECT_EQ(reporter.hasPendingCrashReport(), c.pending);
        // symlink_status looks at the link itself; following it would test the target instead.
        EXPECT_TRUE(fs::exists(fs::symlink_status(pending)));  // left as it is
    }
    EXPECT_EQ(testsupport::readFile(elsewhere), "rccrash\x01 someone else's file");
}

// A link in place of the crash folders (Caches, org.dudir.crashcore, the application's folder) is
// never gone through: enabling fails without making a folder or a file where it points, and a report
// there is neither found, read nor deleted. A live report's temporary folder that is a link is not
// used either.
TEST_F(ReporterFacadeTest, ALinkInPlaceOfTheCrashFoldersIsNeverGoneThrough) {
    // In this style the child runs the binary again and repeats this test up to the death
    // statement, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RCCrashReporter reporter = makeReporter("org.dudir.linked");
    const fs::path caches = home_ / "Library" / "Caches", dir = reporter.crashReportDirectory();
    for (const fs::path& place : {caches, caches / "org.dudir.crashcore", dir, home_ / "tmp"}) {
        SCOPED_TRACE(place.string());
        // The tmp folder matters only to live reports, so that round checks generateLiveReport and
        // the other three check the pending report and enabling.
        const bool temporary = place.filename() == "tmp";
        const fs::path outside = testsupport::tempDir();
        // Puts a report where a path followed through the link would arrive. With the link at
        // Caches, the relative part is org.dudir.crashcore/org.dudir.linked; with the link at the
        // application's folder itself it is just ".".
        testsupport::writeFile(outside / dir.lexically_relative(place) / "live_report.rccrash",
                               "rccrash\x01 someone else's file");
        // Both trees go, so the link from the round before cannot affect this one; then real
        // folders are made down to the link's parent.
        fs::remove_all(home_ / "Library");
        fs::remove_all(home_ / "tmp");
        fs::create_directories(place.parent_path());
        fs::create_symlink(outside, place);
        // Taken after the planting and before any reporter call, so the comparison at the end of
        // the round shows only what the reporter changed.
        const std::string before = testsupport::folderState(outside);
        platform::Error error;
        if (temporary) {
            EXPECT_FALSE(reporter.generateLiveReport(&error));
        } else {
            EXPECT_FALSE(reporter.hasPendingCrashReport());
            EXPECT_FALSE(reporter.loadPendingCrashReportData(&error));
            EXPECT_FALSE(reporter.purgePendingCrashReport(&error));
            // The exit code is turned round: 0 means that enabling was refused. It runs in a child
            // because a wrongly successful enable would leave its handlers in the test process.
            EXPECT_EXIT(_exit(makeReporter("org.dudir.linked").enableCrashReporter(nullptr) ? 1 : 0),
                        testing::ExitedWithCode(0), "");
        }
        EXPECT_EQ(testsupport::folderState(outside), before);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(place)));
    }
}

// Everything checked in one child: the first enable takes the folders and handlers, a second one
// (another reporter) is refused and changes no handler, and callbacks can no longer change.
int enableTwice(const fs::path& home) {
    // This runs in a child process, where a failed gtest expectation would not reach the parent.
    // Failures are therefore printed to stderr and counted, and the count becomes the exit code,
    // with 0 for success.
    int failures = 0;
    auto check = [&failures](bool ok, const char* what) {
        if (!ok) {
            fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    // With this mask a plain mkdir of 0755 would give 0700, so the mode checks below fail unless
    // the reporter sets the mode itself.
    umask(077);  // the folders are 0755 whatever the umask
    RCCrashReporter first = makeReporter("org.dudir/with/slashes");
    platform::Error error;
    check(first.enableCrashReporter(&error), "first enable");
    const fs::path dir = home / "Library/Caches/org.dudir.crashcore/org.dudir_with_slashes";
    check(first.crashReportDirectory() == dir, "folder name with '_' for '/'");
    check(first.crashReportPath() == dir / "live_report.rccrash", "report path");
    struct stat st {};
    check(stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777) == 0755, "folder mode 0755");
    check(stat((dir / "queued_reports").c_str(), &st) == 0 && (st.st_mode & 0777) == 0755,
          "queued_reports 0755");
    check(fs::is_empty(dir / "queued_reports"), "queued_reports empty");
    check(platform::getUncaughtExceptionHandler() == rccrash_uncaught_exception_handler, "exception hook");

    struct sigaction before[6];
    for (int i = 0; i < 6; ++i) {
        sigaction(RCCRASH_CRASH_SIGNALS[i], nullptr, &before[i]);
        check(before[i].sa_flags & SA_SIGINFO, "crash signal handled");
        // Without the alternate stack, a handler for a stack overflow would have no room to run
        // on.
        check(before[i].sa_flags & SA_ONSTACK, "crash signal on the alternate stack");
    }
    signal(SIGSEGV, SIG_IGN);  // a change the second enable must not undo
    RCCrashReporter second = makeReporter("org.dudir.second");
    platform::Error refused;
    check(!second.enableCrashReporter(&refused), "second enable refused");
    check(refused.domain == RCCrashReporterErrorDomain && refused.code == RCCrashErrorAlreadyEnabled,
          "code 3");
    check(refused.text == "A RCCrashReporter instance has already been enabled", "text");
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    // SIG_IGN serves as a marker: had the second enable installed its handlers, this signal would
    // no longer be ignored.
    check(after.sa_handler == SIG_IGN, "second enable installed nothing");
    check(!fs::exists(home / "Library/Caches/org.dudir.crashcore/org.dudir.second"),
          "no folder for the second");

    RCCrashReporterCallbacks callbacks;
    bool threw = false;
    try {
        first.setCrashCallbacks(&callbacks);
    } catch (const platform::Exception& e) {
        threw = e.name() == "RCCrashReporterException";
    }
    check(threw, "callbacks after enabling raise");
    return failures;
}

// The child goes through SetUp as well, so `home` and DUDIR_HOME name the same folder there. Any
// nonzero count from enableTwice fails the test.
TEST_F(ReporterFacadeTest, EnablesOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path home = home_;
    EXPECT_EXIT(_exit(enableTwice(home)), testing::ExitedWithCode(0), "");
}

TEST_F(ReporterFacadeTest, CallbacksOfAnotherVersionStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RCCrashReporter reporter = makeReporter("org.dudir.version");
    RCCrashReporterCallbacks callbacks;
    callbacks.version = 1;
    // The pattern must appear on the child's stderr, so a death for another reason does not pass.
    EXPECT_DEATH(reporter.setCrashCallbacks(&callbacks), "callbacks->version == 0");
}

// A bundle without a version: reports say "" for it.
TEST_F(ReporterFacadeTest, BundleWithoutVersionReportsAnEmptyVersion) {
    const fs::path bundle = testsupport::tempDir() / "Plain.app";
    fs::create_directories(bundle);
    testsupport::writeFile(bundle / "Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>org.dudir.plain</string></dict></plist>\n");
    // The braces matter: with parentheses this line would declare a function named reporter
    // instead of making an object.
    RCCrashReporter reporter{platform::Bundle(bundle), RCCrashReporterConfig()};
    platform::Error error;
    auto bytes = reporter.generateLiveReport(&error);
    ASSERT_TRUE(bytes) << error.description();
    auto report = RCCrashReport::initWithData(*bytes, &error);
    ASSERT_TRUE(report) << error.description();
    EXPECT_EQ(report->applicationInfo().applicationIdentifier(), "org.dudir.plain");
    EXPECT_EQ(report->applicationInfo().applicationVersion(), "");
}

// A bundle without an identifier (no key, or an empty one): the reporter takes the process name,
// says so, and reports and folders carry that name.
TEST_F(ReporterFacadeTest, BundleWithoutIdentifierUsesTheProcessNameWithAWarning) {
    // The kernel ends comm with a newline, which has to go before the name can match a folder or
    // an identifier.
    std::string processName = testsupport::readFile("/proc/self/comm");
    while (!processName.empty() && processName.back() == '\n') processName.pop_back();
    ASSERT_FALSE(processName.empty());
    const char* const dictionaries[] = {
        "<key>CFBundleVersion</key><string>12</string>",
        "<key>CFBundleIdentifier</key><string></string><key>CFBundleVersion</key><string>12</string>",
    };
    for (const char* dictionary : dictionaries) {
        SCOPED_TRACE(dictionary);
        const fs::path bundle = testsupport::tempDir() / "Nameless.app";
        fs::create_directories(bundle);
        testsupport::writeFile(bundle / "Info.plist",
                               std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>") +
                                   dictionary + "</dict></plist>\n");
        // The capture must exist before the reporter, because the warning is expected from the
        // constructor.
        platform::LogCapture log;
        RCCrashReporter reporter{platform::Bundle(bundle), RCCrashReporterConfig()};
        // Exactly one warning is wanted, so both a missing and a repeated one fail.
        EXPECT_EQ(log.count("[RCCrashReporter] Warning -- bundle identifier, using process name " + processName), 1u)
            << testing::PrintToString(log.lines());
        EXPECT_EQ(reporter.crashReportDirectory().filename(), processName);
        platform::Error error;
        auto bytes = reporter.generateLiveReport(&error);
        ASSERT_TRUE(bytes) << error.description();
        auto report = RCCrashReport::initWithData(*bytes, &error);
        ASSERT_TRUE(report) << error.description();
        EXPECT_EQ(report->applicationInfo().applicationIdentifier(), processName);
        EXPECT_EQ(report->applicationInfo().applicationVersion(), "12");
    }
}

// 4206 is 110 + 4096, so one more bit is set from major release 13 on. The Linux release, with
// major 6, stays at 110.
TEST(ReporterMachMaskTest, GuardExceptionsFromDarwin13On) {
    struct Row {
        const char* release;
        uint32_t mask;
    } rows[] = {{"12.5.0", 110}, {"13.0.0", 4206}, {"21.6.0", 4206}, {"6.1.0-18-amd64", 110}};
    for (const auto& row : rows) {
        auto host = RCCrashHostInfo::initWithRelease(row.release);
        EXPECT_EQ(RCCrashReporter::machExceptionMask(host.get()), row.mask) << row.release;
    }
    // Without host information the smaller mask is used.
    EXPECT_EQ(RCCrashReporter::machExceptionMask(nullptr), 110u);
}

}  // namespace
