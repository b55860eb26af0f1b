// The rating prompt against the local HTTP service standing in for the store lookup: what it asks,
// how every kind of answer ends (an alert, an error reported, or quietly nothing) and "Rate It Now"
// opening the ratings page through https.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/system_info.h"
#include "tests/settings/rate_prompt_test_support.h"

namespace rptest {
namespace {

using platform::Value;

// The id in it is the one the store answers below give, so a match shows that the id from the
// lookup reached the page.
const char* kReviewsPage =
    "https://itunes.apple.com/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&"
    "id=987654321&pageNumber=0&sortOrdering=2&mt=8";

// Adds the stored state in which a prompt is due and a way to find the error notification. The
// clock, the recorded alerts and the service come from the base fixture.
class RatePromptLookupTest : public RatePromptTest {
  protected:
    // Eight days of use with nine counted uses: the next start is the tenth and a prompt is due.
    void seedDueState() {
        // Starts from an empty store, so neither a rated version nor a store id from an earlier
        // case can decide the outcome.
        fs::remove(defaultsFile());
        platform::UserDefaults d(defaultsFile());
        // Counted back from the test's own clock, which the prompt is measured against, not from
        // the time of day.
        d.setObject(kRatePromptFirstUsedKey, Value::date(clock_ - 8 * kDay));
        d.setInteger(kRatePromptUseCountKey, 9);
        d.setString(kRatePromptLastVersionUsedKey, "1.0");
    }

    // Finds the first error notification or gives null. The pointer leads into the recorded list,
    // so it is good until that list is cleared or grows.
    const platform::Notification* couldNotConnect() const {
        for (const auto& n : notifications_)
            if (n.name == kRatePromptCouldNotConnectToAppStore) return &n;
        return nullptr;
    }
};

// One answer of the store with all that should follow from it. The error code is looked at only
// when a domain is given, and a null failure text means that the wording is not checked.
struct LookupCase {
    const char* name;
    testhttp::Reply reply;
    std::uint64_t ownStoreId;  // the object's own id before the start (0: unknown)
    bool preview;
    bool alert;                     // the prompt shows
    std::optional<std::string> errorDomain;
    long errorCode;
    const char* failureText;        // after "RatePrompt rating process failed because: "
    std::uint64_t storedId;         // "RatePromptAppStoreID" afterwards (0: none)
};

// A perfectly good answer that the service holds back, so the timeout is the one thing that can
// make this case fail.
testhttp::Reply held() {
    testhttp::Reply r = jsonReply(storeAnswer("org.dudir.Dudir", "1.0", 987654321));
    r.hold = true;
    return r;
}

TEST_F(RatePromptLookupTest, EveryKindOfAnswerEndsAsItShould) {
    // The store's version blocks the prompt when it is newer: 0.9.9 against the installed 1.0
    // still prompts, 1.0.1 does not. The id is stored in that case all the same, because the
    // bundle id matched. In the case with two entries, the first belongs to another application
    // and the second decides, which stores 77.
    const LookupCase cases[] = {
        {"same bundle id, same version", jsonReply(storeAnswer("org.dudir.Dudir", "1.0", 987654321)), 0, false,
         true, std::nullopt, 0, nullptr, 987654321},
        {"same bundle id, older store version", jsonReply(storeAnswer("org.dudir.Dudir", "0.9.9", 987654321)), 0,
         false, true, std::nullopt, 0, nullptr, 987654321},
        {"another application's bundle id", jsonReply(storeAnswer("com.example.other", "1.0", 555)), 0, false,
         false, std::string(kRatePromptErrorDomain), 1,
         "Application bundle ID does not match expected value of com.example.other", 0},
        {"a newer version in the store", jsonReply(storeAnswer("org.dudir.Dudir", "1.0.1", 987654321)), 0, false,
         false, std::string(kRatePromptErrorDomain), 3, "Installed app is not the latest version available",
         987654321},
        {"not found (404)", jsonReply("{\"errorMessage\":\"Not Found\"}", 404), 0, false, false,
         std::string(kHTTPResponseErrorDomain), 404, "The server returned a 404 error", 0},
        {"server error (503)", jsonReply("", 503), 0, false, false, std::string(kHTTPResponseErrorDomain), 503,
         "The server returned a 503 error", 0},
        {"no content (204)", testhttp::Reply::withStatus(204), 987654321, false, false,
         std::string(kHTTPResponseErrorDomain), 204, "The server returned a 204 error", 0},
        {"malformed body", jsonReply("{\"resultCount\":1,\"results\":[{\"bundleId\":"), 0, false, false,
         std::string("JSON"), 3840, nullptr, 0},
        {"not JSON at all", jsonReply("<html>busy</html>"), 0, false, false, std::string("JSON"), 3840, nullptr, 0},
        {"results not a list", jsonReply("{\"results\":{\"bundleId\":\"org.dudir.Dudir\"}}"), 0, false, false,
         std::string("JSON"), 3840, "The App Store's answer is malformed: \"results\" is not a list", 0},
        {"entry not an object", jsonReply("{\"results\":[\"org.dudir.Dudir\"]}"), 0, false, false,
         std::string("JSON"), 3840, nullptr, 0},
        {"bundle id a number", jsonReply("{\"results\":[{\"bundleId\":12,\"trackId\":5}]}"), 0, false, false,
         std::string("JSON"), 3840, nullptr, 0},
        {"store id a text", jsonReply("{\"results\":[{\"bundleId\":\"org.dudir.Dudir\",\"trackId\":\"5\"}]}"), 0,
         false, false, std::string("JSON"), 3840, nullptr, 0},
        {"store version a number",
         jsonReply("{\"results\":[{\"bundleId\":\"org.dudir.Dudir\",\"trackId\":5,\"version\":2}]}"), 0, false,
         false, std::string("JSON"), 3840, nullptr, 0},
        {"top level a list", jsonReply("[1,2]"), 0, false, false, std::string("JSON"), 3840, nullptr, 0},
        {"not in the store, id unknown", jsonReply("{\"resultCount\":0,\"results\":[]}"), 0, false, false,
         std::nullopt, 0, nullptr, 0},
        {"not in the store, id known", jsonReply("{\"resultCount\":0,\"results\":[]}"), 42, false, false,
         std::string(kRatePromptErrorDomain), 2, "The application could not be found on the App Store.", 0},
        {"not in the store, id known, preview", jsonReply("{\"resultCount\":0,\"results\":[]}"), 42, true, true,
         std::nullopt, 0, nullptr, 0},
        {"the last entry counts",
         jsonReply("{\"results\":[{\"bundleId\":\"com.example.other\"},{\"bundleId\":\"org.dudir.Dudir\","
                   "\"trackId\":77,\"version\":\"1.0\"}]}"),
         0, false, true, std::nullopt, 0, nullptr, 77},
        {"timeout", held(), 0, false, false, std::string(platform::kURLErrorDomain), platform::kURLErrorTimedOut,
         nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before the prompt is made, since the start reads this state. The recorded alerts,
        // notifications and log lines are cleared too, as all cases share them.
        seedDueState();
        presenter_->alerts.clear();
        notifications_.clear();
        capture_->clear();
        service_.setDefaultReply(c.reply);
        // The service counts across all cases, so each one looks at the difference.
        std::size_t before = service_.requestCount();

        // The start runs once settle() turns the loop. Own id, preview mode and timeout are
        // therefore set between the two calls, in time to affect it.
        makePrompt();
        if (c.ownStoreId) prompt_->setAppStoreID(c.ownStoreId);
        prompt_->setPreviewMode(c.preview);
        if (c.reply.hold) prompt_->setLookupTimeoutSeconds(0.5);
        settle();
        // Lets the held reply go once the prompt has given up on it, so it does not linger into
        // whatever the service does next.
        if (c.reply.hold) service_.release();

        // The start looked the application up twice: once always, once to prompt. (A lookup that
        // timed out may have been given up before the service's thread had recorded it.)
        EXPECT_TRUE(service_.waitForRequests(before + 2));
        // The wait above proves at least two requests and this one rules out more.
        EXPECT_EQ(service_.requestCount() - before, 2u);
        EXPECT_EQ(presenter_->alerts.size(), c.alert ? 1u : 0u);
        EXPECT_EQ(prompt_->alertVisible(), c.alert);
        // Both flags must be down after every kind of answer; one left up would look like a check
        // still under way.
        EXPECT_FALSE(prompt_->checkingForPrompt());
        EXPECT_FALSE(prompt_->checkingForAppStoreID());
        // The use counts even when the lookup fails: nine stored plus this start.
        EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 10);
        EXPECT_EQ(static_cast<std::uint64_t>(defaults().integerForKey(kRatePromptAppStoreIDKey)), c.storedId);

        const platform::Notification* failure = couldNotConnect();
        // Checked in both directions, so a quiet ending must not report an error. Stopping here
        // also keeps the lines below from reading through a null pointer.
        ASSERT_EQ(failure != nullptr, c.errorDomain.has_value());
        if (c.errorDomain) {
            EXPECT_EQ(failure->userInfo.at("domain"), Value(*c.errorDomain));
            EXPECT_EQ(failure->userInfo.at("code"), Value(c.errorCode));
            // Reported once: the other lookup of the start finds no check under way.
            EXPECT_EQ(notified(kRatePromptCouldNotConnectToAppStore), 1u);
            EXPECT_EQ(capture_->count("RatePrompt rating process failed because: "), 1u);
            if (c.failureText) {
                EXPECT_TRUE(logged(std::string("RatePrompt rating process failed because: ") + c.failureText));
            }
        }
    }
}

TEST_F(RatePromptLookupTest, TheRequestNamesCountryAndBundleIdOrTheOwnStoreId) {
    seedDueState();
    makePrompt();
    // Set before the loop runs, so the first request already carries it.
    prompt_->setAppStoreCountry("eu");
    settle();
    auto requests = service_.requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/eu/lookup?bundleId=org.dudir.Dudir");
    EXPECT_TRUE(logged("RatePrompt is checking " + service_.baseURL() +
                       "eu/lookup?bundleId=org.dudir.Dudir to retrieve the App Store details..."));
    EXPECT_TRUE(logged("RatePrompt found the app on iTunes. The App Store ID is 987654321"));

    // An id kept by an earlier run does not change the question; the object's own id does.
    makePrompt();
    settle();
    EXPECT_EQ(service_.requests().back().target, "/US/lookup?bundleId=org.dudir.Dudir");
    makePrompt();
    // With an id of its own the object asks by "id" and leaves the bundle id out.
    prompt_->setAppStoreID(31337);
    settle();
    EXPECT_EQ(service_.requests().back().target, "/US/lookup?id=31337");
}

// The sources are added one after the other, each outranking the one before: the built-in address,
// the entry in the bundle's information, then the environment variable.
TEST_F(RatePromptLookupTest, TheServiceAddressIsConfigurable) {
    makePrompt();
    EXPECT_EQ(RatePrompt::create({})->storeLookupURL(), "https://itunes.apple.com");
    auto fresh = RatePrompt::create({});
    fresh->setAppStoreCountry("GB");
    EXPECT_EQ(fresh->lookupURL(), "https://itunes.apple.com/GB/lookup?bundleId=org.dudir.Dudir");
    // Comes back with its final slash as written. The object made earlier keeps the address it
    // had, as the last check of this test shows.
    setInfo("RatePromptStoreLookupURL", Value("http://127.0.0.1:9/"));
    EXPECT_EQ(RatePrompt::create({})->storeLookupURL(), "http://127.0.0.1:9/");
    setenv("DUDIR_STORE_LOOKUP_URL", "http://127.0.0.1:10", 1);
    EXPECT_EQ(RatePrompt::create({})->storeLookupURL(), "http://127.0.0.1:10");
    // The environment belongs to the whole process, so the variable must not stay for later tests.
    unsetenv("DUDIR_STORE_LOOKUP_URL");
    // A bundle id is sent as one query value, whatever it holds.
    fresh->setApplicationBundleID("org.dudir.Dudir&id=1 x");
    EXPECT_EQ(fresh->lookupURL(), "https://itunes.apple.com/GB/lookup?bundleId=org.dudir.Dudir%26id%3D1%20x");
}

TEST_F(RatePromptLookupTest, TheGenreLearntPicksTheGameMessage) {
    seedDueState();
    // The last argument is the genre in the store's answer.
    service_.setDefaultReply(jsonReply(storeAnswer("org.dudir.Dudir", "1.0", 987654321, 6014)));
    launch();
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_EQ(prompt_->appStoreGenreID(), 6014u);
    // The genre arrives with the same lookup that leads to the alert, so it has to be taken over
    // before the message is chosen. The start of the text is compared, not all of it.
    EXPECT_EQ(presenter_->alerts[0].message.rfind("If you enjoy playing Dudir,", 0), 0u);
}

TEST_F(RatePromptLookupTest, RateItNowOpensTheStorePageThroughHttps) {
    seedDueState();
    launch();
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    // The first button, "Rate It Now".
    tap(0);
    // The opener gets the https address although the log line below names the itms-apps one.
    EXPECT_EQ(opener_->urls, std::vector<std::string>{kReviewsPage});
    EXPECT_EQ(defaults().stringForKey(kRatePromptRatedVersionKey), "1.0");
    EXPECT_EQ(notified(kRatePromptUserDidAttemptToRateApp), 1u);
    EXPECT_EQ(notified(kRatePromptDidOpenAppStore), 1u);
    EXPECT_TRUE(logged("RatePrompt will open the App Store ratings page using the following URL: itms-apps://"));

    // Rated: the next starts never ask again.
    for (int i = 1; i <= 5; ++i) {
        clock_ += kDay;
        launch();
    }
    EXPECT_EQ(presenter_->alerts.size(), 1u);
}

// The desktop's opener gets the page and is not waited for; one that fails afterwards is said as a
// page that could not be opened, and the version is not counted as rated.
TEST_F(RatePromptLookupTest, TheDesktopOpenerReceivesTheHttpsPage) {
    // The exit status of the opener: 0 for a page that opened, 1 for one that failed after it was
    // started.
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        // A new directory per round, so the file from the first round cannot pass for that of the
        // second.
        fs::path dir = testsupport::tempDir();
        fs::path script = dir / "opener.sh";
        fs::path seen = dir / "seen.txt";
        // Records its argument and then exits with the given status. The printf adds no newline,
        // which lets the file be compared with the address as it is.
        testsupport::writeFile(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + "'\nexit " +
                                           std::to_string(status) + "\n");
        ::chmod(script.c_str(), 0755);
        platform::setURLOpenerForTesting(script.string());
        presenter_->alerts.clear();
        notifications_.clear();

        seedDueState();
        launch();
        // Has to come before the tap, which is what opens the page.
        prompt_->setLinkOpener(nullptr);  // back to the desktop's opener
        ASSERT_EQ(presenter_->alerts.size(), 1u);
        tap(0);
        // The opener runs on its own, so its file may appear some time after the tap has returned.
        ASSERT_TRUE(testsupport::waitForFile(seen));
        EXPECT_EQ(testsupport::readFile(seen), kReviewsPage);
        // Holds in both rounds: the notification follows the start of the opener, and a later
        // failure does not take it back.
        EXPECT_EQ(notified(kRatePromptDidOpenAppStore), 1u);
        auto& loop = platform::MainLoop::main();
        if (status == 0) {
            // The condition is never met, so the loop runs for the full 0.3 seconds and gives an
            // unwanted second alert time to show up.
            loop.runUntil([] { return false; }, platform::secondsToNanos(0.3));
            EXPECT_EQ(presenter_->alerts.size(), 1u);
            EXPECT_TRUE(defaults().hasStoredValue(kRatePromptRatedVersionKey));
        } else {
            // Ends as soon as the alert is there; the long limit is for a slow machine.
            ASSERT_TRUE(
                loop.runUntil([&] { return presenter_->alerts.size() == 2; }, platform::secondsToNanos(60)));
            EXPECT_EQ(presenter_->alerts[1].title, "Cannot Open the App Store");
            EXPECT_FALSE(defaults().hasStoredValue(kRatePromptRatedVersionKey));
        }
        platform::setURLOpenerForTesting(std::nullopt);
    }
}

TEST_F(RatePromptLookupTest, APageThatCannotOpenIsSaidAndTheUserIsAskedAgainLater) {
    // The opener refuses at once here, unlike the desktop's opener above that fails later, so no
    // notification of an opened store follows.
    opener_->succeeds = false;
    seedDueState();
    launch();
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    tap(0);
    EXPECT_EQ(opener_->urls, std::vector<std::string>{kReviewsPage});
    EXPECT_EQ(notified(kRatePromptDidOpenAppStore), 0u);
    EXPECT_FALSE(defaults().hasStoredValue(kRatePromptRatedVersionKey));
    // The prompt itself is the first alert and the error the second.
    ASSERT_EQ(presenter_->alerts.size(), 2u);
    EXPECT_EQ(presenter_->alerts[1].title, "Cannot Open the App Store");
    EXPECT_EQ(presenter_->alerts[1].message, std::string("No application on this computer could open ") +
                                                 kReviewsPage + ".");
    EXPECT_TRUE(logged("RatePrompt could not open the App Store ratings page"));
    // Closes the error alert, so the next start finds none on screen.
    presenter_->tap(0);

    opener_->succeeds = true;
    clock_ += kDay;
    launch();
    // The third alert is the prompt again, since the version was not stored as rated.
    EXPECT_EQ(presenter_->alerts.size(), 3u);
}

TEST_F(RatePromptLookupTest, WithoutAStoreIdTheRatingsPageWaitsForTheLookup) {
    makePrompt();
    // Keeps the start from prompting, so the pages opened in this test come from the calls to
    // rate().
    prompt_->setPromptAtLaunch(false);
    prompt_->setVerboseLogging(false);
    // The store does not know the application yet: nothing opens and nothing is stuck.
    service_.setDefaultReply(jsonReply("{\"resultCount\":0,\"results\":[]}"));
    // An earlier rating, there to show that a fruitless attempt does not erase it.
    defaults().setString(kRatePromptRatedVersionKey, "0.9");
    prompt_->rate();
    // True right after the call: rate() has no id to build the page from, so it starts a lookup
    // and returns before the answer.
    EXPECT_TRUE(prompt_->checkingForAppStoreID());
    settle();
    EXPECT_FALSE(prompt_->checkingForAppStoreID());
    EXPECT_TRUE(opener_->urls.empty());
    EXPECT_EQ(defaults().stringForKey(kRatePromptRatedVersionKey), "0.9");  // the earlier rating is kept

    // Now it does: the page opens once the id is known.
    service_.setDefaultReply(jsonReply(storeAnswer("org.dudir.Dudir", "1.0", 987654321)));
    // The same object as before; the first attempt must have left it ready for another.
    prompt_->rate();
    settle();
    EXPECT_FALSE(prompt_->checkingForAppStoreID());
    EXPECT_EQ(opener_->urls, std::vector<std::string>{kReviewsPage});
    // The id learnt stays with the object, besides being used for the page.
    EXPECT_EQ(prompt_->appStoreID(), 987654321u);
    EXPECT_EQ(defaults().stringForKey(kRatePromptRatedVersionKey), "1.0");

    // A failed lookup for the id: reported, and the rating not counted.
    service_.setDefaultReply(jsonReply("", 500));
    // A new object, because the previous one knows its id and would not need a lookup.
    makePrompt();
    prompt_->setPromptAtLaunch(false);
    // Lets the start of this object run its course against the failing service first, so that its
    // own notifications can be cleared and the one counted below belongs to rate().
    settle();
    // Takes the stored id away, or the page could be opened without asking the service.
    defaults().removeObject(kRatePromptAppStoreIDKey);
    defaults().removeObject(kRatePromptRatedVersionKey);
    notifications_.clear();
    prompt_->rate();
    settle();
    EXPECT_EQ(notified(kRatePromptCouldNotConnectToAppStore), 1u);
    EXPECT_FALSE(defaults().hasStoredValue(kRatePromptRatedVersionKey));
    // Still the one page from the attempt that succeeded.
    EXPECT_EQ(opener_->urls.size(), 1u);
}

TEST_F(RatePromptLookupTest, AnUnreachableServiceIsAnErrorNotAPrompt) {
    seedDueState();
    makePrompt();
    // Points the prompt at an address that refuses connections, before the start sends its
    // request.
    prompt_->setStoreLookupURL(testhttp::TestHttpService::refusedURL());
    settle();
    EXPECT_TRUE(presenter_->alerts.empty());
    ASSERT_NE(couldNotConnect(), nullptr);
    // The error comes from the connection and not from an answer, so the domain is that of URL
    // loading; the code is left open.
    EXPECT_EQ(couldNotConnect()->userInfo.at("domain"), Value(platform::kURLErrorDomain));
    EXPECT_FALSE(prompt_->checkingForPrompt());
}

}  // namespace
}  // namespace rptest
