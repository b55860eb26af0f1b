// Feed checks and store lookups whose transfers end on the network threads: every change of the
// managers' state, every decision and every user-defaults write happens on the main thread (run
// under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include "sdk/update/store_update_manager.h"
#include "sdk/update/update_manager.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/update/update_test_support.h"

namespace {

using testhttp::Reply;

class UpdateThreadsTest : public updatetest::UpdateTest {
  protected:
    testhttp::TestHttpService service_;
};

TEST_F(UpdateThreadsTest, FeedResultsArriveOnTheMainThread) {
    sdk::RVZUpdateManager::Services s;
    s.now = clock();
    s.alerts = alertRecorder();
    // What the observer writes outlives the manager, whatever ends the test.
    int changes = 0;
    bool offMain = false;
    sdk::RVZUpdateManager m(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"),
                            sdk::RVZDistributionEnvironmentOther, s);
    m.setServerURL(service_.baseURL());
    m.setAlwaysShowUpdateReminder(false);
    m.addObserver("", [&](const std::string&) {
        ++changes;
        offMain = offMain || !platform::MainLoop::main().isMainThread();
    });
    for (int round = 0; round < 6; ++round) {
        const std::string version = std::to_string(58 + round);
        service_.setDefaultReply(Reply::withStatus(200, R"({"versions":[{"title":"Dudir","version":")" +
                                                            version + R"(","timestamp":1710497430,"id":)" +
                                                            std::to_string(round + 1) + "}]}"));
        m.checkForUpdateShowFeedback(false);
        ASSERT_TRUE(runUntil([&] { return !m.isCheckInProgress(); }));
        EXPECT_EQ(m.appVersions().front().version, version);
    }
    EXPECT_TRUE(m.isUpdateAvailable());
    EXPECT_GE(changes, 12);
    EXPECT_FALSE(offMain);
}

TEST_F(UpdateThreadsTest, StoreLookupIsDecidedOnTheMainThread) {
    sdk::RVZStoreUpdateManager::Services s;
    s.now = clock();
    s.alerts = alertRecorder();
    s.lookupBaseURL = service_.baseURL();
    bool offMain = false;  // outlives the manager, whatever ends the test
    sdk::RVZStoreUpdateManager m(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"),
                                 sdk::RVZDistributionEnvironmentAppStore, s);
    m.setEnableStoreUpdateManager(true);
    m.setCountryCode(std::string("DE"));
    m.addObserver(
        "", [&](const std::string&) { offMain = offMain || !platform::MainLoop::main().isMainThread(); });
    for (int round = 0; round < 6; ++round) {
        service_.setDefaultReply(
            Reply::withStatus(200, R"({"results":[{"version":"1.)" + std::to_string(round) +
                                       R"(","trackViewUrl":"https://store.example/x"}]})"));
        m.checkForUpdate();
        ASSERT_TRUE(runUntil([&] { return !m.isCheckInProgress(); }));
        // Read while the next transfer may already be running elsewhere.
        EXPECT_EQ(m.isUpdateAvailable(), round > 0);
        platform::MainLoop::main().runOnce(0);
        for (auto& a : alerts_)
            if (a.dismissed) a.dismissed(1);  // remind me
        alerts_.clear();
    }
    EXPECT_FALSE(offMain);
    EXPECT_EQ(platform::UserDefaults::standard().stringForKey(sdk::kRVZStoreUpdateLastStoreVersion), "1.0");
}

}  // namespace
