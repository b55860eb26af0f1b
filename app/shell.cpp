#include "app/shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "app/display_wait.h"
#include "app/window_present.h"
#include "platform/foundation/decimal.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/window.h"

namespace app {

using platform::MainLoop;
using platform::NotificationCenter;

namespace {

// The dark background every screen starts from.
constexpr Uint8 kBackground[3] = {33, 33, 33};

bool haveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

DeviceClass deviceClassOf(const ui::DeviceConfig& preset) {
    if (preset.idiom == ui::Idiom::Pad) return DeviceClass::iPad;
    if (preset.landscapeSize.width == 480) return DeviceClass::iPhone35;
    return DeviceClass::iPhone;
}

}  // namespace

std::string usage() {
    return std::string("usage: Dudir [--headless] [--device ") + ui::DeviceConfig::presetNames() +
           "] [--scale N] [--run SECONDS]\n"
           "             [--input FILE.wav] [--snapshot FILE.png] [--script COMMANDS]\n"
           "  --script runs commands separated by ';':\n"
           "    wait SECONDS | wait-network | tap X,Y | drag X1,Y1 X2,Y2 | tap-view NAME\n"
           "    alert-button INDEX | snapshot FILE.png | dump FILE.json | background | foreground\n"
           "    type TEXT | key NAME\n"
           "  Headless runs with a script use a virtual clock: waits take no real time; wait-network\n"
           "  waits for the transfers started so far to end and handles their answers.\n";
}

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    auto value = [&](std::size_t& i, const std::string& flag) -> std::optional<std::string> {
        if (i + 1 >= args.size()) {
            o.error = flag + " needs a value";
            return std::nullopt;
        }
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size() && o.error.empty(); ++i) {
        const std::string& a = args[i];
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--run") {
            if (auto v = value(i, a)) {
                auto s = platform::parseStrictDecimal(*v);
                // A span the clock cannot hold would wrap around to a moment already past.
                if (!s || *s < 0 || *s > platform::kLongestSpanSeconds)
                    o.error = "--run needs a number of seconds, not \"" + *v + "\"";
                else
                    o.runSeconds = *s;
            }
        } else if (a == "--device") {
            if (auto v = value(i, a)) {
                auto preset = ui::DeviceConfig::preset(*v);
                if (!preset) {
                    o.error = "unknown device \"" + *v + "\" (" + ui::DeviceConfig::presetNames() + ")";
                } else {
                    o.deviceName = *v;
                    o.device = deviceClassOf(*preset);
                    o.deviceGiven = true;
                }
            }
        } else if (a == "--scale") {
            if (auto v = value(i, a)) {
                auto s = platform::parseStrictDecimal(*v);
                if (!s || *s < 1 || *s > 4 || *s != static_cast<int>(*s))
                    o.error = "--scale needs a whole number from 1 to 4";
                else {
                    o.windowScale = static_cast<int>(*s);
                    o.scaleGiven = true;
                }
            }
        } else if (a == "--input") {
            if (auto v = value(i, a)) o.inputFile = *v;
        } else if (a == "--snapshot") {
            if (auto v = value(i, a)) o.snapshot = *v;
        } else if (a == "--script") {
            if (auto v = value(i, a)) {
                o.script = *v;
                // An empty script would leave a headless run going for ever: it is refused.
                if (v->find_first_not_of(" \t\n;") == std::string::npos)
                    o.error = "--script needs at least one command";
            }
        } else {
            o.error = "unknown argument \"" + a + "\"";
        }
    }
    return o;
}

PointSize pointSize(DeviceClass device) {
    switch (device) {
        case DeviceClass::iPad:
            return {1024, 768};
        case DeviceClass::iPhone35:
            return {480, 320};
        case DeviceClass::iPhone:
            return {568, 320};
    }
    return {568, 320};
}

const char* deviceName(DeviceClass device) {
    switch (device) {
        case DeviceClass::iPad:
            return "ipad";
        case DeviceClass::iPhone35:
            return "iphone35";
        case DeviceClass::iPhone:
            return "iphone";
    }
    return "iphone";
}

WindowFit fitWindow(PointSize display, PointSize usable) {
    // Room kept beside the window: its frame at the sides; above and below, a title bar inside the
    // usable part and, taken from the whole display, the panels too (a display that does not say
    // where its panels are reports all of itself as usable).
    constexpr int kSides = 16, kTitleBar = 48, kTitleBarAndPanels = 96;
    const auto fits = [&](PointSize window) {
        return window.width + kSides <= usable.width && window.height + kTitleBar <= usable.height &&
               window.height + kTitleBarAndPanels <= display.height;
    };
    for (DeviceClass device : {DeviceClass::iPad, DeviceClass::iPhone, DeviceClass::iPhone35}) {
        const PointSize points = pointSize(device);
        for (int scale = 4; scale >= 1; --scale)
            if (fits({points.width * scale, points.height * scale})) return {device, scale};
    }
    return {DeviceClass::iPhone35, 1};
}

void fitWindowToDisplay(Options& options) {
    if (options.headless || options.deviceGiven || options.scaleGiven || !haveDisplay()) return;
    {
        // The display stays open for the window (a windowed start has usually opened it already).
        WindowPresenter::OpeningDisplay opening;
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::string(driver) == "offscreen" || std::string(driver) == "dummy") return;
    SDL_Rect bounds, usable;
    if (SDL_GetDisplayBounds(0, &bounds) != 0) return;
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0) usable = bounds;
    const WindowFit fit = fitWindow({bounds.w, bounds.h}, {usable.w, usable.h});
    options.device = fit.device;
    options.deviceName = deviceName(fit.device);
    options.windowScale = fit.scale;
}

Shell::Shell(Options options) : options_(std::move(options)) {}

Shell::~Shell() {
    MainLoop::main().setWakeHook(nullptr);
    presenter_.reset();
    if (window_) SDL_DestroyWindow(window_);
    // SDL stays initialised until exit: its dynamically loaded drivers keep their allocations reachable.
}

bool Shell::start() {
    headless_ = options_.headless || !haveDisplay();
    // Frames are drawn in software into the window's own surface: no GL driver (and none of its
    // threads and memory) is loaded to carry them to the screen.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (headless_) setenv("SDL_VIDEODRIVER", "offscreen", 0);
    bool opened;
    {
        std::optional<WindowPresenter::OpeningDisplay> opening;
        if (!headless_) opening.emplace();
        opened = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
    }
    if (!opened) {
        if (headless_) {
            std::fprintf(stderr, "Dudir: cannot start the video system: %s\n", SDL_GetError());
            return false;
        }
        std::fprintf(stderr, "Dudir: no display could be opened (%s); running headless\n", SDL_GetError());
        headless_ = true;
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
            std::fprintf(stderr, "Dudir: cannot start the video system: %s\n", SDL_GetError());
            return false;
        }
    }
    PointSize size = pointSize(options_.device);
    auto preset = ui::DeviceConfig::preset(options_.deviceName);
    if (preset && deviceClassOf(*preset) == options_.device)
        size = {static_cast<int>(preset->landscapeSize.width), static_cast<int>(preset->landscapeSize.height)};
    const Uint32 flags = SDL_WINDOW_HIDDEN;
    window_ = SDL_CreateWindow("Dudir", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               size.width * options_.windowScale, size.height * options_.windowScale, flags);
    if (!window_) {
        std::fprintf(stderr, "Dudir: cannot open the window: %s\n", SDL_GetError());
        return false;
    }
    wakeEvent_ = SDL_RegisterEvents(1);
    Uint32 wake = wakeEvent_;
    MainLoop::main().bindToCurrentThread();
    if (!headless_) {
        displayWait_ = DisplayWait::forWindow(window_);
        presenter_ = WindowPresenter::forWindow(window_);
    }
    if (displayWait_) {
        std::shared_ptr<DisplayWait> waiter = displayWait_;
        MainLoop::main().setWakeHook([waiter] { waiter->wake(); });
    } else {
        MainLoop::main().setWakeHook([wake] {
            SDL_Event e{};
            e.type = wake;
            SDL_PushEvent(&e);
        });
    }
    drawBackground();
    return true;
}

void Shell::show() {
    if (headless_ || !window_ || (SDL_GetWindowFlags(window_) & SDL_WINDOW_SHOWN)) return;
    // SDL waits until the display has mapped the window; the pixels then go out at once.
    SDL_ShowWindow(window_);
    present(SDL_GetWindowSurface(window_));
}

void Shell::drawBackground() {
    if (render_) {
        render_(window_);
        return;
    }
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) return;
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, kBackground[0], kBackground[1], kBackground[2]));
    present(surface);
}

void Shell::present(SDL_Surface* surface, const SDL_Rect* rects, int count) {
    if (!surface) return;
    if (presenter_ && (count > 0 ? presenter_->present(surface, rects, count) : presenter_->presentAll(surface)))
        return;
    // Other displays, and pixels the X11 path cannot send: SDL presents them.
    if (count > 0) SDL_UpdateWindowSurfaceRects(window_, rects, count);
    else SDL_UpdateWindowSurface(window_);
}

void Shell::handleEvent(const SDL_Event& event) {
    auto& center = NotificationCenter::defaultCenter();
    auto enterBackground = [&] {
        if (background_) return;
        background_ = true;
        center.post(platform::kWillResignActiveNotification);
        center.post(platform::kDidEnterBackgroundNotification);
    };
    auto enterForeground = [&] {
        if (!background_) return;
        background_ = false;
        center.post(platform::kWillEnterForegroundNotification);
        center.post(platform::kDidBecomeActiveNotification);
    };
    switch (event.type) {
        case SDL_QUIT:
            center.post(platform::kWillTerminateNotification);
            MainLoop::main().quit();
            break;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_MINIMIZED:
                case SDL_WINDOWEVENT_HIDDEN:
                    enterBackground();
                    break;
                case SDL_WINDOWEVENT_RESTORED:
                case SDL_WINDOWEVENT_SHOWN:
                    enterForeground();
                    break;
                case SDL_WINDOWEVENT_CLOSE:
                    center.post(platform::kWillTerminateNotification);
                    MainLoop::main().quit();
                    break;
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                case SDL_WINDOWEVENT_EXPOSED:
                    ui::setDisplayNeedsUpdate();
                    drawBackground();
                    break;
                default:
                    break;
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONUP: {
            // The mouse is the one touch, in points.
            ui::Window* w = ui::Window::keyWindow();
            if (!w) break;
            double scale = options_.windowScale;
            if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
                mouseDown_ = true;
                w->touchDown({event.button.x / scale, event.button.y / scale});
            } else if (event.type == SDL_MOUSEMOTION && mouseDown_) {
                w->touchMove({event.motion.x / scale, event.motion.y / scale});
            } else if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT && mouseDown_) {
                mouseDown_ = false;
                w->touchUp({event.button.x / scale, event.button.y / scale});
            }
            break;
        }
        case SDL_MOUSEWHEEL: {
            // The wheel scrolls the scrolling view under the pointer, 40 points a notch.
            ui::Window* w = ui::Window::keyWindow();
            if (!w) break;
            int mx = 0, my = 0;
            SDL_GetMouseState(&mx, &my);
            double notches = event.wheel.preciseY;
            if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
            const double scale = options_.windowScale;
            w->scrollWheel({mx / scale, my / scale}, -notches * 40);
            break;
        }
        case SDL_TEXTINPUT:
            if (ui::Window* w = ui::Window::keyWindow()) w->insertText(event.text.text);
            break;
        case SDL_KEYDOWN:
            if (ui::Window* w = ui::Window::keyWindow()) {
                switch (event.key.keysym.sym) {
                    case SDLK_BACKSPACE:
                        w->pressKey("Backspace");
                        break;
                    case SDLK_RETURN:
                    case SDLK_KP_ENTER:
                        w->pressKey("Return");
                        break;
                    case SDLK_LEFT:
                        w->pressKey("Left");
                        break;
                    case SDLK_RIGHT:
                        w->pressKey("Right");
                        break;
                    case SDLK_a:
                        if (event.key.keysym.mod & KMOD_CTRL) w->pressKey("SelectAll");
                        break;
                    case SDLK_v:
                        if (event.key.keysym.mod & KMOD_CTRL) {
                            if (char* text = SDL_GetClipboardText()) {
                                w->insertText(text);
                                SDL_free(text);
                            }
                        }
                        break;
                    default:
                        break;
                }
            }
            break;
        default:
            break;
    }
}

bool Shell::runUntil(std::optional<platform::Nanos> until) {
    auto& loop = MainLoop::main();
    if (loop.usesVirtualClock()) {
        // Headless scripted runs: time moves only as far as asked, through every deadline.
        SDL_Event event;
        while (SDL_PollEvent(&event))
            if (event.type != wakeEvent_) handleEvent(event);
        if (until && *until > loop.now()) loop.runFor(*until - loop.now());
        else loop.runOnce(0);
        return !loop.quitRequested();
    }
    while (!loop.quitRequested()) {
        ++turns_;
        // Before anything runs: the calls the sleep went past because they had nothing to do.
        loop.dropIdleDue();
        SDL_Event event;
        if (displayWait_) {
            // A wake-up by a timer or a post leaves the display alone: SDL reads it only when it
            // has input (each read is several calls into the kernel), then its queue is drained.
            const platform::Nanos t = loop.now();
            flushDisplay_ = pumpDisplay_ || t - lastPump_ >= kPumpInterval;
            if (flushDisplay_) {
                SDL_PumpEvents();
                lastPump_ = t;
            }
            pumpDisplay_ = false;
            while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
                if (event.type != wakeEvent_) handleEvent(event);
        } else {
            while (SDL_PollEvent(&event))
                if (event.type != wakeEvent_) handleEvent(event);
        }
        if (loop.quitRequested()) break;
        loop.runOnce(0);
        platform::Nanos now = loop.now();
        // Moving pictures are drawn at the frame rate; anything else as soon as it changed.
        ui::Window* w = ui::Window::keyWindow();
        const bool transitioning = w && w->isTransitioning();
        bool moving = ui::animationNow() < ui::animationsActiveUntil() || transitioning;
        // The earliest moment for the next frame of moving pictures.
        auto frameDue = [&] {
            return lastFrame_ ? *lastFrame_ + (transitioning ? ui::kTransitionFrameInterval
                                                             : ui::kMovingViewFrameInterval)
                              : now;
        };
        // Awake anyway (a timer, a result), moving views are drawn if their frame is nearly due:
        // one wake-up instead of two.
        const platform::Nanos early = transitioning ? 0 : ui::kMovingViewFrameEarly;
        if (!background_ && render_ && (!moving || now >= frameDue() - early)) {
            render_(window_);
            // The first frame of moving pictures is drawn as soon as they start moving.
            if (moving) lastFrame_ = now;
            else lastFrame_.reset();
        }
        if (until && loop.now() >= *until) break;
        // Blocks the turn posted itself run before any sleep: a post from the main thread writes
        // to no wake-up descriptor.
        if (loop.hasPosted() || loop.quitRequested()) continue;
        std::optional<platform::Nanos> deadline = loop.nextWakeDeadline();
        if (moving && !background_) {
            // While things move by less than a fraction of a pixel, no frame is worth waking for
            // (a change of screen draws every frame).
            const platform::Nanos frame =
                transitioning ? frameDue() : ui::nextFrameWorthDrawing(frameDue(), options_.windowScale);
            // A wake-up due a little after the frame's time (a timer) draws it then: one wake-up
            // instead of two.
            const platform::Nanos late = transitioning ? 0 : ui::kMovingViewFrameLate;
            if (!deadline || *deadline > frame + late) deadline = frame;
        }
        if (until) deadline = std::min(deadline.value_or(*until), *until);
        waitUntil(deadline);
    }
    return !loop.quitRequested();
}

void Shell::dispatchWaited(const SDL_Event& event) {
    MainLoop::main().dropIdleDue();
    if (event.type != wakeEvent_) handleEvent(event);
}

void Shell::waitUntil(std::optional<platform::Nanos> deadline) {
    auto& loop = MainLoop::main();
    platform::Nanos now = loop.now();
    if (deadline && *deadline <= now) return;
    if (headless_) {
        // No display to wait on: the main loop's own wait ends at the deadline or when work is
        // posted; a quarter second at most, so a quit event from a signal is seen.
        constexpr platform::Nanos kLongest = 250'000'000;
        loop.runOnce(deadline ? std::min(*deadline - now, kLongest) : kLongest);
        return;
    }
    if (displayWait_) {
        if (displayWait_->wait(deadline ? *deadline - now : -1, flushDisplay_)) pumpDisplay_ = true;
        return;
    }
    SDL_Event event;
    if (!deadline) {
        if (SDL_WaitEvent(&event)) dispatchWaited(event);
        return;
    }
    platform::Nanos left = *deadline - now;
    constexpr platform::Nanos kMs = 1'000'000;
    if (left >= 2 * kMs) {
        // SDL waits in whole milliseconds and may end one early: wait one less than the time left,
        // never a zero wait.
        platform::Nanos ms = std::min<platform::Nanos>(left / kMs - 1, std::numeric_limits<int>::max());
        if (SDL_WaitEventTimeout(&event, static_cast<int>(ms))) dispatchWaited(event);
        return;
    }
    // The last stretch, under 2 ms: sleep to the deadline itself.
    struct timespec ts {
        static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int Shell::run() {
    auto& loop = MainLoop::main();
    if (options_.runSeconds) loop.postAfterSeconds(*options_.runSeconds, [&loop] { loop.quit(); });
    runUntil(std::nullopt);
    return 0;
}

}  // namespace app
