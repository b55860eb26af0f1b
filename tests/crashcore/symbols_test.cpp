// Symbol lookup: the rule that joins the symbol-table and Objective-C sources, name cuts, and the
// per-image index against a scan of every symbol.
#include "crashcore/symbols.h"

#include <gtest/gtest.h>

#include <string>

#include "crashcore/image_list.h"

namespace {

// Offers in the tests start at or below this address, so the smaller offset is the nearer
// candidate: kPc - 0x10 (0xfff0) beats kPc - 0x20 (0xffe0).
constexpr uint64_t kPc = 0x10000;

// Fake sources: where each offers its candidate (0: nowhere) and what it answers.
struct Offer {
    uint64_t start = 0;
    // Returned whether or not a candidate was offered, so a source can report success and still
    // name nothing.
    rccrash_error_t result = RCCRASH_ERROR_NONE;
    std::string name;
};
// Globals, since the sources are plain functions and their context argument belongs to the lookup.
// Set both before a lookup, or the values of the previous one still apply.
Offer g_table, g_objc;

rccrash_error_t tableSource(rccrash_async_image_t*, rccrash_async_objc_cache_t*, uint64_t,
                            rccrash_async_found_symbol_cb cb, void* context) {
    if (g_table.start) cb(g_table.start, g_table.name.c_str(), context);
    return g_table.result;
}

// Leaves the callback unused and offers straight to the lookup context, so the cast holds only
// while the lookup passes that context to its sources. The name is fixed here, which is why the
// name in g_objc has no effect; 4 and 11 are the lengths of the two strings.
rccrash_error_t objcSource(rccrash_async_image_t*, rccrash_async_objc_cache_t*, uint64_t,
                           rccrash_async_found_symbol_cb, void* context) {
    if (g_objc.start) {
        rccrash_async_symbol_offer_objc(static_cast<rccrash_async_symbol_lookup_context_t*>(context), false,
                                        "Root", 4, "instMethod:", 11, g_objc.start);
    }
    return g_objc.result;
}

struct Result {
    rccrash_error_t error;
    int calls = 0;
    std::string name;
    uint64_t start = 0;
};

// Runs one lookup over the two fake sources. The image can be null because neither fake reads it.
// The callback captures nothing, as it must convert to a function pointer, and reaches the result
// through its context.
Result lookup(uint32_t strategy) {
    Result r;
    rccrash_async_objc_cache_t cache;
    rccrash_async_objc_cache_init(&cache);
    r.error = rccrash_async_find_symbol_with_sources(
        nullptr, strategy, &cache, kPc, tableSource, objcSource,
        [](uint64_t start, const char* name, void* context) {
            auto* out = static_cast<Result*>(context);
            out->calls += 1;
            out->name = name;
            out->start = start;
        },
        &r);
    return r;
}

// Strategy 1 asks the symbol table, 2 the methods, 3 both; with 0 nothing is found although both
// sources have a candidate.
TEST(SymbolLookupTest, CombinedRule) {
    const rccrash_error_t kNone = RCCRASH_ERROR_NONE, kNotFound = RCCRASH_ERROR_NOT_FOUND;
    const struct {
        const char* what;
        uint32_t strategy;
        Offer table, objc;
        rccrash_error_t error;
        const char* name;  // null: no callback
    } cases[] = {
        {"strategy 0", 0, {kPc - 0x10, kNone, "sym"}, {kPc - 0x20, kNone, ""}, kNotFound, nullptr},
        {"symbol table only", 1, {kPc - 0x10, kNone, "sym"}, {kPc - 0x20, kNone, ""}, kNone, "sym"},
        {"nearer symbol wins", 3, {kPc - 0x10, kNone, "sym"}, {kPc - 0x20, kNone, ""}, kNone, "sym"},
        {"nearer method wins",
         3,
         {kPc - 0x20, kNone, "sym"},
         {kPc - 0x10, kNone, ""},
         kNone,
         "-[Root instMethod:]"},
        {"a tie goes to the method",
         3,
         {kPc - 0x10, kNone, "sym"},
         {kPc - 0x10, kNone, ""},
         kNone,
         "-[Root instMethod:]"},
        {"methods only, none below pc",
         2,
         {kPc - 0x10, kNone, "sym"},
         {0, kNotFound, ""},
         kNotFound,
         nullptr},
        {"table fails, method found",
         3,
         {0, kNotFound, ""},
         {kPc - 0x40, kNone, ""},
         kNone,
         "-[Root instMethod:]"},
        {"a source that names nothing", 1, {0, kNone, ""}, {0, kNone, ""}, RCCRASH_ERROR_INTERNAL, nullptr},
        {"the table's own error",
         1,
         {0, RCCRASH_ERROR_INVALID_DATA, ""},
         {0, kNone, ""},
         RCCRASH_ERROR_INVALID_DATA,
         nullptr},
    };
    for (const auto& c : cases) {
        g_table = c.table;
        g_objc = c.objc;
        const Result r = lookup(c.strategy);
        EXPECT_EQ(r.error, c.error) << c.what;
        // A successful lookup reports exactly once, even when both sources offered a candidate; a
        // failed one never calls back.
        EXPECT_EQ(r.calls, c.name ? 1 : 0) << c.what;
        if (c.name) {
            EXPECT_EQ(r.name, c.name) << c.what;
        }
    }
}

TEST(SymbolLookupTest, NamesAreCutAt255Characters) {
    // A 300-character symbol-table name.
    g_table = {kPc - 4, RCCRASH_ERROR_NONE, std::string(300, 's')};
    g_objc = {};
    Result r = lookup(1);
    EXPECT_EQ(r.name, std::string(255, 's'));

    // A method of a class with a 260-character name: cut before the closing bracket.
    rccrash_async_symbol_lookup_context_t context = {};
    const std::string cls(260, 'C');
    // Offered directly to a zeroed context, so no earlier candidate competes. "+[" and 260 letters
    // make 262 characters, so the cut at 255 keeps 253 letters and drops the method name and
    // bracket. The start address is stored all the same.
    rccrash_async_symbol_offer_objc(&context, true, cls.c_str(), cls.size(), "m", 1, 0x100);
    const std::string name = context.name;
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(0, 3), "+[C");
    EXPECT_EQ(name.back(), 'C');
    EXPECT_EQ(context.start_address, 0x100u);
}

struct Named {
    bool found = false;
    uint64_t start = 0;
    std::string name;
};

// On a miss the start stays 0 and the name empty, so two misses compare equal in every field.
Named findIn(const rccrash_async_elf_t& image, uint64_t pc) {
    Named n;
    n.found = rccrash_async_elf_find_symbol_by_pc(
                  &image, pc,
                  [](uint64_t start, const char* name, void* context) {
                      auto* out = static_cast<Named*>(context);
                      out->start = start;
                      out->name = name;
                  },
                  &n) == RCCRASH_ERROR_NONE;
    return n;
}

// The index gives what a scan of every symbol gives, at function starts, inside functions, at
// their last bytes and in the gaps between them, for our executable and the C library.
TEST(SymbolLookupTest, IndexAgreesWithAScanOfEverySymbol) {
    rccrash_async_image_list_t* list = rccrash_shared_image_list();
    // The walk and each use of its images lie between this call and the one with false below.
    rccrash_async_image_list_set_reading(list, true);
    int images = 0;
    for (auto* image = rccrash_async_image_list_next(list, nullptr); image;
         image = rccrash_async_image_list_next(list, image)) {
        if (image->kind != RCCRASH_IMAGE_ELF) continue;
        const std::string name = image->elf.name;
        // The executable is known by this part of its name; if the test is built into a binary
        // named otherwise, the image count at the end fails.
        const bool exe = name.find("crashcore_unwind_test") != std::string::npos;
        if (!exe && name.find("libc.so") == std::string::npos) continue;
        // Without an index both lookups would take the same path and their agreement would prove
        // nothing.
        ASSERT_NE(image->elf.index, nullptr) << name;
        ++images;
        // A shallow copy: clearing its pointers leaves the listed image's index in place.
        rccrash_async_elf_t scanning = image->elf;  // the same image without its index
        scanning.index = nullptr;
        scanning.wide_index = nullptr;
        int compared = 0;
        // Each address costs a full scan, so only every seventh entry is sampled.
        for (uint64_t i = 0; i < image->elf.index_count; i += 7) {
            const auto& e = image->elf.index[i];
            // Index values lack the load bias. The unsigned cast keeps the sum right for a
            // negative bias too, by wrapping.
            const uint64_t start = e.value + static_cast<uint64_t>(image->elf.bias);
            // For a function at 0x1000 of size 0x20 these are 0x1000, 0x1001, 0x101f and 0x1023.
            // With size 0 the last-byte formula would wrap below the start, so offset 2 is used
            // instead.
            for (uint64_t pc : {start, start + 1, start + (e.size ? e.size - 1 : 2), start + e.size + 3}) {
                const Named a = findIn(image->elf, pc), b = findIn(scanning, pc);
                ASSERT_EQ(a.found, b.found) << name << " " << std::hex << pc;
                EXPECT_EQ(a.start, b.start) << name << " " << std::hex << pc;
                EXPECT_EQ(a.name, b.name) << name << " " << std::hex << pc;
                ++compared;
            }
        }
        // Four addresses per sampled entry, so this needs at least 26 samples, an index of 176
        // entries or more.
        EXPECT_GT(compared, 100) << name;
    }
    rccrash_async_image_list_set_reading(list, false);
    // The executable and the C library; without this the test would pass when no image matched.
    EXPECT_EQ(images, 2);
}

}  // namespace
