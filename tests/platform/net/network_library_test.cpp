// libcurl is loaded while transfers run and closed when none has run for the idle delay: the
// process's memory map and the crash capture's image list are the witnesses.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "crashcore/image_list.h"
#include "platform/foundation/library.h"
#include "platform/net/http.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResult;
using testhttp::Reply;
using testhttp::TestHttpService;

// Long enough for a loaded machine; a wait ends as soon as what it waits for has happened.
constexpr auto kWait = 30s;

bool curlMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libcurl.so") != std::string::npos) return true;
    return false;
}

bool imageListNamesCurl() {
    auto* list = rccrash_shared_image_list();
    bool found = false;
    rccrash_async_image_list_set_reading(list, true);
    for (auto* i = rccrash_async_image_list_next(list, nullptr); i; i = rccrash_async_image_list_next(list, i)) {
        const char* name = rccrash_async_image_name(i);
        found = found || (name && std::string(name).find("/libcurl.so") != std::string::npos);
    }
    rccrash_async_image_list_set_reading(list, false);
    return found;
}

bool waitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeoutSeconds = 30;
    return request;
}

class NetworkLibrary : public ::testing::Test {
  protected:
    void SetUp() override { rccrash_shared_image_list(); }  // follows the loader from now on
    void TearDown() override { platform::setNetworkLibraryIdleDelay(platform::kNetworkLibraryIdleDelay); }
    TestHttpService service_;
};

// Every way a transfer can end gives the library back: after each, it is closed once idle, leaves
// the process and the image list, and the next transfer loads it again.
TEST_F(NetworkLibrary, EveryTransferEndGivesTheLibraryBackAndTheNextLoadsItAgain) {
    platform::setNetworkLibraryIdleDelay(100ms);
    EXPECT_FALSE(curlMapped()) << "loaded before any transfer";
    EXPECT_FALSE(platform::networkLibraryLoaded());

    struct Case {
        const char* name;
        std::function<void(TestHttpService&)> script;
        std::function<HttpRequest(TestHttpService&)> request;
        bool cancelWhileHeld;
        long status;  // 0: a failure with `code`
        long code;
    };
    const Case cases[] = {
        {"answered", [](TestHttpService& s) { s.script("/a", Reply::withStatus(200, "first")); },
         [](TestHttpService& s) { return get(s.baseURL() + "a"); }, false, 200, 0},
        {"refused", [](TestHttpService&) {}, [](TestHttpService&) { return get(TestHttpService::refusedURL()); },
         false, 0, platform::kURLErrorCannotConnectToHost},
        {"cancelled while the service holds it",
         [](TestHttpService& s) {
             Reply held = Reply::withStatus(200, "never read");
             held.hold = true;
             s.script("/held", held);
         },
         [](TestHttpService& s) { return get(s.baseURL() + "held"); }, true, 0, platform::kURLErrorCancelled},
        {"answer over the limit", [](TestHttpService& s) { s.script("/big", Reply::withStatus(200, std::string(5000, 'x'))); },
         [](TestHttpService& s) {
             auto r = get(s.baseURL() + "big");
             r.maxBodyBytes = 100;
             return r;
         },
         false, 0, platform::kURLErrorDataLengthExceedsMaximum},
        {"answered again", [](TestHttpService& s) { s.script("/b", Reply::withStatus(404, "second")); },
         [](TestHttpService& s) { return get(s.baseURL() + "b"); }, false, 404, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script(service_);
        const std::size_t before = service_.requestCount();
        std::promise<HttpResult> done;
        auto task = platform::HttpTask::start(c.request(service_), [&done](const HttpResult& r) { done.set_value(r); });
        if (c.cancelWhileHeld) {
            ASSERT_TRUE(service_.waitForRequests(before + 1));
            // In use: the idle delay has long passed, yet the library stays while the transfer runs.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(curlMapped());
            EXPECT_TRUE(imageListNamesCurl());
            task->cancel();
        }
        auto result = done.get_future();
        ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
        const HttpResult r = result.get();
        if (c.status) {
            ASSERT_TRUE(r.response);
            EXPECT_EQ(r.response->statusCode, c.status);
            EXPECT_FALSE(r.error);
        } else {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->code, c.code) << r.error->text;
        }
        EXPECT_TRUE(waitUntil([] { return !platform::networkLibraryLoaded(); })) << "libcurl is still loaded";
        EXPECT_FALSE(curlMapped()) << "libcurl is still mapped";
        EXPECT_FALSE(imageListNamesCurl()) << "the crash image list still names libcurl";
    }
    service_.release();
}

TEST_F(NetworkLibrary, TheLibraryIsInTheImageListWhileLoadedAndStaysUntilTheDelayPasses) {
    platform::setNetworkLibraryIdleDelay(1h);
    service_.setDefaultReply(Reply::withStatus(200, "ok"));
    auto r = platform::performHttpRequest(get(service_.baseURL() + "x"));
    ASSERT_TRUE(r.response) << (r.error ? r.error->text : "");
    EXPECT_EQ(r.response->body, "ok");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(curlMapped());
    EXPECT_TRUE(imageListNamesCurl());
    // A shorter delay applies at once to a library already idle.
    platform::setNetworkLibraryIdleDelay(0ms);
    EXPECT_TRUE(waitUntil([] { return !platform::networkLibraryLoaded(); }));
    EXPECT_FALSE(curlMapped());
    EXPECT_FALSE(imageListNamesCurl());
}

std::atomic<int> gLoaderEvents{0};

// Transfers on many threads while the library keeps being closed between them (no idle delay):
// each one works, whether it starts before, during or after a close. Waves of threads start
// together; every other wave starts only once the library is closed, the others race the close
// the previous wave left pending.
TEST_F(NetworkLibrary, ManyThreadsTransferWhileTheLibraryIsClosedAndLoadedAgain) {
    platform::setNetworkLibraryIdleDelay(0ms);
    gLoaderEvents = 0;
    platform::setLibraryOpenedObserver([] { ++gLoaderEvents; });
    service_.setDefaultReply(Reply::withStatus(200, "same answer"));
    constexpr int kWaves = 10;
    constexpr int kThreads = 6;
    std::atomic<int> good{0};
    std::vector<std::string> failures(kThreads);
    for (int wave = 0; wave < kWaves; ++wave) {
        if (wave % 2 == 0) {
            ASSERT_TRUE(waitUntil([] { return !platform::networkLibraryLoaded(); }));
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::microseconds((wave * 7 + t * 13) % 40 * 50));
                auto r = platform::performHttpRequest(get(service_.baseURL() + "t" + std::to_string(t)));
                if (r.response && r.response->statusCode == 200 && r.response->body == "same answer")
                    ++good;
                else if (failures[t].empty())
                    failures[t] = r.error ? r.error->text : "no answer";
            });
        }
        go.store(true);
        for (auto& thread : threads) thread.join();
    }
    platform::setLibraryOpenedObserver(nullptr);
    EXPECT_EQ(good.load(), kWaves * kThreads);
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // Loaded at least once per wave that started with it closed, and closed after each of those.
    EXPECT_GE(gLoaderEvents.load(), kWaves - 1);
    EXPECT_TRUE(waitUntil([] { return !platform::networkLibraryLoaded(); }));
    EXPECT_FALSE(curlMapped());
}

// A child process whose loader finds, first, a "libcurl" without curl's functions (a real shared
// library that is not curl, under curl's name): the request fails with a clear error and reaches
// nobody; once that file is gone, the next request loads the real library and works. The test runs
// itself again as that child (the loader's search path is read when a process starts).
TEST_F(NetworkLibrary, UnusableLibraryFailsTheRequestAndTheNextOneTriesAgain) {
    if (const char* fake = std::getenv("DUDIR_TEST_FAKE_CURL")) {
        service_.setDefaultReply(Reply::withStatus(200, "ok"));
        auto failed = platform::performHttpRequest(get(service_.baseURL() + "x"));
        EXPECT_FALSE(failed.response);
        ASSERT_TRUE(failed.error);
        EXPECT_EQ(failed.error->domain, platform::kURLErrorDomain);
        EXPECT_EQ(failed.error->code, platform::kURLErrorUnknown);
        EXPECT_NE(failed.error->text.find("network library is not available"), std::string::npos)
            << failed.error->text;
        EXPECT_NE(failed.error->text.find("curl_"), std::string::npos) << "names what is missing";
        EXPECT_EQ(service_.requestCount(), 0u);
        EXPECT_FALSE(platform::networkLibraryLoaded());

        std::filesystem::remove(fake);
        auto worked = platform::performHttpRequest(get(service_.baseURL() + "x"));
        ASSERT_TRUE(worked.response) << (worked.error ? worked.error->text : "");
        EXPECT_EQ(worked.response->body, "ok");
        EXPECT_TRUE(platform::networkLibraryLoaded());
        return;
    }
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
    const auto dir = testsupport::tempDir();
    const auto fake = dir / "libcurl.so.4";
    std::filesystem::copy_file(info.dli_fname, fake);
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string out;
    const int status = testsupport::runCommand(
        "DUDIR_TEST_FAKE_CURL='" + fake.string() + "' LD_LIBRARY_PATH='" + dir.string() + "' '" + self +
            "' --gtest_filter=NetworkLibrary.UnusableLibraryFailsTheRequestAndTheNextOneTriesAgain 2>&1",
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(fake)) << "the child did not get that far";
}

}  // namespace

// A script's "wait-network" waits for the transfers under way: a task counts as running until its
// completion has returned (what it handed on is then there to be found), however its answer comes.
TEST(HttpTasks, RunUntilTheirCompletionHasReturned) {
    TestHttpService service;
    Reply held = Reply::withStatus(200, "late");
    held.hold = true;
    service.script("/held", held);
    std::atomic<int> completed{0};
    HttpRequest slow, refused;
    slow.url = service.baseURL() + "held";
    refused.url = TestHttpService::refusedURL();
    for (const HttpRequest& r : {slow, refused})
        platform::HttpTask::start(r, [&completed](const HttpResult&) {
            std::this_thread::sleep_for(50ms);  // a completion that takes its time
            ++completed;
        });
    ASSERT_TRUE(service.waitForRequests(1));
    EXPECT_GE(platform::HttpTask::running(), 1);
    EXPECT_FALSE(platform::HttpTask::waitUntilNoneRuns(200ms)) << "the held answer is still to come";
    service.release();
    ASSERT_TRUE(platform::HttpTask::waitUntilNoneRuns(kWait));
    EXPECT_EQ(completed.load(), 2);
    EXPECT_EQ(platform::HttpTask::running(), 0);
}
