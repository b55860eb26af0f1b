// The library's helper functions: environment, escaping, identifiers, versions, time stamps,
// localised texts, the anonymous installation id and the device facts.
#include <sys/stat.h>

#include <set>
#include <thread>

#include "platform/foundation/paths.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/device.h"
#include "sdk_test_support.h"

namespace sdktest {
namespace {

using namespace sdk;

// Checks the library's helper functions by putting files, property-list values and overrides in
// place, calling the helper and comparing its answer with a literal. The bundle tests work on the
// folder `bundle_`, whose contents decide the environment, the names and the texts. The tests that
// override the Foundation version, the executable path or the time zone undo that at their end,
// since a later test in the same process would otherwise see it. The anonymous id reaches the
// keychain separately from the call that returns it, so those tests wait for
// `rvz_waitForAnonymousIdWrites()` before they look there, and `rvz_resetForTesting()` stands for
// a new process start.
class HelperTest : public SdkTest {};

// The rows fix an order of precedence. A provisioning profile outranks a receipt: a sandbox
// receipt alone gives StoreSandbox, but with a profile beside it the result is Other. Below iOS 7
// the sandbox receipt no longer counts and the answer falls back to AppStore, while a profile
// still gives Other.
TEST_F(HelperTest, TheEnvironmentComesFromTheBundlesFiles) {
    struct Case {
        const char* what;
        // Whether the bundle gets an embedded.mobileprovision. Its content is a bare `<plist/>`,
        // so the result rests on the file being there.
        bool profile;
        const char* receipt;  // file under StoreKit/, or null
        double foundation;    // 0: the platform's own value
        long expected;
    } cases[] = {
        {"nothing", false, nullptr, 0, RVZDistributionEnvironmentAppStore},
        {"production receipt", false, "receipt", 0, RVZDistributionEnvironmentAppStore},
        {"sandbox receipt", false, "sandboxReceipt", 0, RVZDistributionEnvironmentStoreSandbox},
        {"profile only", true, nullptr, 0, RVZDistributionEnvironmentOther},
        {"profile and sandbox receipt", true, "sandboxReceipt", 0, RVZDistributionEnvironmentOther},
        {"sandbox receipt before iOS 7", false, "sandboxReceipt", 993.0, RVZDistributionEnvironmentAppStore},
        {"profile before iOS 7", true, nullptr, 993.0, RVZDistributionEnvironmentOther},
    };
    for (const auto& c : cases) {
        // Rows share one bundle folder, so leftovers have to go first. Without this, the profile
        // of "profile and sandbox receipt" would still lie there in the next row and turn its
        // expected AppStore into Other.
        fs::remove_all(bundle_ / "StoreKit");
        fs::remove(bundle_ / "embedded.mobileprovision");
        if (c.profile) addResource("embedded.mobileprovision", "<plist/>");
        if (c.receipt) addResource(std::string("StoreKit/") + c.receipt, "r");
        // Comes after the files are in place and before the detection, so that the main bundle is
        // taken up afresh and not as it was for the previous row.
        platform::Bundle::resetMainForTesting();
        // A row with 0 passes nullopt, which also lifts the 993.0 a former row may have set.
        platform::setFoundationVersionNumberForTesting(c.foundation ? std::optional<double>(c.foundation)
                                                                    : std::nullopt);
        EXPECT_EQ(rvz_detectAppEnvironment(), c.expected) << c.what;
    }
    // With the override lifted, the platform's own version has to count as neither before iOS 7
    // nor before iOS 8.
    platform::setFoundationVersionNumberForTesting(std::nullopt);
    EXPECT_FALSE(rvz_isBeforeIOS7());
    EXPECT_FALSE(rvz_isBeforeIOS8());
    // The two values close in on the limit for iOS 8: 1047.25 is still before it, 1048.0 is not.
    platform::setFoundationVersionNumberForTesting(1047.25);
    EXPECT_TRUE(rvz_isBeforeIOS8());
    platform::setFoundationVersionNumberForTesting(1048.0);
    EXPECT_FALSE(rvz_isBeforeIOS8());
    platform::setFoundationVersionNumberForTesting(std::nullopt);
}

// The answer comes from the text of the path: nothing exists under /x, yet the .appex folder in it
// is enough. URL session support is checked in both states because it has to be the opposite of
// being in an extension.
TEST_F(HelperTest, AnExtensionIsKnownByItsExecutablePath) {
    EXPECT_FALSE(rvz_isInAppExtension());
    EXPECT_TRUE(RVZSdkHelper::isURLSessionSupported());
    rvz_setExecutablePathForTesting(fs::path("/x/Dudir.app/PlugIns/Widget.appex/Widget"));
    EXPECT_TRUE(rvz_isInAppExtension());
    EXPECT_FALSE(RVZSdkHelper::isURLSessionSupported());
    // Lifts the override, or later tests would run as if inside an extension.
    rvz_setExecutablePathForTesting(std::nullopt);
}

// Escaping goes byte by byte with upper-case hex digits, so the two UTF-8 bytes of an accented e
// become %C3%A9. Letters, digits and -._~ pass through, which leaves a 32-digit identifier as it
// is.
TEST_F(HelperTest, PercentEscaping) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" ", "%20"},
        {"/", "%2F"},
        {"!*'();:@&=+$,?%#[]{}", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%25%23%5B%5D%7B%7D"},
        {"\xc3\xa9", "%C3%A9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"3f8a1c7e2b9d40e6a5c1f7d2b8e4a093", "3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"},
        // Never legal in a URL as they are: escaped as well.
        {"\"<>\\^`|", "%22%3C%3E%5C%5E%60%7C"},
        {std::string("a\nb\x7f", 4), "a%0Ab%7F"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rvz_percentEscapedString(c.in), c.out) << c.in;
    // A given identifier is escaped; without one the bundle identifier takes its place, and its
    // dots need no escaping.
    EXPECT_EQ(rvz_encodedAppIdentifier(std::string("a b")), "a%20b");
    EXPECT_EQ(rvz_encodedAppIdentifier(std::nullopt), "org.example.tuner");
}

// White space at both ends is dropped first, and what is left must be exactly 32 characters: 31 or
// 33 give no result. The dashes then go in after characters 8, 12, 16 and 20. An absent and an
// empty identifier both give nullopt.
TEST_F(HelperTest, IdentifierAsGuid) {
    const std::string id = "3f8a1c7e2b9d40e6a5c1f7d2b8e4a093";
    struct Case {
        OptString in;
        OptString out;
    } cases[] = {
        {id, "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093"},
        {" " + id, "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093"},
        {"\t" + id + "  ", "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093"},
        {id.substr(1), std::nullopt},
        {id + "0", std::nullopt},
        {std::string(32, 'z'), "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"},  // no hex check
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rvz_appIdentifierAsGuid(c.in), c.out) << c.in.value_or("(none)");
}

TEST_F(HelperTest, VersionComparison) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1.2", "1.10", -1}, {"1.0", "1.0.0", -1}, {"10", "9", 1},         {"2.1", "2.1", 0},
        {"2.0b3", "2.0", 1}, {"2.0", "2.0b3", -1}, {"2.0b3", "2.0b4", -1}, {"2.1b1", "2.0", 1},
        {"1.01", "1.1", 0},  {"", "1", -1},        {"3.0.1", "3.0", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rvz_compareVersionStrings(c.a, c.b), c.result) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, so a sort built on this comparison gets a
        // consistent order; 0 stays 0.
        EXPECT_EQ(rvz_compareVersionStrings(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

// Milliseconds are cut, not rounded: .9999 gives .999, where rounding would move on to the next
// second. The .123 case guards the other side. The nearest double to 1714564800.123 lies about a
// ten-millionth of a second below it, so cutting the bare fraction at three digits would give
// .122.
TEST_F(HelperTest, UtcTimeStampsAreUtcWithMilliseconds) {
    const char* zones[] = {"UTC", "America/Los_Angeles", "Asia/Kolkata"};
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ. The zones lie on both sides of UTC, and Kolkata
        // is off by a half hour too, so a slip into local time shows in the hours or the minutes.
        tzset();
        EXPECT_EQ(rvz_formatUtcTimestamp(0), "1970-01-01T00:00:00.000Z") << zone;
        EXPECT_EQ(rvz_formatUtcTimestamp(1714564800.123), "2024-05-01T12:00:00.123Z") << zone;
        EXPECT_EQ(rvz_formatUtcTimestamp(951782400.9999), "2000-02-29T00:00:00.999Z") << zone;
    }
    // TZ is removed before the threads start, because changing the environment while other threads
    // may read it is a data race.
    unsetenv("TZ");
    tzset();
    std::vector<std::thread> threads;
    // Mismatches are counted across eight threads, hence the atomic.
    std::atomic<int> wrong{0};
    // Thread t formats midnight of day t, so each thread expects a different text: t = 3 gives
    // 259200 seconds and 1970-01-04. A buffer shared between calls, such as the static result of
    // gmtime, would show up as another thread's date. With t up to 7 the day stays a single digit,
    // which the "0" in front relies on.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                if (rvz_formatUtcTimestamp(86400.0 * t) !=
                    "1970-01-0" + std::to_string(1 + t) + "T00:00:00.000Z")
                    ++wrong;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Sources for the display name are added from weakest to strongest, and each has to win over those
// before it: the caller's fallback, CFBundleName, CFBundleDisplayName, then the localised
// InfoPlist.strings. Another order of these steps would not show which source has precedence.
TEST_F(HelperTest, BundleFacts) {
    EXPECT_EQ(rvz_appVersionAndBuild(), "2.1 (57)");
    EXPECT_EQ(rvz_mainBundleIdentifier(), "org.example.tuner");
    EXPECT_EQ(rvz_keychainServiceName(), "org.example.tuner.DodaruVAR");
    EXPECT_EQ(rvz_bundleDisplayName("Fallback"), "Fallback");
    setInfo("CFBundleName", platform::Value("Name"));
    EXPECT_EQ(rvz_bundleDisplayName("Fallback"), "Name");
    setInfo("CFBundleDisplayName", platform::Value("Display"));
    EXPECT_EQ(rvz_bundleDisplayName("Fallback"), "Display");
    addResource("en.lproj/InfoPlist.strings", "\"CFBundleDisplayName\" = \"Localised\";\n");
    EXPECT_EQ(rvz_bundleDisplayName("Fallback"), "Localised");

    // An empty value takes the short version away; the build number then stands alone, without the
    // parentheses of "2.1 (57)".
    setInfo("CFBundleShortVersionString", platform::Value());
    EXPECT_EQ(rvz_appVersionAndBuild(), "57");
    EXPECT_EQ(rvz_sdkVersionTag(), "ios:4.1.4");
}

// "Both" is in the two tables with different texts, so its result shows which one is asked first.
// A key found in neither comes back as itself, and no key gives an empty text.
TEST_F(HelperTest, LocalisedLibraryTextsLookInTheAppThenTheLibraryTable) {
    addResource("DodaruVARResources.bundle/en.lproj/DodaruVAR.strings",
                "\"CrashDataFoundTitle\" = \"%@ Unexpectedly Quit\";\n\"Both\" = \"library\";\n");
    platform::setLocalizationTableForTesting(std::map<std::string, std::string>{{"Both", "application"}});
    EXPECT_EQ(rvz_localizedSDKString(std::string("Both")), "application");
    EXPECT_EQ(rvz_localizedSDKString(std::string("CrashDataFoundTitle")), "%@ Unexpectedly Quit");
    EXPECT_EQ(rvz_localizedSDKString(std::string("Nowhere")), "Nowhere");
    EXPECT_EQ(rvz_localizedSDKString(std::nullopt), "");
    // The lookups above have already used this bundle, so the library's state is reset after the
    // folder is gone. The title key then has no table left that knows it and comes back unchanged.
    fs::remove_all(bundle_ / "DodaruVARResources.bundle");
    rvz_resetForTesting();
    EXPECT_FALSE(rvz_sdkResourceBundle());
    EXPECT_EQ(rvz_localizedSDKString(std::string("CrashDataFoundTitle")), "CrashDataFoundTitle");
}

TEST_F(HelperTest, TheAnonymousIdIsKeptAndMirroredInTheKeychain) {
    std::string first = rvz_anonymousInstallId(false);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(rvz_anonymousInstallId(false), first);
    // The keychain is written apart from the call that returned the id; reading it without this
    // wait could come too early.
    rvz_waitForAnonymousIdWrites();
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("appAnonID"), rvz_keychainServiceName()),
              first);
    // Read from the store itself, because `getPasswordForUsername` hands back the password without
    // the accessibility class.
    platform::KeychainItem item;
    ASSERT_EQ(RVZKeychainUtils::keychain().copyMatching(
                  platform::KeychainQuery{rvz_keychainServiceName(), std::string("appAnonID"), std::nullopt},
                  &item),
              0);
    // On iOS an item of this class does not move to another device with a backup, so a restored
    // copy of the app does not take the id along.
    EXPECT_EQ(item.accessible, platform::kSecAttrAccessibleAlwaysThisDeviceOnly);

    // Passing true asks for a new id. It has to replace both the one that plain calls return and
    // the one in the keychain.
    std::string fresh = rvz_anonymousInstallId(true);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(rvz_anonymousInstallId(false), fresh);
    rvz_waitForAnonymousIdWrites();
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("appAnonID"), rvz_keychainServiceName()),
              fresh);

    // A new process start reads the stored id back.
    rvz_resetForTesting();
    // The id held by the process is gone after the reset, so getting the same one again shows that
    // it came from the store.
    EXPECT_EQ(rvz_anonymousInstallId(false), fresh);
}

TEST_F(HelperTest, ARegeneratedIdIsNeverReplacedByTheOlderStoredOne) {
    // Stored before the id is first asked for, as an earlier run would have left it. The text is
    // unlike a generated id, which has 36 characters.
    ASSERT_TRUE(RVZKeychainUtils::storeUsername(std::string("appAnonID"), std::string("OLD-ID"),
                                                rvz_keychainServiceName(), true));
    // First call of the process regenerates (a store build without install tracking)...
    std::string fresh = rvz_anonymousInstallId(true);
    // ...and the next plain call must not bring the old stored id back.
    EXPECT_EQ(rvz_anonymousInstallId(false), fresh);
    // Once the writes are done the stored id must be the new one as well, or the next process
    // start would bring "OLD-ID" back.
    rvz_waitForAnonymousIdWrites();
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("appAnonID"), rvz_keychainServiceName()),
              fresh);
}

// All eight calls compete to be the first, when no id exists yet. Creating it must happen once:
// with two creators the set would hold two ids, and the keychain might keep one that some caller
// never saw.
TEST_F(HelperTest, ConcurrentCallersSeeOneId) {
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // The vector has its full size beforehand and each thread writes its own element, so no lock
    // is needed.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { ids[i] = rvz_anonymousInstallId(false); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    rvz_waitForAnonymousIdWrites();
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername(std::string("appAnonID"), rvz_keychainServiceName()),
              ids[0]);
}

// Asking for the cache folder also creates it, directly below the platform's caches folder.
TEST_F(HelperTest, CacheFolderAndDeviceFacts) {
    fs::path dir = rvz_sdkCacheDirectory();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(dir.parent_path(), platform::cachesDir());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    EXPECT_FALSE(rvz_hardwareModel().empty());
    EXPECT_FALSE(rvz_isDebuggerAttached());
    {
        // The braces end the phone's override before the tablet's begins.
        ui::ScopedDevice phone(*ui::DeviceConfig::preset("iphone"));
        EXPECT_EQ(rvz_deviceFormFactor(), "Phone");
        EXPECT_EQ(rvz_screenResolutionString(), "640x1136");
    }
    {
        ui::ScopedDevice pad(*ui::DeviceConfig::preset("ipad"));
        EXPECT_EQ(rvz_deviceFormFactor(), "Tablet");
        EXPECT_EQ(rvz_screenResolutionString(), "768x1024");
    }
    auto os = rvz_osVersionAndBuild();
    ASSERT_TRUE(os);
    // `rfind` with position 0 tests for a prefix. The build number after the parenthesis depends
    // on the machine and is left out of the comparison.
    EXPECT_EQ(os->rfind(platform::systemVersion() + " (", 0), 0u);
    EXPECT_EQ(rvz_newUUIDString().size(), 36u);
}

TEST_F(HelperTest, BackupExclusionIsClearedUnlessTheAppSaysOtherwise) {
    fs::path dir = testsupport::tempDir() / "support";
    fs::create_directories(dir);
    // A file system without extended attributes cannot hold the mark, so the test is skipped there
    // instead of failing.
    if (!rvz_setExcludedFromBackup(dir, true))
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoExtendedAttributes);
    rvz_clearBackupExclusion(dir);
    EXPECT_EQ(rvz_isExcludedFromBackup(dir), false);
    rvz_setExcludedFromBackup(dir, true);
    // With this default set, the same call that cleared the mark above has to leave it in place.
    platform::UserDefaults::standard().setBool("kRVZExcludeApplicationSupportFromBackup", true);
    rvz_clearBackupExclusion(dir);
    EXPECT_EQ(rvz_isExcludedFromBackup(dir), true);
    rvz_clearBackupExclusion(std::nullopt);  // nothing to do, nothing breaks
}

}  // namespace
}  // namespace sdktest
