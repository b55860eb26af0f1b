// Many threads on the pool and on the queue at once. Built and run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"
#include "sqdb/sq_database_pool.h"
#include "sqdb/sq_database_queue.h"
#include "tests/sqdb/sqdb_test_util.h"

using sqdb::SQDatabase;
using sqdb::SQDatabasePool;
using sqdb::SQDatabaseQueue;

namespace {

// Both tests check their totals against the product, 8 * 100 = 800 calls.
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 100;

// Calls body(t) on kThreads threads and returns once all have ended. The thread number is copied
// because the loop goes on changing it; the body can be held by reference because the joins come
// before the return.
template <class Body>
void onThreads(Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&body, t] { body(t); });
    for (auto& thread : threads) thread.join();
}

class CountingDelegate : public sqdb::SQDatabasePoolDelegate {
  public:
    bool databasePoolDidAddDatabase(SQDatabasePool&, SQDatabase& db) override {
        // With a shorter wait an insert could give up as busy, and the checks on executeUpdate
        // below would fail.
        db.setMaxBusyRetryTimeInterval(30.0);  // writers on other connections wait their turn
        created.fetch_add(1);
        return true;
    }
    std::atomic<int> created{0};
};

TEST(PoolStressTest, ManyThreadsShareALimitedPool) {
    std::string path = sqdbtest::tempDatabasePath("pool.db");
    SQDatabasePool pool(path);
    // Eight threads compete for three connections, so a call may find none free; inDatabase then
    // returns false without running its block.
    pool.setMaximumNumberOfDatabasesToCreate(3);
    CountingDelegate delegate;
    pool.setDelegate(&delegate);
    // The table must exist before the threads start, since their first statement is an insert.
    ASSERT_TRUE(pool.inDatabase(
        [](SQDatabase& db) { EXPECT_TRUE(db.executeUpdate("create table t (thread integer, n integer)")); }));
    platform::LogCapture log;  // the limit message of refused calls is expected here
    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    std::atomic<std::uint64_t> mostOpen{0};
    onThreads([&](int t) {
        for (int i = 0; i < kCallsPerThread; ++i) {
            bool ran = pool.inDatabase([&](SQDatabase& db) {
                std::uint64_t open = pool.countOfOpenDatabases();
                std::uint64_t seen = mostOpen.load();
                // Raises the maximum without a lock. A failed exchange reloads `seen`: with open =
                // 2 and seen = 1, if another thread has just stored 3, seen becomes 3 and the loop
                // ends without lowering it.
                while (open > seen && !mostOpen.compare_exchange_weak(seen, open)) {
                }
                EXPECT_TRUE(db.executeUpdate("insert into t values (?, ?)", t, i));
                // The thread's own insert is already committed, so at least that row must be
                // visible, whichever connection the call was given.
                EXPECT_GE(db.intForQuery("select count(*) from t where thread = ?", t), 1);
            });
            (ran ? done : refused).fetch_add(1);
            // A refused call is not tried again; yielding gives the threads that hold connections
            // a chance to finish.
            if (!ran) std::this_thread::yield();
        }
    });
    EXPECT_EQ(done + refused, kThreads * kCallsPerThread);
    // Guards against an empty success, in which all calls were refused and the other checks held
    // trivially.
    EXPECT_GT(done.load(), 0);
    EXPECT_LE(delegate.created.load(), 3);
    EXPECT_LE(mostOpen.load(), 3u);
    EXPECT_EQ(pool.countOfCheckedOutDatabases(), 0u);
    int rows = 0;
    pool.inDatabase([&](SQDatabase& db) { rows = db.intForQuery("select count(*) from t"); });
    // Refused calls insert nothing, so the rows match the calls that ran and not the full 800.
    EXPECT_EQ(rows, done.load());
    pool.releaseAllDatabases();
    // The delegate is declared after the pool and so is destroyed before it; the pool must not
    // keep a pointer to it.
    pool.setDelegate(nullptr);
}

TEST(QueueStressTest, EveryBlockRunsAloneOnTheOneConnection) {
    auto queue = SQDatabaseQueue::databaseQueueWithPath(sqdbtest::tempDatabasePath("queue.db"));
    ASSERT_TRUE(queue);
    queue->inDatabase([](SQDatabase& db) {
        EXPECT_TRUE(db.executeUpdate("create table counter (n integer)"));
        EXPECT_TRUE(db.executeUpdate("insert into counter values (0)"));
    });
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    onThreads([&](int t) {
        for (int i = 0; i < kCallsPerThread; ++i) {
            auto body = [&](SQDatabase& db) {
                // fetch_add returns the value before the addition, so anything but 0 means another
                // block is still inside.
                if (inside.fetch_add(1) != 0) overlapped = true;
                // Read, then write: a lost update shows if two blocks ever ran together.
                int n = db.intForQuery("select n from counter");
                // Under inDatabase no transaction joins the read and the write, so the queue alone
                // keeps them together. If two blocks both read 5, both would write 6 and the final
                // count would be 799.
                EXPECT_TRUE(db.executeUpdate("update counter set n = ?", n + 1));
                inside.fetch_sub(1);
            };
            // Adding the thread number makes the threads start on different kinds of call, so
            // transactions, save points and plain blocks meet in the queue. The blocks leave the
            // rollback flag alone, so their updates are kept.
            if ((t + i) % 3 == 0) {
                queue->inTransaction([&](SQDatabase& db, bool&) { body(db); });
            } else if ((t + i) % 3 == 1) {
                queue->inSavePoint([&](SQDatabase& db, bool&) { body(db); });
            } else {
                queue->inDatabase(body);
            }
        }
    });
    EXPECT_FALSE(overlapped.load());
    int n = 0;
    queue->inDatabase([&](SQDatabase& db) { n = db.intForQuery("select n from counter"); });
    EXPECT_EQ(n, kThreads * kCallsPerThread);
}

}  // namespace
