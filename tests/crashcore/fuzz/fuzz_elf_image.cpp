// libFuzzer target: an ELF image of any content, read from a synthetic task and as a file, gives
// results or error codes, never a read outside its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crashcore/elf_file.h"
#include "crashcore/elf_image.h"

namespace {
void onSymbol(uint64_t, const char* name, void* context) {
    *static_cast<size_t*>(context) += strlen(name);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so the sanitizer sees any read past the end.
    std::vector<uint8_t> bytes(data, data + size);
    constexpr uint64_t kBase = 0x10000;
    rccrash_task task;
    rccrash_task_synthetic_init(&task);
    rccrash_task_synthetic_add_region(&task, kBase, bytes.data(), bytes.size());
    size_t seen = 0;

    rccrash_async_elf_t image;
    if (rccrash_async_elf_init(&image, &task, "fuzz", kBase, nullptr) == RCCRASH_ERROR_NONE) {
        for (uint64_t pc :
             {kBase, kBase + 0x100, kBase + 0x1000, kBase + size / 2, kBase + image.text_size - 1})
            rccrash_async_elf_find_symbol_by_pc(&image, pc, onSymbol, &seen);
        uint8_t uuid[16];
        rccrash_async_elf_uuid(&image, uuid);
        rccrash_async_mobject_t eh;
        if (rccrash_async_elf_map_section(&image, "__TEXT", "__eh_frame", &eh) == RCCRASH_ERROR_NONE) {
            uint8_t first;
            rccrash_async_mobject_read_uint8(&eh, rccrash_async_mobject_base_address(&eh), 0, &first);
            rccrash_async_mobject_free(&eh);
        }
        rccrash_async_elf_free(&image);
    }

    // The file path: .symtab through a "mapping" of exactly these bytes.
    rccrash_elf_file_info_t info;
    if (bytes.size() > 0 && rccrash_elf_file_parse(bytes.data(), bytes.size(), &info) &&
        info.symtab.count > 0) {
        rccrash_async_elf_t fileImage;
        memset(&fileImage, 0, sizeof(fileImage));
        fileImage.task = &task;
        fileImage.m64 = info.m64;
        fileImage.byteorder = info.byteorder;
        fileImage.file_map = bytes.data();
        fileImage.file_size = bytes.size();
        fileImage.symtab = info.symtab;
        for (uint64_t pc : {0x0ull, 0x400ull, 0x1000ull, 0x10000ull, ~0ull})
            rccrash_async_elf_find_symbol_by_pc(&fileImage, pc, onSymbol, &seen);
    }
    return seen == SIZE_MAX ? 1 : 0;
}
