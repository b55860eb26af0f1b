// The application in a real X window (a virtual X server from xvfb-run): the window has the
// device's size, and a screenshot taken by an X tool (xwd) of the window shows the frame the
// application's own snapshot of the same moment shows; after a run of frames that repaint and
// present only what changed (a needle and labels following a recording), the window holds exactly,
// pixel for pixel, the whole frame the snapshot draws afresh. Skipped when xvfb-run or xwd is missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/ui/image.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;

TEST(WindowedRun, XScreenshotShowsTheSnapshotFrame) {
    if (!fs::exists(testsupport::builtApp())) DUDIR_MISSING() << "no built application";
    DUDIR_NEED_PROGRAMS("xvfb-run", "xwd");
    const fs::path dir = testsupport::tempDir();
    const fs::path png = dir / "app.png", xwd = dir / "window.xwd";
    // The pad preset draws at scale 1, so the window's pixels and the snapshot's match one to one.
    // The application waits (in real time, as a windowed run does) long enough for the dump.
    const std::string run = "'" + testsupport::builtApp().string() +
                            "' --device ipad --script 'wait 0.6; snapshot " + png.string() + "; wait 2'";
    std::string out;
    int rc = testsupport::runWindowedWithScreenshot(dir, "SDL_AUDIODRIVER=dummy " + run, png, xwd, 600, &out);
    ASSERT_EQ(rc, 0) << out;

    auto snap = ui::Image::fromFile(png);
    ASSERT_TRUE(snap) << out;
    std::string why;
    auto window = testsupport::readXwd(xwd, &why);
    ASSERT_TRUE(window) << why;
    ASSERT_EQ(window->width, 1024);
    ASSERT_EQ(window->height, 768);
    ASSERT_EQ(snap->pixelWidth(), 1024);
    ASSERT_EQ(snap->pixelHeight(), 768);
    // The same frame: nearly every pixel agrees (within rounding of the blit), and the few that do
    // not are what moves (the level meter follows whatever the audio input delivers).
    long same = 0, total = 0;
    for (int y = 0; y < 768; y += 2)
        for (int x = 0; x < 1024; x += 2) {
            ui::Color c = snap->pixel(x, y);
            std::uint32_t v = window->at(x, y);
            auto near = [](double a, std::uint32_t b) {
                return std::abs(static_cast<int>(a * 255 + 0.5) - static_cast<int>(b)) <= 2;
            };
            same += near(c.r, (v >> 16) & 255) && near(c.g, (v >> 8) & 255) && near(c.b, v & 255);
            ++total;
        }
    EXPECT_GT(static_cast<double>(same) / total, 0.98) << same << " of " << total << " pixels agree";
}

// Without --device or --scale the window is the largest device class that fits the display with
// room for its panels, at the largest whole scale; either option keeps the window it names.
TEST(WindowedRun, WithoutDeviceOrScaleTheWindowFitsTheDisplay) {
    if (!fs::exists(testsupport::builtApp())) DUDIR_MISSING() << "no built application";
    DUDIR_NEED_PROGRAMS("xvfb-run", "xwd");
    const struct {
        const char* screen;
        const char* options;
        int width, height;
    } cases[] = {
        {"1920x1080x24", "", 1024, 768},
        {"1024x768x24", "", 568, 320},
        {"1920x1080x24", "--scale 1", 568, 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " " + c.options);
        const fs::path dir = testsupport::tempDir();
        const fs::path png = dir / "app.png", xwd = dir / "window.xwd";
        const std::string run = "SDL_AUDIODRIVER=dummy '" + testsupport::builtApp().string() + "' " + c.options +
                                " --script 'wait 0.6; snapshot " + png.string() + "; wait 1.5'";
        std::string out;
        ASSERT_EQ(testsupport::runWindowedWithScreenshot(dir, run, png, xwd, 600, &out, c.screen), 0) << out;
        std::string why;
        auto window = testsupport::readXwd(xwd, &why);
        ASSERT_TRUE(window) << why;
        EXPECT_EQ(window->width, c.width);
        EXPECT_EQ(window->height, c.height);
    }
}

TEST(WindowedRun, PartialFramesLeaveExactlyTheWholeFrame) {
    if (!fs::exists(testsupport::builtApp())) DUDIR_MISSING() << "no built application";
    DUDIR_NEED_PROGRAMS("xvfb-run", "xwd", "sox");
    const fs::path dir = testsupport::tempDir();
    // Notes held, a glide across several notes and a low note, then silence: the needle, the note,
    // frequency and level follow it in frames that each repaint a few rectangles, and then the
    // screen stands still for the snapshot and the screenshot.
    const fs::path recording = dir / "tune.wav";
    ASSERT_EQ(testsupport::runCommand("sox -n -r 44100 -c 1 -b 16 '" + recording.string() +
                                      "' synth 0.8 sine 440 vol 0.5 : synth 1 sine 300-520 vol 0.5 : synth 0.8 sine "
                                      "196 vol 0.3"),
              0);
    const std::string app = testsupport::builtApp().string();
    for (const char* mode : {"advanced", "easy", "stage"}) {
        SCOPED_TRACE(mode);
        const fs::path home = dir / (std::string("home-") + mode), png = dir / (std::string(mode) + ".png"),
                       xwd = dir / (std::string(mode) + ".xwd"), frames = dir / (std::string(mode) + ".frames");
        std::string out;
        ASSERT_EQ(testsupport::runCommand("DUDIR_HOME='" + home.string() + "' SDL_AUDIODRIVER=dummy '" + app +
                                              "' --headless --device ipad --script 'tap-view mode." + mode +
                                              "; wait 1' 2>&1",
                                          &out),
                  0)
            << out;
        const std::string run = "DUDIR_HOME='" + home.string() + "' DUDIR_FRAME_STATS='" + frames.string() +
                                "' SDL_AUDIODRIVER=dummy '" + app + "' --device ipad --input '" + recording.string() +
                                "' --script 'wait 6; snapshot " + png.string() + "; wait 2'";
        ASSERT_EQ(testsupport::runWindowedWithScreenshot(dir, run, png, xwd, 600, &out), 0) << out;
        // Frames beyond the first whole one (Easy measures twice a second, the others follow the
        // needle at the frame rate).
        EXPECT_GT(std::atoi(testsupport::readFile(frames).c_str()), 5) << out;
        auto snap = ui::Image::fromFile(png);
        ASSERT_TRUE(snap) << out;
        std::string why;
        auto window = testsupport::readXwd(xwd, &why);
        ASSERT_TRUE(window) << why;
        ASSERT_EQ(window->width, snap->pixelWidth());
        ASSERT_EQ(window->height, snap->pixelHeight());
        long differ = 0;
        std::string first;
        for (int y = 0; y < window->height; ++y)
            for (int x = 0; x < window->width; ++x) {
                const ui::Color c = snap->pixel(x, y);
                auto byte = [](double v) { return static_cast<std::uint32_t>(v * 255 + 0.5); };
                const std::uint32_t want = (byte(c.r) << 16) | (byte(c.g) << 8) | byte(c.b), got = window->at(x, y);
                if (want == got) continue;
                if (!differ++) {
                    char buf[96];
                    std::snprintf(buf, sizeof buf, "first at %d,%d: window %06x, snapshot %06x", x, y, got, want);
                    first = buf;
                }
            }
        EXPECT_EQ(differ, 0) << first;
    }
}
