// The crash manager's state read from other threads (the library's queues) while the main thread
// starts it, converts a report and answers the consent: run under ThreadSanitizer too.
#include <atomic>
#include <thread>

#include "sdk/crash/crash_manager.h"
#include "sdk_test_support.h"
#include "tests/crashcore/pb_writer.h"

namespace sdktest {
namespace {

using namespace sdk;

// Stands in for the real reporter with one report held in memory. The report counts as pending
// while bytes_ is not empty, so after a purge a second look finds nothing to convert.
class MemoryReporter : public RVZCrashReporting {
  public:
    explicit MemoryReporter(std::string bytes) : bytes_(std::move(bytes)) {}
    bool hasPendingCrashReport() override { return !bytes_.empty(); }
    std::optional<std::string> loadPendingCrashReportData(platform::Error*) override { return bytes_; }
    bool purgePendingCrashReport(platform::Error*) override {
        bytes_.clear();
        return true;
    }
    void setCrashCallbacks(const RVZReporterCallbacks*) override {}
    bool enableCrashReporter(platform::Error*) override { return true; }

  private:
    std::string bytes_;
};

class CrashThreadsTest : public SdkTest {
  protected:
    void TearDown() override {
        // The terminate handler belongs to the process, so it is removed until the library's own
        // is no longer installed; one left behind would act in later tests.
        while (std::get_terminate() == &rvz_cxxTerminateHandler)
            RVZCrashUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(rvz_uncaughtCXXExceptionHandler);
        rvz_setCrashReporterMaker(nullptr);
        RVZCrashManager::resetProcessStateForTesting();
        SdkTest::TearDown();
    }
};

TEST_F(CrashThreadsTest, StateReadFromOtherThreadsWhileTheMainThreadWorks) {
    RVZCrashManager::resetProcessStateForTesting();
    const std::string report =
        crashtest::withHeader(crashtest::makeReportBody(2, 4, 2));
    // The report is captured by value and copied into each reporter made, so purging one reporter
    // leaves the maker's copy whole.
    rvz_setCrashReporterMaker([report](const RVZCrashReporterConfig&) { return std::make_unique<MemoryReporter>(report); });
    platform::MainLoop::main().setClock(std::make_shared<platform::VirtualClock>(0));
    auto manager = std::make_shared<RVZCrashManager>(std::string("app"), RVZDistributionEnvironmentOther, nullptr);
    manager->setAlertViewHandler([] {});

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // The results are thrown away: what counts is that the reads overlap the work below.
            while (!stop) {
                (void)manager->crashManagerStatus();
                (void)manager->didCrashInLastSession();
                if (auto details = manager->lastSessionCrashDetails()) (void)details->signal();
                (void)manager->crashFiles();
                (void)manager->approvedCrashReports();
                (void)manager->lastCrashFilename();
                (void)manager->isSendingInProgress();
                (void)manager->timeIntervalCrashInLastSessionOccurred();
                ++reads;
            }
        });
    }
    // A second writer beside the main thread, bounded to 50 changes so it ends even if stop comes
    // late.
    std::thread statusWriter([&] {
        for (int i = 0; i < 50 && !stop; ++i) manager->setShowAlwaysButton(i % 2 == 0);
    });
    manager->startManager();
    platform::MainLoop::main().runForSeconds(0.6);
    EXPECT_TRUE(manager->handleUserInput(RVZCrashManagerUserInputSend, std::nullopt));
    manager->setCrashManagerStatus(RVZCrashManagerStatusAutoSend);
    while (reads < 100) std::this_thread::yield();
    // Set only after the readers have made 100 passes between them, so a fast main thread cannot
    // finish before they have really run.
    stop = true;
    // The threads use locals by reference and must be joined before the test returns. A
    // std::thread destroyed while joinable ends the process, so the checks before this point are
    // EXPECT, which does not return early.
    statusWriter.join();
    for (auto& r : readers) r.join();
    EXPECT_TRUE(manager->didCrashInLastSession());
    EXPECT_EQ(manager->approvedCrashReports().size(), 1u);
    EXPECT_EQ(manager->crashManagerStatus(), 2u);
}

}  // namespace
}  // namespace sdktest
