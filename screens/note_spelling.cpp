/*
 * Respells note names to suit the user's notation choice. notationInForce() or effectiveNotation()
 * settles which notation applies, then displayNotes() splits a list and passes each name through
 * displayNote() to spellNote(). Nothing is kept between calls.
 */
#include "screens/note_spelling.h"

#include <algorithm>
#include <array>

#include "dudir/data_model.h"
#include "screens/screen_layout.h"

namespace note_spelling {

namespace {

// The five black keys, each in its three spellings: mixed, sharps, flats.
struct BlackKey {
    std::string_view sharp, flat, mixed;
};
// Each row is in the order sharp, flat, mixed. Every name is two characters long, which the
// comparison in spellNote() depends on.
constexpr std::array<BlackKey, 5> kBlackKeys = {{
    {"C#", "Db", "C#"},
    {"D#", "Eb", "Eb"},
    {"F#", "Gb", "F#"},
    {"G#", "Ab", "Ab"},
    {"A#", "Bb", "Bb"},
}};

}  // namespace

std::int64_t effectiveNotation(const UserChoices& choices, bool hasViewInstrumentTuning) {
    // Only the mixed notation gives way to flats here; an explicit choice of sharps or flats
    // stands.
    if (choices.notation == kMixed && hasViewInstrumentTuning &&
        choices.transpositionID == catalogue_ids::kTuneDownHalfStep)
        return kFlats;
    return choices.notation;
}

std::int64_t notationInForce(const UserChoices& choices, DataModel& model) {
    // Testing for kNoTuning first spares the model a lookup.
    const bool hasView = choices.tuningID != catalogue_ids::kNoTuning &&
                         model.getViewInstrumentTuningByTuningID(choices.tuningID).has_value();
    return effectiveNotation(choices, hasView);
}

std::string spellNote(std::string_view note, std::int64_t notation) {
    if (note.size() >= 2) {
        // Compares two characters and carries the rest over: "A#4" in flats becomes "Bb" plus "4".
        // "C4" matches no key and comes back unchanged, and an unknown notation keeps the given
        // spelling.
        const std::string_view name = note.substr(0, 2);
        for (const BlackKey& key : kBlackKeys) {
            if (name != key.sharp && name != key.flat) continue;
            const std::string_view spelled = notation == kSharps  ? key.sharp
                                             : notation == kFlats ? key.flat
                                             : notation == kMixed ? key.mixed
                                                                  : name;
            return std::string(spelled).append(note.substr(2));
        }
    }
    return std::string(note);
}

std::string displayNote(std::string_view note, std::int64_t notation) {
    // Respelling comes first because the key table is written with plain # and b.
    return ScreenLayout::replaceStringWithSharpsAndFlats(spellNote(note, notation));
}

std::string displayNotes(std::string_view notes, std::int64_t notation) {
    std::string shown;
    std::size_t at = 0;
    constexpr std::string_view kBlanks = " \t\n";
    while ((at = notes.find_first_not_of(kBlanks, at)) != std::string_view::npos) {
        // After the last name the search returns npos, which min() turns into the end of the text.
        // Runs of blanks shrink to one space, and blank input gives an empty string.
        const std::size_t end = std::min(notes.find_first_of(kBlanks, at), notes.size());
        if (!shown.empty()) shown += ' ';
        shown += displayNote(notes.substr(at, end - at), notation);
        at = end;
    }
    return shown;
}

}  // namespace note_spelling
