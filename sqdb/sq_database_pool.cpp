/*
 * Lends database connections to callers and takes them back, keeping one list of idle connections
 * and one of those in use. A call such as inDatabase checks a connection out through db(), runs
 * the caller's block on it and returns it with pushDatabaseBackInPool, even when the block throws.
 * Both lists are touched only on the serial lock queue, which makes each move between them a
 * single step to other threads. The blocks themselves run outside that queue, so work on different
 * connections can overlap.
 */
#include "sqdb/sq_database_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "platform/foundation/log.h"

namespace sqdb {

namespace {
// Shared by all pools in the process. fetch_add returns the value before the increment, so the
// names run savePoint0, savePoint1 and so on, without repeats between threads.
std::atomic<long> poolSavePointCounter{0};

bool holds(const std::vector<std::shared_ptr<SQDatabase>>& list, const std::shared_ptr<SQDatabase>& db) {
    return std::find(list.begin(), list.end(), db) != list.end();
}

void removeFrom(std::vector<std::shared_ptr<SQDatabase>>& list, const std::shared_ptr<SQDatabase>& db) {
    list.erase(std::remove(list.begin(), list.end(), db), list.end());
}
}  // namespace

std::shared_ptr<SQDatabasePool> SQDatabasePool::databasePoolWithPath(std::optional<std::string> path) {
    return std::make_shared<SQDatabasePool>(std::move(path));
}

std::shared_ptr<SQDatabasePool> SQDatabasePool::databasePoolWithPath(std::optional<std::string> path,
                                                                     int flags) {
    return std::make_shared<SQDatabasePool>(std::move(path), flags);
}

SQDatabasePool::SQDatabasePool() : SQDatabasePool(std::nullopt) {}

SQDatabasePool::SQDatabasePool(std::optional<std::string> path, int flags)
    : path_(std::move(path)), openFlags_(flags) {
    lockQueue_ = platform::DispatchQueue::serial("sqdb." + description());
}

SQDatabasePool::~SQDatabasePool() {
    delegate_.store(nullptr);
    lockQueue_.reset();
}

std::string SQDatabasePool::description() const {
    return objectDescription("SQDatabasePool", this);
}

// Reuses the idle connection that was returned last, or creates one if none is idle. Null means
// that the limit is reached, the open failed or the delegate refused; callers have to check for
// it.
std::shared_ptr<SQDatabase> SQDatabasePool::db() {
    std::shared_ptr<SQDatabase> result;
    std::exception_ptr failure;  // a delegate that throws must not leave the lock queue waiting
    lockQueue_->sync([&] {
        try {
            std::shared_ptr<SQDatabase> db;
            bool shouldNotifyDelegate = false;
            if (!databaseInPool_.empty()) {
                db = databaseInPool_.back();
                databaseInPool_.pop_back();
                databaseOutPool_.push_back(db);
            } else {
                std::uint64_t limit = maximumNumberOfDatabasesToCreate();
                // A limit of 0 means no limit. With a limit of 3 and three connections in use, the
                // sum is 3 and the request is turned down at once rather than waiting for a
                // return.
                if (limit != 0 && databaseInPool_.size() + databaseOutPool_.size() >= limit) {
                    platform::logFormat("Maximum number of databases (%ld) has already been reached!",
                                        static_cast<long>(limit));
                    return;
                }
                db = SQDatabase::databaseWithPath(path_);
                shouldNotifyDelegate = true;
            }
            if (!db->openWithFlags(openFlags_)) {
                platform::logFormat("Could not open up the database at path %s",
                                    path_ ? path_->c_str() : "(null)");
                // A connection that cannot be opened holds no slot of the pool.
                removeFrom(databaseOutPool_, db);
                return;
            }
            // Loaded once, so that the question and the later notice go to the same delegate even
            // if another is set in between. Both calls happen on the lock queue.
            SQDatabasePoolDelegate* delegate = delegate_.load();
            if (delegate) {
                std::optional<bool> shouldAdd = delegate->databasePoolShouldAddDatabaseToPool(*this, *db);
                // Only an explicit false refuses the connection; an empty answer counts as
                // consent.
                if (shouldAdd.has_value() && !*shouldAdd) {
                    db->close();
                    // A refused connection leaves the pool entirely, so that the counts stay right and
                    // its slot under the limit is free again.
                    removeFrom(databaseOutPool_, db);
                    return;
                }
            }
            // A reused connection was already moved to this list above, so only a new one is added
            // here, and the delegate hears of each connection once, when it joins.
            if (!holds(databaseOutPool_, db)) {
                databaseOutPool_.push_back(db);
                if (shouldNotifyDelegate && delegate) delegate->databasePoolDidAddDatabase(*this, *db);
            }
            result = std::move(db);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Null is ignored. Returning a connection that is already idle throws, since a second entry could
// lend the same connection to two users at once.
void SQDatabasePool::pushDatabaseBackInPool(const std::shared_ptr<SQDatabase>& db) {
    if (!db) return;
    bool alreadyInPool = false;
    lockQueue_->sync([&] {
        if (holds(databaseInPool_, db)) {
            alreadyInPool = true;
            return;
        }
        databaseInPool_.push_back(db);
        removeFrom(databaseOutPool_, db);
    });
    // Raised outside the lock queue, so that the queue is never left holding an exception.
    if (alreadyInPool) {
        throw SQDatabasePoolException(
            "Database already in pool",
            "The SQDatabase being put back into the pool is already present in the pool");
    }
}

std::uint64_t SQDatabasePool::countOfCheckedInDatabases() {
    std::uint64_t count = 0;
    lockQueue_->sync([&] { count = databaseInPool_.size(); });
    return count;
}

std::uint64_t SQDatabasePool::countOfCheckedOutDatabases() {
    std::uint64_t count = 0;
    lockQueue_->sync([&] { count = databaseOutPool_.size(); });
    return count;
}

std::uint64_t SQDatabasePool::countOfOpenDatabases() {
    std::uint64_t count = 0;
    // Both sizes are read in one visit to the queue, so a connection changing lists is neither
    // missed nor counted twice.
    lockQueue_->sync([&] { count = databaseInPool_.size() + databaseOutPool_.size(); });
    return count;
}

// Both lists are empty afterwards, so with two idle connections and one in use the open count
// drops from 3 to 0 and the whole limit is available again.
void SQDatabasePool::releaseAllDatabases() {
    std::vector<std::shared_ptr<SQDatabase>> released;
    lockQueue_->sync([&] {
        released.swap(databaseInPool_);
        released.insert(released.end(), databaseOutPool_.begin(), databaseOutPool_.end());
        databaseOutPool_.clear();
    });
    // The idle connections close here, outside the lock queue; ones still in use close when
    // their users let go of them.
}

bool SQDatabasePool::inDatabase(const Block& block) {
    std::shared_ptr<SQDatabase> db = this->db();
    if (!db) return false;
    try {
        block(*db);
    } catch (...) {
        // A block that throws still gives its connection back, without a transaction it left open
        // (which would lock every other connection out).
        db->rollbackOpenTransaction();
        pushDatabaseBackInPool(db);
        throw;
    }
    pushDatabaseBackInPool(db);
    return true;
}

// The block decides the outcome through its second argument, which starts as false: left alone,
// the work is committed; set to true, it is rolled back. False is returned only when no connection
// could be had, and then the block has not run.
bool SQDatabasePool::beginTransaction(bool useDeferred, const TransactionBlock& block) {
    std::shared_ptr<SQDatabase> db = this->db();
    if (!db) return false;
    bool shouldRollback = false;
    if (useDeferred) {
        db->beginDeferredTransaction();
    } else {
        db->beginTransaction();
    }
    try {
        block(*db, shouldRollback);
    } catch (...) {
        // Rolled back before the return, so that the next borrower does not start inside this
        // transaction.
        db->rollbackOpenTransaction();
        pushDatabaseBackInPool(db);
        throw;
    }
    if (shouldRollback) {
        db->rollback();
    } else {
        db->commit();
    }
    pushDatabaseBackInPool(db);
    return true;
}

// Without a connection the block is not run and the error carries SQLITE_CANTOPEN; otherwise the
// result of inSavePointNamed is passed on. The buffer of 48 has ample room for the nine letters of
// the prefix and a 64-bit number.
std::optional<platform::Error> SQDatabasePool::inSavePoint(const TransactionBlock& block) {
    char name[48];
    std::snprintf(name, sizeof name, "savePoint%ld", poolSavePointCounter.fetch_add(1));
    std::shared_ptr<SQDatabase> db = this->db();
    if (!db)
        return platform::Error("SQDatabase", SQLITE_CANTOPEN,
                               "No database connection could be had from the pool");
    std::optional<platform::Error> err;
    try {
        err = db->inSavePointNamed(name, [&](bool& rollback) { block(*db, rollback); });
    } catch (...) {
        db->rollbackOpenTransaction();
        pushDatabaseBackInPool(db);
        throw;
    }
    pushDatabaseBackInPool(db);
    return err;
}

// Runs the block on the queue that guards the lists, so checkouts, returns and counts from other
// threads wait until it ends.
void SQDatabasePool::executeLocked(const std::function<void()>& block) {
    lockQueue_->sync(block);
}

}  // namespace sqdb
