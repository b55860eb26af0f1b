// The store update manager against the test HTTP service: the lookup request and its country,
// the baseline per executable, ignore / remind / show, due rules, malformed replies, and that the
// reply is handled on the main thread.
#include "sdk/update/store_update_manager.h"

#include <gtest/gtest.h>

#include "sdk/core/sdk_manager.h"
#include "sdk/update/register.h"
#include "sdk/update/update_manager.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/update/update_test_support.h"

namespace {

using sdk::RVZStoreUpdateManager;
using testhttp::Reply;

// Builds a lookup reply with one result. Both arguments are pasted into the JSON unescaped, so
// they must not hold quotes or backslashes that would break the string.
std::string reply(const std::string& version, const std::string& page = "https://store.example/app/dudir") {
    return R"({"resultCount":1,"results":[{"version":")" + version + R"(","trackViewUrl":")" + page +
           R"("}]})";
}

// Records each report as "version url". `onMain` turns false at the first call from another thread
// and stays so; because it starts true, it says something only once `told` has an entry.
struct Told : sdk::ROVOvudarIveridoDelegate, sdk::RVZStoreUpdateManagerDelegate {
    void detectedUpdateFromStoreUpdateManager(RVZStoreUpdateManager&, const std::string& v,
                                              const std::string& url) override {
        told.push_back(v + " " + url);
        onMain = onMain && platform::MainLoop::main().isMainThread();
    }
    std::vector<std::string> told;
    bool onMain = true;
};

class StoreUpdateManagerTest : public updatetest::UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        delegate_ = std::make_shared<Told>();
    }
    // Clock, alerts, opener and lookup address are replaced, so a test controls time and sees what
    // would be shown or opened. Managers made in one test share the stored defaults and the
    // delegate, so a second one acts like a new launch of the application.
    std::unique_ptr<RVZStoreUpdateManager> make(long environment = sdk::RVZDistributionEnvironmentAppStore) {
        RVZStoreUpdateManager::Services s;
        s.now = clock();
        s.alerts = alertRecorder();
        s.opener = openerRecorder();
        s.lookupBaseURL = service_.baseURL();
        auto m = std::make_unique<RVZStoreUpdateManager>(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"),
                                                         environment, s);
        m->setEnableStoreUpdateManager(true);
        m->setCurrentLocale(std::string("de_DE.UTF-8"));
        m->setDelegate(delegate_);
        return m;
    }
    // One lookup asked for by the application, with `body` as the answer; waits for its end and
    // for an alert it posts.
    void lookup(RVZStoreUpdateManager& m, const std::string& body) {
        // The answer is scripted before the check starts, so that it is ready when the request
        // arrives. The request count is compared with its earlier value because one test may do
        // several lookups against the same service.
        service_.script("/lookup", Reply::withStatus(200, body));
        const std::size_t before = service_.requestCount();
        m.checkForUpdate();
        ASSERT_TRUE(runUntil([&] { return !m.isCheckInProgress(); }));
        EXPECT_EQ(service_.requestCount(), before + 1);
        // The alert is posted to the main loop and may still be waiting when the check has ended.
        // Without this extra turn, a test could count the alerts too early.
        platform::MainLoop::main().runOnce(0);
    }
    std::string stored(const char* key) {
        return platform::UserDefaults::standard().stringForKey(key).value_or("<none>");
    }

    testhttp::TestHttpService service_;
    std::shared_ptr<Told> delegate_;
};

TEST_F(StoreUpdateManagerTest, LookupRequestAndCountry) {
    // The space in the identifier is there to show the escaping: it must arrive as %20 in the
    // query.
    setInfo("CFBundleIdentifier", platform::Value("org.example.my tuner"));
    auto m = make();
    lookup(*m, reply("1.0"));
    auto r = service_.requests().back();
    EXPECT_EQ(r.target, "/lookup?bundleId=org.example.my%20tuner&country=DE");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(r.header("User-Agent").value_or("").find("Sdk") != std::string::npos);

    // An explicit country code goes before the locale's DE and is sent as written, in lower case,
    // whereas a country taken from a locale is put in upper case.
    m->setCountryCode(std::string("fr"));
    lookup(*m, reply("1.0"));
    EXPECT_EQ(service_.requests().back().query, "bundleId=org.example.my%20tuner&country=fr");

    // With no explicit code and a locale that names no country, the check ends before a request is
    // made. `lookup` can't be used here, since it expects one more request; the count stays at the
    // two from above.
    m->setCountryCode(std::nullopt);
    m->setCurrentLocale(std::string("C"));
    m->checkForUpdate();
    EXPECT_FALSE(m->isCheckInProgress());
    EXPECT_TRUE(logged("ERROR: Locale returned nil, can't determine the store to use!"));
    EXPECT_EQ(service_.requestCount(), 2u);

    // Encoding and modifier are cut off, and a script part such as "Hant" is passed over. The
    // country has to be two letters, so the numeric region in "en_150" gives none.
    struct Case {
        const char* locale;
        std::optional<std::string> country;
    } cases[] = {{"de_DE.UTF-8", "DE"}, {"en_us", "US"},         {"pt_BR@euro", "BR"},
                 {"zh_Hant_TW", "TW"},  {"C", std::nullopt},     {"POSIX", std::nullopt},
                 {"en", std::nullopt},  {"en_150", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(sdk::rvz_countryOfLocale(c.locale), c.country) << c.locale;
}

// Nothing is stored at first, so there is nothing to compare 1.3 with and it becomes the baseline.
// The same version again is no update; 1.4 is greater and is offered.
TEST_F(StoreUpdateManagerTest, BaselinePerExecutable) {
    auto m = make();
    lookup(*m, reply("1.3"));
    EXPECT_FALSE(m->isUpdateAvailable()) << "the first lookup records what the store offers";
    EXPECT_EQ(stored(sdk::kRVZStoreUpdateLastStoreVersion), "1.3");
    EXPECT_EQ(stored(sdk::kRVZStoreUpdateLastUUID), m->executableUUID());
    lookup(*m, reply("1.3"));
    EXPECT_FALSE(m->isUpdateAvailable());
    lookup(*m, reply("1.4"));
    EXPECT_TRUE(m->isUpdateAvailable());
    EXPECT_EQ(delegate_->told, std::vector<std::string>{"1.4 https://store.example/app/dudir"});
    EXPECT_TRUE(delegate_->onMain) << "decided on the main thread";
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].alert.title, "Update available");
    EXPECT_EQ(alerts_[0].alert.message, "Version 1.4 is available.");
    EXPECT_EQ(alerts_[0].alert.cancelButtonTitle, "Ignore");
    EXPECT_EQ(alerts_[0].alert.otherButtonTitles, (std::vector<std::string>{"Remind me", "Show"}));

    // The application was updated: a new executable drops the baseline, even for a greater version.
    platform::UserDefaults::standard().setString(sdk::kRVZStoreUpdateLastUUID, "older executable");
    auto next = make();
    lookup(*next, reply("1.5"));
    EXPECT_FALSE(next->isUpdateAvailable());
    EXPECT_EQ(stored(sdk::kRVZStoreUpdateLastStoreVersion), "1.5");
    EXPECT_EQ(stored(sdk::kRVZStoreUpdateLastUUID), next->executableUUID());
}

// Button 0 is the cancel button "Ignore"; 1 and 2 are "Remind me" and "Show", in the order of the
// alert's other titles. Ignore and Show both silence version 2.0, while Remind lets the next
// lookup offer it again.
TEST_F(StoreUpdateManagerTest, IgnoreRemindAndShow) {
    struct Case {
        int button;
        bool offeredAgain;
        std::size_t opened;
    } cases[] = {{0, false, 0}, {1, true, 0}, {2, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // Each case starts from the same stored state. The ignored version left by the first case
        // would otherwise keep 2.0 from being offered in the second.
        platform::UserDefaults::standard().removeObject(sdk::kRVZStoreUpdateIgnoredVersion);
        platform::UserDefaults::standard().setString(sdk::kRVZStoreUpdateLastStoreVersion, "1.0");
        // The stored id must match the running executable, or the baseline 1.0 would be dropped
        // and 2.0 recorded instead of offered. The temporary manager is made just to read that id.
        platform::UserDefaults::standard().setString(sdk::kRVZStoreUpdateLastUUID, make()->executableUUID());
        alerts_.clear();
        opened_.clear();
        auto m = make();
        lookup(*m, reply("2.0"));
        ASSERT_EQ(alerts_.size(), 1u);
        alerts_[0].dismissed(c.button);
        EXPECT_FALSE(m->updateAlertShowing());
        EXPECT_EQ(opened_.size(), c.opened);
        lookup(*m, reply("2.0"));
        EXPECT_EQ(m->isUpdateAvailable(), c.offeredAgain);
        lookup(*m, reply("2.1"));
        EXPECT_TRUE(m->isUpdateAvailable()) << "a greater version is offered";
    }
}

// Only a web page from the lookup's reply is opened.
TEST_F(StoreUpdateManagerTest, ShowOpensOnlyWebPages) {
    for (auto [page, opens] : std::vector<std::pair<std::string, bool>>{{"https://store.example/x", true},
                                                                        {"http://store.example/x", true},
                                                                        {"file:///etc/passwd", false},
                                                                        {"javascript:alert(1)", false}}) {
        platform::UserDefaults::standard().removeObject(sdk::kRVZStoreUpdateIgnoredVersion);
        platform::UserDefaults::standard().setString(sdk::kRVZStoreUpdateLastStoreVersion, "1.0");
        // Here the id is removed instead of set. The alert expected below shows that a baseline
        // without an id is still used, so a missing id is not taken for a changed executable.
        platform::UserDefaults::standard().removeObject(sdk::kRVZStoreUpdateLastUUID);
        alerts_.clear();
        opened_.clear();
        auto m = make();
        lookup(*m, reply("2.0", page));
        // The update is announced whatever its page is; the page's scheme matters once Show is
        // pressed.
        ASSERT_EQ(alerts_.size(), 1u) << page;
        alerts_[0].dismissed(2);
        EXPECT_EQ(opened_.size(), opens ? 1u : 0u) << page;
    }
}

// The store page that nothing opens is named in the "Cannot Open" alert.
TEST_F(StoreUpdateManagerTest, ShowThatNothingOpensSaysSo) {
    platform::UserDefaults::standard().setString(sdk::kRVZStoreUpdateLastStoreVersion, "1.0");
    auto m = make();
    // Makes the recorded opener report failure. The attempt is still recorded, which is why one
    // opened page is expected along with the second alert.
    openResult_ = false;
    lookup(*m, reply("2.0", "https://store.example/app/dudir%E2%80%94tuner?mt=8"));
    ASSERT_EQ(alerts_.size(), 1u);
    alerts_[0].dismissed(2);
    ASSERT_EQ(opened_.size(), 1u);
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[1].alert.title, "Cannot Open");
    // The address is shown in readable form: %E2%80%94 is the UTF-8 encoding of a dash and appears
    // as that character in the message.
    EXPECT_EQ(alerts_[1].alert.message,
              "No application on this computer could open https://store.example/app/dudir—tuner?mt=8.");
    EXPECT_EQ(alerts_[1].alert.otherButtonTitles, std::vector<std::string>{"OK"});
}

// With the alert turned off there is no button to press, so the reported version is stored as
// ignored straight away. That is what keeps the second lookup of 2.0 from reaching the delegate
// again.
TEST_F(StoreUpdateManagerTest, WithoutUITheUpdateIsReportedOnce) {
    platform::UserDefaults::standard().setString(sdk::kRVZStoreUpdateLastStoreVersion, "1.0");
    auto m = make();
    m->setUpdateUIEnabled(false);
    lookup(*m, reply("2.0"));
    EXPECT_EQ(delegate_->told.size(), 1u);
    EXPECT_TRUE(alerts_.empty());
    EXPECT_EQ(stored(sdk::kRVZStoreUpdateIgnoredVersion), "2.0");
    lookup(*m, reply("2.0"));
    EXPECT_EQ(delegate_->told.size(), 1u);
}

// Setting 0 is due after one day and 1 after seven, limits included: 0.9 days is too early, 1 is
// due. A last check seven days ahead of the clock is due too, so a clock that was set back does
// not hold up the checks. Setting 2 and the unknown 9 are not due even after 1000 days.
TEST_F(StoreUpdateManagerTest, DueRules) {
    auto m = make();
    struct Case {
        long setting;
        double daysAgo;
        bool due;
    } cases[] = {{0, 0.9, false}, {0, 1, true},     {1, 6, false},   {1, 7, true},
                 {1, -7, true},   {2, 1000, false}, {9, 1000, false}};
    for (const Case& c : cases) {
        m->setUpdateSetting(c.setting);
        // Times are in seconds, 86400 to a day. The clock stands still unless a test moves it, so
        // the limits are hit exactly.
        m->setLastCheck(now_ - c.daysAgo * 86400);
        EXPECT_EQ(m->shouldAutoCheckForUpdates(), c.due) << c.setting << " " << c.daysAgo;
    }
    // Manual setting: only an explicit lookup goes out.
    m->setUpdateSetting(sdk::RVZStoreUpdateSettingManually);
    m->checkForUpdateDelayed();
    EXPECT_FALSE(m->isCheckInProgress());
    EXPECT_EQ(service_.requestCount(), 0u);
    lookup(*m, reply("1.0"));
    EXPECT_EQ(m->lastCheck(), now_);
    // The time is stored as a date value, not as a plain number.
    EXPECT_TRUE(
        platform::UserDefaults::standard().objectForKey(sdk::kRVZStoreUpdateDateOfLastCheck).isDate());
}

// Two kinds of bad reply are kept apart. Text that is not JSON leaves the time of the last check
// alone; JSON of the wrong shape moves it forward. In neither case is an update offered.
TEST_F(StoreUpdateManagerTest, MalformedRepliesChangeNothingAndNeverCrash) {
    platform::UserDefaults::standard().setString(sdk::kRVZStoreUpdateLastStoreVersion, "1.0");
    auto m = make();
    // A last check 100 seconds back differs from the current time, so a reply that wrongly updated
    // it would show.
    m->setLastCheck(now_ - 100);
    // 10 << 20 is 10,485,760 characters, or 10 MiB. The log is later searched for a run of 5000 of
    // them, so a short excerpt would still be allowed.
    std::string garbage(10u << 20, 'x');
    for (const std::string& body : {std::string("not JSON"), garbage}) {
        lookup(*m, body);
        EXPECT_EQ(m->lastCheck(), now_ - 100);
        EXPECT_FALSE(m->isUpdateAvailable());
    }
    EXPECT_TRUE(logged("ERROR: Invalid JSON string."));
    EXPECT_FALSE(logged(std::string(5000, 'x'))) << "a hostile reply does not flood the log";
    for (const std::string& body :
         {std::string(R"({"results":"1.4"})"), std::string(R"({"results":[]})"), std::string(R"([1])"),
          std::string(R"({"results":[{"version":2,"trackViewUrl":7}]})"),
          std::string(R"({"results":[5]})")}) {
        // Moving the clock gives each reply its own time. With a fixed clock, the value left by
        // the previous reply would satisfy the check on `lastCheck`.
        now_ += 10;
        lookup(*m, body);
        EXPECT_FALSE(m->isUpdateAvailable()) << body;
        EXPECT_EQ(m->lastCheck(), now_) << "a parsed reply counts as a lookup";
        EXPECT_EQ(stored(sdk::kRVZStoreUpdateLastStoreVersion), "1.0");
    }
    EXPECT_TRUE(logged("ERROR: Last check failed"));
    EXPECT_TRUE(alerts_.empty());

    // This manager is built by hand because its address has to refuse the connection. No request
    // reaches the service, so `lookup`, which counts them, does not fit. The check must still end
    // and be marked as failed.
    RVZStoreUpdateManager::Services s;
    s.lookupBaseURL = testhttp::TestHttpService::refusedURL();
    s.now = clock();
    RVZStoreUpdateManager failing(std::string("x"), sdk::RVZDistributionEnvironmentAppStore, s);
    failing.setEnableStoreUpdateManager(true);
    failing.setCountryCode(std::string("DE"));
    failing.checkForUpdate();
    ASSERT_TRUE(runUntil([&] { return !failing.isCheckInProgress(); }));
    EXPECT_TRUE(failing.lastCheckFailed());
}

// Both the environment and the switch must allow the manager to run. When either does not,
// starting it registers no observers, and even an explicit check sends nothing.
TEST_F(StoreUpdateManagerTest, OnlyInStoreBuildsAndWhenEnabled) {
    auto other = make(sdk::RVZDistributionEnvironmentOther);
    other->startManager();
    other->checkForUpdate();
    EXPECT_FALSE(other->observersRegistered());
    EXPECT_TRUE(logged(
        "WARNING: StoreUpdateManager is cancelled because it's not running in an AppStore environment"));
    auto off = make();
    off->setEnableStoreUpdateManager(false);
    off->startManager();
    off->checkForUpdate();
    EXPECT_FALSE(off->observersRegistered());
    // One count covers both managers above, as they share the service.
    EXPECT_EQ(service_.requestCount(), 0u);

    // Enabled and active: the first lookup goes out one second after start.
    auto on = make();
    // Scripted before the start, because the manager sends this request by itself.
    service_.script("/lookup", Reply::withStatus(200, reply("1.0")));
    on->startManager();
    EXPECT_TRUE(on->observersRegistered());
    // Starting does not count as a check: until the reply has been handled, the last check is
    // still the distant past, which makes the first one due.
    EXPECT_EQ(on->lastCheck(), sdk::kRVZDistantPast);
    ASSERT_TRUE(runUntil([&] { return service_.requestCount() == 1 && !on->isCheckInProgress(); }));
    ASSERT_TRUE(runUntil([&] { return on->lastCheck() == now_; }));
}

// Switches set on the library before it is configured reach the managers it then creates.
TEST_F(StoreUpdateManagerTest, LibrarySwitchesReachManagersMadeLater) {
    // The makers have to be registered before the library is configured, since that is when it
    // creates its managers. The switches are set in between, while no manager exists yet to
    // receive them.
    sdk::rvz_registerUpdateManagers();
    auto library = sdk::ROVOvudarIverido::create();
    library->setEnableStoreUpdateManager(true);
    library->setDisableUpdateManager(true);
    library->configureWithIdentifier(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"));
    auto store = std::dynamic_pointer_cast<RVZStoreUpdateManager>(library->storeUpdateManager());
    auto update = std::dynamic_pointer_cast<sdk::RVZUpdateManager>(library->updateManager());
    ASSERT_TRUE(store && update);
    EXPECT_TRUE(store->isStoreUpdateManagerEnabled());
    EXPECT_TRUE(update->isUpdateManagerDisabled());
    // The makers are static and would outlive this test, so they are taken out again for the tests
    // that follow.
    sdk::ROVOvudarIverido::setUpdateManagerMaker(nullptr);
    sdk::ROVOvudarIverido::setStoreUpdateManagerMaker(nullptr);
}

}  // namespace
