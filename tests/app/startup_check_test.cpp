// What a start says when the machine lacks a display or an audio input, for every kind of start.
#include "app/startup_check.h"

#include <gtest/gtest.h>

namespace {

TEST(StartupCheck, MissingDisplayOrInputIsSaidForEveryKindOfStart) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool display;
        int devices;
        bool displayMissing, inputMissing, fatal;
        const char* says;  // a piece of the message ("" when there is none)
    } cases[] = {
        {"desktop with a microphone", {}, true, 1, false, false, false, ""},
        {"desktop, the audio system cannot tell", {}, true, -1, false, false, false, ""},
        // The tuner says what is missing (no sound server, no microphone) as it starts, once.
        {"desktop without a microphone", {}, true, 0, false, true, false, ""},
        {"desktop, a recording given", {"--input", "a.wav"}, true, 0, false, false, false, ""},
        {"no display, a microphone", {}, false, 2, true, false, true, "no display to open"},
        {"no display, no microphone",
         {},
         false,
         0,
         true,
         true,
         true,
         "./run --headless --input note.wav --script"},
        {"headless without a microphone",
         {"--headless"},
         false,
         0,
         false,
         true,
         false,
         "a headless run tunes a recording given with --input"},
        {"headless with a recording",
         {"--headless", "--input", "a.wav", "--script", "wait 1"},
         false,
         0,
         false,
         false,
         false,
         ""},
        // Without --headless a script, a snapshot or a timed run is a windowed run: with no display
        // it says so and stops, as any windowed start does.
        {"scripted without a display",
         {"--script", "wait 1"},
         false,
         1,
         true,
         false,
         true,
         "run it headless"},
        {"a snapshot without a display",
         {"--snapshot", "a.png"},
         false,
         1,
         true,
         false,
         true,
         "no display to open"},
        {"a timed run without a display", {"--run", "1"}, false, 1, true, false, true, "no display to open"},
        {"headless, scripted, snapshot and timed",
         {"--headless", "--input", "a.wav", "--script", "wait 1", "--snapshot", "a.png", "--run", "1"},
         false,
         0,
         false,
         false,
         false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::Options o = app::parseOptions(c.args);
        ASSERT_TRUE(o.error.empty()) << o.error;
        app::StartupCheck check = app::checkStartup(o, c.display, c.devices);
        EXPECT_EQ(check.displayMissing, c.displayMissing);
        EXPECT_EQ(check.inputMissing, c.inputMissing);
        EXPECT_EQ(check.fatal, c.fatal);
        if (*c.says) {
            EXPECT_NE(check.message.find(c.says), std::string::npos) << check.message;
        } else {
            EXPECT_EQ(check.message, "");
        }
        EXPECT_EQ(check.message.find("no display") != std::string::npos, c.displayMissing) << check.message;
        // Only a start that stops here says the input is missing: otherwise the tuner says it.
        EXPECT_EQ(check.message.find("no microphone") != std::string::npos, c.inputMissing && c.fatal)
            << check.message;
    }
    // A named display that does not open says why.
    app::StartupCheck check =
        app::checkStartup(app::Options{}, false, 1, "DISPLAY is \":5\", but it cannot be opened");
    EXPECT_TRUE(check.fatal);
    EXPECT_NE(check.message.find("(DISPLAY is \":5\", but it cannot be opened)"), std::string::npos)
        << check.message;
    EXPECT_TRUE(app::windowWanted(app::Options{}));
    EXPECT_FALSE(app::windowWanted(app::parseOptions({"--headless"})));
    for (const char* option : {"--script", "--snapshot", "--run"})
        EXPECT_TRUE(app::windowWanted(app::parseOptions({option, "1"}))) << option;
}

}  // namespace
