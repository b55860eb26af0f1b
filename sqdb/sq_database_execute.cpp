// Running single statements: compiling, binding arguments, stepping updates and making result sets.
#include <cctype>
#include <cstdio>

#include "platform/foundation/fatal.h"
#include "platform/foundation/log.h"
#include "sqdb/sq_database.h"

namespace sqdb {

namespace {

// How a bound value reads in the trace ("obj: %@").
std::string traceText(const platform::Value& v) {
    // Dates and other types without a case here fall to the debug description. Blobs do not reach
    // this from bindArguments, which logs their byte count instead.
    switch (v.type()) {
        case platform::Value::Type::Null:
            return "<null>";
        case platform::Value::Type::Text:
            return v.text();
        case platform::Value::Type::Bool:
        case platform::Value::Type::Integer:
        case platform::Value::Type::Real:
            return v.asString();
        default:
            return v.debugDescription();
    }
}

// Tells whether anything but spaces and semicolons follows the first statement. After "select 1;
// ;" the rest is blank; after "select 1; select 2" it is not. A null tail counts as blank.
bool blankTail(const char* tail) {
    if (!tail) return true;
    for (; *tail; ++tail) {
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
    }
    return true;
}

// Stands in for a missing path, since %s must not be given a null pointer. The result points into
// the given optional, so it is valid only as long as that string is alive and unchanged.
const char* pathText(const std::optional<std::string>& path) {
    return path ? path->c_str() : "(null)";
}

}  // namespace

// Binds one value to the parameter at idx, which SQLite counts from 1. The type of the value, not
// that of the column, decides which bind call is used.
void SQDatabase::bindObject(const platform::Value& obj, int idx, sqlite3_stmt* pStmt) {
    using T = platform::Value::Type;
    // Texts and blobs are copied by the library (SQLITE_TRANSIENT): the caller's value may be a
    // temporary that is gone before the statement runs.
    switch (obj.type()) {
        case T::Null:
            sqlite3_bind_null(pStmt, idx);
            return;
        case T::Blob: {
            const platform::Bytes& bytes = obj.bytes();
            // Empty data keeps a non-null address so that it is stored as an empty blob, not NULL.
            static const char empty[1] = "";
            const void* data = bytes.empty() ? static_cast<const void*>(empty) : bytes.data();
            sqlite3_bind_blob(pStmt, idx, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            return;
        }
        // A date is stored as text if a date format is set, and otherwise as a floating-point
        // count of seconds since 1970. Changing the format therefore changes how later dates are
        // stored and compared, while existing rows keep their form.
        case T::Date:
            if (dateFormat_) {
                std::string text = dateFormat_->stringFromDate(obj.asDate());
                sqlite3_bind_text(pStmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_double(pStmt, idx, obj.asDate().secondsSince1970);
            }
            return;
        case T::Bool:
            sqlite3_bind_int(pStmt, idx, obj.asBool() ? 1 : 0);
            return;
        case T::Integer:
            sqlite3_bind_int64(pStmt, idx, obj.asInteger());
            return;
        case T::Real:
            sqlite3_bind_double(pStmt, idx, obj.asDouble());
            return;
        case T::Text: {
            // The whole text, embedded NULs included.
            const std::string& text = obj.text();
            sqlite3_bind_text(pStmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            return;
        }
        // Types without a form of their own are stored as their debug description, so the column
        // receives readable text rather than the original value.
        default: {
            std::string text = obj.debugDescription();
            sqlite3_bind_text(pStmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            return;
        }
    }
}

// Fills the parameters from one source: a dictionary, if given, excludes the other two; otherwise
// the array is used up first and the list continues after it. With two parameters, an array of one
// value and a list of one value, bound ends at 2 and the result is true. The count goes out
// through bound even on failure, because executeUpdate reports it.
bool SQDatabase::bindArguments(sqlite3_stmt* pStmt, const platform::ValueArray* arrayArgs,
                               const platform::ValueMap* dictionaryArgs, const platform::ValueArray* listArgs,
                               int& bound) {
    int queryCount = sqlite3_bind_parameter_count(pStmt);
    bound = 0;
    if (dictionaryArgs) {
        for (const auto& [key, value] : *dictionaryArgs) {
            // Keys are given without the colon: "id" fits :id but not @id or $id. A name used
            // several times in the SQL is a single parameter to SQLite, so it is bound and counted
            // once.
            std::string parameterName = ":" + key;
            int namedIdx = sqlite3_bind_parameter_index(pStmt, parameterName.c_str());
            if (namedIdx > 0) {
                bindObject(value, namedIdx, pStmt);
                ++bound;
            } else {
                // A key the statement does not know is logged and not counted. It does not fail
                // the call by itself; only a parameter left without a value does.
                platform::logFormat("Could not find index for %s", key.c_str());
            }
        }
    } else {
        std::size_t arrayNext = 0;
        std::size_t listNext = 0;
        // Stops at the number of parameters, so surplus positional values are left unread. If the
        // values run out first, the break leaves bound too small: one value for two parameters
        // gives 1 against 2, and the result is false.
        while (bound < queryCount) {
            const platform::Value* obj = nullptr;
            if (arrayArgs && arrayNext < arrayArgs->size()) {
                obj = &(*arrayArgs)[arrayNext++];
            } else if (listArgs && listNext < listArgs->size()) {
                obj = &(*listArgs)[listNext++];
            } else {
                break;
            }
            if (traceExecution()) {
                if (obj->isBlob()) {
                    platform::logFormat("data: %ld bytes", static_cast<long>(obj->bytes().size()));
                } else {
                    platform::logFormat("obj: %s", traceText(*obj).c_str());
                }
            }
            // Raised before the bind, because the first parameter has index 1 and not 0.
            ++bound;
            bindObject(*obj, bound, pStmt);
        }
    }
    return bound == queryCount;
}

// SQLite compiles just the first statement of a text and points tail at the rest. This only logs;
// the first statement still runs, and the log switch silences the warning.
void SQDatabase::warnAboutUnusedTail(const char* tail, std::string_view sql) {
    if (blankTail(tail) || !logsErrors()) return;
    platform::logFormat(
        "Warning: only the first statement was run; use executeStatements for several statements (%.*s)",
        static_cast<int>(sql.size()), sql.data());
}

// Takes the statement from the cache or compiles it, binds the arguments and wraps it in a result
// set. No row is fetched here: the statement first runs when the caller steps the set, so errors
// of running it show up there and not as a null return. Null means a closed database, a call
// already under way, SQL that does not compile or a wrong argument count.
std::unique_ptr<SQResultSet> SQDatabase::executeQueryWithArgumentsInArrayOrDictionaryOrVAList(
    std::string_view sqlView, const platform::ValueArray* arrayArgs, const platform::ValueMap* dictionaryArgs,
    const platform::ValueArray* listArgs) {
    if (!databaseExists()) return nullptr;
    if (isExecutingStatement_) {
        warnInUse();
        return nullptr;
    }
    // Marks the connection as busy until the set is built. Each return below has to clear the flag
    // first; one that forgot it would make later queries and updates on this connection be turned
    // away as in use.
    isExecutingStatement_ = true;
    const std::string sql(sqlView);
    if (traceExecution()) platform::logFormat("%s executeQuery: %s", description().c_str(), sql.c_str());

    std::shared_ptr<SQStatement> statement;
    sqlite3_stmt* pStmt = nullptr;
    if (shouldCacheStatements_) {
        statement = cachedStatementForQuery(sql);
        if (statement) {
            pStmt = statement->statement();
            // A cached statement may still stand in the middle of its last run, and SQLite refuses
            // new bindings until it is rewound.
            statement->reset();
        }
    }
    if (!pStmt) {
        const char* tail = nullptr;
        // The length counts the terminating NUL as well, which lets SQLite read the text in place
        // instead of copying it first.
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()) + 1, &pStmt, &tail);
        if (rc != SQLITE_OK) {
            if (logsErrors()) {
                platform::logFormat("DB Error: %d \"%s\"", lastErrorCode(), lastErrorMessage().c_str());
                // The error is said; the statement and the file are a developer's details.
                platform::logDebugFormat("DB Query: %s", sql.c_str());
                platform::logDebugFormat("DB Path: %s", pathText(databasePath_));
            }
            // Comes after the logging, so that the failed query is on record before the process is
            // ended.
            if (crashOnErrors()) {
                platform::fatal("executeQuery", "DB Error: %d \"%s\"", lastErrorCode(),
                                lastErrorMessage().c_str());
            }
            sqlite3_finalize(pStmt);
            isExecutingStatement_ = false;
            return nullptr;
        }
        warnAboutUnusedTail(tail, sql);
    }

    int bound = 0;
    if (!bindArguments(pStmt, arrayArgs, dictionaryArgs, listArgs, bound)) {
        platform::logLine("Error: the bind count is not correct for the # of variables (executeQuery)");
        // A cached statement is only rewound, so that the cache never holds a destroyed statement.
        if (statement) {
            sqlite3_reset(pStmt);
        } else {
            sqlite3_finalize(pStmt);
        }
        isExecutingStatement_ = false;
        return nullptr;
    }

    // Only a statement compiled in this call needs wrapping; one from the cache already has its
    // SQStatement. The empty text is kept out of the cache, since SQLite compiles it to a null
    // statement without reporting an error.
    if (!statement) {
        statement = std::make_shared<SQStatement>(pStmt);
        rememberQueryStatement(statement);
        if (shouldCacheStatements_ && !sql.empty()) setCachedStatement(statement, sql);
    }
    auto rs = SQResultSet::resultSetWithStatement(statement, this);
    rs->setQuery(sql);
    // Registers the bare address of the set, while ownership goes to the caller with the returned
    // pointer. The entry alone therefore does not keep the set alive.
    openResultSets_.insert(rs.get());
    statement->incrementUseCount();
    isExecutingStatement_ = false;
    return rs;
}

// Shares the compile, cache and bind steps with the query path, but runs the statement itself with
// a single step and hands out no set. True requires that the step ran to completion. A statement
// that yields a row, such as "select 1", gives SQLITE_ROW and counts as failed.
bool SQDatabase::executeUpdateWithErrorAndArgumentsInArrayOrDictionaryOrVAList(
    std::string_view sqlView, platform::Error* error, const platform::ValueArray* arrayArgs,
    const platform::ValueMap* dictionaryArgs, const platform::ValueArray* listArgs) {
    if (!databaseExists()) {
        platform::setError(error, errorWithMessage("The database is not open"));
        return false;
    }
    if (isExecutingStatement_) {
        warnInUse();
        platform::setError(error, errorWithMessage("The database is in use"));
        return false;
    }
    isExecutingStatement_ = true;
    const std::string sql(sqlView);
    if (traceExecution()) platform::logFormat("%s executeUpdate: %s", description().c_str(), sql.c_str());

    std::shared_ptr<SQStatement> cached;
    sqlite3_stmt* pStmt = nullptr;
    if (shouldCacheStatements_) {
        cached = cachedStatementForQuery(sql);
        if (cached) {
            pStmt = cached->statement();
            cached->reset();
        }
    }
    if (!pStmt) {
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()) + 1, &pStmt, &tail);
        if (rc != SQLITE_OK) {
            if (logsErrors()) {
                platform::logFormat("DB Error: %d \"%s\"", lastErrorCode(), lastErrorMessage().c_str());
                platform::logDebugFormat("DB Query: %s", sql.c_str());
                platform::logDebugFormat("DB Path: %s", pathText(databasePath_));
            }
            if (crashOnErrors()) {
                platform::fatal("executeUpdate", "DB Error: %d \"%s\"", lastErrorCode(),
                                lastErrorMessage().c_str());
            }
            // The failed compile left pStmt null, so this call does nothing and the message read
            // on the next line still describes the compile error.
            sqlite3_finalize(pStmt);
            platform::setError(error, errorWithMessage(sqlite3_errmsg(db_)));
            isExecutingStatement_ = false;
            return false;
        }
        warnAboutUnusedTail(tail, sql);
    }

    int bound = 0;
    if (!bindArguments(pStmt, arrayArgs, dictionaryArgs, listArgs, bound)) {
        platform::logFormat(
            "Error: the bind count (%d) is not correct for the # of variables in the query (%d) (%s) "
            "(executeUpdate)",
            bound, sqlite3_bind_parameter_count(pStmt), sql.c_str());
        // As in the query path, the cache keeps ownership of its statement, which is merely
        // rewound; one compiled here has no other owner yet and must be destroyed.
        if (cached) {
            sqlite3_reset(pStmt);
        } else {
            sqlite3_finalize(pStmt);
        }
        platform::setError(error, errorWithMessage("The bind count is not correct for the # of variables"));
        isExecutingStatement_ = false;
        return false;
    }

    int rc = sqlite3_step(pStmt);
    if (rc != SQLITE_DONE) {
        // Copied at once, because the buffer behind sqlite3_errmsg belongs to the connection and
        // later SQLite calls may overwrite it.
        std::string message = sqlite3_errmsg(db_);
        if (logsErrors()) {
            if (rc == SQLITE_ERROR) {
                platform::logFormat("Error calling sqlite3_step (%d: %s) SQLITE_ERROR", rc, message.c_str());
            } else if (rc == SQLITE_MISUSE) {
                platform::logFormat("Error calling sqlite3_step (%d: %s) SQLITE_MISUSE", rc, message.c_str());
            } else {
                platform::logFormat("Unknown error calling sqlite3_step (%d: %s) eu", rc, message.c_str());
            }
            platform::logDebugFormat("DB Query: %s", sql.c_str());
        }
        // A failed update says why through the error out-parameter too.
        if (error) {
            *error = platform::Error("SQDatabase", rc == SQLITE_ROW ? SQLITE_ROW : sqlite3_errcode(db_),
                                     rc == SQLITE_ROW ? "The statement returned rows" : message);
        }
    }

    std::shared_ptr<SQStatement> holder = cached;
    // With caching on, a newly compiled statement is stored even if its step failed, as the
    // compiled form can be run again with other arguments.
    if (shouldCacheStatements_ && !cached) {
        holder = std::make_shared<SQStatement>(pStmt);
        setCachedStatement(holder, sql);
    }
    int closeErrorCode;
    // A statement with a holder outlives this call and is only reset, which also ends its run and
    // lets go of its locks. Without a holder it is destroyed here.
    if (holder) {
        holder->incrementUseCount();
        closeErrorCode = sqlite3_reset(pStmt);
    } else {
        closeErrorCode = sqlite3_finalize(pStmt);
    }
    // After a failed step, reset and finalize return that same error again, so one failure can be
    // logged twice. This code is only logged; the return value depends on the step alone.
    if (closeErrorCode != SQLITE_OK && logsErrors()) {
        platform::logFormat("Unknown error finalizing or resetting statement (%d: %s)", closeErrorCode,
                            sqlite3_errmsg(db_));
        platform::logDebugFormat("DB Query: %s", sql.c_str());
    }
    isExecutingStatement_ = false;
    return rc == SQLITE_DONE || rc == SQLITE_OK;
}

// The list goes in as the last source with no array before it, so its first value binds to the
// first parameter.
std::unique_ptr<SQResultSet> SQDatabase::executeQueryWithVAList(std::string_view sql,
                                                                const platform::ValueArray& list) {
    return executeQueryWithArgumentsInArrayOrDictionaryOrVAList(sql, nullptr, nullptr, &list);
}

bool SQDatabase::executeUpdateWithVAList(std::string_view sql, const platform::ValueArray& list,
                                         platform::Error* error) {
    return executeUpdateWithErrorAndArgumentsInArrayOrDictionaryOrVAList(sql, error, nullptr, nullptr, &list);
}

// Unused arguments only cause a warning: with three arguments and two used, the result is still
// true. Failure comes solely from extractFormatSQL, which can describe it through problem.
bool SQDatabase::extractSQL(std::string_view format, std::span<const SQFormatArgument> args, std::string& sql,
                            platform::ValueArray& arguments, std::string* problem) {
    std::size_t used = 0;
    bool ok = extractFormatSQL(format, args, sql, arguments, problem, &used);
    if (ok && used < args.size()) {
        platform::logFormat("Warning: the format uses %zu of its %zu arguments: %.*s", used, args.size(),
                            static_cast<int>(format.size()), format.data());
    }
    return ok;
}

// Turns the format into SQL plus an array of values, then takes the ordinary array path, so the
// count check and statement cache apply here too. A format that does not suit its arguments gives
// null before the database is touched.
std::unique_ptr<SQResultSet> SQDatabase::executeQueryWithFormatArguments(
    std::string_view format, std::span<const SQFormatArgument> args) {
    std::string sql;
    platform::ValueArray arguments;
    std::string problem;
    if (!extractSQL(format, args, sql, arguments, &problem)) {
        platform::logFormat("Error: the arguments do not suit the format (%s): %.*s", problem.c_str(),
                            static_cast<int>(format.size()), format.data());
        return nullptr;
    }
    return executeQueryWithArgumentsInArray(sql, arguments);
}

// The update twin of the query version. It has no error parameter, so a mismatch is told only by
// false and the log line.
bool SQDatabase::executeUpdateWithFormatArguments(std::string_view format,
                                                  std::span<const SQFormatArgument> args) {
    std::string sql;
    platform::ValueArray arguments;
    std::string problem;
    if (!extractSQL(format, args, sql, arguments, &problem)) {
        platform::logFormat("Error: the arguments do not suit the format (%s): %.*s", problem.c_str(),
                            static_cast<int>(format.size()), format.data());
        return false;
    }
    return executeUpdateWithArgumentsInArray(sql, arguments);
}

}  // namespace sqdb
