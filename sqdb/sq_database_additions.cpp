// The single-value and schema helpers of SQDatabase.
#include <cctype>
#include <cstdio>

#include "platform/foundation/log.h"
#include "sqdb/sq_database.h"

namespace sqdb {

namespace {
// The cast to unsigned char matters because std::tolower is undefined for negative values, and a
// plain char holding a byte of 0x80 or above may be negative.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Ends a single-value query: closes the set and clears its connection.
void finish(SQResultSet& rs) {
    rs.close();
    rs.setParentDB(nullptr);
}
}  // namespace

// Takes over the set and reads column 0 of its first row; further rows are not looked at. A null
// set, as a failed query gives, and a set without rows both yield an empty optional. The value is
// read before finish(), since the row is gone once the set is closed.
std::optional<std::string> SQDatabase::stringFromResult(std::unique_ptr<SQResultSet> rs) {
    std::optional<std::string> value;
    if (rs && rs->next()) {
        value = rs->stringForColumnIndex(0);
        finish(*rs);
    }
    return value;
}

// asInt picks the getter, and both results travel in the 64-bit return type. The answer is 0 when
// there is no set or no row, so a caller cannot tell that case from a stored 0.
std::int64_t SQDatabase::longFromResult(std::unique_ptr<SQResultSet> rs, bool asInt) {
    std::int64_t value = 0;
    if (rs && rs->next()) {
        value = asInt ? rs->intForColumnIndex(0) : rs->longForColumnIndex(0);
        finish(*rs);
    }
    return value;
}

bool SQDatabase::boolFromResult(std::unique_ptr<SQResultSet> rs) {
    bool value = false;
    if (rs && rs->next()) {
        value = rs->boolForColumnIndex(0);
        finish(*rs);
    }
    return value;
}

double SQDatabase::doubleFromResult(std::unique_ptr<SQResultSet> rs) {
    double value = 0.0;
    if (rs && rs->next()) {
        value = rs->doubleForColumnIndex(0);
        finish(*rs);
    }
    return value;
}

std::optional<platform::Bytes> SQDatabase::dataFromResult(std::unique_ptr<SQResultSet> rs) {
    std::optional<platform::Bytes> value;
    if (rs && rs->next()) {
        value = rs->dataForColumnIndex(0);
        finish(*rs);
    }
    return value;
}

std::optional<platform::Date> SQDatabase::dateFromResult(std::unique_ptr<SQResultSet> rs) {
    std::optional<platform::Date> value;
    if (rs && rs->next()) {
        value = rs->dateForColumnIndex(0);
        finish(*rs);
    }
    return value;
}

// Both sides are lowercased, so "Users" finds a table created as "USERS". Only sqlite_master is
// searched, and only rows of type table, so views and temporary tables do not count. A query that
// fails also answers false.
bool SQDatabase::tableExists(std::string_view tableName) {
    auto rs = executeQuery("select [sql] from sqlite_master where [type] = 'table' and lower(name) = ?",
                           lowercase(tableName));
    if (!rs) return false;
    bool exists = rs->next();
    rs->close();
    return exists;
}

// Joins the permanent and the temporary schema and leaves out SQLite's internal objects, such as
// sqlite_sequence. Within one tbl_name the descending type order gives view, trigger, table,
// index. The caller owns the set and gets null if the query fails.
std::unique_ptr<SQResultSet> SQDatabase::getSchema() {
    return executeQuery(
        "SELECT type, name, tbl_name, rootpage, sql FROM (SELECT * FROM sqlite_master UNION ALL SELECT * "
        "FROM "
        "sqlite_temp_master) WHERE type != 'meta' AND name NOT LIKE 'sqlite_%' ORDER BY tbl_name, type DESC, "
        "name");
}

std::unique_ptr<SQResultSet> SQDatabase::getTableSchema(std::string_view tableName) {
    // The name goes into a quoted SQL literal: its quotes are doubled so that it stays one literal.
    std::string sql = "pragma table_info('";
    for (char c : tableName) {
        sql += c;
        if (c == '\'') sql += '\'';
    }
    sql += "')";
    return executeQuery(sql);
}

bool SQDatabase::columnExistsInTableWithName(std::string_view columnName, std::string_view tableName) {
    std::string column = lowercase(columnName);
    std::string table = lowercase(tableName);
    auto rs = getTableSchema(table);
    if (!rs) return false;
    bool found = false;
    while (rs->next()) {
        auto name = rs->stringForColumn("name");
        if (name && lowercase(*name) == column) {
            found = true;
            break;
        }
    }
    rs->close();
    return found;
}

bool SQDatabase::columnExistsWithTableAndColumnName(std::string_view tableName, std::string_view columnName) {
    return columnExistsInTableWithName(columnName, tableName);
}

std::uint32_t SQDatabase::pragmaUInt32(const char* pragma) {
    std::uint32_t value = 0;
    auto rs = executeQuery(pragma);
    if (rs) {
        // Reading 64 bits and then narrowing maps a negative stored value back to its unsigned
        // form: -1 becomes 4294967295.
        if (rs->next()) value = static_cast<std::uint32_t>(rs->longLongIntForColumnIndex(0));
        rs->close();
    }
    return value;
}

std::uint32_t SQDatabase::applicationID() {
    return pragmaUInt32("pragma application_id");
}

void SQDatabase::setApplicationID(std::uint32_t appID) {
    char sql[64];
    std::snprintf(sql, sizeof sql, "pragma application_id=%d", static_cast<int>(appID));
    auto rs = executeQuery(sql);
    if (rs) {
        rs->next();
        rs->close();
    }
}

std::uint32_t SQDatabase::userVersion() {
    return pragmaUInt32("pragma user_version");
}

void SQDatabase::setUserVersion(std::uint32_t version) {
    char sql[64];
    std::snprintf(sql, sizeof sql, "pragma user_version = %d", static_cast<int>(version));
    auto rs = executeQuery(sql);
    if (rs) {
        rs->next();
        rs->close();
    }
}

// Compiles the SQL without running it, so syntax errors and unknown tables or columns are found
// while the data stays untouched. The copy into a string supplies the terminating NUL that a
// length of -1 relies on.
bool SQDatabase::validateSQL(std::string_view sqlView, platform::Error* error) {
    if (!databaseExists()) {
        platform::setError(error,
                           platform::Error("NSCocoaErrorDomain", SQLITE_MISUSE, "The database is not open"));
        return false;
    }
    std::string sql(sqlView);
    sqlite3_stmt* pStmt = nullptr;
    bool valid = true;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &pStmt, nullptr);
    if (rc != SQLITE_OK) {
        valid = false;
        platform::setError(error, platform::Error("NSCocoaErrorDomain", lastErrorCode(), lastErrorMessage()));
    }
    // After a failed compile pStmt is null, and finalizing null does nothing, so both outcomes can
    // share this call.
    sqlite3_finalize(pStmt);
    return valid;
}

}  // namespace sqdb
