#pragma once
// Parsing of an ELF file held in memory (a read-only mapping of the file): its class, byte order,
// build id and the .symtab section with its string table. Every offset is checked against the
// file's size. Used when an image is added, never at crash time.
#include <cstddef>
#include <cstdint>

#include "crashcore/async.h"
#include "crashcore/elf_image.h"

typedef struct rccrash_elf_symbol {
    uint32_t name;
    uint8_t type;
    uint8_t bind;
    uint16_t shndx;
    uint64_t value;
    uint64_t size;
} rccrash_elf_symbol_t;

typedef struct rccrash_elf_file_info {
    bool m64;
    const rccrash_async_byteorder_t* byteorder;
    uint8_t build_id[RCCRASH_ELF_BUILD_ID_MAX];
    uint32_t build_id_length;
    rccrash_elf_symbols_t symtab;  // offsets into the file; count 0 when the file has no .symtab
} rccrash_elf_file_info_t;

// False when the bytes are not a well-formed ELF header with in-bounds section headers.
bool rccrash_elf_file_parse(const uint8_t* bytes, size_t size, rccrash_elf_file_info_t* info);

// Decodes one symbol entry (Elf32_Sym or Elf64_Sym layout).
void rccrash_elf_read_symbol(const uint8_t* entry, bool m64, const rccrash_async_byteorder_t* byteorder,
                             rccrash_elf_symbol_t* symbol);
