// The library core under concurrent use (also run under ThreadSanitizer): the logger's level and
// handler, the anonymous id, keychain writers and the HTTP client's queue.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "platform/keychain/keychain.h"
#include "sdk/core/http_client.h"
#include "sdk_test_support.h"
#include "tests/httpservice/test_http_service.h"

namespace sdktest {
namespace {

using namespace sdk;
using platform::MainLoop;

class ThreadsTest : public SdkTest {};

TEST_F(ThreadsTest, HandlerAndLevelMayChangeWhileOtherThreadsLog) {
    // Four threads log without pause while handlers and levels are swapped: every handler gets
    // their messages, each whole, at its level, from its function; the level set is the level read.
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&, t] {
            while (!stop) RVZ_LOG_VERBOSE("VERBOSE: thread %d", t);
        });
    }
    struct Seen {
        std::atomic<int> messages{0};
        std::atomic<int> wrong{0};
    };
    const auto patience = std::chrono::seconds(10);  // a hang guard, not a timing
    for (int i = 0; i < 100; ++i) {
        auto seen = std::make_shared<Seen>();  // a replaced handler may still be running
        RVZSdkLogger::setLogHandler([seen](const RVZSdkMessage& m, unsigned level, const char*, const char* function,
                                           unsigned line) {
            std::string text = m ? m() : std::string();
            bool whole = text.size() == 17 && text.rfind("VERBOSE: thread ", 0) == 0 && text[16] >= '0' &&
                         text[16] <= '3';
            if (whole && level == RVZSdkLogLevelVerbose && function && std::string(function).find("TestBody") !=
                    std::string::npos && line > 0)
                ++seen->messages;
            else
                ++seen->wrong;
        });
        RVZSdkLogger::setCurrentLogLevel(static_cast<unsigned>(i % 5));
        EXPECT_EQ(RVZSdkLogger::currentLogLevel(), static_cast<unsigned>(i % 5));
        auto until = std::chrono::steady_clock::now() + patience;
        while (seen->messages < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        RVZSdkLogger::setLogHandler(nullptr);
        EXPECT_EQ(seen->wrong, 0) << "round " << i;
        if (seen->messages < 3) {
            ADD_FAILURE() << "round " << i << ": the handler received " << seen->messages << " messages";
            break;
        }
    }
    // The default handler, back, prints them at the verbose level.
    RVZSdkLogger::setLogHandler(RVZSdkLogger::defaultLogHandler());
    RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelVerbose);
    auto until = std::chrono::steady_clock::now() + patience;
    while (!logged("VERBOSE: thread ") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    stop = true;
    for (auto& t : loggers) t.join();
    EXPECT_TRUE(logged("VERBOSE: thread "));
    RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelWarning);
}

TEST_F(ThreadsTest, AnonymousIdAndUserValuesWrittenFromManyThreads) {
    std::vector<std::string> ids(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            ids[i] = rvz_anonymousInstallId(false);
            RVZKeychainUtils::storeUsername("key" + std::to_string(i), std::string("v"),
                                            rvz_keychainServiceName(), true);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    std::string last;
    for (int i = 0; i < 5; ++i) last = rvz_anonymousInstallId(true);
    rvz_waitForAnonymousIdWrites();
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("appAnonID"), rvz_keychainServiceName()),
              last);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(
            RVZKeychainUtils::getPasswordForUsername("key" + std::to_string(i), rvz_keychainServiceName()),
            "v");
}

TEST_F(ThreadsTest, TwoWritersOfOneAccountBothSucceedAndOneValueWins) {
    // A look-up followed by a separate add let the second writer fail with a duplicate item.
    for (int round = 0; round < 40; ++round) {
        const std::string account = "race" + std::to_string(round);
        std::atomic<int> succeeded{0}, ready{0};
        std::vector<std::thread> writers;
        for (const char* value : {"first", "second"}) {
            writers.emplace_back([&, value] {
                ++ready;
                while (ready.load() < 2) {
                }
                if (RVZKeychainUtils::storeUsername(account, std::string(value), rvz_keychainServiceName(), true))
                    ++succeeded;
            });
        }
        for (auto& w : writers) w.join();
        ASSERT_EQ(succeeded.load(), 2) << "round " << round;
        OptString stored = RVZKeychainUtils::getPasswordForUsername(account, rvz_keychainServiceName());
        ASSERT_TRUE(stored == "first" || stored == "second") << "round " << round;
    }
}

TEST_F(ThreadsTest, RequestsEnqueuedAndCancelledFromOtherThreads) {
    testhttp::TestHttpService service;
    // A short pause in each answer: a second request sent while one runs would be seen.
    testhttp::Reply ok = testhttp::Reply::withStatus(200, "ok");
    ok.delay = std::chrono::milliseconds(5);
    service.setDefaultReply(ok);
    std::atomic<int> completions{0};  // outlives the client and the transfers it lets go of
    RVZRedodoVizClient client(service.baseURL());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                client.getPath("p" + std::to_string(t), std::nullopt,
                               [&](RVZHTTPOperation&, const std::optional<std::string>&,
                                   const std::optional<platform::Error>&) { ++completions; });
        });
    }
    std::thread canceller([&] { client.cancelOperationsWithPath(std::string("p3"), std::nullopt); });
    for (auto& t : threads) t.join();
    canceller.join();
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return client.operationQueue().operationCount() == 0; },
                                          60 * platform::kNanosPerSecond));
    MainLoop::main().runFor(platform::secondsToNanos(0.1));
    EXPECT_GE(completions.load(), 15);
    EXPECT_LE(completions.load(), 20);
    EXPECT_EQ(service.maxInFlight(), 1);
}

}  // namespace
}  // namespace sdktest
