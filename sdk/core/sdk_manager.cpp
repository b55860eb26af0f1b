/*
 * Checks the application's identifier, builds the component managers from it and starts those the
 * build's environment and settings allow. Control runs in two steps on the main thread: a
 * configure call stores the delegate and identifier and ends in initializeModules, then
 * startManager starts what was built. Settings changed in between are kept in fields and also
 * passed to managers that already exist, so a setter works before or after configuring. The
 * component makers and the test clock are process-wide and guarded by one mutex. Builds outside
 * the store can also ping the service to confirm the integration, with the outcome only logged.
 */
#include "sdk/core/sdk_manager.h"

#include <ctime>

#include "platform/foundation/bundle.h"
#include "platform/foundation/paths.h"
#include "platform/net/http.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/main_loop.h"
#include "sdk/core/gzip.h"
#include "sdk/core/keychain_utils.h"
#include "sdk/core/service_url.h"
#include "sdk/crash/crash_manager.h"

namespace sdk {

// The library's version and build, readable in the executable: byte 0 the value 1, then the
// version and the build, each zero-padded to 16 bytes.
#define RVZ_VERSION_RECORD \
    { 1, '4', '.', '1', '.', '4', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '9', '9' }
extern "C" {
// No code here reads the array, so `used` is what keeps it in the binary, in a section of its own.
// The initializer gives 19 of the 33 bytes (1 + 16 + 2); the language zeroes the other 14, which
// completes the padding of the build.
__attribute__((used, section("__rvz_sdk"))) const unsigned char rvz_sdk_version_record[33] =
    RVZ_VERSION_RECORD;
__attribute__((used, section("__rvz_ios"))) const unsigned char rvz_ios_version_record[33] =
    RVZ_VERSION_RECORD;
}
#undef RVZ_VERSION_RECORD

namespace {

// Process-wide registrations; the mutex guards all four functions.
struct Makers {
    std::mutex mutex;
    ROVOvudarIverido::ComponentMaker update, storeUpdate, metrics;
    std::function<double()> now;
};

// A function-local static is built on the first call, so a maker may be registered from another
// file's static initializer without depending on initialization order.
Makers& makers() {
    static Makers m;
    return m;
}

// The clock runs while the mutex is held, and that mutex is not recursive: a test clock must not
// call back into the setters below.
double nowSeconds() {
    std::lock_guard<std::mutex> lock(makers().mutex);
    return makers().now ? makers().now() : platform::wallTimeSeconds();
}

// "yyyy-MM-dd'T'HH:mm:ssZ" with a numeric zone ("+0000", "+01:00") or "Z".
std::optional<double> parseZonedTime(const std::string& text) {
    // Zeroed first, because strptime fills in only the fields its format names.
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S%z", &tm);
    // A null result is a mismatch; anything left after the zone is refused too, so a valid time
    // followed by extra text gives no value.
    if (!end || *end != '\0') return std::nullopt;
    // Saved before timegm, which may rewrite the structure. The fields are read as if they were
    // UTC and the zone is then taken off: "1970-01-01T01:00:00+0100" gives 3600 - 3600 = 0.
    long offset = tm.tm_gmtoff;
    return static_cast<double>(timegm(&tm) - offset);
}

}  // namespace

// Takes effect for managers configured afterwards: initializeModules copies the makers once and
// does not look again. The same holds for the two setters that follow.
void ROVOvudarIverido::setUpdateManagerMaker(ComponentMaker maker) {
    std::lock_guard<std::mutex> lock(makers().mutex);
    makers().update = std::move(maker);
}

void ROVOvudarIverido::setStoreUpdateManagerMaker(ComponentMaker maker) {
    std::lock_guard<std::mutex> lock(makers().mutex);
    makers().storeUpdate = std::move(maker);
}

void ROVOvudarIverido::setMetricsManagerMaker(ComponentMaker maker) {
    std::lock_guard<std::mutex> lock(makers().mutex);
    makers().metrics = std::move(maker);
}

void ROVOvudarIverido::setNowForTesting(std::function<double()> now) {
    std::lock_guard<std::mutex> lock(makers().mutex);
    makers().now = std::move(now);
}

ROVOvudarIverido& ROVOvudarIverido::sharedSdkManager() {
    // Lives for the whole process (never destroyed, so nothing runs during static destruction).
    static std::shared_ptr<ROVOvudarIverido>* shared = new std::shared_ptr<ROVOvudarIverido>(create());
    return **shared;
}

// The constructor is private, which rules out make_shared. init() is a separate step because
// weak_from_this() yields nothing until a shared_ptr owns the object.
std::shared_ptr<ROVOvudarIverido> ROVOvudarIverido::create() {
    auto manager = std::shared_ptr<ROVOvudarIverido>(new ROVOvudarIverido());
    manager->init();
    return manager;
}

ROVOvudarIverido::ROVOvudarIverido() = default;
ROVOvudarIverido::~ROVOvudarIverido() = default;

void ROVOvudarIverido::init() {
    serverURL_ = rvz_serviceBaseURL();
    appEnvironment_ = rvz_detectAppEnvironment();
    installString_ = rvz_anonymousInstallId(false);
    std::weak_ptr<ROVOvudarIverido> weak = weak_from_this();
    // Queued rather than called, so the application can configure and start in the current turn of
    // the main loop before the check looks. The weak pointer lets a manager released earlier go
    // unchecked.
    platform::MainLoop::main().postAfter(0, [weak] {
        if (auto self = weak.lock()) self->validateStartManagerIsInvoked();
    });
}

// Accepts exactly 32 lowercase hex digits. An absent value, 31 digits or a single "A" all fail.
bool ROVOvudarIverido::checkValidityOfAppIdentifier(const OptString& identifier) {
    if (!identifier || identifier->size() != 32) return false;
    return identifier->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Silent in store builds. A bad live identifier is only a warning because the beta identifier may
// still be in use; any other name means the SDK stays off.
void ROVOvudarIverido::logInvalidIdentifier(const std::string& name) const {
    if (appEnvironment_ == RVZDistributionEnvironmentAppStore) return;
    if (name == "liveIdentifier") {
        RVZ_LOG_WARNING(
            "[DodaruVAR] WARNING: The liveIdentifier is invalid! The SDK will be disabled when deployed to "
            "the App "
            "Store without setting a valid app identifier!");
    } else {
        RVZ_LOG_ERROR(
            "[DodaruVAR] ERROR: The %s is invalid! Please use the RedodoViz app identifier you find on the "
            "apps "
            "website on RedodoViz! The SDK is disabled!",
            name.c_str());
    }
}

bool ROVOvudarIverido::shouldUseLiveIdentifier() {
    // The delegate can only add a yes: a store build always uses the live identifier.
    if (auto d = delegate_.lock()) {
        // Two levels are tested: an empty answer means the hook is not implemented, and an
        // implemented "no" also falls through to the environment check.
        if (auto answer = d->shouldUseLiveIdentifierForSdkManager(*this); answer && *answer) return true;
    }
    return appEnvironment_ == RVZDistributionEnvironmentAppStore;
}

bool ROVOvudarIverido::isSetUpOnMainThread() const {
    if (platform::MainLoop::main().isMainThread()) return true;
    RVZ_LOG_ERROR("ERROR: DodaruVAR has to be setup on the main thread!");
    return false;
}

// Leaves the delegate as it is, so one set earlier through setDelegate still reaches the
// components.
void ROVOvudarIverido::configureWithIdentifier(const OptString& identifier) {
    appIdentifier_ = identifier;
    initializeModules();
}

void ROVOvudarIverido::configureWithIdentifier(const OptString& identifier,
                                               std::weak_ptr<ROVOvudarIveridoDelegate> delegate) {
    // Must precede initializeModules, which hands delegate_ to each component that takes one.
    delegate_ = std::move(delegate);
    appIdentifier_ = identifier;
    initializeModules();
}

void ROVOvudarIverido::configureWithBetaIdentifier(const OptString& betaIdentifier,
                                                   const OptString& liveIdentifier,
                                                   std::weak_ptr<ROVOvudarIveridoDelegate> delegate) {
    // Stored first because shouldUseLiveIdentifier below asks it.
    delegate_ = std::move(delegate);
    // Only a valid live identifier is kept for testIdentifier(); an invalid one is reported.
    if (!checkValidityOfAppIdentifier(liveIdentifier)) {
        logInvalidIdentifier("liveIdentifier");
    } else {
        liveIdentifier_ = liveIdentifier;
    }
    // When the live identifier applies it is used even if it was just reported invalid;
    // initializeModules then refuses it, and there is no fallback to the beta one.
    appIdentifier_ = shouldUseLiveIdentifier() ? liveIdentifier : betaIdentifier;
    initializeModules();
}

// Turns the stored identifier into component managers, at most once with success. A call that
// fails on the identifier or the thread leaves managersInitialized_ false, so the application may
// configure again.
void ROVOvudarIverido::initializeModules() {
    if (managersInitialized_) {
        RVZ_LOG_WARNING(
            "[DodaruVAR] Warning: The SDK should only be initialized once! This call is ignored.");
        return;
    }
    // Set before the thread check, so validateStartManagerIsInvoked can still report a missing
    // start after a set-up attempted on the wrong thread.
    validAppIdentifier_ = checkValidityOfAppIdentifier(appIdentifier_);
    if (!isSetUpOnMainThread()) return;
    startManagerIsInvoked_ = false;
    if (!validAppIdentifier_) {
        logInvalidIdentifier("app identifier");
        return;
    }
    // Copied under the lock and called after it is released, so a maker may itself use the
    // registration functions without deadlock.
    ComponentMaker makeUpdate, makeStoreUpdate, makeMetrics;
    {
        std::lock_guard<std::mutex> lock(makers().mutex);
        makeUpdate = makers().update;
        makeStoreUpdate = makers().storeUpdate;
        makeMetrics = makers().metrics;
    }

    RVZ_LOG_INFO("INFO: Setup CrashManager");
    // Needs no maker and is built even when crash reporting is disabled; startManager checks that
    // setting. It shares this manager's HTTP client, so a later setServerURL here reaches it as
    // well.
    crashManager_ = std::make_shared<RVZCrashManager>(appIdentifier_, appEnvironment_, redodoVizClient());
    crashManager_->setDelegate(delegate_);

    RVZ_LOG_INFO("INFO: Setup UpdateManager");
    if (makeUpdate) {
        updateManager_ = makeUpdate(appIdentifier_, appEnvironment_);
        // A maker may return null; the slot then stays empty and the start is skipped.
        if (updateManager_) {
            updateManager_->setDelegate(delegate_);
            // Replays a setting made before the component existed.
            updateManager_->setDisabled(disableUpdateManager_);
        }
    }
    RVZ_LOG_INFO("INFO: Setup StoreUpdateManager");
    if (makeStoreUpdate) {
        storeUpdateManager_ = makeStoreUpdate(appIdentifier_, appEnvironment_);
        if (storeUpdateManager_) {
            storeUpdateManager_->setDelegate(delegate_);
            // The store updater is opt-in, so its flag has the opposite sense and is inverted
            // here.
            storeUpdateManager_->setDisabled(!enableStoreUpdateManager_);
        }
    }
    RVZ_LOG_INFO("INFO: Setup MetricsManager");
    // Receives the identifier converted by rvz_appIdentifierAsGuid, unlike the others, which get
    // it as configured.
    if (makeMetrics) metricsManager_ = makeMetrics(rvz_appIdentifierAsGuid(appIdentifier_), appEnvironment_);

    if (appEnvironment_ != RVZDistributionEnvironmentAppStore) {
        // An integration in progress leaves its start time in the bundle; the ping goes out only
        // if that time is recent enough.
        OptString timeString = integrationFlowTimeString();
        if (timeString && integrationFlowStartedWithTimeString(timeString))
            pingServerForIntegrationStartWorkflowWithTimeString(timeString, appIdentifier_);
    }
    // Set last, once every component has had its turn.
    managersInitialized_ = true;
}

void ROVOvudarIverido::startManager() {
    // Also covers a manager that was never configured: the flag starts false, and the call returns
    // without a message.
    if (!validAppIdentifier_) return;
    if (startManagerIsInvoked_) {
        RVZ_LOG_WARNING(
            "[DodaruVAR] Warning: startManager should only be invoked once! This call is ignored.");
        return;
    }
    rvz_clearBackupExclusion(platform::applicationSupportDir());
    // Comes before the flag is set, so a call from another thread does not use up the single start
    // and one from the main thread can still succeed.
    if (!isSetUpOnMainThread()) return;
    if (appEnvironment_ == RVZDistributionEnvironmentAppStore && disableInstallTracking_)
        installString_ = rvz_anonymousInstallId(true);

    RVZ_LOG_INFO("INFO: Starting SdkManager");
    startManagerIsInvoked_ = true;

    // The crash manager starts first and at once, while the updaters wait half a second, so
    // capture is in place before they run.
    if (!disableCrashManager_ && crashManager_) {
        RVZ_LOG_INFO("INFO: Start CrashManager");
        crashManager_->startManager();
    }
    // Inside an app extension nothing beyond crash reporting is started.
    if (rvz_isInAppExtension()) return;

    if (enableStoreUpdateManager_ && storeUpdateManager_) {
        RVZ_LOG_INFO("INFO: Start StoreUpdateManager");
        if (serverURL_) storeUpdateManager_->setServerURL(serverURL_);
        // A weak pointer, so the pending start does not keep the component alive; if it is gone
        // after the delay, nothing happens.
        std::weak_ptr<RVZSdkBaseManager> weak = storeUpdateManager_;
        platform::MainLoop::main().postAfterSeconds(0.5, [weak] {
            if (auto m = weak.lock()) m->startManager();
        });
    }
    // The ordinary updater never starts from here in a store build, whatever its setting.
    if (appEnvironment_ != RVZDistributionEnvironmentAppStore && !disableUpdateManager_)
        invokeStartUpdateManager();

    if (!disableMetricsManager_) {
        RVZ_LOG_INFO("INFO: Start MetricsManager");
        if (metricsManager_) metricsManager_->startManager();
        // Happens even when no metrics manager was made; only the disable setting prevents it.
        RVZCategoryContainer::activateCategory();
    }
}

void ROVOvudarIverido::invokeStartUpdateManager() {
    if (startUpdateManagerIsInvoked_) return;
    // Set before looking for a manager, so a first call with an empty slot also counts and later
    // calls do nothing.
    startUpdateManagerIsInvoked_ = true;
    RVZ_LOG_INFO("INFO: Start UpdateManager");
    if (!updateManager_) return;
    if (serverURL_) updateManager_->setServerURL(serverURL_);
    std::weak_ptr<RVZSdkBaseManager> weak = updateManager_;
    platform::MainLoop::main().postAfterSeconds(0.5, [weak] {
        if (auto m = weak.lock()) m->startManager();
    });
}

// Reports a configured but unstarted SDK. Without a valid identifier it stays quiet, since that
// case is either not configured or already reported.
void ROVOvudarIverido::validateStartManagerIsInvoked() {
    if (validAppIdentifier_ && appEnvironment_ != RVZDistributionEnvironmentAppStore &&
        !startManagerIsInvoked_) {
        RVZ_LOG_ERROR(
            "[DodaruVAR] ERROR: You did not call [[ROVOvudarIverido sharedSdkManager] startManager] to "
            "startup the "
            "DodaruVAR! Please do so after setting up all properties. The SDK is NOT running.");
    }
}

// Later callers get the same object, so a change of base URL is seen by everyone who holds it.
std::shared_ptr<RVZRedodoVizClient> ROVOvudarIverido::redodoVizClient() {
    if (!client_) client_ = std::make_shared<RVZRedodoVizClient>(serverURL_.value_or(""));
    return client_;
}

void ROVOvudarIverido::setServerURL(const OptString& url) {
    if (!url) return;
    std::string text = *url;
    // The emptiness test comes first because back() on an empty string is undefined. "base"
    // becomes "base/", while "base/" is kept as it is.
    if (text.empty() || text.back() != '/') text += '/';
    if (serverURL_ && *serverURL_ == text) return;
    serverURL_ = text;
    // Changes the existing client in place instead of replacing it, since the crash manager may
    // hold the same one. Without a client, the URL is picked up when one is made.
    if (client_) client_->setBaseURL(text);
}

void ROVOvudarIverido::setDelegate(std::weak_ptr<ROVOvudarIveridoDelegate> delegate) {
    // Only a message: a late delegate is still stored and passed on below.
    if (appEnvironment_ != RVZDistributionEnvironmentAppStore && startManagerIsInvoked_) {
        RVZ_LOG_ERROR(
            "[DodaruVAR] ERROR: The `delegate` property has to be set before calling [[ROVOvudarIverido "
            "sharedSdkManager] startManager] !");
    }
    // Comparing the locked pointers alone would treat two expired delegates, or an expired and an
    // empty one, as the same. Testing owner_before in both directions also requires the same
    // ownership, so only a truly unchanged delegate is skipped.
    if (delegate.lock() == delegate_.lock() && !delegate_.owner_before(delegate) &&
        !delegate.owner_before(delegate_))
        return;
    delegate_ = delegate;
    if (crashManager_) crashManager_->setDelegate(delegate);
    if (updateManager_) updateManager_->setDelegate(delegate);
    if (storeUpdateManager_) storeUpdateManager_->setDelegate(delegate);
}

// Forwards to an existing manager and keeps the value, which initializeModules applies to one made
// later and startManager consults.
void ROVOvudarIverido::setDisableUpdateManager(bool v) {
    if (updateManager_) updateManager_->setDisabled(v);
    disableUpdateManager_ = v;
}

// As above with the sense inverted: enabling here means "not disabled" in the component.
void ROVOvudarIverido::setEnableStoreUpdateManager(bool v) {
    if (storeUpdateManager_) storeUpdateManager_->setDisabled(!v);
    enableStoreUpdateManager_ = v;
}

void ROVOvudarIverido::setDisableMetricsManager(bool v) {
    if (metricsManager_) metricsManager_->setDisabled(v);
    disableMetricsManager_ = v;
}

void ROVOvudarIverido::setDebugLogEnabled(bool v) {
    debugLogEnabled_ = v;
    // Replaces any level set through setLogLevel; switching off goes to Warning, not back to the
    // earlier level.
    RVZSdkLogger::setCurrentLogLevel(v ? RVZSdkLogLevelInfo : RVZSdkLogLevelWarning);
}

// The field changes even if the keychain write fails; an absent value removes the stored item. The
// name and email setters work alike.
void ROVOvudarIverido::setUserID(const OptString& v) {
    userID_ = v;
    modifyKeychainUserValue(v, kRVZKeychainUserID);
}

void ROVOvudarIverido::setUserName(const OptString& v) {
    userName_ = v;
    modifyKeychainUserValue(v, kRVZKeychainUserName);
}

void ROVOvudarIverido::setUserEmail(const OptString& v) {
    userEmail_ = v;
    modifyKeychainUserValue(v, kRVZKeychainUserEmail);
}

// Brings one keychain item in line with the value. An empty string counts as a value and is
// stored; only an absent one deletes. Failures are logged, not returned.
void ROVOvudarIverido::modifyKeychainUserValue(const OptString& value, const std::string& key) {
    const std::string service = rvz_keychainServiceName();
    platform::Error error;
    if (value) {
        if (!RVZKeychainUtils::storeUsername(key, value, service, true,
                                             platform::kSecAttrAccessibleAlwaysThisDeviceOnly, &error)) {
            RVZ_LOG_ERROR("ERROR: Couldn't %s key %s in the keychain. %s", "update", key.c_str(),
                          error.code ? error.description().c_str() : "");
        }
        return;
    }
    // Looks first, so clearing a value that was never stored does not log a failed delete.
    if (RVZKeychainUtils::getPasswordForUsername(key, service, nullptr)) {
        if (!RVZKeychainUtils::deleteItemForUsername(key, service, &error)) {
            RVZ_LOG_ERROR("ERROR: Couldn't %s key %s in the keychain. %s", "delete", key.c_str(),
                          error.code ? error.description().c_str() : "");
        }
    }
}

void ROVOvudarIverido::testIdentifier() {
    if (!appIdentifier_ || appEnvironment_ == RVZDistributionEnvironmentAppStore) return;
    char stamp[64];
    // Whole seconds without a fraction or exponent: 1700000000.4 is sent as "1700000000". Both
    // pings below carry the same stamp.
    std::snprintf(stamp, sizeof stamp, "%.0f", nowSeconds());
    pingServerForIntegrationStartWorkflowWithTimeString(std::string(stamp), appIdentifier_);
    if (liveIdentifier_)
        pingServerForIntegrationStartWorkflowWithTimeString(std::string(stamp), liveIdentifier_);
}

OptString ROVOvudarIverido::integrationFlowTimeString() const {
    const platform::Value& v =
        platform::Bundle::main().objectForInfoDictionaryKey("RVZIntegrationFlowStartTimestamp");
    // A number or any other type under the key counts as absent.
    if (v.isText()) return v.text();
    return std::nullopt;
}

bool ROVOvudarIverido::integrationFlowStartedWithTimeString(const OptString& timeString) const {
    if (!timeString || appEnvironment_ == RVZDistributionEnvironmentAppStore) return false;
    std::optional<double> t = parseZonedTime(*timeString);
    // The start must lie less than 600 seconds back. With now at 1000, a start at 401 passes and
    // one at 400 does not; a time in the future passes, and unreadable text never does.
    return t && *t > nowSeconds() - 600.0;
}

void ROVOvudarIverido::pingServerForIntegrationStartWorkflowWithTimeString(const OptString& timeString,
                                                                           const OptString& appIdentifier) {
    // Repeated here because testIdentifier and outside callers arrive without the time-string
    // check.
    if (!appIdentifier || appEnvironment_ == RVZDistributionEnvironmentAppStore) return;
    std::string path = "api/3/apps/" + rvz_encodedAppIdentifier(appIdentifier) + "/integration";
    RVZ_LOG_INFO("INFO: Sending integration workflow ping to %s", path.c_str());
    RVZParameters parameters = {
        {"timestamp", timeString.value_or("")},
        {"sdk", kRVZSdkName},
        {"sdk_version", kRVZSdkVersion},
    };
    // Without a bundle version the ping goes out without that field.
    const platform::Value& bundleVersion =
        platform::Bundle::main().objectForInfoDictionaryKey("CFBundleVersion");
    // A numeric version is accepted too and sent as text.
    if (bundleVersion.isText() || bundleVersion.isNumber())
        parameters.emplace_back("bundle_version", bundleVersion.asString());

    // The answer arrives later, so the callbacks hold the manager weakly and a request in flight
    // does not prolong its life.
    std::weak_ptr<const ROVOvudarIverido> weak = weak_from_this();
    if (RVZSdkHelper::isURLSessionSupported()) {
        platform::HttpRequest request = redodoVizClient()->requestWithMethod("POST", path, parameters);
        platform::HttpTask::start(std::move(request), [weak](const platform::HttpResult& result) {
            // Without a response, as on a network failure, the status is 0 and is logged as an
            // unknown error.
            long status = result.response ? result.response->statusCode : 0;
            if (auto self = weak.lock()) self->logPingMessageForStatusCode(status);
        });
    } else {
        redodoVizClient()->postPath(path, parameters,
                                    [weak](RVZHTTPOperation& op, const std::optional<std::string>&,
                                           const std::optional<platform::Error>&) {
                                        if (auto self = weak.lock())
                                            self->logPingMessageForStatusCode(op.statusCode());
                                    });
    }
}

// Only reports: no status changes any state or causes another attempt.
void ROVOvudarIverido::logPingMessageForStatusCode(long statusCode) const {
    switch (statusCode) {
        case 400:
            RVZ_LOG_ERROR("ERROR: App ID not found");
            break;
        case 201:
            RVZ_LOG_INFO("INFO: Ping accepted.");
            break;
        case 200:
            RVZ_LOG_INFO("INFO: Ping accepted. Server already knows.");
            break;
        default:
            RVZ_LOG_ERROR("ERROR: Unknown error");
            break;
    }
}

}  // namespace sdk
