#include "crashcore/executable_uuid.h"

#include <elf.h>
#include <link.h>
#include <string.h>
#include <sys/auxv.h>

namespace {

struct Search {
    uint64_t entry;
    bool found;
    std::array<uint8_t, 16> uuid;
};

// The GNU build-id note among the notes of [start, start + size), zero-padded to 16 bytes.
bool buildIdNote(const uint8_t* start, uint64_t size, std::array<uint8_t, 16>* uuid) {
    uint64_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) note;
        memcpy(&note, start + at, sizeof note);
        const uint64_t name_at = at + sizeof note;
        const uint64_t desc_at = name_at + ((static_cast<uint64_t>(note.n_namesz) + 3) & ~3ull);
        const uint64_t next = desc_at + ((static_cast<uint64_t>(note.n_descsz) + 3) & ~3ull);
        if (next > size) return false;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(start + name_at, "GNU", 4) == 0 &&
            note.n_descsz > 0) {
            uuid->fill(0);
            memcpy(uuid->data(), start + desc_at, note.n_descsz < 16 ? note.n_descsz : 16);
            return true;
        }
        at = next;
    }
    return false;
}

// For each loaded object: is the entry point in one of its executable segments? Then its notes
// give the build id. The executable stays mapped as long as the process runs, so its headers and
// notes are read in place.
int visit(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    bool holds_entry = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !holds_entry; ++i) {
        const auto& p = info->dlpi_phdr[i];
        const uint64_t start = info->dlpi_addr + p.p_vaddr;
        holds_entry = p.p_type == PT_LOAD && (p.p_flags & PF_X) && search->entry >= start &&
                      search->entry - start < p.p_memsz;
    }
    if (!holds_entry) return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !search->found; ++i) {
        const auto& p = info->dlpi_phdr[i];
        if (p.p_type != PT_NOTE) continue;
        search->found = buildIdNote(reinterpret_cast<const uint8_t*>(info->dlpi_addr + p.p_vaddr), p.p_filesz,
                                    &search->uuid);
    }
    return 1;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> rccrash_executable_uuid() {
    // The object holding the program's entry point is the executable. Its build id is read from
    // its own notes: nothing else needs the list of every loaded image at this point.
    Search search{getauxval(AT_ENTRY), false, {}};
    dl_iterate_phdr(visit, &search);
    if (!search.found) return std::nullopt;
    return search.uuid;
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
