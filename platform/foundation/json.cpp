/*
 * Converts between JSON text and Value, with nlohmann's json tree as the intermediate form in both
 * directions. Reading checks the nesting depth on the raw text, then parses, then copies the tree
 * with fromJson; writing builds a tree with toJson and dumps it. The trip is not symmetrical: a
 * blob comes back as text and a date as a number.
 */
#include "platform/foundation/json.h"

#include <nlohmann/json.hpp>

namespace platform {

namespace {

using nlohmann::json;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as 24 bits and writes four letters of 6 bits each. The bytes 0x4D
// 0x61 give v = 0x4D6100, hence the indexes 19, 22 and 4 and one pad: "TWE=". Empty input gives an
// empty string.
std::string base64(const Bytes& b) {
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < b.size(); i += 3) {
        unsigned v = b[i] << 16;
        if (i + 1 < b.size()) v |= b[i + 1] << 8;
        if (i + 2 < b.size()) v |= b[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < b.size() ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kBase64[v & 63] : '=';
    }
    return out;
}

// True when arrays and objects in `text` open deeper than `limit` at some point. Brackets inside
// strings do not count. The reader below and the conversion to Value both recurse once per level,
// so a hostile text thousands of levels deep is refused before either sees it.
bool nestedDeeperThan(std::string_view text, int limit) {
    // With a limit of 2, "[[]]" passes and "[[[" is refused at its third bracket. Kinds of
    // brackets are not matched; the parser reports such mistakes.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // A backslash covers exactly one following character, so in "\\" the last quote still
            // closes the string, while in "\"" the middle one does not.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The depth never goes below zero, otherwise leading closing brackets would let later
            // ones nest past the limit.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Value fromJson(const json& j) {
    switch (j.type()) {
        case json::value_t::null:
            return Value();
        case json::value_t::boolean:
            return Value(j.get<bool>());
        case json::value_t::number_integer:
            return Value(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            // The parser gives non-negative integers as unsigned, so ordinary ones pass here too.
            // From 9223372036854775808 on they no longer fit int64 and become doubles, which may
            // round: 18446744073709551615 turns into 18446744073709551616.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
            return Value(static_cast<std::int64_t>(u));
        }
        case json::value_t::number_float:
            return Value(j.get<double>());
        case json::value_t::string:
            return Value(j.get<std::string>());
        case json::value_t::array: {
            ValueArray a;
            for (const auto& item : j) a.push_back(fromJson(item));
            return Value(std::move(a));
        }
        case json::value_t::object: {
            ValueMap m;
            for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), fromJson(it.value()));
            return Value(std::move(m));
        }
        default:
            return Value();
    }
}

json toJson(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null:
            return nullptr;
        case Value::Type::Bool:
            return v.asBool();
        case Value::Type::Integer:
            return v.asInteger();
        case Value::Type::Real:
        case Value::Type::Date:
            return v.asDouble();
        case Value::Type::Text:
            return v.text();
        case Value::Type::Blob:
            return base64(v.bytes());
        case Value::Type::Array: {
            // Created explicitly as an array, since a default json is null and an empty array
            // would be written as null instead of []. The same holds for the object below.
            json a = json::array();
            for (const auto& item : v.array()) a.push_back(toJson(item));
            return a;
        }
        case Value::Type::Map: {
            json o = json::object();
            for (const auto& [k, item] : v.map()) o[k] = toJson(item);
            return o;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<Value> jsonParse(std::string_view text, Error* error) {
    if (nestedDeeperThan(text, kJsonMaxDepth)) {
        setError(error, Error("JSON", 3840,
                              "the data is not valid JSON: nested deeper than " + std::to_string(kJsonMaxDepth) +
                                  " levels"));
        return std::nullopt;
    }
    // With exceptions off, malformed or empty text yields a discarded value, which has to be
    // tested before fromJson: its default case would turn it into a null Value.
    json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
        setError(error, Error("JSON", 3840, "the data is not valid JSON"));
        return std::nullopt;
    }
    return fromJson(j);
}

std::string jsonWrite(const Value& value, bool pretty) {
    // Invalid UTF-8 in a text is replaced rather than thrown on.
    return toJson(value).dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

}  // namespace platform
