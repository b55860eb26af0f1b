/*
 * Wraps one SQLite handle, which is null until an open succeeds and null again after close. Beside
 * the handle it tracks the statements and result sets that depend on it, because they must be
 * finalised before the library lets the connection go. Transactions and save points are plain SQL
 * sent through executeUpdate, with inTransaction_ following their success. The cipher key belongs
 * right after opening, before anything reads the file. Callbacks from the library come in through
 * static functions that recover their C++ object from a context pointer.
 */
#include "sqdb/sq_database.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/foundation/fatal.h"
#include "platform/foundation/log.h"

namespace sqdb {

namespace {
// The save points of inSavePoint are numbered by one counter for the whole process.
std::atomic<long> savePointCounter{0};

// Doubles each single quote so that the name can stand inside a quoted SQL name: it's becomes
// it''s.
std::string escapeSavePointName(std::string_view name) {
    std::string escaped;
    escaped.reserve(name.size());
    for (char c : name) {
        escaped += c;
        if (c == '\'') escaped += '\'';
    }
    return escaped;
}
}  // namespace

// ---------------------------------------------------------------- class operations

std::shared_ptr<SQDatabase> SQDatabase::databaseWithPath(std::optional<std::string> path) {
    return std::make_shared<SQDatabase>(std::move(path));
}

std::string SQDatabase::SQDBUserVersion() {
    return "2.3";
}

std::int32_t SQDatabase::SQDBVersion() {
    // Worked out once, on first use. "2.3" has fewer than two dots, so it becomes "2.3.0", then
    // "230" without the dots, and read as hexadecimal that is 0x230, or 560.
    static const std::int32_t version = [] {
        std::string text = SQDBUserVersion();
        if (std::count(text.begin(), text.end(), '.') < 2) text += ".0";
        text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
        return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 16));
    }();
    return version;
}

std::string SQDatabase::sqliteLibVersion() {
    return sqlite3_libversion();
}

bool SQDatabase::isSQLiteThreadSafe() {
    return sqlite3_threadsafe() != 0;
}

SQDateFormatter SQDatabase::storeableDateFormat(std::string format) {
    return SQDateFormatter(std::move(format));
}

// ---------------------------------------------------------------- life cycle

SQDatabase::SQDatabase() : SQDatabase(std::nullopt) {}

// Stores the path without touching the file; the connection is made by open or openWithFlags. The
// assertion refuses a library built without its mutexes.
SQDatabase::SQDatabase(std::optional<std::string> path) : databasePath_(std::move(path)) {
    DUDIR_ASSERT(sqlite3_threadsafe(), "sqlite3_threadsafe()");
}

SQDatabase::~SQDatabase() {
    // Besides freeing the handle, this detaches the open result sets, which would otherwise keep a
    // pointer to a destroyed parent.
    close();
}

// The pointer refers to databasePath_'s own buffer or to a literal, so it must not outlive this
// object.
const char* SQDatabase::sqlitePath() const {
    if (!databasePath_) return ":memory:";
    return databasePath_->c_str();
}

std::string SQDatabase::description() const {
    return objectDescription("SQDatabase", this);
}

bool SQDatabase::open() {
    return openHandle(false, 0);
}

bool SQDatabase::openWithFlags(int flags) {
    return openHandle(true, flags);
}

bool SQDatabase::openHandle(bool withFlags, int flags) {
    // Opening twice succeeds and keeps the first connection; the flags of the second call have no
    // effect.
    if (db_) return true;
    sqlite3* handle = nullptr;
    int err = withFlags ? sqlite3_open_v2(sqlitePath(), &handle, flags, nullptr)
                        : sqlite3_open(sqlitePath(), &handle);
    if (err != SQLITE_OK) {
        // The code is a developer's detail; what it means for the person is said by the caller.
        platform::logDebugFormat("error opening!: %d", err);
        // The library hands out a handle even when opening fails; it must still be closed.
        if (handle) sqlite3_close(handle);
        return false;
    }
    db_ = handle;
    // The busy handler belongs to the handle, so each new connection needs it installed again.
    // This must follow the assignment of db_, since the setter stops early while db_ is null.
    if (maxBusyRetryTimeInterval_ > 0.0) setMaxBusyRetryTimeInterval(maxBusyRetryTimeInterval_);
    return true;
}

// Finalises everything known to depend on the connection, then closes it. The order matters:
// sqlite3_close answers SQLITE_BUSY while a statement is still unfinalised. The lists are emptied
// even when no connection is open.
bool SQDatabase::close() {
    clearCachedStatements();
    closeOpenResultSets();
    for (const auto& weak : queryStatements_) {
        // The references are weak, so holders already destroyed are skipped and those a caller
        // still owns are closed under it.
        if (auto statement = weak.lock()) statement->close();
    }
    queryStatements_.clear();
    if (!db_) return true;
    int rc = sqlite3_close(db_);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        // Passing null asks for the first remaining statement each time. Finalising removes it
        // from the connection's list, so the loop ends when none is left.
        while (sqlite3_stmt* pStmt = sqlite3_next_stmt(db_, nullptr)) {
            platform::logLine("Closing leaked statement");
            sqlite3_finalize(pStmt);
        }
        rc = sqlite3_close(db_);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            // Something other than a statement (an unfinished backup, say) still holds the
            // connection: hand it to the library to close as soon as that is done, rather than
            // forgetting an open connection with its file and lock.
            rc = sqlite3_close_v2(db_);
        }
    }
    if (rc != SQLITE_OK) platform::logFormat("error closing!: %d", rc);
    // The handle is given up whatever the result code was, so a later open starts afresh.
    db_ = nullptr;
    return true;
}

bool SQDatabase::goodConnection() {
    if (!db_) return false;
    // Reading the schema makes the library look into the file itself, which an open handle alone
    // does not prove: a wrong cipher key, for instance, shows up at this point. Getting a result
    // set is enough, and no row is fetched.
    auto rs = executeQuery("select name from sqlite_master where type='table'");
    if (rs) {
        rs->close();
        return true;
    }
    return false;
}

bool SQDatabase::databaseExists() {
    if (!db_) {
        platform::logDebugFormat("The SQDatabase %s is not open.", description().c_str());
        return false;
    }
    return true;
}

void SQDatabase::warnInUse() {
    platform::logFormat("The SQDatabase %s is currently in use.", description().c_str());
}

// ---------------------------------------------------------------- cipher key

bool SQDatabase::setKey(std::string_view key) {
    // The key is passed as raw bytes with an explicit length, without a terminating zero.
    platform::Bytes bytes(key.begin(), key.end());
    return setKeyWithData(&bytes);
}

bool SQDatabase::setKeyWithData(const platform::Bytes* key) {
    if (!key) return false;
    if (!databaseExists()) return false;
    // True means that the library accepted the key, not that it fits the file. A wrong key appears
    // at the first read, which goodConnection can provoke.
    int rc = sqlite3_key_v2(db_, "main", key->data(), static_cast<int>(key->size()));
    return rc == SQLITE_OK;
}

bool SQDatabase::rekey(std::string_view key) {
    platform::Bytes bytes(key.begin(), key.end());
    return rekeyWithData(&bytes);
}

bool SQDatabase::rekeyWithData(const platform::Bytes* key) {
    if (!key) return false;
    if (!databaseExists()) return false;
    // Rewrites the database under the new key, so the present key must already have been set and
    // be working.
    int rc = sqlite3_rekey(db_, key->data(), static_cast<int>(key->size()));
    if (rc != SQLITE_OK) {
        platform::logFormat("error on rekey: %d", rc);
        platform::logFormat("%s", lastErrorMessage().c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- busy handling

int SQDatabase::busyHandler(void* context, int count) {
    auto* self = static_cast<SQDatabase*>(context);
    auto now = std::chrono::steady_clock::now();
    // The library counts the calls for one lock wait from 0. The first call starts the clock and
    // retries at once; later ones sleep 50 ms before each retry. With a limit of 2.0 seconds, a
    // call at 1.97 still sleeps and retries, while one at 2.02 returns 0 and the statement fails
    // with SQLITE_BUSY.
    if (count == 0) {
        self->startBusyRetryTime_ = now;
        return 1;
    }
    std::chrono::duration<double> waited = now - self->startBusyRetryTime_;
    if (waited.count() < self->maxBusyRetryTimeInterval_) {
        sqlite3_sleep(50);
        return 1;
    }
    return 0;
}

void SQDatabase::setMaxBusyRetryTimeInterval(double seconds) {
    // The value is kept even while closed, so that the next open can install it. Zero or a
    // negative number removes the handler, and a locked database then fails immediately.
    maxBusyRetryTimeInterval_ = seconds;
    if (!db_) return;
    if (seconds > 0.0) {
        sqlite3_busy_handler(db_, &SQDatabase::busyHandler, this);
    } else {
        sqlite3_busy_handler(db_, nullptr, nullptr);
    }
}

int SQDatabase::busyRetryTimeout() {
    platform::logFormat("%s:%d", "-[SQDatabase busyRetryTimeout]", 267);
    platform::logLine("SQDB: busyRetryTimeout no longer works, please use maxBusyRetryTimeInterval");
    return -1;
}

void SQDatabase::setBusyRetryTimeout(int) {
    platform::logFormat("%s:%d", "-[SQDatabase setBusyRetryTimeout:]", 273);
    platform::logLine("SQDB: setBusyRetryTimeout does nothing, please use setMaxBusyRetryTimeInterval:");
}

// ---------------------------------------------------------------- errors and counters

std::string SQDatabase::lastErrorMessage() const {
    if (!db_) return "The database is not open";
    const char* msg = sqlite3_errmsg(db_);
    return msg ? msg : "";
}

int SQDatabase::lastErrorCode() const {
    // A closed database reports SQLITE_MISUSE, so hadError is true for it.
    return db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE;
}

bool SQDatabase::hadError() const {
    int code = lastErrorCode();
    // SQLITE_ROW (100) and SQLITE_DONE (101) are normal step results, so the upper bound leaves
    // them out. SQLITE_BUSY (5) counts as an error.
    return code > SQLITE_OK && code < SQLITE_ROW;
}

platform::Error SQDatabase::errorWithMessage(std::string message) const {
    return platform::Error("SQDatabase", lastErrorCode(), std::move(message));
}

platform::Error SQDatabase::lastError() const {
    return errorWithMessage(lastErrorMessage());
}

std::int64_t SQDatabase::lastInsertRowId() {
    // While a statement is running the answer is 0 with a log line. Zero is also what the library
    // gives when nothing has been inserted on this connection, so it can't be read as a row id.
    if (isExecutingStatement_) {
        warnInUse();
        return 0;
    }
    if (!db_) return 0;  // the library would read through a null handle
    isExecutingStatement_ = true;
    std::int64_t ret = sqlite3_last_insert_rowid(db_);
    isExecutingStatement_ = false;
    return ret;
}

int SQDatabase::changes() {
    if (isExecutingStatement_) {
        warnInUse();
        return 0;
    }
    if (!db_) return 0;
    isExecutingStatement_ = true;
    int ret = sqlite3_changes(db_);
    isExecutingStatement_ = false;
    return ret;
}

// ---------------------------------------------------------------- open result sets

void SQDatabase::closeOpenResultSets() {
    // The loop works on a copy because entries leave openResultSets_ as it goes, which would
    // invalidate an iterator over the set itself.
    std::vector<SQResultSet*> snapshot(openResultSets_.begin(), openResultSets_.end());
    for (SQResultSet* rs : snapshot) {
        // The parent is cleared before closing, so the result set is left with no way back to this
        // database.
        rs->setParentDB(nullptr);
        rs->close();
        openResultSets_.erase(rs);
    }
}

void SQDatabase::rememberQueryStatement(const std::shared_ptr<SQStatement>& statement) {
    // Drops expired references only when the list reaches the threshold, which keeps the cost per
    // query low. If 50 of 64 are still alive, the next pruning waits until 100; if 10 are, it
    // waits until 64.
    if (queryStatements_.size() >= pruneQueryStatementsAt_) {
        std::erase_if(queryStatements_, [](const std::weak_ptr<SQStatement>& w) { return w.expired(); });
        pruneQueryStatementsAt_ = std::max<std::size_t>(64, 2 * queryStatements_.size());
    }
    queryStatements_.push_back(statement);
}

void SQDatabase::resultSetDidClose(SQResultSet* resultSet) {
    openResultSets_.erase(resultSet);
}

// ---------------------------------------------------------------- statement cache

void SQDatabase::setShouldCacheStatements(bool value) {
    shouldCacheStatements_ = value;
    if (value && !cachedStatements_) cachedStatements_.emplace();
    // Switching off finalises the cached statements before the map goes. Switching on again while
    // already on keeps the existing entries.
    if (!value) {
        clearCachedStatements();
        cachedStatements_.reset();
    }
}

std::shared_ptr<SQStatement> SQDatabase::cachedStatementForQuery(const std::string& query) {
    if (!cachedStatements_) return nullptr;
    auto it = cachedStatements_->find(query);
    if (it == cachedStatements_->end()) return nullptr;
    // One query text may have several holders, because a statement still being stepped can't serve
    // a second result set. Null tells the caller that no idle one exists. The lookup needs exactly
    // the same text, spaces included.
    for (const auto& statement : it->second) {
        if (!statement->inUse()) return statement;
    }
    return nullptr;
}

void SQDatabase::setCachedStatement(const std::shared_ptr<SQStatement>& statement, const std::string& query) {
    if (!cachedStatements_) cachedStatements_.emplace();
    statement->setQuery(query);
    auto& holders = (*cachedStatements_)[query];
    // Storing a holder again under the same query is harmless: it is added only if it is not there
    // yet.
    if (std::find(holders.begin(), holders.end(), statement) == holders.end()) holders.push_back(statement);
}

void SQDatabase::clearCachedStatements() {
    if (!cachedStatements_) return;
    for (auto& [query, holders] : *cachedStatements_) {
        // Closing is explicit because a holder is shared: dropping the map's reference alone would
        // leave the statement alive wherever else it is held.
        for (auto& statement : holders) statement->close();
    }
    cachedStatements_->clear();
}

std::size_t SQDatabase::cachedStatementCount(const std::string& query) const {
    if (!cachedStatements_) return 0;
    auto it = cachedStatements_->find(query);
    return it == cachedStatements_->end() ? 0 : it->second.size();
}

// ---------------------------------------------------------------- transactions and save points

bool SQDatabase::beginTransaction() {
    // Exclusive takes the lock right here, so contention shows up now and not at a later write.
    bool b = executeUpdate("begin exclusive transaction");
    if (b) inTransaction_ = true;
    return b;
}

bool SQDatabase::beginDeferredTransaction() {
    // Deferred takes no lock until the first read or write, so a busy error can still come from a
    // statement inside the transaction.
    bool b = executeUpdate("begin deferred transaction");
    if (b) inTransaction_ = true;
    return b;
}

bool SQDatabase::commit() {
    bool b = executeUpdate("commit transaction");
    // A failed commit leaves the flag set, since the transaction may still be open and can be
    // retried or rolled back.
    if (b) inTransaction_ = false;
    return b;
}

bool SQDatabase::rollbackOpenTransaction() {
    // The engine is asked instead of inTransaction_, because a transaction begun with plain SQL
    // never sets that flag. Autocommit being on means that none is open.
    if (!db_ || sqlite3_get_autocommit(db_)) return false;
    if (!rollback()) {
        // The statement form failed (a statement still running): the engine's own rollback.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // The failed rollback() left the flag as it was, so it is cleared by hand here.
        inTransaction_ = false;
    }
    return true;
}

bool SQDatabase::rollback() {
    bool b = executeUpdate("rollback transaction");
    if (b) inTransaction_ = false;
    return b;
}

bool SQDatabase::runSavePointStatement(const char* format, std::string_view name, platform::Error* error) {
    std::string escaped = escapeSavePointName(name);
    // The two characters of %s are replaced by the name, so this size is always enough. For
    // "savepoint '%s';" (15 characters) and the name a, the buffer has 17 bytes and the text with
    // its terminator needs 15.
    std::vector<char> sql(std::strlen(format) + escaped.size() + 1);
    std::snprintf(sql.data(), sql.size(), format, escaped.c_str());
    bool ok = executeUpdate(std::string_view(sql.data()));
    // The error is fetched at once, because the next call on the connection would overwrite it.
    if (!ok && error) *error = lastError();
    return ok;
}

bool SQDatabase::startSavePointWithName(std::string_view name, platform::Error* error) {
    return runSavePointStatement("savepoint '%s';", name, error);
}

bool SQDatabase::releaseSavePointWithName(std::string_view name, platform::Error* error) {
    return runSavePointStatement("release savepoint '%s';", name, error);
}

// Undoes the work since the save point but leaves the save point itself open; it still has to be
// released.
bool SQDatabase::rollbackToSavePointWithName(std::string_view name, platform::Error* error) {
    return runSavePointStatement("rollback transaction to savepoint '%s';", name, error);
}

std::optional<platform::Error> SQDatabase::inSavePoint(const SavePointBlock& block) {
    char name[48];
    // fetch_add returns the old value, so the first name is dbSavePoint0. Distinct numbers keep
    // nested save points apart, as SQLite resolves a repeated name to the most recent one.
    std::snprintf(name, sizeof name, "dbSavePoint%ld", savePointCounter.fetch_add(1));
    return inSavePointNamed(name, block);
}

std::optional<platform::Error> SQDatabase::inSavePointNamed(const std::string& name,
                                                            const SavePointBlock& block) {
    platform::Error err;
    // If the save point can't be started, the block does not run and the error is returned.
    if (!startSavePointWithName(name, &err)) return err;
    // The block receives this by reference and sets it to true to have its work undone without
    // throwing.
    bool shouldRollback = false;
    try {
        if (block) block(shouldRollback);
    } catch (...) {
        // What the block did is undone and the save point ends, then the caller hears of it.
        rollbackToSavePointWithName(name, &err);
        releaseSavePointWithName(name, &err);
        throw;
    }
    std::optional<platform::Error> result;
    if (shouldRollback && !rollbackToSavePointWithName(name, &err)) result = err;
    // The release follows a rollback as well, or the save point would stay on the connection's
    // stack. When both steps fail, the error of the release is the one returned. No value means
    // success, including a rollback the block asked for.
    if (!releaseSavePointWithName(name, &err)) result = err;
    return result;
}

// ---------------------------------------------------------------- functions, batches, dates

void SQDatabase::functionTrampoline(sqlite3_context* context, int argc, sqlite3_value** argv) {
    // The user data is the address of the block stored in openFunctions_. Exceptions are turned
    // into SQL errors here because they must not unwind through the library's C frames.
    auto* block = static_cast<FunctionBlock*>(sqlite3_user_data(context));
    try {
        (*block)(context, argc, argv);
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    } catch (...) {
        sqlite3_result_error(context, "the SQL function failed", -1);
    }
}

void SQDatabase::makeFunctionNamed(const std::string& name, int maximumArguments, FunctionBlock block) {
    // The block is stored first because its final address is what gets registered.
    openFunctions_.push_back(std::move(block));
    if (!databaseExists()) return;
    // Despite its name, maximumArguments is taken by the library as the exact argument count, with
    // -1 accepting any number. The same name can therefore be registered with several counts.
    sqlite3_create_function(db_, name.c_str(), maximumArguments, SQLITE_UTF8, &openFunctions_.back(),
                            &SQDatabase::functionTrampoline, nullptr, nullptr);
}

namespace {
int batchRowCallback(void* context, int columns, char** values, char** names) {
    auto* block = static_cast<const SQDatabase::BatchResultBlock*>(context);
    platform::ValueMap row;
    for (int i = 0; i < columns; ++i) {
        // Values arrive as text whatever the column type, and SQL NULL becomes an empty Value. If
        // two columns share a name, the later one replaces the earlier.
        row[names[i]] = values[i] ? platform::Value(values[i]) : platform::Value();
    }
    try {
        // A non-zero result makes sqlite3_exec stop with SQLITE_ABORT, so executeStatements then
        // returns false.
        return (*block)(row);
    } catch (...) {
        return 1;  // never let an exception cross the library
    }
}
}  // namespace

bool SQDatabase::executeStatements(std::string_view sql) {
    return executeStatements(sql, BatchResultBlock{});
}

bool SQDatabase::executeStatements(std::string_view sql, const BatchResultBlock& block) {
    if (!databaseExists()) return false;
    // The copy supplies the terminating zero that the library needs and a string_view doesn't
    // promise.
    std::string text(sql);
    char* errmsg = nullptr;
    // Runs the statements in turn and stops at the first failure. Those already finished keep
    // their effect unless a surrounding transaction is rolled back.
    int rc = sqlite3_exec(db_, text.c_str(), block ? &batchRowCallback : nullptr,
                          block ? const_cast<BatchResultBlock*>(&block) : nullptr, &errmsg);
    if (errmsg) {
        if (logsErrors()) platform::logFormat("Error inserting batch: %s", errmsg);
        // The library allocated the message, so it is freed whether or not it was logged.
        sqlite3_free(errmsg);
    }
    return rc == SQLITE_OK;
}

std::optional<platform::Date> SQDatabase::dateFromString(std::string_view text) const {
    // Without a formatter there is no text form for dates, and both conversions answer with no
    // value.
    if (!dateFormat_) return std::nullopt;
    return dateFormat_->dateFromString(text);
}

std::optional<std::string> SQDatabase::stringFromDate(platform::Date date) const {
    if (!dateFormat_) return std::nullopt;
    return dateFormat_->stringFromDate(date);
}

}  // namespace sqdb
