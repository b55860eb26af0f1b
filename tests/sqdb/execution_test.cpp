// Running statements: binding every kind of value, the argument forms, bind-count failures, the
// printf-like forms, update results, the logging switches and the statement cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/foundation/log.h"
#include "sqdb/sq_database.h"
#include "tests/sqdb/sqdb_test_util.h"

using platform::LogCapture;
using platform::Value;
using platform::ValueArray;
using platform::ValueMap;
using sqdb::SQDatabase;
using sqdb::SQFormatArgument;

namespace {

// An argument array or dictionary is never taken as one argument of the argument-list forms.
template <class T>
concept ListFormTakes = requires(SQDatabase& db, T arg) {
    // The concept only asks whether this call compiles, and nothing is run. The refusal has to be
    // part of the overload's declaration, because a check inside the function body would not make
    // the concept false.
    db.executeQuery("select ?", arg);
};
template <class T>
concept UpdateListFormTakes = requires(SQDatabase& db, T arg) {
    db.executeUpdate("select ?", arg);
};
// These checks run at compile time, so an overload that starts to take the wrong types breaks the
// build of this test rather than a single case.
static_assert(ListFormTakes<int> && ListFormTakes<std::string> && ListFormTakes<const char*> &&
              ListFormTakes<Value> && ListFormTakes<platform::Bytes> && ListFormTakes<std::nullptr_t>);
// Containers have forms of their own, such as executeQueryWithArgumentsInArray. Taking one here
// would pass a whole list where one placeholder expects one value.
static_assert(!ListFormTakes<ValueArray> && !ListFormTakes<const ValueArray&> && !ListFormTakes<ValueMap>);
static_assert(!UpdateListFormTakes<ValueArray> && !UpdateListFormTakes<ValueMap>);
// C++ converts any object pointer to bool implicitly, so without the refusal a const int* could be
// bound as 1. Only character pointers are accepted, as text.
static_assert(!ListFormTakes<const int*> && !ListFormTakes<const ValueArray*>,
              "a pointer must not turn into a boolean argument");

class ExecutionTest : public testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so no rows, settings or cached statements
    // carry over. A fatal failure here also keeps the test body from running with an unusable db_.
    void SetUp() override {
        db_ = sqdbtest::openMemoryDatabase();
        // Column v has no declared type, so SQLite applies no affinity conversion and typeof(v)
        // reports the storage class that was really bound.
        ASSERT_TRUE(db_->executeUpdate("create table t (id integer primary key, v)"));
    }
    // Stores one value and reads back (typeof, quote) of what SQLite holds.
    std::pair<std::string, std::string> roundTrip(const Value& value) {
        // The table is emptied first so that id 1 is free again for the next value. EXPECT is used
        // because the ASSERT macros need a function that returns void.
        EXPECT_TRUE(db_->executeUpdate("delete from t"));
        EXPECT_TRUE(db_->executeUpdate("insert into t (id, v) values (1, ?)", value));
        // quote() gives the value as an SQL literal, and a stored NULL comes back as the text
        // NULL. The "?" therefore stands only for a query that gave no string at all.
        return {db_->stringForQuery("select typeof(v) from t").value_or("?"),
                db_->stringForQuery("select quote(v) from t").value_or("?")};
    }
    std::unique_ptr<SQDatabase> db_;
};

TEST_F(ExecutionTest, EveryValueKindIsBoundAsItsStorageClass) {
    struct Case {
        const char* what;
        Value value;
        const char* type;
        const char* quoted;
    };
    // The values sit where a wrong bind call would show. 3000000000 would turn into -1294967296 if
    // it passed through a signed 32-bit integer, and an empty blob must stay X'' although SQLite
    // binds a null blob pointer as NULL. The float 1.5 is exact in binary, so widening it to
    // double adds no stray digits.
    const Case cases[] = {
        {"bool true", Value(true), "integer", "1"},
        {"bool false", Value(false), "integer", "0"},
        {"int", Value(-7), "integer", "-7"},
        {"unsigned int above 2^31", Value(3000000000u), "integer", "3000000000"},
        {"int64", Value(std::numeric_limits<std::int64_t>::min()), "integer", "-9223372036854775808"},
        // SQLite has no unsigned 64-bit integers: 2^63 + 1 is kept as its two's-complement value.
        {"uint64 above 2^63", Value((std::uint64_t{1} << 63) + 1), "integer", "-9223372036854775807"},
        {"float", Value(1.5f), "real", "1.5"},
        {"double", Value(0.1), "real", "0.1"},
        {"text", Value("it's"), "text", "'it''s'"},
        {"text with a NUL", Value(std::string("a\0b", 3)), "text", "'a'"},
        {"empty text", Value(""), "text", "''"},
        {"blob", Value(platform::Bytes{0xde, 0xad}), "blob", "X'DEAD'"},
        {"empty blob", Value(platform::Bytes{}), "blob", "X''"},
        {"null", Value(), "null", "NULL"},
        {"date without a formatter", Value(platform::Date{86400.5}), "real", "86400.5"},
    };
    for (const Case& c : cases) {
        auto [type, quoted] = roundTrip(c.value);
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(quoted, c.quoted) << c.what;
    }
    // The embedded NUL is stored too: the text is three bytes long.
    roundTrip(Value(std::string("a\0b", 3)));
    // SQLite's length() counts the characters of a text only up to the first NUL and would give 1
    // here. The cast to blob makes it count all the stored bytes.
    EXPECT_EQ(db_->intForQuery("select length(cast(v as blob)) from t"), 3);
}

TEST_F(ExecutionTest, DatesWithAFormatterAreStoredAsText) {
    // With a formatter set, the same Date that was bound as a real in the test above becomes text
    // in this pattern.
    db_->setDateFormat(SQDatabase::storeableDateFormat("yyyy-MM-dd HH:mm:ss"));
    auto [type, quoted] = roundTrip(Value(platform::Date{1000000000}));
    EXPECT_EQ(type, "text");
    EXPECT_EQ(quoted, "'2001-09-09 01:46:40'");
    // Reading goes through the formatter as well, turning the text back into seconds. The value
    // has no fraction, so a pattern that stops at seconds loses nothing.
    auto date = db_->dateForQuery("select v from t");
    ASSERT_TRUE(date);
    EXPECT_DOUBLE_EQ(date->secondsSince1970, 1000000000);
    // Passing nullopt removes the formatter.
    db_->setDateFormat(std::nullopt);
    EXPECT_FALSE(db_->hasDateFormatter());
}

TEST_F(ExecutionTest, BoundTextOutlivesTheCallersTemporary) {
    // The text is copied by the library: the value it came from is gone before the step.
    sqlite3_stmt* pStmt = nullptr;
    // The statement is prepared by hand because executeUpdate binds and steps in one call. Here
    // the two are apart, so the bound value can die in between.
    ASSERT_EQ(sqlite3_prepare_v2(db_->sqliteHandle(), "insert into t (v) values (?)", -1, &pStmt, nullptr),
              SQLITE_OK);
    {
        // A thousand characters do not fit a small-string buffer, so the text lives on the heap
        // and is freed at the end of this block.
        Value temporary(std::string(1000, 'x') + "tail");
        // The parameter index counts from 1, as in SQLite's own bind functions.
        db_->bindObject(temporary, 1, pStmt);
    }
    {
        std::string overwrite(2000, 'y');  // reuse the freed memory
        (void)overwrite;
    }
    // Had only the pointer been kept, the step would read memory that is already freed and perhaps
    // overwritten with 'y'.
    EXPECT_EQ(sqlite3_step(pStmt), SQLITE_DONE);
    sqlite3_finalize(pStmt);
    // substr counts from 1, so position 1000 is the last 'x' and the result is that letter
    // followed by "tail".
    EXPECT_EQ(db_->stringForQuery("select substr(v, 1000) from t"), "xtail");
    // The same rule is checked through the public call, with a temporary string as the argument.
    // Only this row ends in "end", since the first one ends in "tail", so the count below must be
    // 1.
    EXPECT_TRUE(db_->executeUpdate("insert into t (v) values (?)", std::string(300, 'z') + "end"));
    EXPECT_EQ(db_->intForQuery("select count(*) from t where v like '%end'"), 1);
}

TEST_F(ExecutionTest, ArgumentFormsArrayDictionaryAndList) {
    // The array holds three values for two placeholders. Surplus array entries are ignored, while
    // too few values make the call fail.
    EXPECT_TRUE(
        db_->executeUpdateWithArgumentsInArray("insert into t values (?, ?)", ValueArray{1, "one", "extra"}));
    // The dictionary keys are written without the colon that the SQL puts before its parameter
    // names.
    EXPECT_TRUE(db_->executeUpdateWithParameterDictionary("insert into t values (:id, :v)",
                                                          ValueMap{{"id", 2}, {"v", "two"}}));
    EXPECT_TRUE(db_->executeUpdate("insert into t values (?, ?)", 3, "three"));
    EXPECT_TRUE(db_->executeUpdateWithVAList("insert into t values (?, ?)", ValueArray{4, "four"}));
    // Each of the four forms inserted its own id, so a form that reported success without writing
    // would lower this count.
    EXPECT_EQ(db_->intForQuery("select count(*) from t"), 4);

    auto rs = db_->executeQueryWithArgumentsInArray("select v from t where id = ?", ValueArray{2});
    ASSERT_TRUE(rs && rs->next());
    EXPECT_EQ(rs->stringForColumnIndex(0), "two");
    rs->close();
    rs = db_->executeQueryWithParameterDictionary("select v from t where id = :id", ValueMap{{"id", 3}});
    ASSERT_TRUE(rs && rs->next());
    EXPECT_EQ(rs->stringForColumnIndex(0), "three");
    rs->close();
    EXPECT_EQ(db_->stringForQuery("select v from t where id = ?", 4), "four");
}

TEST_F(ExecutionTest, BindCountMismatches) {
    LogCapture log;
    // A query reports the mismatch by returning a null result set, and its message carries no
    // counts, unlike the one for updates below.
    EXPECT_EQ(db_->executeQuery("select * from t where id = ? and v = ?", 1), nullptr);
    EXPECT_TRUE(log.contains("Error: the bind count is not correct for the # of variables (executeQuery)"));

    EXPECT_FALSE(db_->executeUpdate("insert into t values (?, ?)", 1));
    EXPECT_TRUE(
        log.contains("Error: the bind count (1) is not correct for the # of variables in the query (2) "
                     "(insert into t values (?, ?)) (executeUpdate)"));

    log.clear();
    // The dictionary has as many entries as the statement has parameters, but only "id" matches
    // one. The count that matters is that of the values really bound, so the message says 1 of 2.
    EXPECT_FALSE(db_->executeUpdateWithParameterDictionary("insert into t values (:id, :v)",
                                                           ValueMap{{"id", 1}, {"unknown", 2}}));
    EXPECT_TRUE(log.contains("Could not find index for unknown"));
    EXPECT_TRUE(
        log.contains("Error: the bind count (1) is not correct for the # of variables in the query (2)"));

    log.clear();
    // All the parameters are filled this time, so the surplus key is only logged and the statement
    // still runs.
    EXPECT_TRUE(db_->executeUpdateWithParameterDictionary("insert into t values (:id, :v)",
                                                          ValueMap{{"id", 1}, {"v", 2}, {"unknown", 3}}));
    EXPECT_TRUE(log.contains("Could not find index for unknown"));
    EXPECT_FALSE(log.contains("bind count"));
    EXPECT_FALSE(db_->isExecutingStatement()) << "every failure clears the in-use flag";
    // Only the last update wrote a row, because the statements with a missing value were never
    // stepped.
    EXPECT_EQ(db_->intForQuery("select count(*) from t"), 1);
}

TEST_F(ExecutionTest, UpdateResults) {
    LogCapture log;
    // The step returns 100 (SQLITE_ROW), whereas a finished update has to end with SQLITE_DONE.
    EXPECT_FALSE(db_->executeUpdate("select 1")) << "an update that returns a row has failed";
    // The checked text stops after the code because SQLite's own message follows it. The next line
    // checks the end of the entry.
    EXPECT_TRUE(log.contains("Unknown error calling sqlite3_step (100: "));
    EXPECT_TRUE(log.contains(") eu"));
    EXPECT_TRUE(log.contains("DB Query: select 1"));

    ASSERT_TRUE(db_->executeUpdate("insert into t values (1, 'a')"));
    platform::Error error;
    // Id 1 is already taken, so the statement compiles and binds but fails when stepped. The code
    // is the primary result code 19 (SQLITE_CONSTRAINT), not an extended one.
    EXPECT_FALSE(db_->executeUpdateWithErrorAndBindings("insert into t values (?, 'b')", &error, 1));
    EXPECT_TRUE(log.contains("Unknown error calling sqlite3_step (19: UNIQUE constraint failed: t.id) eu"));
    EXPECT_EQ(error.code, 19);
    EXPECT_EQ(error.text, "UNIQUE constraint failed: t.id");

    // This failure comes earlier, when the statement is compiled. The same error object is passed
    // again, and its earlier text must be replaced.
    EXPECT_FALSE(db_->update("insert into nowhere values (1)", &error));
    EXPECT_EQ(error.domain, "SQDatabase");
    EXPECT_EQ(error.text, "no such table: nowhere");
    EXPECT_TRUE(db_->executeUpdate("insert into t values (2, 'b')")) << "the next call works";
}

TEST_F(ExecutionTest, OnlyTheFirstStatementRunsAndTheRestIsReported) {
    LogCapture log;
    // The call still reports success, since the statement it did run succeeded. The unused second
    // one shows only in the count and the log.
    EXPECT_TRUE(db_->executeUpdate("insert into t values (1, 'a'); insert into t values (2, 'b')"));
    EXPECT_EQ(db_->intForQuery("select count(*) from t"), 1);
    EXPECT_TRUE(log.contains("Warning: only the first statement was run; use executeStatements"));
    log.clear();
    EXPECT_TRUE(db_->executeUpdate("insert into t values (3, 'c');  \n"));
    EXPECT_FALSE(log.contains("Warning")) << "a trailing semicolon and blanks are no second statement";
}

TEST_F(ExecutionTest, LogSwitches) {
    // The four calls below cover a syntax error, a second statement, an update that returns a row
    // and a missing argument. The first three are silenced by this switch.
    db_->setLogsErrors(false);
    LogCapture log;
    EXPECT_EQ(db_->executeQuery("selec 1"), nullptr);
    EXPECT_TRUE(db_->executeUpdate("insert into t values (1, 'a'); insert into t values (2, 'b')"));
    EXPECT_FALSE(db_->executeUpdate("select 1"));
    EXPECT_EQ(db_->executeQuery("select ?"), nullptr);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "only the bind-count line is logged without logsErrors";
    EXPECT_EQ(lines[0], "Error: the bind count is not correct for the # of variables (executeQuery)");

    db_->setLogsErrors(true);
    db_->setTraceExecution(true);
    log.clear();
    // Tracing logs the statement and then each bound value. A blob is logged by its size, not its
    // content.
    EXPECT_TRUE(db_->executeUpdate("insert into t values (?, ?)", 5, platform::Bytes{1, 2, 3}));
    // No row has v equal to "x", which does not matter here because the trace is written without
    // the set being read.
    auto rs = db_->executeQuery("select * from t where v = ?", "x");
    EXPECT_TRUE(log.contains("<SQDatabase: 0x"));
    EXPECT_TRUE(log.contains("executeUpdate: insert into t values (?, ?)"));
    EXPECT_TRUE(log.contains("obj: 5"));
    EXPECT_TRUE(log.contains("data: 3 bytes"));
    EXPECT_TRUE(log.contains("executeQuery: select * from t where v = ?"));
    EXPECT_TRUE(log.contains("obj: x"));
}

TEST_F(ExecutionTest, CrashOnErrorsStopsAtACompileFailure) {
    db_->setCrashOnErrors(true);
    // EXPECT_DEATH runs the call in a child process and matches the pattern against its stderr.
    // The parent's db_ is untouched, so the second call can use it. The 1 is SQLITE_ERROR.
    EXPECT_DEATH(db_->executeQuery("selec 1"), "DB Error: 1");
    EXPECT_DEATH(db_->executeUpdate("selec 1"), "DB Error: 1");
}

TEST_F(ExecutionTest, CachedStatementsAreReusedAndSurviveABindFailure) {
    db_->setShouldCacheStatements(true);
    const std::string sql = "insert into t (v) values (?)";
    ASSERT_TRUE(db_->executeUpdate(sql, 1));
    ASSERT_TRUE(db_->executeUpdate(sql, 2));
    // Two runs of the same SQL leave one cached statement, which is found again by its text.
    EXPECT_EQ(db_->cachedStatementCount(sql), 1u);
    auto holder = db_->cachedStatementForQuery(sql);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->useCount(), 2);

    LogCapture log;
    // The failed bind must hand the statement back without finalizing it. It also does not count
    // as a use: the count goes from 2 straight to 3 after the next good run.
    EXPECT_FALSE(db_->executeUpdate(sql));  // no argument for the parameter
    EXPECT_TRUE(log.contains("bind count (0)"));
    ASSERT_NE(holder->statement(), nullptr) << "the cache never holds a destroyed statement";
    EXPECT_TRUE(db_->executeUpdate(sql, 3));
    EXPECT_EQ(holder->useCount(), 3);
    EXPECT_EQ(db_->intForQuery("select count(*) from t"), 3);

    const std::string query = "select v from t where v = ?";
    // The same is checked on the query path. The null result must leave the cached statement
    // ready, so that the next two calls can bind 2 and then 3.
    EXPECT_EQ(db_->executeQuery(query), nullptr);
    EXPECT_EQ(db_->intForQuery(query, 2), 2) << "a query statement that failed its bind is usable too";
    EXPECT_EQ(db_->intForQuery(query, 3), 3);
}

TEST(FormatTest, ExtractionTurnsPlaceholdersIntoParameters) {
    struct Case {
        const char* format;
        std::vector<SQFormatArgument> args;
        const char* sql;
        ValueArray values;
    };
    // This value is above the int64 maximum, so it shows whether %qu keeps all 64 unsigned bits.
    const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
    // A placeholder becomes a ? and its argument joins the values in order. A missing object for
    // %@ is written into the SQL as NULL and adds no value, while a null char pointer for %s keeps
    // its ? and adds a null value. An unknown conversion loses only its percent sign and takes no
    // argument, so %hx becomes hx. A lone percent sign at the end is dropped, and %% gives one
    // literal percent sign. %g narrows to float, hence 0.1f.
    const Case cases[] = {
        {"select %d, %@, %s",
         {SQFormatArgument::from(5), SQFormatArgument::from(std::nullopt), SQFormatArgument::from("txt")},
         "select ?, NULL, ?",
         {5, "txt"}},
        {"%i %D %u %U",
         {SQFormatArgument::from(-1), SQFormatArgument::from(2), SQFormatArgument::from(3u),
          SQFormatArgument::from(4u)},
         "? ? ? ?",
         {-1, 2, 3, 4}},
        {"%hi %hu %hx",
         {SQFormatArgument::from(short{-3}), SQFormatArgument::from(65535)},
         "? ? hx",
         {-3, 65535}},
        {"%qi %qu %qx",
         {SQFormatArgument::from(-5LL), SQFormatArgument::from(big)},
         "? ? qx",
         {-5, Value(big)}},
        {"%ld %lu %lld %llu %lx",
         {SQFormatArgument::from(-6L), SQFormatArgument::from(6UL), SQFormatArgument::from(-7LL),
          SQFormatArgument::from(7ULL)},
         "? ? ? ? lx",
         {-6, 6, -7, 7}},
        {"%f %g", {SQFormatArgument::from(0.25), SQFormatArgument::from(0.1)}, "? ?", {0.25, Value(0.1f)}},
        {"%c%c", {SQFormatArgument::from('o'), SQFormatArgument::from(107)}, "??", {"o", "k"}},
        {"%s", {SQFormatArgument::from(static_cast<const char*>(nullptr))}, "?", {Value()}},
        {"%@ %@",
         {SQFormatArgument::from(Value(8)), SQFormatArgument::from(std::optional<Value>())},
         "? NULL",
         {8}},
        {"like '50%%' and 100%", {}, "like '50%' and 100", {}},
        {"'%%d' %d", {SQFormatArgument::from(1)}, "'%d' ?", {1}},
        {"%x %", {}, "x ", {}},
    };
    for (const Case& c : cases) {
        std::string sql;
        ValueArray values;
        std::string problem;
        EXPECT_TRUE(SQDatabase::extractSQL(c.format, c.args, sql, values, &problem))
            << c.format << ": " << problem;
        EXPECT_EQ(sql, c.sql) << c.format;
        EXPECT_EQ(values, c.values) << c.format;
    }
}

TEST(FormatTest, ArgumentsThatDoNotSuitTheFormatAreRefused) {
    struct Case {
        const char* format;
        std::vector<SQFormatArgument> args;
        const char* problem;
    };
    // Range counts as well as type. 5000000000 does not fit an int, 40000 is above the short
    // maximum of 32767, and -1 has no unsigned value. The string "1.5" is not converted for %f.
    // The position in the message counts from 1.
    const Case cases[] = {
        {"%d", {SQFormatArgument::from("five")}, "argument 1 does not suit its placeholder %d"},
        {"%s", {SQFormatArgument::from(5)}, "argument 1 does not suit its placeholder %s"},
        {"%d %d", {SQFormatArgument::from(5)}, "placeholder 2, %d (an int), has no argument"},
        {"%d", {SQFormatArgument::from(5000000000LL)}, "does not suit its placeholder %d"},
        {"%u", {SQFormatArgument::from(-1)}, "does not suit its placeholder %u"},
        {"%hi", {SQFormatArgument::from(40000)}, "does not suit its placeholder %hi"},
        {"%f", {SQFormatArgument::from(std::string("1.5"))}, "does not suit its placeholder %f"},
    };
    for (const Case& c : cases) {
        std::string sql;
        ValueArray values;
        std::string problem;
        EXPECT_FALSE(SQDatabase::extractSQL(c.format, c.args, sql, values, &problem)) << c.format;
        // Only a part of the message is compared, since some rows leave out the argument number.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.format << ": " << problem;
    }
}

TEST_F(ExecutionTest, FormatFormsRunTheExtractedStatement) {
    db_->setTraceExecution(true);
    LogCapture log;
    const char* text = "txt";
    // The absent object becomes a literal NULL in the SQL, so only 5 and "txt" are bound. NULL ||
    // ? is NULL in SQLite, so row 5 holds no text.
    EXPECT_TRUE(
        db_->executeUpdateWithFormat("insert into t (id, v) values (%d, %@ || %s)", 5, std::nullopt, text));
    EXPECT_TRUE(log.contains("executeUpdate: insert into t (id, v) values (?, NULL || ?)"));
    EXPECT_TRUE(log.contains("obj: 5"));
    EXPECT_TRUE(log.contains("obj: txt"));
    EXPECT_TRUE(db_->executeUpdateWithFormat("insert into t (id, v) values (%d, %@)", 6, std::string("six")));
    auto rs = db_->executeQueryWithFormat("select v from t where id = %ld", 6L);
    ASSERT_TRUE(rs && rs->next());
    EXPECT_EQ(rs->stringForColumnIndex(0), "six");
    rs->close();
    // next() tells whether there is a row, not whether its column has a value, so it is true for
    // row 5 although v is NULL.
    EXPECT_TRUE(db_->executeQueryWithFormat("select v from t where id = %d", 5)->next());

    log.clear();
    // Both calls are refused while the format is read, before any statement runs, so the table
    // keeps its two rows.
    EXPECT_FALSE(db_->executeUpdateWithFormat("insert into t (id) values (%d)", "not a number"));
    EXPECT_EQ(db_->executeQueryWithFormat("select %d, %d", 1), nullptr);
    EXPECT_TRUE(log.contains("Error: the arguments do not suit the format (argument 1 does not suit"));
    EXPECT_TRUE(log.contains("(placeholder 2, %d (an int), has no argument)"));
    EXPECT_EQ(db_->intForQuery("select count(*) from t"), 2);
}

}  // namespace
