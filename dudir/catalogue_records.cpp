/*
 * Turns catalogue records into single lines of text for the log. Each description() chains calls
 * on a Line, which appends the pieces in order, and each log() passes that text to
 * platform::logLine. Texts are neither quoted nor escaped, so a line is for reading and cannot be
 * split back into fields reliably.
 */
#include "dudir/catalogue_records.h"

#include <charconv>

#include "platform/foundation/log.h"

namespace {

// The pieces of a log line: "%li" numbers, "%@" texts ("(null)" when absent) and "%f" reals, all
// written without regard to the locale.
struct Line {
    std::string text;
    Line& n(std::int64_t v) {
        text += std::to_string(v);
        return *this;
    }
    Line& b(bool v) {
        text += v ? '1' : '0';
        return *this;
    }
    Line& t(const OptionalText& v) {
        // A text that is present but empty adds nothing, which leaves two separators side by side.
        text += v ? *v : std::string("(null)");
        return *this;
    }
    Line& f(double v) {
        char buf[64];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
        // 440 becomes "440.000000". A number too long for the buffer, such as 1e60 with 61 digits
        // before the point, adds nothing.
        text.append(buf, ec == std::errc() ? ptr : buf);
        return *this;
    }
    Line& s(const char* v) {
        text += v;
        return *this;
    }
};

}  // namespace

std::string UserChoices::description() const {
    Line l;
    l.n(tuningID).s(" ").n(transpositionID).s(" ").n(notation).s(" ").n(temperamentID).s(" ");
    l.f(calibration).s(" ").n(dudirMode);
    return l.text;
}

// Tunings from DataModel::getWindInstrumentTunings end in ", (null), 0", because that query leaves
// the last two fields unread.
std::string Tuning::description() const {
    Line l;
    l.n(tuningID).s(" ").t(internalName).s(" ").t(options).s(" ").t(targetPitches).s(" ").t(extraText);
    l.s(" ").n(displayOrder).s(" ").n(instrumentSpecificID).s(" ").b(isWindInstrument).s(", ");
    l.t(audioFilePrefix).s(", ").n(halfStepTransposition);
    return l.text;
}

// showSubtitleOnRight and isWindInstrument are not in the line.
std::string InstrumentType::description() const {
    Line l;
    l.n(instrumentTypeId).s(" ").t(name).s(" ").t(subTitle).s(" ").n(displayOrder).s(" ").b(hasSubInstruments);
    return l.text;
}

std::string InstrumentFamily::description() const {
    Line l;
    l.n(instrumentFamilyID).s(" ").t(name).s("  ").n(displayOrder).s(" ").b(hasInstrumentSpecifics);
    return l.text;
}

// The drawing positions and NumberOfPositions are left out.
std::string InstrumentSpecific::description() const {
    Line l;
    l.n(instrumentSpecificID).s(" ").t(name).s("  ").n(displayOrder).s(" ").n(instrumentFamilyID).s(" ");
    l.b(hasNonStandardTunings).s(" ").t(easyInstrumentImageNamePartial);
    return l.text;
}

std::string Transposition::description() const {
    Line l;
    l.n(transpositionID).s(" ").n(transpositionHalfSteps).s(" ").t(transpositionName).s(" ").n(displayOrder);
    return l.text;
}

// The bracket holds twelve offsets, from A up to Gs. Records listed by family carry none, so they
// show "(null)" twelve times; only the query by temperament ID reads them.
std::string Temperament::description() const {
    Line l;
    l.n(temperamentID).s(", ").t(name).s(", ").t(detail).s(", [");
    l.t(A).s(" ").t(As).s(" ").t(B).s(" ").t(C).s(" ").t(Cs).s(" ").t(D).s(" ").t(Ds).s(" ");
    l.t(E).s(" ").t(F).s(" ").t(Fs).s(" ").t(G).s(" ").t(Gs).s("] ").n(temperamentFamilyID);
    return l.text;
}

std::string TemperamentType::description() const {
    Line l;
    l.n(temperamentTypeID).s(" ").t(name).s(" ").t(detail).s(" ").n(displayOrder);
    return l.text;
}

// A family fetched by its own ID shows display order 0, as that query does not read it.
std::string TemperamentFamily::description() const {
    Line l;
    l.n(temperamentFamilyID).s(" ").t(name).s(" ").t(detail).s(" ").n(temperamentTypeID).s(" ").n(displayOrder);
    return l.text;
}

// A field added to a description() reaches the log with no change here.
void UserChoices::log() const { platform::logLine(description()); }
void Tuning::log() const { platform::logLine(description()); }
void InstrumentType::log() const { platform::logLine(description()); }
void InstrumentFamily::log() const { platform::logLine(description()); }
void InstrumentSpecific::log() const { platform::logLine(description()); }
void Transposition::log() const { platform::logLine(description()); }
void Temperament::log() const { platform::logLine(description()); }
void TemperamentType::log() const { platform::logLine(description()); }
void TemperamentFamily::log() const { platform::logLine(description()); }
