/*
 * Gives the component managers their defaults, their keychain access and a strict date parser.
 * Both constructors end in setDefaults(), so another server URL has to be set after construction.
 * The keychain methods use one service name, so managers that use the same key share one entry.
 */
#include "sdk/core/base_manager.h"

#include <cstring>
#include <ctime>

#include "crashcore/executable_uuid.h"
#include "platform/keychain/keychain.h"
#include "platform/system/system_info.h"
#include "sdk/core/keychain_utils.h"
#include "sdk/core/logger.h"
#include "sdk/core/service_url.h"

namespace sdk {

RVZSdkBaseManager::RVZSdkBaseManager() {
    setDefaults();
}

RVZSdkBaseManager::RVZSdkBaseManager(OptString appIdentifier, long appEnvironment)
    : appIdentifier_(std::move(appIdentifier)), appEnvironment_(appEnvironment) {
    setDefaults();
}

// Runs in the constructor body, after the member initialisers, and so replaces the URL and bar
// look given there.
void RVZSdkBaseManager::setDefaults() {
    serverURL_ = rvz_serviceBaseURL();
    modalPresentationStyle_ = 2;
    if (rvz_isBeforeIOS7()) {
        barStyle_ = 1;
        // Dividing by 255.0 keeps the fraction, about 0.098; whole-number division would give 0.
        navigationBarTintColor_ = RVZColor{25 / 255.0, 25 / 255.0, 25 / 255.0, 1};
    } else {
        barStyle_ = 0;
        navigationBarTintColor_.reset();
    }
}

void RVZSdkBaseManager::reportError(const platform::Error& error) const {
    RVZ_LOG_ERROR("ERROR: %s", error.text.c_str());
}

std::string RVZSdkBaseManager::encodedAppIdentifier() const {
    return rvz_encodedAppIdentifier(appIdentifier_);
}

bool RVZSdkBaseManager::isPreiOS7Environment() const {
    return rvz_isBeforeIOS7();
}

std::string RVZSdkBaseManager::getDevicePlatform() const {
    return platform::hardwareModel();
}

std::string RVZSdkBaseManager::executableUUID() const {
    return rccrash_executable_uuid_string();
}

// A missing value or key fails before the keychain is touched; an empty string is not missing and
// goes on.
bool RVZSdkBaseManager::addStringValueToKeychain(const OptString& value, const OptString& key) const {
    if (!value || !key) return false;
    return RVZKeychainUtils::storeUsername(key, value, rvz_keychainServiceName(), true, nullptr);
}

bool RVZSdkBaseManager::addStringValueToKeychainForThisDeviceOnly(const OptString& value,
                                                                  const OptString& key) const {
    if (!value || !key) return false;
    // This accessibility class makes the entry readable once the device has been unlocked after a
    // restart, and keeps it from moving to another device.
    return RVZKeychainUtils::storeUsername(key, value, rvz_keychainServiceName(), true,
                                           platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
                                           nullptr);
}

OptString RVZSdkBaseManager::stringValueFromKeychainForKey(const OptString& key) const {
    if (!key) return std::nullopt;
    return RVZKeychainUtils::getPasswordForUsername(key, rvz_keychainServiceName(), nullptr);
}

bool RVZSdkBaseManager::removeKeyFromKeychain(const OptString& key) const {
    return RVZKeychainUtils::deleteItemForUsername(key, rvz_keychainServiceName(), nullptr);
}

std::optional<double> RVZSdkBaseManager::parseRFC3339Date(const std::string& text) const {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strptime also takes one-digit fields, so the length is checked too: "2024-1-05T10:20:30Z"
    // parses to its end but has 19 characters, not 20, and is refused.
    bool ok = end && *end == '\0' && text.size() == 20;
    // timegm reads the fields as UTC whatever the local time zone: "1970-01-02T00:00:00Z" gives
    // 86400.
    if (ok) return static_cast<double>(timegm(&tm));
    RVZ_LOG_WARNING("WARNING: Invalid date '%s' string: %s", text.c_str(),
                    "the text is not of the form yyyy-MM-ddTHH:mm:ssZ");
    return std::nullopt;
}

}  // namespace sdk
