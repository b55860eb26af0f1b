#include "dudir/frequency_and_pitch.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "dudir/data_model.h"
#include "platform/foundation/decimal.h"
#include "platform/foundation/log.h"

namespace {

// Floor division and modulo: a step below the list's start wraps to its end.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

bool hasDigit(std::string_view s) {
    for (char c : s)
        if (std::isdigit(static_cast<unsigned char>(c))) return true;
    return false;
}

std::string noteWithOctave(const std::string& letter, std::int64_t octave) {
    return letter + std::to_string(octave);
}

}  // namespace

FrequencyAndPitch& FrequencyAndPitch::sharedInstance() {
    static FrequencyAndPitch* table = new FrequencyAndPitch(DataModel::shared());  // lives for the process
    return *table;
}

FrequencyAndPitch::FrequencyAndPitch(UserChoicesSource& source) : source_(source) {
    letters_ = {"A", "Bb", "B", "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab"};
    userChoices_ = source_.getUserChoices();
    setupPitchesEqualTemperamentWithA440Freq(static_cast<float>(userChoices_.calibration));
    enharmonics_ = {{"Bb", "A#"}, {"A#", "Bb"}, {"C#", "Db"}, {"Db", "C#"}, {"Eb", "D#"},
                    {"D#", "Eb"}, {"F#", "Gb"}, {"Gb", "F#"}, {"Ab", "G#"}, {"G#", "Ab"}};
    setupPitchesCurrentTemperamentWithA440Freq(0);
}

double FrequencyAndPitch::calibrationInUse(double calibration) {
    return calibration >= kLowestCalibration && calibration <= kHighestCalibration ? calibration : 440.0;
}

void FrequencyAndPitch::updatePitchesEqualTemperamentWithA440Freq(float a440) {
    setupPitchesEqualTemperamentWithA440Freq(a440);
}

void FrequencyAndPitch::setupPitchesEqualTemperamentWithA440Freq(float a440) {
    // A calibration from a damaged or hand-edited catalogue never makes the tables: outside the
    // range the calibration screen offers, concert A is 440 Hz.
    if (!(a440 >= kLowestCalibration && a440 <= kHighestCalibration)) {
        platform::logFormat("The calibration %g Hz is outside %g-%g Hz: the pitch tables use 440 Hz.",
                            static_cast<double>(a440), static_cast<double>(kLowestCalibration),
                            static_cast<double>(kHighestCalibration));
        a440 = 440.0f;
    }
    equal_.clear();
    double base = static_cast<double>(a440 * 0.0625f);  // A0
    int octave = 0;
    while (octave < 8) {
        for (int i = 0; i < 12; ++i) {
            double f = base * std::pow(2.0, i / 12.0);
            if (letters_[static_cast<std::size_t>(i)] == "C") octave += 1;
            equal_.push_back(PitchEntry{f, letters_[static_cast<std::size_t>(i)], octave});
        }
        base *= 2.0;
    }
    setupPitchesCurrentTemperamentWithA440Freq(a440);
}

const OptionalText& FrequencyAndPitch::offsetTextForLetter(const Temperament& t, std::string_view letter) {
    if (letter == "A") return t.A;
    if (letter == "Bb") return t.As;
    if (letter == "B") return t.B;
    if (letter == "C") return t.C;
    if (letter == "C#") return t.Cs;
    if (letter == "D") return t.D;
    if (letter == "E") return t.E;
    if (letter == "Eb") return t.Ds;
    if (letter == "F") return t.F;
    if (letter == "F#") return t.Fs;
    if (letter == "G") return t.G;
    return t.Gs;
}

float FrequencyAndPitch::centsFromOffsetText(const OptionalText& text) {
    if (!text) return 0.0f;
    std::optional<double> cents = platform::parseStrictDecimal(*text);
    if (!cents) return 0.0f;
    float c = static_cast<float>(*cents);
    // An offset moves a note by at most a semitone either way (what the temperament editor accepts);
    // anything else is no offset.
    return std::isfinite(c) && c >= -100.0f && c <= 100.0f ? c : 0.0f;
}

void FrequencyAndPitch::setupPitchesCurrentTemperamentWithA440Freq(float) {
    current_.clear();
    userChoices_ = source_.getUserChoices();
    Temperament temperament = source_.getTemperamentByTemperamentID(userChoices_.temperamentID);
    for (const PitchEntry& e : equal_) {
        float f = static_cast<float>(e.frequency);
        float cents = centsFromOffsetText(offsetTextForLetter(temperament, e.noteLetter));
        float moved = static_cast<float>(f * std::pow(2.0, cents / 1200.0));
        current_.push_back(PitchEntry{static_cast<double>(moved), e.noteLetter, e.octave});
    }
}

PitchEntry FrequencyAndPitch::closestPitchForFrequency(float f, float* centsError) {
    if (current_.empty() || !(f > 0)) return PitchEntry{};  // also NaN
    auto at = [&](std::size_t i) { return static_cast<float>(current_[i].frequency); };
    // A temperament may move a note by up to a semitone, so the table need not ascend: every
    // entry is looked at, and the range is the table's lowest to its highest frequency, each
    // widened by half a semitone. Beyond that nothing in the table is near: no note, as for silence.
    std::size_t lowest = 0, highest = 0;
    for (std::size_t i = 1; i < current_.size(); ++i) {
        if (at(i) < at(lowest)) lowest = i;
        if (at(i) > at(highest)) highest = i;
    }
    const double kHalfSemitone = std::exp2(1.0 / 24.0);
    if (static_cast<double>(f) < static_cast<double>(at(lowest)) / kHalfSemitone ||
        static_cast<double>(f) > static_cast<double>(at(highest)) * kHalfSemitone)
        return PitchEntry{};
    // The nearest in hertz; halfway between two notes the higher one.
    std::size_t result = 0;
    float best = std::fabs(f - at(0));
    for (std::size_t i = 1; i < current_.size(); ++i) {
        const float distance = std::fabs(f - at(i));
        if (distance < best || (distance == best && at(i) > at(result))) {
            result = i;
            best = distance;
        }
    }
    if (centsError) {
        // The error always belongs to the note named: 0 on the entry itself, and never cut at the
        // table's ends (up to +-50 cents there).
        const float quotient = f / at(result);
        *centsError = at(result) == f ? 0.0f
                                      : static_cast<float>(std::log(quotient) / 0.6931471805599453 * 1200.0);
    }
    return current_[result];
}

int FrequencyAndPitch::letterIndex(std::string_view letter) const {
    for (std::size_t i = 0; i < letters_.size(); ++i)
        if (letters_[i] == letter) return static_cast<int>(i);
    return -1;
}

float FrequencyAndPitch::lookup(const std::vector<PitchEntry>& table, std::string_view letter, int octave) const {
    for (const PitchEntry& e : table)
        if (e.noteLetter == letter && e.octave == octave) return static_cast<float>(e.frequency);
    if (std::optional<std::string> other = enharmonicNoteForNote(letter)) {
        for (const PitchEntry& e : table)
            if (e.noteLetter == *other && e.octave == octave) return static_cast<float>(e.frequency);
    }
    return 0.0f;
}

float FrequencyAndPitch::frequencyForPitchOnUserChoiceTemperament(std::string_view letter, int octave, float) {
    setupPitchesCurrentTemperamentWithA440Freq(0);
    return lookup(current_, letter, octave);
}

float FrequencyAndPitch::frequencyForPitchOnEqualTemperament(std::string_view letter, int octave, float a440) {
    setupPitchesEqualTemperamentWithA440Freq(a440);
    return lookup(equal_, letter, octave);
}

float FrequencyAndPitch::frequencyForPitchOnEqualTemperament(std::string_view text, float a440) {
    std::string note;
    int octave = 0;
    parseSingleString(text, &note, &octave);
    return frequencyForPitchOnEqualTemperament(note, octave, a440);
}

double FrequencyAndPitch::equalTemperamentFrequency(std::string_view text, double a4) const {
    std::string note;
    int octave = 0;
    parseSingleString(text, &note, &octave);
    const std::optional<std::string> other = enharmonicNoteForNote(note);
    // The tables run in half steps from A0, a4 / 16.
    for (std::size_t i = 0; i < equal_.size(); ++i) {
        if (equal_[i].octave == octave &&
            (equal_[i].noteLetter == note || (other && equal_[i].noteLetter == *other)))
            return a4 / 16.0 * std::exp2(static_cast<double>(i) / 12.0);
    }
    return 0.0;
}

void FrequencyAndPitch::parseSingleString(std::string_view text, std::string* note, int* octave) {
    // The octave: the text with every non-digit trimmed from both ends, read as an integer.
    std::size_t first = 0, last = text.size();
    while (first < last && !std::isdigit(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && !std::isdigit(static_cast<unsigned char>(text[last - 1]))) --last;
    long value = 0;
    for (std::size_t i = first; i < last && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 100000000) break;
    }
    int oct = static_cast<int>(value);
    // The note: the text with every occurrence of the octave's decimal form removed.
    std::string digits = std::to_string(oct);
    std::string rest(text);
    for (std::size_t pos = rest.find(digits); pos != std::string::npos; pos = rest.find(digits, pos))
        rest.erase(pos, digits.size());
    if (note) *note = rest;
    if (octave) *octave = oct;
}

std::optional<std::string> FrequencyAndPitch::enharmonicNoteForNote(std::string_view letter) const {
    auto it = enharmonics_.find(std::string(letter));
    if (it == enharmonics_.end()) return std::nullopt;
    return it->second;
}

std::string FrequencyAndPitch::enharmonicNoteForNoteAndOctave(std::string_view text) const {
    std::string note;
    int octave = 0;
    parseSingleString(text, &note, &octave);
    std::optional<std::string> other = enharmonicNoteForNote(note);
    if (!other) return std::string(text);  // a natural note has no other spelling
    return noteWithOctave(*other, octave);
}

std::string FrequencyAndPitch::enharmonicPairForNote(std::string_view letter) const {
    std::string l(letter);
    if (l.find('b') == std::string::npos && l.find('#') == std::string::npos) return l;
    std::optional<std::string> other = enharmonicNoteForNote(l);
    if (!other) return l;
    const std::string& flat = l.find('b') != std::string::npos ? l : *other;
    const std::string& sharp = l.find('b') != std::string::npos ? *other : l;
    return flat + "/" + sharp;
}

std::optional<std::string> FrequencyAndPitch::transposeNote(std::string_view text, std::int64_t halfSteps) const {
    std::string letter(text);
    std::optional<int> octave;
    if (hasDigit(text)) {
        int o = 0;
        parseSingleString(text, &letter, &o);
        octave = o;
    }
    int index = letterIndex(letter);
    if (index < 0) {
        std::optional<std::string> other = enharmonicNoteForNote(letter);
        if (other) index = letterIndex(*other);
    }
    if (index < 0) return std::nullopt;
    const std::string& result = letters_[static_cast<std::size_t>(floorMod(index + halfSteps, kNoteCount))];
    if (!octave) return result;
    // Count in half steps from C0 so the octave changes between B and C however far the step goes.
    std::int64_t absolute = static_cast<std::int64_t>(*octave) * kNoteCount +
                            floorMod(index - noteLetterOctaveCrossPoint_, kNoteCount) + halfSteps;
    return noteWithOctave(result, floorDiv(absolute, kNoteCount));
}

std::string FrequencyAndPitch::noteForIndex(std::uint64_t index) const {
    if (index >= letters_.size()) return std::string();
    return letters_[index];
}
