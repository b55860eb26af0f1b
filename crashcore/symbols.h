#pragma once
// Naming a program counter at crash time: the enclosing function's name and start address, from
// the image's symbol table (ELF .dynsym and .symtab, Mach-O nlist) and, for Mach-O images, from
// Objective-C class metadata. The two sources meet by one rule: the highest start address at or
// below pc wins, and on equal start addresses the Objective-C name, offered second, replaces the
// symbol-table one. No allocation, no locks.
#include <cstdint>

#include "crashcore/image.h"
#include "crashcore/objc.h"

enum : uint32_t {
    RCCRASH_SYMBOLICATION_NONE = 0,
    RCCRASH_SYMBOLICATION_SYMBOL_TABLE = 1,
    RCCRASH_SYMBOLICATION_OBJC = 2,
    RCCRASH_SYMBOLICATION_ALL = 3,
};

enum { RCCRASH_SYMBOL_NAME_MAX = 256 };  // bytes, with the NUL: names are cut at 255 characters

typedef struct rccrash_async_symbol_lookup_context {
    char name[RCCRASH_SYMBOL_NAME_MAX];
    bool found;
    uint64_t start_address;
} rccrash_async_symbol_lookup_context_t;

// rccrash_async_objc_cache_t (objc.h): the Objective-C source's per-report state.

// rccrash_async_found_symbol_cb (macho.h): called with a symbol's start address and name, valid
// only during the call.

// One source: calls `callback` for each candidate it finds (any number of times), answers 0 when
// it ran, else an error (NOT_FOUND: nothing at or below pc).
typedef rccrash_error_t (*rccrash_async_symbol_source_t)(rccrash_async_image_t* image,
                                                         rccrash_async_objc_cache_t* cache, uint64_t pc,
                                                         rccrash_async_found_symbol_cb callback,
                                                         void* context);

// The combined lookup: NONE after one callback; NOT_FOUND (strategy 0, or no source found
// anything); INTERNAL when a source ran but named nothing; else the symbol-table source's error.
rccrash_error_t rccrash_async_find_symbol(rccrash_async_image_t* image, uint32_t strategy,
                                          rccrash_async_objc_cache_t* cache, uint64_t pc,
                                          rccrash_async_found_symbol_cb callback, void* context);
// The same over given sources (either may be null: that source finds nothing).
rccrash_error_t rccrash_async_find_symbol_with_sources(rccrash_async_image_t* image, uint32_t strategy,
                                                       rccrash_async_objc_cache_t* cache, uint64_t pc,
                                                       rccrash_async_symbol_source_t symbol_table,
                                                       rccrash_async_symbol_source_t objc,
                                                       rccrash_async_found_symbol_cb callback, void* context);

// The symbol-table source: the image's own table (through its index for ELF images).
rccrash_error_t rccrash_async_symbol_table_source(rccrash_async_image_t* image,
                                                  rccrash_async_objc_cache_t* cache, uint64_t pc,
                                                  rccrash_async_found_symbol_cb callback, void* context);
// The Objective-C source: the image's class metadata (Mach-O images only; NOT_FOUND for others).
// `context` is the lookup context, which it offers methods to through
// rccrash_async_symbol_offer_objc; `callback` is not used.
rccrash_error_t rccrash_async_objc_symbol_source(rccrash_async_image_t* image,
                                                 rccrash_async_objc_cache_t* cache, uint64_t pc,
                                                 rccrash_async_found_symbol_cb callback, void* context);
// The source's offer of an Objective-C method: the name is formed as "+[Class selector]" or
// "-[Class selector]" (cut at 255 characters) and offered like a symbol-table name.
void rccrash_async_symbol_offer_objc(rccrash_async_symbol_lookup_context_t* lookup, bool is_class_method,
                                     const char* class_name, uint64_t class_name_length,
                                     const char* method_name, uint64_t method_name_length, uint64_t imp);
