#include "app/app_delegate.h"

#include <cstdio>

#include "dudir/data_model.h"
#include "dudir/dudir.h"
#include "dudir/dudir_app.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "screens/tuner_screens.h"
#include "sdk/core/sdk_manager.h"
#include "sdk/crash/crash_manager.h"
#include "sdk/telemetry/metrics_manager.h"
#include "sdk/update/register.h"
#include "sdk/update/update_services.h"
#include "settings/information_screens.h"
#include "settings/rate_prompt.h"
#include "settings/settings_screens.h"

namespace {

// The rating prompt's alert on the key window's alert queue, its buttons at the indexes the prompt
// gives them.
class WindowAlertPresenter final : public RatePromptAlertPresenter {
  public:
    bool present(const RatePromptAlert& alert, Completion completion) override {
        if (!ui::Window::keyWindow()) return false;
        auto view = ui::AlertView::make(alert.title, alert.message);
        for (const auto& title : alert.buttonTitles) view->addButton(title);
        view->setCancelButtonIndex(alert.cancelButtonIndex);
        view->didDismissWithButtonIndex = [completion](ui::AlertView&, int index) { completion(index); };
        view->show();
        return true;
    }
};

}  // namespace

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate() {
    if (pacer_) platform::MainLoop::main().removeBeforeAdvanceHook(pacer_);
}

AppDelegate& AppDelegate::shared() {
    static AppDelegate* instance = new AppDelegate();  // lives for the whole process
    return *instance;
}

// ---- before launch ----

std::string AppDelegate::cannotStart() {
    try {
        DataModel::applicationHiddenDocumentsDirectory();
    } catch (const DataModelException& e) {
        refuseStart(e);
    }
    return launchFailure_;
}

bool AppDelegate::refuseStart(const DataModelException& e) {
    std::fprintf(stderr, "Dudir: %s\n", e.what());
    launchFailure_ = DataModel::startFailureMessage(e);
    return false;
}

void AppDelegate::classInitialize() {
    configureRatePrompt(*ratePrompt());
}

std::shared_ptr<RatePrompt> AppDelegate::ratePrompt() {
    return RatePrompt::sharedInstance();
}

void AppDelegate::configureRatePrompt(RatePrompt& prompt) {
    prompt.setPreviewMode(false);
    prompt.setUsesUntilPrompt(10);
    prompt.setDaysUntilPrompt(7.0f);
    prompt.setRemindPeriod(3.0f);
    // Its alert appears on the window once there is one.
    prompt.setAlertPresenter(std::make_shared<WindowAlertPresenter>());
}

// ---- the launch ----

bool AppDelegate::didFinishLaunching(app::Application& application) {
    configureLibrary(kApplicationIdentifier);
    startLibrary();
    setCrashManagerStatus(kCrashManagerStatusAutoSend);
    registerUserDefaults();
    setRatePromptVerboseLogging(false);
    window_ = makeWindow();
    if (!makeTuningCore()) return false;
    UserChoices choices = userChoices();
    viewController_ = makeFirstScreen(choices.dudirMode);
    setIdleTimerDisabled(application, true);
    window_->setRootViewController(viewController_);
    makeKeyAndVisible();
    return true;
}

void AppDelegate::configureLibrary(const std::string& identifier) {
    // The update checks run with the library; they ask the application for its state.
    sdk::rvz_registerUpdateManagers();
    sdk::rvz_setApplicationStateSource([] {
        const app::Application* a = app::Application::shared();
        return a ? static_cast<sdk::RVZApplicationState>(a->applicationState())
                 : sdk::RVZApplicationState::Active;
    });
    // Usage sessions are recorded by the library's telemetry.
    sdk::ROVOvudarIverido::setMetricsManagerMaker(&sdk::RVZMetricsManager::make);
    sdk::ROVOvudarIverido::sharedSdkManager().configureWithIdentifier(identifier);
}

void AppDelegate::startLibrary() {
    sdk::ROVOvudarIverido::sharedSdkManager().startManager();
}

void AppDelegate::setCrashManagerStatus(unsigned status) {
    // No crash manager exists only when the identifier was refused (the library then logged why).
    if (const auto& crash = sdk::ROVOvudarIverido::sharedSdkManager().crashManager())
        crash->setCrashManagerStatus(status);
}

void AppDelegate::registerUserDefaults() {
    auto& defaults = platform::UserDefaults::standard();
    defaults.registerDefaults({{kUserStartViewControllerKey, platform::Value(kFirstLaunchViewController)}});
    defaults.synchronize();
}

void AppDelegate::setRatePromptVerboseLogging(bool verbose) {
    ratePrompt()->setVerboseLogging(verbose);
}

std::unique_ptr<ui::Window> AppDelegate::makeWindow() {
    return std::make_unique<ui::Window>();
}

bool AppDelegate::makeTuningCore() {
    try {
        // The note tables read the user's choices, which opens the database on first use.
        DudirApp::sharedInstance();
    } catch (const DataModelException& e) {
        return refuseStart(e);
    }
    auto& loop = platform::MainLoop::main();
    if (loop.usesVirtualClock() && !pacer_) {
        // Measurements run on their own threads: before virtual time moves on, the ones under way
        // finish and post their results, so a scripted run sees them when they belong.
        pacer_ = loop.addBeforeAdvanceHook([] { Dudir::sharedInstance().joinMeasurements(); });
    }
    installScreenFactories();
    // The mode chooser of the first launch presents the instructions.
    information::installInformationScreens();
    // The tuner screens' more button presents "Settings & More".
    settingsscreens::installSettingsScreens();
    return true;
}

UserChoices AppDelegate::userChoices() {
    return DataModel::shared().getUserChoices();
}

std::shared_ptr<ui::ViewController> AppDelegate::makeFirstScreen(std::int64_t dudirMode) {
    return makeFirstScreenForMode(dudirMode);
}

void AppDelegate::setIdleTimerDisabled(app::Application& application, bool disabled) {
    application.setIdleTimerDisabled(disabled);
}

void AppDelegate::makeKeyAndVisible() {
    window_->makeKeyAndVisible();
}

// ---- background and foreground ----

void AppDelegate::didEnterBackground() {
    closeDatabase();
}

void AppDelegate::willEnterForeground() {
    openDatabase();
}

void AppDelegate::closeDatabase() {
    DataModel::shared().closeDB();
}

void AppDelegate::openDatabase() {
    DataModel::shared().openDB();
}
