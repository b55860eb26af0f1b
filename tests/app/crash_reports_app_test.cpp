// The built application and the crash reports a previous run left in its Caches folder: at the
// start the crash manager finds them and, with the status the application sets (send without
// asking), approves them without an alert.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
