// libFuzzer target of the property-list reader (binary and XML through libplist): whatever the
// bytes, reading them gives a value or an error, never a crash, a leak, undefined behaviour, an
// assertion of libplist, a deep recursion or an expansion without end. A value read is written in
// both formats, and what is written reads back: from the second time on to the same value (a text
// that is not UTF-8 is made UTF-8 the first time; a date may move by a microsecond each time, as
// libplist keeps it).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/plist.h"

namespace {

bool same(const platform::Value& a, const platform::Value& b) {
    using T = platform::Value::Type;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::Real:
            return (std::isnan(a.asDouble()) && std::isnan(b.asDouble())) || a.asDouble() == b.asDouble();
        case T::Date:
            return std::fabs(a.asDate().secondsSince1970 - b.asDate().secondsSince1970) <= 2e-6;
        case T::Array:
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same(a.at(i), b.at(i))) return false;
            return true;
        case T::Map: {
            if (a.size() != b.size()) return false;
            for (const auto& [key, item] : a.map()) {
                const platform::Value* other = b.find(key);
                if (!other || !same(item, *other)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    platform::Error error;
    auto value = platform::plistFromBytes(bytes, &error);
    if (!value) {
        if (error.domain != "Plist") std::abort();
        return 0;
    }
    for (auto format : {platform::PlistFormat::Binary, platform::PlistFormat::Xml}) {
        platform::Value current = *value, previous;
        for (int pass = 0; pass < 3; ++pass) {
            auto written = platform::plistToBytes(current, format, &error);
            if (!written) {
                std::fprintf(stderr, "a value read cannot be written: %s\n", error.text.c_str());
                std::abort();
            }
            auto back = platform::plistFromBytes(*written, &error);
            if (!back) {
                std::fprintf(stderr, "what was written does not read back: %s\n", error.text.c_str());
                std::abort();
            }
            if (pass == 2 && !same(*back, previous)) {
                std::fprintf(stderr, "written and read twice, two values:\n%s\n%s\n", previous.debugDescription().c_str(),
                             back->debugDescription().c_str());
                std::abort();
            }
            previous = current = *back;
        }
    }
    return 0;
}
