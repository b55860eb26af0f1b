/*
 * Asks the store's lookup service for the application's current store version and offers it when
 * it is newer than a recorded baseline. startManager restores the last check date and listens for
 * activation and network notifications, which schedule automatic checks. checkForUpdateManual
 * sends the request, and its reply is handled on the main thread: parsed, judged by hasNewVersion,
 * then told to the delegate and shown as an alert. User defaults carry the check date, the ignored
 * version, the baseline and the executable's UUID between launches. Delayed callbacks hold a weak
 * reference to life_ and do nothing once the manager is gone.
 */
#include "sdk/update/store_update_manager.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/main_loop.h"
#include "sdk/core/logger.h"
#include "sdk/update/update_manager.h"

namespace sdk {

namespace {

std::string L(const char* key) {
    return rvz_localizedSDKString(std::string(key));
}

}  // namespace

std::string rvz_storeLookupBaseURL() {
    std::string url = kRVZStoreLookupDefaultURL;
    // An empty variable counts as unset, so the text is not empty when its last character is read
    // below.
    if (const char* env = std::getenv("DUDIR_STORE_LOOKUP_URL"); env && *env) url = env;
    if (url.back() != '/') url += '/';
    return url;
}

std::optional<std::string> rvz_environmentLocaleIdentifier() {
    // The usual order of precedence for locale variables: the first that is set and not empty
    // wins, even if it names no region.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(name); v && *v) return std::string(v);
    }
    return std::nullopt;
}

// Drops the encoding and modifier, then takes what follows the separator: "de_DE.UTF-8" becomes
// "de_DE" and then "DE". "C" and "en" have no separator and give nothing.
std::optional<std::string> rvz_countryOfLocale(const std::string& identifier) {
    std::string id = identifier.substr(0, identifier.find_first_of(".@"));
    std::size_t sep = id.find_first_of("_-");
    if (sep == std::string::npos) return std::nullopt;
    std::string country = id.substr(sep + 1);
    // "zh_Hant_TW": the region is the last part.
    if (std::size_t last = country.find_last_of("_-"); last != std::string::npos)
        country = country.substr(last + 1);
    // Only two-letter regions pass, so "es-419" gives nothing. The casts are needed because
    // isalpha and toupper are undefined for negative char values.
    if (country.size() != 2 || !std::isalpha(static_cast<unsigned char>(country[0])) ||
        !std::isalpha(static_cast<unsigned char>(country[1])))
        return std::nullopt;
    for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return country;
}

RVZStoreUpdateManager::RVZStoreUpdateManager(OptString appIdentifier, long appEnvironment, Services services)
    : RVZSdkBaseManager(std::move(appIdentifier), appEnvironment), services_(std::move(services)) {
    if (!services_.now) services_.now = [] { return platform::wallTimeSeconds(); };
    // The alert presenter has to be settled before the opener, which is built from it.
    if (!services_.alerts) services_.alerts = rvz_windowAlertPresenter();
    if (!services_.opener) services_.opener = rvz_systemURLOpener(services_.alerts);
    // A base address passed in is used as it stands, so it must end with "/": lookupURL appends
    // "lookup" directly.
    if (services_.lookupBaseURL.empty()) services_.lookupBaseURL = rvz_storeLookupBaseURL();
    uuid_ = executableUUID();
    if (!rvz_sdkResourceBundle())
        RVZ_LOG_WARNING("[DodaruVAR] WARNING: %s is missing, built in UI is deactivated!",
                        "DodaruVARResources.bundle");
}

RVZStoreUpdateManager::~RVZStoreUpdateManager() {
    unregisterObservers();
}

// A live store delegate comes first; otherwise the general delegate serves, provided it also
// implements the store interface. If neither does, the result is an empty pointer.
std::weak_ptr<RVZStoreUpdateManagerDelegate> RVZStoreUpdateManager::storeDelegate() const {
    if (!storeDelegate_.expired()) return storeDelegate_;
    return std::dynamic_pointer_cast<RVZStoreUpdateManagerDelegate>(delegate().lock());
}

platform::UserDefaults& RVZStoreUpdateManager::userDefaults() const {
    return userDefaults_ ? *userDefaults_ : platform::UserDefaults::standard();
}

// Asked again at each entry point and not just at the start, so clearing enabled_ also stops
// checks that notifications would trigger later.
bool RVZStoreUpdateManager::shouldCancelProcessing() const {
    if (appEnvironment() != RVZDistributionEnvironmentAppStore) {
        RVZ_LOG_WARNING(
            "WARNING: StoreUpdateManager is cancelled because it's not running in an AppStore environment");
        return true;
    }
    return !enabled_;
}

void RVZStoreUpdateManager::startManager() {
    if (shouldCancelProcessing()) return;
    RVZ_LOG_INFO("INFO: Start UpdateManager");
    platform::Value stored = userDefaults().objectForKey(kRVZStoreUpdateDateOfLastCheck);
    // Assigned directly rather than through setLastCheck, which would write the value just read
    // back to the defaults. A stored value that is no date is ignored.
    if (stored.isDate()) lastCheck_ = stored.asDate().secondsSince1970;
    if (!lastCheck_) lastCheck_ = kRVZDistantPast;
    registerObservers();
    // If the application is already active, its activation notification has passed, so the first
    // check is started by hand.
    if (rvz_applicationState() == RVZApplicationState::Active) didBecomeActiveActions();
}

void RVZStoreUpdateManager::registerObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<int> life = life_;
    auto active = [this, life](const platform::Notification&) {
        if (life.lock()) didBecomeActiveActions();
    };
    auto executor = platform::NotificationCenter::mainExecutor();
    // A token of 0 means not registered, so calling startManager again adds no second observer.
    if (!activeToken_)
        activeToken_ = center.addObserver(platform::kDidBecomeActiveNotification, life_, active, executor);
    if (!reachableToken_)
        reachableToken_ = center.addObserver(kRVZSdkNetworkDidBecomeReachable, life_, active, executor);
}

void RVZStoreUpdateManager::unregisterObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto* token : {&activeToken_, &reachableToken_}) {
        // Resetting the token makes a second call harmless and lets registerObservers add the
        // observer again.
        if (*token) center.removeObserver(*token);
        *token = 0;
    }
}

void RVZStoreUpdateManager::didBecomeActiveActions() {
    if (shouldCancelProcessing() || !checkForUpdateOnLaunch_ || !shouldAutoCheckForUpdates()) return;
    std::weak_ptr<int> life = life_;
    // The conditions were tested before the delay; the manager may be destroyed during it, so
    // life_ is tested when the second has passed.
    platform::MainLoop::main().postAfterSeconds(1.0, [this, life] {
        if (life.lock()) checkForUpdateDelayed();
    });
}

bool RVZStoreUpdateManager::shouldAutoCheckForUpdates() const {
    // The absolute value matters when the clock is set back: a last check far in the future would
    // otherwise block automatic checks until that date. A gap of 36 hours is 1.5 days, which is
    // due for the daily setting but not for the weekly one.
    double days = std::fabs(now() - lastCheck_.value_or(kRVZDistantPast)) / 86400.0;
    switch (updateSetting_) {
        case RVZStoreUpdateSettingDaily:
            return days >= 1.0;
        case RVZStoreUpdateSettingWeekly:
            return days >= 7.0;
        default:
            return false;
    }
}

std::optional<std::string> RVZStoreUpdateManager::lookupURL() const {
    // An explicit country wins and is used as given. Otherwise locale_ is asked, and the
    // environment only when locale_ is not set: a locale_ without a region ends the search with
    // nothing.
    std::optional<std::string> country = countryCode_;
    if (!country) {
        std::optional<std::string> locale = locale_ ? locale_ : rvz_environmentLocaleIdentifier();
        if (locale) country = rvz_countryOfLocale(*locale);
    }
    if (!country) return std::nullopt;
    std::string bundleId = bundleIdentifier_ ? *bundleIdentifier_ : rvz_mainBundleIdentifier().value_or("");
    return services_.lookupBaseURL + "lookup?bundleId=" + rvz_percentEscapedString(bundleId) +
           "&country=" + rvz_percentEscapedString(*country);
}

void RVZStoreUpdateManager::checkForUpdateManual(bool manual) {
    if (shouldCancelProcessing() || checkInProgress_) return;
    // Set before the tests below, so each early return has to clear it. Once the request is sent
    // it stays set until handleResponeWithData runs, which keeps a second check from starting
    // meanwhile.
    setCheckInProgress(true);
    // A manual check skips only the interval; the environment and enabled_ were already tested
    // above and apply to it as well.
    if (!manual && !shouldAutoCheckForUpdates()) {
        RVZ_LOG_INFO("INFO: Update check not needed right now");
        setCheckInProgress(false);
        return;
    }
    std::optional<std::string> url = lookupURL();
    if (!url) {
        RVZ_LOG_ERROR("ERROR: Locale returned nil, can't determine the store to use!");
        setCheckInProgress(false);
        return;
    }
    RVZ_LOG_INFO("INFO: Sending request to %s", url->c_str());
    platform::HttpRequest request;
    request.method = "GET";
    request.url = *url;
    request.timeoutSeconds = 10.0;
    request.acceptEncoding = "gzip";
    request.maxBodyBytes = kRVZUpdateFeedMaxBytes;
    std::weak_ptr<int> life = life_;
    platform::HttpTask::start(std::move(request), [this, life](const platform::HttpResult& result) {
        // Decided and stored on the main thread only, where every reader of this state runs.
        platform::MainLoop::main().post([this, life, result] {
            if (!life.lock()) return;
            std::optional<std::string> data;
            if (result.response) data = result.response->body;
            handleResponeWithData(data, result.error);
        });
    });
}

void RVZStoreUpdateManager::handleResponeWithData(const std::optional<std::string>& data,
                                                  const std::optional<platform::Error>& error) {
    // Cleared before anything else, so that every way out of this method allows a new check.
    setCheckInProgress(false);
    if (error) {
        reportError(*error);
        return;
    }
    if (!data || data->empty()) return;
    // At most the first 4 KB: a hostile reply must not flood the log.
    constexpr std::size_t kShown = 4096;
    RVZ_LOG_WARNING("INFO: Received API response: %s%s", data->substr(0, kShown).c_str(),
                    data->size() > kShown ? "..." : "");
    processStoreResponseWithString(*data);
}

// True means the reply could be judged, not that an update exists. No text, invalid JSON and a
// reply without results give false.
bool RVZStoreUpdateManager::processStoreResponseWithString(const std::optional<std::string>& text) {
    if (!text) return false;
    platform::Error parseError;
    std::optional<platform::Value> reply = platform::jsonParse(*text, &parseError);
    if (!reply) {
        RVZ_LOG_ERROR("ERROR: Invalid JSON string. %s", parseError.text.c_str());
        return false;
    }
    // Any reply that parses counts as a check, even one without results, so the next automatic
    // check waits a full interval. Invalid JSON leaves the date alone.
    setLastCheck(now());
    // hasNewVersion also sets lastCheckFailed_, newStoreVersion_ and appStoreURLString_, so it has
    // to run before they are read below.
    setUpdateAvailable(hasNewVersion(*reply));
    RVZ_LOG_INFO("INFO: Update available: %i", updateAvailable_ ? 1 : 0);
    if (lastCheckFailed_) {
        RVZ_LOG_ERROR("ERROR: Last check failed");
        return false;
    }
    if (updateAvailable_) {
        if (auto d = storeDelegate().lock())
            d->detectedUpdateFromStoreUpdateManager(*this, newStoreVersion_.value_or(""),
                                                    appStoreURLString_.value_or(""));
        // Without the built-in alert nobody can choose to ignore the version, so it is marked as
        // ignored at once and the delegate hears of it only once.
        if (updateUIEnabled_ && rvz_sdkResourceBundle())
            showUpdateAlert();
        else
            userDefaults().setString(kRVZStoreUpdateIgnoredVersion, newStoreVersion_.value_or(""));
    }
    return true;
}

bool RVZStoreUpdateManager::hasNewVersion(const platform::Value& reply) {
    // Assumed failed until a non-empty result list is found; a reply that merely brings no newer
    // version is not a failure.
    lastCheckFailed_ = true;
    OptString baseline = lastStoreVersion();
    const platform::Value& results = reply["results"];
    if (!results.isArray() || results.size() == 0) return false;
    lastCheckFailed_ = false;
    const platform::Value& first = results.at(0);
    newStoreVersion_ = first["version"].isText() ? OptString(first["version"].text()) : std::nullopt;
    appStoreURLString_ =
        first["trackViewUrl"].isText() ? OptString(first["trackViewUrl"].text()) : std::nullopt;
    OptString ignored = userDefaults().stringForKey(kRVZStoreUpdateIgnoredVersion);
    if (ignored) RVZ_LOG_INFO("INFO: Ignored version: %s", ignored->c_str());
    if (!newStoreVersion_ || !appStoreURLString_) return false;
    // The match is on the exact text, so ignoring one version does not hide the next.
    if (ignored && *ignored == *newStoreVersion_) return false;
    if (baseline) {
        RVZ_LOG_INFO("INFO: Compare new version string %s with %s", newStoreVersion_->c_str(),
                     baseline->c_str());
        return rvz_compareVersionStrings(*newStoreVersion_, *baseline) > 0;
    }
    // With no baseline there is nothing to compare, so the store's current version becomes the
    // baseline and no update is reported. If the first reply says "2.0", it is recorded; a later
    // "2.1" is then compared with "2.0".
    userDefaults().setString(kRVZStoreUpdateLastUUID, uuid_);
    userDefaults().setString(kRVZStoreUpdateLastStoreVersion, *newStoreVersion_);
    return false;
}

OptString RVZStoreUpdateManager::lastStoreVersion() {
    OptString stored = userDefaults().stringForKey(kRVZStoreUpdateLastStoreVersion);
    platform::Value lastUUID = userDefaults().objectForKey(kRVZStoreUpdateLastUUID);
    // A different UUID means another executable is running than the one the baseline was recorded
    // for. The baseline is dropped, and the next usable reply sets a new one. A missing or empty
    // stored UUID leaves it in place.
    if (lastUUID.isText() && !lastUUID.text().empty() && lastUUID.text() != uuid_) {
        userDefaults().setString(kRVZStoreUpdateLastUUID, uuid_);
        userDefaults().removeObject(kRVZStoreUpdateLastStoreVersion);
        return std::nullopt;
    }
    return stored;
}

void RVZStoreUpdateManager::setLastCheck(std::optional<double> date) {
    // An unchanged date is not written again; clearing the date removes its key.
    if (date == lastCheck_) return;
    lastCheck_ = date;
    if (date)
        userDefaults().setObject(kRVZStoreUpdateDateOfLastCheck, platform::Value::date(*date));
    else
        userDefaults().removeObject(kRVZStoreUpdateDateOfLastCheck);
}

void RVZStoreUpdateManager::showUpdateAlert() {
    std::weak_ptr<int> life = life_;
    platform::MainLoop::main().post([this, life] {
        // Tested inside the posted task, so two calls queued one after the other still show a
        // single alert.
        if (!life.lock() || updateAlertShowing_) return;
        std::string versionText =
            rvzFormat("%s %s", L("UpdateVersion").c_str(), newStoreVersion_.value_or("").c_str());
        RVZAlert alert;
        alert.title = L("UpdateAvailable");
        alert.message = rvz_formatLocalized(L("UpdateAlertTextWithAppVersion"), versionText);
        // The button order is tied to alertDidDismissWithButtonIndex: 0 is ignore, 1 is remind and
        // 2 is show.
        alert.cancelButtonTitle = L("UpdateIgnore");
        alert.otherButtonTitles = {L("UpdateRemindMe"), L("UpdateShow")};
        // Set before the presenter is called: if it reported the dismissal at once, setting the
        // flag afterwards would leave it true with no alert on screen.
        updateAlertShowing_ = true;
        services_.alerts(alert, [this, life](int index) {
            if (life.lock()) alertDidDismissWithButtonIndex(index);
        });
    });
}

void RVZStoreUpdateManager::alertDidDismissWithButtonIndex(int index) {
    if (index == 0)
        ignoreAction();
    else if (index == 1)
        remindAction();
    else if (index == 2)
        showAction();
}

void RVZStoreUpdateManager::ignoreAction() {
    updateAlertShowing_ = false;
    userDefaults().setString(kRVZStoreUpdateIgnoredVersion, newStoreVersion_.value_or(""));
}

// Nothing is stored, so the next check that finds this version offers it again.
void RVZStoreUpdateManager::remindAction() {
    updateAlertShowing_ = false;
}

void RVZStoreUpdateManager::showAction() {
    updateAlertShowing_ = false;
    // Stored before the address is tested, so this version is not offered again even when its page
    // cannot be opened.
    userDefaults().setString(kRVZStoreUpdateIgnoredVersion, newStoreVersion_.value_or(""));
    // Only a web page is opened: the store page comes from the network.
    if (!appStoreURLString_ || !rvz_isWebURL(*appStoreURLString_)) {
        RVZ_LOG_WARNING(
            "WARNING: The app store page couldn't be opened, since we did not get a valid URL from the store "
            "API.");
        return;
    }
    rvz_openLinkOrSayWhy(services_.opener, services_.alerts, *appStoreURLString_);
}

// The last check date stays as it was, so a failed request does not postpone the next automatic
// check.
void RVZStoreUpdateManager::reportError(const platform::Error& error) {
    RVZ_LOG_ERROR("ERROR: %s", error.text.c_str());
    lastCheckFailed_ = true;
}

}  // namespace sdk
