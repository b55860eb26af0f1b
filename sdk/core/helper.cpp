/*
 * Answers questions about the running application, its bundle and its device, formats and compares
 * the strings built from them, and keeps the anonymous installation id. Most answers are read
 * afresh on each call; the few costly or lasting ones sit in one process-wide store behind a
 * single mutex. The installation id is taken from memory first, then from the keychain, and is
 * created when both lack it, with writes passed to a serial queue. Code that holds the mutex must
 * not call a helper that takes it as well.
 */
#include "sdk/core/helper.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/uuid.h"
#include "platform/system/system_info.h"
#include "platform/ui/device.h"
#include "sdk/core/keychain_utils.h"
#include "sdk/core/logger.h"

namespace fs = std::filesystem;

namespace sdk {

namespace {

constexpr const char* kCacheFolderName = "org.dudir.DodaruVAR";
constexpr const char* kBackupAttribute = "user.dudir.excluded-from-backup";
constexpr const char* kAnonIdAccount = "appAnonID";

// An empty optional means the value has not been worked out or set yet. The mutex guards all the
// other fields and is not recursive.
struct OnceValues {
    std::mutex mutex;
    std::optional<bool> inExtension;
    std::optional<bool> debugger;
    std::optional<fs::path> executableOverride;
    std::optional<std::string> anonId;
    std::map<fs::path, std::map<std::string, std::string>> tables;
};

OnceValues& once() {
    static OnceValues v;
    return v;
}

std::shared_ptr<platform::DispatchQueue> anonIdQueue() {
    // One serial queue, so the last id kept is also the last one written.
    static std::shared_ptr<platform::DispatchQueue> q =
        platform::DispatchQueue::serial("org.dudir.DodaruVAR.anonid");
    return q;
}

// A missing key and a value that is not text both become an empty string here; optionalInfoString
// keeps the absence visible for callers that need a fallback.
std::string infoString(const char* key) {
    const platform::Value& v = platform::Bundle::main().infoDictionary()[key];
    return v.isText() ? v.text() : std::string();
}

OptString optionalInfoString(const char* key) {
    const platform::Value& v = platform::Bundle::main().infoDictionary()[key];
    if (v.isText()) return v.text();
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> loadStrings(const fs::path& file) {
    auto text = platform::readWholeFile(file);
    if (!text) return std::nullopt;
    return platform::parseStringsFile(*text);
}

// The localised Info.plist value (<lang>.lproj/InfoPlist.strings, then en.lproj).
OptString localizedInfoString(const std::string& key) {
    fs::path root = platform::Bundle::main().bundlePath();
    // A table that exists but lacks the key does not end the search; the English table is still
    // tried.
    for (const std::string& lang : {platform::preferredLanguage(), std::string("en")}) {
        if (auto table = loadStrings(root / (lang + ".lproj") / "InfoPlist.strings")) {
            auto it = table->find(key);
            if (it != table->end()) return it->second;
        }
    }
    return std::nullopt;
}

// NSNumericSearch: runs of digits compare as numbers, other characters one by one.
int numericCompare(const std::string& a, const std::string& b) {
    // Example: "1.10" against "1.9" matches up to the dot, then compares the runs "10" and "9" as
    // numbers and answers 1, where a plain text comparison would put "1.10" first.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned char ca = a[i], cb = b[j];
        if (std::isdigit(ca) && std::isdigit(cb)) {
            std::size_t si = i, sj = j;
            while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) ++i;
            while (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) ++j;
            std::string na = a.substr(si, i - si), nb = b.substr(sj, j - sj);
            // Leading zeros are dropped so that "02" equals "2". A run of zeros alone becomes
            // empty: find_first_not_of gives npos, which min turns into the whole length.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros the longer run is the larger number, and equal lengths compare
            // correctly as text. No conversion to an integer takes place, so long runs cannot
            // overflow.
            if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
            int c = na.compare(nb);
            if (c != 0) return c < 0 ? -1 : 1;
            continue;
        }
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // When one string is a prefix of the other, the shorter sorts first: "1.2" comes before
    // "1.2.0".
    bool aDone = i >= a.size(), bDone = j >= b.size();
    if (aDone && bDone) return 0;
    return aDone ? -1 : 1;
}

// Turns "4.1b2" into "4.1". Bytes from 0x80 up, which form the non-ASCII characters of UTF-8,
// count as letters too; text without a letter comes back whole.
std::string cutAtFirstLetter(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (std::isalpha(c) || c >= 0x80) return s.substr(0, i);
    }
    return s;
}

bool isWhite(char c) {
    return c == ' ' || c == '\t';
}

// The test override wins over the bundle's path. This takes the mutex, so callers must have
// released it.
fs::path executablePath() {
    {
        std::lock_guard<std::mutex> lock(once().mutex);
        if (once().executableOverride) return *once().executableOverride;
    }
    return platform::Bundle::main().executablePath();
}

void storeAnonIdLater() {
    // The id is read when the job runs, not when it is queued, so a job that was waiting during a
    // regeneration writes the newest id. The mutex is released before the keychain call, which
    // keeps readers of the id from waiting for it.
    anonIdQueue()->async([] {
        std::string id;
        {
            std::lock_guard<std::mutex> lock(once().mutex);
            if (!once().anonId) return;
            id = *once().anonId;
        }
        RVZKeychainUtils::storeUsername(std::string(kAnonIdAccount), id, rvz_keychainServiceName(), true,
                                        platform::kSecAttrAccessibleAlwaysThisDeviceOnly, nullptr);
    });
}

}  // namespace

long rvz_detectAppEnvironment() {
    // The order decides: an embedded profile outranks any receipt, and on the oldest systems the
    // receipt's name is not consulted at all.
    if (rvz_hasProvisioningProfile()) return RVZDistributionEnvironmentOther;
    if (std::floor(platform::foundationVersionNumber()) <= 993.0) return RVZDistributionEnvironmentAppStore;
    if (rvz_hasSandboxReceipt()) return RVZDistributionEnvironmentStoreSandbox;
    return RVZDistributionEnvironmentAppStore;
}

bool rvz_hasProvisioningProfile() {
    return platform::Bundle::main().pathForResource("embedded", "mobileprovision").has_value();
}

fs::path rvz_appStoreReceiptPath() {
    fs::path dir = platform::Bundle::main().bundlePath() / "StoreKit";
    std::error_code ec;
    // A file system error counts as absence. The fallback path is returned without a check that it
    // exists, so the name "sandboxReceipt" proves a file was found, and rvz_hasSandboxReceipt
    // relies on that.
    if (fs::exists(dir / "sandboxReceipt", ec)) return dir / "sandboxReceipt";
    return dir / "receipt";
}

bool rvz_hasSandboxReceipt() {
    return rvz_appStoreReceiptPath().filename() == "sandboxReceipt";
}

bool rvz_isInAppExtension() {
    {
        std::lock_guard<std::mutex> lock(once().mutex);
        if (once().inExtension) return *once().inExtension;
    }
    // Worked out with the mutex released, because executablePath takes it. Two threads may both
    // get here; the check below keeps the first value stored, so all callers get the same answer.
    bool value = executablePath().string().find(".appex/") != std::string::npos;
    std::lock_guard<std::mutex> lock(once().mutex);
    if (!once().inExtension) once().inExtension = value;
    return *once().inExtension;
}

bool rvz_isDebuggerAttached() {
    {
        std::lock_guard<std::mutex> lock(once().mutex);
        if (once().debugger) return *once().debugger;
    }
    std::optional<bool> attached = platform::debuggerAttached();
    if (!attached) {
        RVZ_LOG_ERROR("[DodaruVAR] ERROR: Checking for a running debugger via sysctl() failed.");
    }
    std::lock_guard<std::mutex> lock(once().mutex);
    // A failed check is stored as false, so later calls neither repeat it nor log again.
    if (!once().debugger) once().debugger = attached.value_or(false);
    return *once().debugger;
}

bool rvz_isBeforeIOS7() {
    return std::floor(platform::foundationVersionNumber()) <= 993.0;
}
bool rvz_isBeforeIOS8() {
    // The version is floored before the comparison, so 1047.9 becomes 1047 and passes, while
    // 1048.0 does not.
    return std::floor(platform::foundationVersionNumber()) <= 1047.25;
}

fs::path rvz_sdkCacheDirectory() {
    // Follows the per-user root (tests give every case its own).
    // Made through no link: a link in its place (or in place of Caches) is left as it is, and the
    // folder is absent for this run (what is kept there is neither read nor written).
    fs::path dir = platform::cachesDir() / kCacheFolderName;
    // The result of the creation is not passed on: the path is returned even when the folder could
    // not be made, so it is no proof that the folder exists.
    platform::ensureDirectory(dir, 0755);
    return dir;
}

OptString rvz_mainBundleIdentifier() {
    return optionalInfoString("CFBundleIdentifier");
}

// Keychain items are looked up under this name. A change to its form, or to the bundle identifier,
// leaves the stored installation id unfound and leads to a new one.
std::string rvz_keychainServiceName() {
    return platform::Bundle::main().bundleIdentifier() + "." + kRVZSdkName;
}

int rvz_compareVersionStrings(const std::string& a, const std::string& b) {
    int r = numericCompare(cutAtFirstLetter(a), cutAtFirstLetter(b));
    if (r == 0) r = numericCompare(a, b);
    return r;
}

// The mark is set on the folder itself, reached through no link inside the data folder.
bool rvz_setExcludedFromBackup(const fs::path& path, bool excluded) {
    const char value = excluded ? '1' : '0';
    const platform::Folder folder = platform::Folder::open(path);
    // Flags of 0 create the attribute or replace an existing one. A folder that cannot be opened
    // gives false.
    return folder && ::fsetxattr(folder.fd(), kBackupAttribute, &value, 1, 0) == 0;
}

// Has three answers: true or false for a known state, and nothing when the folder cannot be opened
// or the attribute cannot be read as one byte. A longer attribute does not fit the buffer, so the
// read fails with ERANGE and also gives nothing.
std::optional<bool> rvz_isExcludedFromBackup(const fs::path& path) {
    char value = 0;
    const platform::Folder folder = platform::Folder::open(path);
    if (!folder) return std::nullopt;
    ssize_t n = ::fgetxattr(folder.fd(), kBackupAttribute, &value, 1);
    if (n == 1) return value == '1';
    if (n < 0 && errno == ENODATA) return false;  // never marked: included
    return std::nullopt;
}

void rvz_clearBackupExclusion(const std::optional<fs::path>& directory) {
    if (!directory ||
        platform::UserDefaults::standard().boolForKey("kRVZExcludeApplicationSupportFromBackup"))
        return;
    // A folder without a mark reads as false, which is still a known state, so it gets an explicit
    // '0'. A folder whose state cannot be read is left alone.
    if (rvz_isExcludedFromBackup(*directory).has_value()) rvz_setExcludedFromBackup(*directory, false);
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives
// "a%20b%2F%C3%A9". The percent sign is escaped as well, so text that is already escaped is
// escaped again: "%20" becomes "%2520".
std::string rvz_percentEscapedString(const std::string& text) {
    // The reserved characters and the space, plus those that are never legal in a URL unescaped.
    static const char* kEscaped = "!*'();:@&=+$,/?%#[] {}\"<>\\^`|";
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool escape = c >= 0x80 || c < 0x20 || c == 0x7f || std::strchr(kEscaped, c) != nullptr;
        if (c == 0) escape = true;
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string rvz_encodedAppIdentifier(const OptString& identifier) {
    // The bundle identifier stands in only for an absent identifier; one that is present but empty
    // stays empty.
    if (identifier) return rvz_percentEscapedString(*identifier);
    return rvz_percentEscapedString(rvz_mainBundleIdentifier().value_or(""));
}

// Trims spaces and tabs, then splits 32 characters into groups of 8, 4, 4, 4 and 12:
// "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef". Only the
// length is tested, so a form that already has its dashes, with 36 characters, gives nothing.
OptString rvz_appIdentifierAsGuid(const OptString& identifier) {
    if (!identifier) return std::nullopt;
    const std::string& s = *identifier;
    std::size_t b = 0, e = s.size();
    while (b < e && isWhite(s[b])) ++b;
    while (e > b && isWhite(s[e - 1])) --e;
    std::string t = s.substr(b, e - b);
    if (t.size() != 32) return std::nullopt;
    return t.substr(0, 8) + "-" + t.substr(8, 4) + "-" + t.substr(12, 4) + "-" + t.substr(16, 4) + "-" +
           t.substr(20);
}

std::string rvz_bundleDisplayName(const std::string& fallback) {
    // A display name in either form beats CFBundleName, and for each key the localised value beats
    // the plain one.
    if (auto v = localizedInfoString("CFBundleDisplayName")) return *v;
    if (auto v = optionalInfoString("CFBundleDisplayName")) return *v;
    if (auto v = localizedInfoString("CFBundleName")) return *v;
    if (auto v = optionalInfoString("CFBundleName")) return *v;
    return fallback;
}

std::string rvz_newUUIDString() {
    return platform::newUUIDString();
}

std::string rvz_anonymousInstallId(bool regenerate) {
    std::unique_lock<std::mutex> lock(once().mutex);
    if (regenerate) {
        once().anonId = rvz_newUUIDString();
        // Copied while the mutex is held, since another thread may replace the kept id as soon as
        // it is released.
        std::string id = *once().anonId;
        lock.unlock();
        storeAnonIdLater();
        return id;
    }
    // Only the first need reads the keychain: an id kept in this process (possibly a regenerated
    // one whose write is still pending) is never replaced by an older stored one.
    if (once().anonId) return *once().anonId;
    // The mutex is released during the keychain read, so another thread may settle on an id
    // meanwhile. The check after locking again lets that id win, which keeps one id for the whole
    // process.
    lock.unlock();
    OptString stored =
        RVZKeychainUtils::getPasswordForUsername(std::string(kAnonIdAccount), rvz_keychainServiceName());
    lock.lock();
    if (once().anonId) return *once().anonId;
    // An empty stored password counts as none. A usable one is kept as it is and not written back.
    if (stored && !stored->empty()) {
        once().anonId = stored;
        return *stored;
    }
    once().anonId = rvz_newUUIDString();
    std::string id = *once().anonId;
    lock.unlock();
    storeAnonIdLater();
    return id;
}

void rvz_waitForAnonymousIdWrites() {
    anonIdQueue()->drain();
}

std::string rvz_formatUtcTimestamp(double secondsSince1970) {
    // Whole milliseconds since 1970, as the platform's date formatter counts them.
    long long allMs = static_cast<long long>(std::floor(secondsSince1970 * 1000.0));
    // Rounds down for times before 1970 too, so the milliseconds stay between 0 and 999. For -0.5
    // seconds allMs is -500, whole is -(1499 / 1000) = -1 and ms is 500, which prints as
    // 1969-12-31T23:59:59.500Z.
    long long whole = allMs >= 0 ? allMs / 1000 : -((-allMs + 999) / 1000);
    long long ms = allMs - whole * 1000;
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string rvz_hardwareModel() {
    return platform::hardwareModel();
}

std::string rvz_deviceFormFactor() {
    switch (static_cast<int>(ui::currentDevice().idiom)) {
        case 0:
            return "Phone";
        case 1:
            return "Tablet";
        default:
            return "Unknown";
    }
}

OptString rvz_osVersionAndBuild() {
    OptString build = platform::systemBuild();
    if (!build) return std::nullopt;
    return platform::systemVersion() + " (" + *build + ")";
}

std::string rvz_systemName() {
    return platform::systemName();
}
std::string rvz_localeIdentifier() {
    return platform::localeIdentifier();
}
std::string rvz_preferredLanguage() {
    return platform::preferredLanguage();
}

std::string rvz_screenResolutionString() {
    const ui::DeviceConfig& d = ui::currentDevice();
    char buf[64];
    // The landscape height comes first, which gives portrait order: a scale of 2 and a landscape
    // size of 568 by 320 print as "640x1136". Fractions of a pixel are cut off.
    std::snprintf(buf, sizeof buf, "%dx%d", static_cast<int>(d.scale * d.landscapeSize.height),
                  static_cast<int>(d.scale * d.landscapeSize.width));
    return buf;
}

std::string rvz_sdkVersionTag() {
    return std::string("ios:") + kRVZSdkVersion;
}

std::string rvz_appVersionAndBuild() {
    OptString shortVersion = optionalInfoString("CFBundleShortVersionString");
    std::string build = infoString("CFBundleVersion");
    // A short version "2.1" with build "57" gives "2.1 (57)". Without a short version the build
    // stands alone, and it may be empty.
    if (shortVersion) return *shortVersion + " (" + build + ")";
    return build;
}

std::optional<fs::path> rvz_sdkResourceBundle() {
    fs::path p = platform::Bundle::main().bundlePath() / "DodaruVARResources.bundle";
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
    return std::nullopt;
}

std::string rvz_localizedSDKString(const OptString& key) {
    if (!key) return "";
    std::string app = platform::localized(*key);
    // Getting the key back is read as "no translation", so an application entry whose text equals
    // its key also falls through to the library's table.
    if (app != *key) return app;
    auto res = rvz_sdkResourceBundle();
    if (!res) return *key;
    for (const std::string& lang : {platform::preferredLanguage(), std::string("en")}) {
        fs::path file = *res / (lang + ".lproj") / "DodaruVAR.strings";
        std::lock_guard<std::mutex> lock(once().mutex);
        auto it = once().tables.find(file);
        if (it == once().tables.end()) {
            auto table = loadStrings(file);
            // A file that cannot be read is kept as an empty table, so it is not tried again on
            // each lookup. Holding the mutex across the load means each file is loaded once.
            it = once().tables.emplace(file, table.value_or(std::map<std::string, std::string>{})).first;
        }
        auto hit = it->second.find(*key);
        if (hit != it->second.end()) return hit->second;
    }
    return *key;
}

bool RVZSdkHelper::isURLSessionSupported() {
    return !rvz_isInAppExtension();
}

bool RVZSdkHelper::isPhotoAccessPossible() {
    // Up to this version the usage text is not needed; above it, a missing or empty text means no
    // access.
    if (std::floor(platform::foundationVersionNumber()) <= 1299.0) return true;
    return !infoString("NSPhotoLibraryUsageDescription").empty();
}

void rvz_resetForTesting() {
    // Drained before the mutex is taken, because the queued jobs need it: waiting with it held
    // would deadlock. It also lets pending writes finish while their id is still there. The
    // executable override outlives the reset.
    anonIdQueue()->drain();
    std::lock_guard<std::mutex> lock(once().mutex);
    once().inExtension.reset();
    once().debugger.reset();
    once().anonId.reset();
    once().tables.clear();
}

void rvz_setExecutablePathForTesting(std::optional<fs::path> path) {
    std::lock_guard<std::mutex> lock(once().mutex);
    once().executableOverride = std::move(path);
    // The extension flag is derived from the path, so it must be worked out again after a change.
    once().inExtension.reset();
}

}  // namespace sdk
