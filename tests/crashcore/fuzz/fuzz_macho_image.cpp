// libFuzzer target: a Mach-O image of any content, placed in a synthetic task at 0x100000000 (the
// link address of our executables, so segments resolve), gives results or error codes, never a
// read outside its bytes: its load commands, sections, symbol table and Objective-C metadata.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crashcore/macho.h"
#include "crashcore/objc.h"

namespace {
void onSymbol(uint64_t, const char* name, void* context) {
    *static_cast<size_t*>(context) += strlen(name);
}
void onMethod(bool, rccrash_async_macho_string_t* class_name, rccrash_async_macho_string_t* method_name,
              uint64_t, void* context) {
    for (rccrash_async_macho_string_t* s : {class_name, method_name}) {
        uint64_t length;
        const char* chars;
        if (rccrash_async_macho_string_get_length(s, &length) == RCCRASH_ERROR_NONE &&
            rccrash_async_macho_string_get_pointer(s, &chars) == RCCRASH_ERROR_NONE)
            *static_cast<size_t*>(context) += length + static_cast<uint8_t>(chars[length]);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    constexpr uint64_t kBase = 0x100000000ull;
    rccrash_task task;
    rccrash_task_synthetic_init(&task);
    rccrash_task_synthetic_add_region(&task, kBase, bytes.data(), bytes.size());
    // The 32-bit executables link at 0x1000.
    rccrash_task_synthetic_add_region(&task, 0x1000, bytes.data(),
                                      bytes.size() < 0x1000 ? bytes.size() : 0x1000);
    size_t seen = 0;
    rccrash_async_objc_cache_t cache;
    rccrash_async_objc_cache_init(&cache);
    for (uint64_t header : {kBase, uint64_t{0x1000}}) {
        rccrash_async_macho_t image;
        if (rccrash_async_macho_init(&image, &task, "fuzz", header) != RCCRASH_ERROR_NONE) continue;
        for (const void* cmd = rccrash_async_macho_next_command(&image, nullptr); cmd;
             cmd = rccrash_async_macho_next_command(&image, cmd))
            ++seen;
        uint8_t uuid[16];
        rccrash_async_macho_uuid(&image, uuid);
        for (const char* section : {"__text", "__unwind_info", "__eh_frame"}) {
            rccrash_async_mobject_t m;
            if (rccrash_async_macho_map_section(&image, "__TEXT", section, &m) == RCCRASH_ERROR_NONE)
                rccrash_async_mobject_free(&m);
        }
        for (uint64_t pc : {header, header + 0x400, header + 0x3fff, header + size / 2})
            rccrash_async_macho_find_symbol_by_pc(&image, pc, onSymbol, &seen);
        for (uint64_t pc : {header + size / 2, UINT64_MAX})
            rccrash_async_objc_find_method(&image, &cache, pc, onMethod, &seen);
        rccrash_async_objc_cache_release_sections(&cache);  // the next image may take this one's place
        rccrash_async_macho_free(&image);
    }
    rccrash_async_objc_cache_free(&cache);
    return seen == SIZE_MAX ? 1 : 0;
}
