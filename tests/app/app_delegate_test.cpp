// The application's delegate run in-process by the Application, headless: the launch sequence in its
// order with its real effects (library started, crash reports sent automatically, the user-defaults
// default, the rating prompt's settings, the window and the first screen), the first screen each
// saved mode picks, the database closed in the background and reopened in the foreground once each,
// and a rating prompt that reaches its alert on the window after eight days and ten uses, whose
// "Rate It Now" opens the store's page through https.
#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "dudir/data_model.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "screens/mode_view_controller.h"
#include "sdk/core/sdk_manager.h"
#include "sdk/crash/crash_manager.h"
#include "settings/rate_prompt.h"
#include "sqdb/sq_database.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

// The real delegate with every step written down before it is done.
class WatchedDelegate : public AppDelegate {
  public:
    std::vector<std::string> steps;
    int closes = 0, opens = 0;
    // When set, the rating prompt used in place of the process's one.
    std::shared_ptr<RatePrompt> prompt;
    // What had happened already when the window was made.
    unsigned crashStatusBeforeWindow = 0;
    bool verboseBeforeWindow = true;
    bool madeFirstLaunchChooser = false;

  protected:
    std::shared_ptr<RatePrompt> ratePrompt() override { return prompt ? prompt : AppDelegate::ratePrompt(); }
    void configureRatePrompt(RatePrompt& p) override {
        steps.push_back("configureRatePrompt");
        AppDelegate::configureRatePrompt(p);
    }
    void configureLibrary(const std::string& identifier) override {
        steps.push_back("configureLibrary " + identifier);
        AppDelegate::configureLibrary(identifier);
    }
    void startLibrary() override {
        steps.push_back("startLibrary");
        AppDelegate::startLibrary();
    }
    void setCrashManagerStatus(unsigned status) override {
        steps.push_back("setCrashManagerStatus " + std::to_string(status));
        AppDelegate::setCrashManagerStatus(status);
    }
    void registerUserDefaults() override {
        steps.push_back("registerUserDefaults");
        AppDelegate::registerUserDefaults();
    }
    void setRatePromptVerboseLogging(bool verbose) override {
        steps.push_back(std::string("setRatePromptVerboseLogging ") + (verbose ? "YES" : "NO"));
        AppDelegate::setRatePromptVerboseLogging(verbose);
    }
    std::unique_ptr<ui::Window> makeWindow() override {
        steps.push_back("makeWindow");
        if (const auto& crash = sdk::ROVOvudarIverido::sharedSdkManager().crashManager())
            crashStatusBeforeWindow = crash->crashManagerStatus();
        verboseBeforeWindow = ratePrompt()->verboseLogging();
        return AppDelegate::makeWindow();
    }
    bool makeTuningCore() override {
        steps.push_back("makeTuningCore");
        return AppDelegate::makeTuningCore();
    }
    UserChoices userChoices() override {
        steps.push_back("userChoices");
        return AppDelegate::userChoices();
    }
    std::shared_ptr<ui::ViewController> makeFirstScreen(std::int64_t mode) override {
        steps.push_back("makeFirstScreen " + std::to_string(mode));
        auto screen = AppDelegate::makeFirstScreen(mode);
        // The chooser learns it is the first launch's at its making (and forgets once it appears).
        auto chooser = std::dynamic_pointer_cast<ModeViewController>(screen);
        madeFirstLaunchChooser = chooser && chooser->isFirstLaunch();
        return screen;
    }
    void setIdleTimerDisabled(app::Application& application, bool disabled) override {
        steps.push_back(std::string("setIdleTimerDisabled ") + (disabled ? "YES" : "NO"));
        AppDelegate::setIdleTimerDisabled(application, disabled);
    }
    void makeKeyAndVisible() override {
        steps.push_back("makeKeyAndVisible");
        AppDelegate::makeKeyAndVisible();
    }
    void closeDatabase() override {
        ++closes;
        AppDelegate::closeDatabase();
    }
    void openDatabase() override {
        ++opens;
        AppDelegate::openDatabase();
    }
};

class AppDelegateTest : public testing::Test {
  protected:
    // One home for every test of the program: the data model and the tuning core are made once per
    // process and keep the database of the home they found.
    static void SetUpTestSuite() {
        std::string templ = (fs::temp_directory_path() / "dudir-delegate-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        home() = templ;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!std::getenv("DUDIR_KEEP_HOME")) fs::remove_all(home(), ec);
    }
    static fs::path& home() {
        static fs::path h;
        return h;
    }
    void SetUp() override {
        if (!fs::exists(testsupport::bundleDir() / "shader.o")) DUDIR_MISSING() << "no built catalogue";
        setenv("DUDIR_HOME", home().c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    void TearDown() override {
        app_.reset();
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
    }
    WatchedDelegate& launch(std::shared_ptr<RatePrompt> prompt = nullptr) {
        if (app_) {
            app_.reset();
            platform::MainLoop::main().resetForTesting();
        }
        app::Options o;
        o.headless = true;
        o.script = "wait 0";
        app_ = std::make_unique<app::Application>(o);
        auto d = std::make_unique<WatchedDelegate>();
        d->prompt = std::move(prompt);
        WatchedDelegate& ref = *d;
        EXPECT_TRUE(app_->launch(std::move(d))) << app_->error();
        return ref;
    }
    void script(const std::string& text) {
        auto commands = app::parseScript(text, nullptr);
        ASSERT_TRUE(commands) << text;
        ASSERT_TRUE(app_->runScript(*commands)) << app_->error();
    }
    std::string rootClass() const {
        ui::Window* w = app_->keyWindow();
        return w && w->rootViewController() ? w->rootViewController()->className() : "<none>";
    }
    std::unique_ptr<app::Application> app_;
};

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrderAndDoesTheRealWork) {
    auto& defaults = platform::UserDefaults::standard();
    WatchedDelegate& d = launch();
    const std::vector<std::string> expected = {
        "configureRatePrompt",
        "configureLibrary 3f8a1c7e2b9d40e6a5c1f7d2b8e4a093",
        "startLibrary",
        "setCrashManagerStatus 2",
        "registerUserDefaults",
        "setRatePromptVerboseLogging NO",
        "makeWindow",
        "makeTuningCore",
        "userChoices",
        "makeFirstScreen -1",
        "setIdleTimerDisabled YES",
        "makeKeyAndVisible",
    };
    EXPECT_EQ(d.steps, expected);
    // What was done before the window came, and what the launch left behind.
    EXPECT_EQ(d.crashStatusBeforeWindow, 2u);
    EXPECT_FALSE(d.verboseBeforeWindow);

    auto& library = sdk::ROVOvudarIverido::sharedSdkManager();
    EXPECT_TRUE(library.validAppIdentifier());
    EXPECT_TRUE(library.startManagerIsInvoked());
    ASSERT_NE(library.crashManager(), nullptr);
    EXPECT_TRUE(library.crashManager()->isStarted());
    EXPECT_EQ(library.crashManager()->crashManagerStatus(), 2u);
    EXPECT_EQ(defaults.integerForKey(sdk::kRVZCrashManagerStatus), 2);
    EXPECT_EQ(defaults.stringForKey("userStartViewController").value_or(""), "firstLaunchViewController");

    auto prompt = RatePrompt::sharedInstance();
    EXPECT_FALSE(prompt->previewMode());
    EXPECT_EQ(prompt->usesUntilPrompt(), 10u);
    EXPECT_EQ(prompt->daysUntilPrompt(), 7.0f);
    EXPECT_EQ(prompt->remindPeriod(), 3.0f);
    EXPECT_FALSE(prompt->verboseLogging());

    EXPECT_TRUE(app_->isIdleTimerDisabled());
    ASSERT_NE(d.window(), nullptr);
    EXPECT_EQ(app_->keyWindow(), d.window());
    EXPECT_EQ(d.window()->rootViewController(), d.viewController());
    EXPECT_EQ(rootClass(), "ModeViewController");
    EXPECT_TRUE(d.madeFirstLaunchChooser);
    // The one application delegate and the process-wide instance are different objects.
    EXPECT_NE(static_cast<AppDelegate*>(&d), &AppDelegate::shared());
    EXPECT_EQ(&AppDelegate::shared(), &AppDelegate::shared());
}

TEST_F(AppDelegateTest, TheSavedModePicksTheFirstScreen) {
    struct Case {
        std::int64_t mode;
        const char* screen;
    } cases[] = {
        {-1, "ModeViewController"},     {1, "AdvancedModeViewController"}, {2, "StageModeViewController"},
        {3, "EasyModeViewController"},  {4, "StageModeViewController"},    {0, "StageModeViewController"},
        {7, "StageModeViewController"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        DataModel::shared().updateUserChoicesWithDudirMode(c.mode);
        ASSERT_EQ(DataModel::shared().getUserChoices().dudirMode, c.mode);
        WatchedDelegate& d = launch();
        EXPECT_EQ(rootClass(), c.screen);
        EXPECT_EQ(d.viewController(), app_->keyWindow()->rootViewController());
        EXPECT_EQ(d.madeFirstLaunchChooser, c.mode == -1);
        // The screen is on the window and runs: a little time passes without trouble.
        script("wait 0.6");
    }
}

TEST_F(AppDelegateTest, BackgroundClosesAndForegroundReopensTheDatabaseOnceEach) {
    WatchedDelegate& d = launch();
    DataModel::shared().updateUserChoicesWithDudirMode(3);
    ASSERT_NE(DataModel::shared().database()->sqliteHandle(), nullptr);

    // Minimised twice is one trip to the background.
    script("background; background");
    EXPECT_EQ(d.closes, 1);
    EXPECT_EQ(d.opens, 0);
    EXPECT_EQ(DataModel::shared().database()->sqliteHandle(), nullptr);

    script("foreground; foreground");
    EXPECT_EQ(d.closes, 1);
    EXPECT_EQ(d.opens, 1);
    ASSERT_NE(DataModel::shared().database()->sqliteHandle(), nullptr);
    // The reopened database still answers with what was saved before.
    EXPECT_EQ(DataModel::shared().getUserChoices().dudirMode, 3);

    // Resigning and becoming active alone touch nothing.
    platform::NotificationCenter::defaultCenter().post(platform::kWillResignActiveNotification);
    platform::NotificationCenter::defaultCenter().post(platform::kDidBecomeActiveNotification);
    EXPECT_EQ(d.closes, 1);
    EXPECT_EQ(d.opens, 1);
}

// ---- the rating prompt from launch to its alert ----

class RecordingOpener : public RatePromptLinkOpener {
  public:
    bool open(const std::string& url) override {
        urls.push_back(url);
        return true;
    }
    std::vector<std::string> urls;
};

TEST_F(AppDelegateTest, EightDaysAndTenUsesBringTheRatingAlertAndRateItNowOpensTheStorePage) {
    const platform::Bundle& bundle = platform::Bundle::main();
    const std::string version = bundle.shortVersion().empty() ? bundle.version() : bundle.shortVersion();
    testhttp::TestHttpService store;
    store.setDefaultReply(testhttp::Reply::withStatus(
        200, "{\"resultCount\":1,\"results\":[{\"trackId\":987654321,\"bundleId\":\"" +
                 bundle.bundleIdentifier() + "\",\"version\":\"" + version +
                 "\",\"primaryGenreId\":6002}]}"));

    // The prompt's own clock and counters; everything else is the application's.
    const double t0 = 1.8e9;
    double clock = t0;
    platform::UserDefaults counters(testsupport::tempDir() / "prompt.plist");
    auto opener = std::make_shared<RecordingOpener>();
    RatePromptEnvironment env;
    env.defaults = &counters;
    env.now = [&clock] { return clock; };
    env.opener = opener;
    env.systemVersion = "6.1";
    env.localeIdentifier = "en_US";
    auto prompt = RatePrompt::create(env);
    prompt->setStoreLookupURL(store.baseURL());
    std::vector<std::string> seen;
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        kRatePromptDidOpenAppStore, [&](const platform::Notification& n) { seen.push_back(n.name); });

    launch(prompt);
    EXPECT_EQ(prompt->daysUntilPrompt(), 7.0f);
    auto settle = [&] {
        auto& loop = platform::MainLoop::main();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        loop.runOnce(0);
        while (prompt->pendingLookups() > 0 && std::chrono::steady_clock::now() < until) {
            loop.runOnce(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        while (loop.runOnce(0)) {
        }
        ASSERT_EQ(prompt->pendingLookups(), 0);
    };
    settle();
    EXPECT_EQ(prompt->usesCount(), 1u);

    // A use a day, in and out of the background: nine uses by the eighth day, and no alert.
    for (int day = 1; day <= 8; ++day) {
        clock = t0 + day * 86400.0;
        script("background; wait 1; foreground");
        settle();
        ASSERT_EQ(app_->keyWindow()->currentAlert(), nullptr) << "day " << day;
    }
    EXPECT_EQ(prompt->usesCount(), 9u);

    // The tenth use on the eighth day: the store knows this version, the alert shows on the window.
    clock = t0 + 8.5 * 86400.0;
    script("background; wait 1; foreground");
    settle();
    EXPECT_EQ(prompt->usesCount(), 10u);
    ui::AlertView* alert = app_->keyWindow()->currentAlert();
    ASSERT_NE(alert, nullptr);
    const std::string name = prompt->applicationName();
    EXPECT_EQ(alert->title(), "Rate " + name);
    EXPECT_NE(alert->message().find("If you enjoy using " + name + ", would you mind"), std::string::npos);
    EXPECT_EQ(alert->buttonTitles(),
              (std::vector<std::string>{"Rate It Now", "No, Thanks", "Remind Me Later"}));
    EXPECT_EQ(alert->cancelButtonIndex(), 1);  // "No, Thanks" is the cancel button, drawn bold
    // Kept with the home folder when DUDIR_KEEP_HOME is set, to be looked at.
    const fs::path shot = home() / "rating-alert.png";
    script("snapshot " + shot.string());
    EXPECT_GT(fs::file_size(shot), 1000u);
    // Every lookup asked the local service about this application.
    ASSERT_GE(store.requestCount(), 10u);
    EXPECT_NE(store.requests().front().target.find("/US/lookup?bundleId=" + bundle.bundleIdentifier()),
              std::string::npos);

    script("alert-button 0");
    settle();
    EXPECT_EQ(app_->keyWindow()->currentAlert(), nullptr);
    ASSERT_EQ(opener->urls.size(), 1u);
    EXPECT_EQ(
        opener->urls[0],
        "https://itunes.apple.com/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&"
        "id=987654321&pageNumber=0&sortOrdering=2&mt=8");
    EXPECT_EQ(counters.stringForKey(kRatePromptRatedVersionKey).value_or(""), version);
    EXPECT_EQ(seen, (std::vector<std::string>{kRatePromptDidOpenAppStore}));
    platform::NotificationCenter::defaultCenter().removeObserver(observer);

    // Rated: the next use asks no more.
    clock = t0 + 20 * 86400.0;
    script("background; wait 1; foreground");
    settle();
    EXPECT_EQ(app_->keyWindow()->currentAlert(), nullptr);
    // The prompt's clock and counters live in this test: the application goes first.
    app_.reset();
}

}  // namespace
