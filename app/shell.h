#pragma once
// The application shell: the command line, the SDL window (or the offscreen driver when headless),
// and the event loop that drives the main run loop. Window events become the application's
// life-cycle notifications: minimised is "background", restored is "foreground", closing the
// window ends the application.
#include <SDL2/SDL.h>

#include "platform/runloop/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app {

enum class DeviceClass { iPad, iPhone35, iPhone };
class DisplayWait;
class WindowPresenter;

struct Options {
    bool headless = false;
    std::optional<double> runSeconds;  // --run SECONDS: end after that much time
    DeviceClass device = DeviceClass::iPhone;
    std::string deviceName = "iphone";  // the device preset of --device (ui::DeviceConfig::preset)
    int windowScale = 1;              // --scale N: the window is N pixels a point
    bool deviceGiven = false;         // --device was given
    bool scaleGiven = false;          // --scale was given
    std::string inputFile;            // --input FILE.wav: a recording in place of the microphone
    std::string snapshot;             // --snapshot FILE.png
    std::string script;               // --script "...": commands for a headless run
    bool help = false;
    std::string error;                // set when the command line is wrong
};

// Parses argv (without argv[0]). Unknown arguments are an error.
Options parseOptions(const std::vector<std::string>& args);
std::string usage();

// Landscape size in points of a device class.
struct PointSize {
    int width, height;
};
PointSize pointSize(DeviceClass device);
const char* deviceName(DeviceClass device);

// The window for a display of `display` pixels whose usable part (what the desktop's panels leave,
// as far as the display tells; else the whole display) is `usable`: the largest device class whose
// window fits with room for a title bar and the panels, at the largest whole scale (1 to 4) that
// fits; the smallest class at scale 1 when nothing fits.
struct WindowFit {
    DeviceClass device;
    int scale;
};
WindowFit fitWindow(PointSize display, PointSize usable);
// With neither --device nor --scale given, a windowed start takes the fit of the display the window
// opens on (`options` unchanged when that display cannot be asked).
void fitWindowToDisplay(Options& options);

class Shell {
public:
    explicit Shell(Options options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Opens the window (offscreen when headless or when no display can be opened); false with a
    // message on stderr when SDL cannot start at all. A window on a display stays hidden until
    // show(): nobody looks at an empty window while the first screen is made.
    bool start();
    // Shows the window with what its surface holds (the first frame, drawn while it was hidden).
    void show();
    // Runs until the window is closed, quit() is called, or --run's time is over. Returns the exit code.
    int run();

    // Turns one SDL event into what the application sees (notifications, quit, touches on the key
    // window, typed text). Public for tests.
    void handleEvent(const SDL_Event& event);
    // Runs the loop (events, the main run loop, drawing) until `until` on the loop's clock, or until
    // quit. Returns false when quit was asked for.
    bool runUntil(std::optional<platform::Nanos> until);

    bool isHeadless() const { return headless_; }
    // Turns the loop of runUntil has made (each one a wake-up).
    std::uint64_t turns() const { return turns_; }
    bool isInBackground() const { return background_; }
    SDL_Window* window() const { return window_; }
    const Options& options() const { return options_; }

    // Shows `count` rectangles (pixels) of `surface`, the window's surface, in the window; with
    // none, the whole surface. On an X11 display the pixels go out without waiting for the server.
    void present(SDL_Surface* surface, const SDL_Rect* rects = nullptr, int count = 0);

    // Called after every turn of the loop to draw the window; the default fills the background colour.
    void setRenderer(std::function<void(SDL_Window*)> render) { render_ = std::move(render); }

private:
    void drawBackground();
    // Sleeps until `deadline` on the loop's clock (none: until an event), or until an event comes.
    void waitUntil(std::optional<platform::Nanos> deadline);
    void dispatchWaited(const SDL_Event& event);
    Options options_;
    bool headless_ = false;
    bool background_ = false;
    bool mouseDown_ = false;
    SDL_Window* window_ = nullptr;
    Uint32 wakeEvent_ = 0;
    // When the last frame was drawn while something moved (the loop's clock); none while nothing does.
    std::optional<platform::Nanos> lastFrame_;
    std::uint64_t turns_ = 0;
    std::shared_ptr<DisplayWait> displayWait_;  // X11 windows: the precise wait
    std::unique_ptr<WindowPresenter> presenter_;  // X11 windows: frames sent without a round trip
    // Whether SDL must read the display before the next turn: after display input, and at least
    // every kPumpInterval (SDL keeps the screen saver away while pumping, resetting it every 30 s at
    // most; a signal interrupts the wait and is read at once).
    bool pumpDisplay_ = true;
    bool flushDisplay_ = true;  // this turn read the display: what SDL answered goes out before the wait
    platform::Nanos lastPump_ = 0;
    static constexpr platform::Nanos kPumpInterval = 10'000'000'000;
    std::function<void(SDL_Window*)> render_;
};

}  // namespace app
