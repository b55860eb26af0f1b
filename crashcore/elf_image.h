#pragma once
// An ELF image read from a task (our own process's loaded objects, or a file placed in a synthetic
// task): text range, build id, the CPU type in Mach numbering, .eh_frame through .eh_frame_hdr,
// and symbol lookup by address in .dynsym and, when the file's build id matches, the file's
// .symtab. Made before any crash; the lookups allocate nothing and check every bound.
#include <cstddef>
#include <cstdint>

#include "crashcore/async.h"
#include "crashcore/macho.h"
#include "crashcore/mobject.h"

constexpr uint32_t RCCRASH_ELF_MAX_PHDRS = 64;
constexpr uint32_t RCCRASH_ELF_BUILD_ID_MAX = 32;

// Mach CPU numbers used in reports.
enum : uint32_t {
    RCCRASH_CPU_TYPE_X86 = 7,
    RCCRASH_CPU_TYPE_X86_64 = 0x01000007,
    RCCRASH_CPU_TYPE_ARM = 12,
    RCCRASH_CPU_TYPE_ARM64 = 0x0100000c,
    RCCRASH_CPU_SUBTYPE_X86_ALL = 3,
    RCCRASH_CPU_SUBTYPE_ARM_V7 = 9,
    RCCRASH_CPU_SUBTYPE_ARM64_ALL = 0,
};

typedef struct rccrash_elf_phdr {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
} rccrash_elf_phdr_t;

typedef struct rccrash_elf_symbols {
    uint64_t symtab;  // address (task address, or offset into the file map)
    uint64_t count;
    uint64_t entsize;
    uint64_t strtab;
    uint64_t strsize;
} rccrash_elf_symbols_t;

// One entry of an image's symbol index: a candidate function symbol of .dynsym or .symtab, by
// address. Names are not kept: `name` says where a lookup finds the name of the entry it picks.
typedef struct rccrash_elf_index_entry {
    uint32_t value;    // unslid address
    uint32_t size;     // 0: unsized
    uint32_t max_end;  // the largest value + size of this entry and every one before it
    uint32_t name;     // the RCCRASH_ELF_INDEX_* bits below, then the name's offset in its string table
} rccrash_elf_index_entry_t;
enum : uint32_t {
    RCCRASH_ELF_INDEX_SYMTAB = 1u << 31,  // the name is in the file's .symtab strings, else in .dynsym's
    RCCRASH_ELF_INDEX_GLOBAL = 1u << 30,  // global or weak binding
    RCCRASH_ELF_INDEX_OFFSET = RCCRASH_ELF_INDEX_GLOBAL - 1,
};
// The same for an image whose addresses, ends or string tables do not all fit the entry above.
typedef struct rccrash_elf_wide_index_entry {
    uint64_t value;
    uint64_t size;
    uint64_t max_end;
    uint64_t name;  // the RCCRASH_ELF_WIDE_INDEX_* bits below, then the name's offset
} rccrash_elf_wide_index_entry_t;
enum : uint64_t {
    RCCRASH_ELF_WIDE_INDEX_SYMTAB = 1ull << 63,
    RCCRASH_ELF_WIDE_INDEX_GLOBAL = 1ull << 62,
    RCCRASH_ELF_WIDE_INDEX_OFFSET = RCCRASH_ELF_WIDE_INDEX_GLOBAL - 1,
};

typedef struct rccrash_async_elf {
    rccrash_task_t task;
    uint64_t header_addr;
    int64_t bias;  // load bias: header_addr - p_vaddr of the PT_LOAD at file offset 0
    char* name;
    bool borrowed_name;  // name is the caller's storage (crash-time images), not a heap copy
    bool m64;
    const rccrash_async_byteorder_t* byteorder;
    uint16_t machine;
    uint32_t cpu_type;
    uint32_t cpu_subtype;
    uint64_t
        text_size;  // [header_addr, header_addr + text_size): up to the end of the last executable PT_LOAD
    uint64_t eh_frame_hdr;       // task address of the first PT_GNU_EH_FRAME of 12 bytes or more
    uint64_t eh_frame_hdr_size;  // its size; 0 when there is none
    uint8_t build_id[RCCRASH_ELF_BUILD_ID_MAX];
    uint32_t build_id_length;
    uint64_t eh_frame;             // task address of .eh_frame, 0 when unknown
    uint64_t eh_frame_end;         // end of the PT_LOAD holding it
    rccrash_elf_symbols_t dynsym;  // in the task; count 0 when none
    // .symtab of the file, read-only mapped at init when the file's build id matches. Once the
    // index is built its pages leave our resident set; a lookup reads them again from the file
    // through checked reads only (a file cut short on disk meanwhile is then an error, not a fault).
    const uint8_t* file_map;
    size_t file_size;
    rccrash_elf_symbols_t symtab;  // offsets into file_map; count 0 when none
    // The symbol index, built when the image is read: the candidate symbols of both tables sorted
    // by address, so a lookup is a binary search instead of a scan of every symbol. The entries
    // hold no names: a lookup reads the name of the entry it picks through the task, with checked
    // reads, or from the file map; a name it cannot read (the loader unmapped the image meanwhile)
    // sends it to the scan, never to a fault.
    // `index` (16 bytes an entry) when every value, end and name offset fits, else `wide_index`;
    // both null when the image was read at crash time (no allocation then): lookups then scan.
    rccrash_elf_index_entry_t* index;
    rccrash_elf_wide_index_entry_t* wide_index;
    uint64_t index_count;
} rccrash_async_elf_t;

// 0; INVALID_ARGUMENT (not ELF, unknown class, byte order or machine, no PT_LOAD at offset 0);
// INTERNAL (header unreadable). `file_path` names the file to look for .symtab in (null: none).
rccrash_error_t rccrash_async_elf_init(rccrash_async_elf_t* image, rccrash_task_t task, const char* name,
                                       uint64_t header_addr, const char* file_path);
// The same without allocating, opening files or building the index (for images first met at crash
// time): `name` is stored as given and must outlive the image.
rccrash_error_t rccrash_async_elf_init_async(rccrash_async_elf_t* image, rccrash_task_t task, const char* name,
                                             uint64_t header_addr);
void rccrash_async_elf_free(rccrash_async_elf_t* image);
bool rccrash_async_elf_contains_address(const rccrash_async_elf_t* image, uint64_t address);
// The first 16 bytes of the build id, zero-padded; false when there is none.
bool rccrash_async_elf_uuid(const rccrash_async_elf_t* image, uint8_t uuid[16]);
// ("__TEXT", "__eh_frame") maps .eh_frame; any other section is NOT_FOUND.
rccrash_error_t rccrash_async_elf_map_section(const rccrash_async_elf_t* image, const char* segname,
                                              const char* sectname, rccrash_async_mobject_t* mobj);
// The same, with the window made in `task`, which must read the same memory as the image's task.
rccrash_error_t rccrash_async_elf_map_section_with_task(const rccrash_async_elf_t* image, rccrash_task_t task,
                                                        const char* segname, const char* sectname,
                                                        rccrash_async_mobject_t* mobj);
// The heap the image's symbol index holds, in bytes.
uint64_t rccrash_async_elf_index_bytes(const rccrash_async_elf_t* image);
// The symbol for pc: a sized function symbol that covers it wins, else the nearest one below
// when it is unsized (a sized one that ends before pc names nothing: pc lies in code no symbol
// covers, such as a stripped library's internal function); global before local at equal values.
// NOT_FOUND when none.
rccrash_error_t rccrash_async_elf_find_symbol_by_pc(const rccrash_async_elf_t* image, uint64_t pc,
                                                    rccrash_async_found_symbol_cb callback, void* context);
