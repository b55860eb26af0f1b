#pragma once
// FrequencyAndPitch: the process-wide note table. It holds the twelve note letters, their enharmonic
// spellings and two tables of 96 pitches from A0 to Ab8: one in equal temperament at the user's
// concert-A calibration and one in the user's chosen temperament (each letter moved by the
// temperament's offset in cents, the same in every octave). The tuner screens ask it for the note
// closest to a measured frequency; the reference-pitch screen for the frequency of a note.
//
// Main thread only; no lock is taken.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dudir/catalogue_records.h"

class UserChoicesSource;

// One pitch-table entry.
struct PitchEntry {
    double frequency = 0;    // Hz
    std::string noteLetter;  // one of the twelve letters
    int octave = 0;          // scientific octave: rises at C (A4 is concert A, C4 middle C)
};

class FrequencyAndPitch {
public:
    static constexpr std::int64_t kNoteCount = 12;
    static constexpr std::size_t kTableSize = 96;
    // The calibrations the tables are built from; any other (0, NaN, 10000 from a damaged
    // catalogue) builds them at 440 Hz.
    static constexpr float kLowestCalibration = 380.0f;
    static constexpr float kHighestCalibration = 480.0f;
    // The concert A the tables are built from for a stored calibration: the calibration itself
    // within 380-480 Hz, else 440. Screens show this one, so none names a concert A the tuner
    // does not measure with.
    static double calibrationInUse(double calibration);

    // The one table, made on first call over DataModel::shared().
    static FrequencyAndPitch& sharedInstance();

    // A table reading its choices and temperaments from `source` (which must outlive it).
    explicit FrequencyAndPitch(UserChoicesSource& source);

    // Rebuilds the equal-tempered table at concert A `a440` (440 when outside 380-480 Hz), then the
    // chosen-temperament table.
    void updatePitchesEqualTemperamentWithA440Freq(float a440);
    void setupPitchesEqualTemperamentWithA440Freq(float a440);
    // Rebuilds the chosen-temperament table from the equal-tempered one (re-reading the user's
    // choices and temperament); the argument is not consulted.
    void setupPitchesCurrentTemperamentWithA440Freq(float unused);

    // The closest entry of the chosen-temperament table, whatever the order of the table, and the
    // error in cents from that entry (positive when sharp). The tuner's range is the table's lowest
    // to its highest frequency, each widened by half a semitone: outside it (and for 0, a negative
    // frequency or NaN) an entry without a note letter comes back and *centsError is left as it was.
    PitchEntry closestPitchForFrequency(float frequency, float* centsError);

    // Frequencies in Hz, 0.0 when the note is not in the table.
    float frequencyForPitchOnUserChoiceTemperament(std::string_view letter, int octave, float unused);
    float frequencyForPitchOnEqualTemperament(std::string_view letter, int octave, float a440);
    float frequencyForPitchOnEqualTemperament(std::string_view note, float a440);
    // The equal-tempered frequency of a note ("E2", "Bb3", "C#4") at concert A `a4`, worked out
    // without rebuilding the tables; 0 when the note is not in them.
    double equalTemperamentFrequency(std::string_view note, double a4) const;

    // "C#4" -> ("C#", 4); "Bb" -> ("Bb", 0).
    static void parseSingleString(std::string_view text, std::string* note, int* octave);
    std::optional<std::string> enharmonicNoteForNote(std::string_view letter) const;
    // "A#4" -> "Bb4"; a note without another spelling comes back unchanged.
    std::string enharmonicNoteForNoteAndOctave(std::string_view note) const;
    // "C#" -> "Db/C#" (flat first); a natural letter comes back as it is.
    std::string enharmonicPairForNote(std::string_view letter) const;
    // The note `halfSteps` away ("B3" +1 -> "C4", "D#" +2 -> "F"); none for an unknown letter.
    std::optional<std::string> transposeNote(std::string_view note, std::int64_t halfSteps) const;
    std::optional<std::string> nextNoteFromNote(std::string_view note) const { return transposeNote(note, 1); }
    std::optional<std::string> previousNoteFromNote(std::string_view note) const { return transposeNote(note, -1); }
    std::string noteForIndex(std::uint64_t index) const;
    std::int64_t getNoteCount() const { return kNoteCount; }

    std::int64_t noteLetterOctaveCrossPoint() const { return noteLetterOctaveCrossPoint_; }
    // The tables are refilled in place by every rebuild, so holders see the new contents.
    const std::vector<PitchEntry>& pitchesEqualTemperamentAlternativeBaseFreq() const { return equal_; }
    const std::vector<PitchEntry>& pitchesCurrentTemperamentAlternativeBaseFreq() const { return current_; }
    const std::vector<std::string>& noteLettersArray() const { return letters_; }
    const std::map<std::string, std::string>& enharmonics() const { return enharmonics_; }
    const UserChoices& userChoices() const { return userChoices_; }

    // An offset text read as cents: the strict decimal reader; anything that is not a number
    // (absent, "(null)", "12abc") counts as 0.
    static float centsFromOffsetText(const OptionalText& text);
    // The temperament's offset text for a note letter (Bb -> As, C# -> Cs, ..., any other -> Gs).
    static const OptionalText& offsetTextForLetter(const Temperament& temperament, std::string_view letter);

private:
    float lookup(const std::vector<PitchEntry>& table, std::string_view letter, int octave) const;
    int letterIndex(std::string_view letter) const;

    UserChoicesSource& source_;
    std::int64_t noteLetterOctaveCrossPoint_ = 3;
    std::vector<PitchEntry> equal_;
    std::vector<PitchEntry> current_;
    std::vector<std::string> letters_;
    std::map<std::string, std::string> enharmonics_;
    UserChoices userChoices_;
};
