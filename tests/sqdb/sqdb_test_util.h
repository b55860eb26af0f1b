#pragma once
// Small helpers shared by the database wrapper's tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sqdb/sq_database.h"
#include "tests/support/test_support.h"

namespace sqdbtest {

// A path for a fresh database file in the test's temporary folder.
inline std::string tempDatabasePath(const std::string& name = "test.db") {
    return (testsupport::tempDir() / name).string();
}

// An open in-memory connection.
inline std::unique_ptr<sqdb::SQDatabase> openMemoryDatabase() {
    auto db = std::make_unique<sqdb::SQDatabase>();
    EXPECT_TRUE(db->open());
    return db;
}

// The storage class SQLite reports for the single value of `sql`.
inline std::string typeOf(sqdb::SQDatabase& db, const std::string& expression, const std::string& from) {
    return db.stringForQuery("select typeof(" + expression + ") from " + from).value_or("<none>");
}

}  // namespace sqdbtest
