// The connection: open and close rules, leaked statements, a closed connection's answers, busy
// handling, errors, transactions and save points, SQL functions, batches and the obsolete calls.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "platform/foundation/log.h"
#include "sqdb/sq_database.h"
#include "tests/sqdb/sqdb_test_util.h"

using platform::LogCapture;
using platform::Value;
using sqdb::SQDatabase;

namespace {

// The steady clock is used because a change of the system time during a wait would spoil the
// measured interval.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The class's facts agree with the library that runs our SQL: the version text is that library's,
// and the library is built for use from several threads (the pool and the queue rely on it).
TEST(SQDatabaseTest, ClassFactsAgreeWithTheLibraryInUse) {
    EXPECT_EQ(SQDatabase::SQDBUserVersion(), "2.3");
    EXPECT_EQ(SQDatabase::SQDBVersion(), 0x230);  // "2.3" as "2.3.0", its digits read as hexadecimal
    auto db = sqdbtest::openMemoryDatabase();
    EXPECT_EQ(db->stringForQuery("select sqlite_version()"),
              std::optional<std::string>(SQDatabase::sqliteLibVersion()));
    // The library is asked through SQL for its own build option, so the wrapper's answer is
    // checked against an independent source. Equality alone would also hold for a single-threaded
    // build, hence the separate check for true.
    const bool builtSingleThreaded = db->intForQuery("select sqlite_compileoption_used('THREADSAFE=0')") != 0;
    EXPECT_EQ(SQDatabase::isSQLiteThreadSafe(), !builtSingleThreaded);
    EXPECT_TRUE(SQDatabase::isSQLiteThreadSafe());
}

TEST(SQDatabaseTest, PathsGiveMemoryTemporaryOrFileDatabases) {
    SQDatabase memory;
    EXPECT_STREQ(memory.sqlitePath(), ":memory:");
    // SQLite takes an empty path as a private temporary database, unlike ":memory:", so the two
    // must stay distinct in sqlitePath().
    SQDatabase temporary(std::string(""));
    EXPECT_STREQ(temporary.sqlitePath(), "");
    std::string path = sqdbtest::tempDatabasePath();
    SQDatabase file(path);
    EXPECT_EQ(file.sqlitePath(), path);
    for (SQDatabase* db : {&memory, &temporary, &file}) {
        ASSERT_TRUE(db->open());
        EXPECT_TRUE(db->executeUpdate("create table t (a)"));
        EXPECT_TRUE(db->goodConnection());
    }
    // The check comes after the create statement because SQLite may put off creating the file
    // until something is written.
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(SQDatabaseTest, OpenTwiceAndCloseTwiceAreHarmless) {
    SQDatabase db;
    EXPECT_FALSE(db.goodConnection());
    ASSERT_TRUE(db.open());
    // Comparing handles proves that the second open() did nothing; a new handle would leave the
    // first one without an owner.
    sqlite3* handle = db.sqliteHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(db.open());
    EXPECT_EQ(db.sqliteHandle(), handle) << "a second open must not open again";
    EXPECT_TRUE(db.close());
    EXPECT_EQ(db.sqliteHandle(), nullptr);
    EXPECT_TRUE(db.close());
    EXPECT_TRUE(db.open()) << "a closed connection can be opened again";
}

TEST(SQDatabaseTest, OpenFailureIsReportedAndLeavesNoHandle) {
    LogCapture log;
    SQDatabase db(std::string("/nonexistent-folder/sub/x.db"));
    EXPECT_FALSE(db.open());
    // sqlite3_open can hand back a handle even when it fails, and that handle still has to be
    // closed. A null here shows the wrapper does not keep it.
    EXPECT_EQ(db.sqliteHandle(), nullptr);
    // 14 is SQLITE_CANTOPEN: SQLite creates a missing file but not a missing folder.
    EXPECT_TRUE(log.contains("error opening!: 14"));
    SQDatabase readOnly(sqdbtest::tempDatabasePath("missing.db"));
    EXPECT_FALSE(readOnly.openWithFlags(SQLITE_OPEN_READONLY))
        << "no create flag: a missing file stays missing";
}

// On the terminal an error is said, not the statement, the file or the code behind it: those are a
// developer's details, at the debug level (DUDIR_LOG_LEVEL=debug shows them there too).
TEST(SQDatabaseTest, TheTerminalShowsTheErrorNotItsDetails) {
    if (platform::debugLinesOnTerminal())
        GTEST_SKIP() << "DUDIR_LOG_LEVEL=debug puts every line on the terminal";
    // The capture has to begin before the first failing call. Four failures follow: an open, a
    // query on the unopened connection and two syntax errors.
    testing::internal::CaptureStderr();
    SQDatabase missing(std::string("/nonexistent-folder/sub/x.db"));
    EXPECT_FALSE(missing.open());
    EXPECT_EQ(missing.executeQuery("select 1"), nullptr);  // not open
    auto db = sqdbtest::openMemoryDatabase();
    EXPECT_EQ(db->executeQuery("selec 1"), nullptr);
    EXPECT_FALSE(db->executeUpdate("updat t set a = 1"));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("DB Error: 1 \"near \"selec\": syntax error\""), std::string::npos) << printed;
    EXPECT_NE(printed.find("DB Error: 1 \"near \"updat\": syntax error\""), std::string::npos) << printed;
    // Other tests here find these same texts through LogCapture, so the lines are logged; what is
    // checked is that they stay off the terminal.
    for (const char* detail : {"error opening!", "is not open", "DB Query:", "DB Path:"})
        EXPECT_EQ(printed.find(detail), std::string::npos) << detail << " in:\n" << printed;
}

TEST(SQDatabaseTest, CloseFinalizesLeakedStatementsWithOneLineEach) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(db->executeUpdate("create table t (a)"));
    // Two statements compiled behind the wrapper's back and never finalised.
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* second = nullptr;
    // Compiling through the raw handle leaves the wrapper with no record of these statements.
    // sqlite3_close refuses with SQLITE_BUSY while they live, so close() has to find them through
    // the library.
    ASSERT_EQ(sqlite3_prepare_v2(db->sqliteHandle(), "select * from t", -1, &first, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db->sqliteHandle(), "select 1", -1, &second, nullptr), SQLITE_OK);
    LogCapture log;
    // After this both statement pointers are dangling, so the test must not finalise them itself.
    EXPECT_TRUE(db->close());
    EXPECT_EQ(log.count("Closing leaked statement"), 2u);
    EXPECT_FALSE(log.contains("error closing!"));
    EXPECT_EQ(db->sqliteHandle(), nullptr);
}

TEST(SQDatabaseTest, BusyCloseWithoutStatementsStillClosesTheConnection) {
    auto db = sqdbtest::openMemoryDatabase();
    // The 5000-byte blob spreads the database over several pages. A backup step of one page then
    // returns SQLITE_OK and not SQLITE_DONE, which leaves the backup unfinished.
    ASSERT_TRUE(db->executeStatements("create table t (a); insert into t values (randomblob(5000));"));
    // An unfinished backup keeps the connection busy although no statement is left.
    sqlite3* dest = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &dest), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", db->sqliteHandle(), "main");
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(sqlite3_backup_step(backup, 1), SQLITE_OK);
    LogCapture log;
    // There is no statement to finalise, so the leaked-statement path cannot clear the busy state;
    // close() must still succeed and give up its handle.
    EXPECT_TRUE(db->close());
    EXPECT_EQ(db->sqliteHandle(), nullptr);
    EXPECT_FALSE(log.contains("Closing leaked statement"));
    EXPECT_FALSE(log.contains("error closing!"));
    // The connection was handed to the library to close; it goes once the backup is done
    // (the leak checker of the sanitizer build sees it if it never does).
    sqlite3_backup_finish(backup);
    // The destination can be closed only after the backup is finished; the other way round SQLite
    // would refuse as busy and the connection would leak.
    sqlite3_close(dest);
}

TEST(SQDatabaseTest, CloseEndsOpenResultSetsFirst) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(db->executeUpdate("create table t (a)"));
    ASSERT_TRUE(db->executeUpdate("insert into t values (7)"));
    auto a = db->executeQuery("select a from t");
    auto b = db->executeQuery("select a from t");
    ASSERT_TRUE(a && b);
    // One set stands on a row and the other has not been stepped, so close() meets both states.
    ASSERT_TRUE(a->next());
    EXPECT_TRUE(db->hasOpenResultSets());
    LogCapture log;
    db->close();
    EXPECT_FALSE(log.contains("Closing leaked statement")) << "the wrapper's own statements are not leaked";
    // The link back to the connection is cut, so a set kept by the caller cannot reach a handle
    // that is gone.
    EXPECT_EQ(a->parentDB(), nullptr);
    EXPECT_EQ(a->intForColumnIndex(0), 0) << "a closed set reads nothing";
    EXPECT_FALSE(b->next());
}

TEST(SQDatabaseTest, StatementHolderKeptByACallerIsFinalisedAtClose) {
    auto db = sqdbtest::openMemoryDatabase();
    std::shared_ptr<sqdb::SQStatement> kept;
    {
        auto rs = db->executeQuery("select 1");
        ASSERT_TRUE(rs);
        // The shared pointer outlives the result set, which ends with this scope. The compiled
        // statement is then held from outside while the connection closes.
        kept = rs->statement();
    }
    LogCapture log;
    EXPECT_TRUE(db->close());
    EXPECT_EQ(kept->statement(), nullptr) << "no handle may outlive its connection";
    EXPECT_FALSE(log.contains("error closing!"));
    kept.reset();  // and destroying the holder later touches nothing
}

TEST(SQDatabaseTest, ClosedConnectionAnswersWithoutTouchingTheLibrary) {
    SQDatabase db;
    LogCapture log;
    // With no handle to ask, these calls answer with 0, false or null.
    EXPECT_EQ(db.lastInsertRowId(), 0);
    EXPECT_EQ(db.changes(), 0);
    EXPECT_FALSE(db.setKey("secret"));
    EXPECT_FALSE(db.rekey("secret"));
    EXPECT_FALSE(db.validateSQL("select 1"));
    EXPECT_FALSE(db.executeStatements("select 1"));
    EXPECT_EQ(db.executeQuery("select 1"), nullptr);
    platform::Error error;
    EXPECT_FALSE(db.executeUpdateWithErrorAndBindings("create table t (a)", &error));
    EXPECT_EQ(error.domain, "SQDatabase");
    // The log line carries the object's address, so the test matches only up to the 0x.
    EXPECT_TRUE(log.contains("The SQDatabase <SQDatabase: 0x"));
    EXPECT_TRUE(log.contains("is not open."));
    // No SQLite handle exists to supply a code or a message, so both come from the wrapper itself.
    EXPECT_EQ(db.lastErrorCode(), SQLITE_MISUSE);
    EXPECT_EQ(db.lastErrorMessage(), "The database is not open");
}

TEST(SQDatabaseTest, ErrorCodesAndHadError) {
    auto db = sqdbtest::openMemoryDatabase();
    EXPECT_EQ(db->lastErrorCode(), SQLITE_OK);
    EXPECT_FALSE(db->hadError());
    auto rs = db->executeQuery("select 1 union all select 2");
    ASSERT_TRUE(rs);
    ASSERT_TRUE(rs->next());
    // SQLITE_ROW is not zero, although it reports a normal step. hadError() must therefore not
    // treat each code other than SQLITE_OK as a failure; the same goes for the end of the rows
    // below.
    EXPECT_EQ(db->lastErrorCode(), SQLITE_ROW);
    EXPECT_FALSE(db->hadError());
    rs->next();
    EXPECT_FALSE(rs->next());
    EXPECT_FALSE(db->hadError()) << db->lastErrorCode();

    LogCapture log;
    EXPECT_EQ(db->executeQuery("selec 1"), nullptr);
    EXPECT_EQ(db->lastErrorCode(), SQLITE_ERROR);
    EXPECT_TRUE(db->hadError());
    EXPECT_TRUE(log.contains("DB Error: 1 \"near \"selec\": syntax error\""));
    EXPECT_TRUE(log.contains("DB Query: selec 1"));
    // An in-memory database has no file to name, so the log shows (null).
    EXPECT_TRUE(log.contains("DB Path: (null)"));
    platform::Error error = db->lastError();
    EXPECT_EQ(error.domain, "SQDatabase");
    // 1 is SQLITE_ERROR, the code lastErrorCode() gave above; the Error object carries code and
    // message together.
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.text, "near \"selec\": syntax error");
}

// Busy handling: connection A holds an exclusive transaction; B waits for as long as its interval
// allows and then fails as busy. Only lower bounds are checked tightly (the handler must not give
// up early); the upper bounds are generous.
class BusyTest : public testing::Test {
  protected:
    void SetUp() override {
        path_ = sqdbtest::tempDatabasePath("busy.db");
        a_ = std::make_unique<SQDatabase>(path_);
        b_ = std::make_unique<SQDatabase>(path_);
        ASSERT_TRUE(a_->open());
        ASSERT_TRUE(a_->executeUpdate("create table t (a)"));
        ASSERT_TRUE(b_->open());
        // Without this read, B would first have to load the schema while A holds the lock, and
        // would fail while compiling. The tests expect the failure at the step.
        EXPECT_EQ(b_->intForQuery("select count(*) from t"), 0);  // B knows the schema already
        // The lock is taken last, because B's read above would otherwise be blocked as well.
        ASSERT_TRUE(a_->beginTransaction());
        ASSERT_TRUE(a_->inTransaction());
    }
    std::string path_;
    std::unique_ptr<SQDatabase> a_, b_;
};

TEST_F(BusyTest, DefaultIntervalRetriesForAboutTwoSeconds) {
    auto start = std::chrono::steady_clock::now();
    LogCapture log;
    EXPECT_FALSE(b_->executeUpdate("insert into t values (1)"));
    double waited = secondsSince(start);
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, 15.0);
    // 5 is SQLITE_BUSY, reported after the busy handler has stopped retrying.
    EXPECT_TRUE(log.contains("Unknown error calling sqlite3_step (5: database is locked) eu"));
    // Committing releases the exclusive lock, and B then succeeds on the same connection, with no
    // reopening after its failure.
    ASSERT_TRUE(a_->commit());
    EXPECT_FALSE(a_->inTransaction());
    EXPECT_TRUE(b_->executeUpdate("insert into t values (1)")) << "free again once A commits";
}

// The obsolete busy-retry calls change nothing: the interval stays, a busy write still gives up
// once it has passed, and each call says in the log what to use instead.
TEST_F(BusyTest, ObsoleteBusyRetryCallsChangeNothingAndSayWhatToUse) {
    b_->setMaxBusyRetryTimeInterval(0.3);
    LogCapture log;
    // The value passed is ignored: the old getter answers -1 and the real interval still reads
    // 0.3.
    b_->setBusyRetryTimeout(30000);
    EXPECT_EQ(b_->busyRetryTimeout(), -1);
    EXPECT_DOUBLE_EQ(b_->maxBusyRetryTimeInterval(), 0.3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b_->executeUpdate("insert into t values (1)"));
    double waited = secondsSince(start);
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(waited, 10.0);
    EXPECT_TRUE(log.contains("SQDB: busyRetryTimeout no longer works, please use maxBusyRetryTimeInterval"));
    EXPECT_TRUE(
        log.contains("SQDB: setBusyRetryTimeout does nothing, please use setMaxBusyRetryTimeInterval:"));
}

TEST_F(BusyTest, ShortIntervalAndNoHandler) {
    b_->setMaxBusyRetryTimeInterval(0.3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b_->executeUpdate("insert into t values (1)"));
    double waited = secondsSince(start);
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(waited, 10.0);

    // An interval of 0 means no retrying at all. The limit of 1.5 seconds lies below the default
    // wait of 2, so falling back to the default would be noticed.
    b_->setMaxBusyRetryTimeInterval(0);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b_->executeUpdate("insert into t values (1)"));
    EXPECT_LT(secondsSince(start), 1.5) << "with no handler a busy database fails at once";
}

TEST_F(BusyTest, BusyResultSetLogsAndCloses) {
    b_->setMaxBusyRetryTimeInterval(0.1);
    // The query compiles despite A's lock because B already knows the schema; the lock is met at
    // the first next().
    auto rs = b_->executeQuery("select * from t");
    ASSERT_TRUE(rs);
    LogCapture log;
    EXPECT_FALSE(rs->next());
    EXPECT_TRUE(log.contains("-[SQResultSet next]:154 Database busy (" + path_ + ")"));
    EXPECT_TRUE(log.contains("Database busy"));
    // The failed next() closed the set itself, although `rs` is still held here.
    EXPECT_FALSE(b_->hasOpenResultSets());
}

TEST(SQDatabaseTest, TransactionsFollowOnlyTheirOwnOperations) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(db->executeUpdate("create table t (a)"));
    // A deferred transaction takes no lock until its first statement needs one, yet
    // inTransaction() must be true at once.
    ASSERT_TRUE(db->beginDeferredTransaction());
    EXPECT_TRUE(db->inTransaction());
    ASSERT_TRUE(db->executeUpdate("insert into t values (1)"));
    ASSERT_TRUE(db->rollback());
    EXPECT_FALSE(db->inTransaction());
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 0);

    ASSERT_TRUE(db->beginTransaction());
    ASSERT_TRUE(db->executeUpdate("insert into t values (1)"));
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 1);

    LogCapture log;
    EXPECT_FALSE(db->commit()) << "no transaction is active";
    // The failed commit must not leave the connection marked as being in a transaction.
    EXPECT_FALSE(db->inTransaction());
}

TEST(SQDatabaseTest, SavePointNamesComeFromOneCounterForAllConnections) {
    auto first = sqdbtest::openMemoryDatabase();
    auto second = sqdbtest::openMemoryDatabase();
    // Tracing writes executed statements to the log, which is how the generated save point names
    // become visible here.
    first->setTraceExecution(true);
    second->setTraceExecution(true);
    LogCapture log;
    // The returned optional holds an error only on failure, so an empty one means the save point
    // was made and released.
    EXPECT_FALSE(first->inSavePoint([](bool&) {}).has_value());
    EXPECT_FALSE(second->inSavePoint([](bool&) {}).has_value());
    EXPECT_FALSE(first->inSavePoint([](bool&) {}).has_value());
    std::vector<long> numbers;
    // The pattern asks for "savepoint" right after the prefix, so release lines do not match and
    // three calls give three numbers.
    std::regex savepoint(R"(executeUpdate: savepoint 'dbSavePoint(\d+)';)");
    for (const auto& line : log.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, savepoint)) numbers.push_back(std::stol(m[1]));
    }
    ASSERT_EQ(numbers.size(), 3u);
    // Only the distances are checked, because earlier tests in the same process may have moved the
    // counter. If the first number is 7, the others must be 8 and 9, even though the middle one
    // comes from another connection.
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(numbers[2], numbers[0] + 2);
    EXPECT_TRUE(log.contains("release savepoint 'dbSavePoint" + std::to_string(numbers[0]) + "';"));
}

TEST(SQDatabaseTest, SavePointRollbackAndQuotedNames) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(db->executeUpdate("create table t (a)"));
    auto err = db->inSavePoint([&](bool& rollback) {
        EXPECT_TRUE(db->executeUpdate("insert into t values (1)"));
        // Setting the flag undoes the block's work, but that is a requested result and not a
        // failure, so no error comes back.
        rollback = true;
    });
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 0) << "the block asked for a roll back";
    err = db->inSavePoint([&](bool&) { EXPECT_TRUE(db->executeUpdate("insert into t values (2)")); });
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 1);

    platform::Error error;
    // The apostrophe would end the quoted name early in the SQL unless it is doubled, as in 'it''s
    // mine'. Start, rollback and release must all quote it alike to reach the same save point.
    EXPECT_TRUE(db->startSavePointWithName("it's mine", &error));
    EXPECT_TRUE(db->executeUpdate("insert into t values (3)"));
    EXPECT_TRUE(db->rollbackToSavePointWithName("it's mine", &error));
    // Rolling back to a save point undoes the work but leaves the save point open, so it still has
    // to be released.
    EXPECT_TRUE(db->releaseSavePointWithName("it's mine", &error));
    // The row with 3 is undone; the row with 2 from the block above remains.
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 1);

    LogCapture log;
    EXPECT_FALSE(db->releaseSavePointWithName("never started", &error));
    EXPECT_EQ(error.domain, "SQDatabase");
    EXPECT_NE(error.text.find("no such savepoint"), std::string::npos) << error.text;
}

TEST(SQDatabaseTest, SqlFunctionsAndNestedUseDuringAStatement) {
    auto db = sqdbtest::openMemoryDatabase();
    db->makeFunctionNamed("twice", 1, [](sqlite3_context* context, int argc, sqlite3_value** argv) {
        ASSERT_EQ(argc, 1);
        sqlite3_result_int64(context, 2 * sqlite3_value_int64(argv[0]));
    });
    EXPECT_EQ(db->intForQuery("select twice(21)"), 42);

    ASSERT_TRUE(db->executeUpdate("create table t (a)"));
    ASSERT_TRUE(db->executeUpdate("insert into t values (1)"));
    bool nestedGaveNone = false;
    db->makeFunctionNamed("nested", 1, [&](sqlite3_context* context, int, sqlite3_value**) {
        // This runs inside a step of the outer update, while the connection is in use, so nested
        // calls must answer with nothing. The row inserted above would otherwise give a last row
        // id of 1, not 0.
        nestedGaveNone = db->executeQuery("select 1") == nullptr && db->lastInsertRowId() == 0;
        sqlite3_result_int(context, 5);
    });
    LogCapture log;
    EXPECT_TRUE(db->executeUpdate("update t set a = nested(a)"));
    EXPECT_TRUE(nestedGaveNone);
    EXPECT_TRUE(log.contains("is currently in use."));
    // The refused nested query did not disturb the outer update: the function's result, 5, was
    // stored.
    EXPECT_EQ(db->intForQuery("select a from t"), 5);
    // The in-use mark must be cleared afterwards, or later calls on this connection would be
    // refused as well.
    EXPECT_FALSE(db->isExecutingStatement());

    // An exception must not travel through SQLite's C frames. It is turned into an ordinary SQL
    // error whose message is the exception's text.
    db->makeFunctionNamed("throws", 0,
                          [](sqlite3_context*, int, sqlite3_value**) { throw std::runtime_error("no way"); });
    // Compiling does not call the function, so executeQuery gives a set and the failure appears at
    // next().
    EXPECT_EQ(db->executeQuery("select throws()")->next(), false);
    EXPECT_TRUE(log.contains("Error calling sqlite3_step (1: no way) rs"));
}

TEST(SQDatabaseTest, BatchesRunEveryStatementAndStopOnRequest) {
    auto db = sqdbtest::openMemoryDatabase();
    EXPECT_TRUE(db->executeStatements(
        "create table t (a, b); insert into t values (1, 'x'); insert into t values (2, NULL); "
        "insert into t values (3, 'z');"));
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 3);

    std::vector<platform::ValueMap> rows;
    // The callback runs once per row; returning 0 asks for the next one.
    EXPECT_TRUE(db->executeStatements("select a, b from t order by a", [&](const platform::ValueMap& row) {
        rows.push_back(row);
        return 0;
    }));
    ASSERT_EQ(rows.size(), 3u);
    // Column a holds the integer 1, yet the batch call hands it over as the text "1". NULL stays a
    // null value and does not become an empty text.
    EXPECT_EQ(rows[0].at("a"), Value("1")) << "batch rows hold texts";
    EXPECT_TRUE(rows[1].at("b").isNull());

    int seen = 0;
    LogCapture log;
    // A result other than 0 stops the batch: one of three rows is seen, and the call reports false
    // although the SQL itself was valid.
    EXPECT_FALSE(db->executeStatements("select a from t", [&](const platform::ValueMap&) {
        ++seen;
        return 1;
    }));
    EXPECT_EQ(seen, 1);
    // No transaction surrounds a batch, so the insert before the bad statement stays: 3 rows
    // become 4. A caller who needs all or nothing must open a transaction first.
    EXPECT_FALSE(db->executeStatements("insert into t values (4, 'w'); bogus statement;"));
    EXPECT_TRUE(log.contains("Error inserting batch: near \"bogus\": syntax error"));
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 4) << "statements before the bad one ran";
}

TEST(SQDatabaseTest, InsertIdAndChanges) {
    auto db = sqdbtest::openMemoryDatabase();
    ASSERT_TRUE(db->executeUpdate("create table t (id integer primary key, a)"));
    ASSERT_TRUE(db->executeUpdate("insert into t (a) values (?)", 1));
    ASSERT_TRUE(db->executeUpdate("insert into t (a) values (?)", 2));
    // The id column is left out of both inserts, so SQLite numbers the rows 1 and 2.
    EXPECT_EQ(db->lastInsertRowId(), 2);
    // With no where clause the update touches both rows, and changes() counts the rows of this
    // last statement.
    ASSERT_TRUE(db->executeUpdate("update t set a = 0"));
    EXPECT_EQ(db->changes(), 2);
}

}  // namespace
