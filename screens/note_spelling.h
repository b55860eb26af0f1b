#pragma once
// How the tuner screens, needles and staff spell a note name.
#include <algorithm>
#include <cstdint>
#include <string>

#include "dudir/catalogue_records.h"
#include "dudir/frequency_and_pitch.h"

namespace note_spelling {

// The notation in force (0 mixed, 1 sharps, 2 flats): the saved one; mixed becomes flats when a
// tuning with a string-instrument view is chosen and the transposition is "down a half step".
inline std::int64_t effectiveNotation(const UserChoices& choices, bool hasViewInstrumentTuning) {
    if (choices.notation == 0 && hasViewInstrumentTuning &&
        choices.transpositionID == catalogue_ids::kTuneDownHalfStep)
        return 2;
    return choices.notation;
}

// The notation of a transposed tuning's target pitches: the one chosen when it is all sharps (1) or
// all flats (2); under mixed, flats for an all-flat tuning tuned down a half step, sharps otherwise.
inline std::int64_t targetNotation(const UserChoices& choices) {
    if (choices.notation == 1 || choices.notation == 2) return choices.notation;
    const bool allFlat = std::ranges::find(catalogue_ids::kAllFlatTuningIDs, choices.tuningID) !=
                         catalogue_ids::kAllFlatTuningIDs.end();
    return choices.transpositionID == catalogue_ids::kTuneDownHalfStep && allFlat ? 2 : 1;
}

// A pitch text respelled for a notation: sharps (1) turn a flat note into its enharmonic, flats (2)
// a sharp one; otherwise the table's spelling stays. No glyphs.
inline std::string spellNote(const std::string& pitch, std::int64_t notation, FrequencyAndPitch& table) {
    if ((notation == 1 && pitch.find('b') != std::string::npos) ||
        (notation == 2 && pitch.find('#') != std::string::npos))
        return table.enharmonicNoteForNoteAndOctave(pitch);
    return pitch;
}

}  // namespace note_spelling
