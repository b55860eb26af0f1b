#pragma once
// A parsed Mach-O image (32- or 64-bit, native or swapped byte order) read from a task: load
// command walk, segment and section mapping, and the symbol table lookup by address. Nothing here
// trusts the image: every command, table and string is bounds-checked before use.
#include <cstdint>

#include "crashcore/async.h"
#include "crashcore/mobject.h"

enum : uint32_t {
    RCCRASH_MH_MAGIC = 0xfeedface,
    RCCRASH_MH_CIGAM = 0xcefaedfe,
    RCCRASH_MH_MAGIC_64 = 0xfeedfacf,
    RCCRASH_MH_CIGAM_64 = 0xcffaedfe,
    RCCRASH_LC_SEGMENT = 0x1,
    RCCRASH_LC_SYMTAB = 0x2,
    RCCRASH_LC_DYSYMTAB = 0xb,
    RCCRASH_LC_UUID = 0x1b,
    RCCRASH_LC_SEGMENT_64 = 0x19,
    RCCRASH_N_ARM_THUMB_DEF = 0x0008,
};

// The first 28 bytes of the Mach header, as stored in the image (not byte-swapped).
typedef struct rccrash_macho_header {
    uint32_t magic;
    uint32_t cputype;
    uint32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
} rccrash_macho_header_t;

// A load command's first two fields, as stored.
typedef struct rccrash_macho_load_command {
    uint32_t cmd;
    uint32_t cmdsize;
} rccrash_macho_load_command_t;

// One entry of an image's symbol index: a defined symbol (N_SECT, not a debugging entry), in the
// order a lookup considers them.
typedef struct rccrash_macho_index_entry {
    uint64_t value;             // n_value, unslid
    uint64_t normalized_value;  // with bit 0 set for a Thumb definition
    uint32_t n_strx;
} rccrash_macho_index_entry_t;

typedef struct rccrash_async_macho {
    rccrash_task_t task;
    uint64_t header_addr;
    int64_t vmaddr_slide;
    char* name;
    rccrash_macho_header_t header;
    uint64_t header_size;
    uint32_t ncmds;
    rccrash_async_mobject_t load_cmds;
    uint64_t text_vmaddr;
    uint64_t text_size;
    bool m64;
    const rccrash_async_byteorder_t* byteorder;
    // The symbol index (see rccrash_async_macho_build_symbol_index); null: lookups scan the table.
    rccrash_macho_index_entry_t* index;
    uint32_t index_count;
} rccrash_async_macho_t;

typedef struct rccrash_async_macho_mapped_segment {
    rccrash_async_mobject_t mobj;
    uint64_t fileoff;
    uint64_t filesize;
} rccrash_async_macho_mapped_segment_t;

typedef struct rccrash_async_macho_symtab_entry {
    uint32_t n_strx;
    uint8_t n_type;
    uint8_t n_sect;
    uint16_t n_desc;
    uint64_t n_value;
    uint64_t normalized_value;  // n_value with bit 0 set for a Thumb definition
} rccrash_async_macho_symtab_entry_t;

typedef struct rccrash_async_macho_symtab_reader {
    rccrash_async_macho_t* image;
    rccrash_async_macho_mapped_segment_t linkedit;
    const void* symtab;
    uint32_t nsyms;
    const void* symtab_global;
    uint32_t nsyms_global;
    const void* symtab_local;
    uint32_t nsyms_local;
    const char* string_table;
    uint64_t string_table_size;
} rccrash_async_macho_symtab_reader_t;

// Called once with the symbol's (slid) start address and its NUL-terminated name.
typedef void (*rccrash_async_found_symbol_cb)(uint64_t address, const char* name, void* context);

// Made before any crash (copies the name); 0, INVALID_ARGUMENT (bad magic, no __TEXT, a segment
// command outside the load commands), INTERNAL (header unreadable) or the mapping's error.
rccrash_error_t rccrash_async_macho_init(rccrash_async_macho_t* image, rccrash_task_t task, const char* name,
                                         uint64_t header_addr);
// Releases what init made (the name copy and the load-command window).
void rccrash_async_macho_free(rccrash_async_macho_t* image);
bool rccrash_async_macho_contains_address(const rccrash_async_macho_t* image, uint64_t address);
uint32_t rccrash_async_macho_cpu_type(const rccrash_async_macho_t* image);
uint32_t rccrash_async_macho_cpu_subtype(const rccrash_async_macho_t* image);
// The next load command (a local pointer into the load-command window), or null at the end or on
// any bounds failure.
const void* rccrash_async_macho_next_command(const rccrash_async_macho_t* image, const void* previous);
const void* rccrash_async_macho_find_command(const rccrash_async_macho_t* image, uint32_t command_type);
const void* rccrash_async_macho_find_segment_cmd(const rccrash_async_macho_t* image, const char* segname);
// The 16 bytes of LC_UUID; false when the image has none.
bool rccrash_async_macho_uuid(const rccrash_async_macho_t* image, uint8_t uuid[16]);
rccrash_error_t rccrash_async_macho_map_segment(const rccrash_async_macho_t* image, const char* segname,
                                                rccrash_async_macho_mapped_segment_t* segment);
void rccrash_async_macho_mapped_segment_free(rccrash_async_macho_mapped_segment_t* segment);
rccrash_error_t rccrash_async_macho_map_section(const rccrash_async_macho_t* image, const char* segname,
                                                const char* sectname, rccrash_async_mobject_t* mobj);

rccrash_error_t rccrash_async_macho_symtab_reader_init(rccrash_async_macho_symtab_reader_t* reader,
                                                       rccrash_async_macho_t* image);
rccrash_async_macho_symtab_entry_t rccrash_async_macho_symtab_reader_read(
    const rccrash_async_macho_symtab_reader_t* reader, const void* symtab, uint32_t index);
// The entry's name, or null when it does not end inside __LINKEDIT.
const char* rccrash_async_macho_symtab_reader_symbol_name(const rccrash_async_macho_symtab_reader_t* reader,
                                                          uint32_t n_strx);
void rccrash_async_macho_symtab_reader_free(rccrash_async_macho_symtab_reader_t* reader);

// Sorts the image's defined symbols by address once, when the image is added, so that lookups
// search instead of scanning every symbol. Allocates: never at crash time. False when the image
// has no symbol table or memory runs out (lookups then scan).
bool rccrash_async_macho_build_symbol_index(rccrash_async_macho_t* image);

rccrash_error_t rccrash_async_macho_find_symbol_by_pc(rccrash_async_macho_t* image, uint64_t pc,
                                                      rccrash_async_found_symbol_cb callback, void* context);
