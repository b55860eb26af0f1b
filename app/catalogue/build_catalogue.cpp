// dudir-catalogue: builds the encrypted catalogue database "shader.o" from its text.
//
//   dudir-catalogue OUTPUT SCHEMA.sql INSTRUMENTS.sql TEMPERAMENTS.txt
//
// The database is made beside OUTPUT under a temporary name, keyed with the application's pass
// phrase, filled, checked and then renamed over OUTPUT, so a failed build never leaves a partial
// catalogue in the bundle.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/catalogue/temperament_generator.h"
#include "platform/foundation/files.h"
#include "sqdb/sq_database.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassPhrase = "memfill.q";

int failWith(const std::string& message) {
    std::fprintf(stderr, "dudir-catalogue: %s\n", message.c_str());
    return 1;
}

std::optional<std::string> load(const char* path) {
    platform::Error error;
    std::optional<std::string> text = platform::readWholeFile(path, &error);
    if (!text) std::fprintf(stderr, "dudir-catalogue: cannot read %s: %s\n", path, error.text.c_str());
    return text;
}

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
    std::optional<std::string> check = db.stringForQuery("PRAGMA integrity_check");
    if (!check || *check != "ok") {
        problem = "integrity check: " + check.value_or("no answer");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return failWith("usage: dudir-catalogue OUTPUT SCHEMA.sql INSTRUMENTS.sql TEMPERAMENTS.txt");
    fs::path output = argv[1];
    std::optional<std::string> schema = load(argv[2]), instruments = load(argv[3]), temperamentText = load(argv[4]);
    if (!schema || !instruments || !temperamentText) return 1;

    catalogue::TemperamentCatalogue temperaments;
    std::string problem;
    if (!catalogue::parseCatalogue(*temperamentText, temperaments, &problem))
        return failWith(std::string(argv[4]) + ": " + problem);

    fs::path temporary = output;
    temporary += ".building";
    std::error_code ec;
    fs::remove(temporary, ec);
    bool ok = false;
    {
        sqdb::SQDatabase db(temporary.string());
        if (!db.open()) return failWith("cannot create " + temporary.string());
        if (!db.setKey(kPassPhrase)) {
            problem = "cannot set the key";
        } else {
            ok = fill(db, *schema, *instruments, temperaments, problem);
        }
        db.close();
    }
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
