#pragma once
// DataModel: the one gateway between the application and its encrypted catalogue database
// "shader.o" (instrument and temperament catalogue plus the user's choices). On first use it finds
// or makes the folder "PrivateDocs" in the user's Library folder, copies the shipped catalogue there
// when none is there yet, opens it with the pass phrase, makes sure the one row of user choices
// exists and applies the fixed catalogue corrections. A file at the catalogue's place that is not
// the catalogue (damaged, truncated, foreign bytes) is kept under another name and replaced by a
// fresh copy, and the person is told so. Then it answers every question with freshly
// built records and writes the user's choices and temperaments back at once; a failed write shows
// the "Error saving" alert with a short code naming the write, or, when the home cannot be written
// (read-only, full), one alert that says so in plain words.
//
// The tuner screens ask for the same few rows with every measurement (the user's choices, the
// chosen tuning and its instrument view, the transposition, the temperament). Those point queries
// keep their last answer and give it again while the connection has written nothing since: any
// committed or rolled-back transaction on it (schema changes included), any changed row, and a
// closed, reopened or replaced connection start afresh. Inside an open transaction, after a failed
// read and for a row read with a column missing, the database is always asked (and the failure
// reported) again. The application is the only writer of its catalogue while it runs; a change
// made by another program is seen once the connection is reopened (as on the way back from the
// background).
//
// Main thread only; no lock is taken.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dudir/catalogue_records.h"

namespace sqdb {
class SQDatabase;
}

// What the note tables read: the user's choices and one temperament. DataModel is the real one;
// tests give their own.
class UserChoicesSource {
public:
    virtual ~UserChoicesSource() = default;
    virtual UserChoices getUserChoices() = 0;
    virtual Temperament getTemperamentByTemperamentID(std::int64_t temperamentID) = 0;
};

// What keeps the home from being written.
enum class StorageProblem { None, ReadOnly, Full };

// A failure of the catalogue folder, which ends start-up: its name and reason as the system words them.
class DataModelException : public std::runtime_error {
public:
    DataModelException(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

private:
    std::string name_;
    std::string reason_;
};

// The data model's memo of one point query: its last answer and the id it was asked with.
template <class Result>
struct RememberedAnswer {
    std::int64_t id = 0;
    Result result{};
};

class DataModel : public UserChoicesSource {
public:
    // Shows an alert (title, message, button) on the calling thread; the screens install the real one.
    // Without one, the alert is written to the log.
    using AlertPresenter = std::function<void(const std::string& title, const std::string& message,
                                              const std::string& button)>;
    static void setAlertPresenter(AlertPresenter presenter);

    static constexpr const char* kDatabaseFileName = "shader.o";
    static constexpr const char* kPassPhrase = "memfill.q";

    // The one instance, made on first use (once per process, safe from any thread), with the
    // catalogue of the main bundle.
    static DataModel& shared();

    // A data model over the shipped catalogue at `bundleDatabase`: runs copyDatabaseIfNeeded,
    // openDB, setupOriginalChoicesTable and updateDBV1, in that order. Throws DataModelException
    // when the catalogue folder cannot be had.
    explicit DataModel(std::filesystem::path bundleDatabase);
    ~DataModel() override;
    DataModel(const DataModel&) = delete;
    DataModel& operator=(const DataModel&) = delete;

    // ---- life cycle ----
    // The catalogue's folder, made when missing; throws DataModelException when it cannot be had.
    static std::filesystem::path applicationHiddenDocumentsDirectory();
    std::filesystem::path databasePath();
    bool copyDatabaseIfNeeded();
    void openDB();
    void closeDB();
    void encryptDB() {}
    // True when the open file is the catalogue: the pass phrase opens it and its tables are there.
    // `damaged` tells a file that is not the catalogue (wrong bytes, missing tables) from one that
    // cannot be read at all just now (no such file, a lock, an I/O error), which is left alone.
    bool checkCatalogue(bool* damaged = nullptr, std::string* why = nullptr);
    // True (with `why`) when the catalogue's place holds something that is no file: a folder, a link
    // that leads nowhere or to a folder, a pipe. Such a catalogue is damaged; it is never opened.
    bool catalogueIsNoFile(std::string* why = nullptr);
    // Moves a damaged catalogue aside as "shader.o.damaged-<UTC time>" (never over another file),
    // copies the shipped one afresh, opens it and tells the person; the kept file's path, or none
    // when it could not be moved (the damaged file is then used as it is, and nothing is lost).
    std::optional<std::filesystem::path> replaceDamagedCatalogue(const std::string& why);
    void handleError(const std::string& code);
    // A failed write with its code. When the home cannot be written (a read-only folder, a full
    // disk) the alert says so in plain words, naming the folder, and the code goes to the log; the
    // six fix-ups of updateDBV1 give one such alert between them. Any other failure gives "Error saving"
    // with the code.
    void writeFailed(const std::string& code);
    static constexpr const char* kStorageAlertTitle = "Settings Cannot Be Saved";
    // Why the catalogue's folder cannot be written, tried on the folder itself (the nearest one that
    // exists), else read from the database's error code and the system's error number of its last
    // failure; `folder` is set to the folder to name (the whole home when that cannot be written either).
    static StorageProblem storageProblem(int sqliteExtendedCode, int systemErrno, std::filesystem::path* folder);
    static std::string storageAlertMessage(StorageProblem problem, const std::filesystem::path& folder);
    // A failure of the catalogue folder that ends start-up, in words for a person.
    static std::string startFailureMessage(const DataModelException& e);
    // Shows an alert with one "OK" button through the installed presenter (or the log).
    static void showAlert(const std::string& title, const std::string& message);
    // The connection; its commit and rollback hooks are the model's own (they tell it of writes).
    sqdb::SQDatabase* database() const { return database_.get(); }

    // ---- queries ----
    std::vector<InstrumentType> getInstrumentTypes();
    InstrumentType getInstrumentTypeByInstrumentTypeID(std::int64_t instrumentTypeID);
    std::vector<InstrumentFamily> getInstrumentFamilyByInstrumentTypeID(std::int64_t instrumentTypeID);
    std::vector<InstrumentSpecific> getInstrumentSpecificByInstrumentFamilyID(std::int64_t instrumentFamilyID);
    std::vector<Tuning> getTuningsByInstrumentSpecificID(std::int64_t instrumentSpecificID);
    Tuning getTuningByTuningID(std::int64_t tuningID);
    std::vector<Tuning> getWindInstrumentTunings();
    // The tuning's target pitches split at every single blank; none when the tuning has no text.
    std::optional<std::vector<std::string>> getArrayOfPitchesFromTuningID(std::int64_t tuningID);
    // None unless exactly one row.
    std::optional<ViewInstrumentTuning> getViewInstrumentTuningByTuningID(std::int64_t tuningID);
    // -1 unless exactly one row.
    std::int32_t getInstrumentFamilyIDByTuningID(std::int64_t tuningID);
    UserChoices getUserChoices() override;
    std::optional<std::string> getDatabaseVersion();
    std::vector<Transposition> getTranspositions();
    std::optional<Transposition> getTranspositionByTranspositionID(std::int64_t transpositionID);
    std::vector<TemperamentType> getTemperamentTypes();
    TemperamentType getTemperamentTypeByTemperamentTypeID(std::int64_t temperamentTypeID);
    std::vector<TemperamentFamily> getTemperamentFamiliesByTemperamentTypeID(std::int64_t temperamentTypeID);
    TemperamentFamily getTemperamentFamilyByTemperamentFamilyID(std::int64_t temperamentFamilyID);
    // Without offsets: read a temperament by id for those.
    std::vector<Temperament> getTemperamentsByTemperamentFamilyID(std::int64_t temperamentFamilyID);
    std::vector<Temperament> getUserTemperaments();
    Temperament getTemperamentByTemperamentID(std::int64_t temperamentID) override;

    // ---- writes (each failure shows the alert with its code) ----
    void updateUserChoicesWithDudirMode(std::int64_t mode);                 // "uucwtm"
    void updateUserChoicesWithTuningID(std::int64_t tuningID);              // "uucwt"
    void updateUserChoicesWithTranspositionID(std::int64_t transpositionID);  // "uucwt2"
    void updateUserChoicesWithNotation(std::int64_t notation);              // "uucwt3"
    void updateUserChoicesWithTemperamentID(std::int64_t temperamentID);    // "uucwt4"
    void updateUserChoicesWithCalibration(double calibration);              // "uucwt8a"
    void setupOriginalChoicesTable();
    void updateExistingTemperament(const Temperament& temperament);         // "uucwt5"
    // The new row id; -1 when the write failed ("uucwt6"); a negative id is also alerted ("uucst7").
    std::int64_t insertNewTemperament(const Temperament& temperament);
    void deleteTemperament(std::int64_t temperamentID);                     // "uucwt7"
    void updateDBV1();

    // The SQL text of the calibration update ("UPDATE UserChoices SET Calibration = 440.000000"),
    // written without regard to the locale.
    static std::string calibrationUpdateSQL(double calibration);

private:
    void runWrite(const std::string& sql, const char* code);

    // The last answer of one point query and the id it was asked with (declared outside the class:
    // clang does not emit a member template deduced through a class template nested in its class).
    template <class Result>
    using Remembered = RememberedAnswer<Result>;
    // True when remembered answers may be given now; forgets them all first when the connection
    // has changed anything (or is another one) since they were read.
    bool memoUsable();
    void forgetAnswers();
    // `read()` through the memo in `slot`: the remembered answer for `id`, else a fresh read that is
    // kept only when it succeeded whole.
    template <class Result, class Read>
    Result remembered(std::optional<Remembered<Result>>& slot, std::int64_t id, Read&& read);
    static int connectionCommitted(void* model);
    static void connectionRolledBack(void* model);

    std::filesystem::path bundleDatabase_;
    std::shared_ptr<sqdb::SQDatabase> database_;
    int batchedWrites_ = 0;  // inside the fix-ups of updateDBV1
    bool storageAlertShownInBatch_ = false;

    // What the remembered answers were read under: the connection, its count of finished write
    // transactions (commit and rollback hooks) and its count of changed rows.
    struct MemoKey {
        const void* connection = nullptr;
        std::uint64_t transactions = 0;
        std::int64_t changedRows = 0;
        bool operator==(const MemoKey&) const = default;
    };
    std::uint64_t finishedTransactions_ = 0;
    std::optional<MemoKey> memoKey_;
    std::optional<Remembered<UserChoices>> userChoicesMemo_;
    std::optional<Remembered<std::optional<ViewInstrumentTuning>>> viewTuningMemo_;
    std::optional<Remembered<Tuning>> tuningMemo_;
    std::optional<Remembered<std::optional<Transposition>>> transpositionMemo_;
    std::optional<Remembered<Temperament>> temperamentMemo_;
};
