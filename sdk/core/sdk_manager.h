#pragma once
// The library's single entry point. The application configures it once with its application
// identifier and starts it; it checks the identifier, creates the component managers (crash,
// update, store update, metrics), starts those that apply to the build's distribution
// environment, owns the shared HTTP client and carries the settings the components read.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/core/base_manager.h"
#include "sdk/core/helper.h"
#include "sdk/core/http_client.h"
#include "sdk/core/logger.h"
#include "sdk/core/sdk_delegate.h"

namespace sdk {

class RVZCrashManager;

// Keychain accounts of the user values.
inline constexpr const char* kRVZKeychainUserID = "ZAVUrarovUdadUderUD";
inline constexpr const char* kRVZKeychainUserName = "RVZSdkMetaUserName";
inline constexpr const char* kRVZKeychainUserEmail = "RVZSdkMetaUserEmail";

class ROVOvudarIverido : public std::enable_shared_from_this<ROVOvudarIverido> {
  public:
    // The process's one manager, made on first use (from any thread).
    static ROVOvudarIverido& sharedSdkManager();
    // A separate manager with the defaults (tests); the shared one is made the same way.
    static std::shared_ptr<ROVOvudarIverido> create();
    ~ROVOvudarIverido();

    // Makers of the components that live in other libraries of the SDK. A component without a
    // maker is not created (its slot stays empty and its start is skipped).
    using ComponentMaker =
        std::function<std::shared_ptr<RVZSdkBaseManager>(const OptString& identifier, long environment)>;
    static void setUpdateManagerMaker(ComponentMaker maker);
    static void setStoreUpdateManagerMaker(ComponentMaker maker);
    static void setMetricsManagerMaker(ComponentMaker maker);

    void configureWithIdentifier(const OptString& identifier);
    void configureWithIdentifier(const OptString& identifier,
                                 std::weak_ptr<ROVOvudarIveridoDelegate> delegate);
    void configureWithBetaIdentifier(const OptString& betaIdentifier, const OptString& liveIdentifier,
                                     std::weak_ptr<ROVOvudarIveridoDelegate> delegate);
    void startManager();

    static bool checkValidityOfAppIdentifier(const OptString& identifier);
    void logInvalidIdentifier(const std::string& name) const;
    bool shouldUseLiveIdentifier();
    bool isSetUpOnMainThread() const;
    void initializeModules();
    void invokeStartUpdateManager();
    void validateStartManagerIsInvoked();

    // Made on first use with the server URL.
    std::shared_ptr<RVZRedodoVizClient> redodoVizClient();

    const OptString& appIdentifier() const { return appIdentifier_; }
    const OptString& liveIdentifier() const { return liveIdentifier_; }
    bool validAppIdentifier() const { return validAppIdentifier_; }
    bool startManagerIsInvoked() const { return startManagerIsInvoked_; }
    bool managersInitialized() const { return managersInitialized_; }
    long appEnvironment() const { return appEnvironment_; }
    const std::string& installString() const { return installString_; }

    const OptString& serverURL() const { return serverURL_; }
    // Ends the text with "/"; an absent URL changes nothing.
    void setServerURL(const OptString& url);

    std::weak_ptr<ROVOvudarIveridoDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<ROVOvudarIveridoDelegate> delegate);

    bool isCrashManagerDisabled() const { return disableCrashManager_; }
    void setDisableCrashManager(bool v) { disableCrashManager_ = v; }
    bool isUpdateManagerDisabled() const { return disableUpdateManager_; }
    void setDisableUpdateManager(bool v);
    bool isStoreUpdateManagerEnabled() const { return enableStoreUpdateManager_; }
    void setEnableStoreUpdateManager(bool v);
    bool isMetricsManagerDisabled() const { return disableMetricsManager_; }
    void setDisableMetricsManager(bool v);
    bool isInstallTrackingDisabled() const { return disableInstallTracking_; }
    void setDisableInstallTracking(bool v) { disableInstallTracking_ = v; }
    bool isDebugLogEnabled() const { return debugLogEnabled_; }
    void setDebugLogEnabled(bool v);

    unsigned logLevel() const { return RVZSdkLogger::currentLogLevel(); }
    void setLogLevel(unsigned level) { RVZSdkLogger::setCurrentLogLevel(level); }
    void setLogHandler(RVZSdkLogHandler handler) { RVZSdkLogger::setLogHandler(std::move(handler)); }

    const OptString& userID() const { return userID_; }
    const OptString& userName() const { return userName_; }
    const OptString& userEmail() const { return userEmail_; }
    void setUserID(const OptString& v);
    void setUserName(const OptString& v);
    void setUserEmail(const OptString& v);
    void modifyKeychainUserValue(const OptString& value, const std::string& key);

    const std::shared_ptr<RVZCrashManager>& crashManager() const { return crashManager_; }
    const std::shared_ptr<RVZSdkBaseManager>& updateManager() const { return updateManager_; }
    const std::shared_ptr<RVZSdkBaseManager>& storeUpdateManager() const { return storeUpdateManager_; }
    const std::shared_ptr<RVZSdkBaseManager>& metricsManager() const { return metricsManager_; }

    // Integration ping.
    void testIdentifier();
    OptString integrationFlowTimeString() const;
    bool integrationFlowStartedWithTimeString(const OptString& timeString) const;
    void pingServerForIntegrationStartWorkflowWithTimeString(const OptString& timeString,
                                                             const OptString& appIdentifier);
    void logPingMessageForStatusCode(long statusCode) const;

    static std::string version() { return kRVZSdkVersion; }
    static std::string build() { return kRVZSdkBuild; }

    // Wall-clock seconds since 1970 used by the ping rules (tests may fix it).
    static void setNowForTesting(std::function<double()> now);

  private:
    ROVOvudarIverido();
    void init();

    OptString appIdentifier_;
    OptString liveIdentifier_;
    bool validAppIdentifier_ = false;
    bool startManagerIsInvoked_ = false;
    bool startUpdateManagerIsInvoked_ = false;
    bool managersInitialized_ = false;
    std::shared_ptr<RVZRedodoVizClient> client_;
    bool disableCrashManager_ = false;
    bool disableUpdateManager_ = false;
    bool enableStoreUpdateManager_ = false;
    bool disableMetricsManager_ = false;
    bool disableInstallTracking_ = false;
    bool debugLogEnabled_ = false;
    std::weak_ptr<ROVOvudarIveridoDelegate> delegate_;
    OptString serverURL_;
    std::shared_ptr<RVZCrashManager> crashManager_;
    std::shared_ptr<RVZSdkBaseManager> updateManager_;
    std::shared_ptr<RVZSdkBaseManager> storeUpdateManager_;
    std::shared_ptr<RVZSdkBaseManager> metricsManager_;
    long appEnvironment_ = RVZDistributionEnvironmentAppStore;
    std::string installString_;
    OptString userID_, userName_, userEmail_;
};

}  // namespace sdk
