#pragma once
// AppDelegate: the application's delegate. Before launch (its class initialiser) it sets the rating
// prompt's settings; at launch it configures and starts the crash and telemetry library, sends crash
// reports automatically, registers the user-defaults default, makes the window and the tuning core,
// and shows the first screen the saved tuner mode picks (the mode chooser at the very first launch)
// with the idle timer off. Going to the background closes the database; coming back reopens it.
//
// Every step of the launch is a method of its own, called in the launch's order, so a test can
// watch the order while the real work is done.
#include <cstdint>
#include <memory>
#include <string>

#include "app/application.h"
#include "dudir/catalogue_records.h"
#include "platform/runloop/main_loop.h"

namespace ui {
class Window;
class ViewController;
}  // namespace ui

class DataModelException;
class RatePrompt;

class AppDelegate : public app::ApplicationDelegate {
  public:
    // The application identifier of the crash and telemetry library.
    static constexpr const char* kApplicationIdentifier = "3f8a1c7e2b9d40e6a5c1f7d2b8e4a093";
    // The user-defaults default registered at launch (nothing reads it).
    static constexpr const char* kUserStartViewControllerKey = "userStartViewController";
    static constexpr const char* kFirstLaunchViewController = "firstLaunchViewController";
    // Crash reports are sent without asking.
    static constexpr unsigned kCrashManagerStatusAutoSend = 2;

    AppDelegate();
    ~AppDelegate() override;

    // A process-wide instance made on first use: a separate object, not the application's delegate.
    static AppDelegate& shared();

    void classInitialize() override;
    bool didFinishLaunching(app::Application& application) override;
    void didEnterBackground() override;
    void willEnterForeground() override;
    std::string launchFailure() const override { return launchFailure_; }
    // The catalogue's folder cannot be had (a link in its place, a file where a folder belongs).
    std::string cannotStart() override;

    ui::Window* window() const { return window_.get(); }
    // The first screen; it stays referenced here after later screen changes replace the root.
    const std::shared_ptr<ui::ViewController>& viewController() const { return viewController_; }

  protected:
    // The steps, in the order the class initialiser and the launch take them.
    virtual std::shared_ptr<RatePrompt> ratePrompt();
    virtual void configureRatePrompt(RatePrompt& prompt);
    virtual void configureLibrary(const std::string& identifier);
    virtual void startLibrary();
    virtual void setCrashManagerStatus(unsigned status);
    virtual void registerUserDefaults();
    virtual void setRatePromptVerboseLogging(bool verbose);
    virtual std::unique_ptr<ui::Window> makeWindow();
    // False (with the reason on stderr, and in plain words for launchFailure()) when the tuning core
    // cannot be made (no catalogue folder).
    virtual bool makeTuningCore();
    virtual UserChoices userChoices();
    virtual std::shared_ptr<ui::ViewController> makeFirstScreen(std::int64_t dudirMode);
    virtual void setIdleTimerDisabled(app::Application& application, bool disabled);
    virtual void makeKeyAndVisible();
    virtual void closeDatabase();
    virtual void openDatabase();

  private:
    std::unique_ptr<ui::Window> window_;
    std::shared_ptr<ui::ViewController> viewController_;
    platform::MainLoop::Token pacer_ = 0;
    // Says why the catalogue's folder cannot be had (on stderr, and in plain words for
    // launchFailure()); false.
    bool refuseStart(const DataModelException& e);
    std::string launchFailure_;
};
