// dudir-catalogue: builds the encrypted catalogue database "shader.o" from its text.
//
//   dudir-catalogue OUTPUT SCHEMA.sql INSTRUMENTS.sql TEMPERAMENTS.txt
//   dudir-catalogue --list-tones CATALOGUE LIST
//
// The second form writes the reference tones the catalogue needs, one "<prefix> <pitch> <Hz>" line
// per distinct (audio-file prefix, target pitch) of the string tunings, Hz in equal temperament at
// A 440.
//
// The database is made beside OUTPUT under a temporary name, keyed with the application's pass
// phrase, filled, checked and then renamed over OUTPUT, so a failed build never leaves a partial
// catalogue in the bundle.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <system_error>

#include "app/catalogue/temperament_generator.h"
#include "platform/foundation/files.h"
#include "sqdb/sq_database.h"

namespace fs = std::filesystem;

namespace {

// Used for both the build and the tone listing, so --list-tones can open what the build has keyed.
constexpr const char* kPassPhrase = "memfill.q";

int failWith(const std::string& message) {
    std::fprintf(stderr, "dudir-catalogue: %s\n", message.c_str());
    return 1;
}

// The reason is printed here, so a caller only has to test for none. main loads its three files
// before testing, so when several are unreadable each one is named in a single run.
std::optional<std::string> load(const char* path) {
    platform::Error error;
    std::optional<std::string> text = platform::readWholeFile(path, &error);
    if (!text) std::fprintf(stderr, "dudir-catalogue: cannot read %s: %s\n", path, error.text.c_str());
    return text;
}

// Rows go in from the general to the particular: types, then families that carry a type's ID, then
// temperaments that carry a family's. The first failure returns at once with its text in `problem`
// and without a rollback, since main deletes the whole temporary file in that case.
bool fill(sqdb::SQDatabase& db, const std::string& schema, const std::string& instruments,
          const catalogue::TemperamentCatalogue& temperaments, std::string& problem) {
    if (!db.executeStatements(schema)) {
        problem = "schema: " + db.lastErrorMessage();
        return false;
    }
    if (!db.beginTransaction()) {
        problem = "begin: " + db.lastErrorMessage();
        return false;
    }
    if (!db.executeStatements(instruments)) {
        problem = "instruments: " + db.lastErrorMessage();
        return false;
    }
    for (const auto& t : temperaments.types) {
        if (!db.executeUpdate("INSERT INTO TemperamentType (TemperamentTypeID, Name, Detail, DisplayOrder) VALUES (?, ?, ?, ?)",
                              t.id, t.name, t.detail, t.displayOrder)) {
            problem = "temperament type " + std::to_string(t.id) + ": " + db.lastErrorMessage();
            return false;
        }
    }
    for (const auto& f : temperaments.families) {
        if (!db.executeUpdate("INSERT INTO TemperamentFamilies (TemperamentFamilyID, Name, Detail, TemperamentTypeID, "
                              "DisplayOrder) VALUES (?, ?, ?, ?, ?)",
                              f.id, f.name, f.detail, f.typeID, f.displayOrder)) {
            problem = "temperament family " + std::to_string(f.id) + ": " + db.lastErrorMessage();
            return false;
        }
    }
    for (const auto& t : temperaments.temperaments) {
        // The order of the arguments must match the column list below: three leading values,
        // twelve offsets from A to Gs, then family and display order, 17 values for 17
        // placeholders. Offsets needs no reordering because it already runs from A. The column As
        // is quoted in the statement because AS is an SQL keyword.
        platform::ValueArray args{t.id, t.name, t.detail};
        for (double cents : t.offsets) args.emplace_back(catalogue::formatOffset(cents));
        args.emplace_back(t.familyID);
        args.emplace_back(t.displayOrder);
        if (!db.executeUpdateWithArgumentsInArray(
                "INSERT INTO Temperaments (TemperamentID, Name, Detail, A, \"As\", B, C, Cs, D, Ds, E, F, Fs, G, Gs, "
                "TemperamentFamilyID, DisplayOrder) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                args)) {
            problem = "temperament " + std::to_string(t.id) + ": " + db.lastErrorMessage();
            return false;
        }
    }
    if (!db.commit()) {
        problem = "commit: " + db.lastErrorMessage();
        return false;
    }
    // SQLite answers with the single row "ok" when it finds nothing wrong and with a description
    // otherwise, so that text can go straight into `problem`.
    std::optional<std::string> check = db.stringForQuery("PRAGMA integrity_check");
    if (!check || *check != "ok") {
        problem = "integrity check: " + check.value_or("no answer");
        return false;
    }
    return true;
}

// The frequency of a note name such as "F#3" at A4 = 440 Hz; none for anything else.
std::optional<double> noteFrequency(const std::string& note) {
    // Splits the name before its first digit. A name without an octave ("F#") and one without a
    // letter ("3") both end here.
    std::size_t digits = note.find_first_of("0123456789");
    if (digits == std::string::npos || digits == 0) return std::nullopt;
    std::optional<int> pc = catalogue::pitchClass(note.substr(0, digits));
    if (!pc) return std::nullopt;
    int octave = 0;
    for (std::size_t i = digits; i < note.size(); ++i) {
        if (note[i] < '0' || note[i] > '9') return std::nullopt;
        octave = octave * 10 + (note[i] - '0');
    }
    // MIDI numbering, where C4 is 60 and A4 is 69. "F#3" gives (3 + 1) * 12 + 6 = 54, fifteen
    // semitones below A4, so 440 * 2^(-15/12) = 184.9972 Hz.
    int midi = (octave + 1) * 12 + *pc;
    return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

int listTones(const char* catalogueFile, const char* listFile) {
    sqdb::SQDatabase db(catalogueFile);
    // Read-only, so a mistyped path is an error and does not create an empty database.
    if (!db.openWithFlags(SQLITE_OPEN_READONLY) || !db.setKey(kPassPhrase))
        return failWith(std::string("cannot open ") + catalogueFile);
    // The set drops pairs shared by several tunings and sorts by prefix, then pitch, so the list
    // does not depend on the order of the rows.
    std::set<std::pair<std::string, std::string>> tones;
    std::unique_ptr<sqdb::SQResultSet> rs =
        db.executeQuery("SELECT AudioFilePrefix, TargetPitches FROM Tunings WHERE IsWindInstrument = 0 AND "
                        "AudioFilePrefix IS NOT NULL AND AudioFilePrefix != ''");
    if (!rs) return failWith("cannot read the tunings: " + db.lastErrorMessage());
    while (rs->next()) {
        std::string prefix = rs->stringForColumn("AudioFilePrefix").value_or("");
        std::string pitches = rs->stringForColumn("TargetPitches").value_or("");
        std::size_t start = 0;
        // Cuts the pitches at blanks. For "E2 A2" the first pass takes "E2" and moves start to 3;
        // the second finds no blank, takes "A2" and sets start to 6, past the size of 5, which
        // ends the loop. Empty pieces from doubled blanks are skipped.
        while (start <= pitches.size()) {
            std::size_t blank = pitches.find(' ', start);
            std::string pitch = pitches.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
            if (!pitch.empty()) tones.emplace(prefix, pitch);
            start = blank == std::string::npos ? pitches.size() + 1 : blank + 1;
        }
    }
    std::string list;
    for (const auto& [prefix, pitch] : tones) {
        std::optional<double> hz = noteFrequency(pitch);
        // One unreadable pitch stops the listing before the list file is written.
        if (!hz) return failWith("not a note: " + pitch + " (" + prefix + ")");
        char line[256];
        std::snprintf(line, sizeof line, "%s %s %.4f\n", prefix.c_str(), pitch.c_str(), *hz);
        list += line;
    }
    platform::Error error;
    if (!platform::writeFileAtomically(listFile, list, &error)) return failWith("cannot write the list: " + error.text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--list-tones") return listTones(argv[2], argv[3]);
    if (argc != 5) return failWith("usage: dudir-catalogue OUTPUT SCHEMA.sql INSTRUMENTS.sql TEMPERAMENTS.txt");
    fs::path output = argv[1];
    std::optional<std::string> schema = load(argv[2]), instruments = load(argv[3]), temperamentText = load(argv[4]);
    if (!schema || !instruments || !temperamentText) return 1;

    catalogue::TemperamentCatalogue temperaments;
    std::string problem;
    // Parsing comes before the database is created, so an error in the text leaves no temporary
    // file behind.
    if (!catalogue::parseCatalogue(*temperamentText, temperaments, &problem))
        return failWith(std::string(argv[4]) + ": " + problem);

    // Appending to the whole path keeps the temporary file in OUTPUT's own folder, so the later
    // rename stays within one file system.
    fs::path temporary = output;
    temporary += ".building";
    std::error_code ec;
    // Clears what an interrupted build may have left; otherwise the schema would run against a
    // half-filled database. A file that is not there is no error.
    fs::remove(temporary, ec);
    bool ok = false;
    {
        sqdb::SQDatabase db(temporary.string());
        if (!db.open()) return failWith("cannot create " + temporary.string());
        // The key is set before fill runs its first statement, so the schema and the rows are
        // written under it.
        if (!db.setKey(kPassPhrase)) {
            problem = "cannot set the key";
        } else {
            ok = fill(db, *schema, *instruments, temperaments, problem);
        }
        db.close();
    }
    // Either failure above has put its reason in `problem`. A catalogue already at OUTPUT has not
    // been touched at this point.
    if (!ok) {
        fs::remove(temporary, ec);
        return failWith(problem);
    }
    fs::rename(temporary, output, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return failWith("cannot move the catalogue into place: " + ec.message());
    }
    return 0;
}
