/*
 * Steps a compiled SQLite statement and converts the columns of its current row into C++ values. A
 * caller runs next() until it returns false and reads columns after each true. Getters by name
 * turn the name into an index through columnIndexForName and hand it to their counterpart by
 * index, which asks SQLite for the value. The lower-cased names are built once, on the first
 * lookup, and shared by the map and the direct search. close() ends the reading: it rewinds the
 * statement, lets go of it and tells the connection.
 */
#include "sqdb/sq_result_set.h"

#include <sqlcipher/sqlite3.h>

#include <cctype>

#include "platform/foundation/log.h"
#include "sqdb/sq_database.h"

namespace sqdb {

namespace {
// Works byte by byte; the cast to unsigned char is needed because std::tolower is undefined for
// negative char values, which bytes of UTF-8 names can be.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

// The constructor is private, so the object is made with new here and not through
// std::make_unique. The holder stays marked in use until close() calls its reset(), which clears
// the mark.
std::unique_ptr<SQResultSet> SQResultSet::resultSetWithStatement(std::shared_ptr<SQStatement> statement,
                                                                 SQDatabase* parentDB) {
    std::unique_ptr<SQResultSet> rs(new SQResultSet());
    rs->statement_ = std::move(statement);
    rs->parentDB_ = parentDB;
    if (rs->statement_) rs->statement_->setInUse(true);
    return rs;
}

SQResultSet::~SQResultSet() {
    close();
    query_.clear();
    columnNameToIndexMap_.reset();
    lowerColumnNames_.clear();
}

// Any result but SQLITE_ROW ends in close(), so a caller that loops until false needs no close of
// its own, and a busy database ends the set too instead of being retried.
bool SQResultSet::next() {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt) return false;  // closed: nothing to step, and nothing worth a log line
    int rc = sqlite3_step(pStmt);
    lastStepCode_ = rc;
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        // the normal end of rows
    } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        const char* path = "(null)";
        if (parentDB_ && parentDB_->databasePath()) path = parentDB_->databasePath()->c_str();
        platform::logFormat("%s:%d Database busy (%s)", "-[SQResultSet next]", 154, path);
        platform::logLine("Database busy");
    } else {
        // The message has to be fetched before close(), which rewinds the statement and drops
        // parentDB_.
        const char* message = "";
        if (parentDB_ && parentDB_->sqliteHandle()) message = sqlite3_errmsg(parentDB_->sqliteHandle());
        if (rc == SQLITE_ERROR || rc == SQLITE_MISUSE) {
            platform::logFormat("Error calling sqlite3_step (%d: %s) rs", rc, message);
        } else {
            platform::logFormat("Unknown error calling sqlite3_step (%d: %s) rs", rc, message);
        }
    }
    close();
    return false;
}

// Does not look ahead: it stays true on the last row, until the next() that finds no more rows
// closes the set. Before the first step it is false.
bool SQResultSet::hasAnotherRow() const {
    return stmt() != nullptr && lastStepCode_ == SQLITE_ROW;
}

// May be called repeatedly: the first call clears statement_ and parentDB_, so a later one, such
// as the destructor's after next() has closed the set, neither rewinds nor notifies again.
void SQResultSet::close() {
    if (statement_) {
        // Two different resets: this one rewinds the SQLite statement and clears its in-use mark,
        // the next only drops this set's share of the holder, which lives on if someone else owns
        // it too.
        statement_->reset();
        statement_.reset();
    }
    if (parentDB_) parentDB_->resultSetDidClose(this);
    parentDB_ = nullptr;
    // Zero is SQLITE_OK, not SQLITE_ROW, so no row is reported after closing.
    lastStepCode_ = 0;
}

// Comes from the compiled statement, so it is known before the first step and also for a query
// without rows.
int SQResultSet::columnCount() const {
    sqlite3_stmt* pStmt = stmt();
    return pStmt ? sqlite3_column_count(pStmt) : 0;
}

// Built on the first call and kept. Names differing only in case share one key and the later index
// overwrites the earlier: columns "ID", "name", "id" give id=2 and name=1, while lowerColumnNames_
// still holds three entries, one per index.
const SQResultSet::ColumnMap& SQResultSet::columnNameToIndexMap() {
    if (!columnNameToIndexMap_) {
        int count = columnCount();
        columnNameToIndexMap_.emplace();
        columnNameToIndexMap_->reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(stmt(), i);
            lowerColumnNames_.push_back(lowercase(name ? name : ""));
            (*columnNameToIndexMap_)[lowerColumnNames_.back()] = i;
        }
    }
    return *columnNameToIndexMap_;
}

namespace {
// Expects lowerName to be lower-cased already and folds only the other side, so a lookup compares
// without building a temporary string.
bool equalsIgnoringCase(std::string_view lowerName, std::string_view name) {
    if (lowerName.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lowerName[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))))
            return false;
    }
    return true;
}
}  // namespace

// The map call comes first even when the map is not searched, because it also fills
// lowerColumnNames_.
int SQResultSet::columnIndexForName(std::string_view columnName) {
    const ColumnMap& map = columnNameToIndexMap();
    // By-name reads happen once per column and row: a result of a few columns is searched
    // directly (the last column of a name wins, as in the map), a wider one through the map.
    if (lowerColumnNames_.size() <= 16) {
        // Runs from the end so that the last duplicate is met first; i-- in the condition lets the
        // unsigned counter stop after index 0 without wrapping.
        for (std::size_t i = lowerColumnNames_.size(); i-- > 0;) {
            if (equalsIgnoringCase(lowerColumnNames_[i], columnName)) return static_cast<int>(i);
        }
    } else {
        std::string name = lowercase(columnName);
        auto it = map.find(std::string_view(name));
        if (it != map.end()) return it->second;
    }
    std::string name = lowercase(columnName);
    platform::logFormat("Warning: I could not find the column named '%s'.", name.c_str());
    return -1;
}

std::optional<std::string> SQResultSet::columnNameForIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt || columnIdx < 0 || columnIdx >= sqlite3_column_count(pStmt)) return std::nullopt;
    const char* name = sqlite3_column_name(pStmt, columnIdx);
    if (!name) return std::nullopt;
    return std::string(name);
}

// SQLite converts other storage classes and keeps only the low 32 bits of a large integer:
// 4294967297 reads as 1. Use longForColumnIndex for wide values.
int SQResultSet::intForColumnIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    return pStmt ? sqlite3_column_int(pStmt, columnIdx) : 0;
}

std::int64_t SQResultSet::longForColumnIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    return pStmt ? sqlite3_column_int64(pStmt, columnIdx) : 0;
}

std::int64_t SQResultSet::longLongIntForColumnIndex(int columnIdx) const {
    return longForColumnIndex(columnIdx);
}

// Reinterprets the signed 64 bits, so values above the signed maximum survive storage: a stored -1
// reads as 18446744073709551615.
std::uint64_t SQResultSet::unsignedLongLongIntForColumnIndex(int columnIdx) const {
    return static_cast<std::uint64_t>(longForColumnIndex(columnIdx));
}

// Follows SQLite's integer conversion: 2 and the text "2" are true, while 0.5 and the text "abc"
// become 0 and so false.
bool SQResultSet::boolForColumnIndex(int columnIdx) const {
    return intForColumnIndex(columnIdx) != 0;
}

double SQResultSet::doubleForColumnIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    return pStmt ? sqlite3_column_double(pStmt, columnIdx) : 0.0;
}

bool SQResultSet::columnIndexIsNull(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt) return true;
    return sqlite3_column_type(pStmt, columnIdx) == SQLITE_NULL;
}

const char* SQResultSet::UTF8StringForColumnIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt || columnIdx < 0 || sqlite3_column_type(pStmt, columnIdx) == SQLITE_NULL) return nullptr;
    return reinterpret_cast<const char*>(sqlite3_column_text(pStmt, columnIdx));
}

// Text is requested before its byte count, since the request may convert the value and the count
// must describe the converted form. Using the count also keeps zero bytes inside the text.
std::optional<std::string> SQResultSet::stringForColumnIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt || columnIdx < 0) return std::nullopt;
    // The library gives no text for a NULL value, so no separate type test is needed.
    const unsigned char* text = sqlite3_column_text(pStmt, columnIdx);
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(pStmt, columnIdx)));
}

// With a date formatter on the connection the column is parsed as text; otherwise its number goes
// into the Date directly. NULL gives none either way, so it is not mistaken for date 0.
std::optional<platform::Date> SQResultSet::dateForColumnIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt || columnIdx < 0 || sqlite3_column_type(pStmt, columnIdx) == SQLITE_NULL) return std::nullopt;
    if (parentDB_ && parentDB_->hasDateFormatter()) {
        auto text = stringForColumnIndex(columnIdx);
        if (!text) return std::nullopt;
        return parentDB_->dateFromString(*text);
    }
    return platform::Date{doubleForColumnIndex(columnIdx)};
}

// Copies the bytes, so the result outlives the next step, unlike the view it is made from.
std::optional<platform::Bytes> SQResultSet::dataForColumnIndex(int columnIdx) const {
    auto view = dataNoCopyForColumnIndex(columnIdx);
    if (!view) return std::nullopt;
    return platform::Bytes(view->begin(), view->end());
}

std::optional<std::span<const std::uint8_t>> SQResultSet::dataNoCopyForColumnIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt || columnIdx < 0 || sqlite3_column_type(pStmt, columnIdx) == SQLITE_NULL) return std::nullopt;
    const void* data = sqlite3_column_blob(pStmt, columnIdx);
    int size = sqlite3_column_bytes(pStmt, columnIdx);
    // SQLite returns a null pointer for a blob of length zero, so an empty blob becomes an empty
    // view, while a NULL value has already left as none.
    if (!data || size <= 0) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data),
                                         static_cast<std::size_t>(size));
}

platform::Value SQResultSet::objectForColumnIndex(int columnIdx) const {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt || columnIdx < 0) return platform::Value();
    switch (sqlite3_column_type(pStmt, columnIdx)) {
        case SQLITE_INTEGER:
            return platform::Value(longForColumnIndex(columnIdx));
        case SQLITE_FLOAT:
            return platform::Value(doubleForColumnIndex(columnIdx));
        case SQLITE_BLOB: {
            auto data = dataForColumnIndex(columnIdx);
            return data ? platform::Value(std::move(*data)) : platform::Value();
        }
        // Covers both text and NULL: for NULL stringForColumnIndex gives none, which becomes the
        // null value.
        default: {
            auto text = stringForColumnIndex(columnIdx);
            return text ? platform::Value(std::move(*text)) : platform::Value();
        }
    }
}

int SQResultSet::intForColumn(std::string_view n) {
    return intForColumnIndex(columnIndexForName(n));
}
std::int64_t SQResultSet::longForColumn(std::string_view n) {
    return longForColumnIndex(columnIndexForName(n));
}
std::int64_t SQResultSet::longLongIntForColumn(std::string_view n) {
    return longLongIntForColumnIndex(columnIndexForName(n));
}
std::uint64_t SQResultSet::unsignedLongLongIntForColumn(std::string_view n) {
    return unsignedLongLongIntForColumnIndex(columnIndexForName(n));
}
bool SQResultSet::boolForColumn(std::string_view n) {
    return boolForColumnIndex(columnIndexForName(n));
}
double SQResultSet::doubleForColumn(std::string_view n) {
    return doubleForColumnIndex(columnIndexForName(n));
}
// An unknown name arrives as index -1, which stringForColumnIndex turns into none, so a missing
// column and a NULL look alike here; only the warning line tells them apart.
std::optional<std::string> SQResultSet::stringForColumn(std::string_view n) {
    return stringForColumnIndex(columnIndexForName(n));
}
std::optional<platform::Date> SQResultSet::dateForColumn(std::string_view n) {
    return dateForColumnIndex(columnIndexForName(n));
}
std::optional<platform::Bytes> SQResultSet::dataForColumn(std::string_view n) {
    return dataForColumnIndex(columnIndexForName(n));
}
std::optional<std::span<const std::uint8_t>> SQResultSet::dataNoCopyForColumn(std::string_view n) {
    return dataNoCopyForColumnIndex(columnIndexForName(n));
}
bool SQResultSet::columnIsNull(std::string_view n) {
    return columnIndexIsNull(columnIndexForName(n));
}
const char* SQResultSet::UTF8StringForColumnName(std::string_view n) {
    return UTF8StringForColumnIndex(columnIndexForName(n));
}
platform::Value SQResultSet::objectForColumnName(std::string_view n) {
    return objectForColumnIndex(columnIndexForName(n));
}

// sqlite3_data_count is 0 unless a row is current, whereas the column count is not, so this test
// catches a call before the first next(). Of columns with the same name, the last value stays.
std::optional<platform::ValueMap> SQResultSet::resultDictionary() const {
    sqlite3_stmt* pStmt = stmt();
    int count = pStmt ? sqlite3_data_count(pStmt) : 0;
    if (count <= 0) {
        platform::logLine("Warning: There seem to be no columns in this set.");
        return std::nullopt;
    }
    platform::ValueMap dict;
    int columns = sqlite3_column_count(pStmt);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(pStmt, i);
        dict[name ? name : ""] = objectForColumnIndex(i);
    }
    return dict;
}

// Goes through the name map, so columns "ID" and "id" become one entry "id" holding the later
// column's value.
std::optional<platform::ValueMap> SQResultSet::resultDict() {
    sqlite3_stmt* pStmt = stmt();
    int count = pStmt ? sqlite3_data_count(pStmt) : 0;
    if (count <= 0) {
        platform::logLine("Warning: There seem to be no columns in this set.");
        return std::nullopt;
    }
    platform::ValueMap dict;
    for (const auto& [name, index] : columnNameToIndexMap()) dict[name] = objectForColumnIndex(index);
    return dict;
}

// Without a current row the data count is 0 and setter is not called. The statement pointer is
// held across the calls, so setter must not step or close this set.
void SQResultSet::kvcMagic(const std::function<void(const std::string&, const std::string&)>& setter) const {
    sqlite3_stmt* pStmt = stmt();
    if (!pStmt) return;
    int columns = sqlite3_data_count(pStmt);
    for (int i = 0; i < columns; ++i) {
        const unsigned char* text = sqlite3_column_text(pStmt, i);
        if (!text) continue;
        const char* name = sqlite3_column_name(pStmt, i);
        setter(name ? name : "", std::string(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(sqlite3_column_bytes(pStmt, i))));
    }
}

}  // namespace sqdb
