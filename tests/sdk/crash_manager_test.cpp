// The crash manager: its start-up (status, one-time capture set-up, the debugger rule), the
// life-cycle markers, the store of pending reports and consent. Capture itself is driven through a
// reporter that keeps its pending report in a file, written here with the report writer of the
// crash tests.
#include "sdk/crash/crash_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <map>

#include "platform/foundation/exception.h"
#include "platform/foundation/files.h"
#include "platform/runloop/application_state.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/device.h"
#include "platform/ui/image.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "sdk/core/sdk_manager.h"
#include "sdk_test_support.h"
#include "tests/crashcore/pb_writer.h"

namespace sdktest {
namespace {

using namespace sdk;
using crashtest::Pb;
using platform::MainLoop;
using platform::NotificationCenter;

constexpr double kNow = 787000000.0;  // seconds since 2001: the crash file's name
const std::string kName = "787000000";

// A report of the previous run: with or without its UUID, process start time and exception.
std::string reportBytes(bool uuid = true, bool startTime = true, bool exception = true) {
    Pb report;
    Pb info;
    info.varint(1, 0);
    if (uuid) info.bytes(2, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
    report.message(9, info);
    report.message(1, Pb().varint(1, 3).bytes(2, "6.1.0-18-amd64").varint(3, 6).varint(4, 1765540000).bytes(5, "#1 SMP"));
    report.message(2, Pb().bytes(1, "org.example.tuner").bytes(2, "57").bytes(3, "2.1"));
    Pb process;
    process.bytes(1, "Dudir").varint(2, 4242).varint(5, 17).varint(6, 1);
    if (startTime) process.varint(7, 1765539000);
    report.message(7, process);
    report.message(3, Pb().varint(1, 0).varint(3, 1).message(2, Pb().varint(3, 0x1000)));
    report.message(4, Pb().varint(1, 0x555500000000ull).varint(2, 0x3000).bytes(3, "/opt/Dudir.app/Dudir"));
    if (exception) report.message(5, Pb().bytes(1, "std::runtime_error").bytes(2, "boom"));
    report.message(6, Pb().bytes(1, "SIGABRT").bytes(2, "#0").varint(3, 0));
    return crashtest::withHeader(report.str());
}

// What the reporter was asked, shared by every reporter the manager makes in one test.
struct ReporterLog {
    int made = 0;
    int enabled = 0;
    int purged = 0;
    RVZCrashReporterConfig config;
    RVZReporterCallbacks callbacks;  // the reporter's own copy
    bool enableSucceeds = true;
    bool installsUncaughtHandler = true;
};

void reporterUncaughtHandler(const platform::Exception&) {}

class FileReporter : public RVZCrashReporting {
  public:
    FileReporter(fs::path pending, ReporterLog* log) : pending_(std::move(pending)), log_(log) {}
    bool hasPendingCrashReport() override { return fs::exists(pending_); }
    std::optional<std::filesystem::path> pendingCrashReportPath() const override { return pending_; }
    std::optional<std::string> loadPendingCrashReportData(platform::Error* error) override {
        return platform::readWholeFile(pending_, error);
    }
    bool purgePendingCrashReport(platform::Error*) override {
        ++log_->purged;
        return fs::remove(pending_);
    }
    void setCrashCallbacks(const RVZReporterCallbacks* callbacks) override { log_->callbacks = *callbacks; }
    bool enableCrashReporter(platform::Error* error) override {
        ++log_->enabled;
        if (log_->installsUncaughtHandler) platform::setUncaughtExceptionHandler(reporterUncaughtHandler);
        if (!log_->enableSucceeds && error) *error = platform::Error("RCCrashReporterErrorDomain", 1, "no signals");
        return log_->enableSucceeds;
    }

  private:
    fs::path pending_;
    ReporterLog* log_;
};

// Counts what the consent flow and the app-kill decision hand on.
class TestCrashManager : public RVZCrashManager {
  public:
    using RVZCrashManager::RVZCrashManager;
    void sendNextCrashReport() override { ++sends; }
    void createCrashReportForAppKill() override { ++appKillReports; }
    int sends = 0;
    int appKillReports = 0;
};

class TestDelegate : public ROVOvudarIveridoDelegate, public RVZCrashManagerDelegate {
  public:
    std::optional<bool> considerAppKill;
    std::optional<std::optional<std::string>> applicationLog;
    std::optional<std::shared_ptr<RVZCrashAttachment>> attachment;
    int willShow = 0, willCancel = 0, willSendAlways = 0;

    std::optional<bool> considerAppNotTerminatedCleanlyReportForCrashManager(RVZCrashManager&) override {
        return considerAppKill;
    }
    std::optional<std::optional<std::string>> applicationLogForCrashManager(RVZCrashManager&) override {
        return applicationLog;
    }
    std::optional<std::shared_ptr<RVZCrashAttachment>> attachmentForCrashManager(RVZCrashManager&) override {
        return attachment;
    }
    void crashManagerWillShowSubmitCrashReportAlert(RVZCrashManager&) override { ++willShow; }
    void crashManagerWillCancelSendingCrashReport(RVZCrashManager&) override { ++willCancel; }
    void crashManagerWillSendCrashReportsAlways(RVZCrashManager&) override { ++willSendAlways; }
};

class CrashManagerTest : public SdkTest {
  protected:
    void SetUp() override {
        SdkTest::SetUp();
        // The library's real texts, in the test bundle's resource bundle.
        addResource("DodaruVARResources.bundle/en.lproj/DodaruVAR.strings",
                    testsupport::readFile(testsupport::sourceDir() / "sdk/core/resources/en.lproj/DodaruVAR.strings"));
        RVZCrashManager::resetProcessStateForTesting();
        RVZCrashManager::setNowForTesting([] { return kNow; });
        RVZCrashManager::setDebuggerAttachedForTesting(false);
        pending_ = testsupport::tempDir() / "live_report.rccrash";
        rvz_setCrashReporterMaker([this](const RVZCrashReporterConfig& config) {
            ++log_.made;
            log_.config = config;
            return std::make_unique<FileReporter>(pending_, &log_);
        });
        previousTerminate_ = std::get_terminate();
        platform::setUncaughtExceptionHandler(nullptr);
        platform::setApplicationStateProvider(nullptr);
        sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelVerbose);
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto& line : capture_->lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
        managers_.clear();
        // The manager never removes its C++ exception handler; the tests do, so each starts clean.
        while (std::get_terminate() == &rvz_cxxTerminateHandler)
            RVZCrashUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(rvz_uncaughtCXXExceptionHandler);
        std::set_terminate(previousTerminate_);
        platform::setUncaughtExceptionHandler(nullptr);
        rvz_setCrashReporterMaker(nullptr);
        rvz_setPendingTelemetryBufferHook(nullptr);
        rvz_setTelemetryFilePathProvider(nullptr);
        RVZCrashManager::setNowForTesting(nullptr);
        RVZCrashManager::setDebuggerAttachedForTesting(std::nullopt);
        RVZCrashManager::resetProcessStateForTesting();
        platform::setApplicationStateProvider(nullptr);
        SdkTest::TearDown();
    }

    TestCrashManager& makeManager(long environment = RVZDistributionEnvironmentOther) {
        managers_.push_back(std::make_shared<TestCrashManager>(std::string("app"), environment, nullptr));
        return *managers_.back();
    }

    void writePendingReport(const std::string& bytes = reportBytes()) { testsupport::writeFile(pending_, bytes); }

    static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }

    static OptString keychainValue(const std::string& account) {
        return RVZKeychainUtils::getPasswordForUsername(account, rvz_keychainServiceName());
    }

    // Runs the main loop (virtual clock) for the delayed processing step.
    void runDelayed() { MainLoop::main().runForSeconds(0.6); }

    void useVirtualClock() { MainLoop::main().setClock(std::make_shared<platform::VirtualClock>(0)); }

    fs::path pending_;
    ReporterLog log_;
    std::vector<std::shared_ptr<TestCrashManager>> managers_;
    std::terminate_handler previousTerminate_ = nullptr;
};

const char* const kObserved[] = {platform::kDidBecomeActiveNotification, kRVZSdkNetworkDidBecomeReachable,
                                 platform::kWillTerminateNotification, platform::kDidEnterBackgroundNotification,
                                 platform::kWillEnterForegroundNotification, kRVZDidReceiveMemoryWarningNotification};

// ---------------------------------------------------------------------------------------------
// Status

TEST_F(CrashManagerTest, StatusComesFromTheDefaultsAndTheLegacyKeyIsMigratedOnce) {
    struct Case {
        std::optional<long> stored;
        std::optional<bool> legacy;
        unsigned expected;
        bool legacyLeft;
    } cases[] = {
        {std::nullopt, std::nullopt, 1, false},
        {std::nullopt, true, 2, false},
        {std::nullopt, false, 1, true},
        {0, std::nullopt, 0, false},
        {2, true, 2, true},  // a stored status wins; the legacy key is not read
    };
    for (const auto& c : cases) {
        defaults().removeObject(kRVZCrashManagerStatus);
        defaults().removeObject(kRVZCrashAutomaticallySendReports);
        if (c.stored) defaults().setInteger(kRVZCrashManagerStatus, *c.stored);
        if (c.legacy) defaults().setBool(kRVZCrashAutomaticallySendReports, *c.legacy);
        RVZCrashManager manager(std::string("app"), RVZDistributionEnvironmentOther, nullptr);
        EXPECT_EQ(manager.crashManagerStatus(), c.expected);
        EXPECT_EQ(defaults().integerForKey(kRVZCrashManagerStatus), c.expected);
        EXPECT_EQ(defaults().hasStoredValue(kRVZCrashAutomaticallySendReports), c.legacyLeft);
    }
    RVZCrashManager manager(std::string("app"), RVZDistributionEnvironmentOther, nullptr);
    manager.setCrashManagerStatus(RVZCrashManagerStatusAutoSend);
    platform::UserDefaults reread(defaults().file());
    EXPECT_EQ(reread.integerForKey(kRVZCrashManagerStatus), 2);
}

TEST_F(CrashManagerTest, WithoutTheResourceBundleAWarningSaysReportsGoAutomatically) {
    fs::remove_all(bundle_ / "DodaruVARResources.bundle");
    makeManager();
    EXPECT_TRUE(logged("WARNING: DodaruVARResources.bundle is missing, will send reports automatically!"));
}

TEST_F(CrashManagerTest, AKillRightAfterTheStartLosesNothingWritten) {
    // The helper starts a manager with the app-kill markers on, sets the status and a keychain
    // value, and is killed at once: no exit handler, no flush.
    int status = testsupport::runCommand("ulimit -c 0; '" + std::string(CRASH_HELPER_PATH) + "' kill-after-start");
    ASSERT_EQ(status, 128 + SIGKILL);
    platform::UserDefaults reread(defaults().file());
    EXPECT_EQ(reread.integerForKey(kRVZCrashManagerStatus), 2);
    EXPECT_TRUE(reread.hasStoredValue(kRVZAppWentIntoBackgroundSafely));
    EXPECT_FALSE(reread.boolForKey(kRVZAppWentIntoBackgroundSafely));
    EXPECT_EQ(reread.stringForKey(kRVZAppVersion), "57");
    EXPECT_EQ(keychainValue("crash.kill"), "kept");
}

TEST_F(CrashManagerTest, TestCrashCrashesOutsideStoreBuildsOnly) {
    std::string out;
    EXPECT_EQ(testsupport::runCommand("ulimit -c 0; '" + std::string(CRASH_HELPER_PATH) + "' test-crash", &out),
#if defined(__aarch64__)
              128 + SIGTRAP);
#else
              128 + SIGILL);
#endif
    EXPECT_EQ(out, "");
    EXPECT_EQ(testsupport::runCommand("'" + std::string(CRASH_HELPER_PATH) + "' test-crash-store-build", &out), 0);
    EXPECT_EQ(out, "returned\n");
}

TEST_F(CrashManagerTest, ANewServerURLGetsANewClient) {
    auto client = std::make_shared<RVZRedodoVizClient>(kRVZSdkDefaultServerURL);
    RVZCrashManager manager(std::string("app"), RVZDistributionEnvironmentOther, client);
    manager.setServerURL(std::string(kRVZSdkDefaultServerURL));
    EXPECT_EQ(manager.redodoVizClient(), client);
    manager.setServerURL(std::string("http://127.0.0.1:9/"));
    ASSERT_NE(manager.redodoVizClient(), client);
    EXPECT_EQ(manager.redodoVizClient()->baseURL(), "http://127.0.0.1:9/");
    EXPECT_EQ(manager.serverURL(), "http://127.0.0.1:9/");
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(CrashManagerTest, StatusZeroStartsNothing) {
    defaults().setInteger(kRVZCrashManagerStatus, 0);
    writePendingReport();
    std::size_t before = NotificationCenter::defaultCenter().observerCount(platform::kDidBecomeActiveNotification);
    auto& manager = makeManager();
    manager.startManager();
    EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(platform::kDidBecomeActiveNotification), before);
    EXPECT_EQ(log_.made, 0);
    EXPECT_TRUE(fs::exists(pending_));
    EXPECT_FALSE(fs::exists(manager.crashesDir() / kName));
    EXPECT_EQ(std::get_terminate(), previousTerminate_);
}

TEST_F(CrashManagerTest, StartConvertsThePendingReportAndEnablesCaptureOnce) {
    writePendingReport();
    const std::string bytes = reportBytes();
    auto& manager = makeManager();
    manager.startManager();

    EXPECT_EQ(log_.made, 1);
    EXPECT_EQ(log_.enabled, 1);
    EXPECT_EQ(log_.config.signalHandlerType, RVZCrashSignalHandlerTypeBSD);
    EXPECT_EQ(log_.config.symbolicationStrategy, RVZCrashSymbolicationStrategyNone);
    EXPECT_EQ(log_.callbacks.handleSignal, &rvz_crashTimeCallback);
    EXPECT_TRUE(manager.isSetUp());
    EXPECT_EQ(manager.exceptionHandler(), &reporterUncaughtHandler);
    EXPECT_TRUE(logged("INFO: Exception handler successfully initialized."));
    EXPECT_EQ(std::get_terminate(), &rvz_cxxTerminateHandler);

    // The report, byte for byte, under the conversion time's name, and its meta data.
    EXPECT_EQ(testsupport::readFile(manager.crashesDir() / kName), bytes);
    std::string meta = testsupport::readFile(manager.crashesDir() / (kName + ".meta"));
    EXPECT_EQ(meta.rfind("bplist00", 0), 0u);
    auto metaValue = platform::plistFromBytes(meta);
    ASSERT_TRUE(metaValue);
    EXPECT_EQ((*metaValue)[kRVZCrashMetaApplicationLog].asString(), "");
    for (const char* word : {kRVZCrashMetaUserName, kRVZCrashMetaUserEmail, kRVZCrashMetaUserID})
        EXPECT_EQ(keychainValue(kName + "." + word), std::string()) << word;
    EXPECT_FALSE(fs::exists(pending_));
    EXPECT_EQ(log_.purged, 1);
    EXPECT_FALSE(fs::exists(manager.analyzerInProgressFile()));

    EXPECT_TRUE(manager.didCrashInLastSession());
    EXPECT_EQ(manager.lastCrashFilename(), kName);
    auto details = manager.lastSessionCrashDetails();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->incidentIdentifier(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(details->reporterKey(), rvz_anonymousInstallId(false));
    EXPECT_EQ(details->signal(), "SIGABRT");
    EXPECT_EQ(details->exceptionName(), "std::runtime_error");
    EXPECT_EQ(details->exceptionReason(), "boom");
    EXPECT_EQ(details->appStartTime(), 1765539000.0);
    EXPECT_EQ(details->crashTime(), 1765540000.0);
    EXPECT_EQ(details->osVersion(), "6.1.0-18-amd64");
    EXPECT_EQ(details->osBuild(), "#1 SMP");
    EXPECT_EQ(details->appVersion(), "2.1");
    EXPECT_EQ(details->appBuild(), "57");
    EXPECT_EQ(details->appProcessIdentifier(), 4242u);
    EXPECT_FALSE(details->isAppKill());
    EXPECT_EQ(manager.timeIntervalCrashInLastSessionOccurred(), 1000.0);

    // A second start, and a second manager in the same process, set up nothing again and observe
    // each notification once.
    std::vector<std::size_t> counts;
    for (const char* name : kObserved) counts.push_back(NotificationCenter::defaultCenter().observerCount(name));
    manager.startManager();
    for (std::size_t i = 0; i < counts.size(); ++i)
        EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(kObserved[i]), counts[i]) << kObserved[i];
    auto& second = makeManager();
    second.startManager();
    EXPECT_EQ(log_.made, 1);
    EXPECT_EQ(log_.enabled, 1);
    EXPECT_FALSE(second.isSetUp());
}

TEST_F(CrashManagerTest, ReporterConfigurationFollowsTheSwitches) {
    auto& manager = makeManager();
    manager.setEnableMachExceptionHandler(true);
    manager.setEnableOnDeviceSymbolication(true);
    manager.startManager();
    EXPECT_EQ(log_.config.signalHandlerType, RVZCrashSignalHandlerTypeMach);
    EXPECT_EQ(log_.config.symbolicationStrategy, RVZCrashSymbolicationStrategyAll);
}

TEST_F(CrashManagerTest, FailuresToEnableAreLoggedAndTheRestOfTheSetUpRuns) {
    log_.enableSucceeds = false;
    log_.installsUncaughtHandler = false;
    auto& manager = makeManager();
    manager.startManager();
    EXPECT_TRUE(logged("ERROR: Could not enable crash reporter: no signals"));
    EXPECT_TRUE(logged("ERROR: Exception handler could not be set. Make sure there is no other exception handler set up!"));
    EXPECT_EQ(manager.exceptionHandler(), nullptr);
    EXPECT_EQ(std::get_terminate(), &rvz_cxxTerminateHandler);
    EXPECT_TRUE(manager.isSetUp());
}

TEST_F(CrashManagerTest, WithoutCrashCaptureBuiltInTheStartSaysSoAndGoesOn) {
    rvz_setCrashReporterMaker(nullptr);
    writePendingReport();
    auto& manager = makeManager();
    manager.startManager();
    EXPECT_TRUE(logged("ERROR: Could not enable crash reporter: this program has no crash capture built in"));
    EXPECT_TRUE(manager.isSetUp());
    EXPECT_TRUE(manager.isStarted());
}

TEST_F(CrashManagerTest, DebuggerRule) {
    struct Case {
        long environment;
        bool enabled;
    } cases[] = {{RVZDistributionEnvironmentOther, false}, {RVZDistributionEnvironmentAppStore, true}};
    for (const auto& c : cases) {
        RVZCrashManager::resetProcessStateForTesting();
        capture_->clear();
        log_ = ReporterLog();
        writePendingReport();
        RVZCrashManager::setDebuggerAttachedForTesting(true);
        auto& manager = makeManager(c.environment);
        manager.startManager();
        // The pending report is converted either way.
        EXPECT_FALSE(fs::exists(pending_)) << c.environment;
        EXPECT_TRUE(fs::exists(manager.crashesDir() / kName)) << c.environment;
        EXPECT_EQ(log_.enabled, c.enabled ? 1 : 0) << c.environment;
        EXPECT_EQ(logged("WARNING: Detecting crashes is NOT enabled due to running the app with a debugger attached."),
                  !c.enabled);
        EXPECT_TRUE(manager.isSetUp());
        fs::remove(manager.crashesDir() / kName);
    }
}

// ---------------------------------------------------------------------------------------------
// Conversion of the pending report

TEST_F(CrashManagerTest, ALeftoverAnalyzerMarkerDropsTheReportInsteadOfRetryingIt) {
    writePendingReport();
    auto& manager = makeManager();
    testsupport::writeFile(manager.analyzerInProgressFile(), "");
    manager.startManager();
    EXPECT_TRUE(logged("WARNING: AnalyzerInProgress file found, handling crash report skipped"));
    EXPECT_FALSE(fs::exists(pending_));
    EXPECT_FALSE(fs::exists(manager.analyzerInProgressFile()));
    EXPECT_FALSE(fs::exists(manager.crashesDir() / kName));
    EXPECT_FALSE(manager.lastCrashFilename());
}

TEST_F(CrashManagerTest, AReportThatCannotBeReadIsPurgedAndNothingIsNamedAfterIt) {
    for (const std::string& bytes : {std::string(), std::string("rccrash\x01garbage"), reportBytes().substr(0, 40)}) {
        RVZCrashManager::resetProcessStateForTesting();
        capture_->clear();
        writePendingReport(bytes);
        auto& manager = makeManager();
        fs::remove(manager.crashesDir() / ("." + kName + ".damaged"));
        manager.startManager();
        EXPECT_TRUE(logged("WARNING: Could not parse crash report")) << bytes.size();
        EXPECT_FALSE(fs::exists(pending_));
        EXPECT_FALSE(fs::exists(manager.crashesDir() / kName));
        // Kept aside once, where no scan lists it, so it is never sent.
        EXPECT_EQ(testsupport::readFile(manager.crashesDir() / ("." + kName + ".damaged")), bytes);
        EXPECT_FALSE(manager.hasPendingCrashReport());
        EXPECT_FALSE(fs::exists(manager.analyzerInProgressFile()));
        // No name of a file that does not exist: an approval or "Don't Send" never hits nothing.
        EXPECT_FALSE(manager.lastCrashFilename());
        EXPECT_FALSE(manager.lastSessionCrashDetails());
    }
}

// A pending report larger than any the writer puts out is not read: it is kept aside unread.
TEST_F(CrashManagerTest, APendingReportLargerThanAnyReportIsKeptAsideUnread) {
    writePendingReport("rccrash");
    ASSERT_EQ(::truncate(pending_.c_str(), off_t(300) << 20), 0);  // sparse
    auto& manager = makeManager();
    manager.startManager();
    EXPECT_FALSE(fs::exists(pending_));
    EXPECT_EQ(fs::file_size(manager.crashesDir() / ("." + kName + ".too-large")), std::uintmax_t(300) << 20);
    EXPECT_TRUE(logged("more than any report"));
    EXPECT_FALSE(manager.lastCrashFilename());
    EXPECT_FALSE(manager.hasPendingCrashReport());
}

TEST_F(CrashManagerTest, AReportWithoutUUIDOrStartTimeKeepsTheDefaults) {
    writePendingReport(reportBytes(false, false, false));
    auto& manager = makeManager();
    manager.startManager();
    auto details = manager.lastSessionCrashDetails();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->incidentIdentifier(), "???");
    EXPECT_FALSE(details->appStartTime());
    EXPECT_FALSE(details->crashTime());
    EXPECT_FALSE(details->exceptionName());
    EXPECT_EQ(manager.timeIntervalCrashInLastSessionOccurred(), -1.0);
}

TEST_F(CrashManagerTest, ApplicationLogAttachmentAndUserValuesAreStoredWithTheReport) {
    auto delegate = std::make_shared<TestDelegate>();
    delegate->applicationLog = std::optional<std::string>("last lines of the log");
    auto attachment = std::make_shared<RVZCrashAttachment>();
    attachment->filename = "settings.txt";
    attachment->contentType = "text/plain";
    attachment->sdkAttachmentData = std::string("a\0b", 3);
    delegate->attachment = attachment;
    RVZKeychainUtils::storeUsername(std::string(kRVZKeychainUserEmail), std::string("me@example.org"),
                                    rvz_keychainServiceName(), true);
    writePendingReport();
    auto& manager = makeManager();
    manager.setDelegate(delegate);
    manager.startManager();
    auto meta = platform::plistRead(manager.crashesDir() / (kName + ".meta"));
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)[kRVZCrashMetaApplicationLog].asString(), "last lines of the log");
    auto back = manager.attachmentForCrashReport(manager.crashesDir() / kName);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->filename, "settings.txt");
    EXPECT_EQ(back->contentType, "text/plain");
    EXPECT_EQ(back->sdkAttachmentData, std::string("a\0b", 3));
    EXPECT_EQ(keychainValue(kName + ".RVZCrashMetaUserEmail"), "me@example.org");
    EXPECT_EQ(keychainValue(kName + ".RVZCrashMetaUserName"), "");

    // A damaged attachment file gives no attachment, never a crash.
    testsupport::writeFile(manager.crashesDir() / (kName + ".data"), "not a property list");
    EXPECT_FALSE(manager.attachmentForCrashReport(manager.crashesDir() / kName));
}

// ---------------------------------------------------------------------------------------------
// Scan, approvals and cleaning

TEST_F(CrashManagerTest, ScanListsReportFilesOnly) {
    auto& manager = makeManager();
    const fs::path dir = manager.crashesDir();
    struct Entry {
        std::string name;
        std::string bytes;
        bool listed;
    } entries[] = {
        {"700000000", "report", true},     {"700000001.fake", "kill", true}, {"700000002", "", false},
        {".DS_Store", "x", false},         {"700000000.meta", "x", false},   {"700000000.data", "x", false},
        {"700000000.desc", "x", false},    {"other.plist", "x", false},      {"x.analyzer", "x", false},
    };
    for (const auto& e : entries) testsupport::writeFile(dir / e.name, e.bytes);
    fs::create_directories(dir / "700000003");
    fs::create_symlink(dir / "700000000", dir / "700000004");
    std::vector<std::string> expected;
    for (const auto& e : entries)
        if (e.listed) expected.push_back((dir / e.name).string());

    EXPECT_TRUE(manager.hasPendingCrashReport());
    EXPECT_EQ(manager.crashFiles(), expected);
    EXPECT_TRUE(logged("INFO: 2 pending crash reports found."));
    // A second scan lists each file once.
    EXPECT_TRUE(manager.hasPendingCrashReport());
    EXPECT_EQ(manager.crashFiles(), expected);

    manager.setCrashManagerStatus(RVZCrashManagerStatusDisabled);
    EXPECT_FALSE(manager.hasPendingCrashReport());
}

TEST_F(CrashManagerTest, AnEmptyScanAfterACrashCancelsTheCrash) {
    auto delegate = std::make_shared<TestDelegate>();
    writePendingReport();
    auto& manager = makeManager();
    manager.setDelegate(delegate);
    manager.startManager();
    ASSERT_TRUE(manager.didCrashInLastSession());
    fs::remove(manager.crashesDir() / kName);
    EXPECT_FALSE(manager.hasPendingCrashReport());
    EXPECT_FALSE(manager.didCrashInLastSession());
    EXPECT_EQ(delegate->willCancel, 1);
}

TEST_F(CrashManagerTest, ApprovalsSurviveARestartInTheSettingsFile) {
    writePendingReport();
    auto& manager = makeManager();
    manager.startManager();
    manager.approveLatestCrashReport();
    const std::string path = (manager.crashesDir() / kName).string();
    auto saved = platform::plistRead(manager.settingsFile());
    ASSERT_TRUE(saved);
    EXPECT_TRUE((*saved)[kRVZCrashApprovedReports][path].asBool());
    EXPECT_EQ(testsupport::readFile(manager.settingsFile()).rfind("bplist00", 0), 0u);

    auto& next = makeManager();
    next.loadSettings();
    EXPECT_EQ(next.approvedCrashReports(), (std::map<std::string, bool>{{path, true}}));
    EXPECT_TRUE(next.hasPendingCrashReport());
    EXPECT_FALSE(next.firstNotApprovedCrashReport());

    // A file without the key keeps what is in memory; no approvals write an empty dictionary.
    ASSERT_TRUE(platform::plistWrite(next.settingsFile(), platform::Value(platform::ValueMap{}),
                                     platform::PlistFormat::Binary));
    next.loadSettings();
    EXPECT_EQ(next.approvedCrashReports().size(), 1u);
    next.cleanCrashReportWithFilename(path);
    auto empty = platform::plistRead(next.settingsFile());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isMap());
    EXPECT_TRUE(empty->map().empty());

    // A damaged settings file is no approval and no crash.
    testsupport::writeFile(next.settingsFile(), "damaged");
    next.loadSettings();
    EXPECT_TRUE(next.approvedCrashReports().empty());
}

// Settings that cannot be read as such (bytes that are no property list, a list, a link, a folder)
// are kept aside as they are, never overwritten by the next save nor followed; the next save then
// writes settings afresh.
TEST_F(CrashManagerTest, UnreadableSettingsAreKeptAsideNotOverwritten) {
    auto& manager = makeManager();
    const fs::path settings = manager.settingsFile();
    const fs::path aside = settings.parent_path() / ("." + settings.filename().string() + ".unreadable");
    const fs::path outside = testsupport::tempDir() / "someone-elses.plist";
    ASSERT_TRUE(
        platform::plistWrite(outside, platform::Value(platform::ValueMap{}), platform::PlistFormat::Binary));
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"bytes that are no property list", [&] { testsupport::writeFile(settings, "damaged"); }},
        {"a list",
         [&] {
             ASSERT_TRUE(platform::plistWrite(settings, platform::Value(platform::ValueArray{1, 2}),
                                              platform::PlistFormat::Binary));
         }},
        {"a link", [&] { fs::create_symlink(outside, settings); }},
        {"a folder", [&] { fs::create_directories(settings / "inside"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(settings);
        fs::remove_all(aside);
        fs::create_directories(settings.parent_path());
        c.make();
        const fs::file_type kind = fs::symlink_status(settings).type();
        const std::string bytes = kind == fs::file_type::regular ? testsupport::readFile(settings) : "";
        const std::string outsideBefore = testsupport::folderState(outside.parent_path());
        manager.loadSettings();
        EXPECT_TRUE(manager.approvedCrashReports().empty());
        manager.saveSettings();
        EXPECT_EQ(fs::symlink_status(aside).type(), kind);
        if (kind == fs::file_type::regular) {
            EXPECT_EQ(testsupport::readFile(aside), bytes);
        }
        auto saved = platform::plistRead(settings);
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->isMap());
        EXPECT_EQ(testsupport::folderState(outside.parent_path()), outsideBefore);
    }
}

// A settings file too large to be ours, found again and again, is kept aside each time; of the
// files kept aside only the newest few stay.
TEST_F(CrashManagerTest, SettingsFilesKeptAsideAreBoundedInNumber) {
    auto& manager = makeManager();
    const fs::path settings = manager.settingsFile();
    fs::create_directories(settings.parent_path());
    for (std::size_t i = 0; i < kRVZMaxKeptAsideCrashReports + 3; ++i) {
        testsupport::writeFile(settings, "bplist00");
        ASSERT_EQ(::truncate(settings.c_str(), static_cast<off_t>(kRVZCrashSettingsMaxFileBytes + 1)), 0);  // sparse
        const struct timespec times[2] = {{static_cast<time_t>(1000 + i), 0}, {static_cast<time_t>(1000 + i), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, settings.c_str(), times, 0), 0);
        manager.loadSettings();
        EXPECT_FALSE(fs::exists(settings));
    }
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(settings.parent_path()))
        if (entry.path().filename().string().find(".too-large") != std::string::npos) ++kept;
    EXPECT_EQ(kept, kRVZMaxKeptAsideCrashReports);
}

TEST_F(CrashManagerTest, CleaningRemovesEveryTraceOfAReport) {
    auto& manager = makeManager();
    const fs::path dir = manager.crashesDir();
    // A crash report and an app-kill report ("N.fake", whose side files and keychain values go by N).
    for (const std::string file : {"700000000", "700000001.fake"}) {
        const std::string name = file.substr(0, 9);
        testsupport::writeFile(dir / file, "report");
        for (const char* side : {".meta", ".data"}) testsupport::writeFile(dir / (name + side), "x");
        testsupport::writeFile(dir / (file + ".desc"), "what I did");
        for (const char* word : {kRVZCrashMetaUserName, kRVZCrashMetaUserEmail, kRVZCrashMetaUserID})
            manager.addStringValueToKeychain(std::string("v"), name + "." + word);
    }
    ASSERT_TRUE(manager.hasPendingCrashReport());
    for (const auto& path : manager.crashFiles()) {
        manager.cleanCrashReportWithFilename(path);
    }
    manager.cleanCrashReportWithFilename(std::nullopt);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{kRVZCrashManagerSettingsFile});
    for (const std::string name : {"700000000", "700000001"})
        for (const char* word : {kRVZCrashMetaUserName, kRVZCrashMetaUserEmail, kRVZCrashMetaUserID})
            EXPECT_FALSE(keychainValue(name + "." + word)) << name << word;
    EXPECT_TRUE(manager.crashFiles().empty());
    EXPECT_TRUE(manager.approvedCrashReports().empty());
}

TEST_F(CrashManagerTest, UserProvidedMetaDataKeepsOnlyWhatWasGiven) {
    writePendingReport();
    auto& manager = makeManager();
    manager.startManager();
    const fs::path desc = manager.crashesDir() / (kName + ".desc");
    manager.persistUserProvidedMetaData(std::nullopt);
    manager.persistUserProvidedMetaData(RVZCrashUserMetaData{std::string(), std::string(), std::string(), std::string()});
    EXPECT_FALSE(fs::exists(desc));
    EXPECT_EQ(keychainValue(kName + ".RVZCrashMetaUserName"), "");
    manager.persistUserProvidedMetaData(
        RVZCrashUserMetaData{std::string("it hung"), std::string("Ann"), std::nullopt, std::string("u1")});
    EXPECT_EQ(testsupport::readFile(desc), "it hung");
    EXPECT_EQ(keychainValue(kName + ".RVZCrashMetaUserName"), "Ann");
    EXPECT_EQ(keychainValue(kName + ".RVZCrashMetaUserEmail"), "");
    EXPECT_EQ(keychainValue(kName + ".RVZCrashMetaUserID"), "u1");
}

// ---------------------------------------------------------------------------------------------
// Life-cycle markers

TEST_F(CrashManagerTest, MarkersFollowTheApplicationsLifeCycle) {
    auto& center = NotificationCenter::defaultCenter();
    auto& manager = makeManager();
    manager.setEnableAppNotTerminatingCleanlyDetection(true);
    manager.startManager();  // active: counts as entering the foreground
    EXPECT_TRUE(defaults().hasStoredValue(kRVZAppWentIntoBackgroundSafely));
    EXPECT_FALSE(defaults().boolForKey(kRVZAppWentIntoBackgroundSafely));
    EXPECT_EQ(defaults().stringForKey(kRVZAppMarketingVersion), "2.1");
    EXPECT_EQ(defaults().stringForKey(kRVZAppVersion), "57");
    EXPECT_EQ(defaults().stringForKey(kRVZAppOSVersion), platform::systemVersion());
    // The architecture as the kernel names this machine, in the names of the reports' code types.
    struct utsname machine {};
    ASSERT_EQ(::uname(&machine), 0);
    const std::map<std::string, std::string> archOf = {{"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"arm64", "arm64"}};
    ASSERT_TRUE(archOf.count(machine.machine)) << machine.machine;
    const std::string uuid = manager.executableUUID();  // the build id: readelf agrees (ManagerTest)
    ASSERT_EQ(uuid.size(), 32u);
    EXPECT_EQ(defaults().stringForKey(kRVZAppUUIDs),
              "<uuid type=\"app\" arch=\"" + archOf.at(machine.machine) + "\">" + uuid + "</uuid>");

    center.post(platform::kDidEnterBackgroundNotification);
    EXPECT_TRUE(defaults().boolForKey(kRVZAppWentIntoBackgroundSafely));
    setInfo("CFBundleVersion", platform::Value("58"));
    center.post(platform::kWillEnterForegroundNotification);
    EXPECT_FALSE(defaults().boolForKey(kRVZAppWentIntoBackgroundSafely));
    EXPECT_EQ(defaults().stringForKey(kRVZAppVersion), "57");  // recorded once per process
    center.post(platform::kWillTerminateNotification);
    EXPECT_TRUE(defaults().boolForKey(kRVZAppWentIntoBackgroundSafely));

    // Memory warnings: the first of the process is recorded, then read and reset at the next start.
    EXPECT_FALSE(defaults().boolForKey(kRVZAppDidReceiveLowMemoryNotification));
    center.post(kRVZDidReceiveMemoryWarningNotification);
    EXPECT_TRUE(defaults().boolForKey(kRVZAppDidReceiveLowMemoryNotification));
    defaults().setBool(kRVZAppDidReceiveLowMemoryNotification, false);
    center.post(kRVZDidReceiveMemoryWarningNotification);
    EXPECT_FALSE(defaults().boolForKey(kRVZAppDidReceiveLowMemoryNotification));
    defaults().setBool(kRVZAppDidReceiveLowMemoryNotification, true);
    auto& next = makeManager();
    next.startManager();
    EXPECT_TRUE(next.didReceiveMemoryWarningInLastSession());
    EXPECT_FALSE(defaults().boolForKey(kRVZAppDidReceiveLowMemoryNotification));

    // Under a debugger a foreground counts as a safe exit, detection on or off.
    RVZCrashManager::setDebuggerAttachedForTesting(true);
    next.appEnteredForeground();
    EXPECT_TRUE(defaults().boolForKey(kRVZAppWentIntoBackgroundSafely));
}

TEST_F(CrashManagerTest, WithoutDetectionTheBackgroundMarkerIsNotKept) {
    auto& manager = makeManager();
    manager.startManager();
    NotificationCenter::defaultCenter().post(platform::kDidEnterBackgroundNotification);
    NotificationCenter::defaultCenter().post(platform::kWillEnterForegroundNotification);
    EXPECT_FALSE(defaults().hasStoredValue(kRVZAppWentIntoBackgroundSafely));
    EXPECT_FALSE(defaults().hasStoredValue(kRVZAppVersion));
}

TEST_F(CrashManagerTest, AppKillIsReportedOnlyAfterARunThatNeverLeftSafely) {
    struct Case {
        bool detection;
        std::optional<bool> leftSafely;
        std::optional<bool> delegateAnswer;  // nothing: the delegate does not implement it
        bool crashed;
        bool reported;
    } cases[] = {
        {true, false, std::nullopt, false, true},
        {true, false, true, false, true},
        {true, false, false, false, false},
        {true, std::nullopt, std::nullopt, false, false},
        {true, true, std::nullopt, false, false},
        {false, false, std::nullopt, false, false},
        {true, false, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        RVZCrashManager::resetProcessStateForTesting();
        if (c.leftSafely)
            defaults().setBool(kRVZAppWentIntoBackgroundSafely, *c.leftSafely);
        else
            defaults().removeObject(kRVZAppWentIntoBackgroundSafely);
        if (c.crashed) writePendingReport();
        auto delegate = std::make_shared<TestDelegate>();
        delegate->considerAppKill = c.delegateAnswer;
        auto& manager = makeManager();
        manager.setDelegate(delegate);
        manager.setEnableAppNotTerminatingCleanlyDetection(c.detection);
        manager.startManager();
        EXPECT_EQ(manager.appKillReports, c.reported ? 1 : 0)
            << c.detection << " " << c.leftSafely.value_or(-1) << " " << c.delegateAnswer.value_or(-1) << c.crashed;
        EXPECT_EQ(manager.didCrashInLastSession(), c.reported || c.crashed);
        for (const auto& path : manager.crashFiles()) manager.cleanCrashReportWithFilename(path);
        fs::remove(manager.crashesDir() / kName);
    }
}

// ---------------------------------------------------------------------------------------------
// The crash-time callback

const char* gPendingText = nullptr;
const char* pendingTelemetry() { return gPendingText; }
std::atomic<int> gUserCalls{0};
void* gUserContextSeen = nullptr;
bool gFileExistedAtUserCall = false;
fs::path gTelemetryFile;
void userCrashFunction(void* context) {
    ++gUserCalls;
    gUserContextSeen = context;
    gFileExistedAtUserCall = fs::exists(gTelemetryFile);
}
void laterUserCrashFunction(void* context) {
    gUserCalls += 100;
    gUserContextSeen = context;
}

TEST_F(CrashManagerTest, CrashTimeCallbackWritesThePendingTelemetryLinesThenCallsTheUsersFunction) {
    gTelemetryFile = testsupport::tempDir() / "telemetry" / "radora-did-oderar-1";
    fs::create_directories(gTelemetryFile.parent_path());
    rvz_setTelemetryFilePathProvider([] { return std::optional<std::string>(gTelemetryFile.string()); });
    int contextObject = 0, laterContext = 0;
    RVZCrashManagerCallbacks callbacks{&contextObject, userCrashFunction};
    auto& manager = makeManager();
    manager.setCrashCallbacks(&callbacks);
    manager.startManager();
    ASSERT_EQ(log_.callbacks.handleSignal, &rvz_crashTimeCallback);
    EXPECT_EQ(log_.callbacks.context, &contextObject);
    ::umask(022);

    struct Case {
        bool hook;
        const char* text;
        std::optional<std::string> file;  // nothing: no file
    } cases[] = {
        {false, nullptr, std::nullopt},
        {true, nullptr, std::nullopt},
        {true, "", std::string()},
        {true, "{\"name\":\"Session\"}\n{\"name\":\"Event\"}\n", std::string("{\"name\":\"Session\"}\n{\"name\":\"Event\"}\n")},
    };
    for (const auto& c : cases) {
        fs::remove(gTelemetryFile);
        testsupport::writeFile(gTelemetryFile.string() + ".other", "");  // the folder is not emptied
        rvz_setPendingTelemetryBufferHook(c.hook ? pendingTelemetry : nullptr);
        gPendingText = c.text;
        gUserCalls = 0;
        // As the reporter calls it, with its own copy of the record.
        log_.callbacks.handleSignal(nullptr, nullptr, log_.callbacks.context);
        EXPECT_EQ(fs::exists(gTelemetryFile), c.file.has_value()) << c.hook << (c.text ? c.text : "(null)");
        if (c.file) {
            EXPECT_EQ(testsupport::readFile(gTelemetryFile), *c.file);
            EXPECT_EQ(fs::status(gTelemetryFile).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        }
        EXPECT_EQ(gUserCalls, 1);
        EXPECT_EQ(gUserContextSeen, &contextObject);
        EXPECT_EQ(gFileExistedAtUserCall, c.file.has_value());  // the user's function runs last
    }
    // A later function still runs at crash time; the reporter keeps the context it was given.
    RVZCrashManagerCallbacks later{&laterContext, laterUserCrashFunction};
    manager.setCrashCallbacks(&later);
    EXPECT_TRUE(logged("WARNING: CrashCallbacks need to be configured before calling startManager!"));
    gUserCalls = 0;
    log_.callbacks.handleSignal(nullptr, nullptr, log_.callbacks.context);
    EXPECT_EQ(gUserCalls, 100);
    EXPECT_EQ(gUserContextSeen, &contextObject);
}

// ---------------------------------------------------------------------------------------------
// Delayed processing and consent

TEST_F(CrashManagerTest, TriggersWithinHalfASecondRunTheStepOnceAndOnlyWhileActive) {
    useVirtualClock();
    auto state = std::make_shared<platform::ApplicationStateValue>(platform::ApplicationStateValue::Active);
    platform::setApplicationStateProvider([state] { return *state; });
    auto& manager = makeManager();
    manager.startManager();  // the first trigger
    MainLoop::main().runForSeconds(0.3);
    NotificationCenter::defaultCenter().post(platform::kDidBecomeActiveNotification);
    MainLoop::main().runForSeconds(0.3);
    NotificationCenter::defaultCenter().post(kRVZSdkNetworkDidBecomeReachable);
    EXPECT_EQ(loggedCount("INFO: Start delayed CrashManager processing"), 0u);
    runDelayed();
    EXPECT_EQ(loggedCount("INFO: Start delayed CrashManager processing"), 1u);

    *state = platform::ApplicationStateValue::Background;
    manager.triggerDelayedProcessing();
    runDelayed();
    EXPECT_EQ(loggedCount("INFO: Start delayed CrashManager processing"), 1u);
    *state = platform::ApplicationStateValue::Active;
    NotificationCenter::defaultCenter().post(platform::kDidBecomeActiveNotification);
    runDelayed();
    EXPECT_EQ(loggedCount("INFO: Start delayed CrashManager processing"), 2u);
}

TEST_F(CrashManagerTest, AForeignUncaughtHandlerIsWarnedAbout) {
    useVirtualClock();
    auto& manager = makeManager();
    manager.startManager();
    platform::setUncaughtExceptionHandler([](const platform::Exception&) {});
    runDelayed();
    EXPECT_TRUE(logged("WARNING: Another exception handler was added."));
}

TEST_F(CrashManagerTest, ConsentIsAskedOnlyWhenItMatters) {
    struct Case {
        const char* what;
        unsigned status;
        bool resourceBundle;
        bool approvedAlready;
        bool alert;
    } cases[] = {
        {"status 1", 1, true, false, true},
        {"status 2", 2, true, false, false},
        {"no resource bundle", 1, false, false, false},
        {"every file approved", 1, true, true, false},
    };
    for (const auto& c : cases) {
        RVZCrashManager::resetProcessStateForTesting();
        useVirtualClock();
        if (!c.resourceBundle) {
            fs::remove_all(bundle_ / "DodaruVARResources.bundle");
            rvz_resetForTesting();
        }
        writePendingReport();
        auto& manager = makeManager();
        manager.setCrashManagerStatus(c.status);
        manager.startManager();
        if (c.approvedAlready) manager.approveLatestCrashReport();
        runDelayed();
        EXPECT_EQ(manager.consentAlert() != nullptr, c.alert) << c.what;
        EXPECT_EQ(manager.sends, c.alert ? 0 : 1) << c.what;
        EXPECT_TRUE(manager.isSendingInProgress()) << c.what;
        if (!c.alert) {
            EXPECT_EQ(manager.approvedCrashReports().count((manager.crashesDir() / kName).string()), 1u) << c.what;
        }
        // The sending flag keeps a later trigger from starting again.
        manager.triggerDelayedProcessing();
        runDelayed();
        EXPECT_EQ(manager.sends, c.alert ? 0 : 1) << c.what;
        manager.cleanCrashReports();
    }
}

TEST_F(CrashManagerTest, TheAlertNamesTheAppAndOffersTwoOrThreeButtons) {
    setInfo("CFBundleDisplayName", platform::Value("Dudir"));
    struct Case {
        bool always;
        bool userKnown;
        std::vector<std::string> buttons;
        std::string message;
    } cases[] = {
        {true, false, {"Don't Send", "Send Report", "Always Send"},
         "Would you like to send an anonymous report so we can fix the problem in Dudir?"},
        {false, true, {"Don't Send", "Send Report"}, "Would you like to send a report so we can fix the problem in Dudir?"},
    };
    for (const auto& c : cases) {
        RVZCrashManager::resetProcessStateForTesting();
        useVirtualClock();
        if (c.userKnown)
            RVZKeychainUtils::storeUsername(std::string(kRVZKeychainUserEmail), std::string("me@example.org"),
                                            rvz_keychainServiceName(), true);
        auto delegate = std::make_shared<TestDelegate>();
        writePendingReport();
        auto& manager = makeManager();
        manager.setDelegate(delegate);
        manager.setShowAlwaysButton(c.always);
        manager.startManager();
        runDelayed();
        auto alert = manager.consentAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), "Dudir Unexpectedly Quit");
        EXPECT_EQ(alert->message(), c.message);
        EXPECT_EQ(alert->buttonTitles(), c.buttons);
        EXPECT_EQ(alert->cancelButtonIndex(), 0);
        EXPECT_EQ(delegate->willShow, 1);
        manager.cleanCrashReports();
    }
}

TEST_F(CrashManagerTest, TheAlertOnEveryDeviceAndDontSendTappedCleansTheReport) {
    setInfo("CFBundleDisplayName", platform::Value("Dudir"));
    const fs::path out = testsupport::binaryDir() / "snapshots";
    fs::create_directories(out);
    for (const std::string device : {"ipad", "iphone", "iphone35"}) {
        RVZCrashManager::resetProcessStateForTesting();
        useVirtualClock();
        ui::ScopedDevice scoped(*ui::DeviceConfig::preset(device));
        auto window = std::make_unique<ui::Window>();
        window->setRootViewController(ui::ViewController::create());
        window->makeKeyAndVisible();
        writePendingReport();
        auto& manager = makeManager();
        manager.startManager();
        runDelayed();
        auto alert = manager.consentAlert();
        ASSERT_TRUE(alert) << device;
        ASSERT_EQ(window->currentAlert(), alert.get()) << device;
        ASSERT_TRUE(window->snapshot(ui::mainScreenScale())->writePNG(out / ("crash_consent_" + device + ".png")));
        ui::Rect r = alert->buttonRect(0);
        ASSERT_TRUE(window->tap(alert->convertPointTo({r.midX(), r.midY()}, nullptr))) << device;
        EXPECT_FALSE(fs::exists(manager.crashesDir() / kName)) << device;
        EXPECT_FALSE(fs::exists(manager.crashesDir() / (kName + ".meta"))) << device;
        EXPECT_EQ(manager.sends, 0);
        EXPECT_FALSE(manager.consentAlert());
        EXPECT_EQ(window->currentAlert(), nullptr);
    }
}

TEST_F(CrashManagerTest, AnAlertHandlerOfTheApplicationReplacesTheAlert) {
    useVirtualClock();
    writePendingReport();
    auto& manager = makeManager();
    int calls = 0;
    manager.setAlertViewHandler([&] { ++calls; });
    manager.startManager();
    runDelayed();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(manager.consentAlert());
    EXPECT_TRUE(manager.handleUserInput(RVZCrashManagerUserInputSend, std::nullopt));
    EXPECT_EQ(manager.sends, 1);
}

TEST_F(CrashManagerTest, EachAnswerDoesWhatItSays) {
    struct Case {
        int button;
        bool kept;
        bool approved;
        int sends;
        unsigned status;
    } cases[] = {
        {0, false, false, 0, 1},
        {1, true, true, 1, 1},
        {2, true, true, 1, 2},
    };
    for (const auto& c : cases) {
        RVZCrashManager::resetProcessStateForTesting();
        useVirtualClock();
        defaults().setInteger(kRVZCrashManagerStatus, 1);
        auto delegate = std::make_shared<TestDelegate>();
        writePendingReport();
        auto& manager = makeManager();
        manager.setDelegate(delegate);
        manager.startManager();
        runDelayed();
        auto alert = manager.consentAlert();
        ASSERT_TRUE(alert) << c.button;
        alert->dismissWithClickedButtonIndex(c.button);
        const fs::path report = manager.crashesDir() / kName;
        EXPECT_EQ(fs::exists(report), c.kept) << c.button;
        EXPECT_EQ(fs::exists(report.string() + ".meta"), c.kept) << c.button;
        EXPECT_EQ(keychainValue(kName + ".RVZCrashMetaUserID").has_value(), c.kept) << c.button;
        EXPECT_EQ(manager.approvedCrashReports().count(report.string()), c.approved ? 1u : 0u) << c.button;
        EXPECT_EQ(manager.sends, c.sends) << c.button;
        EXPECT_EQ(manager.crashManagerStatus(), c.status);
        EXPECT_EQ(defaults().integerForKey(kRVZCrashManagerStatus), c.status);
        EXPECT_EQ(delegate->willCancel, c.button == 0 ? 1 : 0);
        EXPECT_EQ(delegate->willSendAlways, c.button == 2 ? 1 : 0);
        EXPECT_TRUE(manager.isSendingInProgress());
        manager.cleanCrashReports();
    }
    // After "Always Send" the next start asks nothing.
    RVZCrashManager::resetProcessStateForTesting();
    writePendingReport();
    auto& next = makeManager();
    next.startManager();
    runDelayed();
    EXPECT_FALSE(next.consentAlert());
    EXPECT_EQ(next.sends, 1);

    // An unknown answer changes nothing.
    EXPECT_FALSE(next.handleUserInput(3, std::nullopt));
    EXPECT_EQ(next.sends, 1);
    EXPECT_EQ(next.crashManagerStatus(), 2u);
}

TEST_F(CrashManagerTest, MetaDataGivenWithTheAnswerIsKeptWithTheReport) {
    useVirtualClock();
    writePendingReport();
    auto& manager = makeManager();
    int calls = 0;
    manager.setAlertViewHandler([&] { ++calls; });
    manager.startManager();
    runDelayed();
    ASSERT_EQ(calls, 1);
    EXPECT_TRUE(manager.handleUserInput(RVZCrashManagerUserInputSend,
                                        RVZCrashUserMetaData{std::string("tapped the gear"), std::nullopt,
                                                             std::string("a@b.c"), std::nullopt}));
    EXPECT_EQ(testsupport::readFile(manager.crashesDir() / (kName + ".desc")), "tapped the gear");
    EXPECT_EQ(keychainValue(kName + ".RVZCrashMetaUserEmail"), "a@b.c");
}

}  // namespace
}  // namespace sdktest
