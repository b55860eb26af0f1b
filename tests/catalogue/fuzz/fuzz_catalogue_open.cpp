// libFuzzer target: whatever bytes lie at the catalogue's place, the data model's start (open, check,
// keep aside and replace, fix-ups) never crashes, and the note tables built from what it then reads
// hold only finite frequencies in the audible range.
//
// The first byte chooses how the input becomes the file (the shipped catalogue below is a copy of it
// whose key is derived in one round: see catalogueFile):
//   0  the input as it is (no key page: sqlcipher sees foreign bytes);
//   1  the shipped catalogue's first page (a valid key page) followed by the input;
//   2  the shipped catalogue with the input written over it at the offset of the next two bytes;
//   3  the shipped catalogue, its calibration set to the next eight bytes read as a double and every
//      offset of the chosen temperament to the rest as text (what a hand edit with the key can do).
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "sqdb/sq_database.h"

#include <sqlcipher/sqlite3.h>

namespace fs = std::filesystem;

namespace {

void prepareHome() {
    static bool done = [] {
        // In memory where there is a tmpfs: every start writes and syncs the catalogue.
        char shm[] = "/dev/shm/dudir-fuzz-catalogue-XXXXXX";
        char tmp[] = "/tmp/dudir-fuzz-catalogue-XXXXXX";
        char* templ = mkdtemp(shm) ? shm : tmp;
        if (templ == tmp && !mkdtemp(tmp)) std::abort();
        setenv("DUDIR_HOME", templ, 1);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(std::getenv("DUDIR_HOME"), ec);
        });
        DataModel::setAlertPresenter([](const std::string&, const std::string&, const std::string&) {});
        platform::setLogSink([](std::string_view) {});
        return true;
    }();
    (void)done;
}

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "fuzz_catalogue_open: %s: %s\n", sql.c_str(), message ? message : "?");
        std::abort();
    }
}

// The catalogue every input starts from, as the bundle's catalogue of the data model. The shipped
// one derives its cipher key from the pass phrase in 64 000 rounds at every open, which took nearly
// all of the time (some 44 inputs in 20 s). So the process makes, once, a copy whose key is derived
// in one round and makes one round the default of every connection it opens: the key, the tables
// and every path of the data model stay the same; only the rounds of key derivation, which is
// SQLCipher's own, are left out.
const fs::path& catalogueFile() {
    static const fs::path file = [] {
        const fs::path home = std::getenv("DUDIR_HOME");
        const fs::path copy = home / "catalogue-shipped.o", fast = home / "catalogue-one-round.o";
        std::error_code ec;
        fs::copy_file(DUDIR_FUZZ_CATALOGUE, copy, fs::copy_options::overwrite_existing, ec);
        sqlite3* db = nullptr;
        // Read-write and create: a database attached takes the flags of the connection.
        if (ec || sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "fuzz_catalogue_open: no catalogue at %s\n", DUDIR_FUZZ_CATALOGUE);
            std::abort();
        }
        const std::string key = DataModel::kPassPhrase;
        exec(db, "PRAGMA key = '" + key + "'");
        exec(db, "ATTACH DATABASE '" + fast.string() + "' AS fast KEY '" + key + "'");
        exec(db, "PRAGMA fast.kdf_iter = 1");
        exec(db, "SELECT sqlcipher_export('fast')");
        exec(db, "DETACH DATABASE fast");
        exec(db, "PRAGMA cipher_default_kdf_iter = 1");  // for the whole process
        sqlite3_close(db);
        fs::remove(copy, ec);
        return fast;
    }();
    return file;
}

const std::string& shipped() {
    static const std::string bytes = [] {
        std::ifstream in(catalogueFile(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        if (s.str().empty()) std::abort();
        return s.str();
    }();
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void checkTable(const std::vector<PitchEntry>& table) {
    if (table.size() != FrequencyAndPitch::kTableSize) std::abort();
    for (const PitchEntry& e : table) {
        // A0 at the lowest calibration a semitone down, A♭8 at the highest a semitone up.
        if (!std::isfinite(e.frequency) || e.frequency < 20.0 || e.frequency > 8000.0) {
            std::fprintf(stderr, "pitch table entry %s%d is %g Hz\n", e.noteLetter.c_str(), e.octave,
                         e.frequency);
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    prepareHome();
    const std::string& catalogue = shipped();
    const fs::path folder = platform::libraryDir() / "PrivateDocs";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    const fs::path file = folder / DataModel::kDatabaseFileName;

    const unsigned mode = size ? data[0] % 4 : 0;
    std::string input(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    switch (mode) {
        case 0:
            writeFile(file, input);
            break;
        case 1:
            writeFile(file, catalogue.substr(0, 4096) + input);
            break;
        case 2: {
            std::string bytes = catalogue;
            std::size_t at =
                input.size() >= 2
                    ? (static_cast<unsigned char>(input[0]) << 8 | static_cast<unsigned char>(input[1])) * 4
                    : 0;
            std::string patch = input.size() >= 2 ? input.substr(2) : input;
            at %= bytes.size();
            bytes.replace(at, std::min(patch.size(), bytes.size() - at), patch.substr(0, bytes.size() - at));
            writeFile(file, bytes);
            break;
        }
        case 3: {
            writeFile(file, catalogue);
            double calibration = 440.0;
            if (input.size() >= 8) std::memcpy(&calibration, input.data(), 8);
            std::string offset = input.size() > 8 ? input.substr(8) : std::string();
            sqdb::SQDatabase db(file.string());
            if (!db.openWithFlags(SQLITE_OPEN_READWRITE) || !db.setKey(DataModel::kPassPhrase)) std::abort();
            db.executeUpdateWithArgumentsInArray("UPDATE UserChoices SET Calibration = ?",
                                                 {platform::Value(calibration)});
            db.executeUpdateWithArgumentsInArray(
                "UPDATE Temperaments SET A = ?, [As] = ?, B = ?, C = ?, Cs = ?, D = ?, Ds = ?, E = ?, F = ?, "
                "Fs = ?, "
                "G = ?, Gs = ? WHERE TemperamentID = (SELECT TemperamentID FROM UserChoices)",
                platform::ValueArray(12, platform::Value(offset)));
            db.close();
            break;
        }
    }

    DataModel model(catalogueFile().string());
    // Whatever the start made of it, the queries answer without crashing...
    UserChoices choices = model.getUserChoices();
    (void)model.getInstrumentTypes();
    (void)model.getTemperamentByTemperamentID(choices.temperamentID);
    (void)model.getViewInstrumentTuningByTuningID(choices.tuningID);
    // ...and the note tables hold only sound frequencies.
    FrequencyAndPitch table(model);
    checkTable(table.pitchesEqualTemperamentAlternativeBaseFreq());
    checkTable(table.pitchesCurrentTemperamentAlternativeBaseFreq());
    table.updatePitchesEqualTemperamentWithA440Freq(static_cast<float>(choices.calibration));
    checkTable(table.pitchesCurrentTemperamentAlternativeBaseFreq());
    return 0;
}
