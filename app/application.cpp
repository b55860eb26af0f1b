#include "app/application.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/data_folder_lock.h"
#include "dudir/data_model.h"
#include "platform/audio/file_input.h"
#include "platform/foundation/decimal.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folder.h"
#include "platform/foundation/json.h"
#include "platform/foundation/paths.h"
#include "platform/net/http.h"
#include "platform/runloop/application_state.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/animation.h"
#include "platform/ui/damage.h"
#include "platform/ui/device.h"
#include "platform/ui/render.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace app {

using platform::MainLoop;
using platform::NotificationCenter;

namespace {

Application* gShared = nullptr;

// How long "wait-network" waits for the transfers at most (an update check gives up after 10 s).
constexpr std::chrono::milliseconds kWaitNetworkLimit{60000};

std::string trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t\n"), b = s.find_last_not_of(" \t\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::optional<ui::Point> parsePoint(const std::string& text) {
    auto comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto x = platform::parseStrictDecimal(trim(text.substr(0, comma)));
    auto y = platform::parseStrictDecimal(trim(text.substr(comma + 1)));
    if (!x || !y) return std::nullopt;
    return ui::Point{*x, *y};
}

bool displayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// Draws a window as one view, so the renderer can keep its bitmap between frames.
class WindowSurface : public ui::View {
public:
    explicit WindowSurface(const ui::Rect& r) : ui::View(r) {}
    void drawContent(cairo_t* cr) override {
        if (ui::Window* w = ui::Window::keyWindow()) w->render(cr);
    }
};

}  // namespace

std::optional<std::vector<ScriptCommand>> parseScript(const std::string& script, std::string* error) {
    std::vector<ScriptCommand> out;
    std::size_t start = 0;
    int number = 0;
    while (start <= script.size()) {
        std::size_t end = script.find(';', start);
        if (end == std::string::npos) end = script.size();
        std::string item = trim(script.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        ++number;
        std::size_t space = item.find_first_of(" \t");
        std::string verb = item.substr(0, space);
        std::string arg = space == std::string::npos ? std::string() : trim(item.substr(space));
        auto fail = [&](const std::string& why) {
            if (error) *error = "script command " + std::to_string(number) + " \"" + item + "\": " + why;
            return std::nullopt;
        };
        ScriptCommand c;
        if (verb == "wait") {
            auto s = platform::parseStrictDecimal(arg);
            if (!s || *s < 0 || *s > 3600) return fail("needs a number of seconds from 0 to 3600");
            c.seconds = *s;
        } else if (verb == "wait-network") {
            if (!arg.empty()) return fail("takes no argument");
            c.kind = ScriptCommand::Kind::WaitNetwork;
        } else if (verb == "tap") {
            auto p = parsePoint(arg);
            if (!p) return fail("needs a point X,Y");
            c.kind = ScriptCommand::Kind::Tap;
            c.point = *p;
        } else if (verb == "drag") {
            auto sp = arg.find(' ');
            auto p = sp == std::string::npos ? std::nullopt : parsePoint(arg.substr(0, sp));
            auto q = sp == std::string::npos ? std::nullopt : parsePoint(trim(arg.substr(sp)));
            if (!p || !q) return fail("needs two points X1,Y1 X2,Y2");
            c.kind = ScriptCommand::Kind::Drag;
            c.point = *p;
            c.to = *q;
        } else if (verb == "tap-view") {
            if (arg.empty()) return fail("needs a view name");
            c.kind = ScriptCommand::Kind::TapView;
            c.text = arg;
        } else if (verb == "alert-button") {
            auto n = platform::parseStrictDecimal(arg);
            // Checked against the range first: a number too large for an int has no int value.
            if (!n || *n < 0 || *n > 1000 || *n != std::floor(*n)) return fail("needs a button index");
            c.kind = ScriptCommand::Kind::AlertButton;
            c.index = static_cast<int>(*n);
        } else if (verb == "type") {
            if (arg.empty()) return fail("needs a text");
            c.kind = ScriptCommand::Kind::Type;
            c.text = arg;
        } else if (verb == "key") {
            if (arg != "Backspace" && arg != "Return" && arg != "Left" && arg != "Right" && arg != "SelectAll")
                return fail("needs Backspace, Return, Left, Right or SelectAll");
            c.kind = ScriptCommand::Kind::Key;
            c.text = arg;
        } else if (verb == "snapshot" || verb == "dump") {
            if (arg.empty()) return fail("needs a file name");
            c.kind = verb == "snapshot" ? ScriptCommand::Kind::Snapshot : ScriptCommand::Kind::Dump;
            c.text = arg;
        } else if (verb == "background" || verb == "foreground") {
            if (!arg.empty()) return fail("takes no argument");
            c.kind = verb == "background" ? ScriptCommand::Kind::Background : ScriptCommand::Kind::Foreground;
        } else {
            return fail("unknown command");
        }
        out.push_back(std::move(c));
    }
    if (out.empty()) {
        if (error) *error = "the script has no commands";
        return std::nullopt;
    }
    return out;
}

struct Application::Drawing {
    Drawing(ui::Size size, double scale)
        : renderer(size, scale),
          surface(ui::Rect(0, 0, size.width, size.height)),
          width(cairo_image_surface_get_width(renderer.surface())),
          height(cairo_image_surface_get_height(renderer.surface())) {}
    ui::Renderer renderer;
    WindowSurface surface;
    int width, height;  // a frame's pixels
    // The window's pixels the renderer draws into, when it does (SDL makes them anew when the
    // window is resized).
    SDL_Surface* window = nullptr;
    void* pixels = nullptr;

    // Frames are drawn straight into the window's pixels when they are a frame's size and 32-bit
    // RGB: nothing is copied before they are sent to the display. Answers whether they are; when
    // that changes, the next frame is whole.
    bool drawStraightInto(SDL_Surface* target) {
        const bool fits = target && target->pixels && target->format && target->format->BytesPerPixel == 4 &&
                          target->format->Rmask == 0xff0000 && target->format->Gmask == 0xff00 &&
                          target->format->Bmask == 0xff && target->w == width && target->h == height &&
                          target->pitch % 4 == 0;
        if (fits ? target == window && target->pixels == pixels : !window) return fits;
        cairo_surface_t* over = nullptr;
        if (fits) {
            over = cairo_image_surface_create_for_data(static_cast<unsigned char*>(target->pixels),
                                                       target->format->Amask ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                       width, height, target->pitch);
            if (cairo_surface_status(over) != CAIRO_STATUS_SUCCESS) {
                cairo_surface_destroy(over);
                over = nullptr;
            }
        }
        window = over ? target : nullptr;
        pixels = over ? target->pixels : nullptr;
        renderer.drawInto(over);
        if (over) cairo_surface_destroy(over);
        ui::setDisplayNeedsUpdate();
        return over != nullptr;
    }
};

Application::Application(Options options) : options_(std::move(options)) {}

Application::~Application() {
    DataModel::setAlertPresenter(nullptr);
    if (gShared == this) platform::setApplicationStateProvider(nullptr);
    ui::AlertView::holdAlertsUntilWindow(false);
    auto& center = NotificationCenter::defaultCenter();
    for (auto t : observers_) center.removeObserver(t);
    if (gShared == this) gShared = nullptr;
    drawing_.reset();
    shell_.reset();
    delegate_.reset();
}

Application* Application::shared() { return gShared; }

ui::Window* Application::keyWindow() const { return ui::Window::keyWindow(); }

void Application::setIdleTimerDisabled(bool disabled) {
    idleTimerDisabled_ = disabled;
    if (disabled) SDL_DisableScreenSaver();
    else SDL_EnableScreenSaver();
}

void Application::observeLifeCycle() {
    auto& center = NotificationCenter::defaultCenter();
    auto on = [&](const char* name, std::function<void()> fn) {
        observers_.push_back(center.addObserver(name, [fn](const platform::Notification&) { fn(); }));
    };
    on(platform::kWillResignActiveNotification, [this] {
        state_ = ApplicationState::Inactive;
        if (delegate_) delegate_->willResignActive();
    });
    on(platform::kDidEnterBackgroundNotification, [this] {
        state_ = ApplicationState::Background;
        if (delegate_) delegate_->didEnterBackground();
    });
    on(platform::kWillEnterForegroundNotification, [this] {
        state_ = ApplicationState::Inactive;
        if (delegate_) delegate_->willEnterForeground();
    });
    on(platform::kDidBecomeActiveNotification, [this] {
        state_ = ApplicationState::Active;
        if (delegate_) delegate_->didBecomeActive();
    });
    on(platform::kWillTerminateNotification, [this] {
        if (delegate_) delegate_->willTerminate();
    });
}

bool Application::launch(std::unique_ptr<ApplicationDelegate> delegate) {
    gShared = this;
    platform::setApplicationStateProvider(
        [this] { return static_cast<platform::ApplicationStateValue>(static_cast<int>(state_)); });
    // What goes wrong before the window exists (the catalogue's fix-ups, a damaged catalogue) is
    // shown once it does.
    ui::AlertView::holdAlertsUntilWindow(true);
    delegate_ = std::move(delegate);
    if (!delegate_) {
        error_ = "no application delegate";
        return false;
    }
    // The data folder is claimed before anything reads or writes it (crash capture, preferences,
    // the catalogue). A second start on a folder in use goes only as far as its window, which says so.
    const DataFolderClaim claim = claimDataFolder(platform::homeRoot());
    if (claim.result == DataFolderClaim::Result::Taken) {
        error_ = launchFailure_ = claim.message;
        // The folder is the other instance's: this start reads and writes nothing there (not even
        // the fonts' cache its window would keep).
        platform::setDataFolderOffLimits(true);
    } else {
        if (!claim.message.empty()) std::fprintf(stderr, "Dudir: %s\n", claim.message.c_str());
        launchFailure_ = delegate_->cannotStart();
        if (launchFailure_.empty()) {
            delegate_->classInitialize();
        } else {
            // Nothing else is made: no window's fonts cache, no library that would send what waits.
            error_ = launchFailure_;
            platform::setDataFolderOffLimits(true);
        }
    }
    fitWindowToDisplay(options_);
    // --device names a preset; a device class set without a name takes its class's preset.
    auto preset = ui::DeviceConfig::preset(options_.deviceName);
    if (!preset || std::string(deviceName(options_.device)) != options_.deviceName) {
        auto byClass = ui::DeviceConfig::preset(deviceName(options_.device));
        if (byClass && (!preset || byClass->idiom != preset->idiom ||
                        (byClass->landscapeSize.width == 480) != (preset->landscapeSize.width == 480)))
            preset = byClass;
    }
    if (preset) ui::setCurrentDevice(*preset);
    const bool headless = options_.headless || !displayAvailable();
    if (headless && !options_.script.empty()) {
        // Scripted headless runs are deterministic: time moves only through the script's waits.
        MainLoop::main().setClock(std::make_shared<platform::VirtualClock>(0));
    }
    if (!options_.inputFile.empty() && launchFailure_.empty()) {
        platform::Error e;
        if (!platform::audio::setInputFile(options_.inputFile, &e)) {
            // What is wrong with the file, in words (the text names the file), not an error domain.
            error_ = "cannot use the input file " + e.text;
            return false;
        }
    }
    shell_ = std::make_unique<Shell>(options_);
    if (!shell_->start()) {
        error_ = "the window could not be opened";
        return false;
    }
    if (MainLoop::main().usesVirtualClock()) MainLoop::main().setWakeHook(nullptr);
    ui::Rect screen = ui::mainScreenBounds();
    drawing_ = std::make_unique<Drawing>(screen.size, options_.windowScale);
    shell_->setRenderer([this](SDL_Window*) { drawIfNeeded(); });
    if (!launchFailure_.empty()) return false;
    // The data model's "Error saving" has no screen to show it from: the key window's alert queue shows it.
    DataModel::setAlertPresenter([](const std::string& title, const std::string& message, const std::string& button) {
        ui::AlertView::make(title, message, button)->show();
    });
    observeLifeCycle();
    if (!delegate_->didFinishLaunching(*this)) {
        error_ = "the application did not finish launching";
        return false;
    }
    NotificationCenter::defaultCenter().post(platform::kDidFinishLaunchingNotification);
    state_ = ApplicationState::Active;
    delegate_->didBecomeActive();
    // The first frame is drawn into the hidden window's pixels, and the window shown with it.
    drawIfNeeded(true);
    shell_->show();
    return true;
}

void Application::drawIfNeeded(bool force) {
    if (!shell_ || !drawing_ || shell_->isHeadless()) {
        ui::collectAnimationDamage();
        ui::takeDisplayNeedsUpdate();
        return;
    }
    ui::Window* w = keyWindow();
    // The damage of moving views and their drawing belong to one moment.
    ui::FrameMoment moment;
    // A whole frame first, so that moving views count it as drawing them.
    if (force || (w && w->isTransitioning())) ui::setDisplayNeedsUpdate();
    ui::collectAnimationDamage(drawing_->renderer.scale());
    SDL_Surface* target = SDL_GetWindowSurface(shell_->window());
    const bool straight = drawing_->drawStraightInto(target);
    ui::Size size = drawing_->renderer.size();
    std::vector<ui::Rect> damage = ui::screenDamage().take(ui::Rect(0, 0, size.width, size.height));
    if (damage.empty()) return;
    ++framesDrawn_;
    std::vector<ui::PixelRect> pixels = drawing_->renderer.render(drawing_->surface, damage, ui::Color::black());
    if (!target) return;
    if (straight) {
        // Only the repainted pixels travel to the display.
        std::vector<SDL_Rect> rects;
        for (const ui::PixelRect& p : pixels) rects.push_back({p.x, p.y, p.w, p.h});
        if (!rects.empty()) shell_->present(target, rects.data(), static_cast<int>(rects.size()));
        return;
    }
    cairo_surface_t* bitmap = drawing_->renderer.surface();
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
        cairo_image_surface_get_data(bitmap), cairo_image_surface_get_width(bitmap),
        cairo_image_surface_get_height(bitmap), 32, cairo_image_surface_get_stride(bitmap), SDL_PIXELFORMAT_ARGB8888);
    if (!source) return;
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    if (target->w == source->w && target->h == source->h) {
        // Only the repainted pixels travel to the display.
        std::vector<SDL_Rect> rects;
        for (const ui::PixelRect& p : pixels) {
            SDL_Rect r{p.x, p.y, p.w, p.h};
            SDL_Rect d = r;
            SDL_BlitSurface(source, &r, target, &d);
            rects.push_back(r);
        }
        if (!rects.empty()) shell_->present(target, rects.data(), static_cast<int>(rects.size()));
    } else {
        // A window the desktop sized differently shows the whole picture scaled.
        SDL_BlitScaled(source, nullptr, target, nullptr);
        shell_->present(target);
    }
    SDL_FreeSurface(source);
}

bool Application::writeSnapshot(const std::filesystem::path& path) {
    ui::Window* w = keyWindow();
    if (!w) {
        error_ = "snapshot: there is no window";
        return false;
    }
    platform::Error why;
    if (!w->writePNG(path, ui::mainScreenScale(), &why)) {
        error_ = "snapshot: cannot write \"" + path.string() + "\" (" + why.text + ")";
        return false;
    }
    return true;
}

bool Application::writeDump(const std::filesystem::path& path) {
    ui::Window* w = keyWindow();
    if (!w) {
        error_ = "dump: there is no window";
        return false;
    }
    platform::Value tree = w->dump();
    platform::ValueMap top = tree.map();
    top["device"] = ui::currentDevice().name;
    top["state"] = static_cast<int>(state_);
    top["time"] = platform::nanosToSeconds(MainLoop::main().now());
    std::string text = platform::jsonWrite(platform::Value(std::move(top)), true) + "\n";
    platform::Error why;
    if (!platform::writeFileAtomically(path, text, &why)) {
        error_ = "dump: cannot write \"" + path.string() + "\" (" + why.text + ")";
        return false;
    }
    return true;
}

bool Application::insideWindow(ui::Window* w, ui::Point p, const char* verb) {
    auto number = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v);
        return std::string(buf);
    };
    if (!w) {
        error_ = std::string(verb) + ": there is no window";
        return false;
    }
    const ui::Rect& b = w->bounds();
    if (p.x < b.x() || p.y < b.y() || p.x >= b.x() + b.width() || p.y >= b.y() + b.height()) {
        error_ = std::string(verb) + ": the point " + number(p.x) + "," + number(p.y) + " is outside the window (" +
                 number(b.width()) + " by " + number(b.height()) + " points)";
        return false;
    }
    return true;
}

bool Application::runScript(const std::vector<ScriptCommand>& commands) {
    auto& loop = MainLoop::main();
    auto sendWindowEvent = [&](Uint8 what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = what;
        shell_->handleEvent(e);
    };
    for (const auto& c : commands) {
        ui::Window* w = keyWindow();
        switch (c.kind) {
            case ScriptCommand::Kind::Wait:
                if (!shell_->runUntil(loop.now() + platform::secondsToNanos(c.seconds))) return true;
                break;
            case ScriptCommand::Kind::WaitNetwork:
                // The virtual clock does not wait for the network: the transfers started so far end
                // (in real time) first, and their results are handled below, so a script sees the
                // service's answer at the same step on every run.
                if (!platform::HttpTask::waitUntilNoneRuns(kWaitNetworkLimit)) {
                    error_ = "wait-network: transfers still run after " +
                             std::to_string(kWaitNetworkLimit.count() / 1000) + " s";
                    return false;
                }
                break;
            case ScriptCommand::Kind::Tap:
                if (!insideWindow(w, c.point, "tap")) return false;
                w->tap(c.point);
                break;
            case ScriptCommand::Kind::Drag:
                if (!insideWindow(w, c.point, "drag") || !insideWindow(w, c.to, "drag")) return false;
                if (w->touchDown(c.point)) {
                    for (int i = 1; i <= 10; ++i)
                        w->touchMove({c.point.x + (c.to.x - c.point.x) * i / 10, c.point.y + (c.to.y - c.point.y) * i / 10});
                    w->touchUp(c.to);
                }
                break;
            case ScriptCommand::Kind::TapView:
                if (!w || !w->tapView(c.text)) {
                    error_ = "tap-view: no visible view named \"" + c.text + "\" can be tapped";
                    return false;
                }
                break;
            case ScriptCommand::Kind::AlertButton:
                if (!w || !w->currentAlert() || c.index >= w->currentAlert()->numberOfButtons()) {
                    error_ = "alert-button: no alert with a button " + std::to_string(c.index) + " is shown";
                    return false;
                }
                w->dismissAlert(c.index);
                break;
            case ScriptCommand::Kind::Type:
                if (w) w->insertText(c.text);
                break;
            case ScriptCommand::Kind::Key:
                if (w) w->pressKey(c.text);
                break;
            case ScriptCommand::Kind::Snapshot:
                if (!writeSnapshot(c.text)) return false;
                break;
            case ScriptCommand::Kind::Dump:
                if (!writeDump(c.text)) return false;
                break;
            case ScriptCommand::Kind::Background:
                sendWindowEvent(SDL_WINDOWEVENT_MINIMIZED);
                break;
            case ScriptCommand::Kind::Foreground:
                sendWindowEvent(SDL_WINDOWEVENT_RESTORED);
                break;
        }
        // What the command started gets its turn (posted blocks, completions).
        loop.runOnce(0);
        drawIfNeeded();
    }
    return true;
}

void Application::sayWhyTheLaunchFailed(const std::vector<ScriptCommand>& commands) {
    const std::string why = !launchFailure_.empty() ? launchFailure_
                            : delegate_             ? delegate_->launchFailure()
                                                    : std::string();
    if (why.empty() || !shell_ || !drawing_) return;
    auto& loop = MainLoop::main();
    failureWindow_ = std::make_unique<ui::Window>();
    failureWindow_->setRootViewController(ui::ViewController::create<ui::ViewController>());
    failureWindow_->makeKeyAndVisible();
    auto alert = ui::AlertView::make("Dudir Cannot Start", why, "Quit");
    alert->didDismissWithButtonIndex = [](ui::AlertView&, int) { MainLoop::main().quit(); };
    alert->show();
    // The window shows with its alert: a start from a desktop menu has no terminal to read.
    drawIfNeeded(true);
    shell_->show();
    if (!options_.script.empty()) {
        if (!runScript(commands)) std::fprintf(stderr, "Dudir: %s\n", error_.c_str());
    } else if (!options_.snapshot.empty() || (options_.runSeconds && !shell_->isHeadless())) {
        // A timed run shows the alert for its time in a window; headless, only a snapshot needs it.
        shell_->runUntil(loop.now() + platform::secondsToNanos(options_.runSeconds.value_or(0.5)));
    } else if (!shell_->isHeadless()) {
        shell_->runUntil(std::nullopt);  // until "Quit" or the window is closed
    }
    if (!options_.snapshot.empty() && !writeSnapshot(options_.snapshot))
        std::fprintf(stderr, "Dudir: %s\n", error_.c_str());
    loop.runOnce(0);
    failureWindow_.reset();
}

int Application::run(std::unique_ptr<ApplicationDelegate> delegate) {
    std::vector<ScriptCommand> commands;
    if (!options_.script.empty()) {
        std::string why;
        auto parsed = parseScript(options_.script, &why);
        if (!parsed) {
            std::fprintf(stderr, "Dudir: %s\n", why.c_str());
            return 2;
        }
        commands = std::move(*parsed);
    }
    if (!launch(std::move(delegate))) {
        std::fprintf(stderr, "Dudir: %s\n", error_.c_str());
        sayWhyTheLaunchFailed(commands);
        return 1;
    }
    auto& loop = MainLoop::main();
    int code = 0;
    if (!options_.script.empty()) {
        if (!runScript(commands)) {
            std::fprintf(stderr, "Dudir: %s\n", error_.c_str());
            code = 1;
        }
        if (options_.runSeconds) shell_->runUntil(loop.now() + platform::secondsToNanos(*options_.runSeconds));
    } else if (options_.runSeconds || !options_.snapshot.empty()) {
        shell_->runUntil(loop.now() + platform::secondsToNanos(options_.runSeconds.value_or(0)));
    } else {
        shell_->runUntil(std::nullopt);
    }
    if (!options_.snapshot.empty() && !writeSnapshot(options_.snapshot)) {
        std::fprintf(stderr, "Dudir: %s\n", error_.c_str());
        code = 1;
    }
    if (const char* stats = std::getenv("DUDIR_FRAME_STATS"); stats && *stats) {
        // For benchmarks: how many frames the window drew.
        if (std::FILE* f = std::fopen(stats, "w")) {
            std::fprintf(f, "%llu\n", static_cast<unsigned long long>(framesDrawn_));
            std::fclose(f);
        }
    }
    if (!loop.quitRequested()) NotificationCenter::defaultCenter().post(platform::kWillTerminateNotification);
    // Whatever the last turn let go is released before the window goes.
    loop.runOnce(0);
    return code;
}

}  // namespace app
