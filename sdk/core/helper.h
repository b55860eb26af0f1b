#pragma once
// Helper functions of the library: how the build is distributed, where its files and keychain
// items live, the anonymous installation id, identifier forms, escaping, version comparison,
// time stamps, device and application facts, and the library's localised texts.
#include <filesystem>
#include <optional>
#include <string>

namespace sdk {

using OptString = std::optional<std::string>;

inline constexpr const char* kRVZSdkVersion = "4.1.4";
inline constexpr const char* kRVZSdkBuild = "99";
inline constexpr const char* kRVZSdkName = "DodaruVAR";

enum RVZDistributionEnvironment : long {
    RVZDistributionEnvironmentAppStore = 0,
    RVZDistributionEnvironmentStoreSandbox = 1,
    RVZDistributionEnvironmentOther = 99,
};

// Environment.
long rvz_detectAppEnvironment();
bool rvz_hasProvisioningProfile();  // the bundle has "embedded.mobileprovision"
bool rvz_hasSandboxReceipt();       // the store receipt is named "sandboxReceipt"
// Where the store receipt of this build lies: <bundle>/StoreKit/sandboxReceipt when that exists,
// else <bundle>/StoreKit/receipt.
std::filesystem::path rvz_appStoreReceiptPath();
bool rvz_isInAppExtension();    // the executable's path contains ".appex/"
bool rvz_isDebuggerAttached();  // logs an error and answers false when it cannot be told
bool rvz_isBeforeIOS7();
bool rvz_isBeforeIOS8();

// Folders and names.
std::filesystem::path rvz_sdkCacheDirectory();  // created (0755) when missing
OptString rvz_mainBundleIdentifier();
std::string rvz_keychainServiceName();  // "<bundle id>.DodaruVAR"

// -1 ascending (a before b), 0 same, 1 descending.
int rvz_compareVersionStrings(const std::string& a, const std::string& b);

// Backup exclusion of a folder (kept as an extended attribute on this platform).
void rvz_clearBackupExclusion(const std::optional<std::filesystem::path>& directory);
bool rvz_setExcludedFromBackup(const std::filesystem::path& path, bool excluded);
std::optional<bool> rvz_isExcludedFromBackup(const std::filesystem::path& path);

// Identifiers and texts.
std::string rvz_percentEscapedString(const std::string& text);
std::string rvz_encodedAppIdentifier(const OptString& identifier);
OptString rvz_appIdentifierAsGuid(const OptString& identifier);
std::string rvz_bundleDisplayName(const std::string& fallback);
std::string rvz_newUUIDString();
// The anonymous installation id, kept for the process and mirrored in the keychain (account
// "appAnonID"). With `regenerate` a fresh id replaces the kept and the stored one.
std::string rvz_anonymousInstallId(bool regenerate);
// Waits until the keychain writes of the anonymous id queued so far are done.
void rvz_waitForAnonymousIdWrites();

// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.
std::string rvz_formatUtcTimestamp(double secondsSince1970);

// Device, system and application facts.
std::string rvz_hardwareModel();
std::string rvz_deviceFormFactor();
OptString rvz_osVersionAndBuild();
std::string rvz_systemName();
std::string rvz_localeIdentifier();
std::string rvz_preferredLanguage();
std::string rvz_screenResolutionString();
std::string rvz_sdkVersionTag();
std::string rvz_appVersionAndBuild();

// The library's resource bundle "DodaruVARResources.bundle" in the main bundle, when present.
std::optional<std::filesystem::path> rvz_sdkResourceBundle();
// The application's own translation first, then the library's table "DodaruVAR", then the key.
std::string rvz_localizedSDKString(const OptString& key);

class RVZSdkHelper {
  public:
    static bool isURLSessionSupported();
    static bool isPhotoAccessPossible();
};

// Tests: forget every value computed once (extension and debugger flags, the anonymous id, the
// resource tables), and pretend the executable lies at `path`.
void rvz_resetForTesting();
void rvz_setExecutablePathForTesting(std::optional<std::filesystem::path> path);

}  // namespace sdk
