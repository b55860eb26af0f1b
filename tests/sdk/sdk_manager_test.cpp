// The library's manager (configuration, start, settings, integration ping), the base manager and
// the crash manager's status, with the test service standing in for the distribution service.
#include "sdk/core/sdk_manager.h"

#include <sys/stat.h>

#include <thread>

#include "platform/foundation/user_defaults.h"
#include "platform/keychain/keychain.h"
#include "sdk/crash/crash_manager.h"
#include "sdk_test_support.h"
#include "tests/httpservice/test_http_service.h"

extern "C" {
extern const unsigned char __start___rvz_sdk[];
extern const unsigned char __stop___rvz_sdk[];
extern const unsigned char __start___rvz_ios[];
extern const unsigned char __stop___rvz_ios[];
}

namespace sdktest {
namespace {

using namespace sdk;
using platform::MainLoop;
using testhttp::Reply;
using testhttp::TestHttpService;

const std::string kId = "3f8a1c7e2b9d40e6a5c1f7d2b8e4a093";
const std::string kOtherId = "0123456789abcdef0123456789abcdef";
constexpr double kNow = 1714564800.0;  // 2024-05-01T12:00:00Z

// A component that records when it was started.
class FakeComponent : public RVZSdkBaseManager {
  public:
    FakeComponent(OptString id, long env, std::vector<std::string>* log, std::string name)
        : RVZSdkBaseManager(std::move(id), env), log_(log), name_(std::move(name)) {}
    void startManager() override {
        ++starts;
        startedAt = MainLoop::main().now();
        log_->push_back(name_);
    }
    void setDisabled(bool d) override { disabled = d; }
    int starts = 0;
    platform::Nanos startedAt = -1;
    std::optional<bool> disabled;

  private:
    std::vector<std::string>* log_;
    std::string name_;
};

class Delegate : public ROVOvudarIveridoDelegate {
  public:
    std::optional<bool> live;
    std::optional<bool> shouldUseLiveIdentifierForSdkManager(ROVOvudarIverido&) override { return live; }
};

class ManagerTest : public SdkTest {
  protected:
    void SetUp() override {
        SdkTest::SetUp();
        RVZSdkLogger::setLogHandler(
            [this](const RVZSdkMessage& m, unsigned level, const char*, const char*, unsigned) {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.emplace_back(level, m ? m() : std::string());
            });
        ROVOvudarIverido::setNowForTesting([] { return kNow; });
        auto maker = [this](const char* name) {
            return [this, name](const OptString& id, long env) {
                auto c = std::make_shared<FakeComponent>(id, env, &started_, name);
                components_[name] = c;
                return c;
            };
        };
        ROVOvudarIverido::setUpdateManagerMaker(maker("update"));
        ROVOvudarIverido::setStoreUpdateManagerMaker(maker("storeUpdate"));
        ROVOvudarIverido::setMetricsManagerMaker(maker("metrics"));
    }
    void TearDown() override {
        ROVOvudarIverido::setUpdateManagerMaker(nullptr);
        ROVOvudarIverido::setStoreUpdateManagerMaker(nullptr);
        ROVOvudarIverido::setMetricsManagerMaker(nullptr);
        ROVOvudarIverido::setNowForTesting(nullptr);
        MainLoop::main().resetForTesting();
        MainLoop::main().setClock(std::make_shared<platform::RealClock>());
        SdkTest::TearDown();
    }

    void makeEnvironment(long env) {
        if (env == RVZDistributionEnvironmentOther) addResource("embedded.mobileprovision");
        if (env == RVZDistributionEnvironmentStoreSandbox) addResource("StoreKit/sandboxReceipt");
    }

    bool said(unsigned level, const std::string& fragment) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [l, text] : messages_)
            if (l == level && text.find(fragment) != std::string::npos) return true;
        return false;
    }
    std::size_t messageCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

    std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> messages_;
    std::vector<std::string> started_;
    std::map<std::string, std::shared_ptr<FakeComponent>> components_;
};

TEST_F(ManagerTest, IdentifierCheck) {
    struct Case {
        OptString id;
        bool valid;
    } cases[] = {
        {kId, true},
        {"3F8a1c7e2b9d40e6a5c1f7d2b8e4a093", false},
        {kId.substr(1), false},
        {kId + "0", false},
        {"", false},
        {std::nullopt, false},
        {"3g8a1c7e2b9d40e6a5c1f7d2b8e4a093", false},
        {"3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ROVOvudarIverido::checkValidityOfAppIdentifier(c.id), c.valid) << c.id.value_or("(none)");
}

TEST_F(ManagerTest, AnInvalidIdentifierLeavesTheLibraryInert) {
    for (long env : {RVZDistributionEnvironmentOther, RVZDistributionEnvironmentAppStore}) {
        fs::remove(bundle_ / "embedded.mobileprovision");
        makeEnvironment(env);
        forget();
        auto m = ROVOvudarIverido::create();
        m->configureWithIdentifier(std::string("not-an-identifier"));
        EXPECT_FALSE(m->validAppIdentifier());
        EXPECT_FALSE(m->crashManager());
        EXPECT_FALSE(m->managersInitialized());
        m->startManager();
        EXPECT_FALSE(m->startManagerIsInvoked());
        EXPECT_TRUE(started_.empty());
        bool errorSaid =
            said(1,
                 "[DodaruVAR] ERROR: The app identifier is invalid! Please use the RedodoViz app "
                 "identifier you find on the apps website on RedodoViz! The SDK is disabled!");
        EXPECT_EQ(errorSaid, env != RVZDistributionEnvironmentAppStore) << env;
        if (env == RVZDistributionEnvironmentAppStore) {
            EXPECT_EQ(messageCount(), 0u);
        }
    }
}

TEST_F(ManagerTest, StartBeforeConfigurationDoesNothing) {
    auto m = ROVOvudarIverido::create();
    m->startManager();
    EXPECT_FALSE(m->startManagerIsInvoked());
    EXPECT_EQ(messageCount(), 0u);
}

TEST_F(ManagerTest, WhichComponentsStartAndWhen) {
    struct Case {
        const char* what;
        long env;
        bool extension;
        bool disableCrash, disableUpdate, enableStore, disableMetrics;
        std::vector<std::string> atOnce;  // started within the start call, in order
        std::vector<std::string> later;   // started 0.5 s later
    } cases[] = {
        {"store build", 0, false, false, false, false, false, {"metrics"}, {}},
        {"store build, store check on", 0, false, false, false, true, false, {"metrics"}, {"storeUpdate"}},
        {"sandbox build", 1, false, false, false, false, false, {"metrics"}, {"update"}},
        {"other build, all on", 99, false, false, false, true, false, {"metrics"}, {"storeUpdate", "update"}},
        {"other build, update and metrics off", 99, false, false, true, false, true, {}, {}},
        {"extension", 99, true, false, false, true, false, {}, {}},
        {"crash manager off", 99, false, true, false, false, false, {"metrics"}, {"update"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(bundle_ / "embedded.mobileprovision");
        fs::remove_all(bundle_ / "StoreKit");
        makeEnvironment(c.env);
        rvz_setExecutablePathForTesting(
            c.extension ? std::optional<fs::path>("/a/Dudir.app/PlugIns/X.appex/X") : std::nullopt);
        MainLoop::main().resetForTesting();
        auto clock = std::make_shared<platform::VirtualClock>();
        MainLoop::main().setClock(clock);
        started_.clear();
        components_.clear();

        auto m = ROVOvudarIverido::create();
        ASSERT_EQ(m->appEnvironment(), c.env);
        m->setServerURL(std::string("http://service.example"));
        m->configureWithIdentifier(kId);
        m->setDisableCrashManager(c.disableCrash);
        m->setDisableUpdateManager(c.disableUpdate);
        m->setEnableStoreUpdateManager(c.enableStore);
        m->setDisableMetricsManager(c.disableMetrics);
        m->startManager();
        ASSERT_TRUE(m->crashManager());
        EXPECT_EQ(m->crashManager()->isStarted(), !c.disableCrash);
        EXPECT_EQ(started_, c.atOnce);
        MainLoop::main().runFor(platform::secondsToNanos(0.49));
        EXPECT_EQ(started_, c.atOnce) << "a delayed start came early";
        MainLoop::main().runFor(platform::secondsToNanos(0.02));
        std::vector<std::string> all = c.atOnce;
        all.insert(all.end(), c.later.begin(), c.later.end());
        EXPECT_EQ(started_, all);
        for (const auto& name : c.later) {
            EXPECT_EQ(components_[name]->serverURL(), "http://service.example/");
            EXPECT_EQ(components_[name]->startedAt, platform::secondsToNanos(0.5));
        }
        // The metrics manager gets the identifier in its hyphenated form.
        EXPECT_EQ(components_["metrics"]->appIdentifier(), "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093");
        EXPECT_EQ(components_["update"]->appIdentifier(), kId);
        // Flags reach components that exist.
        EXPECT_EQ(components_["update"]->disabled, c.disableUpdate);
        EXPECT_EQ(components_["storeUpdate"]->disabled, !c.enableStore);
        // The update manager starts once, however often it is asked.
        m->invokeStartUpdateManager();
        MainLoop::main().runFor(platform::secondsToNanos(1));
        EXPECT_LE(components_["update"]->starts, 1);
    }
    rvz_setExecutablePathForTesting(std::nullopt);
}

TEST_F(ManagerTest, ConfigureAndStartOnlyOnceAndOnlyOnTheMainThread) {
    makeEnvironment(RVZDistributionEnvironmentOther);
    auto m = ROVOvudarIverido::create();
    m->configureWithIdentifier(kId);
    auto crash = m->crashManager();
    m->configureWithIdentifier(kOtherId);
    EXPECT_TRUE(
        said(2, "[DodaruVAR] Warning: The SDK should only be initialized once! This call is ignored."));
    EXPECT_EQ(m->crashManager(), crash);
    EXPECT_EQ(crash->appIdentifier(), kId);
    EXPECT_EQ(m->appIdentifier(), kOtherId);

    m->startManager();
    m->startManager();
    EXPECT_TRUE(
        said(2, "[DodaruVAR] Warning: startManager should only be invoked once! This call is ignored."));
    EXPECT_EQ(components_["metrics"]->starts, 1);

    auto other = ROVOvudarIverido::create();
    std::thread([&] { other->configureWithIdentifier(kId); }).join();
    EXPECT_TRUE(said(1, "ERROR: DodaruVAR has to be setup on the main thread!"));
    EXPECT_FALSE(other->crashManager());
    EXPECT_FALSE(other->managersInitialized());
}

TEST_F(ManagerTest, AForgottenStartIsReportedOnTheFirstLoopTurnOutsideTheStore) {
    for (long env : {RVZDistributionEnvironmentOther, RVZDistributionEnvironmentAppStore}) {
        fs::remove(bundle_ / "embedded.mobileprovision");
        makeEnvironment(env);
        forget();
        auto m = ROVOvudarIverido::create();
        m->configureWithIdentifier(kId);
        MainLoop::main().runOnce();
        EXPECT_EQ(
            said(1,
                 "[DodaruVAR] ERROR: You did not call [[ROVOvudarIverido sharedSdkManager] startManager] to "
                 "startup the DodaruVAR! Please do so after setting up all properties. The SDK is NOT "
                 "running."),
            env != RVZDistributionEnvironmentAppStore);
    }
    forget();
    auto started = ROVOvudarIverido::create();
    started->configureWithIdentifier(kId);
    started->startManager();
    MainLoop::main().runOnce();
    EXPECT_FALSE(said(1, "You did not call"));
}

TEST_F(ManagerTest, ServerURLAlwaysEndsInASlashAndReachesTheClient) {
    auto m = ROVOvudarIverido::create();
    EXPECT_EQ(m->serverURL().value_or("").back(), '/');
    m->setServerURL(std::string("http://h:1"));
    EXPECT_EQ(m->serverURL(), "http://h:1/");
    m->setServerURL(std::string("http://h:2/"));
    EXPECT_EQ(m->serverURL(), "http://h:2/");
    auto client = m->redodoVizClient();
    EXPECT_EQ(client->baseURL(), "http://h:2/");
    m->setServerURL(std::string("http://h:3"));
    EXPECT_EQ(client->baseURL(), "http://h:3/");
    m->setServerURL(std::nullopt);
    EXPECT_EQ(m->serverURL(), "http://h:3/");
}

TEST_F(ManagerTest, LogLevelFollowsDebugLogging) {
    auto m = ROVOvudarIverido::create();
    m->setDebugLogEnabled(true);
    EXPECT_EQ(m->logLevel(), 3u);
    m->setDebugLogEnabled(false);
    EXPECT_EQ(RVZSdkLogger::currentLogLevel(), 2u);
    m->setLogLevel(4);
    EXPECT_EQ(RVZSdkLogger::currentLogLevel(), 4u);
}

TEST_F(ManagerTest, UserValuesAreMirroredInTheKeychain) {
    auto m = ROVOvudarIverido::create();
    const std::string service = "org.example.tuner.DodaruVAR";
    m->setUserID(std::string("user-1"));
    m->setUserName(std::string("Ann"));
    m->setUserEmail(std::string("ann@example.org"));
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("ZAVUrarovUdadUderUD"), service),
              "user-1");
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("RVZSdkMetaUserName"), service), "Ann");
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("RVZSdkMetaUserEmail"), service),
              "ann@example.org");
    platform::KeychainItem item;
    ASSERT_EQ(RVZKeychainUtils::keychain().copyMatching(
                  {service, std::string("ZAVUrarovUdadUderUD"), std::nullopt}, &item),
              0);
    EXPECT_EQ(item.accessible, platform::kSecAttrAccessibleAlwaysThisDeviceOnly);

    m->setUserID(std::string("user-2"));
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("ZAVUrarovUdadUderUD"), service),
              "user-2");
    m->setUserID(std::nullopt);
    EXPECT_FALSE(RVZKeychainUtils::getPasswordForUsername(std::string("ZAVUrarovUdadUderUD"), service));
    EXPECT_FALSE(m->userID());
    forget();
    m->setUserID(std::nullopt);  // nothing stored: no error, no message
    EXPECT_EQ(messageCount(), 0u);
    // A value the store cannot keep is reported with its key (a file where the keychain's folder
    // belongs: a damaged file, or a folder or a link in its place, is kept aside and a new one
    // started instead).
    fs::path kc = RVZKeychainUtils::keychain().file();
    // The install identifier is written on a queue of its own: the folder is emptied once it has.
    rvz_waitForAnonymousIdWrites();
    fs::remove_all(kc.parent_path());
    testsupport::writeFile(kc.parent_path(), "not a folder");
    m->setUserName(std::string("Bob"));
    EXPECT_TRUE(said(1, "ERROR: Couldn't update key RVZSdkMetaUserName in the keychain."));
    EXPECT_EQ(m->userName(), "Bob");
}

TEST_F(ManagerTest, AStoreBuildWithoutInstallTrackingGetsAFreshIdOnStart) {
    auto m = ROVOvudarIverido::create();
    std::string before = m->installString();
    EXPECT_EQ(before.size(), 36u);
    m->setDisableInstallTracking(true);
    m->configureWithIdentifier(kId);
    m->startManager();
    EXPECT_NE(m->installString(), before);
    rvz_waitForAnonymousIdWrites();
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("appAnonID"), rvz_keychainServiceName()),
              m->installString());
}

TEST_F(ManagerTest, ADelegateChoosesTheLiveIdentifierAndIsHandedOn) {
    makeEnvironment(RVZDistributionEnvironmentOther);
    auto d = std::make_shared<Delegate>();
    d->live = true;
    auto m = ROVOvudarIverido::create();
    m->configureWithBetaIdentifier(kId, kOtherId, d);
    EXPECT_EQ(m->appIdentifier(), kOtherId);
    EXPECT_EQ(m->liveIdentifier(), kOtherId);
    EXPECT_EQ(m->crashManager()->delegate().lock(), d);

    auto n = ROVOvudarIverido::create();
    n->configureWithBetaIdentifier(kId, std::string("bad"), std::weak_ptr<ROVOvudarIveridoDelegate>());
    EXPECT_TRUE(said(2, "[DodaruVAR] WARNING: The liveIdentifier is invalid!"));
    EXPECT_EQ(n->appIdentifier(), kId);  // not a store build: the beta identifier
    EXPECT_FALSE(n->liveIdentifier());   // an invalid one is never pinged

    n->startManager();
    auto d2 = std::make_shared<Delegate>();
    n->setDelegate(d2);
    EXPECT_TRUE(said(1,
                     "[DodaruVAR] ERROR: The `delegate` property has to be set before calling "
                     "[[ROVOvudarIverido sharedSdkManager] startManager] !"));
    EXPECT_EQ(n->crashManager()->delegate().lock(), d2);
    EXPECT_EQ(components_["update"]->delegate().lock(), d2);
}

TEST_F(ManagerTest, TheLiveIdentifierIsUsedInStoreBuildsOrWhenTheDelegateSaysYes) {
    // The store rows come first: the profile that makes a build "other" is added after them.
    struct Row {
        long env;
        bool withDelegate;
        std::optional<bool> answer;  // empty: the delegate does not implement the question
        bool live;
    };
    const Row rows[] = {
        {RVZDistributionEnvironmentAppStore, false, std::nullopt, true},
        {RVZDistributionEnvironmentAppStore, true, std::nullopt, true},
        {RVZDistributionEnvironmentAppStore, true, false, true},
        {RVZDistributionEnvironmentAppStore, true, true, true},
        {RVZDistributionEnvironmentOther, false, std::nullopt, false},
        {RVZDistributionEnvironmentOther, true, std::nullopt, false},
        {RVZDistributionEnvironmentOther, true, false, false},
        {RVZDistributionEnvironmentOther, true, true, true},
    };
    for (const Row& row : rows) {
        if (row.env == RVZDistributionEnvironmentOther) makeEnvironment(row.env);
        auto d = std::make_shared<Delegate>();
        d->live = row.answer;
        auto m = ROVOvudarIverido::create();
        ASSERT_EQ(m->appEnvironment(), row.env);
        m->configureWithBetaIdentifier(kId, kOtherId,
                                       row.withDelegate ? std::weak_ptr<ROVOvudarIveridoDelegate>(d)
                                                        : std::weak_ptr<ROVOvudarIveridoDelegate>());
        EXPECT_EQ(m->appIdentifier(), row.live ? kOtherId : kId)
            << "environment " << row.env << ", delegate " << row.withDelegate << ", answer "
            << (row.answer ? (*row.answer ? "yes" : "no") : "none");
    }
}

class PingTest : public ManagerTest {
  protected:
    std::string expectedBody(const std::string& stamp) {
        auto part = [](const std::string& k, const std::string& v) {
            return "------FOO\r\nContent-Disposition: form-data; name=\"" + k +
                   "\"\r\nContent-Type: text\r\n\r\n" + v + "\r\n";
        };
        return part("timestamp", stamp) + part("sdk", "DodaruVAR") + part("sdk_version", "4.1.4") +
               part("bundle_version", "57") + "------FOO--\r\n";
    }
    std::shared_ptr<ROVOvudarIverido> configured(const std::optional<std::string>& stamp, long env) {
        makeEnvironment(env);
        if (stamp) setInfo("RVZIntegrationFlowStartTimestamp", platform::Value(*stamp));
        auto m = ROVOvudarIverido::create();
        m->setServerURL(service_.baseURL());
        m->configureWithIdentifier(kId);
        return m;
    }
    TestHttpService service_;
};

TEST_F(PingTest, ARecentIntegrationStampSendsThePingByteForByte) {
    service_.setDefaultReply(Reply::withStatus(201));
    // 599 s before now (2024-05-01T12:00:00Z), in another zone.
    auto m = configured(std::string("2024-05-01T13:50:01+0200"), RVZDistributionEnvironmentOther);
    ASSERT_TRUE(service_.waitForRequests(1));
    auto r = service_.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/3/apps/" + kId + "/integration");
    EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=----FOO");
    EXPECT_NE(r.raw.find("\r\nContent-type: multipart/form-data; boundary=----FOO\r\n"), std::string::npos);
    EXPECT_EQ(r.body, expectedBody("2024-05-01T13:50:01+0200"));
    auto parts = testhttp::splitMultipart(r.body, "----FOO");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->size(), 4u);
    EXPECT_TRUE(said(3, "INFO: Sending integration workflow ping to api/3/apps/" + kId + "/integration"));
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return said(3, "INFO: Ping accepted."); },
                                          30 * platform::kNanosPerSecond));
}

TEST_F(PingTest, NoPingForOldStampsStoreBuildsOrWithoutAStamp) {
    struct Case {
        const char* what;
        std::optional<std::string> stamp;
        long env;
    } cases[] = {
        {"exactly 600 s old", std::string("2024-05-01T11:50:00+0000"), RVZDistributionEnvironmentOther},
        {"store build", std::string("2024-05-01T11:59:00+0000"), RVZDistributionEnvironmentAppStore},
        {"no stamp", std::nullopt, RVZDistributionEnvironmentOther},
        {"unreadable stamp", std::string("yesterday"), RVZDistributionEnvironmentOther},
    };
    for (const auto& c : cases) {
        fs::remove(bundle_ / "embedded.mobileprovision");
        setInfo("RVZIntegrationFlowStartTimestamp", platform::Value());
        auto m = configured(c.stamp, c.env);
        EXPECT_TRUE(m->managersInitialized()) << c.what;
    }
    auto m = ROVOvudarIverido::create();
    EXPECT_TRUE(m->integrationFlowStartedWithTimeString(std::string("2024-05-01T11:50:01Z")));
    EXPECT_TRUE(
        m->integrationFlowStartedWithTimeString(std::string("2030-01-01T00:00:00+0000")));  // future passes
    EXPECT_FALSE(m->integrationFlowStartedWithTimeString(std::string("2024-05-01T11:50:00Z")));
    MainLoop::main().runFor(platform::secondsToNanos(0.3));
    EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(PingTest, TheAnswerIsLoggedByItsStatus) {
    struct Case {
        int status;
        unsigned level;
        const char* text;
    } cases[] = {
        {201, 3, "INFO: Ping accepted."},
        {200, 3, "INFO: Ping accepted. Server already knows."},
        {400, 1, "ERROR: App ID not found"},
        {500, 1, "ERROR: Unknown error"},
    };
    auto m = configured(std::nullopt, RVZDistributionEnvironmentOther);
    for (const auto& c : cases) {
        forget();
        service_.script("/api/3/apps/" + kId + "/integration", Reply::withStatus(c.status));
        m->testIdentifier();
        EXPECT_TRUE(
            MainLoop::main().runUntil([&] { return said(c.level, c.text); }, 30 * platform::kNanosPerSecond))
            << c.status;
        if (c.status == 201) {
            EXPECT_FALSE(said(3, "Server already knows"));
        }
    }
    auto reqs = service_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].body, expectedBody("1714564800"));  // testIdentifier sends the time as whole seconds

    // No service at all: status 0.
    forget();
    m->setServerURL(TestHttpService::refusedURL());
    m->testIdentifier();
    EXPECT_TRUE(MainLoop::main().runUntil([&] { return said(1, "ERROR: Unknown error"); },
                                          30 * platform::kNanosPerSecond));
}

TEST_F(PingTest, InAnExtensionThePingGoesThroughTheClientQueue) {
    service_.setDefaultReply(Reply::withStatus(200));
    auto m = configured(std::nullopt, RVZDistributionEnvironmentOther);
    rvz_setExecutablePathForTesting(fs::path("/a/Dudir.app/PlugIns/X.appex/X"));
    m->testIdentifier();
    EXPECT_TRUE(
        MainLoop::main().runUntil([&] { return said(3, "INFO: Ping accepted. Server already knows."); },
                                  30 * platform::kNanosPerSecond));
    EXPECT_EQ(service_.requests().at(0).body, expectedBody("1714564800"));
    rvz_setExecutablePathForTesting(std::nullopt);
}

TEST_F(PingTest, WithoutABundleVersionThePingGoesOutWithoutThatField) {
    setInfo("CFBundleVersion", platform::Value());
    auto m = configured(std::nullopt, RVZDistributionEnvironmentOther);
    m->testIdentifier();
    ASSERT_TRUE(service_.waitForRequests(1));
    auto parts = testhttp::splitMultipart(service_.requests().at(0).body, "----FOO");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[2].name, "sdk_version");
}

TEST_F(ManagerTest, CrashManagerStatusIsKeptInTheUserDefaults) {
    auto m = ROVOvudarIverido::create();
    m->configureWithIdentifier(kId);
    EXPECT_EQ(m->crashManager()->crashManagerStatus(), 1u);
    m->crashManager()->setCrashManagerStatus(RVZCrashManagerStatusAutoSend);
    EXPECT_EQ(m->crashManager()->crashManagerStatus(), 2u);
    platform::UserDefaults fromDisk(platform::UserDefaults::standard().file());
    EXPECT_EQ(fromDisk.integerForKey("RVZCrashManagerStatus"), 2);
    // The next start works with the saved status.
    RVZCrashManager next(kId, 0, nullptr);
    EXPECT_EQ(next.crashManagerStatus(), 2u);
    platform::UserDefaults::standard().setInteger("RVZCrashManagerStatus", 0);
    RVZCrashManager disabled(kId, 0, nullptr);
    EXPECT_EQ(disabled.crashManagerStatus(), 0u);
    EXPECT_EQ(m->crashManager()->redodoVizClient(), m->redodoVizClient());
}

TEST_F(ManagerTest, VersionRecordsAreInTheExecutable) {
    EXPECT_EQ(ROVOvudarIverido::version(), "4.1.4");
    EXPECT_EQ(ROVOvudarIverido::build(), "99");
    using Range = std::pair<const unsigned char*, const unsigned char*>;
    for (Range r : {Range{__start___rvz_sdk, __stop___rvz_sdk}, Range{__start___rvz_ios, __stop___rvz_ios}}) {
        const unsigned char* start = r.first;
        const unsigned char* stop = r.second;
        ASSERT_EQ(stop - start, 33);
        EXPECT_EQ(start[0], 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(start + 1)), "4.1.4");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(start + 17)), "99");
        for (int i = 6; i < 17; ++i) EXPECT_EQ(start[i], 0);
    }
}

TEST_F(ManagerTest, BaseManagerDefaultsKeychainAndFacts) {
    RVZSdkBaseManager base(std::string("a b"), RVZDistributionEnvironmentOther);
    EXPECT_EQ(base.serverURL(), kRVZSdkDefaultServerURL);
    base.setServerURL(std::string("http://no-slash"));
    EXPECT_EQ(base.serverURL(), "http://no-slash");  // stored as given
    EXPECT_EQ(base.encodedAppIdentifier(), "a%20b");
    EXPECT_EQ(base.modalPresentationStyle(), 2);
    EXPECT_EQ(base.barStyle(), 0);
    EXPECT_FALSE(base.navigationBarTintColor());
    base.startManager();  // does nothing

    EXPECT_FALSE(base.addStringValueToKeychain(std::nullopt, std::string("k")));
    EXPECT_FALSE(base.addStringValueToKeychain(std::string("v"), std::nullopt));
    EXPECT_FALSE(fs::exists(RVZKeychainUtils::keychain().file()));
    EXPECT_TRUE(base.addStringValueToKeychain(std::string("v1"), std::string("k1")));
    EXPECT_TRUE(base.addStringValueToKeychainForThisDeviceOnly(std::string("v2"), std::string("k2")));
    EXPECT_EQ(base.stringValueFromKeychainForKey(std::string("k1")), "v1");
    EXPECT_FALSE(base.stringValueFromKeychainForKey(std::nullopt));
    platform::KeychainItem i1, i2;
    RVZKeychainUtils::keychain().copyMatching({rvz_keychainServiceName(), std::string("k1"), std::nullopt},
                                              &i1);
    RVZKeychainUtils::keychain().copyMatching({rvz_keychainServiceName(), std::string("k2"), std::nullopt},
                                              &i2);
    EXPECT_EQ(i1.accessible, platform::kSecAttrAccessibleAlways);
    EXPECT_EQ(i2.accessible, platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    EXPECT_TRUE(base.removeKeyFromKeychain(std::string("k1")));
    EXPECT_FALSE(base.removeKeyFromKeychain(std::string("k1")));

    EXPECT_EQ(base.parseRFC3339Date("2024-01-02T03:04:05Z"), 1704164645.0);
    EXPECT_FALSE(base.parseRFC3339Date("2024-01-02T03:04:05+0000"));
    EXPECT_TRUE(said(2, "WARNING: Invalid date '2024-01-02T03:04:05+0000' string:"));
    EXPECT_FALSE(base.parseRFC3339Date("garbage"));

    base.reportError(platform::Error("RVZCrashReporterErrorDomain", 3, "The upload failed."));
    EXPECT_TRUE(said(1, "ERROR: The upload failed."));
    EXPECT_FALSE(base.getDevicePlatform().empty());
}

TEST_F(ManagerTest, ExecutableUUIDIsTheBuildIdThatReadelfShows) {
    RVZSdkBaseManager base;
    std::string uuid = base.executableUUID();
    ASSERT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
    DUDIR_NEED_PROGRAMS("readelf");
    std::string out;
    ASSERT_EQ(testsupport::runCommand(
                  "readelf -n /proc/" + std::to_string(::getpid()) + "/exe | grep 'Build ID'", &out),
              0);
    std::string id = out.substr(out.find("Build ID:") + 10);
    EXPECT_EQ(id.substr(0, 32), uuid);
}

}  // namespace
}  // namespace sdktest

namespace sdktest {
namespace {

TEST_F(ManagerTest, TheSharedManagerIsMadeOnceFromAnyThread) {
    std::vector<sdk::ROVOvudarIverido*> seen(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { seen[i] = &sdk::ROVOvudarIverido::sharedSdkManager(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, &sdk::ROVOvudarIverido::sharedSdkManager());
    EXPECT_FALSE(sdk::ROVOvudarIverido::sharedSdkManager().managersInitialized());
}

}  // namespace
}  // namespace sdktest
