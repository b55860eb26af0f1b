// The rating prompt's threads (also run under ThreadSanitizer): many store lookups at once while the
// main thread reads what they learn, and the object going away while lookups are still running.
#include <gtest/gtest.h>

#include <string>

#include "tests/settings/rate_prompt_test_support.h"

namespace rptest {
namespace {

using platform::Value;

TEST_F(RatePromptTest, LookupsHandTheirFindingsToTheMainThreadOnly) {
    service_.setDefaultReply(jsonReply(storeAnswer("org.dudir.Dudir", "1.0", 987654321, 6014)));
    auto prompt = makePrompt();
    prompt->setPromptAtLaunch(false);
    for (int i = 0; i < 8; ++i) prompt->checkForConnectivityInBackground();
    // The main thread keeps reading the genre (through the message) and the id while they run.
    auto& loop = platform::MainLoop::main();
    std::string message;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            message = prompt->message();
            (void)prompt->appStoreID();
            return prompt->pendingLookups() == 0;
        },
        platform::secondsToNanos(20)));
    EXPECT_EQ(prompt->appStoreGenreID(), 6014u);
    EXPECT_EQ(prompt->appStoreID(), 987654321u);
    EXPECT_EQ(message.rfind("If you enjoy playing Dudir,", 0), 0u);
    EXPECT_EQ(defaults().integerForKey(kRatePromptAppStoreIDKey), 987654321);
}

TEST_F(RatePromptTest, AnObjectGoneWhileItsLookupsRunIsLeftAlone) {
    testhttp::Reply slow = jsonReply(storeAnswer("org.dudir.Dudir", "1.0", 987654321));
    slow.delay = std::chrono::milliseconds(200);
    service_.setDefaultReply(slow);
    {
        auto prompt = makePrompt();
        for (int i = 0; i < 4; ++i) prompt->promptIfNetworkAvailable();
        prompt->checkForConnectivityInBackground();
        prompt_.reset();
    }
    ASSERT_TRUE(service_.waitForAnswers(2, std::chrono::seconds(10)));
    // The outcomes arrive for nobody; nothing is shown, nothing is stored.
    platform::MainLoop::main().runForSeconds(0.5);
    EXPECT_TRUE(presenter_->alerts.empty());
    EXPECT_FALSE(defaults().hasStoredValue(kRatePromptAppStoreIDKey));
}

}  // namespace
}  // namespace rptest
