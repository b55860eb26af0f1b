#pragma once
// SQResultSet: the cursor a query returns. It steps through the rows of one statement and reads
// column values by index or by column name (without regard to case).
//
// A result set closes itself when it runs out of rows (or a step fails), when its connection closes,
// and when it is destroyed. After closing, every getter gives 0 or none.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/value.h"
#include "sqdb/sq_statement.h"

namespace sqdb {

class SQDatabase;

class SQResultSet {
  public:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    using ColumnMap = std::unordered_map<std::string, int, NameHash, std::equal_to<>>;

    static std::unique_ptr<SQResultSet> resultSetWithStatement(std::shared_ptr<SQStatement> statement,
                                                               SQDatabase* parentDB);
    ~SQResultSet();
    SQResultSet(const SQResultSet&) = delete;
    SQResultSet& operator=(const SQResultSet&) = delete;

    // Steps to the next row: true while there is one. The end of rows and any step failure close
    // the set (a failure with its log line).
    bool next();
    // True when the last step of this result set produced a row.
    bool hasAnotherRow() const;
    void close();

    int columnCount() const;
    const ColumnMap& columnNameToIndexMap();
    // -1 (and a warning line) when the result has no such column.
    int columnIndexForName(std::string_view columnName);
    std::optional<std::string> columnNameForIndex(int columnIdx) const;

    int intForColumnIndex(int columnIdx) const;
    std::int64_t longForColumnIndex(int columnIdx) const;
    std::int64_t longLongIntForColumnIndex(int columnIdx) const;
    std::uint64_t unsignedLongLongIntForColumnIndex(int columnIdx) const;
    bool boolForColumnIndex(int columnIdx) const;
    double doubleForColumnIndex(int columnIdx) const;
    std::optional<std::string> stringForColumnIndex(int columnIdx) const;
    // The library's own bytes, valid until the next step or close; null for NULL or a bad index.
    const char* UTF8StringForColumnIndex(int columnIdx) const;
    std::optional<platform::Date> dateForColumnIndex(int columnIdx) const;
    std::optional<platform::Bytes> dataForColumnIndex(int columnIdx) const;
    // A view of the library's bytes, valid until the next step or close.
    std::optional<std::span<const std::uint8_t>> dataNoCopyForColumnIndex(int columnIdx) const;
    bool columnIndexIsNull(int columnIdx) const;
    // Integer, real, blob or text by the value's storage class; the null value for NULL.
    platform::Value objectForColumnIndex(int columnIdx) const;

    int intForColumn(std::string_view columnName);
    std::int64_t longForColumn(std::string_view columnName);
    std::int64_t longLongIntForColumn(std::string_view columnName);
    std::uint64_t unsignedLongLongIntForColumn(std::string_view columnName);
    bool boolForColumn(std::string_view columnName);
    double doubleForColumn(std::string_view columnName);
    std::optional<std::string> stringForColumn(std::string_view columnName);
    std::optional<platform::Date> dateForColumn(std::string_view columnName);
    std::optional<platform::Bytes> dataForColumn(std::string_view columnName);
    std::optional<std::span<const std::uint8_t>> dataNoCopyForColumn(std::string_view columnName);
    bool columnIsNull(std::string_view columnName);
    const char* UTF8StringForColumnName(std::string_view columnName);
    platform::Value objectForColumnName(std::string_view columnName);

    platform::Value operator[](int columnIdx) const { return objectForColumnIndex(columnIdx); }
    platform::Value operator[](std::string_view columnName) { return objectForColumnName(columnName); }
    platform::Value operator[](const char* columnName) { return objectForColumnName(columnName); }

    // The current row: column names as the statement reports them. None (and a warning) without a row.
    std::optional<platform::ValueMap> resultDictionary() const;
    // The older form: lower-cased column names.
    std::optional<platform::ValueMap> resultDict();
    // Calls `setter(columnName, text)` for every column of the current row whose text is present.
    void kvcMagic(const std::function<void(const std::string& key, const std::string& text)>& setter) const;

    SQDatabase* parentDB() const { return parentDB_; }
    void setParentDB(SQDatabase* db) { parentDB_ = db; }
    const std::string& query() const { return query_; }
    void setQuery(std::string query) { query_ = std::move(query); }
    const std::shared_ptr<SQStatement>& statement() const { return statement_; }
    void setStatement(std::shared_ptr<SQStatement> statement) { statement_ = std::move(statement); }

  private:
    SQResultSet() = default;
    sqlite3_stmt* stmt() const { return statement_ ? statement_->statement() : nullptr; }

    SQDatabase* parentDB_ = nullptr;
    std::shared_ptr<SQStatement> statement_;
    std::string query_;
    std::optional<ColumnMap> columnNameToIndexMap_;
    std::vector<std::string> lowerColumnNames_;  // by index, made with the map
    int lastStepCode_ = 0;
};

}  // namespace sqdb
