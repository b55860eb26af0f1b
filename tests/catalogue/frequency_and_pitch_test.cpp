// The note and temperament tables: the equal-tempered and chosen-temperament tables, the closest
// pitch with its cents error, the frequency lookups, parsing, spelling and transposition.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"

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
        {27.0f, "A", 0, false, 0},            // below the table: error untouched
        {7000.0f, "Ab", 8, false, 0},         // above the table: error untouched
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
    if (!guard.ok()) GTEST_SKIP() << "no de_DE locale";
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
