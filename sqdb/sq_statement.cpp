/*
 * Finalizes, rewinds and describes one compiled SQLite statement, keeping its pointer and flag
 * atomic and its SQL text under a mutex.
 */
#include "sqdb/sq_statement.h"

#include <sqlcipher/sqlite3.h>

#include <cstdio>

namespace sqdb {

std::string objectDescription(const char* className, const void* object) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "<%s: %p>", className, object);
    return buf;
}

SQStatement::~SQStatement() {
    close();
}

// The exchange takes the pointer out in one step, so a repeated close() finds null and cannot
// finalize twice.
void SQStatement::close() {
    if (sqlite3_stmt* s = statement_.exchange(nullptr)) sqlite3_finalize(s);
    inUse_.store(false);
}

void SQStatement::reset() {
    if (sqlite3_stmt* s = statement_.load()) sqlite3_reset(s);
    inUse_.store(false);
}

// Returns a copy, so the caller's text is unaffected by a later setQuery.
std::string SQStatement::query() const {
    std::lock_guard<std::mutex> lock(queryMutex_);
    return query_;
}

void SQStatement::setQuery(std::string query) {
    std::lock_guard<std::mutex> lock(queryMutex_);
    query_ = std::move(query);
}

std::string SQStatement::description() const {
    std::string text = objectDescription("SQStatement", this);
    text += ' ';
    text += std::to_string(useCount());
    text += " hit(s) for query ";
    text += query();
    return text;
}

}  // namespace sqdb
