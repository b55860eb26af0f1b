// Recordings given in place of the microphone: every sample encoding sox writes reads as the tone it
// holds, a file cut short plays what it has, a looping file starts again, and files that are no
// usable recording are refused in words a person can act on. A FIFO plays what its writer writes,
// and one nobody writes to is refused in seconds, not waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    DUDIR_NEED_PROGRAMS("sox");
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

using Clock = std::chrono::steady_clock;

fs::path makeFifo(const std::string& name) {
    const fs::path fifo = testsupport::tempDir() / name;
    fs::remove(fifo);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
    return fifo;
}

// Reads `seconds` of wall time from the current input, a buffer every 5 ms, as a capture would;
// returns the samples of the buffers that held sound (their silent tail cut) and the longest a
// read took.
std::vector<std::int16_t> playFor(FileReader& reader, double seconds, double* longestRead) {
    std::vector<std::int16_t> heard, buffer(1024);
    *longestRead = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t = Clock::now();
        reader.read(buffer.data(), buffer.size());
        *longestRead = std::max(*longestRead, std::chrono::duration<double>(Clock::now() - t).count());
        std::size_t n = buffer.size();
        while (n > 0 && buffer[n - 1] == 0) --n;
        heard.insert(heard.end(), buffer.begin(), buffer.begin() + long(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return heard;
}

// A FIFO that nobody opens for writing once hung the application for ever, with no window and no
// word: it is refused within seconds, and the error says why.
TEST(WavInput, AFifoNobodyWritesToIsRefusedWithinSeconds) {
    const fs::path fifo = makeFifo("nobody.fifo");
    const auto t0 = Clock::now();
    auto refused = std::async(std::launch::async, [fifo] {
        platform::Error error;
        const bool ok = setInputFile(fifo, &error);
        return std::make_pair(ok, error.text);
    });
    if (refused.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Free the waiting open (a writer that comes and goes) so the test can end.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        refused.wait();
        FAIL() << "setInputFile waited more than 20 s for a writer";
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto [ok, text] = refused.get();
    EXPECT_FALSE(ok);
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 10.0);
    EXPECT_NE(text.find(fifo.string() + ": no recording arrived within 5 seconds"), std::string::npos) << text;
    EXPECT_FALSE(inputFileName());
    // A writer that opens and closes without writing ends it at once, in words too.
    const fs::path gone = makeFifo("gone.fifo");
    std::thread writer([gone] {
        const int fd = ::open(gone.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    });
    platform::Error error;
    const auto t1 = Clock::now();
    EXPECT_FALSE(setInputFile(gone, &error));
    writer.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t1).count(), 4.0);
    EXPECT_NE(error.text.find("is not a WAV recording"), std::string::npos) << error.text;
}

// sox writing a one-second tone into a FIFO, the input reading it: the tone, once.
TEST(WavInput, AFifoThatSoxWritesToPlaysTheTone) {
    DUDIR_NEED_PROGRAMS("sox");
    const fs::path fifo = makeFifo("sox.fifo");
    auto sox = std::async(std::launch::async, [fifo] {
        return testsupport::runCommand("sox -n -r 48000 -c 2 -b 16 -t wav '" + fifo.string() +
                                       "' synth 1 sine 440 vol 0.5 2>/dev/null");
    });
    platform::Error error;
    ASSERT_TRUE(setInputFile(fifo, &error)) << error.text;
    EXPECT_EQ(inputFileName(), "sox.fifo");
    auto reader = openFileReader(currentFileSource());
    ASSERT_TRUE(reader);
    double longest = 0;
    const auto heard = playFor(*reader, 2.0, &longest);
    EXPECT_EQ(sox.get(), 0);
    EXPECT_NEAR(double(heard.size()), 44100.0, 2048.0);
    EXPECT_NEAR(crossingsPerSecond(heard) * double(heard.size()) / 44100.0, 440.0, 4.0);
    clearInputFile();
}

// A writer that does not know the length, falls behind for a second and then closes: the input
// never waits for it (the time behind is silence) and ends when it closes.
TEST(WavInput, AFifoWriterThatFallsBehindIsNeverWaitedFor) {
    const fs::path fifo = makeFifo("live.fifo");
    std::vector<std::int16_t> tone(22050);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * double(i) / 44100)));
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string head = header(1, 1, 44100, 16, 0xFFFFFFFFu);
        auto put = [fd](const void* data, std::size_t n) {
            const auto* p = static_cast<const char*>(data);
            while (n > 0) {
                const ssize_t w = ::write(fd, p, n);
                if (w <= 0) return;
                p += w;
                n -= std::size_t(w);
            }
        };
        put(head.data(), head.size());
        put(tone.data(), tone.size() * 2 - 1);  // the last sample's second byte comes after the pause
        std::this_thread::sleep_for(std::chrono::seconds(1));
        put(reinterpret_cast<const char*>(tone.data()) + tone.size() * 2 - 1, 1);
        put(tone.data(), tone.size() * 2);
        ::close(fd);
    });
    platform::Error error;
    ASSERT_TRUE(setInputFile(fifo, &error)) << error.text;
    auto reader = openFileReader(currentFileSource());
    ASSERT_TRUE(reader);
    double longest = 0;
    const auto heard = playFor(*reader, 2.5, &longest);
    writer.join();
    // No read waited for the writer: one that did would last most of its second's pause (a busy
    // machine may hold up any read for a moment).
    EXPECT_LT(longest, 0.5);
    ASSERT_EQ(heard.size(), 2 * tone.size());
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], tone[i % tone.size()]) << i;
    std::vector<std::int16_t> after(1024, 1);
    reader->read(after.data(), after.size());  // the writer has gone: silence
    EXPECT_EQ(std::count(after.begin(), after.end(), 0), 1024);
    clearInputFile();
}

}  // namespace
