// The note and temperament tables: the equal-tempered and chosen-temperament tables, the closest
// pitch with its cents error, the frequency lookups, parsing, spelling and transposition.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <map>
#include <string>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "tests/support/cannot_run.h"

namespace {

// The user's choices and temperaments without a database.
class FakeSource : public UserChoicesSource {
public:
    UserChoices choices;
    Temperament temperament;
    int reads = 0;
    FakeSource() {
        choices.tuningID = -1;
        choices.transpositionID = 12;
        choices.temperamentID = 1;
        choices.calibration = 440.0;
        choices.dudirMode = -1;
    }
    UserChoices getUserChoices() override {
        ++reads;
        return choices;
    }
    Temperament getTemperamentByTemperamentID(std::int64_t id) override {
        Temperament t = temperament;
        if (id != temperament.temperamentID) return Temperament{};  // no such row: the empty record
        return t;
    }
};

class LocaleGuard {
public:
    explicit LocaleGuard(const char* name) : ok_(std::setlocale(LC_ALL, name) != nullptr) {}
    ~LocaleGuard() { std::setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

TEST(NoteTable, EqualTemperedTableAt440) {
    FakeSource source;
    FrequencyAndPitch fap(source);
    const auto& table = fap.pitchesEqualTemperamentAlternativeBaseFreq();
    ASSERT_EQ(table.size(), 96u);
    struct Row {
        std::size_t index;
        const char* letter;
        int octave;
        double hz;
    } rows[] = {{0, "A", 0, 27.5},      {3, "C", 1, 32.7032},  {11, "Ab", 1, 51.9131}, {48, "A", 4, 440.0},
                {51, "C", 5, 523.2511}, {87, "C", 8, 4186.009}, {95, "Ab", 8, 6644.875}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(table[r.index].noteLetter, r.letter);
        EXPECT_EQ(table[r.index].octave, r.octave);
        EXPECT_NEAR(table[r.index].frequency, r.hz, 0.001);
    }
    // Ascending, and the chosen-temperament table equals it under equal temperament.
    const auto& current = fap.pitchesCurrentTemperamentAlternativeBaseFreq();
    ASSERT_EQ(current.size(), 96u);
    for (std::size_t i = 0; i < 96; ++i) {
        if (i) {
            EXPECT_LT(table[i - 1].frequency, table[i].frequency);
        }
        EXPECT_FLOAT_EQ(static_cast<float>(current[i].frequency), static_cast<float>(table[i].frequency));
    }
}

TEST(NoteTable, CalibrationScalesEveryEntryAndRebuildsInPlace) {
    FakeSource source;
    FrequencyAndPitch fap(source);
    const auto& table = fap.pitchesEqualTemperamentAlternativeBaseFreq();  // held across the rebuild
    std::vector<double> at440;
    for (const auto& e : table) at440.push_back(e.frequency);
    fap.updatePitchesEqualTemperamentWithA440Freq(415.0f);
    ASSERT_EQ(table.size(), 96u);
    for (std::size_t i = 0; i < 96; ++i) EXPECT_NEAR(table[i].frequency, at440[i] * 415.0 / 440.0, 1e-3);
    EXPECT_NEAR(table[48].frequency, 415.0, 1e-9);
}

TEST(NoteTable, ACalibrationOutsideTheOfferedRangeBuildsTheTablesAt440) {
    // A damaged catalogue once read calibration 0 and every note came out as the table's top entry.
    struct Row {
        double calibration;
        double a4;
    } rows[] = {{0.0, 440.0},     {379.9, 440.0}, {380.0, 380.0}, {480.0, 480.0},  {480.1, 440.0},
                {-440.0, 440.0},  {1e30, 440.0},  {NAN, 440.0},   {INFINITY, 440.0}, {446.0, 446.0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.calibration);
        FakeSource source;
        source.choices.calibration = r.calibration;
        FrequencyAndPitch fap(source);
        EXPECT_NEAR(fap.pitchesEqualTemperamentAlternativeBaseFreq()[48].frequency, r.a4, 1e-3);
        float cents = 99;
        PitchEntry e = fap.closestPitchForFrequency(static_cast<float>(r.a4), &cents);
        EXPECT_EQ(e.noteLetter + std::to_string(e.octave), "A4");
        EXPECT_NEAR(cents, 0.0f, 1e-3);
        fap.updatePitchesEqualTemperamentWithA440Freq(static_cast<float>(r.calibration));
        EXPECT_NEAR(fap.pitchesCurrentTemperamentAlternativeBaseFreq()[48].frequency, r.a4, 1e-3);
    }
}

TEST(NoteTable, ClosestPitch) {
    FakeSource source;
    FrequencyAndPitch fap(source);
    const float sentinel = 123.0f;
    struct Row {
        float hz;
        const char* letter;
        int octave;
        bool errorWritten;
        float cents;
    } rows[] = {
        {445.0f, "A", 4, true, 19.56f},
        {440.0f, "A", 4, true, 0.0f},         // exactly an entry
        {27.0f, "A", 0, true, -31.77f},       // below the lowest entry, within half a semitone
        {7000.0f, "", 0, false, 0},           // beyond the range: no note, error untouched
        {453.0819f, "Bb", 4, true, -49.28f},  // the midpoint in Hz goes up
        {453.08f, "A", 4, true, 50.71f},       // so the error range reaches beyond +50
        {82.41f, "E", 2, true, 0.065f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hz);
        float cents = sentinel;
        PitchEntry e = fap.closestPitchForFrequency(r.hz, &cents);
        EXPECT_EQ(e.noteLetter, r.letter);
        EXPECT_EQ(e.octave, r.octave);
        if (r.errorWritten) {
            EXPECT_NEAR(cents, r.cents, 0.05);
        } else {
            EXPECT_EQ(cents, sentinel);
        }
    }
    // A null error pointer is fine.
    EXPECT_EQ(fap.closestPitchForFrequency(445.0f, nullptr).noteLetter, "A");
}

TEST(NoteTable, TemperamentOffsetsMoveOneLetterInEveryOctave) {
    FakeSource source;
    source.choices.temperamentID = 7;
    source.temperament.temperamentID = 7;
    source.temperament.E = "-13.7";
    FrequencyAndPitch fap(source);
    const auto& eq = fap.pitchesEqualTemperamentAlternativeBaseFreq();
    const auto& cur = fap.pitchesCurrentTemperamentAlternativeBaseFreq();
    for (std::size_t i = 0; i < 96; ++i) {
        double ratio = cur[i].frequency / eq[i].frequency;
        if (cur[i].noteLetter == "E") {
            EXPECT_NEAR(1200 * std::log2(ratio), -13.7, 0.01) << i;
        } else {
            EXPECT_NEAR(ratio, 1.0, 1e-6) << cur[i].noteLetter << cur[i].octave;  // Eb untouched
        }
    }
    // E5 lowered by 13.7 cents is now read as 0 cents from the tempered E5.
    float cents = 99;
    PitchEntry e = fap.closestPitchForFrequency(static_cast<float>(cur[55].frequency), &cents);
    EXPECT_EQ(e.noteLetter + std::to_string(e.octave), "E5");
    EXPECT_EQ(cents, 0.0f);
}

// Offsets of up to a semitone put the table out of order: B +60 cents (B4 at 511.30 Hz) lies above
// C -60 cents (C5 at 505.43 Hz). The truly closest entry is named, wherever it stands in the table.
TEST(NoteTable, ClosestNoteIsFoundWhenOffsetsPutTheTableOutOfOrder) {
    FakeSource source;
    source.choices.temperamentID = 9;
    source.temperament.temperamentID = 9;
    source.temperament.B = "60";
    source.temperament.C = "-60";
    source.temperament.A = "100";    // A0 at 29.14 Hz, above Bb0 moved down...
    source.temperament.As = "-100";  // ...to 27.5 Hz: the table's lowest entry is its second
    FrequencyAndPitch fap(source);
    struct Row {
        float hz;
        const char* note;
        bool errorWritten;
        float cents;
    } rows[] = {
        {515.0f, "B4", true, 1200.0f * std::log2(515.0f / 511.30f)},
        {511.30f, "B4", true, 0.0f},
        {505.0f, "C5", true, 1200.0f * std::log2(505.0f / 505.43f)},
        {508.3f, "C5", true, 1200.0f * std::log2(508.3f / 505.43f)},   // the midpoint is 508.36 Hz
        {508.45f, "B4", true, 1200.0f * std::log2(508.45f / 511.30f)},
        {28.0f, "Bb0", true, 1200.0f * std::log2(28.0f / 27.5f)},      // the lowest entry is the second
        {27.0f, "Bb0", true, 1200.0f * std::log2(27.0f / 27.5f)},      // below the lowest, still near it
        {26.5f, "0", false, 0},                                         // beyond the range: no note
        {7000.0f, "0", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hz);
        float cents = 777;
        PitchEntry e = fap.closestPitchForFrequency(r.hz, &cents);
        EXPECT_EQ(e.noteLetter + std::to_string(e.octave), r.note);
        if (r.errorWritten) {
            EXPECT_NEAR(cents, r.cents, 0.2);
        } else {
            EXPECT_EQ(cents, 777);
        }
    }
}

// The tuner's range: the table's lowest and highest frequencies, each widened by half a semitone.
// Near the ends the note named is the end entry with cents that belong to it (up to +-50); beyond
// them there is no note at all (the 7.5, 9 and 15 kHz sines once read as Ab8, in tune). A user
// temperament moves the ends (G +70 puts G8 above Ab8 -90; Bb -100 puts Bb0 below A0 +100), and a
// calibration moves the whole table. Expected cents computed independently from the frequencies.
TEST(NoteTable, TheRangeEndsHalfASemitoneBeyondTheTable) {
    const std::map<std::string, std::string> equal;
    const std::map<std::string, std::string> shifted = {{"A", "100"}, {"As", "-100"}, {"G", "70"}, {"Gs", "-90"}};
    struct Row {
        double calibration;
        const std::map<std::string, std::string>* offsets;
        float hz;
        const char* note;  // "" for none
        float cents;
    } rows[] = {
        {440, &equal, 6644.875f, "Ab8", 0.0f},      // the top entry itself
        {440, &equal, 6700.0f, "Ab8", 14.30f},      // just above it
        {440, &equal, 6839.0f, "Ab8", 49.85f},      // just inside half a semitone (6839.58 Hz)
        {440, &equal, 6845.0f, "", 0},              // just beyond
        {440, &equal, 7556.2f, "", 0},              // far above
        {440, &equal, 9083.8f, "", 0},
        {440, &equal, 15194.4f, "", 0},
        {440, &equal, 27.5f, "A0", 0.0f},           // the bottom entry
        {440, &equal, 26.8f, "A0", -44.64f},        // just below it
        {440, &equal, 26.7f, "", 0},                // beyond 26.717 Hz
        {440, &equal, 20.0f, "", 0},
        {380, &equal, 5738.76f, "Ab8", 0.0f},
        {380, &equal, 5800.0f, "Ab8", 18.38f},
        {380, &equal, 5900.0f, "Ab8", 47.97f},
        {380, &equal, 5950.0f, "", 0},              // beyond 5906.9 Hz
        {380, &equal, 6644.875f, "", 0},            // Ab8 at 440 is out of range at 380
        {380, &equal, 23.2f, "A0", -40.56f},
        {380, &equal, 23.0f, "", 0},                // beyond 23.074 Hz
        {480, &equal, 7000.0f, "G8", 39.50f},       // nearer G8 than Ab8 (7249 Hz)
        {480, &equal, 7400.0f, "Ab8", 35.70f},
        {480, &equal, 7460.0f, "Ab8", 49.68f},
        {480, &equal, 7500.0f, "", 0},              // beyond 7461.4 Hz
        {480, &equal, 29.5f, "A0", -29.10f},
        {480, &equal, 29.2f, "A0", -46.79f},
        {480, &equal, 29.0f, "", 0},                // beyond 29.146 Hz
        {480, &equal, 27.5f, "", 0},                // A0 at 440 is out of range at 480
        {440, &shifted, 6644.875f, "G8", 30.0f},    // the highest entry is G8 at 6530.72 Hz
        {440, &shifted, 6720.0f, "G8", 49.46f},
        {440, &shifted, 6730.0f, "", 0},            // beyond 6722.1 Hz, though below Ab8 +50 at 440
        {440, &shifted, 9083.8f, "", 0},
        {440, &shifted, 28.0f, "Bb0", 31.19f},      // the lowest entry is Bb0 at 27.5 Hz
        {440, &shifted, 27.0f, "Bb0", -31.77f},
        {440, &shifted, 26.8f, "Bb0", -44.64f},
        {440, &shifted, 26.7f, "", 0},
        {380, &shifted, 5800.0f, "G8", 48.38f},     // G8 at 5640.17 Hz
        {380, &shifted, 5810.0f, "", 0},            // beyond 5805.4 Hz
        {380, &shifted, 23.2f, "Bb0", -40.56f},
        {380, &shifted, 23.0f, "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.calibration) + " Hz, " + (r.offsets == &equal ? "equal" : "shifted") +
                     ", " + std::to_string(r.hz));
        FakeSource source;
        source.choices.calibration = r.calibration;
        source.choices.temperamentID = 9;
        source.temperament.temperamentID = 9;
        for (const auto& [field, value] : *r.offsets) {
            if (field == "A") source.temperament.A = value;
            if (field == "As") source.temperament.As = value;
            if (field == "G") source.temperament.G = value;
            if (field == "Gs") source.temperament.Gs = value;
        }
        FrequencyAndPitch fap(source);
        float cents = 777;
        PitchEntry e = fap.closestPitchForFrequency(r.hz, &cents);
        if (*r.note) {
            EXPECT_EQ(e.noteLetter + std::to_string(e.octave), r.note);
            EXPECT_NEAR(cents, r.cents, 0.05);
        } else {
            EXPECT_EQ(e.noteLetter, "") << "named " << e.noteLetter << e.octave;
            EXPECT_EQ(cents, 777);
        }
    }
    // Nothing that is not a frequency names a note.
    FakeSource source;
    FrequencyAndPitch fap(source);
    for (float hz : {0.0f, -440.0f, NAN, INFINITY}) {
        float cents = 777;
        EXPECT_EQ(fap.closestPitchForFrequency(hz, &cents).noteLetter, "") << hz;
        EXPECT_EQ(cents, 777) << hz;
    }
}

TEST(NoteTable, OffsetTextsAreReadStrictlyAndWithoutLocale) {
    struct Row {
        OptionalText text;
        float cents;
    } rows[] = {{std::string("-13.7"), -13.7f}, {std::string("+5"), 5.0f},     {std::string(" 2.50 "), 2.5f},
                {std::string("1e1"), 10.0f},    {std::string("abc"), 0.0f},    {std::string("12abc"), 0.0f},
                {std::string("(null)"), 0.0f},  {std::nullopt, 0.0f},         {std::string(""), 0.0f},
                {std::string("nan"), 0.0f},     {std::string("inf"), 0.0f},    {std::string("0x10"), 0.0f},
                {std::string("-13,7"), 0.0f},   {std::string("1e400"), 0.0f},
                {std::string("100"), 100.0f},   {std::string("-100"), -100.0f}, {std::string("100.5"), 0.0f},
                {std::string("-1e9"), 0.0f}};
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        LocaleGuard guard(locale);
        if (!guard.ok()) continue;
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(locale) + " " + r.text.value_or("<absent>"));
            EXPECT_FLOAT_EQ(FrequencyAndPitch::centsFromOffsetText(r.text), r.cents);
        }
    }
}

TEST(NoteTable, CommaLocaleBuildsTheSameTemperedTable) {
    FakeSource source;
    source.choices.temperamentID = 30;
    source.temperament.temperamentID = 30;
    source.temperament.C = "11.73";
    source.temperament.Fs = "-0.5";
    FrequencyAndPitch reference(source);
    std::vector<double> expected;
    for (const auto& e : reference.pitchesCurrentTemperamentAlternativeBaseFreq()) expected.push_back(e.frequency);
    LocaleGuard guard("de_DE.UTF-8");
    if (!guard.ok()) DUDIR_MISSING() << "no de_DE locale (locales-all)";
    FrequencyAndPitch fap(source);
    const auto& cur = fap.pitchesCurrentTemperamentAlternativeBaseFreq();
    for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(cur[i].frequency, expected[i]) << i;
    EXPECT_NEAR(1200 * std::log2(cur[3].frequency / fap.pitchesEqualTemperamentAlternativeBaseFreq()[3].frequency),
                11.73, 0.01);
}

TEST(NoteTable, MissingTemperamentGivesEqualTemperament) {
    FakeSource source;
    source.choices.temperamentID = 999;  // no such row
    source.temperament.temperamentID = 5;
    source.temperament.A = "30";
    FrequencyAndPitch fap(source);
    const auto& eq = fap.pitchesEqualTemperamentAlternativeBaseFreq();
    const auto& cur = fap.pitchesCurrentTemperamentAlternativeBaseFreq();
    for (std::size_t i = 0; i < 96; ++i) EXPECT_FLOAT_EQ(static_cast<float>(cur[i].frequency), static_cast<float>(eq[i].frequency));
}

TEST(NoteTable, FrequencyLookups) {
    FakeSource source;
    FrequencyAndPitch fap(source);
    EXPECT_NEAR(fap.frequencyForPitchOnUserChoiceTemperament("A", 4, 0), 440.0f, 1e-3);
    EXPECT_NEAR(fap.frequencyForPitchOnUserChoiceTemperament("A#", 4, 0), 466.1638f, 1e-3);  // enharmonic retry
    EXPECT_EQ(fap.frequencyForPitchOnUserChoiceTemperament("H", 4, 0), 0.0f);
    EXPECT_EQ(fap.frequencyForPitchOnUserChoiceTemperament("A", 9, 0), 0.0f);

    // The user-choice lookup re-reads the choices and temperament before it answers.
    source.choices.temperamentID = 3;
    source.temperament.temperamentID = 3;
    source.temperament.A = "10";
    int before = source.reads;
    float a4 = fap.frequencyForPitchOnUserChoiceTemperament("A", 4, 0);
    EXPECT_GT(source.reads, before);
    EXPECT_NEAR(a4, 440.0 * std::pow(2.0, 10.0 / 1200.0), 1e-3);

    // The equal-temperament lookups rebuild both tables at their own concert A.
    EXPECT_NEAR(fap.frequencyForPitchOnEqualTemperament("A", 4, 442.0f), 442.0f, 1e-3);
    EXPECT_NEAR(fap.frequencyForPitchOnEqualTemperament("C#5", 440.0f), 554.3653f, 1e-3);
    EXPECT_NEAR(fap.frequencyForPitchOnEqualTemperament("Db5", 440.0f), 554.3653f, 1e-3);
}

TEST(NoteTable, ParsingAndSpelling) {
    FakeSource source;
    FrequencyAndPitch fap(source);
    struct Parse {
        const char* text;
        const char* note;
        int octave;
    } parses[] = {{"C#4", "C#", 4}, {"Bb", "Bb", 0}, {"A0", "A", 0}, {"Ab8", "Ab", 8}, {"E-1", "E-", 1}, {"", "", 0}};
    for (const Parse& p : parses) {
        std::string note = "x";
        int octave = -5;
        FrequencyAndPitch::parseSingleString(p.text, &note, &octave);
        EXPECT_EQ(note, p.note) << p.text;
        EXPECT_EQ(octave, p.octave) << p.text;
    }
    EXPECT_EQ(fap.enharmonicPairForNote("C#"), "Db/C#");
    EXPECT_EQ(fap.enharmonicPairForNote("Bb"), "Bb/A#");
    EXPECT_EQ(fap.enharmonicPairForNote("G#"), "Ab/G#");
    EXPECT_EQ(fap.enharmonicPairForNote("G"), "G");
    EXPECT_EQ(fap.enharmonicNoteForNote("A#"), "Bb");
    EXPECT_EQ(fap.enharmonicNoteForNote("E"), std::nullopt);
    EXPECT_EQ(fap.enharmonicNoteForNoteAndOctave("A#4"), "Bb4");
    EXPECT_EQ(fap.enharmonicNoteForNoteAndOctave("Gb2"), "F#2");
    EXPECT_EQ(fap.enharmonicNoteForNoteAndOctave("E4"), "E4");  // a natural note stays as it is
    EXPECT_EQ(fap.noteForIndex(3), "C");
    EXPECT_EQ(fap.noteForIndex(11), "Ab");
    EXPECT_EQ(fap.noteForIndex(12), "");
    EXPECT_EQ(fap.getNoteCount(), 12);
    EXPECT_EQ(fap.enharmonics().size(), 10u);
}

TEST(NoteTable, Transposition) {
    FakeSource source;
    FrequencyAndPitch fap(source);
    struct Row {
        const char* note;
        std::int64_t steps;
        std::optional<std::string> result;
    } rows[] = {
        {"A4", -1, "Ab4"}, {"C4", -1, "B3"},  {"B3", 1, "C4"},    {"E2", -12, "E1"}, {"G4", 2, "A4"},
        {"A#4", 1, "B4"},  {"D#", 2, "F"},    {"Bb", -1, "A"},    {"A4", 25, "Bb6"}, {"A4", -25, "Ab2"},
        {"A4", 12, "A5"},  {"C1", -13, "B-1"}, {"Db3", 0, "C#3"}, {"X4", 1, std::nullopt}, {"H", 1, std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(fap.transposeNote(r.note, r.steps), r.result) << r.note << " " << r.steps;
    EXPECT_EQ(fap.nextNoteFromNote("B3"), "C4");
    EXPECT_EQ(fap.previousNoteFromNote("C4"), "B3");
}

}  // namespace
