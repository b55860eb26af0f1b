/*
 * Finds the nearest function start for a pc by letting up to two sources offer candidates into one
 * lookup context on the stack. The symbol table runs first and offers through offerSymbol; the
 * Objective-C walk runs second and offers through offerMethod, which builds the bracketed name.
 * Both paths keep the candidate only if its start is not below the one already held, so the order
 * of the two calls decides ties. The caller's callback hears only the final winner, once, after
 * both sources are done.
 */
#include "crashcore/symbols.h"

namespace {

// The symbol-table source's candidate: the highest start wins; an equal start replaces (so the
// Objective-C offer, made second, wins a tie).
void offerSymbol(uint64_t address, const char* name, void* context) {
    // The context must be the lookup struct, since the cast is unchecked. The pc is not known
    // here, so a source has to offer only starts at or below it.
    auto* lookup = static_cast<rccrash_async_symbol_lookup_context_t*>(context);
    // With 0x1000 kept, an offer of 0x1400 replaces it and a later 0x1200 is dropped.
    if (lookup->found && lookup->start_address > address) return;
    // The name is copied because the source's string need not outlive this call. At most 255
    // characters are taken, which leaves index 255 for the NUL.
    size_t i = 0;
    for (; i < RCCRASH_SYMBOL_NAME_MAX - 1 && name[i] != '\0'; ++i) lookup->name[i] = name[i];
    lookup->name[i] = '\0';
    lookup->start_address = address;
    lookup->found = true;
}

}  // namespace

void rccrash_async_symbol_offer_objc(rccrash_async_symbol_lookup_context_t* lookup, bool is_class_method,
                                     const char* class_name, uint64_t class_name_length,
                                     const char* method_name, uint64_t method_name_length, uint64_t imp) {
    if (lookup->found && lookup->start_address > imp) return;
    // Index of the last byte, kept back for the NUL, so put() fills at most indexes 0 to 254.
    constexpr size_t kLast = RCCRASH_SYMBOL_NAME_MAX - 1;
    size_t at = 0;
    // Once the buffer is full, further characters are dropped silently. A long name therefore
    // loses its tail, the closing bracket included.
    const auto put = [&](char c) {
        if (at < kLast) lookup->name[at++] = c;
    };
    put(is_class_method ? '+' : '-');
    put('[');
    // Both names are counted, not NUL-terminated, so the lengths alone end the loops. Class "Foo"
    // with method "bar" gives "-[Foo bar]", 10 characters.
    for (uint64_t i = 0; i < class_name_length; ++i) put(class_name[i]);
    put(' ');
    for (uint64_t i = 0; i < method_name_length; ++i) put(method_name[i]);
    put(']');
    lookup->name[at] = '\0';
    lookup->start_address = imp;
    lookup->found = true;
}

rccrash_error_t rccrash_async_symbol_table_source(rccrash_async_image_t* image, rccrash_async_objc_cache_t*,
                                                  uint64_t pc, rccrash_async_found_symbol_cb callback,
                                                  void* context) {
    return rccrash_async_image_find_symbol_by_pc(image, pc, callback, context);
}

namespace {

// An Objective-C method found by the metadata walk: named and offered unless a nearer symbol is
// already kept, or either string cannot be read.
void offerMethod(bool is_class_method, rccrash_async_macho_string_t* class_name,
                 rccrash_async_macho_string_t* method_name, uint64_t imp, void* context) {
    auto* lookup = static_cast<rccrash_async_symbol_lookup_context_t*>(context);
    // The same test as in rccrash_async_symbol_offer_objc, made early so that a losing method
    // costs no string reads.
    if (lookup->found && lookup->start_address > imp) return;
    uint64_t class_length, method_length;
    const char *class_chars, *method_chars;
    if (rccrash_async_macho_string_get_length(class_name, &class_length) != RCCRASH_ERROR_NONE ||
        rccrash_async_macho_string_get_pointer(class_name, &class_chars) != RCCRASH_ERROR_NONE ||
        rccrash_async_macho_string_get_length(method_name, &method_length) != RCCRASH_ERROR_NONE ||
        rccrash_async_macho_string_get_pointer(method_name, &method_chars) != RCCRASH_ERROR_NONE)
        return;
    rccrash_async_symbol_offer_objc(lookup, is_class_method, class_chars, class_length, method_chars,
                                    method_length, imp);
}

}  // namespace

rccrash_error_t rccrash_async_objc_symbol_source(rccrash_async_image_t* image,
                                                 rccrash_async_objc_cache_t* cache, uint64_t pc,
                                                 rccrash_async_found_symbol_cb, void* context) {
    // Must come before the use of image->macho, which applies to Mach-O images only.
    if (image->kind != RCCRASH_IMAGE_MACHO) return RCCRASH_ERROR_NOT_FOUND;
    // The context goes to offerMethod unchanged, so it has to be a lookup context and not the
    // caller's own.
    return rccrash_async_objc_find_method(&image->macho, cache, pc, offerMethod, context);
}

rccrash_error_t rccrash_async_find_symbol_with_sources(rccrash_async_image_t* image, uint32_t strategy,
                                                       rccrash_async_objc_cache_t* cache, uint64_t pc,
                                                       rccrash_async_symbol_source_t symbol_table,
                                                       rccrash_async_symbol_source_t objc,
                                                       rccrash_async_found_symbol_cb callback,
                                                       void* context) {
    rccrash_async_symbol_lookup_context_t lookup;
    // While found is false, the first offer is accepted whatever its address, and the other fields
    // are not consulted.
    lookup.found = false;
    lookup.start_address = 0;
    lookup.name[0] = '\0';

    rccrash_error_t table_result = RCCRASH_ERROR_NOT_FOUND;
    if ((strategy & RCCRASH_SYMBOLICATION_SYMBOL_TABLE) && symbol_table)
        table_result = symbol_table(image, cache, pc, offerSymbol, &lookup);
    // Starts as true so that a source left out by the strategy or passed as null counts as one
    // that failed.
    bool objc_failed = true;
    if ((strategy & RCCRASH_SYMBOLICATION_OBJC) && objc)
        objc_failed = objc(image, cache, pc, offerSymbol, &lookup) != RCCRASH_ERROR_NONE;

    // One source that ran is enough to go on. When both fail, the symbol table's error is returned
    // and the Objective-C one is dropped.
    if (table_result != RCCRASH_ERROR_NONE && objc_failed) return table_result;
    if (!lookup.found) return RCCRASH_ERROR_INTERNAL;
    // The name lives in this stack frame, so the callback must copy it if it is needed later.
    callback(lookup.start_address, lookup.name, context);
    return RCCRASH_ERROR_NONE;
}

rccrash_error_t rccrash_async_find_symbol(rccrash_async_image_t* image, uint32_t strategy,
                                          rccrash_async_objc_cache_t* cache, uint64_t pc,
                                          rccrash_async_found_symbol_cb callback, void* context) {
    // For an image that is not Mach-O the Objective-C source answers NOT_FOUND, so the symbol
    // table alone decides the result.
    return rccrash_async_find_symbol_with_sources(image, strategy, cache, pc,
                                                  rccrash_async_symbol_table_source,
                                                  rccrash_async_objc_symbol_source, callback, context);
}
