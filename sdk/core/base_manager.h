#pragma once
// The common base of the library's component managers (crash, update, store update, metrics):
// the application identifier and distribution environment, the server URL, the look of the
// library's screens, keychain access under the library's service name, device and executable
// facts, error reporting to the log and a date parser.
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "sdk/core/helper.h"
#include "sdk/core/sdk_delegate.h"

namespace ui {
class NavigationController;
class ViewController;
class Window;
}  // namespace ui

namespace sdk {

// A library screen that wants to know how it was shown: modally (its dismissal is animated) or
// added straight to the window (it is not).
class RVZModalScreen {
  public:
    virtual ~RVZModalScreen() = default;
    virtual void setModalAnimated(bool animated) = 0;
};

// The distribution service's default base URL.
inline constexpr const char* kRVZSdkDefaultServerURL = "https://sdk.redodoviz.net/";

struct RVZColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

class RVZSdkBaseManager {
  public:
    RVZSdkBaseManager();
    RVZSdkBaseManager(OptString appIdentifier, long appEnvironment);
    virtual ~RVZSdkBaseManager() = default;
    RVZSdkBaseManager(const RVZSdkBaseManager&) = delete;
    RVZSdkBaseManager& operator=(const RVZSdkBaseManager&) = delete;

    const OptString& appIdentifier() const { return appIdentifier_; }
    void setAppIdentifier(OptString identifier) { appIdentifier_ = std::move(identifier); }
    long appEnvironment() const { return appEnvironment_; }

    // Stored as given (no "/" added).
    const OptString& serverURL() const { return serverURL_; }
    virtual void setServerURL(OptString url) { serverURL_ = std::move(url); }

    long barStyle() const { return barStyle_; }
    const std::optional<RVZColor>& navigationBarTintColor() const { return navigationBarTintColor_; }
    long modalPresentationStyle() const { return modalPresentationStyle_; }

    std::weak_ptr<ROVOvudarIveridoDelegate> delegate() const { return delegate_; }
    virtual void setDelegate(std::weak_ptr<ROVOvudarIveridoDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Each component starts its own work; the base does nothing.
    virtual void startManager() {}
    // The manager's switch for this component (the update manager's "disable", the store update
    // manager's "enable" inverted, the metrics manager's "disabled"); the base ignores it.
    virtual void setDisabled(bool) {}

    void reportError(const platform::Error& error) const;
    std::string encodedAppIdentifier() const;
    bool isPreiOS7Environment() const;
    std::string getDevicePlatform() const;
    // The running executable's identity: the first 16 bytes of its build id as 32 lower-case hex
    // digits, "" when it has none.
    std::string executableUUID() const;

    bool addStringValueToKeychain(const OptString& value, const OptString& key) const;
    bool addStringValueToKeychainForThisDeviceOnly(const OptString& value, const OptString& key) const;
    OptString stringValueFromKeychainForKey(const OptString& key) const;
    bool removeKeyFromKeychain(const OptString& key) const;

    // ---- presenting the library's screens (main thread) ----
    // The key window; nullptr when there is none.
    ui::Window* findVisibleWindow() const;
    // The delegate's controller, else the visible window's root, followed to the last screen it
    // presents; nullptr when there is neither.
    std::shared_ptr<ui::ViewController> visibleWindowRootViewController();
    std::shared_ptr<ui::NavigationController> customNavigationControllerWithRootViewController(
        std::shared_ptr<ui::ViewController> root, long presentationStyle) const;
    // Presents `screen` in a navigation controller on the visible controller (waiting 0.5 s at a
    // time while that one is itself being presented), or adds it to the visible window.
    void showView(std::shared_ptr<ui::ViewController> screen);
    // The navigation controller of the screen shown last.
    const std::shared_ptr<ui::NavigationController>& navController() const { return navController_; }
    long modalTransitionStyle() const { return modalTransitionStyle_; }

    // "yyyy-MM-ddTHH:mm:ssZ" (a literal Z, UTC) as seconds since 1970; nothing (and a warning) for
    // any other text.
    std::optional<double> parseRFC3339Date(const std::string& text) const;

  private:
    OptString appIdentifier_;
    long appEnvironment_ = RVZDistributionEnvironmentAppStore;
    OptString serverURL_ = std::string(kRVZSdkDefaultServerURL);
    long barStyle_ = 0;
    std::optional<RVZColor> navigationBarTintColor_;
    long modalPresentationStyle_ = 2;
    std::weak_ptr<ROVOvudarIveridoDelegate> delegate_;
    std::shared_ptr<ui::NavigationController> navController_;
    long modalTransitionStyle_ = 0;
    // Expires with the manager, so a delayed retry of showView never reaches a dead one.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    void setDefaults();
};

}  // namespace sdk
