// Recordings given in place of the microphone: every sample encoding sox writes reads as the tone it
// holds, a file cut short plays what it has, a looping file starts again, and files that are no
// usable recording are refused in words a person can act on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/file_input.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace platform::audio;

namespace {

// Rising zero crossings a second: the frequency of a clean sine.
double crossingsPerSecond(const std::vector<std::int16_t>& s) {
    int rising = 0;
    for (std::size_t i = 1; i < s.size(); ++i) rising += s[i - 1] < 0 && s[i] >= 0;
    return rising * 44100.0 / double(s.size());
}

fs::path sox(const std::string& name, const std::string& format, const std::string& synth) {
    const fs::path wav = testsupport::tempDir() / name;
    EXPECT_EQ(testsupport::runCommand("sox -n " + format + " '" + wav.string() + "' synth " + synth), 0)
        << name;
    return wav;
}

std::string le32(std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string le16(std::uint16_t v) {
    return std::string{char(v), char(v >> 8)};
}

// A WAV header by hand: `encoding`, `bits`, and a data chunk claiming `claimed` bytes.
std::string header(std::uint16_t encoding, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                   std::uint32_t claimed) {
    const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits / 8));
    return "RIFF" + le32(36 + claimed) + "WAVE" + "fmt " + le32(16) + le16(encoding) + le16(channels) +
           le32(rate) + le32(rate * align) + le16(align) + le16(bits) + "data" + le32(claimed);
}

TEST(WavInput, EveryEncodingReadsAsTheToneItHolds) {
    if (!testsupport::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    struct Case {
        const char* name;
        const char* format;
    } cases[] = {
        {"u8.wav", "-r 44100 -c 1 -e unsigned-integer -b 8"},
        {"s16.wav", "-r 44100 -c 1 -e signed-integer -b 16"},
        {"s24.wav", "-r 44100 -c 1 -e signed-integer -b 24"},
        {"s32.wav", "-r 44100 -c 1 -e signed-integer -b 32"},
        {"f32.wav", "-r 44100 -c 1 -e floating-point -b 32"},
        {"f64.wav", "-r 44100 -c 1 -e floating-point -b 64"},
        {"s24-48k-stereo.wav", "-r 48000 -c 2 -e signed-integer -b 24"},
        {"ulaw.wav", "-r 8000 -c 1 -e u-law"},  // compressed: decoded whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Error error;
        auto samples = loadWavMono44100(sox(c.name, c.format, "1 sine 440 vol 0.5"), &error);
        ASSERT_TRUE(samples) << error.text;
        EXPECT_NEAR(double(samples->size()), 44100.0, 64.0);
        EXPECT_NEAR(crossingsPerSecond(*samples), 440.0, 3.0);
    }
}

TEST(WavInput, AFileCutShortPlaysWhatItHasAndALoopStartsAgain) {
    // The header claims ten seconds, the file holds a tenth of one: a ramp of 4410 samples.
    std::string bytes = header(1, 1, 44100, 16, 441000);
    for (int i = 0; i < 4410; ++i) bytes += le16(static_cast<std::uint16_t>(i));
    const fs::path cut = testsupport::tempDir() / "cut.wav";
    testsupport::writeFile(cut, bytes);
    platform::Error error;
    auto samples = loadWavMono44100(cut, &error);
    ASSERT_TRUE(samples) << error.text;
    ASSERT_EQ(samples->size(), 4410u);
    for (int i = 0; i < 4410; ++i) ASSERT_EQ((*samples)[std::size_t(i)], i) << i;

    ASSERT_TRUE(setInputFile(cut, &error, /*loop=*/true)) << error.text;
    auto reader = openFileReader(currentFileSource());
    ASSERT_TRUE(reader);
    std::vector<std::int16_t> out(10000);
    reader->read(out.data(), 4000);
    reader->read(out.data() + 4000, 6000);  // across the loop's seam
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(out[std::size_t(i)], i % 4410) << i;
    clearInputFile();
}

TEST(WavInput, FilesThatAreNoUsableRecordingAreRefusedInWords) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"text.wav", "just some text, not audio", "is not a WAV recording"},
        {"empty.wav", "", "is not a WAV recording"},
        {"no-format.wav", "RIFF" + le32(4) + "WAVE", "has no format chunk"},
        {"no-data.wav", header(1, 1, 44100, 16, 0).substr(0, 36), "has no audio data"},
        {"empty-data.wav", header(1, 1, 44100, 16, 0), "has no audio data"},
        {"mp3-in-wav.wav", header(0x55, 1, 44100, 16, 4) + "abcd",
         "sample encoding (format 85) is not supported"},
        {"twelve-bit.wav", header(1, 1, 44100, 12, 4) + "abcd", "are not supported"},
        {"no-rate.wav", header(1, 1, 0, 16, 4) + "abcd", "format is damaged"},
        {"no-channels.wav", header(1, 0, 44100, 16, 4) + "abcd", "format is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = testsupport::tempDir() / c.name;
        testsupport::writeFile(file, c.bytes);
        platform::Error error;
        EXPECT_FALSE(setInputFile(file, &error));
        EXPECT_NE(error.text.find(file.string()), std::string::npos) << error.text;
        EXPECT_NE(error.text.find(c.says), std::string::npos) << error.text;
        EXPECT_FALSE(inputFileName());
    }
    platform::Error error;
    EXPECT_FALSE(setInputFile(testsupport::tempDir() / "missing.wav", &error));
    EXPECT_NE(error.text.find("missing.wav: cannot be opened: No such file or directory"), std::string::npos)
        << error.text;
}

}  // namespace
