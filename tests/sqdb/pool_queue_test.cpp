// The connection pool and the serial connection queue.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"
#include "sqdb/sq_database_pool.h"
#include "sqdb/sq_database_queue.h"
#include "tests/sqdb/sqdb_test_util.h"

using platform::LogCapture;
using sqdb::SQDatabase;
using sqdb::SQDatabasePool;
using sqdb::SQDatabaseQueue;

namespace {

// ------------------------------------------------------------------ pool

TEST(PoolTest, LimitAndCounts) {
    // The flags value 6 is SQLITE_OPEN_READWRITE (2) plus SQLITE_OPEN_CREATE (4), so a missing
    // file is created.
    SQDatabasePool pool(sqdbtest::tempDatabasePath());
    EXPECT_EQ(pool.openFlags(), 6);
    pool.setMaximumNumberOfDatabasesToCreate(2);
    auto first = pool.db();
    auto second = pool.db();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->sqliteHandle() && second->sqliteHandle()) << "connections come out open";
    LogCapture log;
    // At the limit the pool returns null at once instead of waiting for a connection to come back,
    // so callers have to check the result.
    EXPECT_EQ(pool.db(), nullptr);
    EXPECT_TRUE(log.contains("Maximum number of databases (2) has already been reached!"));
    EXPECT_EQ(pool.countOfCheckedOutDatabases(), 2u);
    EXPECT_EQ(pool.countOfCheckedInDatabases(), 0u);

    pool.pushDatabaseBackInPool(second);
    EXPECT_EQ(pool.countOfCheckedInDatabases(), 1u);
    EXPECT_EQ(pool.countOfCheckedOutDatabases(), 1u);
    EXPECT_EQ(pool.countOfOpenDatabases(), 2u);
    // The idle connection is reused although the limit is reached, since the limit is on
    // connections created. This call also checks it out again, which is why both are pushed back
    // below.
    EXPECT_EQ(pool.db(), second) << "an idle connection is handed out again";

    pool.pushDatabaseBackInPool(first);
    pool.pushDatabaseBackInPool(second);
    pool.releaseAllDatabases();
    EXPECT_EQ(pool.countOfOpenDatabases(), 0u);
    // Pushing null is ignored and changes no count.
    pool.pushDatabaseBackInPool(nullptr);
    EXPECT_EQ(pool.countOfOpenDatabases(), 0u);
}

TEST(PoolTest, PushingBackTwiceRaises) {
    SQDatabasePool pool;
    auto db = pool.db();
    ASSERT_TRUE(db);
    pool.pushDatabaseBackInPool(db);
    // A try block is used instead of EXPECT_THROW because both the name and the message of the
    // exception are checked.
    try {
        pool.pushDatabaseBackInPool(db);
        FAIL() << "no exception";
    } catch (const sqdb::SQDatabasePoolException& e) {
        EXPECT_EQ(e.name(), "Database already in pool");
        EXPECT_STREQ(e.what(), "The SQDatabase being put back into the pool is already present in the pool");
    }
    // The refused push must not list the connection twice, or two callers could later be given the
    // same one.
    EXPECT_EQ(pool.countOfCheckedInDatabases(), 1u);
    EXPECT_EQ(pool.countOfCheckedOutDatabases(), 0u);
}

class RecordingDelegate : public sqdb::SQDatabasePoolDelegate {
  public:
    // The pool asks this before it hands out a connection, whether new or idle. Otherwise the
    // result of setKey is the answer, so the connection is already prepared when the caller gets
    // it.
    std::optional<bool> databasePoolShouldAddDatabaseToPool(SQDatabasePool&, SQDatabase& db) override {
        ++asked;
        if (refuse) return false;
        return db.setKey("pool key");
    }
    // This is called for new connections only, after they have been accepted.
    bool databasePoolDidAddDatabase(SQDatabasePool&, SQDatabase&) override {
        ++added;
        return true;
    }
    bool refuse = false;
    int asked = 0;
    int added = 0;
};

TEST(PoolTest, DelegateMayRefuseAndIsToldOfNewConnections) {
    std::string path = sqdbtest::tempDatabasePath();
    SQDatabasePool pool(path);
    // With a limit of one, any slot that a refused connection kept would make the next db() call
    // fail.
    pool.setMaximumNumberOfDatabasesToCreate(1);
    RecordingDelegate delegate;
    pool.setDelegate(&delegate);

    delegate.refuse = true;
    EXPECT_EQ(pool.db(), nullptr);
    EXPECT_EQ(pool.countOfOpenDatabases(), 0u);

    // The refused connection held no slot: the one allowed connection can still be made.
    delegate.refuse = false;
    auto db = pool.db();
    ASSERT_TRUE(db);
    EXPECT_EQ(delegate.added, 1);
    EXPECT_TRUE(db->executeUpdate("create table t (a)"));
    pool.pushDatabaseBackInPool(db);

    // An idle connection handed out again is not new: asked again, but not added again.
    auto again = pool.db();
    EXPECT_EQ(again, db);
    // The three questions were for the refused connection, the accepted new one and the same one
    // when it was idle.
    EXPECT_EQ(delegate.asked, 3);
    EXPECT_EQ(delegate.added, 1);

    // Refusing an idle connection takes it out of the pool.
    delegate.refuse = true;
    // Giving a connection back asks nothing. The refusal takes effect at the next db() call, which
    // drops the connection and returns null.
    pool.pushDatabaseBackInPool(again);
    EXPECT_EQ(pool.db(), nullptr);
    EXPECT_EQ(pool.countOfOpenDatabases(), 0u);
    // The pool keeps a plain pointer to the delegate. The delegate was declared after the pool and
    // so is destroyed first, which is why the pointer is cleared here.
    pool.setDelegate(nullptr);
}

TEST(PoolTest, OpenFailureGivesNoConnectionAndSkipsTheBlock) {
    // Constructing the pool opens nothing, so a bad path shows only when the first connection is
    // needed.
    SQDatabasePool pool(std::string("/nonexistent-folder/x.db"));
    LogCapture log;
    bool called = false;
    EXPECT_FALSE(pool.inDatabase([&](SQDatabase&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_TRUE(log.contains("Could not open up the database at path /nonexistent-folder/x.db"));
    EXPECT_EQ(pool.countOfOpenDatabases(), 0u);
    // inSavePoint reports through an optional error, so having a value here means failure, the
    // opposite sense of the bool from inDatabase.
    EXPECT_TRUE(pool.inSavePoint([](SQDatabase&, bool&) {}).has_value());
}

TEST(PoolTest, TransactionsAndSavePoints) {
    SQDatabasePool pool(sqdbtest::tempDatabasePath());
    EXPECT_TRUE(pool.inDatabase([](SQDatabase& db) { EXPECT_TRUE(db.executeUpdate("create table t (a)")); }));
    pool.inTransaction([](SQDatabase& db, bool&) { db.executeUpdate("insert into t values (1)"); });
    // Setting rollback makes the pool undo the block's work when the block returns, so row 2 never
    // becomes permanent.
    pool.inDeferredTransaction([](SQDatabase& db, bool& rollback) {
        db.executeUpdate("insert into t values (2)");
        rollback = true;
    });
    LogCapture log;
    auto err = pool.inSavePoint([](SQDatabase& db, bool& rollback) {
        // Tracing starts inside the block, after the save point was opened. The first line logged
        // is therefore the insert, and the savepoint name found further down comes from the
        // statements that end it.
        db.setTraceExecution(true);
        db.executeUpdate("insert into t values (3)");
        rollback = true;
    });
    // A rollback that the block asked for is not an error, so nothing is returned.
    EXPECT_FALSE(err.has_value());
    EXPECT_TRUE(
        std::regex_search(log.lines().front(), std::regex("executeUpdate: insert into t values \\(3\\)")));
    bool named = false;
    for (const auto& line : log.lines())
        named |= std::regex_search(line, std::regex("savepoint 'savePoint\\d+'"));
    EXPECT_TRUE(named) << "the pool's save points are named savePoint<n>";
    int count = -1;
    pool.inDatabase([&](SQDatabase& db) { count = db.intForQuery("select count(*) from t"); });
    // Only the row from inTransaction is left, since the other two blocks asked for a rollback.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pool.countOfCheckedOutDatabases(), 0u);

    // The exception reaches the caller unchanged, after the pool has taken its connection back.
    EXPECT_THROW(pool.inDatabase([](SQDatabase&) { throw std::runtime_error("block failed"); }),
                 std::runtime_error);
    EXPECT_EQ(pool.countOfCheckedOutDatabases(), 0u) << "a throwing block still gives its connection back";
    int ran = 0;
    // The block has run by the time the call returns, so the counter can be read right away.
    pool.executeLocked([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

// ------------------------------------------------------------------ queue

TEST(QueueTest, CreationFailsForAFileThatCannotBeOpened) {
    LogCapture log;
    // Unlike the pool, a queue opens its connection when it is created, so a bad path gives a null
    // queue.
    EXPECT_EQ(SQDatabaseQueue::databaseQueueWithPath(std::string("/nonexistent-folder/x.db")), nullptr);
    EXPECT_TRUE(log.contains("Could not create database queue for path /nonexistent-folder/x.db"));
}

TEST(QueueTest, CloseThenUseReopensTheFile) {
    std::string path = sqdbtest::tempDatabasePath();
    auto queue = SQDatabaseQueue::databaseQueueWithPath(path);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->openFlags(), 6);
    EXPECT_TRUE(queue->inDatabase([](SQDatabase& db) {
        EXPECT_TRUE(db.executeUpdate("create table t (a)"));
        EXPECT_TRUE(db.executeUpdate("insert into t values (1)"));
    }));
    // Closing drops only the connection. The path is kept, and the next block opens the file again
    // and finds the row written before.
    queue->close();
    EXPECT_FALSE(queue->isOpen());
    int count = 0;
    EXPECT_TRUE(queue->inDatabase([&](SQDatabase& db) { count = db.intForQuery("select count(*) from t"); }));
    EXPECT_EQ(count, 1);

    // Reopening can fail too: then the block is not called.
    queue->close();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    // The path is changed while the queue is closed, so it is first used when the next block makes
    // the queue reopen.
    queue->setPath(std::string("/nonexistent-folder/y.db"));
    LogCapture log;
    bool called = false;
    EXPECT_FALSE(queue->inDatabase([&](SQDatabase&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_TRUE(log.contains("SQDatabaseQueue could not reopen database for path /nonexistent-folder/y.db"));
}

TEST(QueueTest, TransactionsSavePointsAndLeftoverResultSets) {
    auto queue = SQDatabaseQueue::databaseQueueWithPath(sqdbtest::tempDatabasePath());
    ASSERT_TRUE(queue);
    queue->inDatabase([](SQDatabase& db) { db.executeUpdate("create table t (a)"); });
    queue->inTransaction([](SQDatabase& db, bool&) { db.executeUpdate("insert into t values (1)"); });
    queue->inDeferredTransaction([](SQDatabase& db, bool& rollback) {
        db.executeUpdate("insert into t values (2)");
        rollback = true;
    });
    auto err = queue->inSavePoint([](SQDatabase& db, bool& rollback) {
        db.executeUpdate("insert into t values (3)");
        rollback = true;
    });
    EXPECT_FALSE(err.has_value());

    LogCapture log;
    // The set is declared after the queue, so it is destroyed first and never outlives the
    // connection it reads from.
    std::unique_ptr<sqdb::SQResultSet> leftover;
    // The block moves its open set out to the test. The queue only logs a warning about this and
    // leaves the set usable.
    queue->inDatabase([&](SQDatabase& db) { leftover = db.executeQuery("select a from t"); });
    EXPECT_TRUE(
        log.contains("Warning: there is at least one open result set around after performing "
                     "[SQDatabaseQueue inDatabase:]"));
    // The set is read inside another block, because the connection should be used only on its
    // queue. Reaching the end closes it, which clears the open-set check.
    queue->inDatabase([&](SQDatabase& db) {
        ASSERT_TRUE(leftover->next());
        EXPECT_EQ(leftover->intForColumnIndex(0), 1);
        EXPECT_FALSE(leftover->next());
        EXPECT_FALSE(db.hasOpenResultSets());
    });

    EXPECT_THROW(queue->inDatabase([](SQDatabase&) { throw std::runtime_error("block failed"); }),
                 std::runtime_error);
    // The exception must release the queue on its way out, or this call would block forever.
    EXPECT_TRUE(queue->inDatabase([](SQDatabase&) {})) << "the queue goes on after a block that threw";
}

// Each queue guards its own connection, so waiting for the second from inside the first cannot
// become a wait on itself. The calls are synchronous, so value is already set when it is read.
TEST(QueueTest, CallingAnotherQueueFromABlockWorks) {
    auto first = SQDatabaseQueue::databaseQueueWithPath(std::nullopt);
    auto second = SQDatabaseQueue::databaseQueueWithPath(std::nullopt);
    ASSERT_TRUE(first && second);
    int value = 0;
    first->inDatabase([&](SQDatabase&) {
        second->inDatabase([&](SQDatabase& db) { value = db.intForQuery("select 41 + 1"); });
    });
    EXPECT_EQ(value, 42);
    // A plain dispatch queue around the call is no obstacle either.
    auto dispatch = platform::DispatchQueue::serial("sqdb.test.outer");
    dispatch->sync([&] { first->inDatabase([&](SQDatabase& db) { value = db.intForQuery("select 7"); }); });
    EXPECT_EQ(value, 7);
}

using QueueDeathTest = testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this alias. The call must die in the child process with a clear message, since going on
// would mean waiting forever for a block that is itself waiting.
TEST_F(QueueDeathTest, ReentrantInDatabaseStopsTheProcess) {
    auto queue = SQDatabaseQueue::databaseQueueWithPath(std::nullopt);
    ASSERT_TRUE(queue);
    EXPECT_DEATH(
        queue->inDatabase([&](SQDatabase&) { queue->inDatabase([](SQDatabase&) {}); }),
        "currentSyncQueue != self: inDatabase: was called reentrantly on the same queue, which would lead "
        "to a deadlock");
}

TEST_F(QueueDeathTest, ReentrantTransactionsAndSavePointsStopTheProcessToo) {
    auto queue = SQDatabaseQueue::databaseQueueWithPath(std::nullopt);
    ASSERT_TRUE(queue);
    EXPECT_DEATH(queue->inDatabase([&](SQDatabase&) { queue->inTransaction([](SQDatabase&, bool&) {}); }),
                 "inTransaction: was called reentrantly on the same queue");
    // The message names the inner call, the one that would block, and not the block around it.
    EXPECT_DEATH(
        queue->inTransaction([&](SQDatabase&, bool&) { queue->inSavePoint([](SQDatabase&, bool&) {}); }),
        "inSavePoint: was called reentrantly on the same queue");
    // close() also waits for its turn on the queue, so it falls under the same rule.
    EXPECT_DEATH(queue->inSavePoint([&](SQDatabase&, bool&) { queue->close(); }),
                 "close was called reentrantly on the same queue");
    // Through another queue's block the call is still a wait on itself.
    auto other = SQDatabaseQueue::databaseQueueWithPath(std::nullopt);
    // The innermost call runs directly inside a block of the other queue. A check that looked only
    // at the nearest queue would miss that the first one is still busy further out.
    EXPECT_DEATH(queue->inDatabase([&](SQDatabase&) {
        other->inDatabase([&](SQDatabase&) { queue->inDatabase([](SQDatabase&) {}); });
    }),
                 "inDatabase: was called reentrantly on the same queue");
}



// ------------------------------------------------------------------ a block that throws

// Whatever a throwing block wrote is undone before its connection is used again: another connection
// can write at once (no "database is locked"), and the next transaction commits only its own row.
TEST(ThrowingBlockTest, LeavesNoTransactionOpen) {
    using Body = std::function<void(const std::string& path, const std::function<void(SQDatabase&)>& failing,
                                    const std::function<void(SQDatabase&)>& next)>;
    // The failed block, then another connection's write before the next block runs.
    std::function<void()> otherConnectionWrites;
    // The other connection writes while the pool or queue of the case still exists. Its destructor
    // therefore cannot end a transaction that the failed block left open and so hide it. The loop
    // below assigns otherConnectionWrites before each case runs.
    auto failed = [&](const std::function<void()>& run) {
        EXPECT_THROW(run(), std::runtime_error);
        otherConnectionWrites();
    };
    struct Case {
        const char* name;
        Body body;
    } cases[] = {
        {"pool inDatabase",
         [&](const std::string& path, auto& failing, auto& next) {
             SQDatabasePool pool(path);
             // inDatabase starts no transaction of its own, so the block begins one. It must be
             // undone even though the pool did not open it.
             failed([&] { pool.inDatabase([&](SQDatabase& db) { db.beginTransaction(); failing(db); }); });
             pool.inTransaction([&](SQDatabase& db, bool&) { next(db); });
         }},
        {"pool inTransaction",
         [&](const std::string& path, auto& failing, auto& next) {
             SQDatabasePool pool(path);
             failed([&] { pool.inTransaction([&](SQDatabase& db, bool&) { failing(db); }); });
             pool.inTransaction([&](SQDatabase& db, bool&) { next(db); });
         }},
        {"pool inSavePoint",
         [&](const std::string& path, auto& failing, auto& next) {
             SQDatabasePool pool(path);
             failed([&] { pool.inSavePoint([&](SQDatabase& db, bool&) { failing(db); }); });
             // SQLite refuses BEGIN while a transaction is open, so a save point left behind on
             // the reused connection would spoil this call too.
             pool.inTransaction([&](SQDatabase& db, bool&) { next(db); });
         }},
        {"queue inDatabase",
         [&](const std::string& path, auto& failing, auto& next) {
             auto queue = SQDatabaseQueue::databaseQueueWithPath(path);
             failed([&] { queue->inDatabase([&](SQDatabase& db) { db.beginTransaction(); failing(db); }); });
             queue->inTransaction([&](SQDatabase& db, bool&) { next(db); });
         }},
        {"queue inTransaction",
         [&](const std::string& path, auto& failing, auto& next) {
             auto queue = SQDatabaseQueue::databaseQueueWithPath(path);
             failed([&] { queue->inTransaction([&](SQDatabase& db, bool&) { failing(db); }); });
             queue->inTransaction([&](SQDatabase& db, bool&) { next(db); });
         }},
        {"queue inDeferredTransaction",
         [&](const std::string& path, auto& failing, auto& next) {
             auto queue = SQDatabaseQueue::databaseQueueWithPath(path);
             // A deferred transaction takes its write lock only at the first write, which here is
             // the insert in failing.
             failed([&] { queue->inDeferredTransaction([&](SQDatabase& db, bool&) { failing(db); }); });
             queue->inTransaction([&](SQDatabase& db, bool&) { next(db); });
         }},
        {"queue inSavePoint",
         [&](const std::string& path, auto& failing, auto& next) {
             auto queue = SQDatabaseQueue::databaseQueueWithPath(path);
             failed([&] { queue->inSavePoint([&](SQDatabase& db, bool&) { failing(db); }); });
             queue->inTransaction([&](SQDatabase& db, bool&) { next(db); });
         }},
        {"connection inSavePoint",
         [&](const std::string& path, auto& failing, auto& next) {
             // This case uses one connection with no pool or queue around it, so the undo has to
             // come from inSavePoint itself. The next transaction is begun and committed by hand.
             SQDatabase db(path);
             ASSERT_TRUE(db.open());
             failed([&] { db.inSavePoint([&](bool&) { failing(db); }); });
             db.beginTransaction();
             next(db);
             db.commit();
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a file of its own, such as throw0.db for the first, so rows from one
        // cannot affect the counts of another.
        const std::string path = sqdbtest::tempDatabasePath("throw" + std::to_string(n++) + ".db");
        {
            // The inner scope closes this connection before the case starts, so it cannot hold a
            // lock on the file.
            SQDatabase setup(path);
            ASSERT_TRUE(setup.open());
            ASSERT_TRUE(setup.executeUpdate("create table t (v text)"));
        }
        bool otherWrote = false;
        std::string otherError;
        auto failing = [&](SQDatabase& db) {
            // The insert succeeds before the throw, so there is a real write and a held lock to
            // undo.
            EXPECT_TRUE(db.executeUpdate("insert into t values ('failed block')"));
            throw std::runtime_error("block failed");
        };
        otherConnectionWrites = [&] {
            SQDatabase other(path);
            EXPECT_TRUE(other.open());
            // The short retry time makes the write fail soon if a lock is still held, instead of
            // waiting it out.
            other.setMaxBusyRetryTimeInterval(0.2);
            otherWrote = other.executeUpdate("insert into t values ('other')");
            // The message is copied while the connection still exists, so that a failure below can
            // print the reason.
            otherError = other.lastErrorMessage();
        };
        auto next = [&](SQDatabase& db) { EXPECT_TRUE(db.executeUpdate("insert into t values ('next')")); };
        c.body(path, failing, next);
        EXPECT_TRUE(otherWrote) << otherError;
        // A new connection sees only what was committed to the file.
        SQDatabase check(path);
        ASSERT_TRUE(check.open());
        // A leftover transaction joined by the next block would have been committed with it, and
        // this count would be 1. The row from the other connection is checked through otherWrote
        // instead.
        EXPECT_EQ(check.intForQuery("select count(*) from t where v = 'failed block'"), 0);
        EXPECT_EQ(check.intForQuery("select count(*) from t where v = 'next'"), 1);
    }
}

}  // namespace
