// The Easy screen end to end, as a person would check it: the built application, headless, with a
// guitar tuning chosen and a recording of E2 (made by sox) in place of the microphone. The dumps
// must show "E2" with the needle upright, the centre dot lit, the green pair and string 1
// highlighted; stepping to string 4 moves the highlight and the target reads G3; tapping play puts
// the decoded E2 reference tone into the audio output (SDL's disk driver, compared sample by
// sample with ffmpeg's decoding of the same file) while the needle shows the dimmed look.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "dudir/data_model.h"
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
    DUDIR_NEED_PROGRAMS("sox", "ffmpeg");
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

    // The output: silence, then the reference tone exactly as ffmpeg decodes it.
    const fs::path ref = dir / "ref.raw";
    ASSERT_EQ(testsupport::runCommand("ffmpeg -nostdin -loglevel error -y -i '" +
                                      (bundle() / "Guitar_E2.m4a").string() + "' -f s16le -ac 1 -ar 44100 '" +
                                      ref.string() + "'"),
              0);
    const std::vector<std::int16_t> tone = readSamples(ref), output = readSamples(out);
    // Up to where the application stopped playing (it ends long before the tone does).
    std::size_t start = 0, end = output.size() / 2;
    while (start < end && output[2 * start] == 0) ++start;
    while (end > start && output[2 * (end - 1)] == 0) --end;
    const std::size_t frames = std::min(end - start, tone.size());
    ASSERT_GT(frames, 4410u) << "less than 0.1 s of the tone reached the output";
    std::size_t same = 0;
    for (std::size_t i = 0; i < frames; ++i)
        if (output[2 * (start + i)] == tone[i] && output[2 * (start + i) + 1] == tone[i]) ++same;
    EXPECT_EQ(same, frames);
}
