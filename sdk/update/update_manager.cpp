/*
 * Asks the update service which builds exist, decides whether one is newer than the running build,
 * and leads the user to it through an alert or the update screen. A check goes from checkForUpdate
 * to an HTTP request, whose result is posted to the main loop, where finishLoading filters the
 * list, caches it and has the update flag set. The comparisons rely on that list being ordered
 * newest first. The constructor restores the cached list, so an update can be known before the
 * network answers. Time spent in the running build is counted alongside and sent only when usage
 * data is enabled.
 */
#include "sdk/update/update_manager.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/json.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/main_loop.h"
#include "platform/system/system_info.h"
#include "platform/ui/link_text.h"
#include "platform/ui/text_services.h"
#include "platform/ui/view_controller.h"
#include "sdk/core/logger.h"
#include "sdk/update/update_screen_model.h"

namespace sdk {

namespace {

std::mutex& screenMakerMutex() {
    static std::mutex m;
    return m;
}

RVZUpdateManager::ScreenMaker& screenMaker() {
    static RVZUpdateManager::ScreenMaker maker;
    return maker;
}

std::string L(const char* key) {
    return rvz_localizedSDKString(std::string(key));
}

platform::UserDefaults& defaults() {
    return platform::UserDefaults::standard();
}

// Checks each lead byte and the continuation bytes it announces. For "é", C3 A9: C3 >> 5 is 6, so
// the length is 2, and A9 >> 6 is 2, a continuation byte. A sequence cut off by the end of the
// text fails; an empty text passes.
bool isUTF8(const std::string& s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        // C0 and C1 would encode an ASCII character in two bytes, which UTF-8 forbids.
        if (len == 2 && c < 0xC2) return false;
        i += len;
    }
    return true;
}

// The characters a URL path may carry unescaped.
std::string pathEscaped(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The test for 0 is needed because strchr also finds the string's terminator. "?" and "%"
        // are not in the list: a space becomes %20 and a "?" in the identifier becomes %3F, so it
        // cannot start the query early.
        bool allowed =
            c < 0x80 && (std::isalnum(c) || std::strchr("-._~!$&'()*+,=:@/", c) != nullptr) && c != 0;
        if (allowed) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The defaults value as a date (seconds since 1970), when it holds one.
std::optional<double> dateValue(const platform::Value& v) {
    if (v.isDate()) return v.asDate().secondsSince1970;
    return std::nullopt;
}

// The first of the main bundle's preferred localizations: the user's language when the bundle
// carries it, else the bundle's development region.
std::string preferredLocalization() {
    const platform::Bundle& bundle = platform::Bundle::main();
    const std::string user = platform::preferredLanguage();
    std::error_code ec;
    if (!user.empty() && std::filesystem::is_directory(bundle.bundlePath() / (user + ".lproj"), ec))
        return user;
    const platform::Value& region = bundle.objectForInfoDictionaryKey("CFBundleDevelopmentRegion");
    if (region.isText() && !region.text().empty()) return region.text();
    return user.empty() ? "en" : user;
}

}  // namespace

void RVZUpdateManager::setScreenMaker(ScreenMaker maker) {
    std::lock_guard<std::mutex> lock(screenMakerMutex());
    screenMaker() = std::move(maker);
}

platform::Error RVZUpdateManager::updaterError(long code, const std::string& text) {
    return platform::Error(kRVZUpdaterErrorDomain, code, text);
}

RVZUpdateManager::RVZUpdateManager(OptString appIdentifier, long appEnvironment, Services services)
    : RVZSdkBaseManager(std::move(appIdentifier), appEnvironment), services_(std::move(services)) {
    // Only services the caller left empty are filled in. The alerts come before the opener, whose
    // default is built from them.
    if (!services_.now) services_.now = [] { return platform::wallTimeSeconds(); };
    if (!services_.systemVersion) services_.systemVersion = [] { return platform::systemVersion(); };
    if (!services_.alerts) services_.alerts = rvz_windowAlertPresenter();
    if (!services_.opener) services_.opener = rvz_systemURLOpener(services_.alerts);
    if (!services_.exit) services_.exit = [](int status) { std::exit(status); };

    // Version and UUID must be known before the loaders below: loadAppCache compares both with the
    // cached list, and loadAppVersionUsageData uses the UUID to tell whether the stored usage
    // belongs to this build.
    currentAppVersion_ = platform::Bundle::main().objectForInfoDictionaryKey("CFBundleVersion").asString();
    uuid_ = executableUUID();

    lastCheck_ = dateValue(defaults().objectForKey(kRVZUpdateDateOfLastCheck));
    if (!lastCheck_) lastCheck_ = kRVZDistantPast;
    if (!rvz_sdkResourceBundle())
        RVZ_LOG_WARNING("[DodaruVAR] WARNING: %s is missing, make sure it is added!",
                        "DodaruVARResources.bundle");
    usageFile_ = rvz_sdkCacheDirectory() / kRVZUpdateUsageFileName;
    loadAppCache();
    loadAppVersionUsageData();
    startUsage();

    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<int> life = life_;
    // Both notifications end a spell of use. The weak pointer to life_ expires with the manager,
    // so a late notification does not touch a destroyed object.
    auto stop = [this, life](const platform::Notification&) {
        if (life.lock()) stopUsage();
    };
    resignToken_ = center.addObserver(platform::kWillResignActiveNotification, life_, stop);
    terminateToken_ = center.addObserver(platform::kWillTerminateNotification, life_, stop);
}

RVZUpdateManager::~RVZUpdateManager() {
    unregisterObservers();
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(resignToken_);
    center.removeObserver(terminateToken_);
    if (task_) task_->cancel();
}

std::weak_ptr<RVZUpdateManagerDelegate> RVZUpdateManager::updateDelegate() const {
    // A delegate set for updates wins; otherwise the manager's general delegate serves if it also
    // implements the update interface, and the result is empty if it does not.
    if (!updateDelegate_.expired()) return updateDelegate_;
    return std::dynamic_pointer_cast<RVZUpdateManagerDelegate>(delegate().lock());
}

double RVZUpdateManager::now() const {
    return services_.now();
}

std::string RVZUpdateManager::systemVersion() const {
    return services_.systemVersion();
}

// ---- start and activation ----

void RVZUpdateManager::startManager() {
    // Other distributions only get the observers: the check, the alert and the install all return
    // early for them.
    if (appEnvironment() != RVZDistributionEnvironmentOther) {
        registerObservers();
        return;
    }
    if (disableUpdateManager_) return;
    RVZ_LOG_INFO("INFO: Starting UpdateManager");
    if (auto d = updateDelegate().lock()) {
        // An empty answer leaves sendUsageData_ as it was; only a definite yes or no replaces it.
        if (auto answer = d->updateManagerShouldSendUsageData(*this)) sendUsageData_ = *answer;
    }
    if (checkForUpdateOnLaunch_ && shouldCheckForUpdates()) {
        if (rvz_applicationState() != RVZApplicationState::Active) return;
        std::weak_ptr<int> life = life_;
        // The launch check waits one second on the main loop; the manager may be gone by then,
        // hence the life check.
        platform::MainLoop::main().postAfterSeconds(1.0, [this, life] {
            if (life.lock()) checkForUpdate();
        });
    }
    registerObservers();
}

void RVZUpdateManager::registerObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<int> life = life_;
    auto executor = platform::NotificationCenter::mainExecutor();
    auto active = [this, life](const platform::Notification&) {
        if (life.lock()) didBecomeActiveActions();
    };
    // A non-zero token means the observer exists, so calling this twice does not double the
    // callbacks.
    if (!backgroundToken_) {
        backgroundToken_ = center.addObserver(
            platform::kDidEnterBackgroundNotification, life_,
            [this, life](const platform::Notification&) {
                if (life.lock()) didEnterBackgroundActions();
            },
            executor);
    }
    if (!activeToken_)
        activeToken_ = center.addObserver(platform::kDidBecomeActiveNotification, life_, active, executor);
    if (!reachableToken_)
        reachableToken_ = center.addObserver(kRVZSdkNetworkDidBecomeReachable, life_, active, executor);
}

void RVZUpdateManager::unregisterObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto* token : {&backgroundToken_, &activeToken_, &reachableToken_}) {
        if (*token) center.removeObserver(*token);
        *token = 0;
    }
}

void RVZUpdateManager::didEnterBackgroundActions() {
    // The flag follows the state found when this runs, not the notification as such: if the
    // application is no longer in the background by then, it is false and the next activation is
    // ignored.
    didEnterBackground_ = rvz_applicationState() == RVZApplicationState::Background;
}

void RVZUpdateManager::didBecomeActiveActions() {
    if (disableUpdateManager_) return;
    // initiateAppDownload sets this flag when the system accepted the install link, so the next
    // activation ends the process. The delegate is told first and the leaving hook runs second,
    // because with the default service nothing after exit is reached.
    if (didStartUpdateProcess_) {
        didStartUpdateProcess_ = false;
        if (rvz_isBeforeIOS8()) return;
        if (auto d = updateDelegate().lock()) d->updateManagerWillExitApp(*this);
        if (services_.leavingAppSafely) services_.leavingAppSafely();
        services_.exit(0);
        return;
    }
    // Without a stay in the background the call is ignored, so a short interruption or the network
    // coming back neither restarts the spell of use nor triggers a check.
    if (!didEnterBackground_) return;
    didEnterBackground_ = false;
    startUsage();
    if (checkForUpdateOnLaunch_ && shouldCheckForUpdates()) checkForUpdate();
}

// ---- the check ----

bool RVZUpdateManager::shouldCheckForUpdates() const {
    switch (updateSetting_) {
        case RVZUpdateSettingAlways:
            return true;
        case RVZUpdateSettingDaily: {
            double last = lastCheck_.value_or(kRVZDistantPast);
            // The absolute difference also makes a check due when the clock was set back by a day
            // or more, where a signed difference would block checks until the old date is reached
            // again. Exactly 86400 seconds give 1.0, which is enough.
            return std::fabs(now() - last) / 86400.0 >= 1.0;
        }
        default:
            // Manual and unknown settings never come due by themselves; checkForUpdateShowFeedback
            // lets the manual one through separately.
            return false;
    }
}

void RVZUpdateManager::checkForUpdate() {
    if (appEnvironment() != RVZDistributionEnvironmentOther || disableUpdateManager_) return;
    // A newer mandatory version that is already known is shown at once, without waiting for the
    // request. updateAlertShowing_ keeps the answer from stacking a second alert on it.
    if (updateAvailable_ && hasNewerMandatoryVersion()) showCheckForUpdateAlert();
    checkForUpdateShowFeedback(false);
}

void RVZUpdateManager::checkForUpdateShowFeedback(bool feedback) {
    // A running check returns before showFeedback_ is touched, so it keeps the mode it was started
    // with.
    if (appEnvironment() != RVZDistributionEnvironmentOther || checkInProgress_) return;
    showFeedback_ = feedback;
    setCheckInProgress(true);
    if (!currentScreen_ && !shouldCheckForUpdates() && updateSetting_ != RVZUpdateSettingManually) {
        RVZ_LOG_INFO("INFO: Update not needed right now");
        setCheckInProgress(false);
        return;
    }
    platform::HttpRequest request = requestForUpdateCheck();
    std::weak_ptr<int> life = life_;
    // The result is copied into a main loop post, so task_, the flags and the list are changed
    // there and not in the transfer's callback.
    task_ = platform::HttpTask::start(std::move(request), [this, life](const platform::HttpResult& result) {
        platform::MainLoop::main().post([this, life, result] {
            if (life.lock()) handleTransferResult(result);
        });
    });
    if (!task_) {
        setCheckInProgress(false);
        reportError(
            updaterError(RVZUpdateAPIClientCannotCreateConnection, "Url Connection could not be created."));
    }
}

platform::HttpRequest RVZUpdateManager::requestForUpdateCheck() const {
    std::string path = pathEscaped("api/2/apps/" + appIdentifier().value_or(""));
    // Each value is escaped on its own, so a value holding "&" or "=" cannot add a key.
    auto esc = [](const std::string& v) { return rvz_percentEscapedString(v); };
    std::string query = "?format=json&extended=true&sdk=" + esc(kRVZSdkName) +
                        "&sdk_version=" + esc(kRVZSdkVersion) + "&uuid=" + esc(uuid_);
    // What describes the device, the language and the use is added only with sendUsageData_;
    // without it the query carries just the format options, the SDK's name and version, and the
    // UUID.
    if (sendUsageData_) {
        query += "&app_version=" + esc(currentAppVersion_) + "&os=iOS&os_version=" + esc(systemVersion()) +
                 "&device=" + esc(getDevicePlatform()) + "&lang=" + esc(preferredLocalization()) +
                 "&first_start_at=" + esc(installationDateString()) +
                 "&usage_time=" + esc(currentUsageString());
    }
    std::string url = serverURL().value_or("") + path + query;
    RVZ_LOG_INFO("INFO: Sending api request to %s", url.c_str());
    platform::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeoutSeconds = 10.0;
    request.followRedirects = false;
    request.acceptEncoding = "gzip";
    request.maxBodyBytes = kRVZUpdateFeedMaxBytes;
    request.setHeader("User-Agent", "Sdk/iOS");
    return request;
}

void RVZUpdateManager::handleTransferResult(const platform::HttpResult& result) {
    // Released before anything else: the progress flag is cleared further on, and a check started
    // from that point would lose its task to a later reset.
    task_.reset();
    if (result.error) {
        handleError(*result.error);
        return;
    }
    if (!result.response) {
        handleError(platform::Error(platform::kURLErrorDomain, platform::kURLErrorUnknown, "no response"));
        return;
    }
    finishLoading(*result.response);
}

void RVZUpdateManager::handleError(const platform::Error& error) {
    setCheckInProgress(false);
    reportError(error);
}

void RVZUpdateManager::finishLoading(const platform::HttpResponse& response) {
    // Cleared before the tests below, so each early return leaves the manager ready for the next
    // check.
    setCheckInProgress(false);
    // A status from 400 on is the service's error page, never a feed: it neither counts as a check
    // nor touches the cached company name or list.
    if (response.statusCode >= 400) {
        reportError(updaterError(RVZUpdateAPIServerReturnedInvalidStatus,
                                 rvzFormat("Sdk API received HTTP Status Code %ld", response.statusCode)));
        return;
    }
    const std::string& body = response.body;
    if (body.empty()) {
        reportError(
            updaterError(RVZUpdateAPIServerReturnedEmptyResponse, "Server returned an empty response."));
        return;
    }
    const platform::Error invalid =
        updaterError(RVZUpdateAPIServerReturnedInvalidData, "Invalid data received from server.");
    if (!isUTF8(body)) {
        reportError(invalid);
        return;
    }
    // At most the first 4 KB: a hostile answer must not flood the log.
    constexpr std::size_t kShown = 4096;
    RVZ_LOG_INFO("INFO: Received API response: %s%s", body.substr(0, kShown).c_str(),
                 body.size() > kShown ? "..." : "");
    std::optional<platform::Value> json = platform::jsonParse(body);
    if (!json || !json->isMap()) {
        reportError(invalid);
        return;
    }
    const platform::Value& versions = (*json)["versions"];
    // A missing list is accepted like an empty one; a value of another type makes the whole answer
    // invalid before anything is stored.
    if (!versions.isNull() && !versions.isArray()) {
        reportError(invalid);
        return;
    }
    const platform::Value& company = (*json)["company"];
    companyName_ = rvz_textWithoutNul(company);
    if (companyName_) companyName_ = rvz_shortenedText(*companyName_, kRVZUpdateCompanyNameMaxBytes);
    if (appEnvironment() != RVZDistributionEnvironmentOther) return;

    // Set only once the answer has the shape of a feed: a failed request or a broken answer keeps
    // the old date, so a daily check stays due.
    setLastCheck(now());
    if (versions.size() == 0) {
        RVZ_LOG_INFO("WARNING: No versions available for download on RedodoViz.");
        return;
    }
    // Copied out before the list is replaced, to tell further down whether the newest version
    // differs from the one known so far.
    OptString previousNewest = newestAppVersion() ? newestAppVersion()->version : std::nullopt;
    const std::string system = systemVersion();
    RVZAppVersionList kept;
    std::size_t dropped = 0;
    bool newerMandatoryDropped = false;
    for (const platform::Value& entry : versions.array()) {
        RVZAppVersionMetaInfo record = RVZAppVersionMetaInfo::appVersionMetaInfoFromDict(entry);
        // One bad entry is reported and skipped while the others still count. reportError clears
        // showFeedback_ after its alert, so several bad entries raise one alert at most.
        if (!record.isValid()) {
            reportError(invalid);
            continue;
        }
        if (record.minOSVersion && rvz_compareVersionStrings(*record.minOSVersion, system) > 0) continue;
        if (kept.size() < kRVZUpdateMaxVersions) {
            kept.push_back(std::move(record));
            continue;
        }
        ++dropped;
        newerMandatoryDropped = newerMandatoryDropped || isNewerMandatory(record);
    }
    if (dropped > 0) {
        RVZ_LOG_INFO("INFO: The feed lists %zu more versions; the newest %zu are kept", dropped,
                     kRVZUpdateMaxVersions);
        // The dropped entries come after the kept ones in a newest-first list, so if one of them
        // is newer than the running build, the last kept one is too. Marking that one lets
        // hasNewerMandatoryVersion still find the obligation.
        if (newerMandatoryDropped) kept.back().mandatory = true;
    }
    // Of the release notes only what the update screen lays out is kept, in memory and in the cache.
    rvz_keepReleaseNotesBounded(kept);
    if (kept != appVersions_) setAppVersions(kept);
    saveAppCache();
    checkUpdateAvailable();

    // Fetched anew, since a pointer taken before setAppVersions could refer to the list it
    // replaced.
    const RVZAppVersionMetaInfo* newest = newestAppVersion();
    bool sameNewest = newest && newest->version == previousNewest;
    if (showFeedback_ && !updateAvailable_ && newest) {
        const platform::Value& shortValue =
            platform::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString");
        std::string shortPart =
            shortValue.isText() && !shortValue.text().empty() ? shortValue.text() + " " : "";
        // With short version 2.1 and build 34 the text ends in "2.1 (34)"; without a short version
        // it ends in just "34".
        std::string buildPart = shortPart.empty() ? currentAppVersion_ : "(" + currentAppVersion_ + ")";
        std::string text = rvzFormat("%s %s %s%s", newest->name.value_or("").c_str(),
                                     L("UpdateVersion").c_str(), shortPart.c_str(), buildPart.c_str());
        RVZAlert alert;
        alert.title = L("UpdateNoUpdateAvailableTitle");
        alert.message = rvz_formatLocalized(L("UpdateNoUpdateAvailableMessage"), text);
        alert.otherButtonTitles = {L("SdkOK")};
        showAlert(std::move(alert), false);
    }
    // A newest version that was already known is announced again only with the reminder setting or
    // when a newer mandatory version exists. While the update screen is open there is no alert.
    if (updateAvailable_ && (alwaysShowUpdateReminder_ || !sameNewest || hasNewerMandatoryVersion()) &&
        !currentScreen_)
        showCheckForUpdateAlert();
    showFeedback_ = false;
}

void RVZUpdateManager::reportError(const platform::Error& error) {
    RVZ_LOG_ERROR("ERROR: %s", error.text.c_str());
    if (!showFeedback_) return;
    RVZAlert alert;
    alert.title = L("UpdateError");
    alert.message = error.text;
    alert.otherButtonTitles = {L("SdkOK")};
    showAlert(std::move(alert), false);
    showFeedback_ = false;
}

const RVZAppVersionMetaInfo* RVZUpdateManager::newestAppVersion() const {
    // Points into appVersions_, so it is valid only until the list is next replaced.
    return appVersions_.empty() ? nullptr : &appVersions_.front();
}

void RVZUpdateManager::checkUpdateAvailable() {
    const RVZAppVersionMetaInfo* newest = newestAppVersion();
    if (!newest) return;
    int c = rvz_compareVersionStrings(newest->version.value_or(""), currentAppVersion_);
    // A higher version number settles it: build 35 in the feed against a running 34. The rest
    // deals with equal numbers, where builds are told apart by UUID and by the service's id.
    if (c > 0) {
        setUpdateAvailable(true);
        return;
    }
    // An older build is never offered, also not after an earlier feed of this process listed a
    // newer one that has since been withdrawn.
    setUpdateAvailable(false);
    if (c < 0) return;
    // The running executable had not been matched to a record when the cache was loaded, so its
    // UUID is looked up in the list. If the newest record has it, nothing newer exists, and its id
    // is saved for later starts.
    if (firstStartAfterInstall_) {
        if (newest->hasUUID(uuid_)) {
            installedUUID_ = uuid_;
            installedVersionID_ = newest->versionID;
            saveAppCache();
            return;
        }
        for (std::size_t i = 1; i < appVersions_.size(); ++i) {
            const RVZAppVersionMetaInfo& r = appVersions_[i];
            // Found further down, so a newer build with the same number stands before it. Running
            // 12, with ids 80 and 75 both numbered 12 and the UUID in 75, stores 75 and reports an
            // update.
            if (r.hasUUID(uuid_)) {
                installedUUID_ = uuid_;
                installedVersionID_ = r.versionID;
                saveAppCache();
                setUpdateAvailable(true);
                break;
            }
            if (rvz_compareVersionStrings(r.version.value_or(""), currentAppVersion_) != 0) break;
        }
        return;
    }
    // On later starts the saved id decides: newest 81 over saved 75 is an update, equal ids are
    // not.
    if (newest->versionID && installedVersionID_ && *newest->versionID > *installedVersionID_)
        setUpdateAvailable(true);
}

bool RVZUpdateManager::isNewerMandatory(const RVZAppVersionMetaInfo& record) const {
    return record.mandatory.value_or(false) &&
           rvz_compareVersionStrings(record.version.value_or(""), currentAppVersion_) > 0;
}

void RVZUpdateManager::keepNewestVersions(RVZAppVersionList& list) const {
    if (list.size() <= kRVZUpdateMaxVersions) return;
    bool newerMandatoryDropped = false;
    for (std::size_t i = kRVZUpdateMaxVersions; i < list.size(); ++i)
        newerMandatoryDropped = newerMandatoryDropped || isNewerMandatory(list[i]);
    list.resize(kRVZUpdateMaxVersions);
    if (newerMandatoryDropped) list.back().mandatory = true;
}

bool RVZUpdateManager::hasNewerMandatoryVersion() const {
    bool result = false;
    for (const RVZAppVersionMetaInfo& r : appVersions_) {
        std::string v = r.version.value_or("");
        // The list runs from newest to oldest, so the first record not newer than the running
        // build ends the search. Running 10 with a list of 13, 12 (mandatory) and 10 gives true.
        if (v == currentAppVersion_ || rvz_compareVersionStrings(v, currentAppVersion_) < 0) break;
        result = result || r.mandatory.value_or(false);
    }
    return result;
}

// ---- cache ----

void RVZUpdateManager::loadAppCache() {
    firstStartAfterInstall_ = false;
    installedUUID_ = defaults().stringForKey(kRVZUpdateInstalledUUID);
    // An absent or different UUID means that this executable has not been matched to a record yet.
    // The id read below may then belong to an earlier build, and checkUpdateAvailable searches by
    // UUID instead of comparing with it.
    if (!installedUUID_ || *installedUUID_ != uuid_) firstStartAfterInstall_ = true;
    platform::Value id = defaults().objectForKey(kRVZUpdateInstalledVersionID);
    installedVersionID_ = id.isInteger() ? std::optional<std::int64_t>(id.asInteger()) : std::nullopt;
    platform::Value company = defaults().objectForKey(kRVZUpdateCurrentCompanyName);
    companyName_ = company.isText()
                       ? OptString(rvz_shortenedText(company.text(), kRVZUpdateCompanyNameMaxBytes))
                       : std::nullopt;
    std::optional<platform::Bytes> data = defaults().dataForKey(kRVZUpdateArrayOfLastCheck);
    std::optional<RVZAppVersionList> list;
    if (data) list = rvz_unarchiveAppVersions(std::string(data->begin(), data->end()));
    if (list) {
        keepNewestVersions(*list);
        rvz_keepReleaseNotesBounded(*list);
        setAppVersions(*list);
        checkUpdateAvailable();
    } else {
        setAppVersions(std::nullopt);
    }
}

void RVZUpdateManager::saveAppCache() {
    if (companyName_) defaults().setString(kRVZUpdateCurrentCompanyName, *companyName_);
    if (installedUUID_) defaults().setString(kRVZUpdateInstalledUUID, *installedUUID_);
    if (installedVersionID_) defaults().setInteger(kRVZUpdateInstalledVersionID, *installedVersionID_);
    std::string bytes = rvz_archiveAppVersions(appVersions_);
    if (bytes.size() > kRVZUpdateCacheMaxBytes) {
        // The newest versions that fit (their notes are bounded already: another text of the feed
        // is too long), found by halving; a newer mandatory version left out marks the last one kept.
        std::size_t fit = 0, over = appVersions_.size();
        std::string fitBytes;
        // The first "fit" records are known to fit and the first "over" are known not to. With 10
        // records of which 6 fit: 5 fits, 7 does not, 6 fits, and the loop ends at fit 6, over 7.
        while (over - fit > 1) {
            const std::size_t mid = fit + (over - fit) / 2;
            RVZAppVersionList part(appVersions_.begin(),
                                   appVersions_.begin() + static_cast<std::ptrdiff_t>(mid));
            std::string b = rvz_archiveAppVersions(part);
            if (b.size() <= kRVZUpdateCacheMaxBytes) {
                fit = mid;
                fitBytes = std::move(b);
            } else {
                over = mid;
            }
        }
        RVZ_LOG_WARNING(
            "WARNING: The list of versions takes %zu bytes; the cache keeps the newest %zu of %zu",
            bytes.size(), fit, appVersions_.size());
        if (fit == 0) {
            // Not even one record fits: the old entry is removed so that the next start does not
            // load an outdated list.
            defaults().removeObject(kRVZUpdateArrayOfLastCheck);
            return;
        }
        RVZAppVersionList part(appVersions_.begin(), appVersions_.begin() + static_cast<std::ptrdiff_t>(fit));
        bool newerMandatoryLeft = false;
        for (std::size_t i = fit; i < appVersions_.size(); ++i)
            newerMandatoryLeft = newerMandatoryLeft || isNewerMandatory(appVersions_[i]);
        if (newerMandatoryLeft && !part.back().mandatory.value_or(false)) {
            // The mark is made on the copy only, while the list in memory stays complete; the copy
            // has to be archived again to carry it.
            part.back().mandatory = true;
            fitBytes = rvz_archiveAppVersions(part);
        }
        bytes = std::move(fitBytes);
    }
    defaults().setObject(kRVZUpdateArrayOfLastCheck,
                         platform::Value(platform::Bytes(bytes.begin(), bytes.end())));
}

// Fills a list that would otherwise be empty. The record has no id, so installLink gives nothing
// for it, and its version equals the running one, so it is not offered as an update.
RVZAppVersionMetaInfo RVZUpdateManager::runningBuildRecord() const {
    RVZAppVersionMetaInfo r;
    r.name = rvz_bundleDisplayName(L("RedodoVizNamePlaceholder"));
    r.version = currentAppVersion_;
    const platform::Value& s =
        platform::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString");
    if (s.isText()) r.shortVersion = s.text();
    return r;
}

void RVZUpdateManager::setAppVersions(const std::optional<RVZAppVersionList>& list) {
    // An absent or empty list becomes the running build's record, so appVersions_ is not empty
    // once this has run. Observers are told only when the list really changes.
    RVZAppVersionList value = list && !list->empty() ? *list : RVZAppVersionList{runningBuildRecord()};
    if (appVersionsSet_ && value == appVersions_) return;
    appVersionsSet_ = true;
    appVersions_ = std::move(value);
    didChangeValueForKey(kRVZUpdateKeyAppVersions);
}

void RVZUpdateManager::setLastCheck(std::optional<double> date) {
    if (date == lastCheck_) return;
    lastCheck_ = date;
    if (date)
        defaults().setObject(kRVZUpdateDateOfLastCheck, platform::Value::date(*date));
    else
        defaults().removeObject(kRVZUpdateDateOfLastCheck);
}

// ---- usage ----

void RVZUpdateManager::loadAppVersionUsageData() {
    usageTime_ = 0;
    // The UUID tells whether the stored time belongs to this executable. If not, the part below
    // treats the build as newly installed: date, UUID and a count of 0 are stored anew.
    if (defaults().stringForKey(kRVZUpdateUsageTimeForUUID) == uuid_) {
        // Through no link, only a regular file of the usage file's size (a pipe there does not hold
        // the start, a device or a huge file is not read).
        platform::Error error;
        platform::DataFile file = platform::readDataFile(usageFile_, kRVZUpdateUsageFileMaxBytes, &error);
        std::optional<platform::Value> archive;
        if (file) archive = platform::plistFromBytes(file.bytes, &error);
        if (archive && archive->isMap()) {
            const platform::Value& v = (*archive)[kRVZUpdateUsageTimeOfCurrentVersion];
            // A negative or non-finite number would spoil each later sum, so the count then stays
            // 0.
            if ((v.isInteger() || v.isReal()) && std::isfinite(v.asDouble()) && v.asDouble() >= 0)
                usageTime_ = v.asDouble();
        } else if (file.state != platform::DataFileState::Missing &&
                   file.state != platform::DataFileState::Failed) {
            // What cannot be the usage file is kept aside, not overwritten by the next count.
            keepUsageFileAside(file.state == platform::DataFileState::TooLarge ? ".too-large" : ".unreadable",
                               archive ? std::string("not a dictionary") : error.text);
        } else if (file.state == platform::DataFileState::Failed) {
            RVZ_LOG_ERROR("ERROR: %s", error.text.c_str());
        }
        return;
    }
    defaults().setDouble(kRVZUpdateDateOfVersionInstallation, now() - kRVZReferenceDateOffset);
    defaults().setString(kRVZUpdateUsageTimeForUUID, uuid_);
    storeUsageTimeForCurrentVersion(0);
}

void RVZUpdateManager::keepUsageFileAside(const char* suffix, const std::string& why) {
    const std::string keptName = "." + usageFile_.filename().string() + suffix;
    platform::Error moveError;
    auto aside = platform::moveToFreeName(usageFile_, keptName, &moveError);
    RVZ_LOG_ERROR("ERROR: The usage file %s cannot be read (%s); %s", usageFile_.c_str(), why.c_str(),
                  aside ? ("kept aside as " + aside->string()).c_str()
                        : ("it could not be kept aside: " + moveError.text).c_str());
    // Of the copies kept, the newest few stay.
    if (aside) platform::dropOldestKeptAside(usageFile_.parent_path(), keptName, platform::kKeptAsideCopies);
}

void RVZUpdateManager::storeUsageTimeForCurrentVersion(double seconds) {
    if (appEnvironment() != RVZDistributionEnvironmentOther) return;
    platform::ValueMap archive{{kRVZUpdateUsageTimeOfCurrentVersion, platform::Value(seconds)}};
    platform::Error error;
    if (!platform::plistWrite(usageFile_, platform::Value(std::move(archive)), platform::PlistFormat::Binary,
                              &error))
        RVZ_LOG_ERROR("ERROR: %s", error.text.c_str());
    // Taken over even when the write failed, so the count goes on in memory and the next write can
    // catch up.
    usageTime_ = seconds;
}

void RVZUpdateManager::startUsage() {
    usageStart_ = now();
}

void RVZUpdateManager::stopUsage() {
    if (appEnvironment() != RVZDistributionEnvironmentOther || !usageStart_) return;
    double t = now();
    // Zero when the clock was set back during the spell. With 100 counted and a start at 1000,
    // resigning at 1060 gives 160; terminating at 1062 adds only 2, since the start has moved to
    // 1060.
    double spell = std::max(0.0, t - *usageStart_);
    storeUsageTimeForCurrentVersion(spell + usageTime_);
    // The next stop counts from here, so a spell is never counted twice.
    usageStart_ = t;
}

std::string RVZUpdateManager::currentUsageString() const {
    // Rounded up to whole minutes but given in seconds: 61 becomes 120, and 60 stays 60.
    if (usageTime_ > 0) return rvzFormat("%.0f", std::ceil(usageTime_ / 60.0) * 60.0);
    return "0";
}

std::string RVZUpdateManager::installationDateString() const {
    // The date is stored relative to the reference date and shifted back here; 0 is taken as not
    // stored, and the current time is used.
    double since2001 = defaults().doubleForKey(kRVZUpdateDateOfVersionInstallation);
    double t = since2001 == 0 ? now() : since2001 + kRVZReferenceDateOffset;
    std::time_t secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return "";
    // Gregorian, ASCII digits, local time, whatever the user's locale.
    return rvzFormat("%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
}

// ---- alert, screen, install ----

void RVZUpdateManager::showAlert(RVZAlert alert, bool withDelegate) {
    if (!withDelegate) {
        services_.alerts(alert, nullptr);
        return;
    }
    std::weak_ptr<int> life = life_;
    // The handler needs the alert itself, since the meaning of a button index depends on which
    // buttons it had.
    RVZAlert copy = alert;
    services_.alerts(alert, [this, life, copy](int index) {
        if (life.lock()) alertDidDismissWithButtonIndex(copy, index);
    });
}

void RVZUpdateManager::showCheckForUpdateAlert() {
    if (appEnvironment() != RVZDistributionEnvironmentOther || disableUpdateManager_) return;
    const RVZAppVersionMetaInfo* newest = newestAppVersion();
    if (!newest) return;
    if (auto d = updateDelegate().lock()) {
        auto answer =
            d->shouldDisplayUpdateAlertForUpdateManager(*this, newest->shortVersion, newest->version);
        // No answer lets the alert appear; only an explicit no holds it back.
        if (answer && !*answer) return;
    }
    if (updateAlertShowing_) return;
    RVZAlert alert;
    alert.title = L("UpdateAvailable");
    if (hasNewerMandatoryVersion()) {
        alert.message =
            rvz_formatLocalized(L("UpdateAlertMandatoryTextWithAppVersion"), newest->nameAndVersionString());
        // No cancel button here: a mandatory version can be viewed or installed, not ignored.
        alert.otherButtonTitles = {L("UpdateShow"), L("UpdateInstall")};
        alert.tag = 2;
    } else {
        alert.message =
            rvz_formatLocalized(L("UpdateAlertTextWithAppVersion"), newest->nameAndVersionString());
        alert.cancelButtonTitle = L("UpdateIgnore");
        alert.otherButtonTitles = {L("UpdateShow")};
        if (showDirectInstallOption_) alert.otherButtonTitles.push_back(L("UpdateInstall"));
        alert.tag = 0;
    }
    // Set before presenting, because a presenter that answers within the call clears the flag in
    // the dismissal and would have that overwritten.
    updateAlertShowing_ = true;
    showAlert(std::move(alert), true);
}

void RVZUpdateManager::alertDidDismissWithButtonIndex(const RVZAlert& alert, int index) {
    updateAlertShowing_ = false;
    // Counted from the first other button, so the same test fits alerts with and without a cancel
    // button; the ignore button matches neither case.
    int first = alert.firstOtherButtonIndex();
    if (index == first)
        showUpdateView();
    else if (index == first + 1)
        initiateAppDownload();
}

std::shared_ptr<ui::ViewController> RVZUpdateManager::sdkViewController(bool modal) {
    if (appEnvironment() != RVZDistributionEnvironmentOther) {
        RVZ_LOG_WARNING("[DodaruVAR] This should not be called from an app store build!");
        return ui::ViewController::create<ui::ViewController>();
    }
    ScreenMaker maker;
    {
        std::lock_guard<std::mutex> lock(screenMakerMutex());
        // Copied under the lock and called after it is released, so a maker that itself calls
        // setScreenMaker does not deadlock.
        maker = screenMaker();
    }
    if (maker) return maker(*this, modal);
    return ui::ViewController::create<ui::ViewController>();
}

void RVZUpdateManager::showUpdateView() {
    if (appEnvironment() != RVZDistributionEnvironmentOther) {
        RVZ_LOG_WARNING("[DodaruVAR] This should not be called from an app store build!");
        return;
    }
    if (currentScreen_) {
        RVZ_LOG_INFO("INFO: Update view already visible, aborting");
        return;
    }
    {
        // The lock ends with this block: sdkViewController takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(screenMakerMutex());
        if (!screenMaker()) {
            // An empty screen would leave the user with nothing to do and no way back.
            RVZ_LOG_WARNING("WARNING: The update screen is not available in this build.");
            return;
        }
    }
    std::shared_ptr<ui::ViewController> screen = sdkViewController(true);
    std::weak_ptr<int> life = life_;
    platform::MainLoop::main().post([this, life, screen] {
        if (life.lock()) showView(screen);
    });
}

std::optional<std::string> RVZUpdateManager::installLink() const {
    const RVZAppVersionMetaInfo* newest = newestAppVersion();
    if (!newest || !newest->versionID) return std::nullopt;
    std::string manifest = serverURL().value_or("") + "api/2/apps/" + encodedAppIdentifier() +
                           "/app_versions/" + std::to_string(*newest->versionID) + "?format=plist";
    // The manifest address travels as a value inside the outer link, so it is escaped; otherwise
    // its own "?" and "=" would mix with the outer query.
    return "itms-services://?action=download-manifest&url=" + rvz_percentEscapedString(manifest);
}

bool RVZUpdateManager::initiateAppDownload() {
    if (appEnvironment() != RVZDistributionEnvironmentOther) return false;
    if (!updateAvailable_) {
        RVZ_LOG_WARNING("WARNING: No update available. Aborting.");
        return false;
    }
    std::optional<std::string> link = installLink();
    if (!link) {
        // Without the service's id of the build there is no manifest to install from: the person
        // is sent to the download page, or told where updates come from.
        RVZ_LOG_WARNING("WARNING: The newest version has no id: there is no install link.");
        if (const RVZAppVersionMetaInfo* newest = newestAppVersion()) openDownloadPage(*newest);
        return false;
    }
    if (auto d = updateDelegate().lock()) d->willStartDownloadAndUpdate(*this);
    std::string manifest = serverURL().value_or("") + "api/2/apps/" + encodedAppIdentifier() +
                           "/app_versions/" + std::to_string(*newestAppVersion()->versionID) +
                           "?format=plist";
    RVZ_LOG_INFO("INFO: API Server Call: %s, calling iOS with %s", manifest.c_str(), link->c_str());
    bool opened = services_.opener(*link);
    RVZ_LOG_INFO("INFO: System returned: %d", opened ? 1 : 0);
    // Remembered for didBecomeActiveActions, which acts on it at the next activation. A refused
    // link leaves it false, and the download page is tried instead.
    didStartUpdateProcess_ = opened;
    if (!opened) openDownloadPage(*newestAppVersion());
    return opened;
}

void RVZUpdateManager::openDownloadPage(const RVZAppVersionMetaInfo& version) {
    // Nothing here installs a build by itself: the person installs it from the version's download
    // page, opened in the browser when the feed names one. Otherwise, or when no browser opens it,
    // the alert says where updates come from. The application goes on either way.
    const std::string name = version.nameAndVersionString();
    if (version.downloadPage && services_.opener(*version.downloadPage)) {
        RVZ_LOG_INFO("INFO: Opened the download page %s", version.downloadPage->c_str());
        return;
    }
    std::string message;
    if (version.downloadPage) {
        RVZ_LOG_WARNING("WARNING: Nothing could open the download page %s", version.downloadPage->c_str());
        message = ui::formatAt(L("UpdateCannotOpenDownloadPage"), {name, ui::readableLink(*version.downloadPage)});
    } else {
        RVZ_LOG_WARNING("WARNING: %s cannot be installed from here and the feed names no download page",
                        name.c_str());
        message = rvz_formatLocalized(L("UpdateInstallFromDownloadPage"), name);
    }
    showAlert(rvz_cannotOpenAlert(message), false);
}

}  // namespace sdk
