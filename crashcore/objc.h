#pragma once
// Naming methods of Mach-O images from their Objective-C class metadata, at crash time: the
// Objective-C 2 class and category lists of the image's __DATA sections, and the legacy
// (Objective-C 1, 32-bit) module list of __OBJC,__module_info. Stripped images keep this metadata,
// so their methods can be named "-[Class selector]" or "+[Class selector]" where the symbol table
// has nothing better. Everything is read from the task through memory windows and task reads and
// checked against the section it must lie in; nothing is allocated from the heap (the class cache
// is one anonymous mapping made on its first use).
#include <cstdint>

#include "crashcore/macho.h"

// A C string in the task, read when first asked for.
typedef struct rccrash_async_macho_string {
    const rccrash_async_macho_t* image;
    uint64_t address;  // task address of the first byte
    rccrash_async_mobject_t mobj;
    bool populated;
    uint64_t length;  // bytes before the NUL
} rccrash_async_macho_string_t;

rccrash_error_t rccrash_async_macho_string_init(rccrash_async_macho_string_t* string,
                                                const rccrash_async_macho_t* image, uint64_t address);
// NONE, or the mapping's error, or INVALID_ARGUMENT when no NUL lies in the readable memory after
// the string's start.
rccrash_error_t rccrash_async_macho_string_get_length(rccrash_async_macho_string_t* string, uint64_t* length);
// The string's bytes (length of them, then the NUL); ACCESS when they cannot be mapped.
rccrash_error_t rccrash_async_macho_string_get_pointer(rccrash_async_macho_string_t* string,
                                                       const char** pointer);
void rccrash_async_macho_string_free(rccrash_async_macho_string_t* string);

enum { RCCRASH_OBJC_CLASS_CACHE_SIZE = 1024 };

// The Objective-C source's state for one written report: the four sections of the image looked up
// last, and the class cache (class data pointer -> class_ro address) that spares re-reading the
// runtime's read-write class data on every lookup.
typedef struct rccrash_async_objc_cache {
    bool objc2_seen;  // Objective-C 2 metadata was parsed once: legacy modules are no longer looked for
    const rccrash_async_macho_t* last_image;
    bool const_mapped;
    rccrash_async_mobject_t const_mobj;  // __DATA,__objc_const
    bool class_mapped;
    rccrash_async_mobject_t class_mobj;  // __DATA,__objc_classlist
    bool category_mapped;
    rccrash_async_mobject_t category_mobj;  // __DATA,__objc_catlist
    bool data_mapped;
    rccrash_async_mobject_t data_mobj;  // __DATA,__objc_data
    uint64_t class_cache_size;          // 0 (none yet) or RCCRASH_OBJC_CLASS_CACHE_SIZE
    uint64_t* class_keys;
    uint64_t* class_values;  // shares the keys' mapping
} rccrash_async_objc_cache_t;

void rccrash_async_objc_cache_init(rccrash_async_objc_cache_t* cache);
// Releases the section windows and the class cache.
void rccrash_async_objc_cache_free(rccrash_async_objc_cache_t* cache);
// Releases the section windows only.
void rccrash_async_objc_cache_release_sections(rccrash_async_objc_cache_t* cache);

// Called with the method's class name and selector (read on demand, valid during the call) and
// its implementation address.
typedef void (*rccrash_async_objc_found_method_cb)(bool is_class_method,
                                                   rccrash_async_macho_string_t* class_name,
                                                   rccrash_async_macho_string_t* method_name, uint64_t imp,
                                                   void* context);

// Finds the method whose implementation starts closest at or below pc and calls callback once for
// it (the first such method in walk order when several share it). NONE; NOT_FOUND (no method at
// or below pc, no metadata); ACCESS (no cache); INVALID_DATA (a structure outside its section or
// unreadable); or a read error of the legacy metadata.
rccrash_error_t rccrash_async_objc_find_method(const rccrash_async_macho_t* image,
                                               rccrash_async_objc_cache_t* cache, uint64_t pc,
                                               rccrash_async_objc_found_method_cb callback, void* context);

// The mask that turns an arm64 non-pointer isa (bit 0 set) into the metaclass address, chosen
// once when the program is loaded from the system's major version.
void rccrash_async_objc_isa_mask_init(void);
uint64_t rccrash_async_objc_isa_mask(void);

// Tests: make the class cache's mapping fail (lookups then run without a class cache).
void rccrash_async_objc_fail_class_cache_for_testing(bool fail);
