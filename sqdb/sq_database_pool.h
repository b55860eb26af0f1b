#pragma once
// SQDatabasePool: hands out open connections to one database file, for use on several threads.
// Idle connections wait in the pool; each connection handed out is used by one thread until it is
// pushed back. The lists are touched only on the pool's serial lock queue.
//
// Connections are opened with the pool's flags; a delegate may refuse a new connection (and is the
// place to give it its cipher key: it is asked after the open, before the connection is used).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/error.h"
#include "sqdb/sq_database.h"

namespace sqdb {

class SQDatabasePool;

// Optional hooks: a hook that is not overridden answers "not implemented".
class SQDatabasePoolDelegate {
  public:
    virtual ~SQDatabasePoolDelegate() = default;
    virtual std::optional<bool> databasePoolShouldAddDatabaseToPool(SQDatabasePool&, SQDatabase&) {
        return std::nullopt;
    }
    // True when implemented.
    virtual bool databasePoolDidAddDatabase(SQDatabasePool&, SQDatabase&) { return false; }
};

// Raised when a connection is pushed back into a pool that already holds it.
class SQDatabasePoolException : public std::logic_error {
  public:
    SQDatabasePoolException(std::string name, const std::string& reason)
        : std::logic_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class SQDatabasePool {
  public:
    using Block = std::function<void(SQDatabase& db)>;
    using TransactionBlock = std::function<void(SQDatabase& db, bool& rollback)>;

    static std::shared_ptr<SQDatabasePool> databasePoolWithPath(std::optional<std::string> path);
    static std::shared_ptr<SQDatabasePool> databasePoolWithPath(std::optional<std::string> path, int flags);

    SQDatabasePool();  // in-memory connections
    explicit SQDatabasePool(std::optional<std::string> path, int flags = SQDatabase::kDefaultOpenFlags);
    ~SQDatabasePool();
    SQDatabasePool(const SQDatabasePool&) = delete;
    SQDatabasePool& operator=(const SQDatabasePool&) = delete;

    std::string description() const;  // "<SQDatabasePool: 0x...>"

    // An open connection, or null (limit reached, open failed, or refused by the delegate).
    std::shared_ptr<SQDatabase> db();
    // Throws SQDatabasePoolException ("Database already in pool") for a connection already idle.
    void pushDatabaseBackInPool(const std::shared_ptr<SQDatabase>& db);

    std::uint64_t countOfCheckedInDatabases();
    std::uint64_t countOfCheckedOutDatabases();
    std::uint64_t countOfOpenDatabases();
    void releaseAllDatabases();

    // These run the block with a connection of the pool and push it back afterwards. When no
    // connection can be had the block is not called (the reason is logged) and the result is false.
    bool inDatabase(const Block& block);
    bool beginTransaction(bool useDeferred, const TransactionBlock& block);
    bool inDeferredTransaction(const TransactionBlock& block) { return beginTransaction(true, block); }
    bool inTransaction(const TransactionBlock& block) { return beginTransaction(false, block); }
    // Save points named "savePoint<n>" from the pool's own process-wide counter.
    std::optional<platform::Error> inSavePoint(const TransactionBlock& block);
    void executeLocked(const std::function<void()>& block);

    const std::optional<std::string>& path() const { return path_; }
    void setPath(std::optional<std::string> path) { path_ = std::move(path); }
    SQDatabasePoolDelegate* delegate() const { return delegate_; }
    void setDelegate(SQDatabasePoolDelegate* delegate) { delegate_ = delegate; }
    std::uint64_t maximumNumberOfDatabasesToCreate() const {
        return maximumNumberOfDatabasesToCreate_.load();
    }
    void setMaximumNumberOfDatabasesToCreate(std::uint64_t n) { maximumNumberOfDatabasesToCreate_.store(n); }
    int openFlags() const { return openFlags_; }

  private:
    std::optional<std::string> path_;
    std::shared_ptr<platform::DispatchQueue> lockQueue_;
    std::vector<std::shared_ptr<SQDatabase>> databaseInPool_;
    std::vector<std::shared_ptr<SQDatabase>> databaseOutPool_;
    std::atomic<SQDatabasePoolDelegate*> delegate_{nullptr};
    std::atomic<std::uint64_t> maximumNumberOfDatabasesToCreate_{0};
    int openFlags_;
};

}  // namespace sqdb
