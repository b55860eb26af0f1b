#pragma once
// The update check of store builds: when enabled it asks the store's public lookup service, at
// most daily or weekly, which version the store offers, compares it with the store version seen
// first for the running executable (never with the application's own version number), and offers
// the update in an alert that can open the store page. The lookup's result is handed back to the
// main loop before anything is decided or stored.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/value.h"
#include "platform/net/http.h"
#include "platform/runloop/notification_center.h"
#include "sdk/core/base_manager.h"
#include "sdk/core/observable.h"
#include "sdk/update/update_services.h"

namespace sdk {

class RVZStoreUpdateManager;

enum RVZStoreUpdateSetting : long {
    RVZStoreUpdateSettingDaily = 0,
    RVZStoreUpdateSettingWeekly = 1,
    RVZStoreUpdateSettingManually = 2,
};

inline constexpr const char* kRVZStoreUpdateDateOfLastCheck = "RVZStoreUpdateDateOfLastCheck";
inline constexpr const char* kRVZStoreUpdateLastStoreVersion = "RVZStoreUpdateLastStoreVersion";
inline constexpr const char* kRVZStoreUpdateLastUUID = "RVZStoreUpdateLastUUID";
inline constexpr const char* kRVZStoreUpdateIgnoredVersion = "RVZStoreUpdateIgnoredVersion";

// The store lookup service; $DUDIR_STORE_LOOKUP_URL replaces it (tests, deployments).
inline constexpr const char* kRVZStoreLookupDefaultURL = "https://itunes.apple.com/";
std::string rvz_storeLookupBaseURL();  // ends with "/"

// The two-letter country of a locale identifier ("de_DE.UTF-8" -> "DE"); none for "C", "POSIX"
// or an identifier without a country.
std::optional<std::string> rvz_countryOfLocale(const std::string& identifier);
// The locale of the process's environment: LC_ALL, else LC_MESSAGES, else LANG; none when unset.
std::optional<std::string> rvz_environmentLocaleIdentifier();

class RVZStoreUpdateManagerDelegate {
  public:
    virtual ~RVZStoreUpdateManagerDelegate() = default;
    virtual void detectedUpdateFromStoreUpdateManager(RVZStoreUpdateManager&,
                                                      const std::string& /*newVersion*/,
                                                      const std::string& /*storeURL*/) {}
};

// Observable keys of the store update manager.
inline constexpr const char* kRVZStoreUpdateKeyCheckInProgress = "checkInProgress";
inline constexpr const char* kRVZStoreUpdateKeyUpdateAvailable = "updateAvailable";

class RVZStoreUpdateManager : public RVZSdkBaseManager, public RVZObservable {
  public:
    struct Services {
        RVZWallClock now;
        RVZAlertPresenter alerts;
        RVZURLOpener opener;
        std::string lookupBaseURL;  // empty: rvz_storeLookupBaseURL()
    };

    RVZStoreUpdateManager(OptString appIdentifier, long appEnvironment, Services services = {});
    ~RVZStoreUpdateManager() override;

    std::weak_ptr<RVZStoreUpdateManagerDelegate> storeDelegate() const;
    void setStoreDelegate(std::weak_ptr<RVZStoreUpdateManagerDelegate> d) { storeDelegate_ = std::move(d); }
    bool isStoreUpdateManagerEnabled() const { return enabled_; }
    void setEnableStoreUpdateManager(bool v) { enabled_ = v; }
    void setDisabled(bool v) override { enabled_ = !v; }
    long updateSetting() const { return updateSetting_; }
    void setUpdateSetting(long v) { updateSetting_ = v; }
    bool isCheckingForUpdateOnLaunch() const { return checkForUpdateOnLaunch_; }
    void setCheckForUpdateOnLaunch(bool v) { checkForUpdateOnLaunch_ = v; }
    bool isUpdateUIEnabled() const { return updateUIEnabled_; }
    void setUpdateUIEnabled(bool v) { updateUIEnabled_ = v; }
    const OptString& countryCode() const { return countryCode_; }
    void setCountryCode(OptString v) { countryCode_ = std::move(v); }
    bool isUpdateAvailable() const { return updateAvailable_; }
    bool isCheckInProgress() const { return checkInProgress_; }
    std::optional<double> lastCheck() const { return lastCheck_; }
    void setLastCheck(std::optional<double> date);
    // The bundle identifier looked up; none: the main bundle's "CFBundleIdentifier".
    void setBundleIdentifier(OptString id) { bundleIdentifier_ = std::move(id); }
    // The locale whose country is used; none: the process's environment.
    void setCurrentLocale(OptString identifier) { locale_ = std::move(identifier); }
    void setUserDefaults(platform::UserDefaults* d) { userDefaults_ = d; }
    platform::UserDefaults& userDefaults() const;
    const OptString& newStoreVersion() const { return newStoreVersion_; }
    const OptString& appStoreURLString() const { return appStoreURLString_; }
    bool updateAlertShowing() const { return updateAlertShowing_; }
    bool lastCheckFailed() const { return lastCheckFailed_; }

    void startManager() override;
    void registerObservers();
    void unregisterObservers();
    bool observersRegistered() const { return activeToken_ || reachableToken_; }
    void didBecomeActiveActions();

    void checkForUpdate() { checkForUpdateManual(true); }
    void checkForUpdateDelayed() { checkForUpdateManual(false); }
    void checkForUpdateManual(bool manual);
    bool shouldAutoCheckForUpdates() const;
    bool shouldCancelProcessing() const;
    // The lookup's URL, none when no country can be told.
    std::optional<std::string> lookupURL() const;

    // Main thread.
    void handleResponeWithData(const std::optional<std::string>& data,
                               const std::optional<platform::Error>& error);
    bool processStoreResponseWithString(const std::optional<std::string>& text);
    bool hasNewVersion(const platform::Value& reply);
    OptString lastStoreVersion();

    void showUpdateAlert();
    void alertDidDismissWithButtonIndex(int index);
    void ignoreAction();
    void remindAction();
    void showAction();
    void reportError(const platform::Error& error);

  private:
    double now() const { return services_.now(); }
    void setCheckInProgress(bool v) { setObserved(checkInProgress_, v, kRVZStoreUpdateKeyCheckInProgress); }
    void setUpdateAvailable(bool v) { setObserved(updateAvailable_, v, kRVZStoreUpdateKeyUpdateAvailable); }

    Services services_;
    std::weak_ptr<RVZStoreUpdateManagerDelegate> storeDelegate_;
    bool enabled_ = false;
    long updateSetting_ = RVZStoreUpdateSettingWeekly;
    bool checkForUpdateOnLaunch_ = true;
    bool updateUIEnabled_ = true;
    OptString countryCode_;
    bool updateAvailable_ = false;
    bool checkInProgress_ = false;
    std::optional<double> lastCheck_;
    OptString bundleIdentifier_;
    OptString locale_;
    platform::UserDefaults* userDefaults_ = nullptr;
    OptString newStoreVersion_;
    OptString appStoreURLString_;
    std::string uuid_;
    bool updateAlertShowing_ = false;
    bool lastCheckFailed_ = false;
    platform::NotificationCenter::Token activeToken_ = 0, reachableToken_ = 0;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace sdk
