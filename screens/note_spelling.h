#pragma once
// How every screen spells a note name: the tuner's readouts and staff, the target pitches, the
// reference-pitch keys, the tuning lists and the Easy panel. One notation is in force, and one
// function spells by it:
//   - mixed (0) as its row in "Settings & More" shows it: C C♯ D E♭ E F F♯ G A♭ A B♭ B;
//   - all sharps (1): C C♯ D D♯ E F F♯ G G♯ A A♯ B;
//   - all flats (2): C D♭ D E♭ E F G♭ G A♭ A B♭ B.
// Names that are not notes keep their letters: an instrument's key ("Clarinet in B♭" is never an
// A♯ clarinet), a tuning's name ("Drop D"), and the enharmonic pairs of the wind panel, which name
// both spellings (flat first, "B♭/A♯").
#include <cstdint>
#include <string>
#include <string_view>

#include "dudir/catalogue_records.h"

class DataModel;

namespace note_spelling {

inline constexpr std::int64_t kMixed = 0;
inline constexpr std::int64_t kSharps = 1;
inline constexpr std::int64_t kFlats = 2;

// The notation in force: the saved one; mixed becomes flats when a tuning with a string-instrument
// view is chosen and tuned down a half step (that tuning is read as E♭ A♭ D♭ G♭ B♭ E♭).
std::int64_t effectiveNotation(const UserChoices& choices, bool hasViewInstrumentTuning);
// The same, looking up whether the chosen tuning has a string-instrument view.
std::int64_t notationInForce(const UserChoices& choices, DataModel& model);

// A note name in letters ("A#", "Bb3", "C#4") spelled by a notation (0, 1 or 2 above), in letters:
// what follows the name (its octave) stays. A text that is not a note name with an accidental, and
// any other notation value, comes back as it is.
std::string spellNote(std::string_view note, std::int64_t notation);

// A note as the screens show it: spelled by the notation, with ♯ and ♭ ("Bb3" -> "A♯3" in sharps).
std::string displayNote(std::string_view note, std::int64_t notation);
// Every note of a list separated by blanks ("B1 F#2 B2 E3 Ab3 C#4") shown so, one blank between them.
std::string displayNotes(std::string_view notes, std::int64_t notation);

}  // namespace note_spelling
