// The measurement across the whole note table, as the screens use it: a tone goes through the
// recorder callback, one measurement runs, and the note table names the closest note and the cents.
// Every steady tone the lags reach reads its own note and octave within 2 cents, at every
// calibration; a tone the estimate cannot resolve (below the lags, above the table) names no note,
// never one an octave or a fifth away.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "dudir/data_model.h"
#include "dudir/dudir.h"
#include "dudir/frequency_and_pitch.h"
#include "tuner_test_util.h"

namespace {

using namespace tunertest;

// Equal temperament at a calibration, without a database.
class Choices : public UserChoicesSource {
  public:
    explicit Choices(double calibration) {
        choices_.temperamentID = 1;
        choices_.calibration = calibration;
    }
    UserChoices getUserChoices() override { return choices_; }
    Temperament getTemperamentByTemperamentID(std::int64_t) override { return Temperament{}; }

  private:
    UserChoices choices_;
};

// What a screen shows for a tone: the note with its octave ("" for none) and the cents.
struct Shown {
    std::string note;
    float cents = 0;
    float frequency = -1;
};

// One tuner for a whole sweep: each tone fills the ring afresh before its measurement.
class Screen {
  public:
    explicit Screen(double calibration) : choices_(calibration), table_(choices_) {}

    Shown show(const std::vector<std::int16_t>& tone) {
        feed(tuner_, tone, 0, 4 * 1024);
        const Report r = measure(tuner_);
        Shown shown;
        if (!r.valid) return shown;
        shown.frequency = r.frequency;
        float cents = 0;
        const PitchEntry e = table_.closestPitchForFrequency(r.frequency, &cents);
        if (e.noteLetter.empty()) return shown;
        shown.note = e.noteLetter + std::to_string(e.octave);
        shown.cents = cents;
        return shown;
    }
    const std::vector<PitchEntry>& notes() const {
        return table_.pitchesCurrentTemperamentAlternativeBaseFreq();
    }

  private:
    Choices choices_;
    FrequencyAndPitch table_;
    Dudir tuner_{Dudir::Options{false}};
};

// Half of full scale, as a person would play into the input.
constexpr double kAmplitude = 16384;
// The longest period the lags measure: its dip needs a lag on each side (lags 2 .. 1499).
constexpr double kLowestMeasured = 44100.0 / 1498.0;

TEST(NoteRange, EverySemitoneAndQuarterToneReadsItsOwnNote) {
    std::ostringstream wrong;
    int checked = 0;
    for (double calibration : {380.0, 415.0, 440.0, 466.0, 480.0}) {
        Screen screen(calibration);
        const auto notes = screen.notes();
        ASSERT_EQ(notes.size(), 96u);
        for (const PitchEntry& entry : notes) {
            const std::string name = entry.noteLetter + std::to_string(entry.octave);
            for (double offset : {0.0, -25.0, 25.0}) {
                const double hz = entry.frequency * std::exp2(offset / 1200.0);
                const Shown s = screen.show(sine(hz, kAmplitude, 8 * 1024, 0.7));
                ++checked;
                // Below the lags: no note at all (never the one an octave up), or the right one.
                const bool mayBeSilent = hz < kLowestMeasured * 1.001;
                if (s.note.empty() && mayBeSilent) continue;
                if (s.note != name || std::fabs(s.cents - offset) > 2.0f)
                    wrong << "A4 = " << calibration << ": " << name << (offset < 0 ? " " : " +") << offset
                          << " cents (" << hz << " Hz) shows '" << s.note << "' " << s.cents << " cents ("
                          << s.frequency << " Hz)\n";
            }
        }
    }
    EXPECT_EQ(wrong.str(), "") << "of " << checked << " tones";
}

TEST(NoteRange, TonesBeyondTheLagsOrTheTableNameNoNote) {
    struct Case {
        double calibration;
        double hz;
    } cases[] = {
        {440, 27.5},  {440, 29.14}, {480, 29.14}, {380, 26.66},  // A0, Bb0; B0 at 380 Hz
        {440, 7000},  {440, 7500},  {440, 8000},  {480, 8000},  {440, 9000},
        {440, 10000}, {440, 12000}, {440, 15000}, {380, 15000}, {440, 17000},
    };
    for (const auto& c : cases) {
        Screen screen(c.calibration);
        const Shown s = screen.show(sine(c.hz, kAmplitude, 8 * 1024, 0.3));
        EXPECT_EQ(s.note, "") << c.hz << " Hz at A4 = " << c.calibration << " shows " << s.note << " "
                              << s.cents << " cents (" << s.frequency << " Hz)";
    }
}

// Band-limited tones with strong harmonics (everything below 20 kHz), their peak at half of full
// scale: a sawtooth (every harmonic, 1/k), a square (odd harmonics), and a reed-like tone whose
// first five harmonics are as strong as the fundamental, the rest falling as 1/k^2.
std::vector<std::int16_t> harmonicTone(const std::string& kind, double hz, std::size_t n) {
    std::vector<double> v(n, 0.0);
    for (int k = 1; k * hz < 20000; ++k) {
        double a = kind == "sawtooth" ? 1.0 / k
                   : kind == "square" ? (k % 2 ? 1.0 / k : 0.0)
                                      : (k <= 5 ? 1.0 : 25.0 / (k * k));
        if (a == 0) continue;
        for (std::size_t i = 0; i < n; ++i)
            v[i] += a * std::sin(2 * M_PI * k * hz * double(i) / 44100.0 + 0.3 * k);
    }
    double peak = 0;
    for (double x : v) peak = std::max(peak, std::fabs(x));
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(std::lround(v[i] / peak * kAmplitude));
    return s;
}

TEST(NoteRange, HarmonicRichTonesKeepTheirOctave) {
    Screen screen(440.0);
    const auto notes = screen.notes();
    std::ostringstream wrong;
    for (const std::string kind : {"sawtooth", "square", "reed"})
        for (std::size_t i = 7; i < notes.size(); i += 2) {  // E1, F#1, ... G8
            const std::string name = notes[i].noteLetter + std::to_string(notes[i].octave);
            const Shown s = screen.show(harmonicTone(kind, notes[i].frequency, 4 * 1024));
            // Sharp-edged tones may read a few cents off at short periods; the note is what counts.
            if (s.note != name || std::fabs(s.cents) > 5.0f)
                wrong << kind << " " << name << " (" << notes[i].frequency << " Hz) shows '" << s.note << "' "
                      << s.cents << " cents (" << s.frequency << " Hz)\n";
        }
    EXPECT_EQ(wrong.str(), "");
}

}  // namespace
