#pragma once
// SQDatabaseQueue: serialises all work on one connection through a serial dispatch queue. Every
// block runs alone, whatever thread calls. Calling the queue from inside one of its own blocks would
// wait on itself for ever: it is refused by stopping the process with a clear message.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/error.h"
#include "sqdb/sq_database.h"

namespace sqdb {

class SQDatabaseQueue {
  public:
    using Block = std::function<void(SQDatabase& db)>;
    using TransactionBlock = std::function<void(SQDatabase& db, bool& rollback)>;
    using DatabaseFactory =
        std::function<std::shared_ptr<SQDatabase>(const std::optional<std::string>& path)>;

    // Null when the database cannot be opened.
    static std::unique_ptr<SQDatabaseQueue> databaseQueueWithPath(std::optional<std::string> path);
    static std::unique_ptr<SQDatabaseQueue> databaseQueueWithPath(std::optional<std::string> path, int flags);
    // How the queue makes its connection (plain SQDatabase unless a factory is given).
    static DatabaseFactory databaseClass();

    // Prefer databaseQueueWithPath: a queue made directly whose open failed has no connection
    // (isOpen() false) and reopens on first use.
    SQDatabaseQueue();
    explicit SQDatabaseQueue(std::optional<std::string> path, int flags = SQDatabase::kDefaultOpenFlags,
                             DatabaseFactory factory = {});
    ~SQDatabaseQueue();
    SQDatabaseQueue(const SQDatabaseQueue&) = delete;
    SQDatabaseQueue& operator=(const SQDatabaseQueue&) = delete;

    std::string description() const;  // "<SQDatabaseQueue: 0x...>"
    bool isOpen() const { return db_ != nullptr; }

    void close();
    // The connection (opened again after close); null when it cannot be opened. Use it only from
    // inside a block of this queue.
    std::shared_ptr<SQDatabase> database();

    // These run the block on the queue and wait for it. When no connection can be had the block
    // is not called (the reason is logged) and the result is false.
    bool inDatabase(const Block& block);
    bool beginTransaction(bool useDeferred, const TransactionBlock& block);
    bool inDeferredTransaction(const TransactionBlock& block) { return beginTransaction(true, block); }
    bool inTransaction(const TransactionBlock& block) { return beginTransaction(false, block); }
    // Save points named "savePoint<n>" from a process-wide counter of the queue class.
    std::optional<platform::Error> inSavePoint(const TransactionBlock& block);

    const std::optional<std::string>& path() const { return path_; }
    void setPath(std::optional<std::string> path) { path_ = std::move(path); }
    int openFlags() const { return openFlags_; }

  private:
    void refuseReentrantCall(const char* function, const char* operation) const;
    void runOnQueue(const std::function<void()>& body);

    std::optional<std::string> path_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<SQDatabase> db_;
    int openFlags_;
    DatabaseFactory factory_;
};

}  // namespace sqdb
