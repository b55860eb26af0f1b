#pragma once
// SQDatabase: one connection to an SQLCipher database. It owns the connection handle and what lives
// as long as the connection: open and close, the cipher key, busy handling, error reporting and the
// logging switches, the statement cache, the open result sets, transactions and save points, SQL
// functions, batch execution and the date rules. It also runs single statements with arguments and
// answers the single-value and schema helpers.
//
// A connection serves one thread at a time and takes no lock; use SQDatabaseQueue or SQDatabasePool
// from several threads. Failures are reported by results (none or false) and by log lines.
//
// Statement forms (each a thin layer over one of the two cores):
//   executeQuery(sql, a, b, ...)                      arguments given in the call
//   executeQueryWithArgumentsInArray(sql, array)      a ValueArray
//   executeQueryWithParameterDictionary(sql, map)     named parameters ":key"
//   executeQueryWithVAList(sql, list)                 an argument list built by the caller
//   executeQueryWithFormat("... %d %@ %s", ...)       printf-like (see sq_format.h)
// and the same for executeUpdate. The forms that take arguments in the call refuse a ValueArray or
// ValueMap at compile time: an argument array is never bound as one argument.
#include <sqlcipher/sqlite3.h>

#ifndef SQLITE_HAS_CODEC
#error "sqdb needs SQLITE_HAS_CODEC (set by the sqdb target)"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "sqdb/sq_date_formatter.h"
#include "sqdb/sq_format.h"
#include "sqdb/sq_result_set.h"
#include "sqdb/sq_statement.h"

namespace sqdb {

// A value that the argument-list forms bind: numbers, texts, bytes, dates, null and Value itself.
// Argument arrays and dictionaries are not arguments: pass them to the ...WithArgumentsInArray /
// ...WithParameterDictionary forms.
template <class T>
concept SQBindableArgument =
    std::is_constructible_v<platform::Value, T> &&
    !std::is_same_v<std::remove_cvref_t<T>, platform::ValueArray> &&
    !std::is_same_v<std::remove_cvref_t<T>, platform::ValueMap> &&
    !std::is_same_v<std::remove_cvref_t<T>, std::initializer_list<platform::Value>> &&
    (!std::is_pointer_v<std::decay_t<T>> ||
     std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>, char>);

class SQDatabase {
  public:
    static constexpr int kDefaultOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;  // 6

    // An SQL function body: (call context, argument count, argument values).
    using FunctionBlock = std::function<void(sqlite3_context*, int, sqlite3_value**)>;
    // A batch row callback; a non-zero result stops the batch.
    using BatchResultBlock = std::function<int(const platform::ValueMap& row)>;
    using SavePointBlock = std::function<void(bool& rollback)>;

    // ---- class operations ----
    static std::shared_ptr<SQDatabase> databaseWithPath(std::optional<std::string> path);
    static std::string SQDBUserVersion();  // "2.3"
    static std::int32_t SQDBVersion();     // 0x230
    static std::string sqliteLibVersion();
    static bool isSQLiteThreadSafe();
    static SQDateFormatter storeableDateFormat(std::string format);

    // ---- life cycle ----
    // No path: an in-memory database. The empty text: a temporary on-disk database.
    SQDatabase();
    explicit SQDatabase(std::optional<std::string> path);
    ~SQDatabase();
    SQDatabase(const SQDatabase&) = delete;
    SQDatabase& operator=(const SQDatabase&) = delete;

    const std::optional<std::string>& databasePath() const { return databasePath_; }
    sqlite3* sqliteHandle() const { return db_; }
    const char* sqlitePath() const;
    std::string description() const;  // "<SQDatabase: 0x...>"

    bool open();
    bool openWithFlags(int flags);
    bool close();  // always true; the handle is gone afterwards
    bool goodConnection();
    bool databaseExists();
    void warnInUse();

    // ---- cipher key ----
    bool setKey(std::string_view key);
    bool setKeyWithData(const platform::Bytes* key);
    bool rekey(std::string_view key);
    bool rekeyWithData(const platform::Bytes* key);

    // ---- busy handling ----
    void setMaxBusyRetryTimeInterval(double seconds);
    double maxBusyRetryTimeInterval() const { return maxBusyRetryTimeInterval_; }
    int busyRetryTimeout();                 // obsolete: logs and returns -1
    void setBusyRetryTimeout(int timeout);  // obsolete: logs only

    // ---- errors and counters ----
    std::string lastErrorMessage() const;
    int lastErrorCode() const;
    bool hadError() const;
    platform::Error errorWithMessage(std::string message) const;
    platform::Error lastError() const;
    std::int64_t lastInsertRowId();
    int changes();

    // ---- switches ----
    bool logsErrors() const { return logsErrors_.load(); }
    void setLogsErrors(bool on) { logsErrors_.store(on); }
    bool crashOnErrors() const { return crashOnErrors_.load(); }
    void setCrashOnErrors(bool on) { crashOnErrors_.store(on); }
    bool traceExecution() const { return traceExecution_.load(); }
    void setTraceExecution(bool on) { traceExecution_.store(on); }
    bool checkedOut() const { return checkedOut_.load(); }
    void setCheckedOut(bool on) { checkedOut_.store(on); }
    bool isExecutingStatement() const { return isExecutingStatement_; }

    // ---- open result sets ----
    bool hasOpenResultSets() const { return !openResultSets_.empty(); }
    void closeOpenResultSets();
    void resultSetDidClose(SQResultSet* resultSet);

    // ---- statement cache ----
    bool shouldCacheStatements() const { return shouldCacheStatements_; }
    void setShouldCacheStatements(bool value);
    std::shared_ptr<SQStatement> cachedStatementForQuery(const std::string& query);
    void setCachedStatement(const std::shared_ptr<SQStatement>& statement, const std::string& query);
    void clearCachedStatements();
    // The number of holders cached under `query` (0 when caching is off).
    std::size_t cachedStatementCount(const std::string& query) const;

    // ---- transactions and save points ----
    bool beginTransaction();
    bool beginDeferredTransaction();
    bool commit();
    bool rollback();
    bool inTransaction() const { return inTransaction_; }
    // After a block threw: rolls back whatever transaction the connection still has open (one the
    // block began itself included), so the connection goes back clean. True when one was open.
    bool rollbackOpenTransaction();
    bool startSavePointWithName(std::string_view name, platform::Error* error = nullptr);
    bool releaseSavePointWithName(std::string_view name, platform::Error* error = nullptr);
    bool rollbackToSavePointWithName(std::string_view name, platform::Error* error = nullptr);
    // Runs the block inside a save point named "dbSavePoint<n>" (n from a process-wide counter).
    std::optional<platform::Error> inSavePoint(const SavePointBlock& block);
    // The same with a save point name chosen by the caller (the pool and the queue use it).
    std::optional<platform::Error> inSavePointNamed(const std::string& name, const SavePointBlock& block);

    // ---- functions, batches, dates ----
    void makeFunctionNamed(const std::string& name, int maximumArguments, FunctionBlock block);
    bool executeStatements(std::string_view sql);
    bool executeStatements(std::string_view sql, const BatchResultBlock& block);
    bool hasDateFormatter() const { return dateFormat_.has_value(); }
    void setDateFormat(std::optional<SQDateFormatter> format) { dateFormat_ = std::move(format); }
    std::optional<platform::Date> dateFromString(std::string_view text) const;
    std::optional<std::string> stringFromDate(platform::Date date) const;

    // ---- statement execution: the two cores ----
    std::unique_ptr<SQResultSet> executeQueryWithArgumentsInArrayOrDictionaryOrVAList(
        std::string_view sql, const platform::ValueArray* arrayArgs, const platform::ValueMap* dictionaryArgs,
        const platform::ValueArray* listArgs);
    bool executeUpdateWithErrorAndArgumentsInArrayOrDictionaryOrVAList(
        std::string_view sql, platform::Error* error, const platform::ValueArray* arrayArgs,
        const platform::ValueMap* dictionaryArgs, const platform::ValueArray* listArgs);

    // ---- queries ----
    std::unique_ptr<SQResultSet> executeQuery(std::string_view sql) {
        return executeQueryWithArgumentsInArrayOrDictionaryOrVAList(sql, nullptr, nullptr, nullptr);
    }
    template <SQBindableArgument... Args>
    std::unique_ptr<SQResultSet> executeQuery(std::string_view sql, Args&&... args) {
        platform::ValueArray list{platform::Value(std::forward<Args>(args))...};
        return executeQueryWithVAList(sql, list);
    }
    std::unique_ptr<SQResultSet> executeQueryWithArgumentsInArray(std::string_view sql,
                                                                  const platform::ValueArray& arguments) {
        return executeQueryWithArgumentsInArrayOrDictionaryOrVAList(sql, &arguments, nullptr, nullptr);
    }
    std::unique_ptr<SQResultSet> executeQueryWithParameterDictionary(std::string_view sql,
                                                                     const platform::ValueMap& arguments) {
        return executeQueryWithArgumentsInArrayOrDictionaryOrVAList(sql, nullptr, &arguments, nullptr);
    }
    std::unique_ptr<SQResultSet> executeQueryWithVAList(std::string_view sql,
                                                        const platform::ValueArray& list);
    template <class... Args>
    std::unique_ptr<SQResultSet> executeQueryWithFormat(std::string_view format, Args&&... args) {
        const SQFormatArgument formatArgs[] = {SQFormatArgument::from(std::forward<Args>(args))..., {}};
        return executeQueryWithFormatArguments(format, std::span(formatArgs, sizeof...(Args)));
    }
    std::unique_ptr<SQResultSet> executeQueryWithFormatArguments(std::string_view format,
                                                                 std::span<const SQFormatArgument> args);

    // ---- updates ----
    bool executeUpdate(std::string_view sql) {
        return executeUpdateWithErrorAndArgumentsInArrayOrDictionaryOrVAList(sql, nullptr, nullptr, nullptr,
                                                                             nullptr);
    }
    template <SQBindableArgument... Args>
    bool executeUpdate(std::string_view sql, Args&&... args) {
        platform::ValueArray list{platform::Value(std::forward<Args>(args))...};
        return executeUpdateWithVAList(sql, list);
    }
    bool executeUpdateWithArgumentsInArray(std::string_view sql, const platform::ValueArray& arguments) {
        return executeUpdateWithErrorAndArgumentsInArrayOrDictionaryOrVAList(sql, nullptr, &arguments,
                                                                             nullptr, nullptr);
    }
    bool executeUpdateWithParameterDictionary(std::string_view sql, const platform::ValueMap& arguments) {
        return executeUpdateWithErrorAndArgumentsInArrayOrDictionaryOrVAList(sql, nullptr, nullptr,
                                                                             &arguments, nullptr);
    }
    bool executeUpdateWithVAList(std::string_view sql, const platform::ValueArray& list,
                                 platform::Error* error = nullptr);
    template <class... Args>
    bool executeUpdateWithFormat(std::string_view format, Args&&... args) {
        const SQFormatArgument formatArgs[] = {SQFormatArgument::from(std::forward<Args>(args))..., {}};
        return executeUpdateWithFormatArguments(format, std::span(formatArgs, sizeof...(Args)));
    }
    bool executeUpdateWithFormatArguments(std::string_view format, std::span<const SQFormatArgument> args);
    template <SQBindableArgument... Args>
    bool executeUpdateWithErrorAndBindings(std::string_view sql, platform::Error* error, Args&&... args) {
        platform::ValueArray list{platform::Value(std::forward<Args>(args))...};
        return executeUpdateWithVAList(sql, list, error);
    }
    // The older name of executeUpdateWithErrorAndBindings.
    template <SQBindableArgument... Args>
    bool update(std::string_view sql, platform::Error* error, Args&&... args) {
        return executeUpdateWithErrorAndBindings(sql, error, std::forward<Args>(args)...);
    }

    void bindObject(const platform::Value& obj, int idx, sqlite3_stmt* pStmt);
    // Turns a printf-like format into SQL with "?" parameters and the argument array; false (with
    // `problem`) when the arguments do not suit the format.
    static bool extractSQL(std::string_view format, std::span<const SQFormatArgument> args, std::string& sql,
                           platform::ValueArray& arguments, std::string* problem = nullptr);

    // ---- single-value and schema helpers ----
    template <SQBindableArgument... Args>
    std::optional<std::string> stringForQuery(std::string_view sql, Args&&... args) {
        return stringFromResult(executeQuery(sql, std::forward<Args>(args)...));
    }
    template <SQBindableArgument... Args>
    int intForQuery(std::string_view sql, Args&&... args) {
        return static_cast<int>(longFromResult(executeQuery(sql, std::forward<Args>(args)...), true));
    }
    template <SQBindableArgument... Args>
    std::int64_t longForQuery(std::string_view sql, Args&&... args) {
        return longFromResult(executeQuery(sql, std::forward<Args>(args)...), false);
    }
    template <SQBindableArgument... Args>
    bool boolForQuery(std::string_view sql, Args&&... args) {
        return boolFromResult(executeQuery(sql, std::forward<Args>(args)...));
    }
    template <SQBindableArgument... Args>
    double doubleForQuery(std::string_view sql, Args&&... args) {
        return doubleFromResult(executeQuery(sql, std::forward<Args>(args)...));
    }
    template <SQBindableArgument... Args>
    std::optional<platform::Bytes> dataForQuery(std::string_view sql, Args&&... args) {
        return dataFromResult(executeQuery(sql, std::forward<Args>(args)...));
    }
    template <SQBindableArgument... Args>
    std::optional<platform::Date> dateForQuery(std::string_view sql, Args&&... args) {
        return dateFromResult(executeQuery(sql, std::forward<Args>(args)...));
    }

    bool tableExists(std::string_view tableName);
    std::unique_ptr<SQResultSet> getSchema();
    std::unique_ptr<SQResultSet> getTableSchema(std::string_view tableName);
    // Column name first, table name second.
    bool columnExistsInTableWithName(std::string_view columnName, std::string_view tableName);
    // Table name first, column name second.
    bool columnExistsWithTableAndColumnName(std::string_view tableName, std::string_view columnName);
    std::uint32_t applicationID();
    void setApplicationID(std::uint32_t appID);
    std::uint32_t userVersion();
    void setUserVersion(std::uint32_t version);
    bool validateSQL(std::string_view sql, platform::Error* error = nullptr);

  private:
    friend class SQResultSet;
    static int busyHandler(void* context, int count);
    static void functionTrampoline(sqlite3_context* context, int argc, sqlite3_value** argv);
    bool openHandle(bool withFlags, int flags);
    void rememberQueryStatement(const std::shared_ptr<SQStatement>& statement);
    bool bindArguments(sqlite3_stmt* pStmt, const platform::ValueArray* arrayArgs,
                       const platform::ValueMap* dictionaryArgs, const platform::ValueArray* listArgs,
                       int& bound);
    void warnAboutUnusedTail(const char* tail, std::string_view sql);
    bool runSavePointStatement(const char* format, std::string_view name, platform::Error* error);

    std::optional<std::string> stringFromResult(std::unique_ptr<SQResultSet> rs);
    std::int64_t longFromResult(std::unique_ptr<SQResultSet> rs, bool asInt);
    bool boolFromResult(std::unique_ptr<SQResultSet> rs);
    double doubleFromResult(std::unique_ptr<SQResultSet> rs);
    std::optional<platform::Bytes> dataFromResult(std::unique_ptr<SQResultSet> rs);
    std::optional<platform::Date> dateFromResult(std::unique_ptr<SQResultSet> rs);
    std::uint32_t pragmaUInt32(const char* pragma);

    sqlite3* db_ = nullptr;
    std::optional<std::string> databasePath_;
    std::atomic<bool> logsErrors_{true};
    std::atomic<bool> crashOnErrors_{false};
    std::atomic<bool> traceExecution_{false};
    std::atomic<bool> checkedOut_{false};
    bool shouldCacheStatements_ = false;
    bool isExecutingStatement_ = false;
    bool inTransaction_ = false;
    double maxBusyRetryTimeInterval_ = 2.0;
    std::chrono::steady_clock::time_point startBusyRetryTime_{};
    std::optional<std::map<std::string, std::vector<std::shared_ptr<SQStatement>>, std::less<>>>
        cachedStatements_;
    std::set<SQResultSet*> openResultSets_;
    // Every statement holder made for a query, so that close can finalise those a caller still
    // holds (their handles would otherwise dangle once the connection is gone).
    std::vector<std::weak_ptr<SQStatement>> queryStatements_;
    std::size_t pruneQueryStatementsAt_ = 64;
    std::list<FunctionBlock> openFunctions_;  // a list: the library keeps pointers to its elements
    std::optional<SQDateFormatter> dateFormat_;
};

}  // namespace sqdb
