// Running the built application from tests: a fixture with the application's path and a fresh
// folder, recordings made with sox, headless runs on the iPhone preset, the view dumps the runs write
// and a lookup of named views in them; and a windowed run under a virtual X server with an xwd
// screenshot of the window.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

}  // namespace testsupport
