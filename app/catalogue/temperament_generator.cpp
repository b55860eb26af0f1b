/*
 * Reads the catalogue text in two passes. parseCatalogue walks the lines, fills the rows and
 * passes each definition to offsetsForDefinition, which picks the calculation by fifths or by
 * ratios; blends wait for the second pass, because they scale a temperament that may stand further
 * down. Both calculations work by pitch class with C as 0 and finish in fromDeviations, which
 * moves the zero to A and changes to column order. Errors come back as false with a text, to which
 * parseCatalogue adds the line number. The splitting helpers return views into their input, so
 * that text must outlive the pieces.
 */
#include "app/catalogue/temperament_generator.h"

#include <charconv>
#include <cmath>
#include <set>
#include <sstream>

namespace catalogue {
namespace {

// Dropping the carriage return lets text with Windows line ends parse the same way.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Keeps empty pieces, so callers can check the number of fields: "a||b" gives three pieces, and an
// empty input gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Runs of blanks count as one separator here, because the empty pieces from split are dropped.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view w : split(s, ' '))
        if (!w.empty()) out.push_back(w);
    return out;
}

// std::from_chars takes no leading plus, so the sign is removed by hand. The second sign check is
// needed because from_chars would accept a minus of its own and read "--1" as 1. The fixed format
// stops at an exponent, so "1e3" fails the test that the whole text was used, and isfinite turns
// away "inf" and "nan".
bool parseNumber(std::string_view s, double& out) {
    if (s.empty()) return false;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::fixed);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(out)) return false;
    if (negative) out = -out;
    return true;
}

// "a/b" or "a" -> a / b.
bool parseFraction(std::string_view s, double& out) {
    std::size_t slash = s.find('/');
    if (slash == std::string_view::npos) return parseNumber(s, out);
    double num = 0, den = 0;
    if (!parseNumber(s.substr(0, slash), num) || !parseNumber(s.substr(slash + 1), den) || den == 0) return false;
    out = num / den;
    return true;
}

// A fifth's tempering in cents: "-1/4S", "+1/3P", "-1s", "-2c", "0".
bool parseSize(std::string_view s, double& cents) {
    // Zero is the one size that needs no unit letter.
    if (s == "0") {
        cents = 0;
        return true;
    }
    if (s.empty()) return false;
    double unit = 0;
    // Case matters: S is the syntonic comma, s the schisma.
    switch (s.back()) {
        case 'P': unit = kPythagoreanComma; break;
        case 'S': unit = kSyntonicComma; break;
        case 's': unit = kSchisma; break;
        case 'c': unit = 1.0; break;
        default: return false;
    }
    double amount = 0;
    if (!parseFraction(s.substr(0, s.size() - 1), amount)) return false;
    // For "-1/4S" this is -0.25 * 21.5063 = -5.3766 cents.
    cents = amount * unit;
    return true;
}

int column(int pc) { return (pc + 3) % 12; }  // A is column 0, C column 3

// Index 9 is A. Subtracting its deviation from each note shifts the whole scale without changing
// an interval, and column() then puts A first.
Offsets fromDeviations(const std::array<double, 12>& byPitchClass) {
    Offsets out{};
    for (int pc = 0; pc < 12; ++pc) out[static_cast<std::size_t>(column(pc))] = byPitchClass[static_cast<std::size_t>(pc)] - byPitchClass[9];
    return out;
}

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// tempering[n] belongs to the fifth that goes up from pitch class n. A fifth gets its value in one
// of three ways: its own size, an equal share of the remainder when written with "*", or the size
// of "all", which is 0 (pure) when not given.
bool fifthsOffsets(const std::vector<std::string_view>& tokens, Offsets& out, std::string* error) {
    std::array<double, 12> tempering{};
    std::array<bool, 12> named{};
    std::set<int> shared;
    double all = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        std::string_view token = tokens[i];
        std::size_t colon = token.find(':');
        if (colon == std::string_view::npos) return fail(error, "a fifth needs a size: " + std::string(token));
        std::string_view what = token.substr(0, colon), size = token.substr(colon + 1);
        if (what == "all") {
            if (!parseSize(size, all)) return fail(error, "bad size: " + std::string(token));
            // Only remembered here and applied after the loop, so "all" may stand anywhere among
            // the fifths.
            continue;
        }
        std::size_t dash = what.find('-');
        if (dash == std::string_view::npos) return fail(error, "a fifth is written X-Y: " + std::string(token));
        std::optional<int> low = pitchClass(what.substr(0, dash)), high = pitchClass(what.substr(dash + 1));
        if (!low || !high) return fail(error, "unknown note in " + std::string(token));
        // A fifth is seven semitones up, counted round the octave: F-C passes as (5 + 7) % 12 = 0,
        // while G-C gives 2 and is refused.
        if ((*low + 7) % 12 != *high) return fail(error, "not a fifth: " + std::string(token));
        std::size_t at = static_cast<std::size_t>(*low);
        // Compared by pitch class, so C#-G# and Db-Ab count as the same fifth.
        if (named[at]) return fail(error, "fifth named twice: " + std::string(token));
        named[at] = true;
        if (size == "*") {
            shared.insert(*low);
        } else if (!parseSize(size, tempering[at])) {
            return fail(error, "bad size: " + std::string(token));
        }
    }
    // Shared fifths stay out of the sum, as their value is what is being sought. With "all:-1/4S
    // G#-Eb:*" the eleven others add up to -59.1423, so the remainder is -23.4600 + 59.1423 =
    // 35.6823 cents, all of it for G#-Eb.
    double sum = 0;
    for (int pc = 0; pc < 12; ++pc) {
        std::size_t at = static_cast<std::size_t>(pc);
        if (!named[at]) tempering[at] = all;
        if (!shared.count(pc)) sum += tempering[at];
    }
    // Twelve pure fifths overshoot seven octaves by a Pythagorean comma; the tempering must take it out.
    double remainder = -kPythagoreanComma - sum;
    if (shared.empty()) {
        // With no shared fifth to absorb a difference, the sizes must close the circle themselves,
        // as twelve of -1/12P do. The tolerance covers floating-point rounding.
        if (std::fabs(remainder) > 1e-6) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.4f", remainder);
            return fail(error, std::string("the circle of fifths does not close (") + buf + " cents left)");
        }
    } else {
        for (int pc : shared) tempering[static_cast<std::size_t>(pc)] = remainder / static_cast<double>(shared.size());
    }
    std::array<double, 12> cents{};
    int pc = 0;
    // Eleven steps from C reach the other eleven notes, ending on F. The twelfth fifth, F-C, would
    // only return to the start, and the check above has already settled its size.
    for (int step = 0; step < 11; ++step) {
        int next = (pc + 7) % 12;
        cents[static_cast<std::size_t>(next)] = cents[static_cast<std::size_t>(pc)] + kPureFifth + tempering[static_cast<std::size_t>(pc)];
        pc = next;
    }
    std::array<double, 12> deviation{};
    for (int n = 0; n < 12; ++n) {
        // Folds the stacked fifths into one octave and compares with equal temperament: a pure G
        // is 701.955 - 700 = 1.955. The loops below handle a note that has crossed the octave,
        // such as a C# at 1195, where 1095 becomes -105.
        double c = std::fmod(cents[static_cast<std::size_t>(n)], 1200.0) - 100.0 * n;
        while (c >= 600) c -= 1200;
        while (c < -600) c += 1200;
        deviation[static_cast<std::size_t>(n)] = c;
    }
    out = fromDeviations(deviation);
    return true;
}

bool ratioOffsets(std::string_view tonicName, const std::vector<std::string_view>& tokens, Offsets& out,
                  std::string* error) {
    std::optional<int> tonic = pitchClass(tonicName);
    if (!tonic) return fail(error, "unknown tonic: " + std::string(tonicName));
    // Thirteen tokens, because the first is the "ratios@" word itself.
    if (tokens.size() != 13) return fail(error, "twelve ratios are needed");
    std::array<double, 12> deviation{};
    for (int k = 0; k < 12; ++k) {
        double ratio = 0;
        std::string_view token = tokens[static_cast<std::size_t>(k) + 1];
        if (!parseFraction(token, ratio) || ratio < 1.0 || ratio >= 2.0)
            return fail(error, "a ratio within the octave is needed: " + std::string(token));
        // k counts semitones above the tonic, not above C. For "ratios@D" a 3/2 at k = 7 deviates
        // by 701.955 - 700 = 1.955 and is stored at (2 + 7) % 12 = 9, which is A. With D itself at
        // 1/1, fromDeviations then makes D -1.955.
        double c = 1200.0 * std::log2(ratio) - 100.0 * k;
        deviation[static_cast<std::size_t>((*tonic + k) % 12)] = c;
    }
    out = fromDeviations(deviation);
    return true;
}

// The whole text must be a number that fits; an empty field, a leading plus or trailing characters
// fail.
bool parseInt(std::string_view s, std::int64_t& out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

// The match is exact and case-sensitive, with at most one accidental. The map's keys are views of
// string literals, so they stay valid for the life of the program.
std::optional<int> pitchClass(std::string_view name) {
    static const std::map<std::string_view, int> classes = {
        {"C", 0},  {"B#", 0}, {"C#", 1}, {"Db", 1}, {"D", 2},   {"D#", 3},  {"Eb", 3}, {"E", 4},  {"Fb", 4},
        {"F", 5},  {"E#", 5}, {"F#", 6}, {"Gb", 6}, {"G", 7},   {"G#", 8},  {"Ab", 8}, {"A", 9},  {"A#", 10},
        {"Bb", 10}, {"B", 11}, {"Cb", 11}};
    auto it = classes.find(name);
    if (it == classes.end()) return std::nullopt;
    return it->second;
}

bool offsetsForDefinition(std::string_view definition, Offsets& out, std::string* error) {
    std::vector<std::string_view> tokens = words(definition);
    if (tokens.empty()) return fail(error, "empty definition");
    // "equal" takes no arguments; with any it falls through to the unknown definition below.
    if (tokens[0] == "equal" && tokens.size() == 1) {
        out = Offsets{};
        return true;
    }
    if (tokens[0] == "fifths") return fifthsOffsets(tokens, out, error);
    if (tokens[0].substr(0, 7) == "ratios@") return ratioOffsets(tokens[0].substr(7), tokens, out, error);
    return fail(error, "unknown definition: " + std::string(definition));
}

bool parseCatalogue(std::string_view text, TemperamentCatalogue& out, std::string* error) {
    out = TemperamentCatalogue{};
    // Holds indexes rather than pointers, because the vector of temperaments moves its rows as it
    // grows.
    std::map<std::int64_t, std::size_t> byID;
    std::vector<std::pair<std::size_t, int>> blends;  // temperament index, line
    std::size_t start = 0;
    int lineNo = 0;
    auto lineError = [&](int n, const std::string& what) { return fail(error, "line " + std::to_string(n) + ": " + what); };
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // Going one past the end is what stops the loop when there is no further newline.
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        ++lineNo;
        if (line.empty() || line.front() == '#') continue;
        std::size_t blank = line.find(' ');
        std::string_view keyword = line.substr(0, blank);
        // Names and details cannot contain '|', since one more field fails the count checks below.
        std::vector<std::string_view> f = split(blank == std::string_view::npos ? "" : line.substr(blank + 1), '|');
        if (keyword == "type") {
            TemperamentTypeRow r;
            if (f.size() != 4 || !parseInt(f[0], r.id) || !parseInt(f[1], r.displayOrder)) return lineError(lineNo, "bad type");
            r.name = f[2];
            r.detail = f[3];
            out.types.push_back(r);
        } else if (keyword == "family") {
            TemperamentFamilyRow r;
            if (f.size() != 5 || !parseInt(f[0], r.id) || !parseInt(f[1], r.typeID) || !parseInt(f[2], r.displayOrder))
                return lineError(lineNo, "bad family");
            r.name = f[3];
            r.detail = f[4];
            out.families.push_back(r);
        } else if (keyword == "temperament") {
            TemperamentRow r;
            if (f.size() != 6 || !parseInt(f[0], r.id) || !parseInt(f[1], r.familyID) || !parseInt(f[2], r.displayOrder))
                return lineError(lineNo, "bad temperament");
            r.name = f[3];
            r.detail = f[4];
            r.definition = f[5];
            if (byID.count(r.id)) return lineError(lineNo, "temperament id used twice");
            if (r.definition.rfind("blend ", 0) == 0) {
                // The row is still added below, with zero offsets for now, so that its ID is taken
                // and the order of the text is kept.
                blends.emplace_back(out.temperaments.size(), lineNo);
            } else {
                std::string why;
                if (!offsetsForDefinition(r.definition, r.offsets, &why)) return lineError(lineNo, why);
            }
            byID[r.id] = out.temperaments.size();
            out.temperaments.push_back(r);
        } else {
            return lineError(lineNo, "unknown line");
        }
    }
    for (auto [index, n] : blends) {
        TemperamentRow& r = out.temperaments[index];
        std::vector<std::string_view> tokens = words(r.definition);
        double fraction = 0;
        std::int64_t source = 0;
        if (tokens.size() != 3 || !parseFraction(tokens[1], fraction) || !parseInt(tokens[2], source))
            return lineError(n, "blend is written: blend <fraction> <temperament id>");
        auto it = byID.find(source);
        // A blend as source is refused because its own offsets might still be zero at this point,
        // depending on the order of the lines.
        if (it == byID.end() || out.temperaments[it->second].definition.rfind("blend ", 0) == 0)
            return lineError(n, "blend needs a temperament that is not itself a blend");
        // Scaling moves the source towards equal temperament: with a fraction of 1/2, an offset of
        // -10 becomes -5. A stays at 0.
        for (std::size_t k = 0; k < 12; ++k) r.offsets[k] = fraction * out.temperaments[it->second].offsets[k];
    }
    return true;
}

std::string formatOffset(double cents) {
    double rounded = std::round(cents * 100.0) / 100.0;
    // Rounding -0.004 gives a negative zero, which would print with its sign; it is replaced by
    // plain zero. A value of -0.006 rounds to -0.01 and is kept.
    if (std::fabs(rounded) < 0.005) rounded = 0.0;
    char buf[64];
    // std::to_chars ignores the locale, so the decimal sign is a point on every system.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, 2);
    if (ec != std::errc()) return "0.00";
    return std::string(buf, ptr);
}

}  // namespace catalogue
