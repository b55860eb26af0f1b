// Result sets: getters by index and by name, NULL handling, the column map, the end of rows,
// step failures, row dictionaries, and the statement holders behind them.
#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/log.h"
#include "sqdb/sq_database.h"
#include "tests/sqdb/sqdb_test_util.h"

using platform::LogCapture;
using platform::Value;
using sqdb::SQDatabase;
using sqdb::SQResultSet;

namespace {

// One row with every storage class under mixed-case column names.
class ResultSetTest : public testing::Test {
  protected:
    // Leaves each test with the set already standing on its single row, so a test reads columns at
    // once and its own first next() runs off the end. A failed ASSERT here keeps the test body
    // from running with a null db_ or rs_.
    void SetUp() override {
        db_ = sqdbtest::openMemoryDatabase();
        ASSERT_TRUE(db_->executeUpdate(
            "create table Row (TheInt integer, RealValue real, Name text, Payload blob, Nothing integer)"));
        // The values are bound in column order, so the indexes used below are 0 TheInt, 1
        // RealValue, 2 Name, 3 Payload and 4 Nothing; nullptr is stored as NULL.
        ASSERT_TRUE(db_->executeUpdate("insert into Row values (?, ?, ?, ?, ?)", -42, 2.5, "héllo",
                                       platform::Bytes{1, 2, 3}, nullptr));
        rs_ = db_->executeQuery("select * from Row");
        ASSERT_TRUE(rs_);
        ASSERT_TRUE(rs_->next());
    }
    // Declared before rs_ on purpose to keep: members are destroyed in reverse order, so the
    // result set goes while its database still exists.
    std::unique_ptr<SQDatabase> db_;
    std::unique_ptr<SQResultSet> rs_;
};

// Runs a table of getters over the same row. Each result is wrapped in a Value so that numbers,
// text, blobs, flags and NULL go through one comparison.
TEST_F(ResultSetTest, GettersByIndexAndByName) {
    struct Case {
        const char* what;
        std::function<Value(SQResultSet&)> get;
        Value expected;
    };
    const Case cases[] = {
        {"int by index", [](SQResultSet& r) { return Value(r.intForColumnIndex(0)); }, Value(-42)},
        {"long by name in capitals", [](SQResultSet& r) { return Value(r.longForColumn("THEINT")); },
         Value(-42)},
        {"unsigned long long",
         [](SQResultSet& r) {
             // The comparison is made inside the lambda and only its outcome is wrapped: -42 as an
             // unsigned 64-bit number is 2^64 - 42, or 18446744073709551574.
             return Value(r.unsignedLongLongIntForColumn("theint") == static_cast<std::uint64_t>(-42));
         },
         Value(true)},
        {"bool", [](SQResultSet& r) { return Value(r.boolForColumn("TheInt")); }, Value(true)},
        {"double", [](SQResultSet& r) { return Value(r.doubleForColumn("realvalue")); }, Value(2.5)},
        {"int of a real", [](SQResultSet& r) { return Value(r.intForColumn("RealValue")); }, Value(2)},
        {"string by name", [](SQResultSet& r) { return Value(*r.stringForColumn("NAME")); }, Value("héllo")},
        {"string of an int", [](SQResultSet& r) { return Value(*r.stringForColumnIndex(0)); }, Value("-42")},
        {"utf8", [](SQResultSet& r) { return Value(r.UTF8StringForColumnName("name")); }, Value("héllo")},
        {"data", [](SQResultSet& r) { return Value(*r.dataForColumn("payload")); },
         Value(platform::Bytes{1, 2, 3})},
        {"data no copy", [](SQResultSet& r) { return Value(r.dataNoCopyForColumn("payload")->size()); },
         Value(3)},
        {"object int", [](SQResultSet& r) { return r.objectForColumnIndex(0); }, Value(-42)},
        {"object real", [](SQResultSet& r) { return r.objectForColumnName("RealValue"); }, Value(2.5)},
        {"object text", [](SQResultSet& r) { return r["name"]; }, Value("héllo")},
        {"object blob", [](SQResultSet& r) { return r[3]; }, Value(platform::Bytes{1, 2, 3})},
        {"object NULL", [](SQResultSet& r) { return r.objectForColumnIndex(4); }, Value()},
        {"int NULL", [](SQResultSet& r) { return Value(r.intForColumnIndex(4)); }, Value(0)},
        {"is NULL", [](SQResultSet& r) { return Value(r.columnIndexIsNull(4)); }, Value(true)},
        {"is not NULL", [](SQResultSet& r) { return Value(r.columnIsNull("name")); }, Value(false)},
        {"string NULL", [](SQResultSet& r) { return Value(r.stringForColumnIndex(4).has_value()); },
         Value(false)},
        {"data NULL", [](SQResultSet& r) { return Value(r.dataForColumnIndex(4).has_value()); },
         Value(false)},
        {"date NULL", [](SQResultSet& r) { return Value(r.dateForColumnIndex(4).has_value()); },
         Value(false)},
        {"utf8 NULL", [](SQResultSet& r) { return Value(r.UTF8StringForColumnIndex(4) == nullptr); },
         Value(true)},
        {"negative index string",
         [](SQResultSet& r) { return Value(r.stringForColumnIndex(-1).has_value()); }, Value(false)},
        {"negative index object", [](SQResultSet& r) { return r.objectForColumnIndex(-1); }, Value()},
        {"date of a number",
         [](SQResultSet& r) { return Value(r.dateForColumn("RealValue")->secondsSince1970); }, Value(2.5)},
        {"column count", [](SQResultSet& r) { return Value(r.columnCount()); }, Value(5)},
        {"column name", [](SQResultSet& r) { return Value(*r.columnNameForIndex(1)); }, Value("RealValue")},
    };
    // EXPECT lets the remaining cases run after a failure, and the streamed label tells which one
    // failed. The cases can share the row because none of them steps the set.
    for (const Case& c : cases) EXPECT_EQ(c.get(*rs_), c.expected) << c.what;
}

TEST_F(ResultSetTest, MissingColumnWarnsAndReadsNothing) {
    LogCapture log;
    // The failed lookup gives -1, and the getters by name below then read as they would from a
    // NULL column: 0, no string, a null object.
    EXPECT_EQ(rs_->columnIndexForName("NoSuchColumn"), -1);
    EXPECT_EQ(rs_->intForColumn("NoSuchColumn"), 0);
    EXPECT_FALSE(rs_->stringForColumn("nosuchcolumn").has_value());
    EXPECT_TRUE(rs_->objectForColumnName("nosuchcolumn").isNull());
    EXPECT_TRUE(log.contains("Warning: I could not find the column named 'nosuchcolumn'."));
    // One warning for each of the four lookups above, so repeating a missing name is not silenced.
    EXPECT_EQ(log.count("Warning: I could not find the column named"), 4u);
}

TEST_F(ResultSetTest, RowDictionariesAndKvc) {
    // The two dictionaries differ in their keys: resultDictionary() keeps the column's spelling,
    // as in "TheInt", while resultDict() has it in lower case.
    auto dict = rs_->resultDictionary();
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->at("TheInt"), Value(-42));
    // at() would throw for an absent key, so this also shows that a NULL column keeps its entry,
    // with a null value.
    EXPECT_TRUE(dict->at("Nothing").isNull());
    auto lower = rs_->resultDict();
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->at("name"), Value("héllo"));
    EXPECT_EQ(lower->count("Name"), 0u);

    std::map<std::string, std::string> set;
    rs_->kvcMagic([&](const std::string& key, const std::string& text) { set[key] = text; });
    // Five columns less the NULL one leave 4. The size is checked before set["RealValue"] is read,
    // since operator[] would add a missing key.
    EXPECT_EQ(set.size(), 4u) << "the NULL column has no text";
    EXPECT_EQ(set["RealValue"], "2.5");

    // Steps past the only row, which closes the set; each dictionary call after it returns nothing
    // and logs one warning, hence the count of 2.
    EXPECT_FALSE(rs_->next());
    LogCapture log;
    EXPECT_FALSE(rs_->resultDictionary().has_value());
    EXPECT_FALSE(rs_->resultDict().has_value());
    EXPECT_EQ(log.count("Warning: There seem to be no columns in this set."), 2u);
}

TEST_F(ResultSetTest, EndOfRowsClosesTheSetAndFreesItsStatement) {
    // The test keeps its own shared reference because the set lets go of its statement at the end
    // of rows, and inUse() is still asked after that.
    std::shared_ptr<sqdb::SQStatement> holder = rs_->statement();
    EXPECT_TRUE(holder->inUse());
    // True although the table has just one row: it tells that the last step gave a row, not that
    // another one follows.
    EXPECT_TRUE(rs_->hasAnotherRow());
    LogCapture log;
    EXPECT_FALSE(rs_->next());
    EXPECT_FALSE(rs_->hasAnotherRow());
    EXPECT_FALSE(holder->inUse());
    EXPECT_EQ(rs_->statement(), nullptr);
    EXPECT_FALSE(db_->hasOpenResultSets());
    EXPECT_FALSE(rs_->next()) << "stepping a closed set is quietly false";
    EXPECT_TRUE(log.lines().empty());
    // A closed set has no statement to read from, so the getters fall back to 0 instead of
    // failing.
    EXPECT_EQ(rs_->intForColumnIndex(0), 0);
    EXPECT_EQ(rs_->columnCount(), 0);
}

// Names are matched without regard to case, so "a" and "A" share one map entry. The second column
// overwrites the first: index 1, value 2, for either spelling.
TEST(ResultSetColumnMapTest, SameNameInOtherCaseTakesTheLaterColumn) {
    auto db = sqdbtest::openMemoryDatabase();
    auto rs = db->executeQuery("select 1 as a, 2 as A");
    ASSERT_TRUE(rs && rs->next());
    EXPECT_EQ(rs->columnNameToIndexMap().size(), 1u);
    EXPECT_EQ(rs->columnIndexForName("a"), 1);
    EXPECT_EQ(rs->intForColumn("A"), 2);
}

TEST(ResultSetColumnMapTest, WideResultsFindColumnsByNameToo) {
    auto db = sqdbtest::openMemoryDatabase();
    std::string sql = "select ";
    // Builds c0 to c19, each holding its own number, so a value read by name also proves the index
    // found. C3 is then added at index 20 with 99 and displaces the 3 of c3.
    for (int i = 0; i < 20; ++i) sql += std::to_string(i) + " as c" + std::to_string(i) + ", ";
    sql += "99 as C3";
    auto rs = db->executeQuery(sql);
    ASSERT_TRUE(rs && rs->next());
    EXPECT_EQ(rs->intForColumn("C17"), 17);
    EXPECT_EQ(rs->intForColumn("c3"), 99) << "the later column of the same name wins";
    LogCapture log;
    EXPECT_EQ(rs->columnIndexForName("C42"), -1);
    // Asked for as C42 but reported as c42: the warning shows the lower-case form used for the
    // lookup.
    EXPECT_TRUE(log.contains("Warning: I could not find the column named 'c42'."));
}

TEST(ResultSetStepTest, FailureMidRowsLogsAndCloses) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(
        db->executeStatements("create table t (a); insert into t values (1); insert into t values (2);"));
    // The function passes 1 through and raises an error for 2, so the query prepares and gives its
    // first row normally, and the failure comes only from a later step.
    db->makeFunctionNamed("failOnTwo", 1, [](sqlite3_context* context, int, sqlite3_value** argv) {
        if (sqlite3_value_int(argv[0]) == 2) {
            // The length -1 makes SQLite read the message up to its terminating zero.
            sqlite3_result_error(context, "two is not allowed", -1);
        } else {
            sqlite3_result_int(context, sqlite3_value_int(argv[0]));
        }
    });
    auto rs = db->executeQuery("select failOnTwo(a) from t");
    ASSERT_TRUE(rs);
    ASSERT_TRUE(rs->next());
    // Capture starts after the good step, so the message found can only come from the failing one.
    LogCapture log;
    EXPECT_FALSE(rs->next());
    // The 1 is SQLite's generic error code, SQLITE_ERROR, followed by the text the function set.
    EXPECT_TRUE(log.contains("Error calling sqlite3_step (1: two is not allowed) rs"));
    EXPECT_FALSE(db->hasOpenResultSets());
    // A failed step releases the statement just as the end of rows does, so the caller need not
    // close the set.
    EXPECT_EQ(rs->statement(), nullptr);
}

// Two sets are open on one connection, and one runs out while the other stands on a row. A row
// state kept per connection would make hasAnotherRow() wrong for the second set.
TEST(ResultSetStepTest, AlternatingSetsEachKnowTheirOwnRow) {
    auto db = sqdbtest::openMemoryDatabase();
    auto one = db->executeQuery("select 1");
    auto many = db->executeQuery("select 1 union all select 2");
    ASSERT_TRUE(one && many);
    ASSERT_TRUE(one->next());
    ASSERT_TRUE(many->next());
    EXPECT_FALSE(one->next());
    EXPECT_TRUE(many->hasAnotherRow()) << "the other set's end of rows is not this set's";
    EXPECT_FALSE(one->hasAnotherRow());
}

TEST(StatementHolderTest, CachedHolderIsReusedAndDescribesItsHits) {
    auto db = sqdbtest::openMemoryDatabase();
    // Must be on before the first query, or its statement would not be kept for the second.
    db->setShouldCacheStatements(true);
    const std::string sql = "select 7";
    auto first = db->executeQuery(sql);
    ASSERT_TRUE(first);
    auto holder = first->statement();
    // Closing frees the holder for reuse. Without this the second query would get a new statement,
    // as the third does below.
    first->close();
    auto second = db->executeQuery(sql);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->statement(), holder);
    ASSERT_TRUE(second->next());
    EXPECT_EQ(second->intForColumnIndex(0), 7);
    // Each of the two queries counts as one use, the first included; the description reports the
    // same 2 as hits.
    EXPECT_EQ(holder->useCount(), 2);
    EXPECT_EQ(db->cachedStatementCount(sql), 1u);
    std::string description = holder->description();
    // rfind with position 0 can match only at the very start, so this is a prefix test. The digits
    // after 0x vary from run to run and are left unchecked.
    EXPECT_EQ(description.rfind("<SQStatement: 0x", 0), 0u) << description;
    EXPECT_NE(description.find("> 2 hit(s) for query select 7"), std::string::npos) << description;

    // A holder still in use is not handed out twice: a second set gets a new statement.
    auto third = db->executeQuery(sql);
    ASSERT_TRUE(third);
    EXPECT_NE(third->statement(), holder);
    // Both holders are cached under the same SQL text: the one the second set still uses and the
    // new one.
    EXPECT_EQ(db->cachedStatementCount(sql), 2u);

    // Turning caching off also empties the cache, here while the second and third sets are still
    // open.
    db->setShouldCacheStatements(false);
    EXPECT_EQ(db->cachedStatementCount(sql), 0u);
}

}  // namespace
