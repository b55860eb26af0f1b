// Real sounds through the recorder callback: tones made by sox and notes rendered by fluidsynth from
// the General MIDI soundfont, fed in 1024-frame buffers as the capture delivers them. The sounds
// are made in a temporary folder, each kind once in a program by the first test that needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "dudir/dudir.h"
#include "platform/audio/file_input.h"
#include "tests/support/test_support.h"
#include "tuner_test_util.h"

namespace fs = std::filesystem;
using namespace tunertest;

namespace {

const char* const kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

double midiFrequency(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}
int nearestMidi(double hz) {
    return static_cast<int>(std::lround(69 + 12 * std::log2(hz / 440.0)));
}
std::string midiName(int note) {
    static const char* names[] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
    return std::string(names[note % 12]) + std::to_string(note / 12 - 1);
}

std::vector<std::int16_t> readRaw(const fs::path& p) {
    std::string bytes = testsupport::readFile(p);
    std::vector<std::int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

struct Instrument {
    const char* name;
    int program;
    std::vector<int> notes;
};
const std::vector<Instrument>& instruments() {
    static const std::vector<Instrument> list = {
        {"nylon guitar", 24, {40, 45, 50, 55, 59, 64}},
        {"steel guitar", 25, {40, 45, 50, 55, 59, 64, 69}},
        {"violin", 40, {55, 62, 69, 76, 83, 88}},
        {"cello", 42, {40, 43, 48, 50, 57, 64}},
        {"piano", 0, {40, 57, 60, 65, 69, 72, 79, 84, 88}},
        {"flute", 73, {60, 67, 74, 81, 88}},
    };
    return list;
}

struct ToneCase {
    std::string waveform;
    std::string note;
    double hz;
};
std::vector<ToneCase> toneCases() {
    std::vector<ToneCase> cases;
    const std::pair<const char*, double> notes[] = {{"E2", midiFrequency(40)},
                                                    {"A2", 110.0},
                                                    {"D3", midiFrequency(50)},
                                                    {"G3", midiFrequency(55)},
                                                    {"B3", midiFrequency(59)},
                                                    {"E4", midiFrequency(64)},
                                                    {"A4", 440.0},
                                                    {"1000Hz", 1000.0}};
    for (const char* w : {"sine", "pluck", "square", "sawtooth", "triangle"})
        for (auto& [n, hz] : notes) cases.push_back({w, n, hz});
    return cases;
}

fs::path gFolder;
bool gHaveSox = false, gHaveFluid = false;

// The sounds are made once in the program, by the first test that needs them (each test runs in a
// program of its own, and one that needs none makes none).
bool soxTonesMade() {
    static const bool made = [] {
        std::string script;
        for (const auto& c : toneCases()) {
            char cmd[512];
            // Square, sawtooth and triangle are made at eight times the rate and resampled, so
            // they are band-limited as a real signal is (no aliased edges).
            const bool oversample = c.waveform == "square" || c.waveform == "sawtooth" || c.waveform == "triangle";
            std::snprintf(cmd, sizeof cmd,
                          "sox %s -n -r 44100 -b 16 -c 1 -e signed-integer -L '%s/%s_%s.raw' synth 1.0 %s %.4f "
                          "vol 0.5 %s &&\n",
                          oversample ? "-r 352800" : "-r 44100", gFolder.c_str(), c.waveform.c_str(),
                          c.note.c_str(), c.waveform.c_str(), c.hz, oversample ? "rate -v 44100" : "");
            script += cmd;
        }
        script += "true";
        return testsupport::runCommand(script) == 0;
    }();
    return made;
}

void makeFluidNotes() {
    static const bool made = [] {
        std::string script;
        for (const auto& ins : instruments()) {
            const fs::path mid = gFolder / (std::to_string(ins.program) + ".mid");
            testsupport::writeFile(mid, midiFile(ins.program, ins.notes));
            script += "fluidsynth -ni -q -C 0 -R 0 -g 1.0 -r 44100 -O s16 -T wav -F '" +
                      (gFolder / (std::to_string(ins.program) + ".wav")).string() + "' " + kSoundFont + " '" +
                      mid.string() + "' >/dev/null 2>&1 &\n";
        }
        script += "wait";
        testsupport::runCommand(script);
        return true;
    }();
    (void)made;
}

class Sounds : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "dudir-sounds-XXXXXX").string();
        if (!mkdtemp(templ.data())) return;
        gFolder = templ;
        gHaveSox = testsupport::haveProgram("sox");
        gHaveFluid = testsupport::haveProgram("fluidsynth") && fs::exists(kSoundFont);
    }
    void TearDown() override {
        std::error_code ec;
        if (!gFolder.empty()) fs::remove_all(gFolder, ec);
    }
};
const auto* const kSounds = ::testing::AddGlobalTestEnvironment(new Sounds);

// Measures a stretch of a recording the way the tuner sees it: the buffers up to `until` go
// through the recorder callback, then one measurement runs.
Report measureAt(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t until) {
    Dudir tuner(Dudir::Options{false});
    feed(tuner, samples, from, until - from);
    return measure(tuner);
}

TEST(SoundCorpus, SoxTonesReadWithinHalfACent) {
    if (!gHaveSox) DUDIR_MISSING() << "sox is not installed";
    ASSERT_TRUE(soxTonesMade());
    std::ostringstream beyondHalf;
    for (const auto& c : toneCases()) {
        auto samples = readRaw(gFolder / (c.waveform + "_" + c.note + ".raw"));
        ASSERT_GT(samples.size(), 30000u);
        // Half a second in (the pluck has decayed a little but is well above the gate).
        Report r = measureAt(samples, 0, 21 * 1024);
        ASSERT_TRUE(r.valid) << c.waveform << " " << c.note << " level " << r.decibels;
        // Square and sawtooth are rich in harmonics; at short lags (A4: about 100 samples) the
        // parabola through the three lowest points of the normalised difference sits up to about a
        // cent off the true minimum. Everything else reads within half a cent.
        const bool sharpEdged = (c.waveform == "square" || c.waveform == "sawtooth") && c.hz > 400;
        const double off = cents(r.frequency, c.hz);
        EXPECT_LT(std::fabs(off), sharpEdged ? 1.5 : 0.5)
            << c.waveform << " " << c.note << ": " << r.frequency << " Hz for " << c.hz;
        if (std::fabs(off) >= 0.5) {
            char line[160];
            std::snprintf(line, sizeof line, "%-8s %-6s %8.2f Hz: ours %9.3f Hz (%+6.2f cents)\n",
                          c.waveform.c_str(), c.note.c_str(), c.hz, r.frequency, off);
            beyondHalf << line;
        }
    }
    std::cout << toneCases().size() << " sox tones; beyond half a cent:\n" << beyondHalf.str();
    RecordProperty("beyond_half_a_cent", beyondHalf.str());
}

// aubiopitch's yin over the same stretch: the median of its estimates.
double aubioEstimate(const fs::path& wav, double start, double length) {
    const fs::path part = gFolder / "part.wav";
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd,
                  "sox '%s' '%s' trim %.3f %.3f && aubiopitch -i '%s' -p yin -B 4096 -H 512 -l 0.15 -s -60",
                  wav.c_str(), part.c_str(), start, length, part.c_str());
    std::string out;
    if (testsupport::runCommand(cmd, &out) != 0) return 0;
    std::istringstream in(out);
    std::vector<double> values;
    double t, f;
    while (in >> t >> f)
        if (f > 20) values.push_back(f);
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A tuner is read over a while: the reports of requests made every 4 buffers (93 ms) from 0.25 s
// to 1.4 s into the note, and their median.
double tunerReading(const std::vector<std::int16_t>& samples, std::size_t start, int* valid) {
    Dudir tuner(Dudir::Options{false});
    std::vector<double> readings;
    std::size_t fed = start;
    for (std::size_t b = 12; b <= 60; b += 4) {
        const std::size_t until = start + b * 1024;
        feed(tuner, samples, fed, until - fed);
        fed = until;
        Report r = measure(tuner);
        if (r.valid) readings.push_back(r.frequency);
    }
    *valid = static_cast<int>(readings.size());
    if (readings.empty()) return -1;
    std::sort(readings.begin(), readings.end());
    return readings[readings.size() / 2];
}

TEST(SoundCorpus, GeneralMidiNotesAreNamedAndInTune) {
    if (!gHaveFluid || !gHaveSox)
        DUDIR_MISSING() << "fluidsynth, its soundfont (fluid-soundfont-gm) or sox is not installed";
    makeFluidNotes();
    int total = 0, named = 0, inTune = 0, plucked = 0, pluckedInTune = 0;
    std::ostringstream table, outside;
    for (const auto& ins : instruments()) {
        const fs::path wav = gFolder / (std::to_string(ins.program) + ".wav");
        auto samples = platform::audio::loadWavMono44100(wav);
        ASSERT_TRUE(samples) << wav;
        const bool guitar = ins.program == 24 || ins.program == 25;
        for (size_t k = 0; k < ins.notes.size(); ++k) {
            const int note = ins.notes[k];
            const std::size_t start = static_cast<std::size_t>(k * kSlotSeconds * 44100);
            int valid = 0;
            const double ours = tunerReading(*samples, start, &valid);
            const double want = midiFrequency(note);
            const bool isNamed = ours > 0 && nearestMidi(ours) == note;
            const double off = ours > 0 ? cents(ours, want) : 0.0;
            const bool close = isNamed && std::fabs(off) <= 3.0;
            ++total;
            named += isNamed;
            inTune += close;
            plucked += guitar;
            pluckedInTune += guitar && close;
            char line[256];
            if (!close) {
                const double peer = aubioEstimate(wav, start / 44100.0 + 0.25, 1.15);
                std::snprintf(line, sizeof line,
                              "%-12s %-4s %8.2f Hz: ours %8.2f Hz (%+7.2f cents, %2d valid), aubiopitch "
                              "%8.2f Hz (%+7.2f cents)\n",
                              ins.name, midiName(note).c_str(), want, ours, off, valid, peer,
                              peer > 0 ? cents(peer, want) : 0.0);
                outside << line;
            }
        }
    }
    std::cout << total << " notes, " << named << " named correctly, " << inTune << " within 3 cents ("
              << pluckedInTune << " of " << plucked << " guitar notes)\n"
              << outside.str();
    RecordProperty("outside", outside.str());
    EXPECT_GE(total, 30);
    EXPECT_GE(named * 100, total * 95) << outside.str();
    // The soundfont's bowed strings and flute play with vibrato of about +-15 cents and its piano
    // samples are tuned 5 to 25 cents sharp (aubiopitch reads the same); its guitars are steady,
    // and there the tuner must be in tune.
    EXPECT_GE(pluckedInTune * 100, plucked * 90) << outside.str();
}

TEST(SoundCorpus, RecordingsOfOtherFormatsAreConverted) {
    if (!gHaveSox) DUDIR_MISSING() << "sox is not installed";
    // 48 kHz stereo float: converted to 44.1 kHz mono 16-bit, the pitch stays.
    const fs::path wav = gFolder / "a4-48k.wav";
    ASSERT_EQ(testsupport::runCommand("sox -n -r 48000 -c 2 -e floating-point -b 32 '" + wav.string() +
                                      "' synth 1.0 sine 440 vol 0.5"),
              0);
    auto samples = platform::audio::loadWavMono44100(wav);
    ASSERT_TRUE(samples);
    EXPECT_NEAR(double(samples->size()), 44100.0, 64.0);
    Report r = measureAt(*samples, 0, 21 * 1024);
    ASSERT_TRUE(r.valid);
    EXPECT_LT(std::fabs(cents(r.frequency, 440.0)), 0.5) << r.frequency;

    // Not a recording: a clear error that names the file.
    const fs::path bogus = gFolder / "not-audio.wav";
    testsupport::writeFile(bogus, "RIFF....WAVEfmt nonsense");
    platform::Error error;
    EXPECT_FALSE(platform::audio::loadWavMono44100(bogus, &error));
    EXPECT_NE(error.text.find("not-audio.wav"), std::string::npos) << error.text;
    EXPECT_FALSE(platform::audio::setInputFile(gFolder / "missing.wav", &error));
    EXPECT_NE(error.text.find("missing.wav"), std::string::npos) << error.text;
    EXPECT_FALSE(platform::audio::inputFileName());
}

}  // namespace
