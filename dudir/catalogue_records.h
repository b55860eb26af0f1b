#pragma once
// The plain records through which the rest of the system sees the catalogue database and the
// user's saved choices. Every query hands out a record of its own, built from database rows (or
// copied from the last answer while nothing was written since); nothing updates a record after the
// database changes. A new record has every number 0, every flag false
// and every text absent (absent is not the same as empty: it logs and is stored as "(null)").
//
// Every record but ViewInstrumentTuning has log(), which writes one line with its fields to the
// process log (a debugging aid; description() gives the same line).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

using OptionalText = std::optional<std::string>;

// The chosen tuner screen (UserChoices::dudirMode).
enum DudirMode : std::int64_t {
    DudirModeNone = -1,
    DudirModeAdvanced = 1,
    DudirModeStage = 2,
    DudirModeEasy = 3,
    DudirModeStageBright = 4,
};

// Fixed identities of catalogue rows that the system relies on.
namespace catalogue_ids {
inline constexpr std::int64_t kNoTuning = -1;
inline constexpr std::int64_t kNoTransposition = 12;
inline constexpr std::int64_t kTuneDownHalfStep = 13;
inline constexpr std::int64_t kEqualTemperament = 1;
inline constexpr std::int64_t kFourteenthCenturyPythagorean = 33;
inline constexpr std::int64_t kImitationEqualTemperament = 118;
inline constexpr std::int64_t kUserTemperamentFamily = 1;
inline constexpr std::int64_t kCustomOffsetsType = 1;
inline constexpr std::int64_t kSweeterTuningsType = 2;
inline constexpr std::int64_t kTemperamentsType = 4;
// The guitar and bass tunings whose targets are written with flats when tuned down a half step
// (transposition 13). The screens spell every string tuning so then under Mixed, as the tuner reads
// the notes played (screens/note_spelling.h); the catalogue keeps the list.
inline constexpr std::array<std::int64_t, 17> kAllFlatTuningIDs = {3,  5,  7,  8,  12, 13, 14, 15, 16,
                                                                    24, 25, 27, 28, 29, 30, 57, 71};
}  // namespace catalogue_ids

struct UserChoices {
    std::int64_t tuningID = 0;
    std::int64_t transpositionID = 0;
    std::int64_t notation = 0;  // 0 mixed, 1 all sharps, 2 all flats
    std::int64_t temperamentID = 0;
    double calibration = 0.0;  // concert A in Hz
    std::int64_t dudirMode = 0;

    std::string description() const;
    void log() const;
};

struct Tuning {
    std::int64_t tuningID = 0;
    OptionalText internalName;
    OptionalText options;
    OptionalText targetPitches;  // note names with octave, separated by single blanks ("E2 A2 ...")
    OptionalText extraText;
    std::int64_t displayOrder = 0;
    std::int64_t instrumentSpecificID = 0;
    bool isWindInstrument = false;
    OptionalText audioFilePrefix;
    std::int64_t halfStepTransposition = 0;

    std::string description() const;
    void log() const;
};

struct InstrumentType {
    std::int64_t instrumentTypeId = 0;
    OptionalText name;
    OptionalText subTitle;
    std::int64_t displayOrder = 0;
    bool hasSubInstruments = false;
    bool showSubtitleOnRight = false;
    bool isWindInstrument = false;

    std::string description() const;
    void log() const;
};

struct InstrumentFamily {
    std::int64_t instrumentFamilyID = 0;
    OptionalText name;
    std::int64_t displayOrder = 0;
    bool hasInstrumentSpecifics = false;

    std::string description() const;
    void log() const;
};

struct InstrumentSpecific {
    std::int64_t instrumentSpecificID = 0;
    OptionalText name;
    std::int64_t displayOrder = 0;
    std::int64_t instrumentFamilyID = 0;
    bool hasNonStandardTunings = false;
    OptionalText easyInstrumentImageNamePartial;
    float leftMostStringX = 0;
    float xOffset = 0;
    std::int64_t NumberOfPositions = 0;

    std::string description() const;
    void log() const;
};

struct ViewInstrumentTuning {
    std::int64_t instrumentTypeID = 0;
    OptionalText instTypeName;
    std::int64_t instrumentFamilyID = 0;
    OptionalText instFamName;
    bool hasInstrumentSpecifics = false;
    std::int64_t instrumentSpecificID = 0;
    OptionalText instSpName;
    std::int64_t tuningID = 0;
    OptionalText options;
    OptionalText targetPitches;
    OptionalText audioFilePrefix;
    OptionalText easyInstrumentImageNamePartial;
    float leftMostStringX = 0;
    float xOffset = 0;
    std::int64_t NumberOfPositions = 0;
};

struct Transposition {
    std::int64_t transpositionID = 0;
    std::int64_t transpositionHalfSteps = 0;
    OptionalText transpositionName;
    std::int64_t displayOrder = 0;

    std::string description() const;
    void log() const;
};

struct Temperament {
    std::int64_t temperamentID = 0;  // -1 for a temperament not yet saved
    OptionalText name;
    OptionalText detail;
    // Offsets in cents from equal temperament, as decimal text, of A, A#/Bb, B, C, C#, D, D#/Eb, E, F,
    // F#, G, G#/Ab.
    OptionalText A, As, B, C, Cs, D, Ds, E, F, Fs, G, Gs;
    std::int64_t temperamentFamilyID = 0;
    std::int64_t displayOrder = 0;

    std::string description() const;
    void log() const;
};

struct TemperamentType {
    std::int64_t temperamentTypeID = 0;
    OptionalText name;
    OptionalText detail;
    std::int64_t displayOrder = 0;

    std::string description() const;
    void log() const;
};

struct TemperamentFamily {
    std::int64_t temperamentFamilyID = 0;
    OptionalText name;
    OptionalText detail;
    std::int64_t temperamentTypeID = 0;
    std::int64_t displayOrder = 0;

    std::string description() const;
    void log() const;
};
