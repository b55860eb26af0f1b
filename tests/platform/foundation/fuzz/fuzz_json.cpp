// libFuzzer target of the JSON reader: whatever the bytes, reading them gives a value or an error,
// never a crash, a leak, undefined behaviour or a deep recursion; a value read is written and read
// back to the same value, and writing that gives the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::Error error;
    auto value = platform::jsonParse(text, &error);
    if (!value) {
        if (error.domain != "JSON") std::abort();
        return 0;
    }
    for (bool pretty : {false, true}) {
        std::string written = platform::jsonWrite(*value, pretty);
        auto back = platform::jsonParse(written, &error);
        if (!back) {
            std::fprintf(stderr, "what was written does not read back: %s\n", error.text.c_str());
            std::abort();
        }
        // Compared as text: NaN is never equal to itself, and JSON has none anyway.
        if (platform::jsonWrite(*back, pretty) != written) {
            std::fprintf(stderr, "written twice, two texts:\n%s\n", written.c_str());
            std::abort();
        }
    }
    return 0;
}
