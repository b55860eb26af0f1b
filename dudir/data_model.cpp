#include "dudir/data_model.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "sqdb/sq_database.h"
#include "sqdb/sq_result_set.h"

namespace fs = std::filesystem;

namespace {

std::mutex& presenterMutex() {
    static std::mutex m;
    return m;
}

DataModel::AlertPresenter& presenter() {
    static DataModel::AlertPresenter p;
    return p;
}

std::string sqlWithID(const char* before, std::int64_t id, const char* after = "") {
    return std::string(before) + std::to_string(id) + after;
}

// Reads that did not succeed whole on this thread: a query that could not run or failed while
// stepping, and a column a row did not have. A read that adds to it is never remembered.
thread_local std::uint64_t readProblems = 0;

// The column's index (a missing one logs its warning, reads as 0 or absent and counts as a problem).
int column(sqdb::SQResultSet& rs, const char* name) {
    int index = rs.columnIndexForName(name);
    if (index < 0) ++readProblems;
    return index;
}

// Column readers after the rules of the catalogue: integers are read as 32-bit and widened with
// their sign, reals as double, flags are true for any non-zero value, NULL text is absent.
std::int64_t integer(sqdb::SQResultSet& rs, const char* name) { return rs.intForColumnIndex(column(rs, name)); }
double real(sqdb::SQResultSet& rs, const char* name) { return rs.doubleForColumnIndex(column(rs, name)); }
bool flag(sqdb::SQResultSet& rs, const char* name) { return rs.intForColumnIndex(column(rs, name)) != 0; }
OptionalText text(sqdb::SQResultSet& rs, const char* name) { return rs.stringForColumnIndex(column(rs, name)); }

// A text value as the writes store it: an absent text becomes "(null)".
platform::Value textValue(const OptionalText& t) { return platform::Value(t ? *t : std::string("(null)")); }

void fillTuning(sqdb::SQResultSet& rs, Tuning& t, bool all) {
    t.tuningID = integer(rs, "TuningID");
    t.internalName = text(rs, "InternalName");
    t.options = text(rs, "Options");
    t.targetPitches = text(rs, "TargetPitches");
    t.extraText = text(rs, "ExtraText");
    t.displayOrder = integer(rs, "DisplayOrder");
    t.instrumentSpecificID = integer(rs, "InstrumentSpecificID");
    t.isWindInstrument = flag(rs, "IsWindInstrument");
    if (all) {
        t.audioFilePrefix = text(rs, "AudioFilePrefix");
        t.halfStepTransposition = integer(rs, "HalfStepTransposition");
    }
}

void fillInstrumentType(sqdb::SQResultSet& rs, InstrumentType& t) {
    t.instrumentTypeId = integer(rs, "InstrumentTypeID");
    t.name = text(rs, "Name");
    t.subTitle = text(rs, "Subtitle");
    t.displayOrder = integer(rs, "DisplayOrder");
    t.hasSubInstruments = flag(rs, "HasSubInstruments");
    t.showSubtitleOnRight = flag(rs, "ShowSubtitleOnRight");
    t.isWindInstrument = flag(rs, "IsWindInstrument");
}

void fillTransposition(sqdb::SQResultSet& rs, Transposition& t) {
    t.transpositionID = integer(rs, "TranspositionID");
    t.transpositionHalfSteps = integer(rs, "TranspositionHalfSteps");
    t.transpositionName = text(rs, "TranspositionName");
    t.displayOrder = integer(rs, "DisplayOrder");
}

// Runs a query and calls `row` for every row in the order returned; a failed query has no rows.
template <class Fn>
void forEachRow(sqdb::SQDatabase* db, const std::string& sql, Fn&& row) {
    if (!db) {
        ++readProblems;
        return;
    }
    std::unique_ptr<sqdb::SQResultSet> rs = db->executeQuery(sql);
    if (!rs) {
        ++readProblems;
        return;
    }
    while (rs->next()) row(*rs);
    // The set closed itself at its end: the connection's code is that of the last step (none
    // after the normal end of rows).
    if (db->hadError()) ++readProblems;
}

// `expectedRows`, when known, is room made beforehand: a long list of large records is then written
// once, rather than moved to fresh memory each time the list grows.
template <class Record, class Fill>
std::vector<Record> readList(sqdb::SQDatabase* db, const std::string& sql, Fill&& fill, long expectedRows = 0) {
    std::vector<Record> list;
    if (expectedRows > 0) list.reserve(static_cast<std::size_t>(expectedRows));
    forEachRow(db, sql, [&](sqdb::SQResultSet& rs) {
        Record r;
        fill(rs, r);
        list.push_back(std::move(r));
    });
    return list;
}

// One record, overwritten by each row in turn: the last row wins; no row leaves it empty.
template <class Record, class Fill>
Record readLastRow(sqdb::SQDatabase* db, const std::string& sql, Fill&& fill) {
    Record r;
    forEachRow(db, sql, [&](sqdb::SQResultSet& rs) { fill(rs, r); });
    return r;
}

}  // namespace

void DataModel::setAlertPresenter(AlertPresenter p) {
    std::lock_guard<std::mutex> lock(presenterMutex());
    presenter() = std::move(p);
}

DataModel& DataModel::shared() {
    static DataModel* model = [] {
        const platform::Bundle& bundle = platform::Bundle::main();
        fs::path shipped = bundle.pathForResource("shader", "o").value_or(bundle.bundlePath() / kDatabaseFileName);
        return new DataModel(shipped);  // lives for the whole process
    }();
    return *model;
}

DataModel::DataModel(fs::path bundleDatabase) : bundleDatabase_(std::move(bundleDatabase)) {
    copyDatabaseIfNeeded();
    bool damaged = false;
    std::string why;
    if (catalogueIsNoFile(&why)) {
        // Nothing to open (a folder, a link to nothing, a pipe that would block the open): damaged
        // as much as a file of wrong bytes, kept aside the same way.
        replaceDamagedCatalogue(why);
    } else {
        openDB();
        if (!checkCatalogue(&damaged, &why) && damaged) replaceDamagedCatalogue(why);
    }
    setupOriginalChoicesTable();
    updateDBV1();
}

DataModel::~DataModel() {
    // The hooks point at this model: the connection must not call them once it is gone.
    if (sqlite3* handle = database_ ? database_->sqliteHandle() : nullptr) {
        sqlite3_commit_hook(handle, nullptr, nullptr);
        sqlite3_rollback_hook(handle, nullptr, nullptr);
    }
}

// ---- remembered answers ----

int DataModel::connectionCommitted(void* model) {
    ++static_cast<DataModel*>(model)->finishedTransactions_;
    return 0;  // the commit goes ahead
}

void DataModel::connectionRolledBack(void* model) { ++static_cast<DataModel*>(model)->finishedTransactions_; }

void DataModel::forgetAnswers() {
    memoKey_.reset();
    userChoicesMemo_.reset();
    viewTuningMemo_.reset();
    tuningMemo_.reset();
    transpositionMemo_.reset();
    temperamentMemo_.reset();
}

bool DataModel::memoUsable() {
    sqlite3* handle = database_ ? database_->sqliteHandle() : nullptr;
    // Closed: every read fails as it always did. Inside a transaction a write may still be rolled
    // back, and a schema change inside one is seen by no hook until it ends: ask the database.
    if (!handle || !sqlite3_get_autocommit(handle)) {
        forgetAnswers();
        return false;
    }
    // Every write on this connection ends in a commit or a rollback (its own, outside a
    // transaction), which the hooks count. A connection whose hooks are not this model's is one
    // opened since (openDB, or a reopen through database()): nothing remembered holds for it.
    if (sqlite3_commit_hook(handle, &DataModel::connectionCommitted, this) != this) ++finishedTransactions_;
    sqlite3_rollback_hook(handle, &DataModel::connectionRolledBack, this);
    const MemoKey key{handle, finishedTransactions_, static_cast<std::int64_t>(sqlite3_total_changes(handle))};
    if (memoKey_ != key) {
        forgetAnswers();
        memoKey_ = key;
    }
    return true;
}

template <class Result, class Read>
Result DataModel::remembered(std::optional<Remembered<Result>>& slot, std::int64_t id, Read&& read) {
    const bool usable = memoUsable();
    if (usable && slot && slot->id == id) return slot->result;
    const std::optional<MemoKey> readUnder = memoKey_;
    const std::uint64_t problemsBefore = readProblems;
    Result result = read();
    if (readProblems != problemsBefore) {
        // A failed or incomplete read is reported again by the next one.
        forgetAnswers();
    } else if (usable && memoUsable() && memoKey_ == readUnder) {
        slot = Remembered<Result>{id, result};
    }
    return result;
}

fs::path DataModel::applicationHiddenDocumentsDirectory() {
    fs::path dir = platform::libraryDir() / "PrivateDocs";
    // Made (or found) through no link inside the data folder: a link in place of the folder or of
    // Library is left as it is, and the catalogue is not opened through it.
    const platform::Folder folder = platform::Folder::open(dir, true);
    if (folder) return dir;
    const platform::Error& error = folder.error();
    if (error.code != ELOOP) {
        const std::optional<platform::FolderEntry> found = platform::lookAt(dir);
        if (found && !S_ISDIR(found->mode))
            throw DataModelException(".data exists, and is a file", "Path: " + dir.string());
    }
    const std::string why = error.code == ELOOP ? error.text : std::strerror(static_cast<int>(error.code));
    throw DataModelException("Failed creating directory", "[" + dir.string() + "], " + why);
}

fs::path DataModel::databasePath() { return applicationHiddenDocumentsDirectory() / kDatabaseFileName; }

bool DataModel::copyDatabaseIfNeeded() {
    fs::path path = databasePath();
    std::error_code ec;
    // An existing file is never replaced here: one that is not the catalogue (a zero-length one
    // included) is found after opening, kept aside, and only then replaced.
    if (fs::exists(fs::symlink_status(path, ec))) return true;
    // The copy goes to a temporary file that is renamed into place, so a failed or interrupted copy
    // never leaves a partial (or empty) catalogue behind, and the next start tries again. Why it
    // failed is a developer's detail: the person reads what it means in the alert that follows.
    platform::Error error;
    std::optional<std::string> bytes = platform::readWholeFile(bundleDatabase_, &error);
    if (!bytes || bytes->empty()) {
        if (bytes) error = platform::Error("NSCocoaErrorDomain", 260, "The shipped catalogue is empty.");
        platform::logDebugFormat("<><< <><><> <><> ><%s", error.text.c_str());
        return false;
    }
    if (!platform::writeFileAtomically(path, *bytes, &error, 0600)) {
        platform::logDebugFormat("<><< <><><> <><> ><%s", error.text.c_str());
        return false;
    }
    return true;
}

void DataModel::openDB() {
    fs::path path;
    try {
        path = databasePath();
    } catch (const DataModelException& e) {
        // Its folder cannot be had now (a link put in its place while the catalogue was closed): it
        // stays closed, as after closeDB, rather than be opened through whatever stands there.
        platform::logFormat("The catalogue is not opened: %s", e.what());
        if (database_) database_->close();
        return;
    }
    database_ = sqdb::SQDatabase::databaseWithPath(path.string());
    // Read-write only, never create: a missing catalogue stays missing (so the next start copies
    // it) instead of becoming an empty database that would hide the shipped one for good.
    database_->openWithFlags(SQLITE_OPEN_READWRITE);
    database_->setKey(kPassPhrase);
}

namespace {

// Every table and view the application reads; a file without one of them is not the catalogue.
constexpr const char* kCatalogueTables[] = {"InstrumentTypes", "InstrumentFamilies", "InstrumentSpecific",
                                            "Tunings", "ViewInstrumentTunings", "UserChoices", "Temperaments",
                                            "TemperamentFamilies", "TemperamentType", "Transpositions", "Version"};

// Errors that say the bytes are not (or no longer) a catalogue, as opposed to a file that cannot be
// reached just now (missing, locked, busy, an I/O failure), which must never be moved aside.
bool meansDamaged(sqlite3* db) {
    if (!db) return false;
    int extended = sqlite3_extended_errcode(db);
    switch (extended & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return true;
        case SQLITE_IOERR:
            return extended == SQLITE_IOERR_SHORT_READ;  // a truncated file
        default:
            return false;
    }
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

bool DataModel::catalogueIsNoFile(std::string* why) {
    const fs::path path = databasePath();
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    // Missing (the copy failed, and the next start tries again) or unreadable just now: left alone.
    if (ec || !fs::exists(own)) return false;
    if (fs::is_regular_file(own)) return false;
    std::string what;
    if (fs::is_symlink(own)) {
        // A link is followed as the catalogue's own path would be: to a file, it is checked as one.
        const fs::file_status target = fs::status(path, ec);
        if (!ec && fs::is_regular_file(target)) return false;
        what = ec || !fs::exists(target)  ? "a link that leads nowhere"
               : fs::is_directory(target) ? "a link to a folder"
                                          : "a link to something that is not a file";
    } else {
        what = fs::is_directory(own) ? "a folder" : "not a file";
    }
    if (why) *why = "it is " + what;
    return true;
}

bool DataModel::checkCatalogue(bool* damaged, std::string* why) {
    auto fail = [&](bool isDamaged, std::string reason) {
        if (damaged) *damaged = isDamaged;
        if (why) *why = std::move(reason);
        return false;
    };
    if (!database_ || !database_->sqliteHandle()) return fail(false, "the catalogue is not open");
    std::vector<std::string> names;
    {
        std::unique_ptr<sqdb::SQResultSet> rs =
            database_->executeQuery("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')");
        if (!rs) return fail(meansDamaged(database_->sqliteHandle()), database_->lastErrorMessage());
        while (rs->next()) names.push_back(rs->stringForColumn("name").value_or(""));
        if (meansDamaged(database_->sqliteHandle()))
            return fail(true, database_->lastErrorMessage());
    }
    for (const char* table : kCatalogueTables) {
        if (std::find(names.begin(), names.end(), table) == names.end())
            return fail(true, std::string("the table ") + table + " is missing");
        // Counting walks every page of the table: a file cut short fails here.
        std::unique_ptr<sqdb::SQResultSet> rs = database_->executeQuery(std::string("SELECT COUNT(*) FROM ") + table);
        bool ok = rs && rs->next();
        if (rs) rs->close();
        if (!ok) {
            if (meansDamaged(database_->sqliteHandle())) return fail(true, database_->lastErrorMessage());
            return fail(false, database_->lastErrorMessage());
        }
    }
    if (damaged) *damaged = false;
    return true;
}

std::optional<fs::path> DataModel::replaceDamagedCatalogue(const std::string& why) {
    fs::path path = databasePath();
    platform::logFormat("The catalogue %s is damaged (%s): it is kept aside and a fresh copy is made.",
                        path.string().c_str(), why.c_str());
    closeDB();
    database_.reset();
    platform::Error moveError;
    std::optional<fs::path> kept =
        platform::moveToFreeName(path, std::string(kDatabaseFileName) + ".damaged-" + utcStamp(), &moveError);
    if (!kept) {
        // Without a place for it the damaged file stays where it is: it is never deleted or overwritten.
        platform::logFormat("The damaged catalogue could not be moved aside: %s", moveError.text.c_str());
        // What is no file (a pipe would block the open) is not opened: the tuner goes on without it.
        if (!catalogueIsNoFile(nullptr)) openDB();
        showAlert("Settings damaged",
                  "Your settings file is damaged and could not be replaced, so the tuner uses standard settings "
                  "for now. The file was left at " + path.string() + ".");
        return std::nullopt;
    }
    copyDatabaseIfNeeded();
    openDB();
    showAlert("Settings reset",
              "Your settings file was damaged, so your settings (instrument, tuning, temperament, calibration and "
              "your own temperaments) were reset. The damaged file was kept at " + kept->string() + ".");
    return kept;
}

void DataModel::closeDB() {
    if (database_) database_->close();
}

namespace {

// Why files cannot be written in `folder`, found by trying: a file is made there and removed
// again; a folder that refuses it is read-only (a read-only file system or no permission), one
// that has no room for it, or whose file system has no free blocks left, is full.
StorageProblem folderProblem(const fs::path& path) {
    // Tried in the folder reached through no link.
    const platform::Folder folder = platform::Folder::open(path);
    if (!folder) return StorageProblem::None;
    const char* probe = ".dudir-write-test";
    const int fd = ::openat(folder.fd(), probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        switch (errno) {
            case EROFS:
            case EACCES:
            case EPERM:
                return StorageProblem::ReadOnly;
            case ENOSPC:
            case EDQUOT:
                return StorageProblem::Full;
            default:
                break;
        }
    } else {
        ::close(fd);
        ::unlinkat(folder.fd(), probe, 0);
    }
    struct statvfs fs {};
    if (::fstatvfs(folder.fd(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY) return StorageProblem::ReadOnly;
        if (fs.f_bavail == 0) return StorageProblem::Full;
    }
    return StorageProblem::None;
}

}  // namespace

StorageProblem DataModel::storageProblem(int extendedCode, int systemErrno, fs::path* folder) {
    fs::path dir = platform::libraryDir() / "PrivateDocs";
    // The nearest folder that exists: a home that could not be made has none of its own.
    while (!platform::Folder::open(dir) && dir.has_parent_path() && dir.parent_path() != dir)
        dir = dir.parent_path();
    StorageProblem problem = folderProblem(dir);
    if (problem == StorageProblem::None) {
        // The folder takes files, but the database said what kept it from writing.
        switch (extendedCode & 0xff) {
            case SQLITE_READONLY:
                problem = StorageProblem::ReadOnly;
                break;
            case SQLITE_FULL:
                problem = StorageProblem::Full;
                break;
            case SQLITE_IOERR:
            case SQLITE_CANTOPEN:
                if (systemErrno == ENOSPC || systemErrno == EDQUOT) problem = StorageProblem::Full;
                if (systemErrno == EROFS) problem = StorageProblem::ReadOnly;
                break;
            default:
                break;
        }
    }
    // The folder a person knows: the whole home when it cannot be written either.
    const fs::path home = platform::homeRoot();
    if (problem != StorageProblem::None && dir != home && platform::Folder::open(home) &&
        folderProblem(home) == problem)
        dir = home;
    if (folder) *folder = dir;
    return problem;
}

std::string DataModel::storageAlertMessage(StorageProblem problem, const fs::path& folder) {
    const std::string why = problem == StorageProblem::Full
                                ? "the disk that holds the folder " + folder.string() + " is full"
                                : "the folder " + folder.string() + " is read-only";
    return "Your settings cannot be saved because " + why +
           ". The tuner goes on with the settings it could read; changes you make now are not kept.";
}

std::string DataModel::startFailureMessage(const DataModelException& e) {
    const fs::path folder = platform::libraryDir() / "PrivateDocs";
    const std::size_t link = e.reason().find(" is a symbolic link");
    const std::size_t after = e.reason().find("], ");
    const bool linkInTheWay = link != std::string::npos && after != std::string::npos && after < link;
    // A file where a folder is needed (a link in the way is said below) is named as the person knows
    // it: the home they set, a folder above it, or the file inside it.
    fs::path home = platform::homeRoot().lexically_normal();
    if (!home.has_filename() && home != home.root_path()) home = home.parent_path();  // "…/dudir/"
    std::error_code ec;
    for (fs::path p = linkInTheWay ? fs::path() : home / "Library" / "PrivateDocs"; !p.empty();
         p = p.parent_path()) {
        const fs::file_status st = fs::status(p, ec);
        if (fs::exists(st) && !fs::is_directory(st)) {
            std::string why;
            if (p == home)
                why = "its data folder " + home.string() + " is a file, not a folder";
            else if (std::mismatch(p.begin(), p.end(), home.begin(), home.end()).first == p.end())
                why = "its data folder " + home.string() + " cannot be made: " + p.string() +
                      " is a file, not a folder";
            else
                why = "the file " + p.string() + " stands where its data folder " + home.string() +
                      " needs a folder";
            return "Dudir cannot start because " + why + ". Nothing was changed.";
        }
        if (fs::exists(st) || p == p.parent_path()) break;
    }
    std::string why;
    if (linkInTheWay) {
        // "[<folder>], <the link> is a symbolic link, not followed"
        const std::string linked = e.reason().substr(after + 3, link - after - 3);
        why = linked == folder.string() ? "its settings folder " + folder.string() + " is a symbolic link"
                                        : "the folder " + linked + ", which holds its settings folder " +
                                              folder.string() + ", is a symbolic link";
        why +=
            ". Dudir follows no symbolic link inside its data folder: put the folder itself where the link "
            "is";
    } else if (e.name() == "Failed creating directory") {
        // "[<folder>], <the system's reason>"
        const std::size_t comma = e.reason().find("], ");
        const std::string reason = comma == std::string::npos ? e.reason() : e.reason().substr(comma + 3);
        why = "its settings folder " + folder.string() + " could not be made (" + reason + ")";
        if (reason.find("Read-only") != std::string::npos || reason.find("ermission") != std::string::npos)
            why += ". Make sure you can write to " + platform::homeRoot().string();
        else if (reason.find("space") != std::string::npos)
            why += ". Make room on the disk that holds " + platform::homeRoot().string();
    } else {
        why = "a file is in the place of its settings folder " + folder.string();
    }
    return "Dudir cannot start because " + why + ". Nothing was changed.";
}

void DataModel::writeFailed(const std::string& code) {
    sqlite3* handle = database_ ? database_->sqliteHandle() : nullptr;
    const int extended = handle ? sqlite3_extended_errcode(handle) : SQLITE_CANTOPEN;
    const int systemErrno = handle ? sqlite3_system_errno(handle) : 0;
    const std::string message = database_ ? database_->lastErrorMessage() : std::string("the catalogue is not open");
    fs::path folder;
    const StorageProblem problem = storageProblem(extended, systemErrno, &folder);
    if (problem == StorageProblem::None) {
        handleError(code);
        return;
    }
    // The code and the database's words go to the log; the person reads why in plain words, once
    // for the fix-ups of the start.
    platform::logFormat("Error saving %s: %s (%d)", code.c_str(), message.c_str(), extended);
    if (batchedWrites_ > 0 && storageAlertShownInBatch_) return;
    if (batchedWrites_ > 0) storageAlertShownInBatch_ = true;
    showAlert(kStorageAlertTitle, storageAlertMessage(problem, folder));
}

void DataModel::handleError(const std::string& code) {
    showAlert("Error saving",
              "Unable to save your data.  Please contact tech support with the error message " + code + ".");
}

void DataModel::showAlert(const std::string& title, const std::string& message) {
    AlertPresenter p;
    {
        std::lock_guard<std::mutex> lock(presenterMutex());
        p = presenter();
    }
    if (p) {
        p(title, message, "OK");
    } else {
        platform::logLine(title + ": " + message);
    }
}

// ---- queries ----

std::vector<InstrumentType> DataModel::getInstrumentTypes() {
    return readList<InstrumentType>(database_.get(), "select * from InstrumentTypes order by DisplayOrder ASC",
                                    fillInstrumentType);
}

InstrumentType DataModel::getInstrumentTypeByInstrumentTypeID(std::int64_t id) {
    return readLastRow<InstrumentType>(database_.get(),
                                       sqlWithID("select * from InstrumentTypes WHERE InstrumentTypeID = ", id),
                                       fillInstrumentType);
}

std::vector<InstrumentFamily> DataModel::getInstrumentFamilyByInstrumentTypeID(std::int64_t id) {
    return readList<InstrumentFamily>(
        database_.get(),
        sqlWithID("select * from InstrumentFamilies WHERE InstrumentTypeID = ", id, " order by DisplayOrder ASC"),
        [](sqdb::SQResultSet& rs, InstrumentFamily& f) {
            f.instrumentFamilyID = integer(rs, "InstrumentFamilyID");
            f.name = text(rs, "Name");
            f.displayOrder = integer(rs, "DisplayOrder");
            f.hasInstrumentSpecifics = flag(rs, "HasInstrumentSpecifics");
        });
}

std::vector<InstrumentSpecific> DataModel::getInstrumentSpecificByInstrumentFamilyID(std::int64_t id) {
    return readList<InstrumentSpecific>(
        database_.get(),
        sqlWithID("select * from InstrumentSpecific WHERE InstrumentFamilyID = ", id, " order by DisplayOrder ASC"),
        [id](sqdb::SQResultSet& rs, InstrumentSpecific& s) {
            s.instrumentSpecificID = integer(rs, "InstrumentSpecificID");
            s.name = text(rs, "Name");
            s.displayOrder = integer(rs, "DisplayOrder");
            s.instrumentFamilyID = id;
            s.hasNonStandardTunings = flag(rs, "HasNonStandardTunings");
            s.easyInstrumentImageNamePartial = text(rs, "EasyInstrumentImageNamePartial");
            s.leftMostStringX = static_cast<float>(real(rs, "LeftMostStringX"));
            s.xOffset = static_cast<float>(real(rs, "XOffset"));
            s.NumberOfPositions = integer(rs, "NumberOfPositions");
        });
}

std::vector<Tuning> DataModel::getTuningsByInstrumentSpecificID(std::int64_t id) {
    return readList<Tuning>(
        database_.get(),
        sqlWithID("select * from Tunings WHERE InstrumentSpecificID = ", id, " order by DisplayOrder ASC"),
        [](sqdb::SQResultSet& rs, Tuning& t) { fillTuning(rs, t, true); });
}

Tuning DataModel::getTuningByTuningID(std::int64_t id) {
    return remembered(tuningMemo_, id, [&] {
        return readLastRow<Tuning>(database_.get(), sqlWithID("SELECT * FROM Tunings WHERE TuningID = ", id),
                                   [](sqdb::SQResultSet& rs, Tuning& t) { fillTuning(rs, t, true); });
    });
}

std::vector<Tuning> DataModel::getWindInstrumentTunings() {
    return readList<Tuning>(database_.get(), "select * from Tunings WHERE IsWindInstrument = 1 order by DisplayOrder ASC",
                            [](sqdb::SQResultSet& rs, Tuning& t) { fillTuning(rs, t, false); });
}

std::optional<std::vector<std::string>> DataModel::getArrayOfPitchesFromTuningID(std::int64_t id) {
    Tuning tuning = getTuningByTuningID(id);
    if (!tuning.targetPitches) return std::nullopt;
    std::vector<std::string> pitches;
    const std::string& all = *tuning.targetPitches;
    std::size_t start = 0;
    for (;;) {
        std::size_t blank = all.find(' ', start);
        if (blank == std::string::npos) {
            pitches.push_back(all.substr(start));
            break;
        }
        pitches.push_back(all.substr(start, blank - start));
        start = blank + 1;
    }
    return pitches;
}

std::optional<ViewInstrumentTuning> DataModel::getViewInstrumentTuningByTuningID(std::int64_t id) {
    return remembered(viewTuningMemo_, id, [&]() -> std::optional<ViewInstrumentTuning> {
        ViewInstrumentTuning v;
        int rows = 0;
        forEachRow(database_.get(), sqlWithID("SELECT * FROM ViewInstrumentTunings WHERE TuningID = ", id),
                   [&](sqdb::SQResultSet& rs) {
                       ++rows;
                       v.instrumentTypeID = integer(rs, "InstrumentTypeID");
                       v.instTypeName = text(rs, "InstTypeName");
                       v.instrumentFamilyID = integer(rs, "InstrumentFamilyID");
                       v.instFamName = text(rs, "InstFamName");
                       v.hasInstrumentSpecifics = flag(rs, "HasInstrumentSpecifics");
                       v.instrumentSpecificID = integer(rs, "InstrumentSpecificID");
                       v.instSpName = text(rs, "InstSpName");
                       v.tuningID = integer(rs, "TuningID");
                       v.options = text(rs, "Options");
                       v.targetPitches = text(rs, "TargetPitches");
                       v.audioFilePrefix = text(rs, "AudioFilePrefix");
                       v.easyInstrumentImageNamePartial = text(rs, "EasyInstrumentImageNamePartial");
                       v.leftMostStringX = static_cast<float>(real(rs, "LeftMostStringX"));
                       v.xOffset = static_cast<float>(real(rs, "XOffset"));
                       v.NumberOfPositions = integer(rs, "NumberOfPositions");
                   });
        if (rows != 1) return std::nullopt;
        return v;
    });
}

std::int32_t DataModel::getInstrumentFamilyIDByTuningID(std::int64_t id) {
    std::int32_t family = -1;
    int rows = 0;
    forEachRow(database_.get(), sqlWithID("SELECT * FROM ViewInstrumentTunings WHERE TuningID = ", id),
               [&](sqdb::SQResultSet& rs) {
                   ++rows;
                   family = rs.intForColumn("InstrumentFamilyID");
               });
    return rows == 1 ? family : -1;
}

UserChoices DataModel::getUserChoices() {
    return remembered(userChoicesMemo_, 0, [&] {
        return readLastRow<UserChoices>(database_.get(), "select * from UserChoices",
                                        [](sqdb::SQResultSet& rs, UserChoices& u) {
                                            u.tuningID = integer(rs, "TuningID");
                                            u.transpositionID = integer(rs, "TranspositionID");
                                            u.notation = integer(rs, "Notation");
                                            u.temperamentID = integer(rs, "TemperamentID");
                                            u.calibration = real(rs, "Calibration");
                                            u.dudirMode = integer(rs, "DudirMode");
                                        });
    });
}

std::optional<std::string> DataModel::getDatabaseVersion() {
    std::optional<std::string> version;
    forEachRow(database_.get(), "select * from Version",
               [&](sqdb::SQResultSet& rs) { version = text(rs, "VersionInfo"); });
    return version;
}

std::vector<Transposition> DataModel::getTranspositions() {
    return readList<Transposition>(database_.get(), "select * from Transpositions Order By DisplayOrder ASC",
                                   fillTransposition);
}

std::optional<Transposition> DataModel::getTranspositionByTranspositionID(std::int64_t id) {
    return remembered(transpositionMemo_, id, [&] {
        std::optional<Transposition> last;
        forEachRow(database_.get(), sqlWithID("select * from Transpositions WHERE TranspositionID = ", id),
                   [&](sqdb::SQResultSet& rs) {
                       Transposition t;
                       fillTransposition(rs, t);
                       last = t;
                   });
        return last;
    });
}

std::vector<TemperamentType> DataModel::getTemperamentTypes() {
    return readList<TemperamentType>(database_.get(), "select * from TemperamentType Order By DisplayOrder ASC",
                                     [](sqdb::SQResultSet& rs, TemperamentType& t) {
                                         t.temperamentTypeID = integer(rs, "TemperamentTypeID");
                                         t.name = text(rs, "Name");
                                         t.detail = text(rs, "Detail");
                                         t.displayOrder = integer(rs, "DisplayOrder");
                                     });
}

TemperamentType DataModel::getTemperamentTypeByTemperamentTypeID(std::int64_t id) {
    return readLastRow<TemperamentType>(
        database_.get(),
        sqlWithID("select * from TemperamentType WHERE TemperamentTypeID = ", id, " ORDER BY DisplayOrder"),
        [](sqdb::SQResultSet& rs, TemperamentType& t) {
            t.temperamentTypeID = integer(rs, "TemperamentTypeID");
            t.name = text(rs, "Name");
            t.detail = text(rs, "Detail");
        });
}

std::vector<TemperamentFamily> DataModel::getTemperamentFamiliesByTemperamentTypeID(std::int64_t id) {
    return readList<TemperamentFamily>(
        database_.get(),
        sqlWithID("select * from TemperamentFamilies WHERE TemperamentTypeID = ", id, "  Order By DisplayOrder ASC"),
        [id](sqdb::SQResultSet& rs, TemperamentFamily& f) {
            f.temperamentFamilyID = integer(rs, "TemperamentFamilyID");
            f.name = text(rs, "Name");
            f.detail = text(rs, "Detail");
            f.displayOrder = integer(rs, "DisplayOrder");
            f.temperamentTypeID = id;
        });
}

TemperamentFamily DataModel::getTemperamentFamilyByTemperamentFamilyID(std::int64_t id) {
    return readLastRow<TemperamentFamily>(
        database_.get(), sqlWithID("select * from TemperamentFamilies WHERE TemperamentFamilyID = ", id),
        [id](sqdb::SQResultSet& rs, TemperamentFamily& f) {
            f.temperamentFamilyID = id;
            f.name = text(rs, "Name");
            f.detail = text(rs, "Detail");
            f.temperamentTypeID = integer(rs, "TemperamentTypeID");
        });
}

std::vector<Temperament> DataModel::getTemperamentsByTemperamentFamilyID(std::int64_t id) {
    // A family may hold thousands (the user's own): counted first, the list is made once.
    const long count =
        database_ ? database_->intForQuery(sqlWithID("SELECT COUNT(*) FROM Temperaments WHERE TemperamentFamilyID = ", id))
                  : 0;
    return readList<Temperament>(
        database_.get(),
        sqlWithID("select * from Temperaments WHERE TemperamentFamilyID = ", id, "  Order By DisplayOrder ASC"),
        [id](sqdb::SQResultSet& rs, Temperament& t) {
            t.temperamentID = integer(rs, "TemperamentID");
            t.name = text(rs, "Name");
            t.detail = text(rs, "Detail");
            t.displayOrder = integer(rs, "DisplayOrder");
            t.temperamentFamilyID = id;
        },
        count);
}

std::vector<Temperament> DataModel::getUserTemperaments() {
    return getTemperamentsByTemperamentFamilyID(catalogue_ids::kUserTemperamentFamily);
}

Temperament DataModel::getTemperamentByTemperamentID(std::int64_t id) {
    return remembered(temperamentMemo_, id, [&] {
        return readLastRow<Temperament>(
            database_.get(), sqlWithID("select * from Temperaments WHERE TemperamentID = ", id, " Order By DisplayOrder"),
            [](sqdb::SQResultSet& rs, Temperament& t) {
                t.temperamentID = integer(rs, "TemperamentID");
                t.name = text(rs, "Name");
                t.detail = text(rs, "Detail");
                t.A = text(rs, "A");
                t.As = text(rs, "As");
                t.B = text(rs, "B");
                t.C = text(rs, "C");
                t.Cs = text(rs, "Cs");
                t.D = text(rs, "D");
                t.Ds = text(rs, "Ds");
                t.E = text(rs, "E");
                t.F = text(rs, "F");
                t.Fs = text(rs, "Fs");
                t.G = text(rs, "G");
                t.Gs = text(rs, "Gs");
                t.temperamentFamilyID = integer(rs, "TemperamentFamilyID");
            });
    });
}

// ---- writes ----

void DataModel::runWrite(const std::string& sql, const char* code) {
    bool ok = database_ && database_->executeUpdate(sql);
    if (!ok) writeFailed(code);
}

void DataModel::updateUserChoicesWithDudirMode(std::int64_t mode) {
    runWrite(sqlWithID("UPDATE UserChoices SET DudirMode = ", mode), "uucwtm");
}

void DataModel::updateUserChoicesWithTuningID(std::int64_t id) {
    runWrite(sqlWithID("UPDATE UserChoices SET TuningID = ", id), "uucwt");
}

void DataModel::updateUserChoicesWithTranspositionID(std::int64_t id) {
    runWrite(sqlWithID("UPDATE UserChoices SET TranspositionID = ", id), "uucwt2");
}

void DataModel::updateUserChoicesWithNotation(std::int64_t notation) {
    runWrite(sqlWithID("UPDATE UserChoices SET Notation = ", notation), "uucwt3");
}

void DataModel::updateUserChoicesWithTemperamentID(std::int64_t id) {
    runWrite(sqlWithID("UPDATE UserChoices SET TemperamentID = ", id), "uucwt4");
}

std::string DataModel::calibrationUpdateSQL(double calibration) {
    // Six decimals ("440.000000") as "%f" gives them, but always with a point: under a locale with a
    // decimal comma "%f" would make the statement a syntax error.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, calibration, std::chars_format::fixed, 6);
    std::string number = ec == std::errc() ? std::string(buf, ptr) : std::string("NULL");
    return "UPDATE UserChoices SET Calibration = " + number;
}

void DataModel::updateUserChoicesWithCalibration(double calibration) {
    runWrite(calibrationUpdateSQL(calibration), "uucwt8a");
}

void DataModel::setupOriginalChoicesTable() {
    if (!database_) return;
    int count = database_->intForQuery("SELECT COUNT(UserChoiceID) FROM UserChoices");
    if (count == 0) {
        database_->executeUpdate("INSERT into UserChoices(TuningID, TranspositionID, Calibration) values(-1, 12, 440.0 )");
    }
}

namespace {
platform::ValueArray temperamentTexts(const Temperament& t) {
    return {textValue(t.name), textValue(t.detail), textValue(t.A),  textValue(t.As), textValue(t.B),
            textValue(t.C),    textValue(t.Cs),     textValue(t.D),  textValue(t.Ds), textValue(t.E),
            textValue(t.F),    textValue(t.Fs),     textValue(t.G),  textValue(t.Gs)};
}
}  // namespace

void DataModel::updateExistingTemperament(const Temperament& t) {
    // The texts are bound, never spliced into the statement: a name such as "Bach's" is stored as
    // typed and cannot change what the statement does.
    std::string sql = "UPDATE Temperaments Set Name =? ,Detail=? ,A=? ,[As]=? ,B=? ,C=? ,Cs=? ,D=? ,Ds=? ,E=? ,F=? "
                      ",Fs=? ,G=? ,Gs=?   WHERE TemperamentID = " +
                      std::to_string(t.temperamentID) + " ";
    bool ok = database_ && database_->executeUpdateWithArgumentsInArray(sql, temperamentTexts(t));
    if (!ok) writeFailed("uucwt5");
}

std::int64_t DataModel::insertNewTemperament(const Temperament& t) {
    std::string sql =
        "INSERT INTO Temperaments  (Name,Detail,A,[As],B,C,Cs,D,Ds,E,F,Fs,G,Gs,TemperamentFamilyID) Values "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?," +
        std::to_string(catalogue_ids::kUserTemperamentFamily) + ")  ";
    bool ok = database_ && database_->executeUpdateWithArgumentsInArray(sql, temperamentTexts(t));
    if (!ok) {
        writeFailed("uucwt6");
        return -1;
    }
    std::int64_t id = database_->lastInsertRowId();
    if (id < 0) handleError("uucst7");
    return id;
}

void DataModel::deleteTemperament(std::int64_t id) {
    runWrite(sqlWithID("DELETE FROM Temperaments WHERE TemperamentID = ", id, "   "), "uucwt7");
}

void DataModel::updateDBV1() {
    // The fix-ups fail together when the home cannot be written: one alert says so for all of them.
    ++batchedWrites_;
    storageAlertShownInBatch_ = false;
    runWrite("UPDATE Temperaments SET Name = 'Equal Temperament' WHERE TemperamentID = 1", "updateDBV1 01");
    runWrite("UPDATE Temperaments SET Name = '14th Century Pythagorean'WHERE TemperamentID = 33", "updateDBV1 02");
    runWrite("UPDATE Temperaments SET Name = 'Imitation Equal (Kirnberger)', "
             "Detail = 'Eleven fifths narrowed by a schisma, after J. P. Kirnberger' WHERE TemperamentID = 118",
             "updateDBV1 3");
    runWrite("UPDATE TemperamentType SET Name = 'Custom Offsets'  WHERE TemperamentTypeID = 1", "updateDBV1 4");
    runWrite("UPDATE TemperamentType SET Name = 'Sweeter Tunings'  WHERE TemperamentTypeID = 2", "updateDBV1 5");
    runWrite("UPDATE TemperamentType SET Name = 'Temperaments'  WHERE TemperamentTypeID = 4", "updateDBV1 6");
    --batchedWrites_;
}
