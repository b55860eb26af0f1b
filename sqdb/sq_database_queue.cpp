/*
 * Runs blocks of work on one connection, one at a time, on a serial dispatch queue. close,
 * inDatabase, beginTransaction and inSavePoint take the same path: refuseReentrantCall checks the
 * calling thread's list of running queues, then runOnQueue submits the work, waits, and brings an
 * exception back to the caller. Inside that work database() supplies the connection, opening a new
 * one if close() or a failed open left none. The shared state is db_, which after construction is
 * replaced only by close() and database(), so both steps belong on the queue.
 */
#include "sqdb/sq_database_queue.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "platform/foundation/fatal.h"
#include "platform/foundation/log.h"

namespace sqdb {

namespace {
// Shared by all queues of the process and atomic, since blocks of different queues may take
// numbers at the same time.
std::atomic<long> queueSavePointCounter{0};

// The queues whose blocks the calling thread is running, innermost last (the queue-specific tag).
thread_local std::vector<const SQDatabaseQueue*> currentQueues;

// Marks the calling thread as running a block of `queue` for the lifetime of the guard.
class RunningOn {
  public:
    // Pushes and pops must pair up on one thread, so the guard lives on the stack and is not
    // copyable; a copy would pop an entry twice.
    explicit RunningOn(const SQDatabaseQueue* queue) { currentQueues.push_back(queue); }
    ~RunningOn() { currentQueues.pop_back(); }
    RunningOn(const RunningOn&) = delete;
    RunningOn& operator=(const RunningOn&) = delete;
};
}  // namespace

std::unique_ptr<SQDatabaseQueue> SQDatabaseQueue::databaseQueueWithPath(std::optional<std::string> path) {
    return databaseQueueWithPath(std::move(path), SQDatabase::kDefaultOpenFlags);
}

std::unique_ptr<SQDatabaseQueue> SQDatabaseQueue::databaseQueueWithPath(std::optional<std::string> path,
                                                                        int flags) {
    auto queue = std::make_unique<SQDatabaseQueue>(std::move(path), flags);
    // The constructor does not report a failed open by throwing; it leaves db_ null, and that is
    // turned into a null result here.
    if (!queue->isOpen()) return nullptr;
    return queue;
}

SQDatabaseQueue::DatabaseFactory SQDatabaseQueue::databaseClass() {
    return [](const std::optional<std::string>& path) { return SQDatabase::databaseWithPath(path); };
}

SQDatabaseQueue::SQDatabaseQueue() : SQDatabaseQueue(std::nullopt) {}

SQDatabaseQueue::SQDatabaseQueue(std::optional<std::string> path, int flags, DatabaseFactory factory)
    : path_(std::move(path)), openFlags_(flags), factory_(factory ? std::move(factory) : databaseClass()) {
    // The open happens on the constructing thread, before queue_ exists, so no block can compete
    // for db_. Only a connection that opened is stored, which is why isOpen() need only test the
    // pointer.
    std::shared_ptr<SQDatabase> db = factory_(path_);
    if (!db || !db->openWithFlags(flags)) {
        platform::logFormat("Could not create database queue for path %s", path_ ? path_->c_str() : "(null)");
    } else {
        db_ = std::move(db);
    }
    queue_ = platform::DispatchQueue::serial("sqdb." + description());
}

SQDatabaseQueue::~SQDatabaseQueue() {
    // The connection closes with the last reference to it; the dispatch queue is released here.
    queue_.reset();
}

std::string SQDatabaseQueue::description() const {
    return objectDescription("SQDatabaseQueue", this);
}

void SQDatabaseQueue::refuseReentrantCall(const char* function, const char* operation) const {
    const SQDatabaseQueue* self = this;
    // The innermost queue the calling thread runs a block of; any queue of ours further out counts
    // too, since waiting for it from here would never end either.
    const SQDatabaseQueue* currentSyncQueue = nullptr;
    // The whole list is searched, not just its end: with A then B in currentQueues, a call on A is
    // caught although B is the innermost. The check must come before sync(), because once the wait
    // has begun nothing could report it.
    for (const SQDatabaseQueue* q : currentQueues) {
        if (q == self) currentSyncQueue = q;
    }
    if (currentSyncQueue != self) return;
    platform::fatal(
        function,
        "assertion failed: currentSyncQueue != self: %s was called reentrantly on the same queue, "
        "which would lead to a deadlock",
        operation);
}

void SQDatabaseQueue::runOnQueue(const std::function<void()>& body) {
    // A block that throws must not leave the dispatch queue waiting for it: the exception is
    // carried out of the queue and raised again in the caller.
    std::exception_ptr failure;
    // Capturing by reference is sound because sync() returns only after the block has finished, so
    // body and failure outlive it. The guard stands outside the try, so the mark is removed on
    // both the normal and the failing path.
    queue_->sync([&] {
        RunningOn running(this);
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void SQDatabaseQueue::close() {
    refuseReentrantCall("SQDatabaseQueue::close", "close");
    runOnQueue([&] {
        // Closing explicitly matters because a caller may still hold a reference from database();
        // resetting db_ alone would leave that connection open. The null db_ then makes the next
        // database() call open a new one.
        if (db_) db_->close();
        db_.reset();
    });
}

std::shared_ptr<SQDatabase> SQDatabaseQueue::database() {
    // A reopen uses the current path_, so setPath() has no effect on a connection already held and
    // counts from the next open after close(). A failed attempt leaves db_ null, and the next call
    // tries again.
    if (!db_) {
        std::shared_ptr<SQDatabase> db = factory_(path_);
        if (!db || !db->openWithFlags(openFlags_)) {
            platform::logFormat("SQDatabaseQueue could not reopen database for path %s",
                                path_ ? path_->c_str() : "(null)");
            return nullptr;
        }
        db_ = std::move(db);
    }
    return db_;
}

bool SQDatabaseQueue::inDatabase(const Block& block) {
    refuseReentrantCall("SQDatabaseQueue::inDatabase", "inDatabase:");
    bool ran = false;
    runOnQueue([&] {
        std::shared_ptr<SQDatabase> db = database();
        if (!db) return;
        try {
            block(*db);
        } catch (...) {
            db->rollbackOpenTransaction();  // the next block must not inherit (or commit) its work
            throw;
        }
        // Reached only when the block returned normally. An exception leaves through runOnQueue
        // instead, so a false result means that no connection was available.
        ran = true;
        if (db->hasOpenResultSets()) {
            platform::logLine(
                "Warning: there is at least one open result set around after performing [SQDatabaseQueue "
                "inDatabase:]");
        }
    });
    return ran;
}

bool SQDatabaseQueue::beginTransaction(bool useDeferred, const TransactionBlock& block) {
    refuseReentrantCall("SQDatabaseQueue::beginTransaction",
                        useDeferred ? "inDeferredTransaction:" : "inTransaction:");
    bool ran = false;
    runOnQueue([&] {
        std::shared_ptr<SQDatabase> db = database();
        if (!db) return;
        bool shouldRollback = false;
        if (useDeferred) {
            db->beginDeferredTransaction();
        } else {
            db->beginTransaction();
        }
        try {
            block(*db, shouldRollback);
        } catch (...) {
            // Neither commit nor rollback below is reached after a throw, so the transaction has
            // to be ended here, before the next block uses the same connection.
            db->rollbackOpenTransaction();
            throw;
        }
        if (shouldRollback) {
            db->rollback();
        } else {
            db->commit();
        }
        // Set after a rollback as well as after a commit: the result tells that the block ran, not
        // which way the transaction ended.
        ran = true;
    });
    return ran;
}

std::optional<platform::Error> SQDatabaseQueue::inSavePoint(const TransactionBlock& block) {
    refuseReentrantCall("SQDatabaseQueue::inSavePoint", "inSavePoint:");
    std::optional<platform::Error> err;
    runOnQueue([&] {
        // The nine letters of the prefix, a 64-bit number of at most 20 characters and the
        // terminator need 30 bytes, so 48 leave room. The number is taken before the connection is
        // asked for, so a failed open uses one up and leaves a gap.
        char name[48];
        std::snprintf(name, sizeof name, "savePoint%ld", queueSavePointCounter.fetch_add(1));
        std::shared_ptr<SQDatabase> db = database();
        if (!db) {
            err = platform::Error("SQDatabase", SQLITE_CANTOPEN, "The queue's database could not be opened");
            return;
        }
        try {
            err = db->inSavePointNamed(name, [&](bool& rollback) { block(*db, rollback); });
        } catch (...) {
            db->rollbackOpenTransaction();
            throw;
        }
    });
    return err;
}

}  // namespace sqdb
