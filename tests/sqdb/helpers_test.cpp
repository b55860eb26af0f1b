// The single-value and schema helpers.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "sqdb/sq_database.h"
#include "tests/sqdb/sqdb_test_util.h"

using platform::LogCapture;
using sqdb::SQDatabase;

namespace {

TEST(HelpersTest, SingleValueQueries) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(
        db->executeStatements("create table UserChoices (UserChoiceID integer primary key, Name text, "
                              "Calibration real, Data blob);"));
    LogCapture log;
    // The table is still empty, so this 0 is a real count.
    EXPECT_EQ(db->intForQuery("SELECT COUNT(UserChoiceID) FROM UserChoices"), 0);
    // A failed query gives 0 as well. The result alone cannot tell it from an empty table; only
    // the log does.
    EXPECT_EQ(db->intForQuery("SELECT COUNT(UserChoiceID) FROM NoSuchTable"), 0);
    EXPECT_TRUE(log.contains("no such table: NoSuchTable"));
    ASSERT_TRUE(db->executeUpdate("insert into UserChoices values (?, ?, ?, ?)", 3, "Lute", 415.5,
                                  platform::Bytes{9}));

    EXPECT_EQ(db->intForQuery("select UserChoiceID from UserChoices where Name = ?", "Lute"), 3);
    // The result needs 41 bits, so it would be lost if the value passed through a 32-bit integer.
    EXPECT_EQ(db->longForQuery("select 1 << 40"), std::int64_t{1} << 40);
    EXPECT_TRUE(db->boolForQuery("select count(*) from UserChoices"));
    EXPECT_DOUBLE_EQ(db->doubleForQuery("select Calibration from UserChoices"), 415.5);
    EXPECT_EQ(db->stringForQuery("select Name from UserChoices"), "Lute");
    EXPECT_EQ(db->dataForQuery("select Data from UserChoices"), platform::Bytes{9});
    // Without a date formatter, a number is read as seconds since 1970.
    EXPECT_DOUBLE_EQ(db->dateForQuery("select 12.5")->secondsSince1970, 12.5);

    // No row: the empty value of each kind.
    const char* none = "select Name from UserChoices where UserChoiceID = 99";
    EXPECT_FALSE(db->stringForQuery(none).has_value());
    // The number helpers have no way to say "no row", so a stored 0 looks the same. The text, blob
    // and date helpers return an empty optional instead.
    EXPECT_EQ(db->intForQuery(none), 0);
    EXPECT_EQ(db->longForQuery(none), 0);
    EXPECT_FALSE(db->boolForQuery(none));
    EXPECT_EQ(db->doubleForQuery(none), 0.0);
    EXPECT_FALSE(db->dataForQuery(none).has_value());
    EXPECT_FALSE(db->dateForQuery(none).has_value());
    EXPECT_FALSE(db->hasOpenResultSets()) << "every helper closes its set";
}

TEST(HelpersTest, TablesColumnsAndSchema) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(
        db->executeStatements("create table UserChoices (UserChoiceID integer, TempID integer); create index "
                              "ix on UserChoices (TempID);"
                              "create temp table scratch (x);"));
    // Table names are matched without regard to case, as SQLite itself does.
    EXPECT_TRUE(db->tableExists("userchoices"));
    EXPECT_TRUE(db->tableExists("USERCHOICES"));
    EXPECT_FALSE(db->tableExists("Nothing"));
    // The whole string is taken as a name. If its quote ended a literal in the lookup query, the
    // condition would hold for any row and the answer would be true.
    EXPECT_FALSE(db->tableExists("x' or '1'='1"));

    // The two methods take the same pair in opposite order: the column first here, the table first
    // in the next call.
    EXPECT_TRUE(db->columnExistsInTableWithName("tempid", "UserChoices"));
    EXPECT_TRUE(db->columnExistsWithTableAndColumnName("userchoices", "TEMPID"));
    EXPECT_FALSE(db->columnExistsInTableWithName("UserChoices", "TempID")) << "arguments the other way round";
    EXPECT_FALSE(db->columnExistsWithTableAndColumnName("UserChoices", "Missing"));

    auto schema = db->getSchema();
    ASSERT_TRUE(schema);
    std::vector<std::string> names;
    while (schema->next()) names.push_back(*schema->stringForColumn("name"));
    // The list holds indexes and temporary tables as well as ordinary tables.
    EXPECT_EQ(names, (std::vector<std::string>{"UserChoices", "ix", "scratch"}));
    // Nobody called close(): reading schema to its end was enough to close it.
    EXPECT_FALSE(db->hasOpenResultSets());
}

TEST(HelpersTest, TableSchemaOfANameWithQuotes) {
    auto db = sqdbtest::openMemoryDatabase();
    // The doubled quotes make this an SQL identifier, so the apostrophe becomes part of the
    // table's name.
    ASSERT_TRUE(db->executeUpdate("create table \"it's\" (a, b)"));
    ASSERT_TRUE(db->executeUpdate("create table victim (a)"));
    auto rs = db->getTableSchema("it's");
    ASSERT_TRUE(rs);
    // The set has one row for each column of the table, so a and b give 2.
    int columns = 0;
    while (rs->next()) ++columns;
    EXPECT_EQ(columns, 2);
    EXPECT_TRUE(db->columnExistsInTableWithName("b", "it's"));

    // A name that tries to end the literal stays one (harmless, unknown) table name.
    LogCapture log;
    // Either a null set or an empty one is accepted here. What counts is that the victim table is
    // still there afterwards.
    rs = db->getTableSchema("x'); drop table victim; --");
    if (rs) {
        EXPECT_FALSE(rs->next());
    }
    EXPECT_TRUE(db->tableExists("victim"));
}

TEST(HelpersTest, HeaderPragmas) {
    auto db = sqdbtest::openMemoryDatabase();
    EXPECT_EQ(db->applicationID(), 0u);
    // SQLite keeps this header field as a signed 32-bit number, so the top bit makes it negative
    // in SQL. The getter has to bring back the same unsigned value.
    db->setApplicationID(0x80000000u);
    EXPECT_EQ(db->applicationID(), 0x80000000u);
    db->setApplicationID(0x44554452u);
    EXPECT_EQ(db->applicationID(), 0x44554452u);
    db->setUserVersion(7);
    EXPECT_EQ(db->userVersion(), 7u);
    // As a signed 32-bit number this is -2, which makes it the same check for the user version.
    db->setUserVersion(0xfffffffeu);
    EXPECT_EQ(db->userVersion(), 0xfffffffeu);
    EXPECT_FALSE(db->hasOpenResultSets());
}

TEST(HelpersTest, ValidateSqlCompilesWithoutRunning) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(db->executeUpdate("create table t (a)"));
    platform::Error error;
    // Compiling resolves table names too, so t has to exist before this can succeed.
    EXPECT_TRUE(db->validateSQL("insert into t values (1)", &error));
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 0) << "validating runs nothing";
    EXPECT_FALSE(db->validateSQL("selec 1", &error));
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.text, "near \"selec\": syntax error");
    // The syntax is right but the table is missing, which also fails. The error argument may be
    // left out.
    EXPECT_FALSE(db->validateSQL("select * from nowhere"));
}

}  // namespace
