#pragma once
// SQStatement: one compiled statement with the SQL it came from, a use counter and an in-use flag.
// The connection's statement cache keeps these holders for reuse; a result set marks its holder in
// use while it reads from it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct sqlite3_stmt;

namespace sqdb {

class SQStatement {
  public:
    explicit SQStatement(sqlite3_stmt* statement = nullptr) : statement_(statement) {}
    ~SQStatement();
    SQStatement(const SQStatement&) = delete;
    SQStatement& operator=(const SQStatement&) = delete;

    // Destroys the compiled statement (when there is one) and forgets it; clears inUse.
    void close();
    // Rewinds the compiled statement (when there is one); clears inUse.
    void reset();

    // "<SQStatement: 0x...> N hit(s) for query SQL"
    std::string description() const;

    sqlite3_stmt* statement() const { return statement_.load(std::memory_order_relaxed); }
    void setStatement(sqlite3_stmt* statement) { statement_.store(statement); }
    std::string query() const;
    void setQuery(std::string query);
    std::int64_t useCount() const { return useCount_.load(); }
    void setUseCount(std::int64_t count) { useCount_.store(count); }
    void incrementUseCount() { useCount_.fetch_add(1); }
    bool inUse() const { return inUse_.load(); }
    void setInUse(bool inUse) { inUse_.store(inUse); }

  private:
    std::atomic<sqlite3_stmt*> statement_;
    mutable std::mutex queryMutex_;
    std::string query_;
    std::atomic<std::int64_t> useCount_{0};
    std::atomic<bool> inUse_{false};
};

// "<ClassName: 0x...>": the standard description of an object, used in log lines and queue names.
std::string objectDescription(const char* className, const void* object);

}  // namespace sqdb
