// The data model over the built catalogue: first and second start, folder failures, a missing
// shipped catalogue, every write with its failure code, hostile texts, the calibration under a comma
// locale, the reading rules and the real sqlcipher / sqlite3 shells on the user's copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dudir/data_model.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "sqdb/sq_database.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

fs::path shippedCatalogue() { return testsupport::bundleDir() / "shader.o"; }
fs::path userCatalogue() { return platform::libraryDir() / "PrivateDocs" / "shader.o"; }

// Collects the codes of the "Error saving" alerts.
class Alerts {
public:
    Alerts() {
        DataModel::setAlertPresenter([this](const std::string& title, const std::string& message,
                                            const std::string& button) {
            EXPECT_EQ(title, "Error saving");
            EXPECT_EQ(button, "OK");
            const std::string prefix = "Unable to save your data.  Please contact tech support with the error message ";
            EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
            std::string code = message.substr(prefix.size());
            if (!code.empty() && code.back() == '.') code.pop_back();
            codes.push_back(code);
        });
    }
    ~Alerts() { DataModel::setAlertPresenter(nullptr); }
    std::vector<std::string> codes;
};

std::string shell(const std::string& program, const fs::path& db, const std::string& sql, int* status = nullptr) {
    std::string out;
    int rc = testsupport::runCommand(program + " '" + db.string() + "' \"" + sql + "\" 2>&1", &out);
    if (status) *status = rc;
    return out;
}

// Row counts of the catalogue tables in a database file: the same for a faithful copy.
std::string catalogueCounts(const fs::path& file) {
    sqdb::SQDatabase db(file.string());
    if (!db.openWithFlags(SQLITE_OPEN_READONLY) || !db.setKey(DataModel::kPassPhrase)) return "unreadable";
    std::string counts;
    for (const char* table : {"InstrumentTypes", "InstrumentFamilies", "InstrumentSpecific", "Tunings",
                              "Temperaments", "TemperamentFamilies", "TemperamentType", "Transpositions", "Version"})
        counts += std::string(table) + "=" + std::to_string(db.longForQuery(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
    return counts;
}

// What a start makes of a file at the catalogue's place that is not the catalogue: it is kept under
// a new name with its bytes untouched, a fresh copy takes its place, the person is told where the
// old one went, and the tables read sound choices again.
struct SeenAlert {
    std::string title, message;
};

class AnyAlerts {
public:
    AnyAlerts() {
        DataModel::setAlertPresenter([this](const std::string& title, const std::string& message, const std::string&) {
            seen.push_back({title, message});
        });
    }
    ~AnyAlerts() { DataModel::setAlertPresenter(nullptr); }
    std::vector<SeenAlert> seen;
};

std::vector<fs::path> keptCatalogues() {
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(userCatalogue().parent_path()))
        if (e.path().filename().string().rfind("shader.o.damaged-", 0) == 0) kept.push_back(e.path());
    std::sort(kept.begin(), kept.end());
    return kept;
}

class DataModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(shippedCatalogue()))
            DUDIR_MISSING() << "the catalogue is not built: " << shippedCatalogue();
    }
    std::int64_t countRows(DataModel& m, const char* table) {
        return m.database()->longForQuery(std::string("SELECT COUNT(*) FROM ") + table);
    }
};

TEST_F(DataModelTest, FirstStartCopiesTheCatalogueAndMakesTheChoicesRow) {
    Alerts alerts;
    ASSERT_FALSE(fs::exists(platform::libraryDir() / "PrivateDocs"));
    DataModel model(shippedCatalogue());
    EXPECT_TRUE(fs::is_directory(platform::libraryDir() / "PrivateDocs"));
    EXPECT_EQ(catalogueCounts(userCatalogue()), catalogueCounts(shippedCatalogue()));
    EXPECT_NE(catalogueCounts(userCatalogue()).find("Tunings=1"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(platform::libraryDir() / "PrivateDocs"))
        EXPECT_EQ(entry.path().filename(), "shader.o") << "left behind: " << entry.path();

    UserChoices u = model.getUserChoices();
    EXPECT_EQ(u.tuningID, -1);
    EXPECT_EQ(u.transpositionID, 12);
    EXPECT_EQ(u.notation, 0);
    EXPECT_EQ(u.temperamentID, 1);
    EXPECT_EQ(u.calibration, 440.0);
    EXPECT_EQ(u.dudirMode, DudirModeNone);
    EXPECT_EQ(countRows(model, "UserChoices"), 1);

    EXPECT_EQ(model.getTemperamentByTemperamentID(1).name, "Equal Temperament");
    EXPECT_EQ(model.getTemperamentByTemperamentID(33).name, "14th Century Pythagorean");
    EXPECT_EQ(model.getTemperamentByTemperamentID(118).name, "Imitation Equal (Kirnberger)");
    EXPECT_EQ(model.getTemperamentTypeByTemperamentTypeID(1).name, "Custom Offsets");
    EXPECT_EQ(model.getTemperamentTypeByTemperamentTypeID(2).name, "Sweeter Tunings");
    EXPECT_EQ(model.getTemperamentTypeByTemperamentTypeID(4).name, "Temperaments");
    EXPECT_TRUE(model.getDatabaseVersion().has_value());
    EXPECT_TRUE(alerts.codes.empty());
}

TEST_F(DataModelTest, SecondStartKeepsTheUsersCopyAndRunsTheFixUpsAgain) {
    Alerts alerts;
    {
        DataModel first(shippedCatalogue());
        first.updateUserChoicesWithTuningID(3);
        first.updateUserChoicesWithDudirMode(DudirModeEasy);
        ASSERT_TRUE(first.database()->executeUpdate("UPDATE Temperaments SET Name = 'renamed' WHERE TemperamentID = 1"));
    }
    DataModel second(shippedCatalogue());
    UserChoices u = second.getUserChoices();
    EXPECT_EQ(u.tuningID, 3);  // not replaced by a fresh copy
    EXPECT_EQ(u.dudirMode, DudirModeEasy);
    EXPECT_EQ(countRows(second, "UserChoices"), 1);
    EXPECT_EQ(second.getTemperamentByTemperamentID(1).name, "Equal Temperament");  // fixed up again
    EXPECT_TRUE(alerts.codes.empty());
}

TEST_F(DataModelTest, FolderFailuresEndStartUpWithTheirExceptions) {
    fs::create_directories(platform::libraryDir());
    testsupport::writeFile(platform::libraryDir() / "PrivateDocs", "not a folder");
    try {
        DataModel model(shippedCatalogue());
        FAIL() << "no exception";
    } catch (const DataModelException& e) {
        EXPECT_EQ(e.name(), ".data exists, and is a file");
        EXPECT_EQ(e.reason(), "Path: " + (platform::libraryDir() / "PrivateDocs").string());
    }

    fs::remove_all(platform::libraryDir());
    testsupport::writeFile(platform::libraryDir(), "the Library is a file");  // no folder can be made in it
    try {
        DataModel model(shippedCatalogue());
        FAIL() << "no exception";
    } catch (const DataModelException& e) {
        EXPECT_EQ(e.name(), "Failed creating directory");
        EXPECT_EQ(e.reason().rfind("[" + (platform::libraryDir() / "PrivateDocs").string() + "], ", 0), 0u)
            << e.reason();
    }
}

// The catalogue's folder moved away while the catalogue is closed (the application in the
// background), and a link to a folder elsewhere put in its place: opening it again goes through no
// link. The catalogue stays closed, as after closeDB (no rows, every write reported), nothing where
// the link points is read or written, and it opens again once its folder is back.
TEST_F(DataModelTest, AFolderReplacedByALinkWhileClosedIsNeverOpenedThrough) {
    Alerts alerts;
    DataModel model(shippedCatalogue());
    model.updateUserChoicesWithCalibration(442.0);
    model.closeDB();
    const fs::path folder = platform::libraryDir() / "PrivateDocs", moved = testsupport::tempDir() / "moved";
    const fs::path outside = testsupport::tempDir() / "outside";
    fs::rename(folder, moved);
    fs::create_directories(outside);
    fs::copy_file(moved / "shader.o", outside / "shader.o");
    fs::create_directory_symlink(outside, folder);
    const std::string before = testsupport::folderState(outside);

    platform::LogCapture log;
    EXPECT_NO_THROW(model.openDB());
    EXPECT_TRUE(log.contains(folder.string() + " is a symbolic link"));
    EXPECT_EQ(model.getUserChoices().calibration, 0.0);
    model.updateUserChoicesWithCalibration(443.0);
    EXPECT_FALSE(alerts.codes.empty());
    EXPECT_EQ(testsupport::folderState(outside), before);

    model.closeDB();
    fs::remove(folder);
    fs::rename(moved, folder);
    model.openDB();
    EXPECT_EQ(model.getUserChoices().calibration, 442.0);
}

TEST_F(DataModelTest, MissingShippedCatalogueAlertsAndALaterStartCopiesIt) {
    fs::path nowhere = testsupport::tempDir() / "shader.o";
    {
        Alerts alerts;
        platform::LogCapture log;
        DataModel model(nowhere);
        EXPECT_TRUE(log.contains("<><< <><><> <><> ><"));
        EXPECT_EQ(alerts.codes, (std::vector<std::string>{"updateDBV1 01", "updateDBV1 02", "updateDBV1 3",
                                                           "updateDBV1 4", "updateDBV1 5", "updateDBV1 6"}));
        // Nothing was made at the catalogue's place: no empty database hides the shipped one.
        EXPECT_FALSE(fs::exists(userCatalogue()));
        EXPECT_TRUE(model.getInstrumentTypes().empty());
        EXPECT_EQ(model.getUserChoices().calibration, 0.0);
        alerts.codes.clear();
        model.updateUserChoicesWithTuningID(3);
        EXPECT_EQ(alerts.codes, std::vector<std::string>{"uucwt"});
        EXPECT_FALSE(fs::exists(userCatalogue()));
    }
    {
        // An empty shipped file is no catalogue either.
        testsupport::writeFile(nowhere, "");
        Alerts alerts;
        testing::internal::CaptureStderr();
        DataModel model(nowhere);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(alerts.codes.size(), 6u);
        EXPECT_FALSE(fs::exists(userCatalogue()));
        // The person reads the alerts; why the copy failed is a developer's detail, off the terminal
        // (DUDIR_LOG_LEVEL=debug shows it).
        if (!platform::debugLinesOnTerminal()) {
            EXPECT_EQ(printed.find("<><<"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("error opening!"), std::string::npos) << printed;
        }
    }
    // A zero-length file left where the catalogue belongs is no catalogue: it is kept aside (the
    // person is told the settings were reset) and replaced.
    fs::create_directories(userCatalogue().parent_path());
    testsupport::writeFile(userCatalogue(), "");
    AnyAlerts alerts;
    DataModel restored(shippedCatalogue());
    ASSERT_EQ(alerts.seen.size(), 1u);
    EXPECT_EQ(alerts.seen[0].title, "Settings reset");
    EXPECT_EQ(keptCatalogues().size(), 1u);
    EXPECT_EQ(catalogueCounts(userCatalogue()), catalogueCounts(shippedCatalogue()));
    EXPECT_EQ(restored.getUserChoices().transpositionID, 12);
    EXPECT_EQ(restored.getInstrumentTypes().size(), 3u);
}

TEST_F(DataModelTest, EveryWriteStoresOrRaisesItsOwnCode) {
    Alerts alerts;
    DataModel model(shippedCatalogue());
    Temperament mine;
    mine.name = "Mine";
    mine.detail = "d";
    mine.A = "1.00";
    std::int64_t inserted = 0;
    struct Write {
        const char* code;
        std::function<void()> write;
        std::function<bool()> stored;
    } writes[] = {
        {"uucwtm", [&] { model.updateUserChoicesWithDudirMode(2); }, [&] { return model.getUserChoices().dudirMode == 2; }},
        {"uucwt", [&] { model.updateUserChoicesWithTuningID(14); }, [&] { return model.getUserChoices().tuningID == 14; }},
        {"uucwt2", [&] { model.updateUserChoicesWithTranspositionID(13); },
         [&] { return model.getUserChoices().transpositionID == 13; }},
        {"uucwt3", [&] { model.updateUserChoicesWithNotation(2); }, [&] { return model.getUserChoices().notation == 2; }},
        {"uucwt4", [&] { model.updateUserChoicesWithTemperamentID(30); },
         [&] { return model.getUserChoices().temperamentID == 30; }},
        {"uucwt8a", [&] { model.updateUserChoicesWithCalibration(441.5); },
         [&] { return model.getUserChoices().calibration == 441.5; }},
        {"uucwt6", [&] { inserted = model.insertNewTemperament(mine); },
         [&] { return inserted > 0 && model.getTemperamentByTemperamentID(inserted).name == "Mine"; }},
        {"uucwt5",
         [&] {
             Temperament t = model.getTemperamentByTemperamentID(inserted);
             t.name = "Mine, edited";
             model.updateExistingTemperament(t);
         },
         [&] { return model.getTemperamentByTemperamentID(inserted).name == "Mine, edited"; }},
        {"uucwt7", [&] { model.deleteTemperament(inserted); },
         [&] { return !model.getTemperamentByTemperamentID(inserted).name.has_value(); }},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.code);
        w.write();
        EXPECT_TRUE(w.stored());
    }
    EXPECT_TRUE(alerts.codes.empty());

    model.closeDB();
    platform::LogCapture log;
    for (const Write& w : writes) {
        SCOPED_TRACE(w.code);
        alerts.codes.clear();
        w.write();
        EXPECT_EQ(alerts.codes, std::vector<std::string>{w.code});
    }
    EXPECT_EQ(inserted, -1);  // the failed insert answers -1
    EXPECT_TRUE(log.contains("is not open"));
    // Reads while closed: no rows.
    EXPECT_TRUE(model.getTranspositions().empty());
    EXPECT_EQ(model.getUserChoices().tuningID, 0);

    // Reopening makes a new connection with the key; the choices row is not inserted again.
    model.openDB();
    EXPECT_EQ(model.getUserChoices().tuningID, 14);
    EXPECT_EQ(countRows(model, "UserChoices"), 1);
}

// A home that cannot be written: the six fix-ups give one alert in plain words that names the folder
// and the cause, their codes go to the log, and the tuner reads its settings as before. A write a
// person asks for later says so again; once writes work again, nothing is said.
TEST_F(DataModelTest, AHomeThatCannotBeWrittenGivesOnePlainAlertAndTheCodesGoToTheLog) {
    DataModel model(shippedCatalogue());
    model.updateUserChoicesWithCalibration(442);
    AnyAlerts alerts;
    platform::LogCapture log;
    // The connection refuses every write as a read-only database does.
    ASSERT_TRUE(model.database()->executeUpdate("PRAGMA query_only = 1"));
    model.updateDBV1();
    ASSERT_EQ(alerts.seen.size(), 1u);
    EXPECT_EQ(alerts.seen[0].title, "Settings Cannot Be Saved");
    const std::string folder = (platform::libraryDir() / "PrivateDocs").string();
    EXPECT_EQ(alerts.seen[0].message, "Your settings cannot be saved because the folder " + folder +
                                          " is read-only. The tuner goes on with the settings it could read; "
                                          "changes you make now are not kept.");
    EXPECT_EQ(alerts.seen[0].message.find("updateDBV1"), std::string::npos);
    for (const char* code : {"updateDBV1 01", "updateDBV1 02", "updateDBV1 3", "updateDBV1 4", "updateDBV1 5",
                             "updateDBV1 6"})
        EXPECT_TRUE(log.contains(std::string("Error saving ") + code + ": attempt to write a readonly database"))
            << code;
    EXPECT_EQ(model.getUserChoices().calibration, 442.0);
    EXPECT_EQ(model.getTemperamentByTemperamentID(1).name, "Equal Temperament");

    alerts.seen.clear();
    model.updateUserChoicesWithCalibration(444);
    ASSERT_EQ(alerts.seen.size(), 1u);
    EXPECT_EQ(alerts.seen[0].title, "Settings Cannot Be Saved");
    EXPECT_TRUE(log.contains("Error saving uucwt8a"));
    EXPECT_EQ(model.getUserChoices().calibration, 442.0);

    alerts.seen.clear();
    ASSERT_TRUE(model.database()->executeUpdate("PRAGMA query_only = 0"));
    model.updateDBV1();
    model.updateUserChoicesWithCalibration(444);
    EXPECT_TRUE(alerts.seen.empty());
    EXPECT_EQ(model.getUserChoices().calibration, 444.0);
}

// What keeps a write from happening, read from the database's code where the folder itself takes
// files: only a read-only or a full store is the home's fault; other failures keep their codes.
TEST_F(DataModelTest, StorageProblemsAreToldFromOtherFailures) {
    DataModel model(shippedCatalogue());
    struct Case {
        int code, systemErrno;
        StorageProblem problem;
    } cases[] = {
        {SQLITE_READONLY, 0, StorageProblem::ReadOnly},
        {SQLITE_READONLY_DBMOVED, 0, StorageProblem::ReadOnly},
        {SQLITE_FULL, 0, StorageProblem::Full},
        {SQLITE_IOERR_WRITE, ENOSPC, StorageProblem::Full},
        {SQLITE_CANTOPEN, EROFS, StorageProblem::ReadOnly},
        {SQLITE_CANTOPEN, ENOENT, StorageProblem::None},
        {SQLITE_CONSTRAINT, 0, StorageProblem::None},
        {SQLITE_ERROR, 0, StorageProblem::None},
    };
    for (const Case& c : cases) {
        fs::path folder;
        EXPECT_EQ(DataModel::storageProblem(c.code, c.systemErrno, &folder), c.problem) << c.code;
        if (c.problem != StorageProblem::None) {
            EXPECT_EQ(folder, platform::libraryDir() / "PrivateDocs");
        }
    }
    EXPECT_NE(DataModel::storageAlertMessage(StorageProblem::Full, "/media/full").find(
                  "because the disk that holds the folder /media/full is full."),
              std::string::npos);
}

TEST_F(DataModelTest, HostileTextsAreStoredExactlyAndChangeNothingElse) {
    Alerts alerts;
    DataModel model(shippedCatalogue());
    std::int64_t temperaments = countRows(model, "Temperaments");
    const std::string hostile = "Bach's \"well\" %@ %s ; DROP TABLE Version; --";
    Temperament t;
    t.name = hostile;
    t.detail = "it's';--";
    t.A = "0.00";
    t.As = "'";
    t.B = "1.5'); DELETE FROM Temperaments; --";
    t.C = "-2.25";  // the other offsets stay absent
    std::int64_t id = model.insertNewTemperament(t);
    ASSERT_GT(id, 0);
    Temperament back = model.getTemperamentByTemperamentID(id);
    EXPECT_EQ(back.name, hostile);
    EXPECT_EQ(back.detail, "it's';--");
    EXPECT_EQ(back.As, "'");
    EXPECT_EQ(back.B, "1.5'); DELETE FROM Temperaments; --");
    EXPECT_EQ(back.C, "-2.25");
    EXPECT_EQ(back.Cs, "(null)");  // an absent text is stored as "(null)"
    EXPECT_EQ(back.temperamentFamilyID, 1);
    EXPECT_EQ(countRows(model, "Temperaments"), temperaments + 1);

    back.name = "O'Brien's \"sweet\" E";
    back.Gs = "3'";
    model.updateExistingTemperament(back);
    Temperament again = model.getTemperamentByTemperamentID(id);
    EXPECT_EQ(again.name, "O'Brien's \"sweet\" E");
    EXPECT_EQ(again.Gs, "3'");
    EXPECT_EQ(model.getTemperamentByTemperamentID(1).name, "Equal Temperament");  // other rows untouched
    EXPECT_EQ(countRows(model, "Temperaments"), temperaments + 1);
    EXPECT_TRUE(model.getDatabaseVersion().has_value());
    EXPECT_TRUE(alerts.codes.empty());
}

TEST_F(DataModelTest, CalibrationIsWrittenWithAPointUnderACommaLocale) {
    EXPECT_EQ(DataModel::calibrationUpdateSQL(440.0), "UPDATE UserChoices SET Calibration = 440.000000");
    Alerts alerts;
    DataModel model(shippedCatalogue());
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) DUDIR_MISSING() << "no de_DE locale (locales-all)";
    EXPECT_EQ(DataModel::calibrationUpdateSQL(442.5), "UPDATE UserChoices SET Calibration = 442.500000");
    model.updateUserChoicesWithCalibration(442.5);
    std::setlocale(LC_ALL, "C");
    EXPECT_TRUE(alerts.codes.empty());
    EXPECT_EQ(model.getUserChoices().calibration, 442.5);
    // A number that is no calibration is refused with the alert, and the stored value stays.
    model.updateUserChoicesWithCalibration(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(alerts.codes, std::vector<std::string>{"uucwt8a"});
    EXPECT_EQ(model.getUserChoices().calibration, 442.5);
}

TEST_F(DataModelTest, ReadingRules) {
    Alerts alerts;
    DataModel model(shippedCatalogue());
    sqdb::SQDatabase& db = *model.database();

    // Two choice rows: reads take the last; an update changes both.
    ASSERT_TRUE(db.executeUpdate("INSERT INTO UserChoices (TuningID, TranspositionID, Calibration) VALUES (5, 13, 415.0)"));
    EXPECT_EQ(model.getUserChoices().tuningID, 5);
    EXPECT_EQ(model.getUserChoices().calibration, 415.0);
    model.updateUserChoicesWithTuningID(7);
    EXPECT_EQ(db.intForQuery("SELECT COUNT(*) FROM UserChoices WHERE TuningID = 7"), 2);

    // No choice row at all: every field 0.
    ASSERT_TRUE(db.executeUpdate("DELETE FROM UserChoices"));
    UserChoices none = model.getUserChoices();
    EXPECT_EQ(none.tuningID, 0);
    EXPECT_EQ(none.temperamentID, 0);
    EXPECT_EQ(none.calibration, 0.0);
    EXPECT_EQ(none.dudirMode, 0);

    // Exactly one view row, else none / -1: a string tuning, a wind tuning (no row), an unknown id.
    std::optional<ViewInstrumentTuning> guitar = model.getViewInstrumentTuningByTuningID(3);
    ASSERT_TRUE(guitar.has_value());
    EXPECT_EQ(guitar->instFamName, "Guitar");
    EXPECT_EQ(guitar->targetPitches, "E2 A2 D3 G3 B3 E4");
    EXPECT_EQ(guitar->NumberOfPositions, 6);
    EXPECT_EQ(model.getInstrumentFamilyIDByTuningID(3), 1);
    EXPECT_FALSE(model.getViewInstrumentTuningByTuningID(110).has_value());
    EXPECT_EQ(model.getInstrumentFamilyIDByTuningID(110), -1);
    EXPECT_FALSE(model.getViewInstrumentTuningByTuningID(9999).has_value());
    // Two view rows for one tuning.
    ASSERT_TRUE(db.executeUpdate("CREATE TABLE OneRow AS SELECT * FROM ViewInstrumentTunings WHERE TuningID = 3"));
    ASSERT_TRUE(db.executeUpdate("DROP VIEW ViewInstrumentTunings"));
    ASSERT_TRUE(db.executeUpdate("CREATE TABLE ViewInstrumentTunings AS SELECT * FROM OneRow UNION ALL SELECT * FROM OneRow"));
    EXPECT_FALSE(model.getViewInstrumentTuningByTuningID(3).has_value());
    EXPECT_EQ(model.getInstrumentFamilyIDByTuningID(3), -1);

    // Unknown transposition: none; unknown temperament: an empty record without offsets.
    EXPECT_FALSE(model.getTranspositionByTranspositionID(99).has_value());
    ASSERT_TRUE(model.getTranspositionByTranspositionID(13).has_value());
    EXPECT_EQ(model.getTranspositionByTranspositionID(13)->transpositionHalfSteps, -1);
    Temperament unknown = model.getTemperamentByTemperamentID(9999);
    EXPECT_EQ(unknown.temperamentID, 0);
    EXPECT_FALSE(unknown.A.has_value());
    EXPECT_FALSE(unknown.name.has_value());

    // Lists of temperaments carry no offsets; by id they do.
    std::vector<Temperament> pythagorean = model.getTemperamentsByTemperamentFamilyID(10);
    ASSERT_FALSE(pythagorean.empty());
    EXPECT_FALSE(pythagorean[0].A.has_value());
    EXPECT_EQ(pythagorean[0].temperamentFamilyID, 10);
    EXPECT_TRUE(model.getTemperamentByTemperamentID(pythagorean[0].temperamentID).A.has_value());
    // The wind list fills neither prefix nor transposition.
    std::vector<Tuning> wind = model.getWindInstrumentTunings();
    ASSERT_FALSE(wind.empty());
    EXPECT_FALSE(wind[0].audioFilePrefix.has_value());
    EXPECT_EQ(wind[0].halfStepTransposition, 0);
    EXPECT_EQ(model.getTuningByTuningID(110).halfStepTransposition, -2);  // the B-flat clarinet
    EXPECT_TRUE(alerts.codes.empty());
}

TEST_F(DataModelTest, UserTemperamentsKeepTheirOrderAndADeletedChoiceDangles) {
    Alerts alerts;
    DataModel model(shippedCatalogue());
    EXPECT_TRUE(model.getUserTemperaments().empty());  // shipped empty
    std::vector<std::int64_t> ids;
    for (const char* name : {"Zeta", "Alpha", "Mu"}) {
        Temperament t;
        t.temperamentID = 5;          // ignored: a new row
        t.temperamentFamilyID = 10;   // ignored: always the user's family
        t.name = name;
        ids.push_back(model.insertNewTemperament(t));
    }
    std::vector<Temperament> mine = model.getUserTemperaments();
    ASSERT_EQ(mine.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(mine[i].temperamentID, ids[i]);
    EXPECT_EQ(mine[0].name, "Zeta");
    EXPECT_EQ(model.database()->intForQuery("SELECT COUNT(*) FROM Temperaments WHERE TemperamentFamilyID = 1 AND "
                                            "DisplayOrder IS NULL"),
              3);
    model.updateUserChoicesWithTemperamentID(ids[1]);
    model.deleteTemperament(ids[1]);
    EXPECT_EQ(model.getUserChoices().temperamentID, ids[1]);  // the choice is left as it was
    EXPECT_FALSE(model.getTemperamentByTemperamentID(ids[1]).name.has_value());
    EXPECT_TRUE(alerts.codes.empty());
}

TEST_F(DataModelTest, ANewTemperamentWithANegativeRowIdIsReportedAndReturned) {
    Alerts alerts;
    DataModel model(shippedCatalogue());
    sqdb::SQDatabase& db = *model.database();
    // A new row id is one above the largest in the table: with only a negative id left, it is negative.
    ASSERT_TRUE(db.executeUpdate("DELETE FROM Temperaments"));
    ASSERT_TRUE(db.executeUpdate("INSERT INTO Temperaments (TemperamentID, Name) VALUES (-10, 'x')"));
    Temperament t;
    t.name = "After";
    EXPECT_EQ(model.insertNewTemperament(t), -9);
    EXPECT_EQ(alerts.codes, std::vector<std::string>{"uucst7"});
    EXPECT_EQ(model.getTemperamentByTemperamentID(-9).name, "After");  // written all the same
}

TEST_F(DataModelTest, TargetPitches) {
    DataModel model(shippedCatalogue());
    EXPECT_EQ(model.getArrayOfPitchesFromTuningID(3),
              (std::vector<std::string>{"E2", "A2", "D3", "G3", "B3", "E4"}));
    EXPECT_FALSE(model.getArrayOfPitchesFromTuningID(9999).has_value());
    ASSERT_TRUE(model.database()->executeUpdate("UPDATE Tunings SET TargetPitches = 'E2  A2' WHERE TuningID = 5"));
    EXPECT_EQ(model.getArrayOfPitchesFromTuningID(5), (std::vector<std::string>{"E2", "", "A2"}));
    ASSERT_TRUE(model.database()->executeUpdate("UPDATE Tunings SET TargetPitches = '' WHERE TuningID = 5"));
    EXPECT_EQ(model.getArrayOfPitchesFromTuningID(5), std::vector<std::string>{""});
}

TEST_F(DataModelTest, TheShellsSeeWhatTheApplicationWrote) {
    DUDIR_NEED_PROGRAMS("sqlcipher");
    {
        DataModel model(shippedCatalogue());
        model.updateUserChoicesWithTuningID(41);
        model.updateUserChoicesWithCalibration(442.0);
        model.updateUserChoicesWithDudirMode(DudirModeAdvanced);
        Temperament t;
        t.name = "Shell's view";
        model.insertNewTemperament(t);
    }
    int status = 0;
    std::string out = shell("sqlcipher", userCatalogue(),
                            "PRAGMA key='memfill.q'; PRAGMA integrity_check; "
                            "SELECT TuningID, TranspositionID, Notation, TemperamentID, Calibration, DudirMode FROM "
                            "UserChoices; SELECT Name FROM Temperaments WHERE TemperamentFamilyID = 1;",
                            &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ok\n41|12|0|1|442.0|1\nShell's view"), std::string::npos) << out;

    // Without the key, or with the plain sqlite3 shell, the file is no database.
    out = shell("sqlcipher", userCatalogue(), "PRAGMA key='wrong'; SELECT count(*) FROM sqlite_master;", &status);
    EXPECT_NE(out.find("is not a database"), std::string::npos) << out;
    if (testsupport::haveCheckProgram("sqlite3")) {
        out = shell("sqlite3", userCatalogue(), "SELECT count(*) FROM sqlite_master;", &status);
        EXPECT_NE(status, 0);
        EXPECT_NE(out.find("file is not a database"), std::string::npos) << out;
    }
}


std::string randomBytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (auto& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return out;
}

// The user's catalogue after a first start, then `damage` applied to its bytes.
std::string damagedCatalogue(const std::function<std::string(std::string)>& damage) {
    { DataModel first(shippedCatalogue()); first.updateUserChoicesWithCalibration(442.0); }
    std::string bytes = damage(testsupport::readFile(userCatalogue()));
    testsupport::writeFile(userCatalogue(), bytes);
    return bytes;
}

TEST_F(DataModelTest, ADamagedCatalogueIsKeptAsideAndReplacedByAFreshCopy) {
    auto withoutTable = [](const std::string& table) {
        return [table](std::string) {
            sqdb::SQDatabase db(userCatalogue().string());
            EXPECT_TRUE(db.openWithFlags(SQLITE_OPEN_READWRITE));
            db.setKey(DataModel::kPassPhrase);
            EXPECT_TRUE(db.executeUpdate("DROP " + std::string(table == "ViewInstrumentTunings" ? "VIEW " : "TABLE ") + table));
            db.close();
            return testsupport::readFile(userCatalogue());
        };
    };
    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
    } cases[] = {
        {"emptied", [](std::string) { return std::string(); }},
        {"cut to 100 bytes", [](std::string b) { return b.substr(0, 100); }},
        {"cut to half", [](std::string b) { return b.substr(0, b.size() / 2); }},
        {"random bytes", [](std::string b) { return randomBytes(b.size(), 7); }},
        {"one page overwritten", [](std::string b) {
             for (std::size_t i = 4096 * 2; i < 4096 * 3 && i < b.size(); ++i) b[i] = static_cast<char>(i);
             return b;
         }},
        {"a plain database of another program", [](std::string) {
             sqdb::SQDatabase db(userCatalogue().string() + ".other");
             EXPECT_TRUE(db.open());
             EXPECT_TRUE(db.executeUpdate("CREATE TABLE Notes (x TEXT)"));
             db.close();
             return testsupport::readFile(userCatalogue().string() + ".other");
         }},
        {"no UserChoices table", withoutTable("UserChoices")},
        {"no instrument view", withoutTable("ViewInstrumentTunings")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(platform::libraryDir());
        std::string bytes = damagedCatalogue(c.damage);
        AnyAlerts alerts;
        platform::LogCapture log;
        DataModel model(shippedCatalogue());
        std::vector<fs::path> kept = keptCatalogues();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(testsupport::readFile(kept[0]), bytes);  // the damaged bytes are still on disk
        ASSERT_EQ(alerts.seen.size(), 1u);
        EXPECT_EQ(alerts.seen[0].title, "Settings reset");
        EXPECT_NE(alerts.seen[0].message.find(kept[0].string()), std::string::npos) << alerts.seen[0].message;
        EXPECT_TRUE(log.contains("is damaged"));
        EXPECT_EQ(catalogueCounts(userCatalogue()), catalogueCounts(shippedCatalogue()));
        UserChoices u = model.getUserChoices();
        EXPECT_EQ(u.calibration, 440.0);
        EXPECT_EQ(u.transpositionID, 12);
        EXPECT_EQ(model.getInstrumentTypes().size(), 3u);
    }
}

TEST_F(DataModelTest, ASecondDamagedCatalogueNeverOverwritesTheFirstKeptOne) {
    std::vector<std::string> damaged;
    for (unsigned i = 0; i < 3; ++i) {
        fs::create_directories(userCatalogue().parent_path());
        damaged.push_back(randomBytes(5000, i + 1));
        testsupport::writeFile(userCatalogue(), damaged.back());
        AnyAlerts alerts;
        DataModel model(shippedCatalogue());
        EXPECT_EQ(alerts.seen.size(), 1u);
    }
    std::vector<fs::path> kept = keptCatalogues();
    ASSERT_EQ(kept.size(), 3u);  // within one second the names differ by a number
    std::vector<std::string> keptBytes;
    for (const auto& k : kept) keptBytes.push_back(testsupport::readFile(k));
    std::sort(keptBytes.begin(), keptBytes.end());
    std::sort(damaged.begin(), damaged.end());
    EXPECT_EQ(keptBytes, damaged);
}

TEST_F(DataModelTest, ACatalogueThatCannotBeReadJustNowIsLeftAlone) {
    // The catalogue held by another program (an exclusive lock) cannot be read just now: it is
    // nothing damaged to move aside, and once it is let go a start raises nothing.
    { DataModel first(shippedCatalogue()); }
    {
        sqdb::SQDatabase other(userCatalogue().string());
        ASSERT_TRUE(other.openWithFlags(SQLITE_OPEN_READWRITE));
        ASSERT_TRUE(other.setKey(DataModel::kPassPhrase));
        ASSERT_TRUE(other.executeUpdate("BEGIN EXCLUSIVE"));
        AnyAlerts alerts;
        DataModel model(shippedCatalogue());
        for (const auto& a : alerts.seen) EXPECT_NE(a.title, "Settings reset");
        EXPECT_TRUE(keptCatalogues().empty());
        ASSERT_TRUE(other.executeUpdate("COMMIT"));
    }
    AnyAlerts alerts;
    DataModel second(shippedCatalogue());
    EXPECT_TRUE(alerts.seen.empty());
    EXPECT_TRUE(keptCatalogues().empty());
    EXPECT_EQ(second.getUserChoices().calibration, 440.0);
}

TEST_F(DataModelTest, ACatalogueThatIsNoFileIsDamaged) {
    // A folder, a link that leads nowhere or to a folder, a pipe at the catalogue's place: nothing
    // a catalogue can be read from, so damaged like wrong bytes; it is moved aside as it is (a
    // folder with what is in it, the link itself), never opened, and a fresh copy is used.
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
    } cases[] = {
        {"a folder",
         [](const fs::path& c) {
             fs::create_directories(c);
             testsupport::writeFile(c / "inside", "x");
         }},
        {"a link that leads nowhere", [](const fs::path& c) { fs::create_symlink("nowhere", c); }},
        {"a link to a folder", [](const fs::path& c) { fs::create_directory_symlink(".", c); }},
        {"a pipe", [](const fs::path& c) { ASSERT_EQ(::mkfifo(c.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(userCatalogue().parent_path());
        fs::create_directories(userCatalogue().parent_path());
        c.make(userCatalogue());
        const fs::file_status made = fs::symlink_status(userCatalogue());
        AnyAlerts alerts;
        DataModel model(shippedCatalogue());
        ASSERT_EQ(alerts.seen.size(), 1u);
        EXPECT_EQ(alerts.seen[0].title, "Settings reset");
        const std::vector<fs::path> kept = keptCatalogues();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), made.type());
        if (fs::is_directory(made)) {
            EXPECT_EQ(testsupport::readFile(kept[0] / "inside"), "x");
        }
        EXPECT_TRUE(model.checkCatalogue());
        EXPECT_EQ(model.getUserChoices().calibration, 440.0);
    }
}

}  // namespace

// ---- the point queries the tuner screens repeat ----

// Statements the model's connection runs, from the library's own trace: an answer given again
// from memory runs none.
class StatementCount {
public:
    explicit StatementCount(sqlite3* db) : db_(db) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, [](unsigned, void* self, void*, void*) {
            ++static_cast<StatementCount*>(self)->count_;
            return 0;
        }, this);
    }
    ~StatementCount() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    // The statements run since the last call.
    int take() { return std::exchange(count_, 0); }

private:
    sqlite3* db_;
    int count_ = 0;
};

// Every answer the tuner screens ask for with each measurement, as one text.
std::string screenAnswers(DataModel& m) {
    std::string out = m.getUserChoices().description() + "\n" + m.getTuningByTuningID(3).description() + "\n";
    if (auto v = m.getViewInstrumentTuningByTuningID(3))
        out += "view " + std::to_string(v->tuningID) + " " + v->instFamName.value_or("-") + " " +
               v->targetPitches.value_or("-") + " " + std::to_string(v->NumberOfPositions) + "\n";
    else
        out += "no view\n";
    if (auto t = m.getTranspositionByTranspositionID(13))
        out += t->description() + "\n";
    else
        out += "no transposition\n";
    return out + m.getTemperamentByTemperamentID(1).description();
}

// What the database holds just now, read inside a transaction (where nothing is answered from memory).
std::string answersInTheDatabase(DataModel& m) {
    EXPECT_TRUE(m.database()->beginTransaction());
    std::string answers = screenAnswers(m);
    EXPECT_TRUE(m.database()->rollback());
    return answers;
}

TEST_F(DataModelTest, RepeatedReadsAreAnsweredFromMemoryUntilTheConnectionWrites) {
    Alerts alerts;
    DataModel model(shippedCatalogue());
    sqdb::SQDatabase& db = *model.database();
    StatementCount statements(db.sqliteHandle());
    struct Write {
        const char* name;
        std::function<void()> write;
        bool changesAnswers;
    } writes[] = {
        {"a setter", [&] { model.updateUserChoicesWithTuningID(5); }, true},
        {"the calibration setter", [&] { model.updateUserChoicesWithCalibration(441.5); }, true},
        {"an update on the connection",
         [&] { ASSERT_TRUE(db.executeUpdate("UPDATE Transpositions SET TranspositionHalfSteps = 3 WHERE TranspositionID = 13")); },
         true},
        {"a batch of statements",
         [&] { ASSERT_TRUE(db.executeStatements("UPDATE Tunings SET TargetPitches = 'A1 B1' WHERE TuningID = 3;")); },
         true},
        {"a temperament saved",
         [&] {
             Temperament t = model.getTemperamentByTemperamentID(1);
             t.name = "Renamed";
             model.updateExistingTemperament(t);
         },
         true},
        {"an update that stores the same value", [&] { model.updateUserChoicesWithTuningID(5); }, false},
        {"a transaction rolled back after a read inside it",
         [&] {
             ASSERT_TRUE(db.beginTransaction());
             ASSERT_TRUE(db.executeUpdate("UPDATE UserChoices SET Notation = 2"));
             EXPECT_EQ(model.getUserChoices().notation, 2);
             EXPECT_EQ(model.getUserChoices().notation, 2);
             ASSERT_TRUE(db.rollback());
         },
         false},
        {"a save point rolled back",
         [&] {
             db.inSavePoint([&](bool& rollback) {
                 EXPECT_TRUE(db.executeUpdate("UPDATE UserChoices SET TemperamentID = 33"));
                 EXPECT_EQ(model.getUserChoices().temperamentID, 33);
                 rollback = true;
             });
         },
         false},
        // A schema change alone changes no row, and inside a transaction no commit tells of it yet:
        // temporary views hide the catalogue's tables.
        {"a schema change inside a transaction",
         [&] {
             ASSERT_TRUE(db.beginTransaction());
             EXPECT_EQ(model.getTranspositionByTranspositionID(13)->transpositionHalfSteps, 3);
             ASSERT_TRUE(db.executeUpdate("CREATE TEMP VIEW Transpositions AS SELECT 13 AS TranspositionID, "
                                          "5 AS TranspositionHalfSteps, 'five' AS TranspositionName, 1 AS DisplayOrder"));
             EXPECT_EQ(model.getTranspositionByTranspositionID(13)->transpositionHalfSteps, 5);
             ASSERT_TRUE(db.commit());
         },
         true},
        // A schema change alone changes no row: a temporary view hides the table of choices.
        {"a schema change",
         [&] {
             ASSERT_TRUE(db.executeUpdate("CREATE TEMP VIEW UserChoices AS SELECT 9 AS TuningID, 13 AS TranspositionID, "
                                          "1 AS Notation, 33 AS TemperamentID, 415.0 AS Calibration, 3 AS DudirMode"));
         },
         true},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.name);
        const std::string before = screenAnswers(model);
        statements.take();
        EXPECT_EQ(screenAnswers(model), before);
        EXPECT_EQ(statements.take(), 0);  // all from memory

        w.write();
        const std::string after = screenAnswers(model);
        EXPECT_GT(statements.take(), 0);
        EXPECT_EQ(after, answersInTheDatabase(model));
        EXPECT_EQ(after != before, w.changesAnswers) << after;
    }
    EXPECT_EQ(model.getUserChoices().tuningID, 9);
    EXPECT_TRUE(alerts.codes.empty());
}

TEST_F(DataModelTest, AFailedReadIsNeverRemembered) {
    DataModel model(shippedCatalogue());
    sqdb::SQDatabase& db = *model.database();
    model.updateUserChoicesWithTuningID(3);
    const std::string sound = screenAnswers(model);
    StatementCount statements(db.sqliteHandle());
    db.setMaxBusyRetryTimeInterval(0);

    // Another program holds the file: each read fails (and is logged) afresh, and once it lets go,
    // the next read sees what it wrote, though this connection wrote nothing meanwhile.
    {
        sqdb::SQDatabase other(userCatalogue().string());
        ASSERT_TRUE(other.openWithFlags(SQLITE_OPEN_READWRITE));
        ASSERT_TRUE(other.setKey(DataModel::kPassPhrase));
        ASSERT_TRUE(other.executeUpdate("BEGIN EXCLUSIVE"));
        ASSERT_TRUE(other.executeUpdate("UPDATE Tunings SET ExtraText = 'outside' WHERE TuningID = 4"));
        platform::LogCapture log;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(model.getTuningByTuningID(4).tuningID, 0);
            EXPECT_EQ(model.getUserChoices().tuningID, 0);  // forgotten with the failure
        }
        EXPECT_EQ(log.count("Database busy ("), 4u);  // one line each
        ASSERT_TRUE(other.executeUpdate("COMMIT"));
    }
    EXPECT_EQ(model.getTuningByTuningID(4).extraText, "outside");
    EXPECT_EQ(screenAnswers(model), sound);

    // A row without one of its columns: read, warned about and given as before, every time.
    ASSERT_TRUE(db.executeStatements("ALTER TABLE UserChoices RENAME TO SavedChoices; CREATE VIEW UserChoices AS "
                                     "SELECT TuningID, TranspositionID, Notation, TemperamentID, Calibration FROM "
                                     "SavedChoices;"));
    {
        platform::LogCapture log;
        statements.take();
        for (int i = 0; i < 3; ++i) {
            UserChoices u = model.getUserChoices();
            EXPECT_EQ(u.tuningID, 3);
            EXPECT_EQ(u.dudirMode, 0);
        }
        EXPECT_EQ(statements.take(), 3);
        EXPECT_EQ(log.count("could not find the column named 'dudirmode'"), 3u);
    }
    ASSERT_TRUE(db.executeStatements("DROP VIEW UserChoices; ALTER TABLE SavedChoices RENAME TO UserChoices;"));
    EXPECT_EQ(screenAnswers(model), sound);

    // A closed catalogue answers nothing, as it always did; opened again, it answers afresh.
    model.closeDB();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(model.getUserChoices().tuningID, 0);
        EXPECT_FALSE(model.getViewInstrumentTuningByTuningID(3).has_value());
    }
    model.openDB();
    EXPECT_EQ(screenAnswers(model), sound);
}
