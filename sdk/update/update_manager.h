#pragma once
// The update manager of builds distributed outside the store: it asks the distribution service's
// version feed for the application's builds, keeps the list and the company name cached in the
// user defaults, decides whether a newer build than the running one exists, announces it in an
// alert, opens the update screen, starts the over-the-air install through the install link and
// leaves the application once the install has begun. It also counts how long the running
// executable has been used, which the feed request reports.
//
// Everything runs on the main thread; a feed transfer runs on the network threads and its result
// is handed back to the main loop. The list, the running check and the update flag are observable
// under the keys "appVersions", "checkInProgress" and "updateAvailable".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/net/http.h"
#include "platform/runloop/notification_center.h"
#include "sdk/core/base_manager.h"
#include "sdk/core/observable.h"
#include "sdk/update/app_version_meta_info.h"
#include "sdk/update/update_services.h"

namespace ui {
class ViewController;
}

namespace sdk {

class RVZUpdateManager;

inline constexpr const char* kRVZUpdaterErrorDomain = "RVZUpdaterErrorDomain";
enum RVZUpdaterError : long {
    RVZUpdateAPIServerReturnedInvalidStatus = 1,
    RVZUpdateAPIServerReturnedInvalidData = 2,
    RVZUpdateAPIServerReturnedEmptyResponse = 3,
    RVZUpdateAPIClientCannotCreateConnection = 5,
};

enum RVZUpdateSetting : unsigned long {
    RVZUpdateSettingAlways = 0,
    RVZUpdateSettingDaily = 1,
    RVZUpdateSettingManually = 2,
};

// Observable keys.
inline constexpr const char* kRVZUpdateKeyAppVersions = "appVersions";
inline constexpr const char* kRVZUpdateKeyCheckInProgress = "checkInProgress";
inline constexpr const char* kRVZUpdateKeyUpdateAvailable = "updateAvailable";

// User-defaults keys and the usage file.
inline constexpr const char* kRVZUpdateDateOfLastCheck = "RVZUpdateDateOfLastCheck";
inline constexpr const char* kRVZUpdateArrayOfLastCheck = "RVZUpdateArrayOfLastCheck";
inline constexpr const char* kRVZUpdateCurrentCompanyName = "RVZUpdateCurrentCompanyName";
inline constexpr const char* kRVZUpdateInstalledUUID = "RVZUpdateInstalledUUID";
inline constexpr const char* kRVZUpdateInstalledVersionID = "RVZUpdateInstalledVersionID";
inline constexpr const char* kRVZUpdateUsageTimeForUUID = "RVZUpdateUsageTimeForUUID";
inline constexpr const char* kRVZUpdateDateOfVersionInstallation = "RVZUpdateDateOfVersionInstallation";
inline constexpr const char* kRVZUpdateUsageTimeOfCurrentVersion = "RVZUpdateUsageTimeOfCurrentVersion";
inline constexpr const char* kRVZUpdateUsageFileName = "RVZUpdateManager.plist";
// The usage file holds one number (a binary property list of a few dozen bytes); a larger file is
// not ours and is kept aside unread.
inline constexpr std::uint64_t kRVZUpdateUsageFileMaxBytes = 64u << 10;

// Posted by an embedding application when the network came back; the managers then act as on
// an activation.
inline constexpr const char* kRVZSdkNetworkDidBecomeReachable = "RVZSdkNetworkDidBecomeReachable";

// The feed's answer may not be longer than this.
inline constexpr std::size_t kRVZUpdateFeedMaxBytes = 32u << 20;
// The versions kept from a feed, the newest first: as many as a person reads on the update
// screen. Older ones are dropped as the feed is read (and from a cache of an earlier build), so
// the list, its cache and the screen stay small whatever the feed lists. A mandatory version
// newer than the running build among those dropped makes the oldest one kept mandatory (it is
// newer still), so the update stays as mandatory as the whole feed made it.
inline constexpr std::size_t kRVZUpdateMaxVersions = 50;
// The cached list's archive in the preferences may not be larger than this: it shares the file
// with every other preference, and the file may not grow past what its reader takes (see
// platform::kUserDefaultsMaxFileBytes). Release notes are bounded as the screen lays them out
// (update_screen_model.h); a list whose other texts are still too large keeps only its newest
// versions that fit, and none when the newest alone does not.
inline constexpr std::size_t kRVZUpdateCacheMaxBytes = 512 * 1024;

// The application's optional hooks; each answers "not implemented" unless overridden. The SDK
// manager's delegate is asked when it also derives from this class.
class RVZUpdateManagerDelegate {
  public:
    virtual ~RVZUpdateManagerDelegate() = default;
    virtual std::optional<bool> updateManagerShouldSendUsageData(RVZUpdateManager&) { return std::nullopt; }
    // No suppresses this showing of the update alert.
    virtual std::optional<bool> shouldDisplayUpdateAlertForUpdateManager(RVZUpdateManager&,
                                                                         const OptString& /*shortVersion*/,
                                                                         const OptString& /*version*/) {
        return std::nullopt;
    }
    virtual void willStartDownloadAndUpdate(RVZUpdateManager&) {}
    virtual void updateManagerWillExitApp(RVZUpdateManager&) {}
};

class RVZUpdateManager : public RVZSdkBaseManager, public RVZObservable {
  public:
    // What the manager uses from around it; an empty member takes the default.
    struct Services {
        RVZWallClock now;                            // wall clock
        std::function<std::string()> systemVersion;  // the running system's version
        RVZAlertPresenter alerts;                    // the window's alert queue
        RVZURLOpener opener;                         // the desktop's link handler
        RVZProcessExit exit;                         // std::exit
        std::function<void()> leavingAppSafely;      // told before the exit after a started install
    };
    // Makes the update screen (modal or not; the maker marks it mandatory when
    // hasNewerMandatoryVersion() says so). Until one is set, showUpdateView shows nothing and
    // sdkViewController answers a plain screen.
    using ScreenMaker = std::function<std::shared_ptr<ui::ViewController>(RVZUpdateManager&, bool modal)>;
    static void setScreenMaker(ScreenMaker maker);

    RVZUpdateManager(OptString appIdentifier, long appEnvironment, Services services = {});
    // Where links leave the application (the update screen's release notes use it too).
    const RVZURLOpener& opener() const { return services_.opener; }
    // Where its alerts go (the update screen's release notes use it too).
    const RVZAlertPresenter& alerts() const { return services_.alerts; }
    // Expires as the manager goes away: a screen that outlives it (or goes with the manager's
    // navigation controller) leaves it alone from then on.
    std::weak_ptr<int> lifeToken() const { return life_; }
    ~RVZUpdateManager() override;

    // ---- settings ----
    std::weak_ptr<RVZUpdateManagerDelegate> updateDelegate() const;
    void setUpdateDelegate(std::weak_ptr<RVZUpdateManagerDelegate> delegate) {
        updateDelegate_ = std::move(delegate);
    }
    unsigned long updateSetting() const { return updateSetting_; }
    void setUpdateSetting(unsigned long v) { updateSetting_ = v; }
    bool isCheckForUpdateOnLaunch() const { return checkForUpdateOnLaunch_; }
    void setCheckForUpdateOnLaunch(bool v) { checkForUpdateOnLaunch_ = v; }
    bool alwaysShowUpdateReminder() const { return alwaysShowUpdateReminder_; }
    void setAlwaysShowUpdateReminder(bool v) { alwaysShowUpdateReminder_ = v; }
    bool isShowingDirectInstallOption() const { return showDirectInstallOption_; }
    void setShowDirectInstallOption(bool v) { showDirectInstallOption_ = v; }
    bool sendUsageData() const { return sendUsageData_; }
    void setSendUsageData(bool v) { sendUsageData_ = v; }
    bool isUpdateManagerDisabled() const { return disableUpdateManager_; }
    void setDisableUpdateManager(bool v) { disableUpdateManager_ = v; }
    void setDisabled(bool v) override { setDisableUpdateManager(v); }

    // ---- state ----
    bool isUpdateAvailable() const { return updateAvailable_; }
    bool isCheckInProgress() const { return checkInProgress_; }
    std::optional<double> lastCheck() const { return lastCheck_; }  // seconds since 1970
    void setLastCheck(std::optional<double> date);
    const RVZAppVersionList& appVersions() const { return appVersions_; }
    // An empty list becomes the one-record list of the running build.
    void setAppVersions(const std::optional<RVZAppVersionList>& list);
    const OptString& companyName() const { return companyName_; }
    const std::shared_ptr<ui::ViewController>& currentSdkViewController() const { return currentScreen_; }
    void setCurrentSdkViewController(std::shared_ptr<ui::ViewController> screen) {
        currentScreen_ = std::move(screen);
    }
    const std::string& currentAppVersion() const { return currentAppVersion_; }
    const RVZAppVersionMetaInfo* newestAppVersion() const;
    bool firstStartAfterInstall() const { return firstStartAfterInstall_; }
    const OptString& installedUUID() const { return installedUUID_; }
    std::optional<std::int64_t> installedVersionID() const { return installedVersionID_; }
    bool updateAlertShowing() const { return updateAlertShowing_; }
    bool didStartUpdateProcess() const { return didStartUpdateProcess_; }
    bool showFeedback() const { return showFeedback_; }

    // ---- start, activation ----
    void startManager() override;
    void registerObservers();
    void unregisterObservers();
    bool observersRegistered() const { return backgroundToken_ || activeToken_ || reachableToken_; }
    void didEnterBackgroundActions();
    void didBecomeActiveActions();

    // ---- the check ----
    void checkForUpdate();
    void checkForUpdateShowFeedback(bool feedback);
    bool shouldCheckForUpdates() const;
    platform::HttpRequest requestForUpdateCheck() const;
    // The end of a transfer (main thread).
    void handleTransferResult(const platform::HttpResult& result);
    void finishLoading(const platform::HttpResponse& response);
    void handleError(const platform::Error& error);
    void checkUpdateAvailable();
    bool hasNewerMandatoryVersion() const;
    void loadAppCache();
    void saveAppCache();
    void reportError(const platform::Error& error);

    // ---- usage ----
    double currentAppVersionUsageTime() const { return usageTime_; }
    std::optional<double> usageStartTimestamp() const { return usageStart_; }
    const std::filesystem::path& usageFilePath() const { return usageFile_; }
    void loadAppVersionUsageData();
    void startUsage();
    void stopUsage();
    void storeUsageTimeForCurrentVersion(double seconds);
    // A usage file that cannot be read as one (a link, a folder, a pipe, too large, no property
    // list) is moved aside as ".<name><suffix>" (numbered, the newest few kept) and the count starts afresh.
    void keepUsageFileAside(const char* suffix, const std::string& why);
    std::string currentUsageString() const;
    std::string installationDateString() const;

    // ---- alert, screen, install ----
    void showCheckForUpdateAlert();
    void alertDidDismissWithButtonIndex(const RVZAlert& alert, int index);
    void showUpdateView();
    std::shared_ptr<ui::ViewController> sdkViewController(bool modal);
    // The install link of the newest build, when there is one to install.
    std::optional<std::string> installLink() const;
    // Opens the install link; true when that started the install (the application then leaves at
    // its next activation). When nothing opens it, as on this platform, the newest version's
    // download page is opened in the browser instead, or the "Cannot Open" alert says that updates
    // are installed from the download page (naming the version, and the page a browser could not
    // open); false either way.
    bool initiateAppDownload();

    static platform::Error updaterError(long code, const std::string& text);

  private:
    void setCheckInProgress(bool v) { setObserved(checkInProgress_, v, kRVZUpdateKeyCheckInProgress); }
    void setUpdateAvailable(bool v) { setObserved(updateAvailable_, v, kRVZUpdateKeyUpdateAvailable); }
    void showAlert(RVZAlert alert, bool withDelegate);
    void openDownloadPage(const RVZAppVersionMetaInfo& version);
    // A mandatory version newer than the running build.
    bool isNewerMandatory(const RVZAppVersionMetaInfo& record) const;
    // Cuts a list to kRVZUpdateMaxVersions, carrying a dropped newer mandatory version's flag.
    void keepNewestVersions(RVZAppVersionList& list) const;
    void endTransfer();
    double now() const;
    std::string systemVersion() const;
    RVZAppVersionMetaInfo runningBuildRecord() const;

    Services services_;
    std::weak_ptr<RVZUpdateManagerDelegate> updateDelegate_;
    unsigned long updateSetting_ = RVZUpdateSettingAlways;
    bool checkForUpdateOnLaunch_ = true;
    bool alwaysShowUpdateReminder_ = true;
    bool showDirectInstallOption_ = false;
    bool sendUsageData_ = true;
    bool disableUpdateManager_ = false;

    bool updateAvailable_ = false;
    bool checkInProgress_ = false;
    bool firstStartAfterInstall_ = false;
    bool showFeedback_ = false;
    bool didEnterBackground_ = false;
    bool updateAlertShowing_ = false;
    bool didStartUpdateProcess_ = false;
    bool appVersionsSet_ = false;
    std::optional<double> lastCheck_;
    RVZAppVersionList appVersions_;
    OptString companyName_;
    OptString installedUUID_;
    std::optional<std::int64_t> installedVersionID_;
    std::string currentAppVersion_;
    std::string uuid_;
    std::shared_ptr<ui::ViewController> currentScreen_;
    std::shared_ptr<platform::HttpTask> task_;

    double usageTime_ = 0;
    std::optional<double> usageStart_;
    std::filesystem::path usageFile_;

    platform::NotificationCenter::Token backgroundToken_ = 0, activeToken_ = 0, reachableToken_ = 0;
    platform::NotificationCenter::Token resignToken_ = 0, terminateToken_ = 0;
    // Expires with the manager: late transfer results and delayed calls find it gone.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace sdk
