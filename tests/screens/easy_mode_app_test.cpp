// The Easy screen end to end, as a person would check it: the built application, headless, with a
// guitar tuning chosen and a recording of E2 (made by sox) in place of the microphone. The dumps
// must show "E2" with the needle upright, the centre dot lit, the green pair and string 1
// highlighted; stepping to string 4 moves the highlight and the target reads G3; tapping play puts
// the E2 reference tone into the audio output (SDL's disk driver) at the pitch the tuner calls E2
// in tune, while the needle shows the dimmed look.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "dudir/data_model.h"
#include "dudir/reference_tone.h"
#include "platform/foundation/json.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

fs::path bundle() {
    if (const char* b = std::getenv("DUDIR_BUNDLE"); b && *b) return b;
    return testsupport::bundleDir();
}

// The view named `name` in a dump (depth first), or null.
const Value* findView(const Value& node, const std::string& name) {
    if (node["name"].text() == name) return &node;
    for (const Value& child : node["subviews"].array())
        if (const Value* found = findView(child, name)) return found;
    return nullptr;
}

Value readDump(const fs::path& path) {
    auto parsed = platform::jsonParse(testsupport::readFile(path));
    EXPECT_TRUE(parsed) << path;
    return parsed ? *parsed : Value();
}

std::vector<std::int16_t> readSamples(const fs::path& path) {
    std::string bytes = testsupport::readFile(path);
    std::vector<std::int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

}  // namespace

TEST(EasyModeApp, GuitarTuningWithARecordedE2) {
    const fs::path app = bundle() / "Dudir";
    if (!fs::exists(app)) DUDIR_MISSING() << "no built application at " << app;
    if (!fs::exists(bundle() / "Guitar_E2.m4a")) DUDIR_MISSING() << "the bundle has no reference tones";
    DUDIR_NEED_PROGRAMS("sox");
    const fs::path dir = testsupport::tempDir();

    // The user's choices: the Easy screen with the standard guitar tuning.
    {
        DataModel model(bundle() / "shader.o");
        model.updateUserChoicesWithDudirMode(3);
        model.updateUserChoicesWithTuningID(3);
        model.updateUserChoicesWithTranspositionID(12);
        model.updateUserChoicesWithNotation(0);
    }
    const fs::path wav = dir / "e2.wav";
    ASSERT_EQ(testsupport::runCommand("sox -n -r 44100 -b 16 -c 1 '" + wav.string() +
                                      "' synth 20 sine 82.41 sine 164.82 sine 247.23 gain -n -6"),
              0);

    // The panel sits at (355, 27) on this device: the stepper's halves at x 383 and 434, y 286; the
    // play button at (507, 287).
    const std::string script =
        "wait 1.6; dump " + (dir / "tuned.json").string() + "; snapshot " + (dir / "tuned.png").string() +
        "; tap 434,286; wait 0.1; tap 434,286; wait 0.1; tap 434,286; wait 0.3; dump " +
        (dir / "string4.json").string() +
        "; tap 383,286; wait 0.1; tap 383,286; wait 0.1; tap 383,286; wait 0.3; tap 507,287; wait 0.05; "
        "dump " +
        (dir / "playing.json").string() + "; snapshot " + (dir / "playing.png").string() +
        "; wait 0.5; snapshot " + (dir / "later.png").string();
    const fs::path out = dir / "out.raw";
    std::string log;
    const int rc = testsupport::runCommand("SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + out.string() +
                                               "' SDL_DISKAUDIODELAY=4 '" + app.string() +
                                               "' --headless --device iphone --input '" + wav.string() +
                                               "' --script '" + script + "' 2>&1",
                                           &log);
    ASSERT_EQ(rc, 0) << log;

    Value tuned = readDump(dir / "tuned.json");
    EXPECT_EQ(tuned["root"].text(), "EasyModeViewController");
    const Value& views = tuned["views"];
    auto view = [](const Value& root, const char* name) {
        const Value* v = findView(root, name);
        EXPECT_TRUE(v) << name;
        return v ? *v : Value();
    };
    EXPECT_EQ(view(views, "easyNeedle.noteName")["text"].text(), "E2");
    EXPECT_EQ(view(views, "easyNeedle.needle")["angle"].asDouble(), 0.0);
    EXPECT_EQ(view(views, "easyNeedle.needle")["alpha"].asDouble(), 1.0);
    EXPECT_EQ(view(views, "easyNeedle.dot")["alpha"].asDouble(), 1.0);
    EXPECT_EQ(view(views, "easyNeedle.dot")["frame"].at(0).asDouble(), 141.0);
    EXPECT_EQ(view(views, "easyNeedle.sharpArrow")["image"].text(), "Arrow_green");
    EXPECT_EQ(view(views, "easyNeedle.flatArrow")["image"].text(), "Arrow_green");
    EXPECT_EQ(view(views, "easyPanel.icons")["image"].text(), "Icons_Guitar@2x");
    EXPECT_EQ(view(views, "easyPanel.highlight")["frame"].at(0).asDouble(), 43.0);
    EXPECT_EQ(view(views, "easyPanel.target")["text"].text(), "Your target is\nE2");

    Value string4 = readDump(dir / "string4.json");
    EXPECT_EQ(view(string4["views"], "easyPanel.highlight")["frame"].at(0).asDouble(), 43.0 + 3 * 15);
    EXPECT_EQ(view(string4["views"], "easyPanel.target")["text"].text(), "Your target is\nG3");

    // While the tone plays: no name, no arrows, needle and dot dimmed.
    Value playing = readDump(dir / "playing.json");
    EXPECT_EQ(view(playing["views"], "easyPanel.target")["text"].text(), "Your target is\nE2");
    EXPECT_EQ(view(playing["views"], "easyNeedle.noteName")["text"].text(), "");
    EXPECT_EQ(view(playing["views"], "easyNeedle.needle")["alpha"].asDouble(), 0.4);
    EXPECT_EQ(view(playing["views"], "easyNeedle.dot")["alpha"].asDouble(), 0.4);
    EXPECT_FALSE(findView(playing["views"], "easyNeedle.sharpArrow"));

    // The output: silence, then the reference tone at the pitch the tuner calls E2 in tune (82.41 Hz
    // at A 440): the recording (a third of a cent flat) played that much faster.
    const std::vector<std::int16_t> output = readSamples(out);
    std::size_t start = 0, end = output.size() / 2;
    while (start < end && output[2 * start] == 0) ++start;
    while (end > start && output[2 * (end - 1)] == 0) --end;
    ASSERT_GT(end - start, 22050u) << "less than 0.5 s of the tone reached the output";
    const double e2 = 440 * std::exp2(-29 / 12.0);
    const auto played = reference_tone::measuredPitch(output.data() + 2 * start, end - start, e2);
    ASSERT_TRUE(played);
    EXPECT_NEAR(1200 * std::log2(*played / e2), 0.0, 0.1) << *played;
    std::size_t same = 0;
    for (std::size_t i = 0; i < end - start; ++i)
        same += output[2 * (start + i)] == output[2 * (start + i) + 1];
    EXPECT_EQ(same, end - start);  // both channels alike, as the mono recording
}
