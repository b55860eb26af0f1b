#pragma once
// Application: the process around the screens. run() calls the delegate's classInitialize before
// anything else, sets the device from --device, takes the recording of --input in place of the
// microphone, opens the shell's window, connects the data model's "Error saving" alert to the key
// window's alert queue, calls didFinishLaunching, and then runs the loop: the window (or, headless,
// the commands of --script on a virtual clock). Window events reach the delegate as the life-cycle
// calls, and as the notifications of the same names.
//
// Script commands (separated by ';'):
//   wait SECONDS            run the loop that long (virtual time when headless)
//   tap X,Y                 a touch down and up at a point of the window (points)
//   drag X1,Y1 X2,Y2        a touch moved from one point to another
//   tap-view NAME           a tap in the middle of the visible view with that name
//   alert-button INDEX      a tap on a button of the alert shown
//   type TEXT / key NAME    text or a key (Backspace, Return, Left, Right, SelectAll) for the first responder
//   snapshot FILE.png       the window's picture at the device's scale
//   dump FILE.json          the view tree (class, name, frame, alpha, hidden, texts, pictures) and the alerts
//   background / foreground the window minimised / restored
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/ui/geometry.h"

namespace ui {
class Window;
}

namespace app {

class Application;

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Before any launch code: why the start cannot go on at all, in words for a person (empty: it
    // can). Such a start reads and writes nothing more in the data folder and sends nothing, as one
    // refused because another instance uses the folder; its window says why.
    virtual std::string cannotStart() { return {}; }
    // Before any launch code (the class initialiser of the delegate).
    virtual void classInitialize() {}
    // Makes the window and the first screen; false ends the application.
    virtual bool didFinishLaunching(Application& app) = 0;
    virtual void willResignActive() {}
    virtual void didEnterBackground() {}
    virtual void willEnterForeground() {}
    virtual void didBecomeActive() {}
    virtual void willTerminate() {}
    // After didFinishLaunching answered false: why, in words for a person (empty: nothing to say).
    // The application shows it in its window until the person quits (and writes it on stderr).
    virtual std::string launchFailure() const { return {}; }
};

struct ScriptCommand {
    enum class Kind {
        Wait,
        WaitNetwork,
        Tap,
        Drag,
        TapView,
        AlertButton,
        Type,
        Key,
        Snapshot,
        Dump,
        Background,
        Foreground
    };
    Kind kind = Kind::Wait;
    double seconds = 0;
    ui::Point point, to;
    int index = 0;
    std::string text;  // view name, file, text or key
};

// Parses a script; none with `error` set (naming the bad command) when it is wrong.
std::optional<std::vector<ScriptCommand>> parseScript(const std::string& script, std::string* error);

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

class Application {
public:
    explicit Application(Options options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The running application (nullptr when none).
    static Application* shared();

    // The whole life: launch, loop, end. The exit code.
    int run(std::unique_ptr<ApplicationDelegate> delegate);

    // The launch sequence alone (tests): false with error() set when it cannot go on.
    bool launch(std::unique_ptr<ApplicationDelegate> delegate);
    // Runs the commands; false with error() set at the first that fails.
    bool runScript(const std::vector<ScriptCommand>& commands);

    const Options& options() const { return options_; }
    const std::string& error() const { return error_; }
    Shell& shell() { return *shell_; }
    ApplicationDelegate* delegate() const { return delegate_.get(); }
    ApplicationState applicationState() const { return state_; }
    ui::Window* keyWindow() const;

    void setIdleTimerDisabled(bool disabled);
    bool isIdleTimerDisabled() const { return idleTimerDisabled_; }

    // Repaints and presents what changed or moves in the key window (everything with `force`).
    void drawIfNeeded(bool force = false);
    // Frames drawn into the shell's window so far.
    std::uint64_t framesDrawn() const { return framesDrawn_; }
    bool writeSnapshot(const std::filesystem::path& path);
    bool writeDump(const std::filesystem::path& path);

private:
    void observeLifeCycle();
    // A launch that cannot go on says why in the window as well: someone who started the
    // application from a desktop menu sees no terminal. The alert stays until "Quit" (or the window
    // is closed); headless, the script (or --run, --snapshot) still runs against it.
    void sayWhyTheLaunchFailed(const std::vector<ScriptCommand>& commands);
    // False with error() set when `p` is not a point of the window.
    bool insideWindow(ui::Window* w, ui::Point p, const char* verb);
    Options options_;
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<ApplicationDelegate> delegate_;
    std::string error_;
    // Why the launch stopped before the delegate's part, in words for a person (the data folder in
    // use by another instance).
    std::string launchFailure_;
    ApplicationState state_ = ApplicationState::Inactive;
    bool idleTimerDisabled_ = false;
    std::vector<std::uint64_t> observers_;
    struct Drawing;
    std::unique_ptr<Drawing> drawing_;
    std::uint64_t framesDrawn_ = 0;
    std::unique_ptr<ui::Window> failureWindow_;
};

}  // namespace app
