#pragma once
// One small variant value for everything the system keeps in mixed-type lists and maps:
// database arguments and columns, property lists, user defaults and JSON.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

class Value;
using ValueArray = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
using Bytes = std::vector<std::uint8_t>;

// A point in time as seconds since 1970-01-01 UTC (what the platform's date objects hold).
struct Date {
    double secondsSince1970 = 0;
    bool operator==(const Date&) const = default;
};

class Value {
public:
    enum class Type { Null, Bool, Integer, Real, Text, Blob, Date, Array, Map };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : type_(Type::Bool), int_(b ? 1 : 0) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T i) : type_(Type::Integer), int_(static_cast<std::int64_t>(i)) {}
    Value(double d) : type_(Type::Real), real_(d) {}
    Value(float d) : type_(Type::Real), real_(d) {}
    Value(const char* s) : type_(s ? Type::Text : Type::Null), text_(s ? s : "") {}
    Value(std::string s) : type_(Type::Text), text_(std::move(s)) {}
    Value(std::string_view s) : type_(Type::Text), text_(s) {}
    Value(Bytes b);
    Value(Date d) : type_(Type::Date), real_(d.secondsSince1970) {}
    Value(ValueArray a);
    Value(ValueMap m);

    static Value blob(const void* data, std::size_t size);
    static Value date(double secondsSince1970) { return Value(Date{secondsSince1970}); }

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isBool() const { return type_ == Type::Bool; }
    bool isInteger() const { return type_ == Type::Integer; }
    bool isReal() const { return type_ == Type::Real; }
    bool isNumber() const { return type_ == Type::Integer || type_ == Type::Real || type_ == Type::Bool; }
    bool isText() const { return type_ == Type::Text; }
    bool isBlob() const { return type_ == Type::Blob; }
    bool isDate() const { return type_ == Type::Date; }
    bool isArray() const { return type_ == Type::Array; }
    bool isMap() const { return type_ == Type::Map; }

    // Conversions in the manner of the platform's number and string objects:
    // numbers convert between each other, text is read as a number with the strict decimal reader
    // (0 when it is not one), null gives 0 / "" / false.
    std::int64_t asInteger() const;
    double asDouble() const;
    bool asBool() const;
    // Text as it is; numbers in the "C" locale (integers plainly, reals with up to 17 significant digits).
    std::string asString() const;
    Date asDate() const;

    // Direct access; an empty object of the kind when the value is of another kind.
    const std::string& text() const;
    const Bytes& bytes() const;
    const ValueArray& array() const;
    const ValueMap& map() const;
    ValueArray& mutableArray();  // turns a non-array into an empty array first
    ValueMap& mutableMap();      // turns a non-map into an empty map first

    // Map lookup: null when this is not a map or the key is missing.
    const Value& operator[](std::string_view key) const;
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Array element: null when out of range.
    const Value& at(std::size_t index) const;
    std::size_t size() const;  // elements of an array or map, bytes of a blob or text, else 0

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

    // A short readable form for logs and test failures.
    std::string debugDescription() const;

    static const char* typeName(Type t);

private:
    Type type_ = Type::Null;
    std::int64_t int_ = 0;
    double real_ = 0;
    std::string text_;
    std::shared_ptr<Bytes> bytes_;
    std::shared_ptr<ValueArray> array_;
    std::shared_ptr<ValueMap> map_;
    void detach();
};

// Readable test failures and log lines.
inline std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.debugDescription(); }

}  // namespace platform
