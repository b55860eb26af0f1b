#include "crashcore/objc.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/utsname.h>

namespace {

// Layout of the runtime's structures, in words of the image's width unless noted.
constexpr uint32_t kCpuTypeArm64 = 0x0100000c;
constexpr uint64_t kClassWords = 5;         // isa, superclass, cache, vtable, data
constexpr uint64_t kClassDataWord = 4;      // index of the data word
constexpr uint32_t kRwRealized = 1u << 31;  // read-write data flag: the class is realized
constexpr uint32_t kRwCopiedRo = 1u << 27;  // read-write data flag: its ro data is a heap copy
constexpr uint64_t kRoSize64 = 72, kRoSize32 = 40;
constexpr uint64_t kRoName64 = 24, kRoName32 = 16;  // byte offsets in the ro data
constexpr uint64_t kRoMethods64 = 32, kRoMethods32 = 20;
constexpr uint64_t kCategoryWords = 6;  // name, class, instance methods, class methods, protocols, properties
constexpr uint64_t kMethodListHead = 8;  // entry size and flags, count (uint32 each)

// Legacy (Objective-C 1) structures, uint32 fields.
constexpr uint64_t kModuleSize = 16;  // version, size, name, symtab
constexpr uint64_t kModuleSymtab = 12;
constexpr uint64_t kSymtabHead = 12;  // selector ref count, refs, class count (16), category count (16)
constexpr uint64_t kSymtabClassCount = 8;
// A class: isa, super, name, version, info, instance size, ivars, method lists, cache, protocols.
constexpr uint64_t kLegacyClassSize = 40;
constexpr uint64_t kLegacyClassName = 8;
constexpr uint64_t kLegacyClassInfo = 16;
constexpr uint64_t kLegacyClassMethods = 28;
constexpr uint32_t kLegacyNoMethodArray = 0x4000;  // the methods field points at one list, not an array
constexpr uint64_t kLegacyListHead = 8;            // obsolete, count
constexpr uint64_t kLegacyMethodSize = 12;         // name, types, imp

constexpr uint64_t kClassCacheBytes = RCCRASH_OBJC_CLASS_CACHE_SIZE * 2 * sizeof(uint64_t);

// Before the load-time initialiser runs, the mask of older systems.
uint64_t g_isaMask = 0x00000001fffffff8ULL;
pthread_once_t g_isaMaskOnce = PTHREAD_ONCE_INIT;
bool g_failClassCache = false;

uint64_t wordSize(const rccrash_async_macho_t* image) {
    return image->m64 ? 8 : 4;
}

uint32_t load32(const rccrash_async_macho_t* image, const void* base, uint64_t offset) {
    uint32_t raw;
    __builtin_memcpy(&raw, static_cast<const uint8_t*>(base) + offset, sizeof(raw));
    return image->byteorder->swap32(raw);
}

uint16_t load16(const rccrash_async_macho_t* image, const void* base, uint64_t offset) {
    uint16_t raw;
    __builtin_memcpy(&raw, static_cast<const uint8_t*>(base) + offset, sizeof(raw));
    return image->byteorder->swap16(raw);
}

// Word `index` of a structure already checked to be readable.
uint64_t loadWord(const rccrash_async_macho_t* image, const void* base, uint64_t index) {
    if (!image->m64) return load32(image, base, index * 4);
    uint64_t raw;
    __builtin_memcpy(&raw, static_cast<const uint8_t*>(base) + index * 8, sizeof(raw));
    return image->byteorder->swap64(raw);
}

const void* inSection(const rccrash_async_mobject_t* mobj, bool mapped, uint64_t address, uint64_t length) {
    if (!mapped) return nullptr;
    return rccrash_async_mobject_remap_address(mobj, address, 0, length);
}

// One walk over an image's methods, calling visit(is class method, class name, method name, imp).
struct Walk {
    const rccrash_async_macho_t* image;
    rccrash_async_objc_cache_t* cache;
    rccrash_async_objc_found_method_cb visit;
    void* context;
};

// ----- The class cache

void cacheInsert(rccrash_async_objc_cache_t* cache, uint64_t key, uint64_t ro) {
    if (cache->class_cache_size == 0) {
        // Made on first use; a failure leaves the cache off until the next insertion tries again.
        void* block = g_failClassCache ? MAP_FAILED
                                       : mmap(nullptr, kClassCacheBytes, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return;
        cache->class_keys = static_cast<uint64_t*>(block);
        cache->class_values = cache->class_keys + RCCRASH_OBJC_CLASS_CACHE_SIZE;
        cache->class_cache_size = RCCRASH_OBJC_CLASS_CACHE_SIZE;
    }
    const uint64_t slot = (key / 4) % cache->class_cache_size;
    if (cache->class_keys[slot] != 0 || cache->class_values[slot] != 0) return;  // never replaced
    cache->class_keys[slot] = key;
    cache->class_values[slot] = ro;
}

uint64_t cacheLookup(const rccrash_async_objc_cache_t* cache, uint64_t key) {
    if (cache->class_cache_size == 0) return 0;
    const uint64_t slot = (key / 4) % cache->class_cache_size;
    return cache->class_keys[slot] == key ? cache->class_values[slot] : 0;
}

// ----- Objective-C 2

struct ClassRo {
    uint64_t name;          // address of the class name
    uint64_t base_methods;  // address of the method list, or 0
};

// Copies the ro data at `ro` from __objc_const when `from_const`, else reads it from the task.
rccrash_error_t readRo(const Walk& w, uint64_t ro, bool from_const, ClassRo* out) {
    const rccrash_async_macho_t* image = w.image;
    const uint64_t size = image->m64 ? kRoSize64 : kRoSize32;
    uint8_t bytes[kRoSize64];
    if (from_const) {
        const void* local = inSection(&w.cache->const_mobj, w.cache->const_mapped, ro, size);
        if (!local) return RCCRASH_ERROR_INVALID_DATA;
        rccrash_async_memcpy(bytes, local, size);
    } else if (rccrash_async_task_read(image->task, ro, 0, bytes, size) != RCCRASH_ERROR_NONE) {
        return RCCRASH_ERROR_INVALID_DATA;
    }
    out->name = loadWord(image, bytes + (image->m64 ? kRoName64 : kRoName32), 0);
    out->base_methods = loadWord(image, bytes + (image->m64 ? kRoMethods64 : kRoMethods32), 0);
    return RCCRASH_ERROR_NONE;
}

// The ro data of a class (its kClassWords words readable at `cls`). NOT_FOUND for a class the
// runtime has not realized.
rccrash_error_t classRo(const Walk& w, const void* cls, ClassRo* out) {
    const rccrash_async_macho_t* image = w.image;
    rccrash_async_objc_cache_t* cache = w.cache;
    const uint64_t key = loadWord(image, cls, kClassDataWord) & ~uint64_t{3};

    if (const uint64_t cached = cacheLookup(cache, key)) {
        const bool in_const = inSection(&cache->const_mobj, cache->const_mapped, cached,
                                        image->m64 ? kRoSize64 : kRoSize32) != nullptr;
        return readRo(w, cached, in_const, out);
    }

    // The read-write data: flags, version (uint32 each), then the ro pointer.
    uint8_t rw[16];
    const uint64_t rw_size = 8 + wordSize(image);
    if (rccrash_async_task_read(image->task, key, 0, rw, rw_size) != RCCRASH_ERROR_NONE)
        return RCCRASH_ERROR_INVALID_DATA;
    const uint32_t flags = load32(image, rw, 0);
    if (!(flags & kRwRealized)) return RCCRASH_ERROR_NOT_FOUND;
    const uint64_t ro = loadWord(image, rw + 8, 0);
    const bool from_const = !(flags & kRwCopiedRo) && rccrash_async_macho_contains_address(image, ro);
    const rccrash_error_t err = readRo(w, ro, from_const, out);
    if (err != RCCRASH_ERROR_NONE) return err;
    cacheInsert(cache, key, ro);
    return RCCRASH_ERROR_NONE;
}

// Reports the methods of the list at `list` (in __objc_const) under `class_name`. A class or
// category without such methods has no list (0): nothing to report.
rccrash_error_t reportMethodList(const Walk& w, uint64_t list, bool is_class_method,
                                 rccrash_async_macho_string_t* class_name) {
    if (list == 0) return RCCRASH_ERROR_NONE;
    const rccrash_async_macho_t* image = w.image;
    const rccrash_async_objc_cache_t* cache = w.cache;
    const void* head = inSection(&cache->const_mobj, cache->const_mapped, list, kMethodListHead);
    if (!head) return RCCRASH_ERROR_INVALID_DATA;
    const uint64_t entry_size = load32(image, head, 0) & ~uint32_t{3};
    const uint64_t count = load32(image, head, 4);
    if (count == 0) return RCCRASH_ERROR_NONE;
    // Each entry begins name, types, imp; a smaller entry size is not a method list.
    if (entry_size < 3 * wordSize(image)) return RCCRASH_ERROR_INVALID_DATA;
    const auto* entries = static_cast<const uint8_t*>(
        rccrash_async_mobject_remap_address(&cache->const_mobj, list, kMethodListHead, count * entry_size));
    if (!entries) return RCCRASH_ERROR_INVALID_DATA;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * entry_size;
        rccrash_async_macho_string_t method_name;
        rccrash_async_macho_string_init(&method_name, image, loadWord(image, entry, 0));
        w.visit(is_class_method, class_name, &method_name, loadWord(image, entry, 2), w.context);
        rccrash_async_macho_string_free(&method_name);
    }
    return RCCRASH_ERROR_NONE;
}

// Reports the base methods of the class at `cls`.
rccrash_error_t reportClass(const Walk& w, const void* cls, bool is_class_method) {
    ClassRo ro;
    rccrash_error_t err = classRo(w, cls, &ro);
    if (err != RCCRASH_ERROR_NONE) return err;
    rccrash_async_macho_string_t name;
    rccrash_async_macho_string_init(&name, w.image, ro.name);
    err = reportMethodList(w, ro.base_methods, is_class_method, &name);
    rccrash_async_macho_string_free(&name);
    return err;
}

rccrash_error_t mapSection(const rccrash_async_macho_t* image, const char* sectname, bool* mapped,
                           rccrash_async_mobject_t* mobj) {
    const rccrash_error_t err = rccrash_async_macho_map_section(image, "__DATA", sectname, mobj);
    *mapped = err == RCCRASH_ERROR_NONE;
    return err;
}

// Maps the four sections of `image` unless they are the ones mapped already. An image without
// __objc_const has no names to give; one without a class list, a category list or class data has
// simply none of those (an image of categories only, or of classes without categories).
rccrash_error_t ensureSections(const rccrash_async_macho_t* image, rccrash_async_objc_cache_t* cache) {
    if (cache->last_image == image) return RCCRASH_ERROR_NONE;
    rccrash_async_objc_cache_release_sections(cache);
    rccrash_error_t err = mapSection(image, "__objc_const", &cache->const_mapped, &cache->const_mobj);
    if (err != RCCRASH_ERROR_NONE) return err;
    struct Optional {
        const char* name;
        bool* mapped;
        rccrash_async_mobject_t* mobj;
    } const optional[] = {
        {"__objc_classlist", &cache->class_mapped, &cache->class_mobj},
        {"__objc_catlist", &cache->category_mapped, &cache->category_mobj},
        {"__objc_data", &cache->data_mapped, &cache->data_mobj},
    };
    for (const Optional& o : optional) {
        err = mapSection(image, o.name, o.mapped, o.mobj);
        if (err != RCCRASH_ERROR_NONE && err != RCCRASH_ERROR_NOT_FOUND) {
            rccrash_async_objc_cache_release_sections(cache);
            return err;
        }
    }
    cache->last_image = image;
    return RCCRASH_ERROR_NONE;
}

// Entry `index` of a list section of words.
uint64_t listEntry(const rccrash_async_macho_t* image, const rccrash_async_mobject_t* list, uint64_t index) {
    const void* p = rccrash_async_mobject_remap_address(
        list, list->task_address, static_cast<int64_t>(index * wordSize(image)), wordSize(image));
    return p ? loadWord(image, p, 0) : 0;
}

rccrash_error_t walkObjc2(const Walk& w) {
    const rccrash_async_macho_t* image = w.image;
    rccrash_async_objc_cache_t* cache = w.cache;
    const uint64_t word = wordSize(image);
    const uint64_t class_bytes = kClassWords * word;

    // Classes, each followed by its metaclass. A class the runtime has not realized is skipped
    // and the walk goes on with the next one.
    const uint64_t classes = cache->class_mapped ? cache->class_mobj.length / word : 0;
    for (uint64_t i = 0; i < classes; ++i) {
        const void* cls = inSection(&cache->data_mobj, cache->data_mapped,
                                    listEntry(image, &cache->class_mobj, i), class_bytes);
        if (!cls) return RCCRASH_ERROR_INVALID_DATA;
        rccrash_error_t err = reportClass(w, cls, false);
        if (err == RCCRASH_ERROR_NOT_FOUND) continue;
        if (err != RCCRASH_ERROR_NONE) return err;

        uint64_t isa = loadWord(image, cls, 0);
        // arm64 keeps other bits beside the metaclass address in a "non-pointer" isa.
        if (rccrash_async_macho_cpu_type(image) == kCpuTypeArm64 && (isa & 1))
            isa &= rccrash_async_objc_isa_mask();
        const void* meta = inSection(&cache->data_mobj, cache->data_mapped, isa, class_bytes);
        if (!meta) return RCCRASH_ERROR_INVALID_DATA;
        err = reportClass(w, meta, true);
        if (err != RCCRASH_ERROR_NONE && err != RCCRASH_ERROR_NOT_FOUND) return err;
    }

    // Categories, named under their class's name.
    const uint64_t categories = cache->category_mapped ? cache->category_mobj.length / word : 0;
    for (uint64_t i = 0; i < categories; ++i) {
        const void* category = inSection(&cache->const_mobj, cache->const_mapped,
                                         listEntry(image, &cache->category_mobj, i), kCategoryWords * word);
        if (!category) return RCCRASH_ERROR_INVALID_DATA;
        const uint64_t class_address = loadWord(image, category, 1);
        // A category on a weakly linked class that is missing at run time has no class to name.
        if (class_address == 0) continue;
        uint8_t class_copy[kClassWords * 8];
        const void* cls = inSection(&cache->data_mobj, cache->data_mapped, class_address, class_bytes);
        if (!cls) {
            if (rccrash_async_task_read(image->task, class_address, 0, class_copy, class_bytes) !=
                RCCRASH_ERROR_NONE)
                return RCCRASH_ERROR_INVALID_DATA;
            cls = class_copy;
        }
        ClassRo ro;
        rccrash_error_t err = classRo(w, cls, &ro);
        if (err == RCCRASH_ERROR_NOT_FOUND) continue;
        if (err != RCCRASH_ERROR_NONE) return err;
        rccrash_async_macho_string_t name;
        rccrash_async_macho_string_init(&name, image, ro.name);
        err = reportMethodList(w, loadWord(image, category, 2), false, &name);
        if (err == RCCRASH_ERROR_NONE) err = reportMethodList(w, loadWord(image, category, 3), true, &name);
        rccrash_async_macho_string_free(&name);
        if (err != RCCRASH_ERROR_NONE && err != RCCRASH_ERROR_NOT_FOUND) return err;
    }
    cache->objc2_seen = true;
    return RCCRASH_ERROR_NONE;
}

// ----- Objective-C 1

rccrash_error_t reportLegacyList(const Walk& w, uint32_t list, bool is_class_method,
                                 rccrash_async_macho_string_t* class_name) {
    const rccrash_async_macho_t* image = w.image;
    uint8_t head[kLegacyListHead];
    rccrash_error_t err = rccrash_async_task_read(image->task, list, 0, head, sizeof(head));
    if (err != RCCRASH_ERROR_NONE) return err;
    const uint32_t count = load32(image, head, 4);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t method[kLegacyMethodSize];
        err = rccrash_async_task_read(image->task, list,
                                      static_cast<int64_t>(kLegacyListHead + uint64_t{i} * kLegacyMethodSize),
                                      method, sizeof(method));
        if (err != RCCRASH_ERROR_NONE) return err;
        rccrash_async_macho_string_t method_name;
        rccrash_async_macho_string_init(&method_name, image, load32(image, method, 0));
        w.visit(is_class_method, class_name, &method_name, load32(image, method, 8), w.context);
        rccrash_async_macho_string_free(&method_name);
    }
    return RCCRASH_ERROR_NONE;
}

// The methods of a legacy class (its kLegacyClassSize bytes in `cls`): one list, or an array of
// lists that ends at 0 or 0xffffffff.
rccrash_error_t reportLegacyClass(const Walk& w, const uint8_t* cls, bool is_class_method,
                                  rccrash_async_macho_string_t* class_name) {
    const rccrash_async_macho_t* image = w.image;
    const uint32_t lists = load32(image, cls, kLegacyClassMethods);
    if (lists == 0) return RCCRASH_ERROR_NONE;
    if (load32(image, cls, kLegacyClassInfo) & kLegacyNoMethodArray)
        return reportLegacyList(w, lists, is_class_method, class_name);
    for (uint64_t i = 0;; ++i) {
        uint32_t list;
        const rccrash_error_t err = rccrash_async_task_read_uint32(image->task, image->byteorder, lists,
                                                                   static_cast<int64_t>(i * 4), &list);
        if (err != RCCRASH_ERROR_NONE) return err;
        if (list == 0 || list == 0xffffffff) return RCCRASH_ERROR_NONE;
        const rccrash_error_t list_err = reportLegacyList(w, list, is_class_method, class_name);
        if (list_err != RCCRASH_ERROR_NONE) return list_err;
    }
}

rccrash_error_t walkLegacyModules(const Walk& w, const rccrash_async_mobject_t* modules) {
    const rccrash_async_macho_t* image = w.image;
    const uint64_t count = modules->length / kModuleSize;
    for (uint64_t m = 0; m < count; ++m) {
        const void* module = rccrash_async_mobject_remap_address(
            modules, modules->task_address, static_cast<int64_t>(m * kModuleSize), kModuleSize);
        if (!module) return RCCRASH_ERROR_INVALID_DATA;
        const uint32_t symtab = load32(image, module, kModuleSymtab);
        if (symtab == 0) continue;
        uint8_t head[kSymtabHead];
        rccrash_error_t err = rccrash_async_task_read(image->task, symtab, 0, head, sizeof(head));
        if (err != RCCRASH_ERROR_NONE) return err;
        const uint16_t classes = load16(image, head, kSymtabClassCount);
        for (uint16_t c = 0; c < classes; ++c) {
            uint32_t class_address;
            err = rccrash_async_task_read_uint32(image->task, image->byteorder, symtab,
                                                 static_cast<int64_t>(kSymtabHead + uint64_t{c} * 4),
                                                 &class_address);
            if (err != RCCRASH_ERROR_NONE) return err;
            uint8_t cls[kLegacyClassSize];
            err = rccrash_async_task_read(image->task, class_address, 0, cls, sizeof(cls));
            if (err != RCCRASH_ERROR_NONE) return err;
            rccrash_async_macho_string_t name;
            rccrash_async_macho_string_init(&name, image, load32(image, cls, kLegacyClassName));
            err = reportLegacyClass(w, cls, false, &name);
            if (err == RCCRASH_ERROR_NONE) {
                uint8_t meta[kLegacyClassSize];
                err = rccrash_async_task_read(image->task, load32(image, cls, 0), 0, meta, sizeof(meta));
                if (err == RCCRASH_ERROR_NONE) err = reportLegacyClass(w, meta, true, &name);
            }
            rccrash_async_macho_string_free(&name);
            if (err != RCCRASH_ERROR_NONE) return err;
        }
    }
    return RCCRASH_ERROR_NONE;
}

// NOT_FOUND when the image has no module list.
rccrash_error_t walkLegacy(const Walk& w) {
    rccrash_async_mobject_t modules;
    rccrash_error_t err = rccrash_async_macho_map_section(w.image, "__OBJC", "__module_info", &modules);
    if (err != RCCRASH_ERROR_NONE) return err;
    err = walkLegacyModules(w, &modules);
    rccrash_async_mobject_free(&modules);
    return err;
}

// Calls w.visit for every method of the image.
rccrash_error_t walkMethods(const Walk& w) {
    if (!w.cache) return RCCRASH_ERROR_ACCESS;
    if (!w.cache->objc2_seen) {
        const rccrash_error_t err = walkLegacy(w);
        if (err != RCCRASH_ERROR_NOT_FOUND) return err;
    }
    const rccrash_error_t err = ensureSections(w.image, w.cache);
    if (err != RCCRASH_ERROR_NONE) return err;
    return walkObjc2(w);
}

struct BestPass {
    uint64_t pc;
    uint64_t best;
};

struct ReportPass {
    uint64_t imp;
    bool reported;
    rccrash_async_objc_found_method_cb callback;
    void* context;
};

uint64_t systemMajorVersion() {
    struct utsname names;
    if (uname(&names) != 0) return 0;
    uint64_t major = 0;
    for (const char* p = names.release; *p >= '0' && *p <= '9'; ++p)
        major = major * 10 + static_cast<uint64_t>(*p - '0');
    return major;
}

void chooseIsaMask() {
    g_isaMask = systemMajorVersion() > 8 ? 0x0000000ffffffff8ULL : 0x00000001fffffff8ULL;
}

// Chosen when the program is loaded, before any crash.
const bool g_isaMaskReady = (rccrash_async_objc_isa_mask_init(), true);

}  // namespace

rccrash_error_t rccrash_async_macho_string_init(rccrash_async_macho_string_t* string,
                                                const rccrash_async_macho_t* image, uint64_t address) {
    string->image = image;
    string->address = address;
    string->populated = false;
    string->length = 0;
    return RCCRASH_ERROR_NONE;
}

namespace {

// Maps the string a page at a time until its NUL is inside the window.
rccrash_error_t populateString(rccrash_async_macho_string_t* string) {
    const uint64_t page = rccrash_task_page_size();
    uint64_t scanned = 0;
    for (uint64_t pages = 1;; ++pages) {
        if (pages > UINT64_MAX / page) return RCCRASH_ERROR_INVALID_ARGUMENT;
        const uint64_t wanted = pages * page;
        rccrash_error_t err =
            rccrash_async_mobject_init(&string->mobj, string->image->task, string->address, wanted, false);
        if (err != RCCRASH_ERROR_NONE) return err;
        const auto* bytes = reinterpret_cast<const char*>(static_cast<uintptr_t>(string->mobj.address));
        for (; scanned < string->mobj.length; ++scanned) {
            if (bytes[scanned] == '\0') {
                string->length = scanned;
                string->populated = true;
                return RCCRASH_ERROR_NONE;
            }
        }
        const bool grew_fully = string->mobj.length == wanted;
        rccrash_async_mobject_free(&string->mobj);
        if (!grew_fully) return RCCRASH_ERROR_INVALID_ARGUMENT;  // readable memory ends before the NUL
    }
}

}  // namespace

rccrash_error_t rccrash_async_macho_string_get_length(rccrash_async_macho_string_t* string,
                                                      uint64_t* length) {
    if (!string->populated) {
        const rccrash_error_t err = populateString(string);
        if (err != RCCRASH_ERROR_NONE) return err;
    }
    *length = string->length;
    return RCCRASH_ERROR_NONE;
}

rccrash_error_t rccrash_async_macho_string_get_pointer(rccrash_async_macho_string_t* string,
                                                       const char** pointer) {
    if (!string->populated && populateString(string) != RCCRASH_ERROR_NONE) return RCCRASH_ERROR_ACCESS;
    *pointer = reinterpret_cast<const char*>(static_cast<uintptr_t>(string->mobj.address));
    return RCCRASH_ERROR_NONE;
}

void rccrash_async_macho_string_free(rccrash_async_macho_string_t* string) {
    if (string->populated) rccrash_async_mobject_free(&string->mobj);
    string->populated = false;
}

void rccrash_async_objc_cache_init(rccrash_async_objc_cache_t* cache) {
    rccrash_async_memset(cache, 0, sizeof(*cache));
}

void rccrash_async_objc_cache_release_sections(rccrash_async_objc_cache_t* cache) {
    struct Section {
        bool* mapped;
        rccrash_async_mobject_t* mobj;
    } const sections[] = {{&cache->const_mapped, &cache->const_mobj},
                          {&cache->class_mapped, &cache->class_mobj},
                          {&cache->category_mapped, &cache->category_mobj},
                          {&cache->data_mapped, &cache->data_mobj}};
    for (const Section& s : sections) {
        if (*s.mapped) rccrash_async_mobject_free(s.mobj);
        *s.mapped = false;
    }
    cache->last_image = nullptr;
}

void rccrash_async_objc_cache_free(rccrash_async_objc_cache_t* cache) {
    rccrash_async_objc_cache_release_sections(cache);
    if (cache->class_cache_size != 0) munmap(cache->class_keys, kClassCacheBytes);
    cache->class_cache_size = 0;
    cache->class_keys = nullptr;
    cache->class_values = nullptr;
}

rccrash_error_t rccrash_async_objc_find_method(const rccrash_async_macho_t* image,
                                               rccrash_async_objc_cache_t* cache, uint64_t pc,
                                               rccrash_async_objc_found_method_cb callback, void* context) {
    // First the closest implementation at or below pc, then the first method that has it.
    BestPass best = {pc, 0};
    Walk w = {
        image, cache,
        [](bool, rccrash_async_macho_string_t*, rccrash_async_macho_string_t*, uint64_t imp, void* ctx) {
            auto* b = static_cast<BestPass*>(ctx);
            if (imp <= b->pc && imp > b->best) b->best = imp;
        },
        &best};
    rccrash_error_t err = walkMethods(w);
    if (err != RCCRASH_ERROR_NONE) return err;
    if (best.best == 0) return RCCRASH_ERROR_NOT_FOUND;

    ReportPass report = {best.best, false, callback, context};
    w.visit = [](bool is_class_method, rccrash_async_macho_string_t* class_name,
                 rccrash_async_macho_string_t* method_name, uint64_t imp, void* ctx) {
        auto* r = static_cast<ReportPass*>(ctx);
        if (r->reported || imp != r->imp) return;
        r->reported = true;
        r->callback(is_class_method, class_name, method_name, imp, r->context);
    };
    w.context = &report;
    err = walkMethods(w);
    if (report.reported) return RCCRASH_ERROR_NONE;
    return err != RCCRASH_ERROR_NONE ? err : RCCRASH_ERROR_NOT_FOUND;
}

void rccrash_async_objc_isa_mask_init(void) {
    pthread_once(&g_isaMaskOnce, chooseIsaMask);
}

uint64_t rccrash_async_objc_isa_mask(void) {
    (void)g_isaMaskReady;
    return g_isaMask;
}

void rccrash_async_objc_fail_class_cache_for_testing(bool fail) {
    g_failClassCache = fail;
}
