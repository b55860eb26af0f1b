/*
 * Lets a test play several starts of the application against one simulated world. SetUp puts the
 * environment, bundle, language and main loop into a known state, and makePrompt builds a prompt
 * wired to the recorders, the movable clock and the local service. A test sets clock_, service_ or
 * the plist, calls launch() or tap(), and then reads the recorders. Alerts, links, notifications
 * and log lines pile up over all the launches of one test, while the prompt and its defaults
 * object are replaced at each one.
 */
#pragma once
// Shared fixture of the rating prompt's tests: a bundle of our own (Info.plist of "Dudir" 1.0,
// org.dudir.Dudir) named by $DUDIR_BUNDLE, a fresh main loop bound to the test thread, a wall clock
// the test moves, an alert presenter and a link opener that record what they are given, the
// prompt's notifications recorded, every log line captured, and the local HTTP service standing in
// for the store lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "settings/rate_prompt.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/support/test_support.h"

namespace rptest {

namespace fs = std::filesystem;

constexpr double kDay = 86400.0;
constexpr double kT0 = 1.8e9;  // some moment in 2027

class RecordingPresenter : public RatePromptAlertPresenter {
  public:
    // The alert and its completion are kept even when canShow is false, so a test can see that an
    // alert was tried although the caller was told it did not show.
    bool present(const RatePromptAlert& alert, Completion completion) override {
        alerts.push_back(alert);
        completions.push_back(std::move(completion));
        return canShow;
    }
    // The user taps button `index` of the newest alert.
    void tap(int index) {
        ASSERT_FALSE(completions.empty());
        // Taken out of the list before it is called: a completion that raises another alert pushes
        // onto the same vector, and popping afterwards would drop the new entry. The alerts list
        // is not shortened, so after a tap it is longer than completions.
        auto c = completions.back();
        completions.pop_back();
        c(index);
    }
    bool canShow = true;
    std::vector<RatePromptAlert> alerts;
    std::vector<Completion> completions;
};

class RecordingOpener : public RatePromptLinkOpener {
  public:
    bool open(const std::string& url) override {
        urls.push_back(url);
        return succeeds;
    }
    bool succeeds = true;
    std::vector<std::string> urls;
};

// The arguments are pasted in without JSON escaping, so a quote or backslash in them would break
// the body.
inline std::string storeAnswer(const std::string& bundleId, const std::string& version, long trackId,
                               long genre = 6002) {
    return "{\"resultCount\":1,\"results\":[{\"trackId\":" + std::to_string(trackId) + ",\"bundleId\":\"" +
           bundleId + "\",\"version\":\"" + version + "\",\"primaryGenreId\":" + std::to_string(genre) +
           ",\"trackName\":\"Dudir\"}]}";
}

inline testhttp::Reply jsonReply(const std::string& body, int status = 200) {
    testhttp::Reply r = testhttp::Reply::withStatus(status, body);
    r.headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
    return r;
}

class RatePromptTest : public testing::Test {
  protected:
    void SetUp() override {
        bundle_ = testsupport::tempDir() / "Dudir.app";
        fs::create_directories(bundle_);
        info_ = platform::ValueMap{{"CFBundleIdentifier", platform::Value("org.dudir.Dudir")},
                                   {"CFBundleDisplayName", platform::Value("Dudir")},
                                   {"CFBundleName", platform::Value("DudirBundle")},
                                   {"CFBundleVersion", platform::Value("7")},
                                   {"CFBundleShortVersionString", platform::Value("1.0")}};
        writeInfo();
        // Read before the next line overwrites it; an empty optional means the variable was unset,
        // and TearDown then unsets it again.
        if (const char* b = std::getenv("DUDIR_BUNDLE")) savedBundle_ = b;
        setenv("DUDIR_BUNDLE", bundle_.c_str(), 1);
        unsetenv("DUDIR_STORE_LOOKUP_URL");
        platform::Bundle::resetMainForTesting();
        platform::setLocalizationTableForTesting(std::map<std::string, std::string>{});
        platform::setPreferredLanguageForTesting(std::string("en"));
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().bindToCurrentThread();
        capture_ = std::make_unique<platform::LogCapture>();
        presenter_ = std::make_shared<RecordingPresenter>();
        opener_ = std::make_shared<RecordingOpener>();
        clock_ = kT0;
        // Version 1.0 equals the plist's CFBundleShortVersionString, so by default the store
        // offers nothing newer; a test of updates sets another reply.
        service_.setDefaultReply(jsonReply(storeAnswer("org.dudir.Dudir", "1.0", 987654321)));
        auto& center = platform::NotificationCenter::defaultCenter();
        for (const char* name :
             {kRatePromptCouldNotConnectToAppStore, kRatePromptDidDetectAppUpdate, kRatePromptDidPromptForRating,
              kRatePromptUserDidAttemptToRateApp, kRatePromptUserDidDeclineToRateApp,
              kRatePromptUserDidRequestReminderToRateApp, kRatePromptDidOpenAppStore}) {
            // The observers capture the fixture and are in place before any prompt exists, so
            // notifications from its start are recorded too.
            tokens_.push_back(center.addObserver(name, [this](const platform::Notification& n) {
                notifications_.push_back(n);
            }));
        }
    }

    void TearDown() override {
        // The center is shared by the whole process and would otherwise go on calling into a
        // destroyed fixture.
        for (auto t : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(t);
        prompt_.reset();
        platform::MainLoop::main().resetForTesting();
        capture_.reset();
        platform::setLocalizationTableForTesting(std::nullopt);
        platform::setPreferredLanguageForTesting(std::nullopt);
        if (savedBundle_)
            setenv("DUDIR_BUNDLE", savedBundle_->c_str(), 1);
        else
            unsetenv("DUDIR_BUNDLE");
        platform::Bundle::resetMainForTesting();
    }

    void writeInfo() { ASSERT_TRUE(platform::plistWrite(bundle_ / "Info.plist", platform::Value(info_))); }
    // A null value removes the key. The main bundle is reset after the write so that its next use
    // reads the new plist.
    void setInfo(const std::string& key, const platform::Value& value) {
        if (value.isNull())
            info_.erase(key);
        else
            info_[key] = value;
        writeInfo();
        platform::Bundle::resetMainForTesting();
    }

    // The user defaults file every "run of the application" reads from disk afresh.
    fs::path defaultsFile() const { return testsupport::home() / "defaults.plist"; }

    // A new object as the start-up makes it (a fresh process: the defaults are read from disk).
    std::shared_ptr<RatePrompt> makePrompt() {
        // Environment holds a bare pointer to the defaults, so the old prompt goes before they are
        // replaced. A test that kept its own shared_ptr must release it before calling this again.
        prompt_.reset();
        defaults_ = std::make_unique<platform::UserDefaults>(defaultsFile());
        RatePrompt::Environment env;
        env.defaults = defaults_.get();
        // Read at each call, so moving clock_ also moves time for a prompt that already exists.
        env.now = [this] { return clock_; };
        env.alerts = presenter_;
        env.opener = opener_;
        env.localeIdentifier = "en_US";
        env.systemVersion = "6.1.0-18-amd64";
        // Set stateSource_ before makePrompt; a later change does not reach the existing prompt.
        if (stateSource_) env.applicationState = stateSource_;
        prompt_ = RatePrompt::create(env);
        prompt_->setPreviewMode(false);
        prompt_->setUsesUntilPrompt(10);
        prompt_->setDaysUntilPrompt(7.0f);
        prompt_->setRemindPeriod(3.0f);
        prompt_->setVerboseLogging(true);
        prompt_->setStoreLookupURL(service_.baseURL());
        prompt_->setLookupTimeoutSeconds(10);
        return prompt_;
    }

    // Lets every posted block and every lookup's outcome run.
    void settle() {
        auto& loop = platform::MainLoop::main();
        // Runs blocks already posted, which may start lookups; without this turn the count below
        // could be zero before any had begun.
        loop.runOnce(0);
        // The 20 seconds outlast the 10 second lookup timeout, so a lookup that times out can
        // still finish here. A test may have dropped prompt_, which ends the wait at once.
        ASSERT_TRUE(loop.runUntil([&] { return !prompt_ || prompt_->pendingLookups() == 0; },
                                  platform::secondsToNanos(20)));
        // Outcomes may post further blocks, so the loop turns until nothing is left to run.
        while (loop.runOnce(0)) {
        }
    }

    // One start of the application at the current clock time.
    std::shared_ptr<RatePrompt> launch() {
        makePrompt();
        settle();
        return prompt_;
    }

    void tap(int index) {
        presenter_->tap(index);
        settle();
    }

    std::size_t notified(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& x : notifications_) n += x.name == name;
        return n;
    }

    // Valid only after makePrompt, and the reference dies at the next one.
    platform::UserDefaults& defaults() { return *defaults_; }
    bool logged(const std::string& fragment) const { return capture_->contains(fragment); }

    fs::path bundle_;
    std::optional<std::string> savedBundle_;
    platform::ValueMap info_;
    std::unique_ptr<platform::LogCapture> capture_;
    std::shared_ptr<RecordingPresenter> presenter_;
    std::shared_ptr<RecordingOpener> opener_;
    RatePromptApplicationStateSource stateSource_;
    double clock_ = kT0;
    testhttp::TestHttpService service_;
    // Declared before prompt_ and so destroyed after it, as the prompt points into it.
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<RatePrompt> prompt_;
    std::vector<platform::NotificationCenter::Token> tokens_;
    std::vector<platform::Notification> notifications_;
};

}  // namespace rptest
