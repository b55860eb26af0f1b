#include "crashcore/executable_uuid.h"

#include <sys/auxv.h>

#include "crashcore/image_list.h"

std::optional<std::array<uint8_t, 16>> rccrash_executable_uuid() {
    // The image holding the program's entry point is the executable.
    const uint64_t entry = getauxval(AT_ENTRY);
    auto* list = rccrash_shared_image_list();
    rccrash_async_image_list_set_reading(list, true);
    rccrash_async_image_t* image = rccrash_async_image_containing_address(list, entry);
    std::array<uint8_t, 16> uuid{};
    const bool found = image && rccrash_async_image_uuid(image, uuid.data());
    rccrash_async_image_list_set_reading(list, false);
    if (!found) return std::nullopt;
    return uuid;
}

std::string rccrash_executable_uuid_string() {
    auto uuid = rccrash_executable_uuid();
    if (!uuid) return "";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : *uuid) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}
