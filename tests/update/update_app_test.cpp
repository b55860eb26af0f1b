// The built application as a build outside the store (a provisioning profile in its bundle) with
// the service address pointing at the test HTTP service: the feed request goes out after start
// with the full query, a feed listing a newer build puts the update alert on screen, and feeds of
// megabytes, met at two starts, leave every preference in place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/foundation/user_defaults.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/support/app_run.h"

namespace {

namespace fs = std::filesystem;
using testhttp::Reply;

class UpdateAppTest : public testsupport::AppRunTest {
  protected:
    // The built bundle with a provisioning profile: its files linked, the executable copied (the
    // bundle is found from the executable's own path).
    fs::path outsideStoreBundle() {
        fs::path source = app_.parent_path();
        fs::path bundle = dir_ / "Dudir.app";
        fs::create_directories(bundle);
        for (const auto& e : fs::directory_iterator(source)) {
            if (e.path().filename() == "Dudir" || e.path().filename() == "embedded.mobileprovision") continue;
            fs::create_symlink(e.path(), bundle / e.path().filename());
        }
        fs::copy_file(app_, bundle / "Dudir");
        testsupport::writeFile(bundle / "embedded.mobileprovision", "a provisioning profile");
        return bundle / "Dudir";
    }
    // A start that gets the feed (asked for 1.5 s after it) and handles the answer, however long
    // the transfer takes, then ends.
    int start(const fs::path& app, const fs::path& home, const std::string& serviceURL) {
        if (tone_.empty()) tone_ = recording("a4", {"4 sine 440 vol 0.5"});
        const std::string cmd = "cd '" + dir_.string() + "' && env -u DUDIR_BUNDLE DUDIR_HOME='" +
                                home.string() + "' DUDIR_SERVICE_URL='" + serviceURL + "' '" + app.string() +
                                "' --headless --device iphone --input '" + tone_.string() +
                                "' --script 'wait 2; wait-network; wait 1' >>'" + log_.string() + "' 2>&1";
        return testsupport::runCommand(cmd);
    }
    fs::path tone_;
};

TEST_F(UpdateAppTest, FeedRequestAfterStartAndUpdateAlert) {
    testhttp::TestHttpService service;
    const std::string feedPath = "/api/2/apps/3f8a1c7e2b9d40e6a5c1f7d2b8e4a093";
    service.script(feedPath, Reply::withStatus(200, R"({"company":"Dudir","versions":[
        {"title":"Dudir","version":"2","shortversion":"1.1.0","timestamp":1710497430,"id":7,"notes":"<p>Better</p>"},
        {"title":"Dudir","version":"1","shortversion":"1.0.0","timestamp":1700000000,"id":6}]})"));
    const fs::path app = outsideStoreBundle();
    const fs::path home = dir_ / "home";
    const fs::path shot = dir_ / "update-alert.png";
    const fs::path tone = recording("a4", {"6 sine 440 vol 0.5"});
    const auto start = std::chrono::steady_clock::now();
    const std::string cmd = "cd '" + dir_.string() + "' && env -u DUDIR_BUNDLE DUDIR_HOME='" + home.string() +
                            "' DUDIR_SERVICE_URL='" + service.baseURL() +
                            "' DUDIR_STORE_LOOKUP_URL=http://127.0.0.1:9 '" + app.string() +
                            "' --headless --device iphone --input '" + tone.string() +
                            "' --run 5 --snapshot '" + shot.string() + "' >>'" + log_.string() + "' 2>&1";
    ASSERT_EQ(testsupport::runCommand(cmd), 0) << testsupport::readFile(log_);
    ASSERT_EQ(service.requestCount(), 1u) << testsupport::readFile(log_);
    const testhttp::RecordedRequest r = service.requests()[0];
    // The update manager starts 0.5 s after the library and checks 1 s after its own start.
    EXPECT_GE(r.arrival - start, std::chrono::milliseconds(1400));
    EXPECT_EQ(r.path, feedPath);
    EXPECT_EQ(r.query.rfind("format=json&extended=true&sdk=DodaruVAR&sdk_version=4.1.4&uuid=", 0), 0u)
        << r.query;
    for (const char* key : {"&app_version=1&", "&os=iOS&",
                            "&os_version=", "&device=", "&lang=", "&first_start_at=", "&usage_time=0"})
        EXPECT_NE(r.query.find(key), std::string::npos) << key << " in " << r.query;
    EXPECT_EQ(r.header("User-Agent"), "Sdk/iOS");
    ASSERT_TRUE(fs::exists(shot));
    // Kept in the build tree for a look.
    fs::copy_file(shot, testsupport::binaryDir() / "update-alert.png", fs::copy_options::overwrite_existing);
    // The alert's texts went to the window: the log of the snapshot run shows no "Alert:" fallback.
    EXPECT_EQ(testsupport::readFile(log_).find("Alert: Update available"), std::string::npos);
    // A build outside the store counts its usage from the first start.
    EXPECT_TRUE(fs::exists(home / "Library/Caches/org.dudir.DodaruVAR/RVZUpdateManager.plist"));
    const std::size_t at = r.query.find("&uuid=");
    ASSERT_NE(at, std::string::npos);
    const std::string uuid = r.query.substr(at + 6, r.query.find('&', at + 1) - at - 6);
    EXPECT_EQ(uuid.size(), 32u) << uuid;
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos) << uuid;
}

// The update screen as a person opens it: the check's answer brings the alert, whose "Show" opens
// the screen. Release notes that try to restyle the page (every text at 900 px, the picture cap
// undone) leave the rows as they are: the newest row keeps a reader's height on every device.
TEST_F(UpdateAppTest, TheUpdateScreenFromTheAlertKeepsItsRowsWhateverTheNotesStyle) {
    const fs::path app = outsideStoreBundle();
    const std::string notes =
        "<style>*{font-size:900px !important} b{color:red} img{max-height:none !important}</style>"
        "<p>Tuning is <b>steadier</b> on low strings.</p><ul><li>Calibration from 380 to 480 Hz</li>"
        "<li>Fewer octave jumps</li></ul><img src='x.png' width='10' height='1000000'>";
    testhttp::TestHttpService service;
    service.setDefaultReply(Reply::withStatus(
        200,
        R"({"company":"Dudir","versions":[{"title":"Dudir","version":"2","shortversion":"1.1.0",)"
        R"("timestamp":1710497430,"id":7,"appsize":15728640,"notes":")" +
            notes +
            R"("},{"title":"Dudir","version":"1","shortversion":"1.0.0","timestamp":1700000000,"id":6}]})"));
    const fs::path tone = recording("a4", {"4 sine 440 vol 0.5"});
    for (const char* device : {"ipad", "iphone", "iphone35"}) {
        SCOPED_TRACE(device);
        const fs::path home = dir_ / (std::string("home-") + device);
        const std::string shot = std::string("update-screen-") + device + ".png";
        const std::string cmd = "cd '" + dir_.string() + "' && env -u DUDIR_BUNDLE DUDIR_HOME='" +
                                home.string() + "' DUDIR_SERVICE_URL='" + service.baseURL() + "' '" +
                                app.string() + "' --headless --device " + device + " --input '" +
                                tone.string() +
                                "' --script 'wait 2; wait-network; alert-button 1; wait 1; snapshot " + shot +
                                "; dump screen.json' >>'" + log_.string() + "' 2>&1";
        ASSERT_EQ(testsupport::runCommand(cmd), 0) << testsupport::readFile(log_);
        const Value tree = dump("screen.json");
        const Value* page = view(tree["views"], "webView");
        ASSERT_NE(page, nullptr) << "the update screen shows a row";
        EXPECT_GT((*page)["contentHeight"].asDouble(), 100);
        EXPECT_LT((*page)["contentHeight"].asDouble(), 700) << "no text at 900 px, no picture a million high";
        // Kept in the build tree for a look.
        fs::copy_file(dir_ / shot,
                      testsupport::binaryDir() / ("update-screen-app-" + std::string(device) + ".png"),
                      fs::copy_options::overwrite_existing);
    }
}

// A feed of megabytes of release notes used to be cached whole in the preferences: past the size
// their reader takes, the next start kept the file aside and began anew, so the rating prompt's
// counts, the installation date and the crash reports' status were gone. Met at two starts, such
// a feed now leaves a preferences file within bounds that holds all of them.
TEST_F(UpdateAppTest, FeedsOfMegabytesKeepEveryPreferenceOverTwoStarts) {
    const fs::path app = outsideStoreBundle();
    // Each version's notes its own (a property list keeps a text repeated word for word once).
    auto feedOf = [](int versions, std::size_t noteBytes) {
        std::string body = R"({"company":"Dudir","versions":[)";
        for (int i = 0; i < versions; ++i) {
            const std::string version = std::to_string(100 - i);
            std::string note = "<h3>Version " + version + "</h3>";
            while (note.size() < noteBytes) note += "<p>The <b>Stage</b> screen reads low strings sooner.</p>";
            note.resize(noteBytes);
            body += (i ? "," : "") + std::string(R"({"title":"Dudir","version":")") + version +
                    R"(","shortversion":"1.0","timestamp":1710497430,"id":)" + version + R"(,"notes":")" + note +
                    "\"}";
        }
        return body + "]}";
    };
    struct Case {
        const char* what;
        std::string feed;
    } cases[] = {
        {"3.4 MB: 50 versions with 68 KB of notes", feedOf(50, 68000)},
        {"31 MB: 40 versions with 775 KB of notes", feedOf(40, 775000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::TestHttpService service;
        service.setDefaultReply(Reply::withStatus(200, c.feed));
        const fs::path home = dir_ / ("home-" + std::to_string(c.feed.size()));
        const fs::path prefs = home / "Library/Preferences/org.dudir.Dudir.plist";
        ASSERT_EQ(start(app, home, service.baseURL()), 0) << testsupport::readFile(log_);
        ASSERT_TRUE(fs::exists(prefs)) << testsupport::readFile(log_);
        platform::UserDefaults first(prefs);
        ASSERT_EQ(start(app, home, service.baseURL()), 0) << testsupport::readFile(log_);
        EXPECT_EQ(service.requestCount(), 2u) << "each start got the whole feed";
        EXPECT_LE(fs::file_size(prefs), platform::kUserDefaultsMaxFileBytes);
        for (const auto& e : fs::directory_iterator(prefs.parent_path()))
            EXPECT_EQ(e.path(), prefs) << "nothing kept aside";
        platform::UserDefaults second(prefs);
        EXPECT_EQ(second.integerForKey("RatePromptUseCount"), first.integerForKey("RatePromptUseCount") + 1);
        EXPECT_GT(first.integerForKey("RatePromptUseCount"), 0);
        for (const char* kept : {"RatePromptFirstUsed", "RVZUpdateDateOfVersionInstallation",
                                 "RVZUpdateUsageTimeForUUID", "RVZCrashManagerStatus"}) {
            EXPECT_TRUE(second.hasStoredValue(kept)) << kept;
            EXPECT_EQ(second.objectForKey(kept), first.objectForKey(kept)) << kept;
        }
        EXPECT_EQ(second.integerForKey("RVZCrashManagerStatus"), 2);
        EXPECT_TRUE(second.hasStoredValue("RVZUpdateArrayOfLastCheck")) << "the list is cached, bounded";
    }
}

}  // namespace
