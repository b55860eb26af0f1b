#pragma once
// The application's optional hooks of the library. Every method answers "not implemented"
// (an empty optional) unless overridden, so a hook is consulted only where the application
// implements it, and an unimplemented one counts as consent to go on.
#include <memory>
#include <optional>
#include <string>

namespace ui {
class ViewController;
}

namespace sdk {

class ROVOvudarIverido;
class RVZSdkBaseManager;

class ROVOvudarIveridoDelegate {
  public:
    virtual ~ROVOvudarIveridoDelegate() = default;

    virtual std::optional<bool> shouldUseLiveIdentifierForSdkManager(ROVOvudarIverido&) {
        return std::nullopt;
    }
    // The screen the library presents its own screens on; an implemented hook may answer none.
    virtual std::optional<std::shared_ptr<ui::ViewController>> viewControllerForSdkManager(
        ROVOvudarIverido&, RVZSdkBaseManager&) {
        return std::nullopt;
    }
    // An implemented hook may still answer no value: the outer optional says "implemented".
    virtual std::optional<std::optional<std::string>> userIDForSdkManager(ROVOvudarIverido&,
                                                                          RVZSdkBaseManager&) {
        return std::nullopt;
    }
    virtual std::optional<std::optional<std::string>> userNameForSdkManager(ROVOvudarIverido&,
                                                                            RVZSdkBaseManager&) {
        return std::nullopt;
    }
    virtual std::optional<std::optional<std::string>> userEmailForSdkManager(ROVOvudarIverido&,
                                                                             RVZSdkBaseManager&) {
        return std::nullopt;
    }
};

}  // namespace sdk
