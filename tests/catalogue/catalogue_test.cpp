// The shipped catalogue: the temperament generator against published tables, and the integrity of
// the built, encrypted "shader.o" (ids other screens rely on, one view row per string tuning, target
// pitches within the note table, offsets that are numbers), checked through our wrapper and through
// the sqlcipher and sqlite3 shells.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/catalogue/temperament_generator.h"
#include "dudir/catalogue_records.h"
#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/foundation/decimal.h"
#include "sqdb/sq_database.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

fs::path shippedCatalogue() { return testsupport::bundleDir() / "shader.o"; }

// Parses the definitions in the source tree, not the built database, so the generator tests need
// no catalogue build. A function that returns a value cannot use ASSERT, so a parse error is
// recorded as a failure and the caller goes on with whatever was filled in.
catalogue::TemperamentCatalogue checkedInTemperaments() {
    catalogue::TemperamentCatalogue cat;
    std::string error;
    std::string text = testsupport::readFile(testsupport::sourceDir() / "app/catalogue/temperaments.txt");
    EXPECT_TRUE(catalogue::parseCatalogue(text, cat, &error)) << error;
    return cat;
}

// Published deviations from equal temperament in cents, relative to C, in the order
// C C# D Eb E F F# G G# A Bb B.
struct Published {
    // Selects the temperament in temperaments.txt; the name only labels a failure and is not
    // compared with the parsed one.
    std::int64_t id;
    const char* name;
    double cents[12];
};
// Two values show how the rows arise. A pure fifth is 1.96 cents wider than an equal one, hence G
// in the Pythagorean row. The 1/4-comma row narrows that fifth by 5.38 cents, which gives 1.96 -
// 5.38 = -3.42 for G.
const Published kPublished[] = {
    {2, "Pythagorean", {0, 13.69, 3.91, -5.87, 7.82, -1.96, 11.73, 1.96, 15.64, 5.87, -3.91, 9.78}},
    {10, "1/4-comma meantone", {0, -23.95, -6.84, 10.26, -13.69, 3.42, -20.53, -3.42, -27.37, -10.26, 6.84, -17.11}},
    {30, "Werckmeister III", {0, -9.78, -7.82, -5.87, -9.78, -1.96, -11.73, -3.91, -7.82, -11.73, -3.91, -7.82}},
    {36, "Kirnberger III", {0, -9.78, -6.84, -5.87, -13.69, -1.96, -9.78, -3.42, -7.82, -10.26, -3.91, -11.73}},
    {50, "Vallotti", {0, -5.87, -3.91, -1.96, -7.82, 1.96, -7.82, -1.96, -3.91, -5.87, 0, -9.78}},
    {52, "Young II", {0, -9.78, -3.91, -5.87, -7.82, -1.96, -11.73, -1.96, -7.82, -5.87, -3.91, -9.78}},
    {60, "Just intonation on C", {0, 11.73, 3.91, 15.64, -13.69, -1.96, -9.78, 1.96, 13.69, -15.64, 17.60, -11.73}},
    {31, "Werckmeister IV", {0, -17.60, -3.91, -5.87, -7.82, -1.96, -11.73, -5.87, -15.64, -9.78, 3.91, -13.69}},
};

TEST(TemperamentGenerator, MatchesPublishedTables) {
    catalogue::TemperamentCatalogue cat = checkedInTemperaments();
    std::map<std::int64_t, catalogue::Offsets> byID;
    for (const auto& t : cat.temperaments) byID[t.id] = t.offsets;
    for (const Published& p : kPublished) {
        SCOPED_TRACE(p.name);
        // Checked before the lookup below, because operator[] would insert a row for a missing id
        // and the comparison would then run on made-up offsets.
        ASSERT_TRUE(byID.count(p.id));
        const catalogue::Offsets& o = byID[p.id];
        EXPECT_NEAR(o[0], 0.0, 1e-9);  // A is the reference
        // The published rows start at C and are relative to C, while the generator's offsets start
        // at A and are relative to A. So the column is shifted by three and C's own offset is
        // subtracted. For A, pc is 9 and (9 + 3) % 12 is column 0; in the Pythagorean row o[3] is
        // about -5.87, so 0 - (-5.87) gives the published 5.87.
        for (int pc = 0; pc < 12; ++pc) {
            // column of pitch class pc: A is column 0, C column 3
            double relativeToC = o[static_cast<std::size_t>((pc + 3) % 12)] - o[3];
            // The tables are rounded to two decimals, so a correct value can be off by up to
            // 0.005; the limit leaves a little more for floating point.
            EXPECT_NEAR(relativeToC, p.cents[pc], 0.006) << "pitch class " << pc;
        }
    }
}

// Each row breaks one rule of the definition language, and the message must contain that row's own
// phrase. This shows that the definition was refused for the intended reason and not by some
// earlier check. For example, C-A spans nine half steps where a fifth spans seven, and a ratio of
// 2/1 already reaches the octave.
TEST(TemperamentGenerator, RefusesDefinitionsThatDoNotClose) {
    catalogue::Offsets o{};
    std::string error;
    struct Row {
        const char* definition;
        const char* problem;
    } rows[] = {
        {"fifths C-G:-1/4P", "does not close"},
        {"fifths C-A:-1/4P", "not a fifth"},
        {"fifths H-F#:-1/4P", "unknown note"},
        {"fifths C-G:-1/4X", "bad size"},
        {"fifths C-G:* C-G:0", "named twice"},
        {"ratios@C 1/1 9/8", "twelve ratios"},
        {"ratios@C 1/1 16/15 9/8 6/5 5/4 4/3 45/32 3/2 8/5 5/3 9/5 2/1", "within the octave"},
        {"cents 0 0 0", "unknown definition"},
    };
    for (const Row& r : rows) {
        EXPECT_FALSE(catalogue::offsetsForDefinition(r.definition, o, &error)) << r.definition;
        EXPECT_NE(error.find(r.problem), std::string::npos) << r.definition << ": " << error;
    }
    catalogue::TemperamentCatalogue cat;
    // The text holds a single line, so an error inside its definition has to be reported with line
    // number 1.
    EXPECT_FALSE(catalogue::parseCatalogue("temperament 1 | 2 | 1 | x | y | blend 1/2 77\n", cat, &error));
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    // A tiny negative offset must lose its sign as it rounds to zero. The shipped column A is
    // compared as text with "0.00" further down, and "-0.00" would not match.
    EXPECT_EQ(catalogue::formatOffset(-0.001), "0.00");
    EXPECT_EQ(catalogue::formatOffset(-13.686), "-13.69");
}

// Gives each test its own read-only connection to the built catalogue, already keyed. A fatal
// failure in SetUp keeps the test body from running, so the tests use db_ without checking it.
class ShippedCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(shippedCatalogue())) DUDIR_MISSING() << "the catalogue is not built";
        db_ = std::make_unique<sqdb::SQDatabase>(shippedCatalogue().string());
        ASSERT_TRUE(db_->openWithFlags(SQLITE_OPEN_READONLY));
        // SQLCipher needs the key before the first read of the file, so it is set directly after
        // opening and before any query.
        ASSERT_TRUE(db_->setKey(DataModel::kPassPhrase));
    }
    // Returns the single number a query yields. The tests also use it to read one value, such as a
    // type id or a number of half steps, not just for COUNT(*).
    std::int64_t count(const std::string& sql) { return db_->longForQuery(sql); }
    std::unique_ptr<sqdb::SQDatabase> db_;
};

TEST_F(ShippedCatalogue, FixedIdentities) {
    // Runs first because it reads the whole file: a wrong key or a damaged page shows here, before
    // the checks of single rows.
    EXPECT_EQ(db_->stringForQuery("PRAGMA integrity_check"), "ok");
    // The expected number is the length of the IN list, so one missing id gives 2 and fails.
    EXPECT_EQ(count("SELECT COUNT(*) FROM Temperaments WHERE TemperamentID IN (1, 33, 118)"), 3);
    EXPECT_EQ(db_->stringForQuery("SELECT Name FROM Temperaments WHERE TemperamentID = 1"), "Equal Temperament");
    EXPECT_EQ(count("SELECT COUNT(*) FROM TemperamentType WHERE TemperamentTypeID IN (1, 2, 4)"), 3);
    EXPECT_EQ(count("SELECT TemperamentTypeID FROM TemperamentFamilies WHERE TemperamentFamilyID = 1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Temperaments WHERE TemperamentFamilyID = 1"), 0);  // shipped empty
    // Equal temperament is in a type the chooser does not show as a section (neither 2 nor 4).
    std::int64_t etType = count("SELECT f.TemperamentTypeID FROM Temperaments t JOIN TemperamentFamilies f ON "
                                "f.TemperamentFamilyID = t.TemperamentFamilyID WHERE t.TemperamentID = 1");
    EXPECT_TRUE(etType != 2 && etType != 4) << etType;
    // Every temperament's family exists, every family's type exists.
    EXPECT_EQ(count("SELECT COUNT(*) FROM Temperaments t LEFT JOIN TemperamentFamilies f ON "
                    "f.TemperamentFamilyID = t.TemperamentFamilyID WHERE f.TemperamentFamilyID IS NULL"),
              0);
    // A LEFT JOIN keeps a family without a type and fills the type's columns with NULL, so the
    // filter counts the orphans. A family whose TemperamentTypeID is itself NULL matches nothing
    // and is counted too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM TemperamentFamilies f LEFT JOIN TemperamentType y ON "
                    "y.TemperamentTypeID = f.TemperamentTypeID WHERE y.TemperamentTypeID IS NULL"),
              0);

    EXPECT_EQ(count("SELECT TranspositionHalfSteps FROM Transpositions WHERE TranspositionID = 12"), 0);
    EXPECT_EQ(count("SELECT TranspositionHalfSteps FROM Transpositions WHERE TranspositionID = 13"), -1);

    // The instrument chooser's three fixed sections, in display order.
    auto rs = db_->executeQuery("SELECT HasSubInstruments, IsWindInstrument FROM InstrumentTypes ORDER BY DisplayOrder LIMIT 3");
    ASSERT_TRUE(rs);
    // Each pair is HasSubInstruments, IsWindInstrument. The order is part of the check: neither
    // flag, then sub-instruments only, then both.
    int expected[3][2] = {{0, 0}, {1, 0}, {1, 1}};
    for (auto& e : expected) {
        ASSERT_TRUE(rs->next());
        EXPECT_EQ(rs->intForColumnIndex(0), e[0]);
        EXPECT_EQ(rs->intForColumnIndex(1), e[1]);
    }
    // Three calls of next() never reach the end of the result set, so it is let go here before
    // further queries run on the same connection.
    rs.reset();
    EXPECT_EQ(count("SELECT COUNT(*) FROM InstrumentFamilies WHERE HasInstrumentSpecifics = 0"), 0);

    // The flat-spelled tunings exist and are guitar or bass string tunings.
    for (std::int64_t id : catalogue_ids::kAllFlatTuningIDs) {
        // Exactly one row is wanted: 0 means the tuning is gone or belongs to another family, and
        // 2 means the view repeats it.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ViewInstrumentTunings WHERE TuningID = " + std::to_string(id) +
                        " AND InstrumentFamilyID IN (1, 2)"),
                  1)
            << id;
    }
    // A fresh choices row takes the defaults the application expects.
    EXPECT_EQ(count("SELECT COUNT(*) FROM UserChoices"), 0);
    // The table ships empty, so its default cannot be read from a row; the stored CREATE TABLE
    // text is searched instead. The match is literal, so a change of spacing or case in the schema
    // fails here too.
    EXPECT_NE(db_->stringForQuery("SELECT sql FROM sqlite_master WHERE name = 'UserChoices'")->find("DudirMode INTEGER DEFAULT -1"),
              std::string::npos);
}

// The first query counts string tunings whose number of view rows is not 1, which catches both a
// missing and a repeated row. The second looks from the view's side for wind tunings that should
// not be there.
TEST_F(ShippedCatalogue, OneViewRowPerStringTuningAndNoneForWind) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM Tunings t WHERE t.IsWindInstrument = 0 AND (SELECT COUNT(*) FROM "
                    "ViewInstrumentTunings v WHERE v.TuningID = t.TuningID) != 1"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ViewInstrumentTunings v JOIN Tunings t ON t.TuningID = v.TuningID WHERE "
                    "t.IsWindInstrument != 0"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Tunings WHERE IsWindInstrument != 0 AND InstrumentSpecificID IS NOT NULL"), 0);
    // Each specific instrument has as many string positions as its tunings have pitches.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ViewInstrumentTunings WHERE NumberOfPositions != "
                    "length(TargetPitches) - length(replace(TargetPitches, ' ', '')) + 1"),
              0);
}

// The Easy panel shows "Icons_<partial>" and puts the highlight of string n at
// LeftMostStringX + (n - 1) * XOffset: every specific instrument must name a picture that the build
// draws, with its strings at exactly those positions (the picture generator's instrument table).
TEST_F(ShippedCatalogue, InstrumentPicturesMatchTheStringPositions) {
    struct Drawn {
        int strings;
        double leftMost, offset;
    };
    // Keyed by the partial picture name, the value that EasyInstrumentImageNamePartial holds in
    // the database. If the table names a picture twice, the later line wins.
    std::map<std::string, Drawn> drawn;
    std::istringstream table(
        testsupport::readFile(testsupport::sourceDir() / "app/pictures/instruments.txt"));
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string partial;
        Drawn d{};
        // Just the first four fields are read; anything after them on the line is ignored. A line
        // with fewer fields, or with text where a number belongs, ends the test.
        ASSERT_TRUE(fields >> partial >> d.strings >> d.leftMost >> d.offset) << line;
        drawn[partial] = d;
    }
    ASSERT_FALSE(drawn.empty());
    auto rs = db_->executeQuery("SELECT * FROM InstrumentSpecific");
    ASSERT_TRUE(rs);
    int specifics = 0;
    while (rs->next()) {
        ++specifics;
        // A NULL name becomes an empty string. The table can never hold an empty key, since
        // reading a field takes at least one character, so such a row fails at the lookup below.
        std::string partial = rs->stringForColumn("EasyInstrumentImageNamePartial").value_or("");
        SCOPED_TRACE(rs->stringForColumn("Name").value_or("") + " (" + partial + ")");
        auto it = drawn.find(partial);
        ASSERT_NE(it, drawn.end()) << "no picture is drawn for this instrument";
        const Drawn& d = it->second;
        const double leftMost = rs->doubleForColumn("LeftMostStringX");
        const double offset = rs->doubleForColumn("XOffset");
        const std::int64_t positions = rs->intForColumn("NumberOfPositions");
        // Compared without a tolerance: the catalogue and the picture table must state the same
        // numbers, so a change to one needs the same change to the other.
        EXPECT_EQ(leftMost, d.leftMost);
        EXPECT_EQ(offset, d.offset);
        EXPECT_EQ(positions, d.strings);
        // The last string's 14-point highlight stays on the 175-point panel.
        EXPECT_LE(leftMost + static_cast<double>(positions - 1) * offset + 14, 175.0);
        for (const char* suffix : {"@2x", "-iPad@2x"}) {
            fs::path picture = testsupport::bundleDir() / ("Icons_" + partial + suffix + ".png");
            // One known picture stands for the whole set. When it is absent the pictures count as
            // not built and only the positions are checked.
            if (fs::exists(testsupport::bundleDir() / "Icons_Chromatic@2x.png")) {  // pictures built
                EXPECT_TRUE(fs::exists(picture)) << picture;
            }
        }
    }
    // A loop over no rows checks nothing and would pass, so an empty table is made a failure; the
    // later tests count their rows for the same reason.
    EXPECT_GT(specifics, 0);
}

// Feeds FrequencyAndPitch fixed choices, 440 Hz and temperament 1, so the note table can be used
// without stored user choices. Whatever id is asked for, it answers with a default Temperament.
class ZeroSource : public UserChoicesSource {
public:
    UserChoices getUserChoices() override {
        UserChoices u;
        u.calibration = 440.0;
        u.temperamentID = 1;
        return u;
    }
    Temperament getTemperamentByTemperamentID(std::int64_t) override { return Temperament{}; }
};

TEST_F(ShippedCatalogue, TargetPitchesLieWithinTheNoteTable) {
    ZeroSource source;
    FrequencyAndPitch fap(source);
    // The lowest pitch allowed, about 30.87 Hz. It comes from the same table as the pitches under
    // test, so a tuning that uses B0 itself still passes the comparison.
    const float b0 = fap.frequencyForPitchOnEqualTemperament("B", 0, 440.0f);
    auto rs = db_->executeQuery("SELECT TuningID, TargetPitches FROM Tunings");
    ASSERT_TRUE(rs);
    int tunings = 0;
    while (rs->next()) {
        ++tunings;
        std::string pitches = rs->stringForColumn("TargetPitches").value_or("");
        SCOPED_TRACE(std::to_string(rs->intForColumn("TuningID")) + ": " + pitches);
        EXPECT_FALSE(pitches.empty());
        // The view test counts pitches as blanks plus one, so a doubled blank would count one
        // pitch too many, and the loop below would cut out an empty pitch.
        EXPECT_EQ(pitches.find("  "), std::string::npos);
        std::size_t start = 0;
        // Splits at single blanks. With "E2 A2", the first pass takes "E2" and sets start to 3;
        // the second finds no blank, takes "A2" and sets start to 6, past the size of 5, which
        // ends the loop. Because the test is <=, a trailing blank leads to one more pass with an
        // empty pitch instead of going unnoticed.
        while (start <= pitches.size()) {
            std::size_t blank = pitches.find(' ', start);
            std::string pitch = pitches.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
            float hz = fap.frequencyForPitchOnEqualTemperament(pitch, 440.0f);
            EXPECT_GE(hz, b0) << pitch;  // in the table (not 0) and not below B0
            start = blank == std::string::npos ? pitches.size() + 1 : blank + 1;
        }
    }
    EXPECT_GT(tunings, 0);
}

TEST_F(ShippedCatalogue, OffsetsAreNumbersWithinAHundredCents) {
    auto rs = db_->executeQuery("SELECT * FROM Temperaments");
    ASSERT_TRUE(rs);
    int rows = 0;
    while (rs->next()) {
        ++rows;
        for (const char* column : {"A", "As", "B", "C", "Cs", "D", "Ds", "E", "F", "Fs", "G", "Gs"}) {
            // Read as text on purpose: SQLite turns text that is not a number into 0 when asked
            // for a number, and 0 would pass the range check below.
            std::optional<std::string> text = rs->stringForColumn(column);
            ASSERT_TRUE(text.has_value()) << rs->intForColumn("TemperamentID") << " " << column;
            std::optional<double> cents = platform::parseStrictDecimal(*text);
            ASSERT_TRUE(cents.has_value()) << *text;
            EXPECT_LE(std::fabs(*cents), 100.0) << rs->intForColumn("TemperamentID") << " " << column;
        }
        // A is the reference the other offsets are measured from, so it must be zero in each row,
        // in exactly the form formatOffset writes.
        EXPECT_EQ(rs->stringForColumn("A"), "0.00");
    }
    EXPECT_GT(rows, 0);
}

TEST_F(ShippedCatalogue, IsComplete) {
    std::int64_t instruments = count("SELECT COUNT(*) FROM InstrumentSpecific");
    std::int64_t stringTunings = count("SELECT COUNT(*) FROM Tunings WHERE IsWindInstrument = 0");
    std::int64_t guitar6 = count("SELECT COUNT(*) FROM Tunings WHERE InstrumentSpecificID = 1");
    std::int64_t wind = count("SELECT COUNT(*) FROM Tunings WHERE IsWindInstrument = 1");
    std::int64_t historical = count("SELECT COUNT(*) FROM Temperaments t JOIN TemperamentFamilies f ON "
                                    "f.TemperamentFamilyID = t.TemperamentFamilyID WHERE f.TemperamentTypeID = 4");
    std::int64_t sweeter = count("SELECT COUNT(*) FROM Temperaments t JOIN TemperamentFamilies f ON "
                                 "f.TemperamentFamilyID = t.TemperamentFamilyID WHERE f.TemperamentTypeID = 2");
    // These are lower bounds, so the catalogue can grow without a change here, while a build that
    // loses a large part of its rows fails.
    EXPECT_GE(instruments, 15);
    EXPECT_GE(stringTunings, 60);
    EXPECT_GE(guitar6, 12);
    EXPECT_GE(wind, 20);
    EXPECT_GE(historical, 40);
    EXPECT_GT(sweeter, 0);
    std::printf("catalogue: %lld specific instruments, %lld string tunings, %lld wind instruments, "
                "%lld temperaments (%lld historical, %lld sweeter)\n",
                static_cast<long long>(instruments), static_cast<long long>(stringTunings),
                static_cast<long long>(wind), static_cast<long long>(count("SELECT COUNT(*) FROM Temperaments")),
                static_cast<long long>(historical), static_cast<long long>(sweeter));
}

// Opens the file with programs that share none of our wrapper's code, so a mistake made alike in
// writing and reading the catalogue would still show.
TEST_F(ShippedCatalogue, TheShellsAgree) {
    DUDIR_NEED_PROGRAMS("sqlcipher");
    std::string out;
    int rc = testsupport::runCommand("sqlcipher '" + shippedCatalogue().string() +
                                         "' \"PRAGMA key='memfill.q'; PRAGMA integrity_check; SELECT COUNT(*) FROM "
                                         "Tunings WHERE TuningID = 3;\" 2>&1",
                                     &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ok\n1\n");
    // The plain shell has no key and finds no SQLite header in the encrypted file, so it must
    // refuse it; success here would mean the catalogue was written unencrypted. Without sqlite3
    // installed just this part is left out.
    if (testsupport::haveCheckProgram("sqlite3")) {
        rc = testsupport::runCommand("sqlite3 '" + shippedCatalogue().string() + "' 'SELECT COUNT(*) FROM sqlite_master;' 2>&1",
                                     &out);
        EXPECT_NE(rc, 0);
        EXPECT_NE(out.find("file is not a database"), std::string::npos) << out;
    }
}

}  // namespace
