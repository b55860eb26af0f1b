// The note shown is the note played: instrument notes rendered by fluidsynth from the General MIDI
// soundfont, clean and with pink noise (sox, fixed seed) at 20 and 10 dB SNR, and tones at the low
// edge of the lags, go through the recorder callback in 1024-frame buffers; a measurement runs every
// 93 ms over each note. A reading names what a screen shows: the closest note of the A4 = 440 table,
// none beyond half a semitone past either end of it. A wrong note is never shown; the notes a
// musician plays read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "dudir/dudir.h"
#include "platform/audio/file_input.h"
#include "tests/support/test_support.h"
#include "tuner_test_util.h"

namespace fs = std::filesystem;
using namespace tunertest;

namespace {

const char* const kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr std::size_t kSlot = static_cast<std::size_t>(kSlotSeconds * 44100);
constexpr std::size_t kNote = static_cast<std::size_t>(kNoteSeconds * 44100);

double midiHz(double note) {
    return 440.0 * std::exp2((note - 69) / 12.0);
}
// The note a screen names for a frequency, as a MIDI number; none beyond the table (A0 .. A-flat 8).
std::optional<int> shownNote(double hz) {
    if (!(hz > 0)) return std::nullopt;
    const double midi = 69 + 12 * std::log2(hz / 440.0);
    if (midi < 21 - 0.5 || midi > 116 + 0.5) return std::nullopt;
    return static_cast<int>(std::lround(midi));
}
std::string noteName(int midi) {
    static const char* names[] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
    return std::string(names[midi % 12]) + std::to_string(midi / 12 - 1);
}

fs::path gFolder;

class Folder : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "dudir-played-XXXXXX").string();
        if (!mkdtemp(templ.data())) FAIL() << "cannot make a folder for the rendered notes: " << templ;
        gFolder = templ;
    }
    void TearDown() override {
        std::error_code ec;
        if (!gFolder.empty()) fs::remove_all(gFolder, ec);
    }
};
const auto* const kFolder = ::testing::AddGlobalTestEnvironment(new Folder);

// Every `step`th semitone from `low` to `high` of a General MIDI program, bent by `bend` cents,
// rendered once for each.
std::vector<std::int16_t> rendered(int program, int low, int high, int step, int bend) {
    static std::map<std::tuple<int, int, int, int, int>, std::vector<std::int16_t>> made;
    const auto key = std::make_tuple(program, low, high, step, bend);
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::vector<int> notes;
    for (int n = low; n <= high; n += step) notes.push_back(n);
    const std::string stem = "p" + std::to_string(program) + "_" + std::to_string(low) + "_" +
                             std::to_string(high) + "_" + std::to_string(step) + "_" + std::to_string(bend);
    const fs::path mid = gFolder / (stem + ".mid"), wav = gFolder / (stem + ".wav");
    testsupport::writeFile(mid, midiFile(program, notes, bend));
    testsupport::runCommand("fluidsynth -ni -q -C 0 -R 0 -g 1.0 -r 44100 -O s16 -T wav -F '" + wav.string() +
                            "' " + kSoundFont + " '" + mid.string() + "' >/dev/null 2>&1");
    auto samples = platform::audio::loadWavMono44100(wav);
    return made[key] = samples ? *samples : std::vector<std::int16_t>{};
}

// Pink noise from sox with its generator seeded the same on every run.
const std::vector<std::int16_t>& pinkNoise() {
    static const std::vector<std::int16_t> noise = [] {
        const fs::path wav = gFolder / "pink.wav";
        testsupport::runCommand("sox -R -n -r 44100 -b 16 -c 1 '" + wav.string() +
                                "' synth 20 pinknoise vol 0.5");
        auto s = platform::audio::loadWavMono44100(wav);
        return s ? *s : std::vector<std::int16_t>{};
    }();
    return noise;
}

// snr 0: clean.
std::vector<std::int16_t> withNoise(std::vector<std::int16_t> samples, double snr) {
    if (snr > 0) addNoise(samples, pinkNoise(), snr, kSlot, kNote);
    return samples;
}

// What a musician sees over one note whose true pitch is `truth`.
struct Seen {
    int wrong = 0;  // readings that name another note (beyond 15 cents of the truth, which a
                    // bend near the border between two notes may reach)
    int right = 0;  // readings that name the note
    int reports = 0;
    std::string readings;
};
Seen seen(const std::vector<float>& readings, double truth) {
    Seen s;
    const auto want = shownNote(truth);
    for (const float f : readings) {
        ++s.reports;
        char text[32];
        std::snprintf(text, sizeof text, " %.2f", f);
        s.readings += text;
        const auto shown = shownNote(f);
        if (!shown) continue;
        if (shown == want)
            ++s.right;
        else if (!want || std::fabs(cents(f, truth)) > 15)
            ++s.wrong;
    }
    return s;
}

struct Instrument {
    const char* name;
    int program;
    int low, high;  // MIDI notes
    int step = 1;   // every semitone, or every step-th
    int bend = 0;   // cents, every note
};

// An instrument's notes, clean or with noise (made once for each).
const std::vector<std::int16_t>& recording(const Instrument& ins, double snr) {
    static std::map<std::tuple<int, int, int, int, int, double>, std::vector<std::int16_t>> made;
    const auto key = std::make_tuple(ins.program, ins.low, ins.high, ins.step, ins.bend, snr);
    if (auto it = made.find(key); it != made.end()) return it->second;
    return made[key] = withNoise(rendered(ins.program, ins.low, ins.high, ins.step, ins.bend), snr);
}

// A note of an instrument as a musician sees it: the readings that name it, those that name another.
Seen playedNote(const Instrument& ins, int note, double snr) {
    const auto& samples = recording(ins, snr);
    const std::size_t start = static_cast<std::size_t>((note - ins.low) / ins.step) * kSlot;
    return seen(readingsOverNote(samples, start, kNote), midiHz(note + ins.bend / 100.0));
}

#define NEED_SOUNDS()                               \
    DUDIR_NEED_PROGRAMS("fluidsynth", "sox");       \
    if (!fs::exists(kSoundFont) || gFolder.empty()) \
    DUDIR_MISSING() << kSoundFont << " (fluid-soundfont-gm) is not installed, or no temporary folder"

TEST(PlayedNote, NoisyNotesShowNoMultipleOfTheirPeriod) {
    NEED_SOUNDS();
    // With pink noise at 10 dB the dip at the period and those at its multiples sit near the
    // threshold together: a multiple must never be shown (E-flat 1 for a clarinet's G3; 46 Hz, a
    // ninth, for an A-flat 4 bent 10 cents up, whose ninth multiple dipped under the threshold alone).
    struct Case {
        Instrument ins;
        int note;
    } cases[] = {
        {{"clarinet", 71, 50, 94}, 55},
        {{"trumpet", 56, 52, 84}, 84},
        {{"electric bass", 33, 28, 67}, 65},
        {{"tuba", 58, 26, 65}, 51},
        {{"clarinet", 71, 50, 94}, 67},
        {{"trumpet", 56, 52, 84}, 72},
        {{"electric bass", 33, 28, 67}, 52},
        {{"tuba", 58, 26, 65}, 45},
        {{"clarinet +10 cents", 71, 50, 94, 3, 10}, 68},
    };
    std::ostringstream wrong;
    int read = 0;
    for (const auto& c : cases) {
        const Seen s = playedNote(c.ins, c.note, 10);
        if (s.wrong) wrong << c.ins.name << " " << noteName(c.note) << ":" << s.readings << "\n";
        read += s.right > 0;
    }
    EXPECT_EQ(wrong.str(), "");
    // And they read, as they do for aubio's yin.
    EXPECT_GE(read, 6) << "of " << std::size(cases);
}

TEST(PlayedNote, BrightDetunedLeadsAtTheTopShowTheirNoteOrNone) {
    NEED_SOUNDS();
    // Two oscillators about 25 cents apart: the slow drift between them makes a period far longer
    // than the note's, and the note's own dip is shallow. The saw lead's A-flat 7 to A-flat 8 show
    // their note or nothing, never the beat (A-flat 1) or the octave below, and its A8, above the
    // table, shows nothing. The square lead's may let two stray readings through in a note (its A8
    // still reads A6 now and then, and is not asked here).
    struct Case {
        Instrument ins;
        int highest;
        int strayReadings;  // at most, in each note
    } cases[] = {{{"saw lead", 81, 104, 117}, 117, 0}, {{"square lead", 80, 104, 117}, 116, 2}};
    std::ostringstream wrong;
    for (const auto& c : cases)
        for (int note = c.ins.low; note <= c.highest; ++note) {
            const Seen s = playedNote(c.ins, note, 0);
            if (s.wrong > c.strayReadings)
                wrong << c.ins.name << " " << noteName(note) << ":" << s.readings << "\n";
        }
    EXPECT_EQ(wrong.str(), "");
}

TEST(PlayedNote, TopNotesOfDetunedLeadsShowNoOtherNote) {
    NEED_SOUNDS();
    // At the top a period is a few samples, and the soundfont's leads pitched that far up carry
    // images of their partials between the harmonics of a period three or four times as long, which
    // repeats a little better than the note's own: the square lead's A8 (above the table: no note)
    // showed A6 on 4 to 6 of 14 readings, its E8 A6 and its F-sharp 8 F-sharp 7 now and then. Not one
    // reading of another note, clean or in 20 dB of noise.
    const Instrument leads[] = {{"square lead", 80, 104, 117}, {"saw lead", 81, 104, 117}};
    std::ostringstream wrong;
    for (double snr : {0.0, 20.0})
        for (const auto& ins : leads)
            for (int note = ins.low; note <= ins.high; ++note) {
                const Seen s = playedNote(ins, note, snr);
                if (s.wrong)
                    wrong << ins.name << " " << noteName(note) << " at " << snr << " dB:" << s.readings
                          << "\n";
            }
    EXPECT_EQ(wrong.str(), "");
}

TEST(PlayedNote, TonesAtTheLowEdgeInNoiseReadTrueOrNotAtAll) {
    NEED_SOUNDS();
    // A tone whose period lies just past the lags leaves small minima near the last lag in noise:
    // they must not pin a reading there (B-flat 0 +10 read as +18 to +36): it reads within 5 cents
    // or not at all. A tone inside the lags reads, within 3 cents clean and 10 in noise (pink noise
    // is loudest down there).
    struct Case {
        double hz;
        bool mustRead;
    } cases[] = {{29.14, false}, {29.3, false}, {29.38, false}, {30.0, true}, {30.87, true}, {31.5, true}};
    std::vector<std::int16_t> tones;
    for (const auto& c : cases) {
        const fs::path wav = gFolder / ("edge" + std::to_string(c.hz) + ".wav");
        char cmd[512];
        std::snprintf(
            cmd, sizeof cmd,
            "sox -n -r 44100 -b 16 -c 1 '%s' synth %.1f sine %.3f sine %.3f sine %.3f remix - vol 0.3 "
            "pad 0 %.1f",
            wav.c_str(), kNoteSeconds, c.hz, 2 * c.hz, 3 * c.hz, kSlotSeconds - kNoteSeconds);
        ASSERT_EQ(testsupport::runCommand(cmd), 0);
        auto s = platform::audio::loadWavMono44100(wav);
        ASSERT_TRUE(s);
        s->resize(kSlot);
        tones.insert(tones.end(), s->begin(), s->end());
    }
    std::ostringstream wrong;
    for (double snr : {0.0, 20.0}) {
        const auto samples = withNoise(tones, snr);
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const auto readings = readingsOverNote(samples, k * kSlot, kNote);
            int read = 0;
            for (const float f : readings) {
                if (f < 0) continue;
                ++read;
                if (std::fabs(cents(f, cases[k].hz)) > (!cases[k].mustRead ? 5 : snr > 0 ? 10 : 3))
                    wrong << cases[k].hz << " Hz at " << snr << " dB reads " << f << " Hz\n";
            }
            if (cases[k].mustRead && read * 2 < static_cast<int>(readings.size()))
                wrong << cases[k].hz << " Hz at " << snr << " dB: " << read << " readings of "
                      << readings.size() << "\n";
        }
    }
    EXPECT_EQ(wrong.str(), "");
}

TEST(PlayedNote, LowPianoNotesRead) {
    NEED_SOUNDS();
    // A piano's strings are inharmonic: its low notes repeat less exactly than the threshold asks
    // (their dip sits at 0.056 to 0.08). G1 to C-sharp 2 read, clean and in 20 dB of noise.
    const Instrument piano{"piano", 0, 31, 37};
    std::ostringstream unread;
    for (double snr : {0.0, 20.0})
        for (int note = piano.low; note <= piano.high; ++note) {
            const Seen s = playedNote(piano, note, snr);
            if (s.wrong || s.right * 2 < s.reports)
                unread << noteName(note) << " at " << snr << " dB:" << s.readings << "\n";
        }
    EXPECT_EQ(unread.str(), "");
}

TEST(PlayedNote, WholeRangesShowNoWrongNoteAndReadInNoise) {
    NEED_SOUNDS();
    // (The soundfont's nylon guitar loses the fundamental of its low strings as they ring on, and
    // aubio's yin reads their octave too: it is left out.)
    const Instrument instruments[] = {
        {"piano", 0, 28, 96},         {"electric bass", 33, 28, 67}, {"trumpet", 56, 52, 84},
        {"tuba", 58, 26, 65},         {"clarinet", 71, 50, 94},      {"flute", 73, 60, 96},
        {"square lead", 80, 36, 103}, {"saw lead", 81, 36, 103},
    };
    std::ostringstream wrong, summary;
    for (double snr : {0.0, 20.0, 10.0}) {
        int notes = 0, wrongNotes = 0, unread = 0;
        for (const auto& ins : instruments)
            for (int note = ins.low; note <= ins.high; ++note) {
                const Seen s = playedNote(ins, note, snr);
                ++notes;
                wrongNotes += s.wrong > 0;
                unread += s.right == 0;
                if (s.wrong)
                    wrong << ins.name << " " << noteName(note) << " at " << snr << " dB:" << s.readings
                          << "\n";
            }
        summary << snr << " dB: " << notes << " notes, " << wrongNotes << " wrong, " << unread << " unread\n";
        // Nearly every note reads, in noise too, and no wrong note is shown. (A piano note or a bass
        // string dying away into 10 dB of noise leaves no dip under the threshold, and the loose one
        // found may be a multiple of the note's period (a piano C-sharp 3 read as C-sharp 1, an
        // A-flat 3 as B-flat 0), the note's octave (a stretched E1 whose second partial dips short of
        // half its period) or the note's dip pulled aside by the noise (an electric bass F1 read as
        // F-sharp 1).)
        EXPECT_LE(unread * 100, notes * 3) << summary.str();
        EXPECT_EQ(wrongNotes, 0) << wrong.str();
    }
    std::cout << summary.str();
}

}  // namespace
