// The update manager against the test HTTP service: the exact feed request, the answer table
// (malformed answers are errors and change nothing), the decision rules, filtering, due rules,
// the alerts and their buttons, usage time, the install link and the exit after an install.
#include "sdk/update/update_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <vector>

#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/main_loop.h"
#include "platform/system/system_info.h"
#include "platform/ui/view_controller.h"
#include "sdk/core/observable.h"
#include "sdk/core/service_url.h"
#include "sdk/update/update_screen_model.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/update/update_test_support.h"

namespace {

namespace fs = std::filesystem;
using sdk::RVZUpdateManager;
using testhttp::Reply;

constexpr const char* kAppId = "3f8a1c7e2b9d40e6a5c1f7d2b8e4a093";
// Answers are scripted under this path, so a manager asking for another application id would not
// get them.
const std::string kFeedPath = std::string("/api/2/apps/") + kAppId;

// Builds the JSON of one feed version. `extra` is pasted in after the id and must therefore begin
// with its own comma, as in ,"mandatory":true. The version is quoted, since a number there makes
// the entry invalid.
std::string entry(const std::string& version, long id, const std::string& extra = "") {
    return R"({"title":"Dudir","version":")" + version +
           R"(","shortversion":"2.2","timestamp":1710497430,"id":)" + std::to_string(id) + extra + "}";
}

// Joins the entries in the order given, newest first by the tests' convention. The comma goes in
// front of an entry once the list holds something, so an empty vector gives a valid empty list.
std::string feed(const std::vector<std::string>& entries, const std::string& company = "ACME") {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
    return R"({"company":")" + company + R"(","versions":[)" + list + "]}";
}

// Adds to the shared update fixture a local HTTP service and a factory for managers whose side
// effects are recorded.
class UpdateManagerTest : public updatetest::UpdateTest {
  protected:
    // Each call acts like a launch of the application: a new manager over whatever the user
    // defaults and the usage file hold by then. The default environment is a build outside the
    // store, the kind that checks the feed.
    std::unique_ptr<RVZUpdateManager> make(long environment = sdk::RVZDistributionEnvironmentOther) {
        RVZUpdateManager::Services s;
        s.now = clock();
        s.systemVersion = [] { return std::string("10.3.1"); };
        s.alerts = alertRecorder();
        s.opener = openerRecorder();
        // Records the exit status and returns, so code after the exit call goes on running here,
        // which it would not do in the application.
        s.exit = [this](int status) { exits_.push_back(status); };
        // Writes -1 into the same list as the exit statuses, so that one vector shows whether the
        // crash side was told before the exit.
        s.leavingAppSafely = [this] { exits_.push_back(-1); };
        auto m = std::make_unique<RVZUpdateManager>(std::string(kAppId), environment, s);
        m->setServerURL(service_.baseURL());
        return m;
    }
    // One feed check (user-requested when `feedback`), waited for to its end.
    void check(RVZUpdateManager& m, bool feedback = false) {
        // Returns at once when the manager refuses to start a check, because nothing is then in
        // progress. A timeout in the ASSERT leaves this helper but not the calling test, which
        // goes on to its own expectations.
        m.checkForUpdateShowFeedback(feedback);
        ASSERT_TRUE(runUntil([&] { return !m.isCheckInProgress(); }));
    }
    // Scripts an answer for the feed path. The tests do this before each check they expect to
    // reach the service.
    void answer(Reply r) { service_.script(kFeedPath, std::move(r)); }
    void answer(const std::string& body) { answer(Reply::withStatus(200, body)); }
    // The identity of the executable under test cannot be written down in advance, so a throwaway
    // manager is asked for it. Building that manager also leaves its marks in the shared defaults,
    // which matters to tests about a first start.
    std::string running() { return make()->executableUUID(); }

    testhttp::TestHttpService service_;
    std::vector<int> exits_;
};

// ---- the request ----

TEST_F(UpdateManagerTest, FeedRequestHasTheExactTargetAndHeaders) {
    // The first start is sent as a calendar date, so the time zone is pinned. The moment used is
    // 10:10:30 on 15 March in UTC; a zone 14 hours ahead would already give 03/16.
    setenv("TZ", "UTC", 1);
    tzset();
    // Set before make(), because the manager notes the installation date from this clock when it
    // is built.
    now_ = 1710497430;  // 03/15/2024
    auto m = make();
    // 61 seconds of use become 120 in the request: usage is sent in seconds, rounded up to a whole
    // minute.
    m->storeUsageTimeForCurrentVersion(61);
    answer(feed({entry("57", 1)}));
    check(*m);
    ASSERT_EQ(service_.requestCount(), 1u);
    auto r = service_.requests()[0];
    // The part of the target that goes out whether or not usage data may be sent. The fields after
    // it are the ones the user can hold back, as the second half of the test shows.
    const std::string base =
        kFeedPath + "?format=json&extended=true&sdk=DodaruVAR&sdk_version=4.1.4&uuid=" + m->executableUUID();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, base +
                            "&app_version=57&os=iOS&os_version=10.3.1&device=" + platform::hardwareModel() +
                            "&lang=en&first_start_at=03%2F15%2F2024&usage_time=120");
    EXPECT_EQ(r.header("User-Agent"), "Sdk/iOS");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(m->executableUUID().size(), 32u);

    // With usage data off, the target must equal the base exactly, so a new usage field sent
    // regardless of the setting fails here.
    m->setSendUsageData(false);
    answer(feed({entry("57", 1)}));
    check(*m);
    ASSERT_EQ(service_.requestCount(), 2u);
    EXPECT_EQ(service_.requests()[1].target, base);
}

// A value holding "&" or "=" stays inside its own key.
TEST_F(UpdateManagerTest, QueryValuesAreEscapedOneByOne) {
    // Pasted in raw, this value would end app_version at 57 and add a second "os" key. Escaped,
    // its "&" becomes %26 and its "=" becomes %3D, and the real os=iOS follows as its own key.
    setInfo("CFBundleVersion", platform::Value("57&os=Android"));
    auto m = make();
    answer(feed({entry("57", 1)}));
    check(*m);
    ASSERT_EQ(service_.requestCount(), 1u);
    EXPECT_NE(service_.requests()[0].query.find("&app_version=57%26os%3DAndroid&os=iOS&"), std::string::npos)
        << service_.requests()[0].query;
}

// "lang" is the bundle's localization the user prefers, else the bundle's own region.
TEST_F(UpdateManagerTest, LanguageIsTheBundlesPreferredLocalization) {
    // The user prefers German, but the bundle has no German folder yet, so the first request falls
    // back to the region "en".
    setInfo("CFBundleDevelopmentRegion", platform::Value("en"));
    platform::setPreferredLanguageForTesting(std::string("de"));
    auto m = make();
    EXPECT_NE(m->requestForUpdateCheck().url.find("&lang=en&"), std::string::npos);
    // The same manager picks up the new folder, so the language is worked out when a request is
    // built and not once at construction. No transfer is needed to see it: requestForUpdateCheck()
    // just returns the request.
    addResource("de.lproj/Localizable.strings", "\"a\" = \"b\";");
    EXPECT_NE(m->requestForUpdateCheck().url.find("&lang=de&"), std::string::npos);
}

// ---- the answer table ----

TEST_F(UpdateManagerTest, MalformedOrFailedAnswersAreErrorsThatChangeNothing) {
    // Ten mebibytes that repeat nine JSON characters. It opens like an object but breaks the
    // grammar at the second character, so size alone does not decide the outcome.
    std::string garbage(10u << 20, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>("{[\"x:1,]}"[i % 9]);
    Reply gzipFeed = Reply::withStatus(200);
    // The cases show which test of an answer comes first. An error status wins over the body, so a
    // 503 carrying a valid feed is still reported by its status. An empty body is told apart from
    // one that cannot be read. A 302 is not reported by its status: its body is judged like that
    // of any other answer.
    struct Case {
        const char* what;
        Reply reply;
        std::string message;  // of the error alert
    } cases[] = {
        {"404", Reply::withStatus(404, "nope"), "Sdk API received HTTP Status Code 404"},
        {"500 page", Reply::withStatus(500, "<html><body>Internal error</body></html>"),
         "Sdk API received HTTP Status Code 500"},
        {"503 with a feed body", Reply::withStatus(503, feed({entry("99", 9)}, "Other")),
         "Sdk API received HTTP Status Code 503"},
        {"empty", Reply::withStatus(200, ""), "Server returned an empty response."},
        {"not JSON", Reply::withStatus(200, "Dudir feed, not JSON"), "Invalid data received from server."},
        {"not UTF-8", Reply::withStatus(200, "{\"company\":\"\xff\xfe\"}"),
         "Invalid data received from server."},
        {"an array", Reply::withStatus(200, "[1,2,3]"), "Invalid data received from server."},
        {"versions not a list", Reply::withStatus(200, R"({"company":"Other","versions":{"a":1}})"),
         "Invalid data received from server."},
        {"10 MB of garbage", Reply::withStatus(200, garbage), "Invalid data received from server."},
        {"302 not followed", Reply::redirect("/elsewhere"), "Invalid data received from server."},
        {"empty 302",
         [] {
             // The ready-made redirect carries a short text as its body, which would be reported
             // as invalid data; clearing it reaches the message for an empty response instead.
             Reply r = Reply::redirect("/elsewhere");
             r.body.clear();
             return r;
         }(),
         "Server returned an empty response."},
    };
    // Every case first takes in a good feed, so that there is a company, a list and a pending
    // update which the bad answer could damage.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The date left by the former case goes first, so the one remembered below belongs to this
        // case's good check.
        platform::UserDefaults::standard().removeObject(sdk::kRVZUpdateDateOfLastCheck);
        auto m = make();
        answer(feed({entry("58", 5)}));
        check(*m);
        ASSERT_TRUE(m->isUpdateAvailable());
        const double first = *m->lastCheck();
        alerts_.clear();
        // The service counts requests over all cases, so the expectation is this number plus one
        // and not a fixed total.
        const std::size_t before = service_.requestCount();
        // Moving the clock makes a wrongly updated check date visible; without it, the old and the
        // new date would be equal.
        now_ += 100;
        answer(c.reply);
        // Asked for with feedback, since the failure alert is the thing to be read. The request
        // for feedback is used up by this check, as showFeedback() shows afterwards.
        check(*m, true);
        EXPECT_EQ(service_.requestCount(), before + 1) << "one request, no redirect followed";
        ASSERT_EQ(alerts_.size(), 1u);
        EXPECT_EQ(alerts_[0].alert.title, "Update check failed");
        EXPECT_EQ(alerts_[0].alert.message, c.message);
        EXPECT_FALSE(m->showFeedback());
        EXPECT_EQ(m->lastCheck(), first) << "a failed answer is no check";
        EXPECT_EQ(m->companyName(), "ACME");
        EXPECT_EQ(m->appVersions().front().version, "58");
        EXPECT_TRUE(m->isUpdateAvailable());
        EXPECT_FALSE(m->isCheckInProgress());
        now_ += 100;
    }
}

// The transfer options the feed uses: no redirect followed, an answer over the limit ends the transfer.
TEST_F(UpdateManagerTest, TransferRefusesRedirectsAndOverlongAnswers) {
    // The target of the redirect is scripted as well, so a client that did follow it would get a
    // 200 and fail the status check, rather than fail for lack of an answer.
    service_.script("/moved", Reply::redirect("/target"));
    service_.script("/target", Reply::withStatus(200, "target"));
    service_.script("/long", Reply::withStatus(200, std::string(5000, 'x')));
    platform::HttpRequest r;
    r.url = service_.baseURL() + "moved";
    r.followRedirects = false;
    // Calls the transfer function directly, without a manager. With redirects off, the 302 comes
    // back as an ordinary response with its own body and not as an error.
    platform::HttpResult moved = platform::performHttpRequest(r);
    ASSERT_TRUE(moved.response);
    EXPECT_EQ(moved.response->statusCode, 302);
    EXPECT_EQ(moved.response->body, "redirecting");
    r.url = service_.baseURL() + "long";
    // The limit is inclusive: a body of 5000 bytes is an error under a limit of 4999 and arrives
    // whole under 5000.
    r.maxBodyBytes = 4999;
    platform::HttpResult tooLong = platform::performHttpRequest(r);
    ASSERT_TRUE(tooLong.error);
    EXPECT_EQ(tooLong.error->code, platform::kURLErrorDataLengthExceedsMaximum);
    r.maxBodyBytes = 5000;
    service_.script("/long", Reply::withStatus(200, std::string(5000, 'x')));
    platform::HttpResult fits = platform::performHttpRequest(r);
    ASSERT_TRUE(fits.response);
    EXPECT_EQ(fits.response->body.size(), 5000u);
    // One request for the redirect and two for the long body; a fourth would mean that the
    // redirect's target had been fetched.
    EXPECT_EQ(service_.requestCount(), 3u);
}

// A transfer that fails before any answer goes the same way as a bad answer: the user who asked
// sees the alert, the check ends, and the date stays at the distant past as if no check had been
// made.
TEST_F(UpdateManagerTest, TransferFailureIsReportedAndEndsTheCheck) {
    auto m = make();
    m->setServerURL(testhttp::TestHttpService::refusedURL());
    check(*m, true);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].alert.title, "Update check failed");
    EXPECT_EQ(m->lastCheck(), sdk::kRVZDistantPast);
}

TEST_F(UpdateManagerTest, GzipFeedIsDecodedAndAFeedWithoutVersionsCountsAsACheck) {
    Reply r = Reply::withStatus(200);
    std::string plain = feed({entry("58", 5)});
    auto file = testsupport::tempDir() / "feed.gz";
    // The shell's gzip makes the body, so the decoder is not tested against an encoder of our own.
    // The feed holds no single quote, which is what lets it stand between single quotes in the
    // command.
    ASSERT_EQ(testsupport::runCommand("printf '%s' '" + plain + "' | gzip -c > '" + file.string() + "'"), 0);
    r.body = testsupport::readFile(file);
    // The header is what marks the body as compressed; the bytes alone would be taken for a
    // malformed feed.
    r.headers.emplace_back("Content-Encoding", "gzip");
    auto m = make();
    answer(r);
    check(*m);
    EXPECT_TRUE(m->isUpdateAvailable());
    EXPECT_EQ(m->companyName(), "ACME");

    // Time moves on so that the second check's date differs from the first one's.
    now_ += 50;
    sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelInfo);
    // A feed with no "versions" key is accepted, unlike one where the key holds something other
    // than a list. The company name is taken over and the check is dated, while the known versions
    // stay.
    answer(R"({"company":"New name"})");
    check(*m);
    EXPECT_EQ(m->lastCheck(), now_);
    EXPECT_EQ(m->companyName(), "New name");
    EXPECT_TRUE(logged("WARNING: No versions available for download on RedodoViz."));
    EXPECT_EQ(m->appVersions().front().version, "58") << "the list stays";
}

// ---- decisions ----

TEST_F(UpdateManagerTest, FirstLaunchHasTheRunningBuildAndNoUpdate) {
    // Before any check the list is not empty: it holds one entry made from the bundle's own
    // version and short version. Code that reads the front of the list relies on this.
    auto m = make();
    ASSERT_EQ(m->appVersions().size(), 1u);
    EXPECT_EQ(m->appVersions()[0].version, "57");
    EXPECT_EQ(m->appVersions()[0].shortVersion, "2.1");
    EXPECT_FALSE(m->isUpdateAvailable());
    EXPECT_TRUE(m->firstStartAfterInstall());
}

// Covers how a newest entry with the same build number is judged. On a first start the running
// executable's UUID is looked for among the uploads of that build, and the id found is learnt. On
// later starts the stored id, 40 here, is compared with the newest one: 41 is an update, 40 and 39
// are not.
TEST_F(UpdateManagerTest, DecisionTable) {
    const std::string me = running();
    const std::string mine = R"(,"uuids":{"x86_64":")" + me + R"("})";
    const std::string other = R"(,"uuids":{"x86_64":"ffffffffffffffffffffffffffffffff"})";
    // In the third case the newest upload, 41, has another UUID and ours sits at 40, so 40 is
    // learnt and 41 is offered. In the fourth case build 56 lies between, the search stops there,
    // and id 20 is not learnt.
    struct Case {
        const char* what;
        bool firstStart;  // else the installed identity is (running UUID, build 40)
        std::vector<std::string> entries;
        bool update;
        std::optional<std::int64_t> learntID;
    } cases[] = {
        {"newer build", true, {entry("58", 50), entry("57", 40)}, true, std::nullopt},
        {"same build, running UUID newest", true, {entry("57", 41, mine), entry("57", 40)}, false, 41},
        {"same build, running UUID in an older upload",
         true,
         {entry("57", 41, other), entry("57", 40, mine)},
         true,
         40},
        {"same build, running UUID only past another build",
         true,
         {entry("57", 41, other), entry("56", 30), entry("57", 20, mine)},
         false,
         std::nullopt},
        {"not first start, newer upload", false, {entry("57", 41)}, true, 40},
        {"not first start, same upload", false, {entry("57", 40)}, false, 40},
        {"not first start, older upload", false, {entry("57", 39)}, false, 40},
        {"older build only", true, {entry("56", 30)}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one store, so the installed identity and the cached list are cleared;
        // otherwise the id learnt by one case would turn the next into a later start.
        auto& d = platform::UserDefaults::standard();
        for (const char* k : {sdk::kRVZUpdateInstalledUUID, sdk::kRVZUpdateInstalledVersionID,
                              sdk::kRVZUpdateArrayOfLastCheck})
            d.removeObject(k);
        // Both keys are needed to play a later start: the UUID says that this executable was seen
        // before, and the id says which upload it was.
        if (!c.firstStart) {
            d.setString(sdk::kRVZUpdateInstalledUUID, me);
            d.setInteger(sdk::kRVZUpdateInstalledVersionID, 40);
        }
        auto m = make();
        EXPECT_EQ(m->firstStartAfterInstall(), c.firstStart);
        answer(feed(c.entries));
        check(*m);
        EXPECT_EQ(m->isUpdateAvailable(), c.update);
        EXPECT_EQ(m->installedVersionID(), c.learntID);
        // The learnt id must also be stored, or the next launch could not tell a newer upload of
        // the same build.
        if (c.learntID) {
            EXPECT_EQ(d.integerForKey(sdk::kRVZUpdateInstalledVersionID), *c.learntID);
        }
    }
}

// An older build is never offered, also after this process saw a newer one that was withdrawn.
TEST_F(UpdateManagerTest, WithdrawnNewerBuildIsNoLongerOffered) {
    // The second feed lists 56, below the running 57. The earlier offer of 58 must go with it, and
    // a download asked for now must open no link.
    auto m = make();
    answer(feed({entry("58", 5)}));
    check(*m);
    ASSERT_TRUE(m->isUpdateAvailable());
    answer(feed({entry("56", 4)}));
    check(*m);
    EXPECT_FALSE(m->isUpdateAvailable());
    EXPECT_FALSE(m->initiateAppDownload());
    EXPECT_TRUE(opened_.empty());
}

// Each entry is judged alone, so a bad one does not cost its neighbours. With system 10.3.1,
// version 60 needs 11.0 and is left out, a null minimum counts as none, and 10.3 is met.
TEST_F(UpdateManagerTest, EntriesNeedingANewerSystemOrInvalidAreDropped) {
    auto m = make();
    answer(feed({entry("60", 6, R"(,"minimum_os_version":"11.0")"),
                 entry("59", 5, R"(,"minimum_os_version":null)"),
                 R"({"title":"Dudir","version":58,"timestamp":1710497430})", R"("not an entry")",
                 entry("58", 4, R"(,"minimum_os_version":"10.3")")}));
    check(*m);
    ASSERT_EQ(m->appVersions().size(), 2u);
    EXPECT_EQ(m->appVersions()[0].version, "59");
    EXPECT_EQ(m->appVersions()[1].version, "58");
    // Two errors for five entries: one for the version given as a number and one for the plain
    // string. The entry that needs a newer system is left out without being reported as invalid.
    EXPECT_EQ(loggedCount("ERROR: Invalid data received from server."), 2u);
    EXPECT_TRUE(m->isUpdateAvailable());
}

// An update is mandatory when any version above the running 57 is, not just the newest: 58 counts
// beneath 59. Version 56 lies below the running build and 57 is that build, so their flags do not
// count. A flag given as the number 1 is taken as true.
TEST_F(UpdateManagerTest, MandatoryChainStopsAtTheRunningBuild) {
    auto m = make();
    const std::string yes = R"(,"mandatory":true)";
    struct Case {
        std::vector<std::string> entries;
        bool mandatory;
    } cases[] = {
        {{entry("59", 3), entry("58", 2, yes), entry("57", 1)}, true},
        {{entry("59", 3), entry("57", 2), entry("56", 1, yes)}, false},
        {{entry("59", 3, R"(,"mandatory":1)"), entry("55", 1)}, true},
        {{entry("57", 3, yes)}, false},
    };
    // One manager goes through all the cases, so the test also shows that the flag goes back to
    // false when a later feed no longer calls for it.
    for (const Case& c : cases) {
        answer(feed(c.entries));
        check(*m);
        EXPECT_EQ(m->hasNewerMandatoryVersion(), c.mandatory) << c.entries[0];
    }
}

// A feed of thousands of versions keeps the newest few dozen (what the update screen can show),
// read from the feed and from a cache an earlier build wrote; a mandatory version among those
// dropped still makes the update mandatory, as long as it is newer than the running build.
TEST_F(UpdateManagerTest, ALongFeedKeepsTheNewestVersionsAndTheirMandatoryFlag) {
    // The message about dropped versions is logged at the info level, so that level is turned on
    // before the first check.
    sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelInfo);
    const std::string yes = R"(,"mandatory":true)";
    // Versions run from 3000 down to 1, so 0 matches none of them and gives a feed without a
    // mandatory entry.
    auto longFeed = [&](long mandatoryVersion) {
        std::vector<std::string> entries;
        for (long v = 3000; v > 0; --v)
            entries.push_back(entry(std::to_string(v), v, v == mandatoryVersion ? yes : ""));
        return feed(entries);
    };
    struct Case {
        const char* what;
        long mandatoryVersion;  // 0: none
        bool mandatory;
    } cases[] = {
        {"none mandatory", 0, false},
        {"a dropped newer one mandatory", 1000, true},
        {"a dropped older one mandatory", 20, false},
        {"a kept one mandatory", 2990, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = make();
        answer(longFeed(c.mandatoryVersion));
        check(*m);
        const auto& versions = m->appVersions();
        ASSERT_EQ(versions.size(), sdk::kRVZUpdateMaxVersions);
        EXPECT_EQ(versions.front().version, "3000");
        // With 50 versions kept, the last is 3000 - 50 + 1 = 2951. The other 2950 are the ones the
        // log speaks of.
        EXPECT_EQ(versions.back().version, std::to_string(3000 - sdk::kRVZUpdateMaxVersions + 1));
        EXPECT_TRUE(m->isUpdateAvailable());
        // Version 1000 is dropped from the list but lies above the running 57, so its flag has to
        // be noted before the cut. Version 20 lies below the running build and changes nothing.
        EXPECT_EQ(m->hasNewerMandatoryVersion(), c.mandatory);
        EXPECT_TRUE(logged("INFO: The feed lists 2950 more versions; the newest 50 are kept"));
    }

    // A cache holding the whole list (as an earlier build kept it) is cut the same way.
    sdk::RVZAppVersionList all;
    for (long v = 3000; v > 0; --v) {
        sdk::RVZAppVersionMetaInfo r;
        r.name = "Dudir";
        r.version = std::to_string(v);
        r.setDateWithTimestamp(1710497430);
        r.mandatory = v == 1000;
        all.push_back(r);
    }
    // The list is written in the manager's own archive format and stored as data under the cache
    // key, so the manager built below reads it at construction and needs no request.
    const std::string archive = sdk::rvz_archiveAppVersions(all);
    platform::UserDefaults::standard().setObject(
        sdk::kRVZUpdateArrayOfLastCheck, platform::Value(platform::Bytes(archive.begin(), archive.end())));
    auto cached = make();
    ASSERT_EQ(cached->appVersions().size(), sdk::kRVZUpdateMaxVersions);
    EXPECT_EQ(cached->appVersions().front().version, "3000");
    EXPECT_TRUE(cached->hasNewerMandatoryVersion());
}

// A pending mandatory update is announced again before every automatic check.
TEST_F(UpdateManagerTest, MandatoryUpdateIsAnnouncedBeforeEachAutomaticCheck) {
    auto m = make();
    answer(feed({entry("58", 5, R"(,"mandatory":true)")}));
    check(*m);
    ASSERT_EQ(alerts_.size(), 1u);
    // Closes the first alert without choosing a button. While it was open, the announcement
    // expected below would be held back as a second alert.
    alerts_[0].dismissed(-1);
    // The answer is held by the service, so an alert seen before release() cannot have come from
    // it.
    Reply held = Reply::withStatus(200, feed({entry("58", 5, R"(,"mandatory":true)")}));
    held.hold = true;
    answer(held);
    // The automatic entry point, unlike the check() helper, which goes straight to the feed
    // request and would not announce the pending update first.
    m->checkForUpdate();
    EXPECT_EQ(alerts_.size(), 2u) << "shown before the answer";
    EXPECT_EQ(alerts_[1].alert.tag, 2);
    service_.release();
    ASSERT_TRUE(runUntil([&] { return !m->isCheckInProgress(); }));
    EXPECT_EQ(alerts_.size(), 2u) << "still showing: not stacked";
}

// ---- due rules, overlapping checks, start ----

TEST_F(UpdateManagerTest, DueRules) {
    // The daily setting compares the distance to the last check in both directions. 23 hours is
    // not due and 24 hours is. A last check 24 hours in the future, as after the clock was set
    // back, is due too, so a wrong date cannot silence the checks. The unknown setting 7 is never
    // due in the table.
    auto m = make();
    struct Case {
        unsigned long setting;
        double lastCheckAgo;
        bool due;
    } cases[] = {
        {sdk::RVZUpdateSettingAlways, 0, true},          {sdk::RVZUpdateSettingDaily, 23 * 3600.0, false},
        {sdk::RVZUpdateSettingDaily, 24 * 3600.0, true}, {sdk::RVZUpdateSettingDaily, -24 * 3600.0, true},
        {sdk::RVZUpdateSettingManually, 1e9, false},     {7, 1e9, false},
    };
    for (const Case& c : cases) {
        // Setting and date are both rewritten for each case, since one manager serves the whole
        // table.
        m->setUpdateSetting(c.setting);
        m->setLastCheck(now_ - c.lastCheckAgo);
        EXPECT_EQ(m->shouldCheckForUpdates(), c.due) << c.setting << " " << c.lastCheckAgo;
    }
    // Not due under setting 1: no request. Setting 2: an explicit check always goes out.
    m->setUpdateSetting(sdk::RVZUpdateSettingDaily);
    // An hour-old check is not due under the daily setting. The request for feedback does not
    // override that: the check is logged as not needed and nothing is sent.
    m->setLastCheck(now_ - 3600);
    sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelInfo);
    check(*m, true);
    EXPECT_TRUE(logged("INFO: Update not needed right now"));
    EXPECT_EQ(service_.requestCount(), 0u);
    // Under the manual setting shouldCheckForUpdates() says no, yet a check called for directly
    // still goes out.
    m->setUpdateSetting(sdk::RVZUpdateSettingManually);
    answer(feed({entry("57", 1)}));
    check(*m, true);
    EXPECT_EQ(service_.requestCount(), 1u);
}

TEST_F(UpdateManagerTest, ASecondCheckWhileOneRunsIsDropped) {
    auto m = make();
    Reply held = Reply::withStatus(200, feed({entry("58", 5)}));
    held.hold = true;
    answer(held);
    m->checkForUpdateShowFeedback(false);
    // Waiting for the request to arrive proves that the first check is under way when the second
    // is asked for.
    ASSERT_TRUE(service_.waitForRequests(1));
    // The dropped check must not leave its wish for feedback behind either, or the first check
    // would end in an alert nobody asked of it.
    m->checkForUpdateShowFeedback(true);
    EXPECT_FALSE(m->showFeedback());
    service_.release();
    ASSERT_TRUE(runUntil([&] { return !m->isCheckInProgress(); }));
    EXPECT_EQ(service_.requestCount(), 1u);
    EXPECT_TRUE(m->isUpdateAvailable());
}

// Three starts: one while the application is inactive, one while it is active, and one for a store
// build. A check is timed for the second alone.
TEST_F(UpdateManagerTest, StartChecksOneSecondLaterOnlyWhenActive) {
    auto m = make();
    sdk::rvz_setApplicationStateSource([] { return sdk::RVZApplicationState::Inactive; });
    m->startManager();
    EXPECT_FALSE(m->observersRegistered());
    // No deadline in the loop means that no delayed check was put down at all, which is stronger
    // than seeing no request yet.
    EXPECT_FALSE(platform::MainLoop::main().nextDeadline());

    // Null removes the source set above, so that the next manager starts as in an active
    // application.
    sdk::rvz_setApplicationStateSource(nullptr);
    auto active = make();
    answer(feed({entry("58", 5)}));
    // Taken before the start, so the deadline minus this value is at least the full second
    // whatever time startManager() itself takes.
    const platform::Nanos before = platform::MainLoop::main().now();
    active->startManager();
    EXPECT_TRUE(active->observersRegistered());
    auto deadline = platform::MainLoop::main().nextDeadline();
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline - before, platform::secondsToNanos(1.0));
    ASSERT_TRUE(runUntil([&] { return active->isUpdateAvailable(); }));
    EXPECT_EQ(service_.requestCount(), 1u);

    auto store = make(sdk::RVZDistributionEnvironmentAppStore);
    store->startManager();
    store->checkForUpdate();
    // Gives the loop a turn, so that a check queued by the store build would have its chance to
    // run before the requests are counted.
    platform::MainLoop::main().runOnce(0);
    EXPECT_EQ(service_.requestCount(), 1u);
}

// An activation checks only after a real stay in the background.
TEST_F(UpdateManagerTest, ActivationChecksOnlyAfterBackground) {
    auto m = make();
    sdk::RVZApplicationState state = sdk::RVZApplicationState::Active;
    // The source reads `state` by reference, so the test changes what the manager sees by
    // assigning to it. State and notification have to be changed together, state first, because a
    // handler may ask for the state.
    sdk::rvz_setApplicationStateSource([&] { return state; });
    m->registerObservers();
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(platform::kDidBecomeActiveNotification);
    // Lets the loop run a little before counting, since an activation could bring its check on
    // later than the post itself.
    platform::MainLoop::main().runFor(platform::secondsToNanos(0.2));
    EXPECT_EQ(service_.requestCount(), 0u);

    answer(feed({entry("58", 5)}));
    state = sdk::RVZApplicationState::Background;
    center.post(platform::kDidEnterBackgroundNotification);
    // Gives work queued by the background notification its turn while the state still says
    // Background.
    platform::MainLoop::main().runOnce(0);
    state = sdk::RVZApplicationState::Active;
    center.post(platform::kDidBecomeActiveNotification);
    ASSERT_TRUE(runUntil([&] { return m->isUpdateAvailable(); }));
    EXPECT_EQ(service_.requestCount(), 1u);
}

// A feed of megabytes is cached as the update screen shows it (bounded notes, the newest versions
// whose other texts fit), so the preferences it shares a file with stay within what their reader
// takes: checked twice, as two starts would, every other preference is still read back.
TEST_F(UpdateManagerTest, AHugeFeedLeavesThePreferencesReadableAndEveryOtherOneKept) {
    // The piece is appended until the text reaches 68,000 bytes, so the notes are slightly longer
    // than that. The title is 6 MiB, a text that does not belong to the notes and so is not cut
    // with them.
    std::string notes68k, title;
    while (notes68k.size() < 68000) notes68k += "<p>The <b>Stage</b> screen reads low strings sooner.</p>";
    title.assign(6u << 20, 't');
    // Each version's notes its own (a property list keeps a text repeated word for word once).
    auto many = [&](int count) {
        std::vector<std::string> entries;
        for (int i = 0; i < count; ++i) {
            const std::string v = std::to_string(100 - i);
            entries.push_back(entry(v, 100 - i, R"(,"notes":"<h3>Version )" + v + "</h3>" + notes68k + "\""));
        }
        return feed(entries);
    };
    // A company name of megabytes: the preferences it would fill leave no room for the others to
    // grow (a count gaining a digit would be refused). A name is kept as a name: its start.
    const std::string longCompany = "ACME \u00e9" + std::string(3900000, 'c');
    // The name is cut by bytes, not by letters. "ACME é" takes 7 bytes in UTF-8, so 185 letters
    // follow to make 192, and the ellipsis comes after them.
    const std::string shownCompany = "ACME \u00e9" + std::string(192 - 7, 'c') + "\u2026";
    // The last two cases show how the cache is filled: from the newest down, until a version does
    // not fit. An oversized title on the oldest of three leaves the two newer ones; on the newest
    // it leaves nothing, because caching an older version as the newest would mislead the next
    // start.
    struct Case {
        const char* what;
        std::string body;
        std::size_t cachedVersions;
        std::string company = "ACME";
    } cases[] = {
        {"50 versions with 68 KB of notes (3.4 MB)", many(50), 50},
        {"a company name of 3.9 MB", feed({entry("100", 100), entry("99", 99)}, longCompany), 2,
         shownCompany},
        {"a 6 MB title on the oldest of 3",
         feed({entry("100", 100), entry("99", 99),
               R"({"title":")" + title + R"(","version":"98","timestamp":1,"id":98})"}),
         2},
        {"a 6 MB title on the newest",
         feed({R"({"title":")" + title + R"(","version":"101","timestamp":1,"id":101})", entry("100", 100)}),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::UserDefaults& d = platform::UserDefaults::standard();
        // The cache and the company name of the former case go, so that the sizes and names
        // checked below come from this feed.
        for (const char* k : {sdk::kRVZUpdateArrayOfLastCheck, sdk::kRVZUpdateCurrentCompanyName})
            d.removeObject(k);
        // Three values that belong to other parts of the application. They share the file with the
        // cache and would be lost with it if the file grew past what its reader accepts.
        d.setInteger("RatePromptUseCount", 7);
        d.setDouble("RatePromptFirstUsed", 7.3e8);
        d.setInteger("RVZCrashManagerStatus", 2);
        // The second round starts from the cache that the first one wrote, which is where an
        // oversized file would do its damage.
        for (int start = 0; start < 2; ++start) {
            auto m = make();
            answer(c.body);
            check(*m);
            // The bound on the cache does not shorten the list in memory: with the oversized
            // title, both versions are still there after the check though none of them is cached.
            ASSERT_GE(m->appVersions().size(), 2u);
            std::size_t notes = 0;
            for (const auto& v : m->appVersions()) notes += v.notes.value_or("").size();
            // (Versions past the bound keep a "…" each.)
            EXPECT_LE(notes, sdk::kRVZReleaseNotesTotalBytes + 3 * m->appVersions().size());
        }
        const fs::path file = d.file();
        // The feed takes no more of the file than its cache (a third more, written in base64) and a
        // little besides: every other preference has the rest.
        EXPECT_LE(fs::file_size(file), sdk::kRVZUpdateCacheMaxBytes * 4 / 3 + (64u << 10));
        // A second object over the same file reads from disk, so a value that lives in memory
        // alone would not pass.
        platform::UserDefaults next(file);  // as the next start reads it
        EXPECT_FALSE(fs::exists(file.string() + ".too-large"));
        EXPECT_EQ(next.integerForKey("RatePromptUseCount"), 7);
        EXPECT_EQ(next.doubleForKey("RatePromptFirstUsed"), 7.3e8);
        EXPECT_EQ(next.integerForKey("RVZCrashManagerStatus"), 2);
        // Cut to 300 bytes so that a failure does not print megabytes. The expected name is
        // shorter than that, so a name left too long still fails.
        EXPECT_EQ(next.stringForKey(sdk::kRVZUpdateCurrentCompanyName).value_or("").substr(0, 300),
                  c.company);
        EXPECT_TRUE(next.hasStoredValue(sdk::kRVZUpdateUsageTimeForUUID));
        auto data = next.dataForKey(sdk::kRVZUpdateArrayOfLastCheck);
        // A cache that is absent and one that cannot be read both come out as no list, and are
        // counted as 0 versions below.
        auto cached =
            data ? sdk::rvz_unarchiveAppVersions(std::string(data->begin(), data->end())) : std::nullopt;
        EXPECT_EQ(cached ? cached->size() : 0u, c.cachedVersions);
        if (cached && !cached->empty()) {
            EXPECT_EQ(cached->front().version, "100");
            EXPECT_LE(data->size(), sdk::kRVZUpdateCacheMaxBytes);
        }
    }
}

// Plays four launches over one store, each with a manager of its own. The first learns that the
// running executable is upload 41.
TEST_F(UpdateManagerTest, CacheSurvivesIntoTheNextProcess) {
    const std::string me = running();
    {
        auto m = make();
        answer(feed({entry("57", 41, R"(,"uuids":{"x86_64":")" + me + R"("})"), entry("57", 40)}));
        check(*m);
        EXPECT_EQ(m->installedVersionID(), 41);
    }
    {
        auto m = make();
        // The UUID stored by the first launch is recognised, so this one is not a first start. The
        // newest cached upload is 41, the same as the learnt id, and there is no update until the
        // feed brings 42.
        EXPECT_FALSE(m->firstStartAfterInstall());
        EXPECT_EQ(m->companyName(), "ACME");
        EXPECT_EQ(m->appVersions().size(), 2u);
        EXPECT_FALSE(m->isUpdateAvailable());
        answer(feed({entry("57", 42)}));
        check(*m);
        EXPECT_TRUE(m->isUpdateAvailable()) << "a newer upload of the running build";
    }
    // No answer is scripted and no check is made: the cached upload 42 and the stored id 41 are
    // enough to decide.
    auto m = make();
    EXPECT_TRUE(m->isUpdateAvailable()) << "decided from the cache at construction";
    // Three bytes that are no archive. The manager then falls back to the list of a first launch,
    // the running build alone.
    platform::UserDefaults::standard().setObject(sdk::kRVZUpdateArrayOfLastCheck,
                                                 platform::Value(platform::Bytes{1, 2, 3}));
    auto damaged = make();
    ASSERT_EQ(damaged->appVersions().size(), 1u);
    EXPECT_EQ(damaged->appVersions()[0].version, "57");
}

TEST_F(UpdateManagerTest, ObserversSeeTheCheck) {
    auto m = make();
    std::vector<std::string> seen;
    sdk::RVZObservable::Token all = m->addObserver("", [&](const std::string& key) { seen.push_back(key); });
    // Given a value first and then assigned from the call, because the callback captures it by
    // reference and needs the real token when it runs.
    sdk::RVZObservable::Token once = 0;
    once = m->addObserver(sdk::kRVZUpdateKeyCheckInProgress, [&](const std::string&) {
        seen.push_back("once");
        // The observer removes itself while the manager is notifying, which must not upset the
        // observers still to be called. It was registered for one key and fires on that key's
        // first change.
        m->removeObserver(once);
    });
    answer(feed({entry("58", 5)}));
    check(*m);
    // The order is part of the contract: the check begins, it ends, then the list and the decision
    // follow. An observer that waits for the end of the check must not expect the new list at that
    // same moment. "once" is missing after the second change, since it has left.
    EXPECT_EQ(seen, (std::vector<std::string>{"checkInProgress", "once", "checkInProgress", "appVersions",
                                              "updateAvailable"}));
    m->removeObserver(all);
    // The first observer is removed by hand and the other removed itself, so none is left and the
    // next check is silent.
    EXPECT_EQ(m->observerCount(), 0u);
    seen.clear();
    answer(feed({entry("58", 5)}));
    check(*m);
    EXPECT_TRUE(seen.empty());
}

// ---- alerts ----

TEST_F(UpdateManagerTest, UpdateAlertsAndTheirButtons) {
    // A mandatory update has no way to ignore it and offers "Install" even when the direct install
    // option is off. Its tag is 2, by which other tests pick this alert out.
    struct Case {
        const char* what;
        std::string newest;
        bool directInstall;
        std::string cancel;
        std::vector<std::string> others;
        long tag;
    } cases[] = {
        {"optional", entry("58", 5), false, "Ignore", {"Show"}, 0},
        {"optional with install", entry("58", 5), true, "Ignore", {"Show", "Install"}, 0},
        {"mandatory", entry("58", 5, R"(,"mandatory":true)"), false, "", {"Show", "Install"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alerts_.clear();
        auto m = make();
        m->setShowDirectInstallOption(c.directInstall);
        answer(feed({c.newest}));
        check(*m);
        ASSERT_EQ(alerts_.size(), 1u);
        const sdk::RVZAlert& a = alerts_[0].alert;
        EXPECT_EQ(a.title, "Update available");
        EXPECT_EQ(a.cancelButtonTitle, c.cancel);
        EXPECT_EQ(a.otherButtonTitles, c.others);
        EXPECT_EQ(a.tag, c.tag);
        EXPECT_NE(a.message.find("Dudir Version 2.2 (58)"), std::string::npos) << a.message;
        EXPECT_TRUE(m->updateAlertShowing());
        // Asks for the alert a second time while the first is still open; the manager must keep to
        // the one on screen.
        m->showCheckForUpdateAlert();
        EXPECT_EQ(alerts_.size(), 1u) << "one at a time";
    }
}

TEST_F(UpdateManagerTest, AlertButtonsLeadToScreenAndInstall) {
    int screens = 0;
    // The maker is set on the class, not on a manager, so it serves every manager built here. It
    // is handed back at the end because it refers to this test's local counter.
    RVZUpdateManager::setScreenMaker([&](RVZUpdateManager&, bool modal) {
        EXPECT_TRUE(modal);
        ++screens;
        return ui::ViewController::create<ui::ViewController>();
    });
    // Button indexes shift with the kind of alert. An optional update has Ignore, Show and Install
    // at 0, 1 and 2; a mandatory one has no Ignore, so Show is 0 and Install is 1. The same index
    // 1 thus opens the screen in one case and the install link in the other.
    struct Case {
        bool mandatory;
        int index;
        int screens;
        std::size_t opened;
    } cases[] = {{false, 0, 0, 0}, {false, 1, 1, 0}, {false, 2, 0, 1}, {true, 0, 1, 0}, {true, 1, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mandatory) + " " + std::to_string(c.index));
        alerts_.clear();
        opened_.clear();
        screens = 0;
        auto m = make();
        m->setShowDirectInstallOption(true);
        answer(feed({entry("58", 5, c.mandatory ? R"(,"mandatory":true)" : "")}));
        check(*m);
        ASSERT_EQ(alerts_.size(), 1u);
        // Answers the recorded alert as a press on that button would. The manager must also forget
        // the alert, or the next one would be held back.
        alerts_[0].dismissed(c.index);
        EXPECT_FALSE(m->updateAlertShowing());
        EXPECT_EQ(screens, c.screens);
        EXPECT_EQ(opened_.size(), c.opened);
    }
    RVZUpdateManager::setScreenMaker(nullptr);
}

// Refuses the update alert and the usage data, and notes what it was asked and told, in order.
struct VetoDelegate : sdk::ROVOvudarIveridoDelegate, sdk::RVZUpdateManagerDelegate {
    std::optional<bool> shouldDisplayUpdateAlertForUpdateManager(RVZUpdateManager&, const sdk::OptString& s,
                                                                 const sdk::OptString& v) override {
        // Notes the short version and the version in one string, so "2.2/58" shows that both
        // arrived and in which order.
        asked.push_back(s.value_or("") + "/" + v.value_or(""));
        return false;
    }
    void willStartDownloadAndUpdate(RVZUpdateManager&) override { events.push_back("download"); }
    void updateManagerWillExitApp(RVZUpdateManager&) override { events.push_back("exit"); }
    std::optional<bool> updateManagerShouldSendUsageData(RVZUpdateManager&) override { return false; }
    std::vector<std::string> asked, events;
};

TEST_F(UpdateManagerTest, DelegateVetoesTheAlertAndHearsInstallAndExit) {
    auto d = std::make_shared<VetoDelegate>();
    auto m = make();
    // The delegate is in place before the start, so its refusal of usage data holds from the first
    // request on.
    m->setDelegate(d);
    m->startManager();
    EXPECT_FALSE(m->sendUsageData());
    answer(feed({entry("58", 5)}));
    check(*m);
    EXPECT_EQ(d->asked, std::vector<std::string>{"2.2/58"});
    EXPECT_TRUE(alerts_.empty());

    // The veto silences the alert alone: the update stays available and can still be downloaded.
    ASSERT_TRUE(m->initiateAppDownload());
    EXPECT_EQ(d->events, std::vector<std::string>{"download"});
    EXPECT_TRUE(exits_.empty());
    // Called directly to play the return to the application after an install was begun. The exit
    // happens here and not when the link is opened, which is why the list of exits was still empty
    // above.
    m->didBecomeActiveActions();
    EXPECT_EQ(d->events, (std::vector<std::string>{"download", "exit"}));
    EXPECT_EQ(exits_, (std::vector<int>{-1, 0})) << "told the crash side, then exit status 0";
    // Cleared by the exit step, so that a further activation does not ask for another exit. That
    // shows here because the recorded exit returns.
    EXPECT_FALSE(m->didStartUpdateProcess());
}

TEST_F(UpdateManagerTest, NoUpdateFeedbackAlert) {
    auto m = make();
    answer(feed({entry("57", 1)}));
    // Without feedback, a check that finds nothing new stays silent; the alert is an answer to the
    // user's own request.
    check(*m, true);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].alert.title, "No update available");
    EXPECT_EQ(alerts_[0].alert.message, "Dudir Version 2.1 (57) is the newest version.");
    EXPECT_EQ(alerts_[0].alert.otherButtonTitles, std::vector<std::string>{"OK"});
    // With no short version in the bundle, the message gives the build number alone, without the
    // brackets it has beside a short version.
    setInfo("CFBundleShortVersionString", platform::Value());
    auto bare = make();
    alerts_.clear();
    answer(feed({entry("57", 1)}));
    check(*bare, true);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].alert.message, "Dudir Version 57 is the newest version.");
}

// ---- install ----

TEST_F(UpdateManagerTest, InstallLinkEscapesTheWholeManifestURL) {
    auto m = make();
    // A fixed address makes the expected link a constant. It is exchanged for the test service
    // while the feed is fetched and set again afterwards, since the link is built from the address
    // in force when it is asked for.
    m->setServerURL(std::string("https://sdk.example.net/"));
    EXPECT_FALSE(m->initiateAppDownload()) << "no update yet";
    EXPECT_TRUE(opened_.empty());
    m->setServerURL(service_.baseURL());
    answer(feed({entry("58", 4242)}));
    check(*m);
    m->setServerURL(std::string("https://sdk.example.net/"));
    // The manifest address is itself a value in the link's query, so its slashes, "?" and "=" are
    // all escaped. Left raw, its own ?format=plist would be read as part of the outer link. The
    // number 4242 is the feed's id of the version, not its build number.
    EXPECT_EQ(m->installLink(),
              std::string("itms-services://"
                          "?action=download-manifest&url=https%3A%2F%2Fsdk.example.net%2Fapi%2F2%2Fapps%2F") +
                  kAppId + "%2Fapp_versions%2F4242%3Fformat%3Dplist");
    // Plays a system that refuses the link. The entry names no download page, so one attempt is
    // recorded and the call answers no.
    openResult_ = false;
    EXPECT_FALSE(m->initiateAppDownload());
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], *m->installLink());
    // A failed open must not count as an install begun, or the next activation would close the
    // application.
    m->didBecomeActiveActions();
    EXPECT_TRUE(exits_.empty()) << "no exit after a failed open";
    // The platform has no handler for the install link: nothing is started, the answer is no.
    EXPECT_FALSE(sdk::rvz_systemURLOpener()(*m->installLink()));
}

// The desktop's opener of a web page is not waited for: the answer is yes once it started, and an
// opener that fails afterwards is said then, through the alerts the opener was made with.
TEST(SystemURLOpener, AnOpenerThatFailsAfterItStartedIsSaidInTheCannotOpenAlert) {
    // This test stands outside the fixture, so it prepares the shared loop itself, binds it to its
    // own thread and resets it again at the end.
    auto& loop = platform::MainLoop::main();
    loop.resetForTesting();
    loop.bindToCurrentThread();
    const auto dir = testsupport::tempDir();
    const auto script = dir / "opener";
    // A script that starts without trouble and then fails with status 4, which cannot be known at
    // the time the opener answers.
    testsupport::writeFile(script, "#!/bin/sh\nexit 4\n");
    ::chmod(script.c_str(), 0755);
    platform::setURLOpenerForTesting(script.string());
    std::vector<sdk::RVZAlert> alerts;
    // The alerts go through the function given here, and that function holds the local vector by
    // reference; the opener must therefore not be used after the test.
    auto opener = sdk::rvz_systemURLOpener(
        [&](const sdk::RVZAlert& a, std::function<void(int)>) { alerts.push_back(a); });
    EXPECT_TRUE(opener("https://updates.dudir.org/apps/dudir"));
    // The script is a real process, so the loop runs until its failure is reported, with 60
    // seconds as the limit for a slow machine.
    EXPECT_TRUE(loop.runUntil([&] { return !alerts.empty(); }, platform::secondsToNanos(60)));
    ASSERT_EQ(alerts.size(), 1u);
    // The alert of a link that could not be opened at all.
    const sdk::RVZAlert expected =
        sdk::rvz_cannotOpenAlert(sdk::rvz_cannotOpenLinkMessage("https://updates.dudir.org/apps/dudir"));
    EXPECT_EQ(alerts[0].title, expected.title);
    EXPECT_EQ(alerts[0].message, expected.message);
    // The opener is process-wide. Nullopt takes the script out again, so that later tests do not
    // run it.
    platform::setURLOpenerForTesting(std::nullopt);
    loop.resetForTesting();
}

// A build cannot install itself here: nothing opens the install link. UPDATE and the alert's
// "Install" then open the version's download page in the browser when the feed names one, and
// otherwise (or when no browser opens it) say so in the "Cannot Open" alert. No exit follows.
TEST_F(UpdateManagerTest, InstallNothingOpensGoesToTheDownloadPageOrSaysWhy) {
    // The address holds an escaped space on purpose: the browser gets it as %20, while the alert
    // shows it to the reader as a plain space.
    const std::string page = "https://updates.dudir.org/apps/dudir/app_versions/5?from=the%20app";
    struct Case {
        const char* what;
        std::string extra;    // the feed entry's download page
        bool browserOpens;    // whether web pages open
        bool throughAlert;    // "Install" of the mandatory alert, else the screen's button
        bool pageTried;       // the page asked for in the browser
        std::string message;  // of the "Cannot Open" alert; empty: none
    } cases[] = {
        {"a page, opened", R"(,"download_url":")" + page + "\"", true, false, true, ""},
        {"a page, opened from the alert", R"(,"download_url":")" + page + "\"", true, true, true, ""},
        {"a page no browser opens", R"(,"download_url":")" + page + "\"", false, false, true,
         "No application on this computer could open the download page of Dudir Version 2.2 (58) "
         "(https://updates.dudir.org/apps/dudir/app_versions/5?from=the app). Updates are installed from the "
         "download page."},
        {"no page", "", true, false, false,
         "Dudir Version 2.2 (58) cannot be installed from here: updates are installed from the download page."},
        {"no page, from the alert", "", true, true, false,
         "Dudir Version 2.2 (58) cannot be installed from here: updates are installed from the download page."},
        {"a page that is no web page", R"(,"download_url":"file:///tmp/x")", true, false, false,
         "Dudir Version 2.2 (58) cannot be installed from here: updates are installed from the download page."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alerts_.clear();
        opened_.clear();
        exits_.clear();
        RVZUpdateManager::Services s;
        s.now = clock();
        s.systemVersion = [] { return std::string("10.3.1"); };
        s.alerts = alertRecorder();
        // Unlike the fixture's recorder, which answers the same for any link, this opener decides
        // by the address: web pages may open and the itms-services link does not, so the manager
        // has to go on to its second choice.
        s.opener = [&](const std::string& url) {
            opened_.push_back(url);
            return c.browserOpens && sdk::rvz_isWebURL(url);  // never the install link
        };
        s.exit = [this](int status) { exits_.push_back(status); };
        s.leavingAppSafely = [this] { exits_.push_back(-1); };
        auto m = std::make_unique<RVZUpdateManager>(std::string(kAppId), sdk::RVZDistributionEnvironmentOther, s);
        m->setServerURL(service_.baseURL());
        answer(feed({entry("58", 5, R"(,"mandatory":true)" + c.extra)}));
        check(*m);
        ASSERT_TRUE(m->isUpdateAvailable());
        if (c.throughAlert) {
            ASSERT_EQ(alerts_.size(), 1u);
            EXPECT_EQ(alerts_[0].alert.otherButtonTitles[1], "Install");
            // Index 1 is "Install" because a mandatory alert has no "Ignore" in front.
            alerts_[0].dismissed(1);
        } else {
            // Takes the mandatory alert out of the record before the direct call; the answer is no
            // even where the page opens, since no install has begun.
            alerts_.clear();
            EXPECT_FALSE(m->initiateAppDownload());
        }
        ASSERT_GE(opened_.size(), 1u);
        EXPECT_EQ(opened_[0], *m->installLink()) << "the install link is tried first";
        // The whole list is compared, so the order counts and so does the absence of a page that
        // should not be tried: a file: address is treated as if no page had been named.
        std::vector<std::string> tried{*m->installLink()};
        if (c.pageTried) tried.push_back(page);
        EXPECT_EQ(opened_, tried);
        std::vector<std::string> shown;
        // The mandatory alert, tag 2, is still recorded when the install was started from it, and
        // is not what is being looked for.
        for (const auto& a : alerts_)
            if (a.alert.tag != 2) shown.push_back(a.alert.title + " / " + a.alert.message);
        if (c.message.empty()) {
            // The message reads shown[0], which exists whenever this expectation fails; a passing
            // check does not evaluate it.
            EXPECT_TRUE(shown.empty()) << shown[0];
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], "Cannot Open / " + c.message);
            EXPECT_EQ(alerts_.back().alert.otherButtonTitles, std::vector<std::string>{"OK"});
        }
        EXPECT_FALSE(m->didStartUpdateProcess());
        m->didBecomeActiveActions();
        // Opening a download page in the browser is not an install, so coming back to the
        // application must not end it.
        EXPECT_TRUE(exits_.empty()) << "the application goes on";
    }
}

// Without the service's id of the build there is no install link: UPDATE goes straight to the
// download page the feed names, or says in the "Cannot Open" alert where updates come from.
TEST_F(UpdateManagerTest, NewestWithoutIdGoesToTheDownloadPageOrSaysWhy) {
    const std::string page = "https://updates.dudir.org/apps/dudir/app_versions/58";
    struct Case {
        const char* what;
        std::string extra;
        std::vector<std::string> opened;
        std::string message;  // of the "Cannot Open" alert; empty: none
    } cases[] = {
        {"a download page", R"(,"download_url":")" + page + "\"", {page}, ""},
        {"no download page",
         "",
         {},
         "Dudir Version 2.2 (58) cannot be installed from here: updates are installed "
         "from the download page."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alerts_.clear();
        opened_.clear();
        auto m = make();
        // Written out by hand because entry() always adds an id. The version is still valid and
        // still newer, so an update is offered although it has no install link.
        answer(feed({R"({"title":"Dudir","version":"58","shortversion":"2.2","timestamp":1710497430)" +
                     c.extra + "}"}));
        check(*m);
        ASSERT_TRUE(m->isUpdateAvailable());
        EXPECT_FALSE(m->installLink());
        alerts_.clear();  // the update alert
        // False even when the page opened, for the result speaks of an install begun and not of a
        // link opened.
        EXPECT_FALSE(m->initiateAppDownload());
        EXPECT_EQ(opened_, c.opened);
        if (c.message.empty()) {
            EXPECT_TRUE(alerts_.empty());
        } else {
            ASSERT_EQ(alerts_.size(), 1u);
            EXPECT_EQ(alerts_[0].alert.title, "Cannot Open");
            EXPECT_EQ(alerts_[0].alert.message, c.message);
        }
        EXPECT_FALSE(m->didStartUpdateProcess());
    }
}

TEST_F(UpdateManagerTest, UpdateViewOnceAndOnlyOutsideTheStore) {
    // Without an update screen linked in, nothing (no empty screen) is shown.
    RVZUpdateManager::setScreenMaker(nullptr);
    make()->showUpdateView();
    EXPECT_TRUE(logged("WARNING: The update screen is not available in this build."));
    int screens = 0;
    RVZUpdateManager::setScreenMaker([&](RVZUpdateManager&, bool) {
        ++screens;
        return ui::ViewController::create<ui::ViewController>();
    });
    auto m = make();
    m->showUpdateView();
    EXPECT_EQ(screens, 1);
    // Tells the manager that one of its screens is on display. It must then leave the screen maker
    // alone, so the count stays at 1.
    m->setCurrentSdkViewController(ui::ViewController::create<ui::ViewController>());
    m->showUpdateView();
    EXPECT_EQ(screens, 1);
    // A build for the store logs a warning in place of a screen, although a screen maker is set.
    auto store = make(sdk::RVZDistributionEnvironmentAppStore);
    store->showUpdateView();
    EXPECT_EQ(screens, 1);
    EXPECT_TRUE(logged("This should not be called from an app store build!"));
    RVZUpdateManager::setScreenMaker(nullptr);
}

// ---- usage ----

TEST_F(UpdateManagerTest, UsageStringRoundsUpToWholeMinutes) {
    auto m = make();
    struct Case {
        // Anything above a whole minute counts as the next: 0.4 gives 60 and 61 gives 120. Zero
        // stays zero, and exact minutes such as 3600 are not raised.
        double seconds;
        const char* text;
    } cases[] = {{0, "0"}, {0.4, "60"}, {60, "60"}, {61, "120"}, {3600, "3600"}};
    for (const Case& c : cases) {
        m->storeUsageTimeForCurrentVersion(c.seconds);
        EXPECT_EQ(m->currentUsageString(), c.text) << c.seconds;
    }
}

TEST_F(UpdateManagerTest, UsageBelongsToOneExecutable) {
    setenv("TZ", "UTC", 1);
    tzset();
    now_ = 1710497430;
    {
        auto m = make();
        EXPECT_EQ(m->installationDateString(), "03/15/2024");
        m->storeUsageTimeForCurrentVersion(125);
    }
    // Five days later the same executable keeps both its usage and its first date; the clock
    // matters again when the identity changes below.
    now_ += 5 * 86400;
    {
        auto m = make();
        EXPECT_EQ(m->currentAppVersionUsageTime(), 125) << "same executable keeps its usage";
        EXPECT_EQ(m->installationDateString(), "03/15/2024");
    }
    // Makes the stored usage belong to another executable. The next manager starts counting from 0
    // and takes the current day, 03/20, as its installation date.
    platform::UserDefaults::standard().setString(sdk::kRVZUpdateUsageTimeForUUID, "another executable");
    auto m = make();
    EXPECT_EQ(m->currentAppVersionUsageTime(), 0);
    EXPECT_EQ(m->installationDateString(), "03/20/2024");
    // Reads the file itself, to show that the count was reset on disk and not just in memory.
    auto archive = platform::plistRead(m->usageFilePath());
    ASSERT_TRUE(archive);
    EXPECT_EQ((*archive)[sdk::kRVZUpdateUsageTimeOfCurrentVersion].asDouble(), 0);
    // A damaged usage file leaves 0 and loses nothing else.
    testsupport::writeFile(m->usageFilePath(), "garbage");
    // Built over bytes that are no property list: the start must go through and give 0.
    auto again = make();
    EXPECT_EQ(again->currentAppVersionUsageTime(), 0);
}

// What is found at the usage file that is not one is never read through, nor waited on: a pipe
// (which held the start for ever), a link to a device that never ends (/dev/zero ended the start
// with an abort), a link to a file elsewhere (opened and read), a file of 300 MB (read whole: 634 MB).
// The start goes on with no usage counted, the peak memory hardly moves, what was there is kept
// aside as it is (a link as the link) and the next count makes a usage file of ours.
TEST_F(UpdateManagerTest, WhatIsNoUsageFileIsKeptAsideUnreadAndNeverHoldsTheStart) {
    // Stands for a file of somebody else. Its folder is compared before and after each start,
    // which shows a change made through the link.
    const fs::path outside = testsupport::tempDir() / "passwd";
    testsupport::writeFile(outside, "root:x:0:0:root:/root:/bin/bash\n");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    fs::path usage;
    {
        auto m = make();  // the defaults now name this executable: its usage file is read at start
        m->storeUsageTimeForCurrentVersion(61);
        usage = m->usageFilePath();
    }
    // `make` puts something other than a usage file in place, and `suffix` is the ending it is
    // expected to be kept aside under: one for too large a file, another for everything else.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* suffix;
    } cases[] = {
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(usage.c_str(), 0600), 0); }, ".unreadable"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", usage); }, ".unreadable"},
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, usage); }, ".unreadable"},
        {"a file of 300 MB",
         [&] {
             testsupport::writeFile(usage, "bplist00");
             // Stretches the file to 314,572,800 bytes without filling the disk. The opening bytes
             // are those of a binary property list, so its size is the reason to refuse it.
             ASSERT_EQ(::truncate(usage.c_str(), off_t(300) << 20), 0);  // sparse
         },
         ".too-large"},
        {"bytes that are no property list", [&] { testsupport::writeFile(usage, "garbage"); }, ".unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears away the good usage file that the former case ended with, since a pipe or a link
        // cannot be made over an existing name.
        fs::remove(usage);
        c.make();
        const fs::path aside = usage.parent_path() / ("." + usage.filename().string() + c.suffix);
        // Asks for the kind of the entry itself without following it, so a link counts as a link.
        // Following it would report the device or file behind.
        const fs::file_type kind = fs::symlink_status(usage).type();
        const std::string outsideBefore = testsupport::folderState(outside.parent_path());
        // Peak memory only rises, so it is set back before each start; otherwise one large case
        // would hide the growth of those after it.
        ASSERT_TRUE(sdktest::resetPeakMemory());
        const long before = sdktest::peakResidentKiB();
        // The start runs on a thread of its own, so that a start stuck on the pipe can be reported
        // instead of hanging the whole test run.
        auto start = std::async(std::launch::async, [&] { return make(); });
        if (start.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the start waits on the usage file";
            // Opening a pipe to read blocks until a writer comes. Opening the writing end lets a
            // stuck start go on, and closing it gives that reader an end of file, so get() below
            // can return. Without a reader the non-blocking open fails at once.
            const int unblock =
                ::open(usage.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // a writer ends the wait
            if (unblock >= 0) ::close(unblock);
        }
        std::unique_ptr<RVZUpdateManager> m = start.get();
        // The figures are in KiB, so the allowance is 65,536 KiB, or 64 MiB, well below the 300 MB
        // of the largest file.
        EXPECT_LT(sdktest::peakResidentKiB() - before, 64L << 10);
        EXPECT_EQ(m->currentAppVersionUsageTime(), 0);
        EXPECT_EQ(fs::symlink_status(aside).type(), kind);
        EXPECT_TRUE(logged(aside.string()));
        // With the foreign entry moved away, the name is free for a regular usage file, and a new
        // manager must read the 7 back from it.
        m->storeUsageTimeForCurrentVersion(7);
        EXPECT_EQ(make()->currentAppVersionUsageTime(), 7);
        EXPECT_EQ(testsupport::folderState(outside.parent_path()), outsideBefore);
        // Several cases use the same suffix and so the same name, which has to be free for the
        // next one.
        fs::remove(aside);
    }
}

// A resign-active spell without a background stay is counted once.
TEST_F(UpdateManagerTest, UsageIsNeverCountedTwice) {
    auto m = make();
    auto& center = platform::NotificationCenter::defaultCenter();
    now_ += 10;
    center.post(platform::kWillResignActiveNotification);
    EXPECT_EQ(m->currentAppVersionUsageTime(), 10);
    center.post(platform::kDidBecomeActiveNotification);  // no background stay
    now_ += 10;
    center.post(platform::kWillResignActiveNotification);
    EXPECT_EQ(m->currentAppVersionUsageTime(), 20);
    now_ += 5;
    center.post(platform::kWillTerminateNotification);
    EXPECT_EQ(m->currentAppVersionUsageTime(), 25);
}

// ---- shared pieces ----

TEST_F(UpdateManagerTest, ServiceBaseURLFromEnvironmentThenInfoPlist) {
    // The sources are tried in a fixed order: the environment, then the bundle's Info.plist, then
    // the built-in address. The variable is removed first so that the lower two can be seen.
    unsetenv("DUDIR_SERVICE_URL");
    EXPECT_EQ(sdk::rvz_serviceBaseURL(), sdk::kRVZSdkDefaultServerURL);
    setInfo("RVZServiceURL", platform::Value("http://127.0.0.1:1/feed"));
    // A missing final slash is added and an existing one is not doubled, because request paths are
    // appended straight to this address.
    EXPECT_EQ(sdk::rvz_serviceBaseURL(), "http://127.0.0.1:1/feed/");
    setenv("DUDIR_SERVICE_URL", "http://127.0.0.1:2/", 1);
    EXPECT_EQ(sdk::rvz_serviceBaseURL(), "http://127.0.0.1:2/");
    // A manager built without calling setServerURL() takes the same address, even with an
    // environment number that none of the other tests use.
    EXPECT_EQ(RVZUpdateManager(std::string(kAppId), 99).serverURL(), "http://127.0.0.1:2/");
    unsetenv("DUDIR_SERVICE_URL");
}

// One argument fills the first %@ and a second %@ stays as it is, while %% becomes a single
// percent sign. A format without a placeholder comes back unchanged.
TEST(UpdateServices, LocalizedFormatsFillOneArgument) {
    EXPECT_EQ(sdk::rvz_formatLocalized("%@ is out (100%%)", "v2"), "v2 is out (100%)");
    EXPECT_EQ(sdk::rvz_formatLocalized("%@ %@", "a"), "a %@");
    EXPECT_EQ(sdk::rvz_formatLocalized("none", "a"), "none");
    // The scheme is compared without regard to case, and a scheme alone, with nothing after it, is
    // no web address. Install links are refused as well, which the download page tests above rely
    // on.
    for (auto [url, web] : std::vector<std::pair<std::string, bool>>{{"https://x.example/a", true},
                                                                     {"HTTP://x", true},
                                                                     {"javascript:alert(1)", false},
                                                                     {"file:///etc/passwd", false},
                                                                     {"itms-services://?x", false},
                                                                     {"https:", false}})
        EXPECT_EQ(sdk::rvz_isWebURL(url), web) << url;
}

}  // namespace
