// Running the built application from tests: a fixture with the application's path and a fresh
// folder, recordings made with sox, headless runs on the iPhone preset, the view dumps the runs write
// and a lookup of named views in them; and a windowed run under a virtual X server with an xwd
// screenshot of the window.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/foundation/value.h"
#include "tests/support/test_support.h"

namespace testsupport {

// The built application.
inline std::filesystem::path builtApp() {
    return bundleDir() / "Dudir";
}

class AppRunTest : public testing::Test {
  protected:
    using Value = platform::Value;

    void SetUp() override {
        app_ = builtApp();
        if (!std::filesystem::exists(app_)) DUDIR_MISSING() << "no built application at " << app_;
        dir_ = tempDir();
        log_ = dir_ / "log.txt";
    }
    // A recording of sox synth pieces ("6 sine 440 vol 0.5"), joined in order.
    std::filesystem::path recording(const std::string& name, const std::vector<std::string>& pieces) {
        std::string join = "sox";
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::filesystem::path piece = dir_ / (name + std::to_string(i) + ".wav");
            EXPECT_EQ(runCommand("sox -n -r 44100 -c 1 -b 16 '" + piece.string() + "' synth " + pieces[i]),
                      0);
            join += " '" + piece.string() + "'";
        }
        const std::filesystem::path out = dir_ / (name + ".wav");
        EXPECT_EQ(runCommand(join + " '" + out.string() + "'"), 0);
        return out;
    }
    // Runs the application headless on the iPhone preset in the test's folder with the given home
    // folder; its output goes to the log.
    int runHeadless(const std::filesystem::path& home, const std::filesystem::path& input,
                    const std::string& script, const std::string& env = {}) {
        const std::string cmd = "cd '" + dir_.string() + "' && DUDIR_HOME='" + home.string() + "' " + env +
                                " '" + app_.string() + "' --headless --device iphone --input '" +
                                input.string() + "' --script \"" + script + "\" >>'" + log_.string() +
                                "' 2>&1";
        return runCommand(cmd);
    }
    // A view dump the application wrote into the test's folder.
    Value dump(const std::string& name) {
        auto v = platform::jsonParse(readFile(dir_ / name));
        EXPECT_TRUE(v.has_value()) << name << "\n" << readFile(log_);
        return v ? *v : Value();
    }
    static const Value* view(const Value& tree, const std::string& name) {
        if (tree["name"].text() == name) return &tree;
        for (const auto& s : tree["subviews"].array())
            if (const Value* v = view(s, name)) return v;
        return nullptr;
    }
    static std::string text(const Value& d, const std::string& name) {
        const Value* v = view(d["views"], name);
        return v ? (*v)["text"].text() : "<no view " + name + ">";
    }

    std::filesystem::path app_, dir_, log_;
};

// Runs `command` (a windowed start of the application) under a virtual X server; once `ready` exists
// (looked for every 0.05 s, at most `readyPolls` times: give a loaded machine many) and a moment
// more, xwd takes the window named Dudir into `xwd`. Succeeds when both the screenshot
// and the application do; `out` gets what they printed. `screen`: the X server's screen.
inline int runWindowedWithScreenshot(const std::filesystem::path& dir, const std::string& command,
                                     const std::filesystem::path& ready, const std::filesystem::path& xwd,
                                     int readyPolls, std::string* out,
                                     const std::string& screen = "1280x1024x24") {
    const std::filesystem::path sh = dir / "windowed.sh";
    std::ofstream(sh) << command << " &\n"
                      << "app=$!\n"
                      << "for i in $(seq " << readyPolls << "); do [ -s '" << ready.string()
                      << "' ] && break; sleep 0.05; done\n"
                      << "sleep 0.3\n"
                      << "xwd -silent -name Dudir -out '" << xwd.string() << "'; shot=$?\n"
                      << "wait $app; code=$?\n"
                      << "echo \"xwd $shot, application $code\"\n"
                      << "[ $shot -eq 0 ] && [ $code -eq 0 ]\n";
    return runCommand("xvfb-run -a -s '-screen 0 " + screen + "' sh '" + sh.string() + "' 2>&1", out);
}

// An X window dump (ZPixmap, 24 or 32 bits per pixel, true colour) as 0xRRGGBB values.
struct XwdImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb;
    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

inline std::optional<XwdImage> readXwd(const std::filesystem::path& path, std::string* why) {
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

}  // namespace testsupport
