// The log lines of the catalogue records (a debugging aid, but screens' bug reports rely on them).
#include <gtest/gtest.h>

#include <clocale>

#include "dudir/catalogue_records.h"
#include "platform/foundation/log.h"

namespace {

// Value-initialised numbers start at 0, so a fresh record has calibration 0.0 rather than 440.
// Code that builds a record without a row must set the calibration itself before a note table uses
// it.
TEST(CatalogueRecords, NewRecordsAreEmptyNotDefaulted) {
    UserChoices u;  // made without a database row
    EXPECT_EQ(u.dudirMode, 0);
    EXPECT_EQ(u.calibration, 0.0);
    Temperament t;
    EXPECT_FALSE(t.name.has_value());
    EXPECT_FALSE(t.Gs.has_value());
}

// Pins the exact text of each record, separators included: an unset optional text prints as
// (null), doubles get six decimals, and the wind record mixes blanks and commas.
TEST(CatalogueRecords, LogLines) {
    UserChoices u{-1, 12, 0, 1, 440.0, -1};
    Tuning wind;
    wind.tuningID = 110;
    wind.internalName = "wind_clarinet_bb";
    wind.options = "Bb";
    wind.targetPitches = "Bb4";
    wind.displayOrder = 10;
    wind.isWindInstrument = true;
    wind.halfStepTransposition = -2;
    // The last two flags do not appear in the expected line, which ends after the fifth field;
    // likewise the instrument below prints nothing after Guitar6.
    InstrumentType type{2, "String Instruments", std::nullopt, 2, true, false, false};
    InstrumentFamily family{1, "Guitar", 1, true};
    InstrumentSpecific specific{1, "6-String Guitar", 1, 1, true, "Guitar6", 30.0f, 28.0f, 6};
    Transposition transposition{13, -1, "tune down", 9};
    Temperament absent;
    absent.temperamentID = 5;
    absent.name = "Mine";
    absent.temperamentFamilyID = 1;
    TemperamentType ttype{4, "Temperaments", "For historical instruments", 4};
    TemperamentFamily tfamily{10, "Pythagorean", "Pure fifths", 4, 1};

    struct Row {
        std::string line, expected;
    } rows[] = {
        {u.description(), "-1 12 0 1 440.000000 -1"},
        {wind.description(), "110 wind_clarinet_bb Bb Bb4 (null) 10 0 1, (null), -2"},
        {type.description(), "2 String Instruments (null) 2 1"},
        {family.description(), "1 Guitar  1 1"},
        {specific.description(), "1 6-String Guitar  1 1 1 Guitar6"},
        {transposition.description(), "13 -1 tune down 9"},
        {absent.description(),
         "5, Mine, (null), [(null) (null) (null) (null) (null) (null) (null) (null) (null) (null) (null) (null)] 1"},
        {ttype.description(), "4 Temperaments For historical instruments 4"},
        {tfamily.description(), "10 Pythagorean Pure fifths 4 1"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.line, r.expected);

    // log() writes the same line to the process log, with a point even under a comma locale.
    platform::LogCapture capture;
    // setlocale returns null where the German locale is not installed, and the comma check is then
    // skipped rather than failed.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        u.log();
        // The locale belongs to the whole process, so it goes back to "C" before anything else
        // formats a number.
        std::setlocale(LC_ALL, "C");
        EXPECT_TRUE(capture.contains("-1 12 0 1 440.000000 -1"));
    }
    wind.log();
    EXPECT_TRUE(capture.contains("110 wind_clarinet_bb"));
}

}  // namespace
