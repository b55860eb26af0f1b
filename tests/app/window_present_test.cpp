// Frames presented to a window of a private virtual X server (Xvfb; skipped when it is missing), at
// 24 and 16 bits a pixel: the server's copy of the window, read back through a connection of its
// own, holds exactly the rectangles presented (clipped to the window) and the older pixels
// elsewhere, also after the window and its surface were resized. The check reads the window until it
// matches: a frame the presenter left in Xlib's buffer never arrives, and the check fails at its
// hang guard. A window on another video driver gets no X11 presenter (SDL presents it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "app/window_present.h"
#include "platform/runloop/main_loop.h"
#include "tests/support/test_support.h"

// Last: the X11 headers define names (None, Status, Bool...) the other headers may use.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

// An Xvfb of its own: -displayfd picks a free display number and reports it once the server is ready.
class PrivateXServer {
public:
    bool start(int depth, std::string* why) {
        int fds[2];
        if (pipe(fds) != 0) return *why = "pipe", false;
        const std::string screen = "640x480x" + std::to_string(depth);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return *why = "cannot start Xvfb", false;
        }
        std::string number;
        // A hang guard only: a loaded machine may take a while to start the server.
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 60'000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return *why = "Xvfb reported no display", false;
        display_ = ":" + number;
        return true;
    }
    ~PrivateXServer() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Raw pixel values of an SDL surface (any 2 or 4 bytes a pixel), row by row.
std::uint32_t rawPixel(const SDL_Surface* s, int x, int y) {
    const auto* row = static_cast<const Uint8*>(s->pixels) + static_cast<std::ptrdiff_t>(y) * s->pitch;
    if (s->format->BytesPerPixel == 2) {
        Uint16 v;
        std::memcpy(&v, row + x * 2, 2);
        return v;
    }
    Uint32 v;
    std::memcpy(&v, row + x * 4, 4);
    return v;
}

// A picture where every pixel differs from its neighbours and from the same pixel of another seed,
// so a rectangle sent from or to the wrong place shows.
void paint(SDL_Surface* s, int seed) {
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w; ++x) {
            SDL_Rect px{x, y, 1, 1};
            SDL_FillRect(s, &px,
                         SDL_MapRGB(s->format, static_cast<Uint8>(x * 7 + seed * 50), static_cast<Uint8>(y * 5 + seed * 90),
                                    static_cast<Uint8>((x + y) * 3 + seed * 30)));
        }
}

// What the window should show: the surface's raw pixels as of the rectangles presented.
struct Expected {
    int w = 0, h = 0;
    std::vector<std::uint32_t> pixels;
    void reset(const SDL_Surface* s) {
        w = s->w;
        h = s->h;
        pixels.assign(static_cast<std::size_t>(w) * h, 0);
        take(s, SDL_Rect{0, 0, w, h});
    }
    void take(const SDL_Surface* s, const SDL_Rect& r) {
        SDL_Rect whole{0, 0, w, h}, c;
        if (!SDL_IntersectRect(&r, &whole, &c)) return;
        for (int y = c.y; y < c.y + c.h; ++y)
            for (int x = c.x; x < c.x + c.w; ++x) pixels[static_cast<std::size_t>(y) * w + x] = rawPixel(s, x, y);
    }
};

// Reads the window through its own connection until it shows `want` (a hang guard of 20 s);
// the first differing pixel otherwise.
std::string windowDiffers(Display* reader, unsigned long window, const Expected& want) {
    std::string last = "no image";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
        XImage* image = XGetImage(reader, window, 0, 0, static_cast<unsigned>(want.w), static_cast<unsigned>(want.h),
                                  AllPlanes, ZPixmap);
        if (image) {
            last.clear();
            for (int y = 0; y < want.h && last.empty(); ++y)
                for (int x = 0; x < want.w; ++x) {
                    const unsigned long got = XGetPixel(image, x, y);
                    const std::uint32_t w = want.pixels[static_cast<std::size_t>(y) * want.w + x];
                    if (got != w) {
                        last = "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(got) +
                               ", not " + std::to_string(w);
                        break;
                    }
                }
            XDestroyImage(image);
            if (last.empty()) return last;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
}

class WindowPresent : public testing::TestWithParam<int> {
protected:
    // The connections close before their server ends (Xlib ends a process whose server went away).
    void TearDown() override {
        presenter_.reset();
        if (window_) SDL_DestroyWindow(window_);
        if (reader_) XCloseDisplay(reader_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        server_.stop();
    }
    PrivateXServer server_;
    std::unique_ptr<app::WindowPresenter> presenter_;
    SDL_Window* window_ = nullptr;
    Display* reader_ = nullptr;
};

TEST_P(WindowPresent, TheServerShowsExactlyThePresentedRectangles) {
    DUDIR_NEED_PROGRAMS("Xvfb");
    std::string why;
    ASSERT_TRUE(server_.start(GetParam(), &why)) << why;
    setenv("DISPLAY", server_.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("present", 20, 20, 300, 200, SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    presenter_ = app::WindowPresenter::forWindow(window_);
    app::WindowPresenter* presenter = presenter_.get();
    ASSERT_NE(presenter, nullptr);
    reader_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(reader_, nullptr);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window_, &info));
    const unsigned long xwindow = info.info.x11.window;

    SDL_Surface* s = SDL_GetWindowSurface(window_);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->format->BytesPerPixel, GetParam() == 16 ? 2 : 4);
    Expected want;
    paint(s, 0);
    ASSERT_TRUE(presenter->presentAll(s));
    want.reset(s);
    EXPECT_EQ(windowDiffers(reader_, xwindow, want), "");

    // The whole surface changes, a few rectangles go out: inside, a single pixel, across the right
    // and bottom edges, across the top left corner, and one wholly outside.
    paint(s, 1);
    const std::vector<SDL_Rect> rects = {{10, 20, 50, 30}, {100, 5, 1, 1}, {280, 170, 40, 60}, {-5, -5, 10, 10},
                                         {400, 10, 20, 20}};
    ASSERT_TRUE(presenter->present(s, rects.data(), static_cast<int>(rects.size())));
    for (const SDL_Rect& r : rects) want.take(s, r);
    EXPECT_EQ(windowDiffers(reader_, xwindow, want), "");
    EXPECT_EQ(presenter->rectanglesSent(), 5u);  // the whole one and the four that touch the window

    // A resized window has a new surface: the presenter follows it.
    SDL_SetWindowSize(window_, 360, 150);
    s = SDL_GetWindowSurface(window_);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->w, 360);
    ASSERT_EQ(s->h, 150);
    paint(s, 2);
    ASSERT_TRUE(presenter->presentAll(s));
    want.reset(s);
    EXPECT_EQ(windowDiffers(reader_, xwindow, want), "");
    paint(s, 3);
    const SDL_Rect late{300, 100, 100, 100};
    ASSERT_TRUE(presenter->present(s, &late, 1));
    want.take(s, late);
    EXPECT_EQ(windowDiffers(reader_, xwindow, want), "");
}

INSTANTIATE_TEST_SUITE_P(Depths, WindowPresent, testing::Values(24, 16),
                         [](const testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Bits"; });

// The application's window on a display stays unmapped while its first screen is made, and is
// mapped with its first frame already in it: the window is never seen empty.
TEST(ShellOnADisplay, TheWindowIsHiddenUntilShownWithItsFirstFrame) {
    DUDIR_NEED_PROGRAMS("Xvfb");
    PrivateXServer server;
    std::string why;
    ASSERT_TRUE(server.start(24, &why)) << why;
    setenv("DISPLAY", server.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    Display* reader = XOpenDisplay(server.display().c_str());
    ASSERT_NE(reader, nullptr);
    {
        app::Options o;
        o.device = app::DeviceClass::iPhone35;
        app::Shell shell(o);
        ASSERT_TRUE(shell.start());
        ASSERT_FALSE(shell.isHeadless());
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(shell.window(), &info));
        const unsigned long xwindow = info.info.x11.window;
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(reader, xwindow, &a));
        EXPECT_EQ(a.map_state, IsUnmapped);

        // The first frame, drawn while the window is hidden, is what the shown window holds.
        SDL_Surface* s = SDL_GetWindowSurface(shell.window());
        ASSERT_NE(s, nullptr);
        paint(s, 0);
        Expected want;
        want.reset(s);
        shell.show();
        ASSERT_TRUE(XGetWindowAttributes(reader, xwindow, &a));
        EXPECT_EQ(a.map_state, IsViewable);
        EXPECT_EQ(windowDiffers(reader, xwindow, want), "");
        shell.show();  // once shown, nothing more happens
        ASSERT_TRUE(XGetWindowAttributes(reader, xwindow, &a));
        EXPECT_EQ(a.map_state, IsViewable);
    }
    XCloseDisplay(reader);
    // SDL's connection closes before its server ends.
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    platform::MainLoop::main().resetForTesting();
    server.stop();
}

TEST(WindowPresentOther, AWindowOffAnX11DisplayHasNoPresenter) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* w = SDL_CreateWindow("offscreen", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(w, nullptr) << SDL_GetError();
    EXPECT_EQ(app::WindowPresenter::forWindow(w), nullptr);
    EXPECT_EQ(app::WindowPresenter::forWindow(nullptr), nullptr);
    SDL_DestroyWindow(w);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
