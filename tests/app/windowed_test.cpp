// The application in a real X window (a virtual X server from xvfb-run): the window has the
// device's size, and a screenshot taken by an X tool (xwd) of the window shows the frame the
// application's own snapshot of the same moment shows. Skipped when xvfb-run or xwd is missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/ui/image.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;

namespace {

// An X window dump (ZPixmap, 24 or 32 bits per pixel, true colour) as 0xRRGGBB values.
struct XwdImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb;
    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

std::optional<XwdImage> readXwd(const fs::path& path, std::string* why) {
    std::string data = testsupport::readFile(path);
    auto be32 = [&](std::size_t off) -> std::uint32_t {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + off;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    if (data.size() < 100) return *why = "too short", std::nullopt;
    const std::uint32_t headerSize = be32(0), version = be32(4), format = be32(8);
    const std::uint32_t width = be32(16), height = be32(20), byteOrder = be32(28);
    const std::uint32_t bpp = be32(44), bytesPerLine = be32(48);
    const std::uint32_t redMask = be32(56), greenMask = be32(60), blueMask = be32(64), ncolors = be32(76);
    if (version != 7 || format != 2) return *why = "not a version 7 ZPixmap dump", std::nullopt;
    if (bpp != 32 && bpp != 24)
        return *why = "unsupported " + std::to_string(bpp) + " bits per pixel", std::nullopt;
    const std::size_t start = headerSize + static_cast<std::size_t>(ncolors) * 12;
    if (data.size() < start + static_cast<std::size_t>(bytesPerLine) * height)
        return *why = "truncated", std::nullopt;
    auto shiftOf = [](std::uint32_t mask) {
        int s = 0;
        while (mask && !(mask & 1)) mask >>= 1, ++s;
        return s;
    };
    XwdImage img;
    img.width = static_cast<int>(width);
    img.height = static_cast<int>(height);
    img.rgb.resize(static_cast<std::size_t>(width) * height);
    const int bytes = static_cast<int>(bpp / 8);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p =
                reinterpret_cast<const unsigned char*>(data.data()) + start + y * bytesPerLine + x * bytes;
            std::uint32_t v = 0;
            for (int i = 0; i < bytes; ++i)
                v |= std::uint32_t{p[i]} << (byteOrder == 0 ? 8 * i : 8 * (bytes - 1 - i));  // 0: LSB first
            std::uint32_t r = (v & redMask) >> shiftOf(redMask), g = (v & greenMask) >> shiftOf(greenMask),
                          b = (v & blueMask) >> shiftOf(blueMask);
            img.rgb[y * width + x] = (r << 16) | (g << 8) | b;
        }
    return img;
}

}  // namespace

TEST(WindowedRun, XScreenshotShowsTheSnapshotFrame) {
    if (!fs::exists(testsupport::builtApp())) GTEST_SKIP() << "no built application";
    if (!testsupport::haveProgram("xvfb-run") || !testsupport::haveProgram("xwd"))
        GTEST_SKIP() << "xvfb-run or xwd is not installed";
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
    auto window = readXwd(xwd, &why);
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
