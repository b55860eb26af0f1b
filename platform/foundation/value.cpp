/*
 * Implements the variant's conversions, typed access, copy-on-write editing, comparison and
 * printing. The tag type_ decides which storage field counts, and the methods switch on it before
 * they touch that field. Blobs, arrays and maps sit behind shared pointers, so copies of a Value
 * share their contents until mutableArray or mutableMap calls detach. Readers asked for another
 * kind hand out constant empty objects instead of failing, which lets lookups be chained without
 * checks.
 */
#include "platform/foundation/value.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/foundation/decimal.h"

namespace platform {

namespace {
// The accessors return references, so the answer for a wrong kind must be an object that outlives
// the call.
const std::string kEmptyText;
const Bytes kEmptyBytes;
const ValueArray kEmptyArray;
const ValueMap kEmptyMap;
const Value kNull;
}  // namespace

// These three constructors pair the tag with a filled pointer; the readers rely on that and
// dereference by tag alone, without a null check.
Value::Value(Bytes b) : type_(Type::Blob), bytes_(std::make_shared<Bytes>(std::move(b))) {}
Value::Value(ValueArray a) : type_(Type::Array), array_(std::make_shared<ValueArray>(std::move(a))) {}
Value::Value(ValueMap m) : type_(Type::Map), map_(std::make_shared<ValueMap>(std::move(m))) {}

Value Value::blob(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The bytes are copied, so the caller's buffer may go away afterwards. Size 0 gives an empty
    // blob, which is not a null value.
    return Value(Bytes(p, p + size));
}

std::int64_t Value::asInteger() const {
    switch (type_) {
        case Type::Bool:
        case Type::Integer:
            return int_;
        case Type::Real:
        case Type::Date: {
            double d = real_;
            if (std::isnan(d)) return 0;
            // The limit is 2^63, one more than INT64_MAX. Casting a double outside the integer
            // range is undefined, so such values are clamped first and NaN becomes 0. The cast
            // below drops the fraction: -2.7 gives -2.
            if (d >= 9.2233720368547758e18) return INT64_MAX;
            if (d <= -9.2233720368547758e18) return INT64_MIN;
            return static_cast<std::int64_t>(d);
        }
        case Type::Text: {
            auto d = parseStrictDecimal(text_);
            if (!d) return 0;
            // Whole numbers keep all their digits.
            const char* s = text_.c_str();
            char* end = nullptr;
            // A double holds whole numbers exactly only up to 2^53, so 9007199254740993 would lose
            // its last digit on the way through d. When strtoll consumes the whole text its result
            // is used; "2.5" stops it at the point, and the parsed double is truncated to 2
            // instead.
            long long v = std::strtoll(s, &end, 10);
            while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
            if (end && *end == '\0') return v;
            return Value(*d).asInteger();
        }
        default:
            return 0;
    }
}

double Value::asDouble() const {
    switch (type_) {
        case Type::Bool:
        case Type::Integer:
            return static_cast<double>(int_);
        case Type::Real:
        case Type::Date:
            return real_;
        case Type::Text:
            return parseStrictDecimal(text_).value_or(0.0);
        default:
            return 0;
    }
}

bool Value::asBool() const {
    switch (type_) {
        case Type::Bool:
        case Type::Integer:
            return int_ != 0;
        case Type::Real:
            return real_ != 0;
        case Type::Text: {
            // Like the platform's string boolValue: "Y", "y", "T", "t" or a non-zero number.
            std::size_t i = 0;
            while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
            if (i < text_.size() && std::strchr("YyTt", text_[i])) return true;
            // Text that does not begin with one of those letters must read as a number: "no"
            // converts to 0 and so to false.
            return asInteger() != 0;
        }
        default:
            return false;
    }
}

std::string Value::asString() const {
    switch (type_) {
        case Type::Text:
            return text_;
        case Type::Bool:
        case Type::Integer:
            return std::to_string(int_);
        case Type::Real:
        case Type::Date:
            return formatDecimal(real_);
        default:
            return std::string();
    }
}

Date Value::asDate() const {
    // A real or an integer is taken as seconds since 1970; other kinds give the default Date, 0
    // seconds.
    if (type_ == Type::Date || type_ == Type::Real) return Date{real_};
    if (type_ == Type::Integer) return Date{static_cast<double>(int_)};
    return Date{};
}

const std::string& Value::text() const { return type_ == Type::Text ? text_ : kEmptyText; }
const Bytes& Value::bytes() const { return type_ == Type::Blob ? *bytes_ : kEmptyBytes; }
const ValueArray& Value::array() const { return type_ == Type::Array ? *array_ : kEmptyArray; }
const ValueMap& Value::map() const { return type_ == Type::Map ? *map_ : kEmptyMap; }

// Gives this Value its own container before an edit, so that other copies do not change with it.
// The copy is one level deep: nested containers stay shared until they are edited through their
// own Value. Blobs need no such step, as no accessor lets their bytes be changed.
void Value::detach() {
    if (array_ && array_.use_count() > 1) array_ = std::make_shared<ValueArray>(*array_);
    if (map_ && map_.use_count() > 1) map_ = std::make_shared<ValueMap>(*map_);
}

// Use the returned reference before copying this Value again: a later copy shares the same array,
// and writes through the old reference would show in both.
ValueArray& Value::mutableArray() {
    if (type_ != Type::Array) *this = Value(ValueArray{});
    detach();
    return *array_;
}

ValueMap& Value::mutableMap() {
    if (type_ != Type::Map) *this = Value(ValueMap{});
    detach();
    return *map_;
}

const Value* Value::find(std::string_view key) const {
    if (type_ != Type::Map) return nullptr;
    // The map's ordering compares std::string only, so the view is turned into a key first. The
    // pointer returned leads into the shared map and lasts only as long as that entry does.
    auto it = map_->find(std::string(key));
    return it == map_->end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const {
    const Value* v = find(key);
    // Because a miss yields a null Value, v["a"]["b"] is null when "a" is missing, not a map, or
    // has no "b".
    return v ? *v : kNull;
}

const Value& Value::at(std::size_t index) const {
    if (type_ != Type::Array || index >= array_->size()) return kNull;
    return (*array_)[index];
}

std::size_t Value::size() const {
    switch (type_) {
        case Type::Array:
            return array_->size();
        case Type::Map:
            return map_->size();
        case Type::Blob:
            return bytes_->size();
        case Type::Text:
            return text_.size();
        default:
            return 0;
    }
}

bool Value::operator==(const Value& o) const {
    // No conversion takes place between kinds: integer 1, real 1.0 and true all differ. Arrays and
    // maps compare their elements by this same operator, and a NaN real is unequal even to itself.
    if (type_ != o.type_) return false;
    switch (type_) {
        case Type::Null:
            return true;
        case Type::Bool:
        case Type::Integer:
            return int_ == o.int_;
        case Type::Real:
        case Type::Date:
            return real_ == o.real_;
        case Type::Text:
            return text_ == o.text_;
        case Type::Blob:
            return *bytes_ == *o.bytes_;
        case Type::Array:
            return *array_ == *o.array_;
        case Type::Map:
            return *map_ == *o.map_;
    }
    // The switch has no default, so a compiler can warn when a new Type lacks a case; this line
    // only serves a tag outside the enum.
    return false;
}

const char* Value::typeName(Type t) {
    switch (t) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return "bool";
        case Type::Integer:
            return "integer";
        case Type::Real:
            return "real";
        case Type::Text:
            return "text";
        case Type::Blob:
            return "blob";
        case Type::Date:
            return "date";
        case Type::Array:
            return "array";
        case Type::Map:
            return "map";
    }
    return "?";
}

// Containers recurse, with map entries in key order: a map of "a" to the array 1, "x" prints as
// {a: [1, "x"]}. Text is not escaped and blobs show only their length, so the result is not meant
// to be parsed back.
std::string Value::debugDescription() const {
    switch (type_) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return int_ ? "true" : "false";
        case Type::Integer:
        case Type::Real:
            return asString();
        case Type::Date:
            return "date(" + formatDecimal(real_) + ")";
        case Type::Text:
            return "\"" + text_ + "\"";
        case Type::Blob:
            return "<" + std::to_string(bytes_->size()) + " bytes>";
        case Type::Array: {
            std::string s = "[";
            for (std::size_t i = 0; i < array_->size(); ++i) {
                if (i) s += ", ";
                s += (*array_)[i].debugDescription();
            }
            return s + "]";
        }
        case Type::Map: {
            std::string s = "{";
            bool first = true;
            for (const auto& [k, v] : *map_) {
                if (!first) s += ", ";
                first = false;
                s += k + ": " + v.debugDescription();
            }
            return s + "}";
        }
    }
    return "?";
}

}  // namespace platform
