#pragma once
// The temperament generator: reads the temperament catalogue text (types, families and temperaments
// with their defining fifths or ratios) and computes each temperament's twelve offsets in cents
// from equal temperament, normalised so that A is 0. The offsets are never typed by hand.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalogue {

// Offsets in the column order of the catalogue: A, A#, B, C, C#, D, D#, E, F, F#, G, G#.
using Offsets = std::array<double, 12>;

inline constexpr double kPureFifth = 701.9550008653874;         // 1200 log2(3/2)
inline constexpr double kPythagoreanComma = 23.460010384649;    // 1200 log2(3^12 / 2^19)
inline constexpr double kSyntonicComma = 21.506289596141;       // 1200 log2(81/80)
inline constexpr double kSchisma = kPythagoreanComma - kSyntonicComma;

struct TemperamentTypeRow {
    std::int64_t id = 0;
    std::int64_t displayOrder = 0;
    std::string name, detail;
};

struct TemperamentFamilyRow {
    std::int64_t id = 0;
    std::int64_t typeID = 0;
    std::int64_t displayOrder = 0;
    std::string name, detail;
};

struct TemperamentRow {
    std::int64_t id = 0;
    std::int64_t familyID = 0;
    std::int64_t displayOrder = 0;
    std::string name, detail, definition;
    Offsets offsets{};
};

struct TemperamentCatalogue {
    std::vector<TemperamentTypeRow> types;
    std::vector<TemperamentFamilyRow> families;
    std::vector<TemperamentRow> temperaments;
};

// Pitch class (C = 0) of a note name such as "C", "F#", "Bb"; none for anything else.
std::optional<int> pitchClass(std::string_view name);

// Offsets of one definition ("equal", "fifths ...", "ratios@T ..."); "blend" needs the others, so it
// is resolved by parseCatalogue. False with `error` set when the definition is wrong (a circle of
// fifths that does not close, an unknown note, a malformed size or ratio).
bool offsetsForDefinition(std::string_view definition, Offsets& out, std::string* error);

// Parses the whole catalogue text and computes every temperament's offsets. False with `error`
// (naming the line) on the first problem.
bool parseCatalogue(std::string_view text, TemperamentCatalogue& out, std::string* error);

// An offset as the catalogue stores it: two decimals, a point, never "-0.00".
std::string formatOffset(double cents);

}  // namespace catalogue
