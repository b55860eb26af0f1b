/*
 * Parses a Mach-O image out of a task's memory and resolves addresses to symbol names. Init fixes
 * the byte order and width from the magic, maps the load commands and derives the slide from
 * __TEXT; the later calls rely on those fields. Segment, section and symbol table access all go
 * through the load-command walk, which yields local pointers that callers check again before
 * reading beyond a command's first 8 bytes. A symbol lookup maps __LINKEDIT through a reader,
 * picks the nearest defined symbol at or below the address, either from a prebuilt sorted index or
 * by scanning, and reports the name before unmapping.
 */
#include "crashcore/macho.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Sizes of the fixed part of a segment command and of one section header, by image width. The
// section headers follow the segment command directly, so these also serve as the start and stride
// of the section loop.
constexpr uint64_t kSegment64Size = 72;
constexpr uint64_t kSegment32Size = 56;
constexpr uint64_t kSection64Size = 80;
constexpr uint64_t kSection32Size = 68;

// Reads a field in host order. The copy through memcpy avoids an unaligned access, and the swap
// depends on image->byteorder, so init must have handled the magic first. No bounds are checked
// here: the caller has done that.
uint32_t load32(const rccrash_async_macho_t* image, const void* base, uint64_t offset) {
    uint32_t raw;
    __builtin_memcpy(&raw, static_cast<const uint8_t*>(base) + offset, sizeof(raw));
    return image->byteorder->swap32(raw);
}

uint64_t load64(const rccrash_async_macho_t* image, const void* base, uint64_t offset) {
    uint64_t raw;
    __builtin_memcpy(&raw, static_cast<const uint8_t*>(base) + offset, sizeof(raw));
    return image->byteorder->swap64(raw);
}

// A width-dependent address field: 64-bit in a 64-bit image, else 32-bit.
uint64_t loadAddress(const rccrash_async_macho_t* image, const void* base, uint64_t offset) {
    return image->m64 ? load64(image, base, offset) : load32(image, base, offset);
}

// Takes a local pointer into the mapped window, not a task address, and tells whether length bytes
// from it stay inside.
bool inLoadCommands(const rccrash_async_macho_t* image, const void* pointer, uint64_t length) {
    return rccrash_async_mobject_verify_local_pointer(&image->load_cmds, reinterpret_cast<uintptr_t>(pointer),
                                                      0, length);
}

// The segment command fields in host order, widened to 64 bits so that callers need not care about
// the image's width.
struct SegmentFields {
    uint64_t vmaddr, vmsize, fileoff, filesize;
    uint32_t nsects;
};

// Reads a segment command already checked to lie in the load commands.
SegmentFields segmentFields(const rccrash_async_macho_t* image, const void* cmd) {
    SegmentFields f;
    if (image->m64) {
        // The fields start at 24, after the 8-byte command header and the 16-byte segment name.
        // The four that follow are 8 bytes each here and 4 bytes each in the 32-bit layout, which
        // moves nsects from offset 64 to 48.
        f.vmaddr = load64(image, cmd, 24);
        f.vmsize = load64(image, cmd, 32);
        f.fileoff = load64(image, cmd, 40);
        f.filesize = load64(image, cmd, 48);
        f.nsects = load32(image, cmd, 64);
    } else {
        f.vmaddr = load32(image, cmd, 24);
        f.vmsize = load32(image, cmd, 28);
        f.fileoff = load32(image, cmd, 32);
        f.filesize = load32(image, cmd, 36);
        f.nsects = load32(image, cmd, 48);
    }
    return f;
}

// Turns an address from the image into one in the task. The sum is unsigned, so a negative slide
// works by wrapping: a slide of -0x1000 takes 0x5000 to 0x4000.
uint64_t slid(const rccrash_async_macho_t* image, uint64_t vmaddr) {
    return vmaddr + static_cast<uint64_t>(image->vmaddr_slide);
}

}  // namespace

rccrash_error_t rccrash_async_macho_init(rccrash_async_macho_t* image, rccrash_task_t task, const char* name,
                                         uint64_t header_addr) {
    // Zeroing leaves index null, so lookups scan the symbol table until an index is built.
    memset(image, 0, sizeof(*image));
    image->task = task;
    image->header_addr = header_addr;
    image->name = strdup(name ? name : "");
    if (!image->name) return RCCRASH_ERROR_NO_MEMORY;

    rccrash_error_t err = RCCRASH_ERROR_NONE;
    // Reads only the 28 bytes both header forms share. The 64-bit header has 4 more, which
    // header_size skips when the load commands are located.
    if (rccrash_async_task_read(task, header_addr, 0, &image->header, sizeof(image->header)) !=
        RCCRASH_ERROR_NONE) {
        err = RCCRASH_ERROR_INTERNAL;
        goto fail_name;
    }
    // The magic is compared as read, without swapping: the CIGAM values are the same magics seen
    // in the opposite byte order. This choice must come before the first load32 or swap32 call,
    // since both go through byteorder.
    switch (image->header.magic) {
        case RCCRASH_MH_MAGIC:
            image->m64 = false;
            image->header_size = 28;
            image->byteorder = rccrash_async_byteorder_direct();
            break;
        case RCCRASH_MH_MAGIC_64:
            image->m64 = true;
            image->header_size = 32;
            image->byteorder = rccrash_async_byteorder_direct();
            break;
        case RCCRASH_MH_CIGAM:
            image->m64 = false;
            image->header_size = 28;
            image->byteorder = rccrash_async_byteorder_swapped();
            break;
        case RCCRASH_MH_CIGAM_64:
            image->m64 = true;
            image->header_size = 32;
            image->byteorder = rccrash_async_byteorder_swapped();
            break;
        default:
            err = RCCRASH_ERROR_INVALID_ARGUMENT;
            goto fail_name;
    }
    {
        // The enclosing block keeps its initialised locals out of scope at the failure labels; C++
        // rejects a goto that jumps forward past such declarations into their scope.
        image->ncmds = image->byteorder->swap32(image->header.ncmds);
        const uint32_t sizeofcmds = image->byteorder->swap32(image->header.sizeofcmds);
        // Rejects a header so close to the top of the address space that the start of the load
        // commands would wrap around to a low address.
        if (header_addr > UINT64_MAX - image->header_size) {
            err = RCCRASH_ERROR_INVALID_ARGUMENT;
            goto fail_name;
        }
        err = rccrash_async_mobject_init(&image->load_cmds, task, header_addr + image->header_size,
                                         sizeofcmds, true);
        // The window was not made, so this skips fail_cmds and releases the name only.
        if (err != RCCRASH_ERROR_NONE) goto fail_name;

        const uint32_t segment_cmd = image->m64 ? RCCRASH_LC_SEGMENT_64 : RCCRASH_LC_SEGMENT;
        const uint64_t segment_size = image->m64 ? kSegment64Size : kSegment32Size;
        bool found_text = false;
        for (const void* cmd = rccrash_async_macho_next_command(image, nullptr); cmd;
             cmd = rccrash_async_macho_next_command(image, cmd)) {
            if (load32(image, cmd, 0) != segment_cmd) continue;
            // The walk vouches for the command's own stated size, which may be smaller than a
            // segment command, so the full fixed part is checked before the name and the fields
            // are read.
            if (!inLoadCommands(image, cmd, segment_size)) {
                err = RCCRASH_ERROR_INVALID_ARGUMENT;
                goto fail_cmds;
            }
            // The segment name field is 16 bytes and has no NUL when the name fills it, hence the
            // bounded compare.
            if (rccrash_async_strncmp(static_cast<const char*>(cmd) + 8, "__TEXT", 16) != 0) continue;
            const SegmentFields f = segmentFields(image, cmd);
            image->text_vmaddr = f.vmaddr;
            image->text_size = f.vmsize;
            // The header sits at the start of __TEXT, so the distance between its real and its
            // linked address is the slide. A header at 0x104000000 with a vmaddr of 0x100000000
            // gives 0x4000000; a lower load address gives a negative slide.
            image->vmaddr_slide = static_cast<int64_t>(header_addr - f.vmaddr);
            found_text = true;
            break;
        }
        if (!found_text) {
            err = RCCRASH_ERROR_INVALID_ARGUMENT;
            goto fail_cmds;
        }
    }
    return RCCRASH_ERROR_NONE;

// The labels undo the steps in reverse order, and fail_cmds falls through to fail_name. After a
// failure the caller has nothing to release.
fail_cmds:
    rccrash_async_mobject_free(&image->load_cmds);
fail_name:
    free(image->name);
    image->name = nullptr;
    return err;
}

void rccrash_async_macho_free(rccrash_async_macho_t* image) {
    rccrash_async_mobject_free(&image->load_cmds);
    // The index comes from new[] in the index builder, while the name comes from strdup, so each
    // needs its own release. The pointer is null when no index was built, which delete[] accepts.
    delete[] image->index;
    image->index = nullptr;
    image->index_count = 0;
    free(image->name);
    image->name = nullptr;
}

// Covers __TEXT only, end excluded: with a header at 0x1000 and a size of 0x200, 0x11ff is inside
// and 0x1200 is not. Subtracting instead of adding the size to the header address avoids overflow
// near the top of the address space.
bool rccrash_async_macho_contains_address(const rccrash_async_macho_t* image, uint64_t address) {
    return address >= image->header_addr && address - image->header_addr < image->text_size;
}

// The header is kept in the image's byte order, so its fields are swapped at each read.
uint32_t rccrash_async_macho_cpu_type(const rccrash_async_macho_t* image) {
    return image->byteorder->swap32(image->header.cputype);
}

uint32_t rccrash_async_macho_cpu_subtype(const rccrash_async_macho_t* image) {
    return image->byteorder->swap32(image->header.cpusubtype);
}

// Pass null to start and then the last result to go on. The end is set by the size of the mapped
// window, not by ncmds. For the first command only 8 bytes are checked, so a caller that reads
// more must check its own length.
const void* rccrash_async_macho_next_command(const rccrash_async_macho_t* image, const void* previous) {
    if (!previous) {
        if (image->load_cmds.length < 8) return nullptr;
        return rccrash_async_mobject_remap_address(&image->load_cmds, image->header_addr + image->header_size,
                                                   0, 8);
    }
    if (!inLoadCommands(image, previous, 8)) return nullptr;
    const uint32_t cmdsize = load32(image, previous, 4);
    // A command cannot be smaller than its own two fields. A size of 0 would also return the same
    // command again and keep the callers' loops from ending.
    if (cmdsize < 8) return nullptr;
    const uintptr_t p = reinterpret_cast<uintptr_t>(previous);
    if (p > UINTPTR_MAX - cmdsize) return nullptr;
    const uintptr_t next = p + cmdsize;
    // Two checks in this order: the first 8 bytes must be inside before the next command's size
    // can be read, and then the whole command must be inside by that size.
    if (!rccrash_async_mobject_verify_local_pointer(&image->load_cmds, next, 0, 8)) return nullptr;
    const uint32_t next_size = load32(image, reinterpret_cast<const void*>(next), 4);
    if (!rccrash_async_mobject_verify_local_pointer(&image->load_cmds, next, 0, next_size)) return nullptr;
    return reinterpret_cast<const void*>(next);
}

const void* rccrash_async_macho_find_command(const rccrash_async_macho_t* image, uint32_t command_type) {
    for (const void* cmd = rccrash_async_macho_next_command(image, nullptr); cmd;
         cmd = rccrash_async_macho_next_command(image, cmd)) {
        if (load32(image, cmd, 0) == command_type) return cmd;
    }
    return nullptr;
}

// A command returned from here has its whole fixed part inside the window, which is what
// segmentFields needs. A segment command that runs out of the window ends the search as if the
// segment were absent.
const void* rccrash_async_macho_find_segment_cmd(const rccrash_async_macho_t* image, const char* segname) {
    const uint32_t segment_cmd = image->m64 ? RCCRASH_LC_SEGMENT_64 : RCCRASH_LC_SEGMENT;
    const uint64_t segment_size = image->m64 ? kSegment64Size : kSegment32Size;
    for (const void* cmd = rccrash_async_macho_next_command(image, nullptr); cmd;
         cmd = rccrash_async_macho_next_command(image, cmd)) {
        if (load32(image, cmd, 0) != segment_cmd) continue;
        if (!inLoadCommands(image, cmd, segment_size)) return nullptr;
        if (rccrash_async_strncmp(static_cast<const char*>(cmd) + 8, segname, 16) == 0) return cmd;
    }
    return nullptr;
}

bool rccrash_async_macho_uuid(const rccrash_async_macho_t* image, uint8_t uuid[16]) {
    const void* cmd = rccrash_async_macho_find_command(image, RCCRASH_LC_UUID);
    // 24 bytes are the 8-byte command header plus the 16-byte UUID. Both the window and the
    // command's stated size must hold them; otherwise uuid is left untouched.
    if (!cmd || !inLoadCommands(image, cmd, 24) || load32(image, cmd, 4) < 24) return false;
    rccrash_async_memcpy(uuid, static_cast<const uint8_t*>(cmd) + 8, 16);
    return true;
}

// Maps vmsize bytes at the slid address. The file offset and size are kept beside the mapping
// because symbol table offsets are file offsets and must be converted. After success the caller
// releases the segment.
rccrash_error_t rccrash_async_macho_map_segment(const rccrash_async_macho_t* image, const char* segname,
                                                rccrash_async_macho_mapped_segment_t* segment) {
    const void* cmd = rccrash_async_macho_find_segment_cmd(image, segname);
    if (!cmd) return RCCRASH_ERROR_NOT_FOUND;
    const SegmentFields f = segmentFields(image, cmd);
    rccrash_error_t err =
        rccrash_async_mobject_init(&segment->mobj, image->task, slid(image, f.vmaddr), f.vmsize, false);
    if (err != RCCRASH_ERROR_NONE) return err;
    segment->fileoff = f.fileoff;
    segment->filesize = f.filesize;
    return RCCRASH_ERROR_NONE;
}

void rccrash_async_macho_mapped_segment_free(rccrash_async_macho_mapped_segment_t* segment) {
    rccrash_async_mobject_free(&segment->mobj);
}

rccrash_error_t rccrash_async_macho_map_section(const rccrash_async_macho_t* image, const char* segname,
                                                const char* sectname, rccrash_async_mobject_t* mobj) {
    const void* cmd = rccrash_async_macho_find_segment_cmd(image, segname);
    if (!cmd) return RCCRASH_ERROR_NOT_FOUND;
    const SegmentFields f = segmentFields(image, cmd);
    if (f.nsects == 0) return RCCRASH_ERROR_NOT_FOUND;
    const uint64_t segment_size = image->m64 ? kSegment64Size : kSegment32Size;
    const uint64_t section_size = image->m64 ? kSection64Size : kSection32Size;
    const auto* section = static_cast<const uint8_t*>(cmd) + segment_size;
    for (uint32_t i = 0; i < f.nsects; ++i, section += section_size) {
        // nsects comes from the image, so each section header is checked before it is read; a
        // count that is too large ends here with an error instead of reading past the window.
        if (!inLoadCommands(image, section, section_size)) return RCCRASH_ERROR_INVALID_ARGUMENT;
        if (rccrash_async_strncmp(reinterpret_cast<const char*>(section), sectname, 16) != 0) continue;
        // The address follows two 16-byte names, section and segment, at offset 32. It is 8 or 4
        // bytes wide, which puts the size at offset 40 or 36.
        const uint64_t addr = loadAddress(image, section, 32);
        const uint64_t size = image->m64 ? load64(image, section, 40) : load32(image, section, 36);
        return rccrash_async_mobject_init(mobj, image->task, slid(image, addr), size, true);
    }
    return RCCRASH_ERROR_NOT_FOUND;
}

// Finds the symbol and string tables inside a mapping of __LINKEDIT. On failure the mapping is
// already released, so the caller frees the reader only after success. The reader's table pointers
// point into that mapping and end with it.
rccrash_error_t rccrash_async_macho_symtab_reader_init(rccrash_async_macho_symtab_reader_t* reader,
                                                       rccrash_async_macho_t* image) {
    memset(reader, 0, sizeof(*reader));
    const void* symtab_cmd = rccrash_async_macho_find_command(image, RCCRASH_LC_SYMTAB);
    if (!symtab_cmd || !inLoadCommands(image, symtab_cmd, 24)) return RCCRASH_ERROR_NOT_FOUND;
    if (rccrash_async_macho_map_segment(image, "__LINKEDIT", &reader->linkedit) != RCCRASH_ERROR_NONE)
        return RCCRASH_ERROR_INTERNAL;

    const uint32_t symoff = load32(image, symtab_cmd, 8);
    const uint32_t nsyms = load32(image, symtab_cmd, 12);
    const uint32_t stroff = load32(image, symtab_cmd, 16);
    const uint32_t strsize = load32(image, symtab_cmd, 20);
    const uint64_t entry_size = image->m64 ? 16 : 12;
    const uint64_t base = reader->linkedit.mobj.task_address;
    // Both tables lie at or after __LINKEDIT's file offset; the differences then fit 32 bits.
    const uint64_t fileoff = reader->linkedit.fileoff;
    if (symoff >= fileoff && stroff >= fileoff) {
        // A table's distance from the segment's file offset is also its distance from the mapped
        // start: with fileoff 0x8000 and symoff 0x8400, the symbols begin 0x400 bytes in.
        const auto sym_delta = static_cast<int64_t>(symoff - fileoff);
        const auto str_delta = static_cast<int64_t>(stroff - fileoff);
        reader->symtab =
            rccrash_async_mobject_remap_address(&reader->linkedit.mobj, base, sym_delta, nsyms * entry_size);
        reader->string_table = static_cast<const char*>(
            rccrash_async_mobject_remap_address(&reader->linkedit.mobj, base, str_delta, strsize));
    }
    // Also reached when a table lies before __LINKEDIT in the file, since the memset left both
    // pointers null.
    if (!reader->symtab || !reader->string_table) {
        rccrash_async_macho_mapped_segment_free(&reader->linkedit);
        return RCCRASH_ERROR_INTERNAL;
    }
    reader->image = image;
    reader->nsyms = nsyms;
    reader->string_table_size = strsize;

    const void* dysymtab_cmd = rccrash_async_macho_find_command(image, RCCRASH_LC_DYSYMTAB);
    // The split into global and local symbols is optional. Without this command both pointers stay
    // null and lookups use the full table; with it both are set, even if one of the counts is 0.
    if (dysymtab_cmd && inLoadCommands(image, dysymtab_cmd, 24)) {
        const uint32_t ilocalsym = load32(image, dysymtab_cmd, 8);
        const uint32_t nlocalsym = load32(image, dysymtab_cmd, 12);
        const uint32_t iextdefsym = load32(image, dysymtab_cmd, 16);
        const uint32_t nextdefsym = load32(image, dysymtab_cmd, 20);
        // The sums are taken in 64 bits, so a wrapped 32-bit sum cannot pass the check.
        if (static_cast<uint64_t>(iextdefsym) + nextdefsym > nsyms ||
            static_cast<uint64_t>(ilocalsym) + nlocalsym > nsyms) {
            rccrash_async_macho_mapped_segment_free(&reader->linkedit);
            return RCCRASH_ERROR_INVALID_ARGUMENT;
        }
        // The range checks above keep both subtables within the nsyms entries already verified, so
        // they need no bounds check of their own.
        reader->symtab_global = static_cast<const uint8_t*>(reader->symtab) + iextdefsym * entry_size;
        reader->nsyms_global = nextdefsym;
        reader->symtab_local = static_cast<const uint8_t*>(reader->symtab) + ilocalsym * entry_size;
        reader->nsyms_local = nlocalsym;
    }
    return RCCRASH_ERROR_NONE;
}

// Decodes one entry into host order. The index is not checked: callers keep it below the count
// that belongs to the table they pass.
rccrash_async_macho_symtab_entry_t rccrash_async_macho_symtab_reader_read(
    const rccrash_async_macho_symtab_reader_t* reader, const void* symtab, uint32_t index) {
    const rccrash_async_macho_t* image = reader->image;
    const uint64_t entry_size = image->m64 ? 16 : 12;
    const auto* entry = static_cast<const uint8_t*>(symtab) + static_cast<uint64_t>(index) * entry_size;
    rccrash_async_macho_symtab_entry_t e;
    e.n_strx = load32(image, entry, 0);
    // Type and section are single bytes, so no swap applies to them.
    e.n_type = entry[4];
    e.n_sect = entry[5];
    uint16_t desc;
    __builtin_memcpy(&desc, entry + 6, 2);
    e.n_desc = image->byteorder->swap16(desc);
    e.n_value = image->m64 ? load64(image, entry, 8) : load32(image, entry, 8);
    // A Thumb symbol at 0x4000 gets the normalized value 0x4001. Searches compare the plain
    // n_value, and only the reported address carries the extra bit.
    e.normalized_value = (e.n_desc & RCCRASH_N_ARM_THUMB_DEF) ? (e.n_value | 1) : e.n_value;
    return e;
}

const char* rccrash_async_macho_symtab_reader_symbol_name(const rccrash_async_macho_symtab_reader_t* reader,
                                                          uint32_t n_strx) {
    // The offset must fall within the string table, though the search for the NUL may run on to
    // the end of the mapping.
    if (n_strx >= reader->string_table_size) return nullptr;
    const char* name = reader->string_table + n_strx;
    // Every byte up to and including the NUL must lie inside __LINKEDIT.
    const auto& m = reader->linkedit.mobj;
    const uintptr_t end = static_cast<uintptr_t>(m.address + m.length);
    for (const char* p = name; reinterpret_cast<uintptr_t>(p) < end; ++p) {
        if (*p == '\0') return name;
    }
    return nullptr;
}

void rccrash_async_macho_symtab_reader_free(rccrash_async_macho_symtab_reader_t* reader) {
    rccrash_async_macho_mapped_segment_free(&reader->linkedit);
}

namespace {

// Keeps the best candidate: N_SECT, not a debugging entry, value at most the target, highest
// value; on equal values the one found first stays.
void searchTable(const rccrash_async_macho_symtab_reader_t* reader, const void* table, uint32_t count,
                 uint64_t target, bool* found, rccrash_async_macho_symtab_entry_t* best) {
    for (uint32_t i = 0; i < count; ++i) {
        const rccrash_async_macho_symtab_entry_t e = rccrash_async_macho_symtab_reader_read(reader, table, i);
        // 0xee keeps the debugging bits and the type bits and drops the two external flags. A type
        // of 0x0f (external, in a section) becomes 0x0e and passes; 0x24, a debugging entry, stays
        // 0x24 and is skipped.
        if ((e.n_type & 0xee) != 0x0e) continue;
        if (e.n_value > target) continue;
        if (!*found || e.n_value > best->n_value) {
            *best = e;
            *found = true;
        }
    }
}

void collectTable(const rccrash_async_macho_symtab_reader_t* reader, const void* table, uint32_t count,
                  std::vector<rccrash_macho_index_entry_t>* out) {
    for (uint32_t i = 0; i < count; ++i) {
        const rccrash_async_macho_symtab_entry_t e = rccrash_async_macho_symtab_reader_read(reader, table, i);
        // The same filter as in searchTable. The two must agree, or an indexed lookup and a scan
        // could give different symbols.
        if ((e.n_type & 0xee) != 0x0e) continue;
        out->push_back({e.n_value, e.normalized_value, e.n_strx});
    }
}

}  // namespace

bool rccrash_async_macho_build_symbol_index(rccrash_async_macho_t* image) {
    rccrash_async_macho_symtab_reader_t reader;
    if (rccrash_async_macho_symtab_reader_init(&reader, image) != RCCRASH_ERROR_NONE) return false;
    std::vector<rccrash_macho_index_entry_t> entries;
    // The order a scan takes: globals before locals when the image says which are which.
    if (reader.symtab_global && reader.symtab_local) {
        collectTable(&reader, reader.symtab_global, reader.nsyms_global, &entries);
        collectTable(&reader, reader.symtab_local, reader.nsyms_local, &entries);
    } else {
        collectTable(&reader, reader.symtab, reader.nsyms, &entries);
    }
    // The entries hold numbers and string offsets, not pointers into the mapping, so it can go
    // now. A lookup opens its own reader to turn n_strx into a name.
    rccrash_async_macho_symtab_reader_free(&reader);
    if (entries.empty()) return false;
    // By address; equal addresses keep scan order, so the first of them is the one a scan keeps.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.value < b.value; });
    auto* index = new (std::nothrow) rccrash_macho_index_entry_t[entries.size()];
    if (!index) return false;
    std::copy(entries.begin(), entries.end(), index);
    // The old index is dropped only once the new one is filled, so the failure returns above leave
    // an existing index in place.
    delete[] image->index;
    image->index = index;
    image->index_count = static_cast<uint32_t>(entries.size());
    return true;
}

// Reports the nearest symbol at or below pc. Symbol sizes are not considered, so an address far
// past the last symbol still resolves to it. The reader is needed even with an index, because the
// names live in __LINKEDIT.
rccrash_error_t rccrash_async_macho_find_symbol_by_pc(rccrash_async_macho_t* image, uint64_t pc,
                                                      rccrash_async_found_symbol_cb callback, void* context) {
    rccrash_async_macho_symtab_reader_t reader;
    rccrash_error_t err = rccrash_async_macho_symtab_reader_init(&reader, image);
    if (err != RCCRASH_ERROR_NONE) return err;

    // Symbol values are unslid, so the slide is taken off pc here and put back on the address that
    // is reported.
    const uint64_t target = pc - static_cast<uint64_t>(image->vmaddr_slide);
    bool found = false;
    rccrash_async_macho_symtab_entry_t best = {};
    if (image->index) {
        // The last entry at or below target, then back to the first of its address.
        uint32_t lo = 0, hi = image->index_count;
        // Ends with lo as the number of entries at or below target. For values 0x10, 0x20, 0x20,
        // 0x30 and target 0x25, lo moves to 3, so the walk back starts at entry 2 and stops at
        // entry 1, the first 0x20.
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (image->index[mid].value <= target)
                lo = mid + 1;
            else
                hi = mid;
        }
        // lo is 0 when the first symbol already lies above target, and then nothing is found.
        if (lo > 0) {
            uint32_t at = lo - 1;
            while (at > 0 && image->index[at - 1].value == image->index[at].value) --at;
            best.n_value = image->index[at].value;
            best.normalized_value = image->index[at].normalized_value;
            best.n_strx = image->index[at].n_strx;
            found = true;
        }
    } else if (reader.symtab_global && reader.symtab_local) {
        // Globals go first and a later entry wins only with a higher value, so a global is
        // preferred to a local at the same address.
        searchTable(&reader, reader.symtab_global, reader.nsyms_global, target, &found, &best);
        searchTable(&reader, reader.symtab_local, reader.nsyms_local, target, &found, &best);
    } else {
        searchTable(&reader, reader.symtab, reader.nsyms, target, &found, &best);
    }
    if (!found) {
        err = RCCRASH_ERROR_NOT_FOUND;
    } else if (const char* name = rccrash_async_macho_symtab_reader_symbol_name(&reader, best.n_strx)) {
        // The name points into the reader's mapping, which is released below, so the callback must
        // copy whatever it wants to keep. It is not called when the lookup fails.
        callback(slid(image, best.normalized_value), name, context);
        err = RCCRASH_ERROR_NONE;
    } else {
        err = RCCRASH_ERROR_INVALID_ARGUMENT;
    }
    rccrash_async_macho_symtab_reader_free(&reader);
    return err;
}
