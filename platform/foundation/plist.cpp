#include "platform/foundation/plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// Checks made before libplist sees a document. Its readers, its free and our conversion below all
// recurse once per level, and its binary reader follows references as they come: a document
// thousands of levels deep, one that refers to itself, or one whose shared objects expand to
// millions would exhaust the stack or the memory. Each check walks the bytes without recursion.

// XML: the depth of <array> and <dict> elements. Comments, processing instructions, CDATA and the
// document type are skipped; a close tag without its open one never makes the depth negative.
bool xmlNestedDeeperThan(std::string_view x, int limit) {
    int depth = 0;
    std::size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        std::size_t at = x.find(end, i);
        i = at == std::string_view::npos ? x.size() : at + end.size();
    };
    auto isNameChar = [](char c) {
        return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
    };
    // A comment, processing instruction or document type that holds an array or dictionary tag is
    // refused outright: a reader that ends it elsewhere would see levels this count does not.
    auto holdsContainerTag = [&](std::size_t from, std::size_t to) {
        std::string_view inside = x.substr(from, to - from);
        return inside.find("<array") != std::string_view::npos || inside.find("<dict") != std::string_view::npos;
    };
    while (i < x.size()) {
        std::size_t lt = x.find('<', i);
        if (lt == std::string_view::npos) break;
        i = lt + 1;
        std::string_view rest = x.substr(i);
        if (rest.substr(0, 3) == "!--") {
            skipPast("-->");
            if (holdsContainerTag(lt + 1, i)) return true;
        } else if (rest.substr(0, 8) == "![CDATA[") {
            skipPast("]]>");
        } else if (rest.substr(0, 1) == "?") {
            skipPast("?>");
            if (holdsContainerTag(lt + 1, i)) return true;
        } else if (rest.substr(0, 1) == "!") {
            // <!DOCTYPE ...>, perhaps with an internal subset in brackets.
            int brackets = 0;
            while (i < x.size() && !(x[i] == '>' && brackets == 0)) {
                if (x[i] == '[') ++brackets;
                if (x[i] == ']' && brackets > 0) --brackets;
                ++i;
            }
            ++i;
            if (holdsContainerTag(lt + 1, std::min(i, x.size()))) return true;
        } else {
            bool closing = rest.substr(0, 1) == "/";
            if (closing) ++i;
            std::size_t nameStart = i;
            while (i < x.size() && isNameChar(x[i])) ++i;
            std::string_view name = x.substr(nameStart, i - nameStart);
            // The rest of the tag, quoted attribute values included.
            char quote = 0;
            bool selfClosing = false;
            for (; i < x.size(); ++i) {
                char c = x[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    selfClosing = i > nameStart && x[i - 1] == '/';
                    break;
                }
            }
            ++i;
            if (name != "array" && name != "dict") continue;
            if (closing) {
                if (depth > 0) --depth;
            } else {
                if (depth + 1 > limit) return true;  // an empty <array/> is a level too
                if (!selfClosing) ++depth;
            }
        }
    }
    return false;
}

// XML: a NUL character, raw or as a character reference ("&#0;", "&#x00;"). libplist stops a text
// at one when it hands the text out, and asserts that it never does.
bool xmlHoldsNul(std::string_view x) {
    if (x.find('\0') != std::string_view::npos) return true;
    for (std::size_t at = x.find("&#"); at != std::string_view::npos; at = x.find("&#", at + 2)) {
        std::size_t i = at + 2;
        bool hex = i < x.size() && (x[i] == 'x' || x[i] == 'X');
        if (hex) ++i;
        std::size_t digits = 0;
        bool zero = true;
        for (; i < x.size() && (hex ? std::isxdigit(static_cast<unsigned char>(x[i]))
                                    : std::isdigit(static_cast<unsigned char>(x[i])));
             ++i, ++digits)
            if (x[i] != '0') zero = false;
        if (digits > 0 && zero) return true;
    }
    return false;
}

// Binary: the trailer, offset table and every array, set, dictionary and text are checked to lie
// within the document (texts without a NUL character); then, from the top object, the depth, cycles and the number of objects once shared
// ones are expanded. An empty answer means the document may go to libplist.
std::optional<std::string> binaryPlistProblem(std::string_view b, int limit) {
    auto be = [&](std::size_t at, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k) v = v << 8 | static_cast<unsigned char>(b[at + k]);
        return v;
    };
    const std::size_t n = b.size();
    if (n < 8 + 32) return std::string("too short for a binary property list");
    const std::size_t trailer = n - 32;
    const std::size_t offsetSize = static_cast<unsigned char>(b[trailer + 6]);
    const std::size_t refSize = static_cast<unsigned char>(b[trailer + 7]);
    const std::uint64_t count = be(trailer + 8, 8);
    const std::uint64_t top = be(trailer + 16, 8);
    const std::uint64_t tableAt = be(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
        return std::string("bad offset or reference size");
    if (count == 0 || top >= count || tableAt < 8 || tableAt >= trailer ||
        count > (trailer - tableAt) / offsetSize)
        return std::string("bad object table");
    auto offsetOf = [&](std::uint64_t object) { return be(tableAt + object * offsetSize, offsetSize); };

    // The references held by a container object, as (first byte, count); count 0 for a leaf.
    struct Refs {
        std::size_t at = 0;
        std::uint64_t count = 0;
        bool container = false;
        bool ok = true;
    };
    auto refsOf = [&](std::uint64_t object) {
        Refs r;
        std::uint64_t at = offsetOf(object);
        if (at < 8 || at >= tableAt) {
            r.ok = false;
            return r;
        }
        unsigned marker = static_cast<unsigned char>(b[at]);
        unsigned kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD && kind != 0x5 && kind != 0x6) return r;
        std::uint64_t items = marker & 0xF;
        std::uint64_t p = at + 1;
        if (items == 0xF) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            if (p >= tableAt) {
                r.ok = false;
                return r;
            }
            unsigned intMarker = static_cast<unsigned char>(b[p]);
            std::uint64_t width = std::uint64_t{1} << (intMarker & 0xF);
            if ((intMarker >> 4) != 0x1 || width > 8 || p + 1 + width > tableAt) {
                r.ok = false;
                return r;
            }
            items = be(p + 1, width);
            p += 1 + width;
        }
        if (kind == 0x5 || kind == 0x6) {
            // A text (ASCII or UTF-16) within the document and without a NUL character: libplist
            // stops at one when it hands the text out, and asserts that it never does.
            std::uint64_t width = kind == 0x6 ? 2 : 1;
            if (items > (tableAt - p) / width) {
                r.ok = false;
                return r;
            }
            for (std::uint64_t k = 0; k < items; ++k) {
                if (be(p + k * width, width) == 0) {
                    r.ok = false;
                    return r;
                }
            }
            return r;
        }
        r.container = true;
        std::uint64_t refs = kind == 0xD ? items * 2 : items;
        if ((kind == 0xD && items > (UINT64_MAX / 2)) || refs > (tableAt - p) / refSize) {
            r.ok = false;
            return r;
        }
        r.at = p;
        r.count = refs;
        return r;
    };

    // Depth-first from the top object with an explicit stack. Each object's depth and expanded
    // size are kept once known, so shared objects are walked once.
    constexpr std::uint8_t kNew = 0, kOpen = 1, kDone = 2;
    std::vector<std::uint8_t> state(count, kNew);
    std::vector<std::uint32_t> depth(count, 0);
    std::vector<std::uint64_t> expanded(count, 1);
    // However the objects are shared, the document may expand to no more than this many.
    const std::uint64_t maxExpanded = 16 * (n / refSize) + 65536;
    struct Frame {
        std::uint64_t object;
        Refs refs;
        std::uint64_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](std::uint64_t object) -> std::optional<std::string> {
        Refs r = refsOf(object);
        if (!r.ok) return std::string("an object lies outside the document or holds a NUL character");
        state[object] = kOpen;
        // Only containers are ever below the top of the stack.
        if (r.container && stack.size() + 1 > static_cast<std::size_t>(limit))
            return "nested deeper than " + std::to_string(limit) + " levels";
        stack.push_back(Frame{object, r});
        return std::nullopt;
    };
    if (auto problem = open(top)) return problem;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.refs.count) {
            std::uint64_t child = be(f.refs.at + f.next * refSize, refSize);
            ++f.next;
            if (child >= count) return std::string("a reference to no object");
            if (state[child] == kOpen) return std::string("an object contains itself");
            if (state[child] == kNew) {
                if (auto problem = open(child)) return problem;
            }
            continue;
        }
        // Every child is done: this object's figures follow from theirs.
        // Depth counts the containers on the deepest path from here: 0 for a leaf, 1 for [].
        std::uint32_t d = f.refs.container ? 1 : 0;
        std::uint64_t size = 1;
        for (std::uint64_t k = 0; k < f.refs.count; ++k) {
            std::uint64_t child = be(f.refs.at + k * refSize, refSize);
            d = std::max(d, depth[child] + 1);
            size += expanded[child];
            if (size > maxExpanded) return std::string("shared objects expand too far");
        }
        if (d > static_cast<std::uint32_t>(limit)) return "nested deeper than " + std::to_string(limit) + " levels";
        depth[f.object] = d;
        expanded[f.object] = size;
        state[f.object] = kDone;
        stack.pop_back();
    }
    return std::nullopt;
}

// The depth of a tree libplist made, walked without recursion: the second line of defence, should
// its reader see more levels in a document than the checks above.
bool treeDeeperThan(plist_t root, int limit) {
    std::vector<std::pair<plist_t, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        plist_type type = plist_get_node_type(node);
        if (type != PLIST_ARRAY && type != PLIST_DICT) continue;
        if (depth + 1 > limit) return true;
        if (type == PLIST_ARRAY) {
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) stack.emplace_back(plist_array_get_item(node, i), depth + 1);
        } else {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                plist_t item = nullptr;
                plist_dict_next_item(node, it, nullptr, &item);
                if (!item) break;
                stack.emplace_back(item, depth + 1);
            }
            std::free(it);
        }
    }
    return false;
}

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
            // libplist gives the whole seconds cut toward zero and the microseconds without their
            // sign: before the reference date they count back from the seconds. (A date less than a
            // second before it cannot be told from one as far after it.)
            const double fraction = usec / 1e6;
            return Value::date(kReferenceDateOffset + sec + (sec < 0 ? -fraction : fraction));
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

// libplist takes every text as UTF-8 and writes a binary list that cannot be read back when one is
// not: a sequence that is not UTF-8 is written as U+FFFD, as JSON writing does.
std::string utf8(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto cont = [&](std::size_t at) { return at < n && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
            bool ok = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            len = ok ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
            bool ok = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) &&
                      !(c == 0xF4 && c1 >= 0x90);
            len = ok ? 4 : 0;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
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
            return plist_new_string(utf8(v.text()).c_str());
        case Value::Type::Blob:
            return plist_new_data(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
        case Value::Type::Date: {
            // libplist keeps whole seconds in 32 bits: a date beyond them (or not a number) is
            // written as the nearest it can hold.
            double rel = v.asDate().secondsSince1970 - kReferenceDateOffset;
            if (std::isnan(rel)) rel = 0;
            rel = std::clamp(rel, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
            double sec = std::floor(rel);
            long usec = std::lround((rel - sec) * 1e6);
            if (usec >= 1000000 && sec < INT32_MAX) {
                sec += 1;
                usec = 0;
            }
            return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(std::min(usec, 999999L)));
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
                plist_dict_set_item(d, utf8(key).c_str(), p);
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
    if (bytes.size() > UINT32_MAX) {
        setError(error, Error("Plist", 3, "not a property list: too large"));
        return std::nullopt;
    }
    const bool binary = bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00";
    std::optional<std::string> problem;
    if (binary)
        problem = binaryPlistProblem(bytes, kPlistMaxDepth);
    else if (xmlNestedDeeperThan(bytes, kPlistMaxDepth))
        problem = "nested deeper than " + std::to_string(kPlistMaxDepth) + " levels";
    else if (xmlHoldsNul(bytes))
        problem = "a NUL character";
    if (problem) {
        setError(error, Error("Plist", 3, "not a property list: " + *problem));
        return std::nullopt;
    }
    plist_t root = nullptr;
    if (binary)
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) {
        setError(error, Error("Plist", 3, "not a property list"));
        return std::nullopt;
    }
    PlistPtr owner(root);
    if (treeDeeperThan(root, kPlistMaxDepth)) {
        setError(error, Error("Plist", 3,
                              "not a property list: nested deeper than " + std::to_string(kPlistMaxDepth) + " levels"));
        return std::nullopt;
    }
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
