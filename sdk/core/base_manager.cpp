#include "sdk/core/base_manager.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <ctime>

#include "platform/keychain/keychain.h"
#include "platform/system/system_info.h"
#include "sdk/core/keychain_utils.h"
#include "sdk/core/logger.h"

namespace sdk {

namespace {

int findBuildId(struct dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::string*>(data);
    // The first object is the executable itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        std::size_t left = ph.p_memsz;
        while (left >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) nh;
            std::memcpy(&nh, p, sizeof nh);
            std::size_t nameSize = (nh.n_namesz + 3) & ~3u;
            std::size_t descSize = (nh.n_descsz + 3) & ~3u;
            std::size_t total = sizeof nh + nameSize + descSize;
            if (total > left) break;
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
                std::memcmp(p + sizeof nh, "GNU", 4) == 0 && nh.n_descsz >= 16) {
                const unsigned char* id = p + sizeof nh + nameSize;
                static const char* kHex = "0123456789abcdef";
                for (int k = 0; k < 16; ++k) {
                    *out += kHex[id[k] >> 4];
                    *out += kHex[id[k] & 15];
                }
                return 1;
            }
            p += total;
            left -= total;
        }
    }
    return 1;  // only the executable is looked at
}

}  // namespace

std::string rvz_executableBuildId() {
    std::string id;
    dl_iterate_phdr(findBuildId, &id);
    return id;
}

RVZSdkBaseManager::RVZSdkBaseManager() { setDefaults(); }

RVZSdkBaseManager::RVZSdkBaseManager(OptString appIdentifier, long appEnvironment)
    : appIdentifier_(std::move(appIdentifier)), appEnvironment_(appEnvironment) {
    setDefaults();
}

void RVZSdkBaseManager::setDefaults() {
    serverURL_ = std::string(kRVZSdkDefaultServerURL);
    modalPresentationStyle_ = 2;
    if (rvz_isBeforeIOS7()) {
        barStyle_ = 1;
        navigationBarTintColor_ = RVZColor{25 / 255.0, 25 / 255.0, 25 / 255.0, 1};
    } else {
        barStyle_ = 0;
        navigationBarTintColor_.reset();
    }
}

void RVZSdkBaseManager::reportError(const platform::Error& error) const {
    RVZ_LOG_ERROR("ERROR: %s", error.text.c_str());
}

std::string RVZSdkBaseManager::encodedAppIdentifier() const { return rvz_encodedAppIdentifier(appIdentifier_); }

bool RVZSdkBaseManager::isPreiOS7Environment() const { return rvz_isBeforeIOS7(); }

std::string RVZSdkBaseManager::getDevicePlatform() const { return platform::hardwareModel(); }

std::string RVZSdkBaseManager::executableUUID() const { return rvz_executableBuildId(); }

bool RVZSdkBaseManager::addStringValueToKeychain(const OptString& value, const OptString& key) const {
    if (!value || !key) return false;
    return RVZKeychainUtils::storeUsername(key, value, rvz_keychainServiceName(), true, nullptr);
}

bool RVZSdkBaseManager::addStringValueToKeychainForThisDeviceOnly(const OptString& value, const OptString& key) const {
    if (!value || !key) return false;
    return RVZKeychainUtils::storeUsername(key, value, rvz_keychainServiceName(), true,
                                           platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, nullptr);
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
    bool ok = end && *end == '\0' && text.size() == 20;
    if (ok) return static_cast<double>(timegm(&tm));
    RVZ_LOG_WARNING("WARNING: Invalid date '%s' string: %s", text.c_str(), "the text is not of the form yyyy-MM-ddTHH:mm:ssZ");
    return std::nullopt;
}

}  // namespace sdk
