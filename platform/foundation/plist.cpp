#include "platform/foundation/plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "platform/foundation/files.h"

namespace platform {

namespace {

// Property-list dates count from 2001-01-01 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Value toValue(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Values are kept as 64-bit two's complement; negative numbers read back negative.
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            Value v(s ? std::string(s) : std::string());
            std::free(s);
            return v;
        }
        case PLIST_DATA: {
            char* d = nullptr;
            uint64_t len = 0;
            plist_get_data_val(node, &d, &len);
            Value v = Value::blob(d, len);
            std::free(d);
            return v;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return Value::date(kReferenceDateOffset + sec + usec / 1e6);
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_ARRAY: {
            ValueArray a;
            uint32_t n = plist_array_get_size(node);
            a.reserve(n);
            for (uint32_t i = 0; i < n; ++i) a.push_back(toValue(plist_array_get_item(node, i)));
            return Value(std::move(a));
        }
        case PLIST_DICT: {
            ValueMap m;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                m.emplace(key ? key : "", toValue(item));
                std::free(key);
            }
            std::free(it);
            return Value(std::move(m));
        }
        default:
            return Value();
    }
}

plist_t fromValue(const Value& v, Error* error) {
    switch (v.type()) {
        case Value::Type::Null:
            setError(error, Error("Plist", 1, "a property list cannot hold a null value"));
            return nullptr;
        case Value::Type::Bool:
            return plist_new_bool(v.asBool() ? 1 : 0);
        case Value::Type::Integer:
            return plist_new_uint(static_cast<uint64_t>(v.asInteger()));
        case Value::Type::Real:
            return plist_new_real(v.asDouble());
        case Value::Type::Text:
            return plist_new_string(v.text().c_str());
        case Value::Type::Blob:
            return plist_new_data(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
        case Value::Type::Date: {
            double rel = v.asDate().secondsSince1970 - kReferenceDateOffset;
            double sec = std::floor(rel);
            return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(std::lround((rel - sec) * 1e6)));
        }
        case Value::Type::Array: {
            plist_t a = plist_new_array();
            for (const auto& item : v.array()) {
                plist_t p = fromValue(item, error);
                if (!p) {
                    plist_free(a);
                    return nullptr;
                }
                plist_array_append_item(a, p);
            }
            return a;
        }
        case Value::Type::Map: {
            plist_t d = plist_new_dict();
            for (const auto& [key, item] : v.map()) {
                plist_t p = fromValue(item, error);
                if (!p) {
                    plist_free(d);
                    return nullptr;
                }
                plist_dict_set_item(d, key.c_str(), p);
            }
            return d;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<Value> plistFromBytes(std::string_view bytes, Error* error) {
    if (bytes.empty()) {
        setError(error, Error("Plist", 2, "empty property list"));
        return std::nullopt;
    }
    plist_t root = nullptr;
    if (bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00")
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) {
        setError(error, Error("Plist", 3, "not a property list"));
        return std::nullopt;
    }
    PlistPtr owner(root);
    return toValue(root);
}

std::optional<Value> plistRead(const std::filesystem::path& path, Error* error) {
    auto bytes = readWholeFile(path, error);
    if (!bytes) return std::nullopt;
    return plistFromBytes(*bytes, error);
}

std::optional<std::string> plistToBytes(const Value& value, PlistFormat format, Error* error) {
    plist_t root = fromValue(value, error);
    if (!root) return std::nullopt;
    PlistPtr owner(root);
    char* out = nullptr;
    uint32_t len = 0;
    if (format == PlistFormat::Xml)
        plist_to_xml(root, &out, &len);
    else
        plist_to_bin(root, &out, &len);
    if (!out) {
        setError(error, Error("Plist", 4, "cannot write property list"));
        return std::nullopt;
    }
    std::string s(out, len);
    std::free(out);
    return s;
}

bool plistWrite(const std::filesystem::path& path, const Value& value, PlistFormat format, Error* error) {
    auto bytes = plistToBytes(value, format, error);
    if (!bytes) return false;
    return writeFileAtomically(path, *bytes, error);
}

}  // namespace platform
