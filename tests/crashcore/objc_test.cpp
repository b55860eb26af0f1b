// Naming methods from Objective-C class metadata, on the Mach-O executables our build makes with
// clang and ld64.lld (arm64 iOS and x86_64 macOS, and the arm64 one stripped of local symbols),
// placed in a synthetic task at their link addresses. A static file's classes are not realized
// (their data words point at the read-only class data), so each test plays the runtime's part:
// it writes read-write class records into a region of its own and points the classes at them,
// leaving the class "Hidden" unrealized. The expected names come from llvm-nm on the unstripped
// files. A legacy (Objective-C 1) module list, which no toolchain here can emit, is built by hand.
#include "crashcore/objc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <sstream>

#include "crashcore/image_list.h"
#include "crashcore/symbols.h"
#include "tests/crashcore/macho_tools.h"
#include "tests/support/test_support.h"

namespace {

using machotools::tool;

std::string fixture(const std::string& name) {
    return std::string(MACHO_FIXTURE_DIR) + "/" + name;
}

bool haveFixtures() {
    return std::filesystem::exists(fixture("fx_arm64")) && !tool("llvm-nm").empty();
}

#define REQUIRE_FIXTURES() \
    if (!haveFixtures()) DUDIR_MISSING() << "the Mach-O fixtures or llvm-nm are missing"

// "-[Root(Extras) catInst]" -> "-[Root catInst]": methods are named under their class's name.
std::string withoutCategory(const std::string& name) {
    const size_t open = name.find('('), close = name.find(')');
    if (open == std::string::npos || close == std::string::npos || open > name.find(' ')) return name;
    return name.substr(0, open) + name.substr(close + 1);
}

// The cut the lookup makes: 255 characters at most.
std::string cut(const std::string& name) {
    return name.substr(0, 255);
}

constexpr uint64_t kRwRegion = 0x300000000;

// A 64-bit fixture placed at its link addresses, with class records written for the runtime.
struct Placed {
    std::list<std::string> memory;  // stable addresses for the task's regions
    rccrash_task task;
    uint64_t header = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> sections;  // "__DATA,__objc_data" -> addr, size
    std::string rw = std::string(4096, '\0');
    uint64_t rwUsed = 0;
    rccrash_async_image_t image;
    bool imageReady = false;

    explicit Placed(const std::string& path) {
        const std::string bytes = testsupport::readFile(path);
        rccrash_task_synthetic_init(&task);
        uint32_t ncmds;
        memcpy(&ncmds, bytes.data() + 16, 4);
        size_t at = 32;
        for (uint32_t i = 0; i < ncmds; ++i) {
            uint32_t cmd, size;
            memcpy(&cmd, bytes.data() + at, 4);
            memcpy(&size, bytes.data() + at + 4, 4);
            if (cmd == RCCRASH_LC_SEGMENT_64) {
                const std::string segname = bytes.data() + at + 8;
                uint64_t vmaddr, vmsize, fileoff, filesize;
                uint32_t nsects;
                memcpy(&vmaddr, bytes.data() + at + 24, 8);
                memcpy(&vmsize, bytes.data() + at + 32, 8);
                memcpy(&fileoff, bytes.data() + at + 40, 8);
                memcpy(&filesize, bytes.data() + at + 48, 8);
                memcpy(&nsects, bytes.data() + at + 64, 4);
                if (vmsize != 0 && vmsize < (1u << 30)) {
                    std::string m(vmsize, '\0');
                    memcpy(m.data(), bytes.data() + fileoff, std::min(filesize, vmsize));
                    memory.push_back(std::move(m));
                    rccrash_task_synthetic_add_region(&task, vmaddr, memory.back().data(), vmsize);
                    if (segname == "__TEXT") header = vmaddr;
                }
                for (uint32_t s = 0; s < nsects; ++s) {
                    const char* section = bytes.data() + at + 72 + 80 * s;
                    uint64_t addr, ssize;
                    memcpy(&addr, section + 32, 8);
                    memcpy(&ssize, section + 40, 8);
                    sections[std::string(section + 16, strnlen(section + 16, 16)) + "," +
                             std::string(section, strnlen(section, 16))] = {addr, ssize};
                }
            }
            at += size;
        }
        rccrash_task_synthetic_add_region(&task, kRwRegion, rw.data(), rw.size());
    }
    ~Placed() {
        if (imageReady) rccrash_async_image_free(&image);
    }
    Placed(const Placed&) = delete;

    uint8_t* at(uint64_t address) {
        const rccrash_task_region_t* r = rccrash_task_find_region(&task, address);
        EXPECT_NE(r, nullptr) << std::hex << address;
        return r ? static_cast<uint8_t*>(const_cast<void*>(r->local)) + (address - r->task_address) : nullptr;
    }
    uint64_t word(uint64_t address) {
        uint64_t v;
        memcpy(&v, at(address), 8);
        return v;
    }
    void putWord(uint64_t address, uint64_t v) { memcpy(at(address), &v, 8); }
    void put32(uint64_t address, uint32_t v) { memcpy(at(address), &v, 4); }
    std::pair<uint64_t, uint64_t> section(const std::string& name) { return sections.at("__DATA," + name); }

    std::vector<uint64_t> classList() {
        const auto [addr, size] = section("__objc_classlist");
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < size / 8; ++i) out.push_back(word(addr + 8 * i));
        return out;
    }
    std::vector<uint64_t> categoryList() {
        const auto [addr, size] = section("__objc_catlist");
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < size / 8; ++i) out.push_back(word(addr + 8 * i));
        return out;
    }
    // The class's ro data: through its read-write record once realized.
    uint64_t ro(uint64_t cls) {
        const uint64_t data = word(cls + 32) & ~uint64_t{3};
        return data >= kRwRegion ? word(data + 8) : data;
    }
    std::string className(uint64_t cls) { return reinterpret_cast<const char*>(at(word(ro(cls) + 24))); }
    uint64_t metaclass(uint64_t cls) { return word(cls); }
    // A class called `name`.
    uint64_t classNamed(const std::string& name) {
        for (uint64_t cls : classList())
            if (className(cls) == name) return cls;
        ADD_FAILURE() << name;
        return 0;
    }
    // The rw record of a realized class.
    uint64_t rwRecord(uint64_t cls) { return word(cls + 32) & ~uint64_t{3}; }

    // What the runtime does when it realizes a class: a read-write record {flags, version, ro}.
    void realizeClass(uint64_t cls, uint64_t lowBits = 0) {
        const uint64_t ro = word(cls + 32);
        const uint64_t record = kRwRegion + rwUsed;
        rwUsed += 16;
        put32(record, 1u << 31);
        putWord(record + 8, ro);
        putWord(cls + 32, record | lowBits);
    }
    // Realizes every class and metaclass but those named in `unrealized`.
    void realize(const std::set<std::string>& unrealized = {"Hidden"}) {
        bool lowBits = false;
        for (uint64_t cls : classList()) {
            if (unrealized.count(className(cls))) continue;
            const uint64_t meta = metaclass(cls);
            realizeClass(cls, lowBits ? 1 : 0);  // the runtime keeps flags in the low bits of the word
            realizeClass(meta);
            lowBits = !lowBits;
        }
    }
    rccrash_async_image_t* img() {
        if (!imageReady) {
            EXPECT_EQ(rccrash_async_image_init(&image, &task, "fixture", header, nullptr),
                      RCCRASH_ERROR_NONE);
            imageReady = true;
        }
        return &image;
    }
};

struct Named {
    rccrash_error_t error = RCCRASH_ERROR_NONE;
    int calls = 0;
    uint64_t start = 0;
    std::string name;
    bool operator==(const Named& o) const {
        return error == o.error && calls == o.calls && start == o.start && name == o.name;
    }
};

Named find(rccrash_async_image_t* image, uint32_t strategy, rccrash_async_objc_cache_t* cache, uint64_t pc) {
    Named n;
    n.error = rccrash_async_find_symbol(
        image, strategy, cache, pc,
        [](uint64_t start, const char* name, void* context) {
            auto* out = static_cast<Named*>(context);
            out->calls += 1;
            out->start = start;
            out->name = name;
        },
        &n);
    return n;
}

Named find(Placed& placed, uint32_t strategy, uint64_t pc) {
    rccrash_async_objc_cache_t cache;
    rccrash_async_objc_cache_init(&cache);
    Named n = find(placed.img(), strategy, &cache, pc);
    rccrash_async_objc_cache_free(&cache);
    return n;
}

struct Method {
    uint64_t start;
    std::string name;  // as the Objective-C source names it
    bool hidden;       // a method of the class left unrealized
};

std::vector<Method> methodsOf(const std::string& file) {
    std::vector<Method> methods;
    for (const auto& s : machotools::nmTextSymbols(file)) {
        if (s.name.size() < 2 || s.name[1] != '[') continue;
        methods.push_back(
            {s.address, cut(withoutCategory(s.name)), s.name.find("[Hidden") != std::string::npos});
    }
    return methods;
}

class RealizedFixture : public ::testing::TestWithParam<const char*> {};

// Every method of the realized classes and their categories is named by the metadata alone, at
// its first byte and inside it, under its class's name; with both sources the metadata's name
// wins the tie with the symbol table. The unrealized class's methods are never named from the
// metadata, and the classes and categories after which it comes are still walked.
TEST_P(RealizedFixture, NamesEveryMethod) {
    REQUIRE_FIXTURES();
    const std::string file = fixture(GetParam());
    Placed placed(file);
    placed.realize();
    const auto methods = methodsOf(file);
    ASSERT_EQ(methods.size(), 9u);
    std::set<std::string> named;
    for (const auto& m : methods) {
        for (uint64_t pc : {m.start, m.start + 2}) {
            SCOPED_TRACE(m.name + " at +" + std::to_string(pc - m.start));
            const Named objc = find(placed, RCCRASH_SYMBOLICATION_OBJC, pc);
            const Named both = find(placed, RCCRASH_SYMBOLICATION_ALL, pc);
            EXPECT_EQ(objc.error, RCCRASH_ERROR_NONE);
            EXPECT_EQ(objc.calls, 1);
            EXPECT_EQ(both.calls, 1);
            if (m.hidden) {
                EXPECT_EQ(objc.name.find("Hidden"), std::string::npos) << objc.name;
                EXPECT_LT(objc.start, m.start);
                EXPECT_EQ(both.start, m.start);  // the symbol table names it
            } else {
                EXPECT_EQ(objc.name, m.name);
                EXPECT_EQ(objc.start, m.start);
                EXPECT_EQ(both.name, m.name);
                EXPECT_EQ(both.start, m.start);
                named.insert(objc.name);
            }
        }
    }
    // Class methods with a plus sign, instance methods with a minus; categories on Root under
    // "Root"; the 260-character class name cut at 255 characters without its closing bracket.
    const std::string longName = "-[Long" + std::string(249, 'N');
    const std::set<std::string> expected = {
        "+[Root classMethod]",       "-[Root instMethod:]",  "-[Root catInst]", "+[Root catClass]",
        "+[Other otherClassMethod]", "-[Other otherMethod]", longName};
    EXPECT_EQ(named, expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealizedFixture, ::testing::Values("fx_arm64", "fx_x86_64"));

// In the stripped image only global symbols are left: the symbol table names a method's pc after
// the nearest global before it (a wrong name), and the metadata gives the right one.
TEST(ObjcSource, StrippedImageIsNamedByItsMetadata) {
    REQUIRE_FIXTURES();
    Placed placed(fixture("fx_arm64_stripped"));
    placed.realize();
    const auto globals = machotools::nmTextSymbols(fixture("fx_arm64_stripped"));
    for (const auto& m : methodsOf(fixture("fx_arm64"))) {
        if (m.hidden) continue;
        SCOPED_TRACE(m.name);
        std::string nearestGlobal;
        for (const auto& g : globals)
            if (g.address <= m.start + 4) nearestGlobal = g.name;
        const Named table = find(placed, RCCRASH_SYMBOLICATION_SYMBOL_TABLE, m.start + 4);
        EXPECT_EQ(table.name, nearestGlobal);
        EXPECT_EQ(table.name, "_main");
        const Named both = find(placed, RCCRASH_SYMBOLICATION_ALL, m.start + 4);
        EXPECT_EQ(both.name, m.name);
        EXPECT_EQ(both.start, m.start);
    }
}

// The walk goes on past a class or category it skips: with "Hidden" (the last class, and the
// class of the last category) unrealized, the methods before it are still found; realized, its
// own methods are named too.
TEST(ObjcSource, SkippedLastClassAndCategoryDoNotEndTheWalk) {
    REQUIRE_FIXTURES();
    const auto methods = methodsOf(fixture("fx_arm64"));
    for (bool hiddenRealized : {false, true}) {
        SCOPED_TRACE(hiddenRealized ? "Hidden realized" : "Hidden unrealized");
        Placed placed(fixture("fx_arm64"));
        placed.realize(hiddenRealized ? std::set<std::string>{} : std::set<std::string>{"Hidden"});
        ASSERT_EQ(placed.className(placed.classList().back()), "Hidden");
        rccrash_async_objc_cache_t cache;
        rccrash_async_objc_cache_init(&cache);
        for (const auto& m : methods) {
            struct Seen {
                int calls = 0;
                bool isClass = false;
                uint64_t imp = 0;
            } seen;
            const rccrash_error_t err = rccrash_async_objc_find_method(
                &placed.img()->macho, &cache, m.start,
                [](bool isClass, rccrash_async_macho_string_t*, rccrash_async_macho_string_t*, uint64_t imp,
                   void* context) {
                    auto* s = static_cast<Seen*>(context);
                    s->calls += 1;
                    s->isClass = isClass;
                    s->imp = imp;
                },
                &seen);
            EXPECT_EQ(err, RCCRASH_ERROR_NONE) << m.name;
            EXPECT_EQ(seen.calls, 1) << m.name;
            EXPECT_EQ(seen.imp == m.start, !m.hidden || hiddenRealized) << m.name;
            if (seen.imp == m.start) {
                EXPECT_EQ(seen.isClass, m.name[0] == '+') << m.name;
            }
        }
        EXPECT_TRUE(cache.objc2_seen);
        rccrash_async_objc_cache_free(&cache);
    }
}

// Two methods with one implementation: the first in walk order names it, whichever of them
// comes first in the image.
TEST(ObjcSource, SharedImplementationGoesToTheFirstMethodWalked) {
    REQUIRE_FIXTURES();
    // Method list entries: name, types, imp (words) after an 8-byte head.
    const auto firstImp = [](uint64_t list) { return list + 8 + 16; };
    for (bool pointOtherAtRoot : {true, false}) {
        SCOPED_TRACE(pointOtherAtRoot ? "Other's method uses Root's" : "Root's method uses Other's");
        Placed placed(fixture("fx_arm64"));
        placed.realize();
        const uint64_t rootList = placed.word(placed.ro(placed.classNamed("Root")) + 32);
        const uint64_t otherList = placed.word(placed.ro(placed.classNamed("Other")) + 32);
        const uint64_t rootImpField = firstImp(rootList), otherImpField = firstImp(otherList);
        const uint64_t shared = pointOtherAtRoot ? placed.word(rootImpField) : placed.word(otherImpField);
        placed.putWord(pointOtherAtRoot ? otherImpField : rootImpField, shared);
        const Named n = find(placed, RCCRASH_SYMBOLICATION_OBJC, shared);
        EXPECT_EQ(n.name, "-[Root instMethod:]");
        EXPECT_EQ(n.start, shared);
    }
}

// An arm64 class whose isa carries other bits beside the metaclass address (bit 0 set) still
// leads to its metaclass.
TEST(ObjcSource, NonPointerIsaIsMasked) {
    REQUIRE_FIXTURES();
    const uint64_t mask = rccrash_async_objc_isa_mask();
    EXPECT_TRUE(mask == 0x0000000ffffffff8ULL || mask == 0x00000001fffffff8ULL) << std::hex << mask;
    Placed placed(fixture("fx_arm64"));
    placed.realize();
    const uint64_t root = placed.classNamed("Root");
    const uint64_t meta = placed.metaclass(root);
    ASSERT_EQ(meta & ~mask, 0u);
    placed.putWord(root, meta | 0x0100000000000001ULL | (uint64_t{0x1f} << 59));
    EXPECT_EQ(
        find(placed, RCCRASH_SYMBOLICATION_OBJC, placed.word(placed.word(placed.ro(meta) + 32) + 24)).name,
        "+[Root classMethod]");
}

// Two lookups of the same pcs give the same bytes, with a class cache and without one (its
// mapping made to fail); the cache, once filled, answers for the classes it holds.
TEST(ObjcSource, LookupsAreTheSameWithAndWithoutTheClassCache) {
    REQUIRE_FIXTURES();
    Placed placed(fixture("fx_arm64"));
    placed.realize();
    std::vector<uint64_t> pcs;
    for (const auto& s : machotools::nmTextSymbols(fixture("fx_arm64")))
        for (uint64_t d : {0, 2, 4}) pcs.push_back(s.address + d);
    const auto lookupAll = [&](rccrash_async_objc_cache_t* cache) {
        std::vector<Named> out;
        for (uint64_t pc : pcs) out.push_back(find(placed.img(), RCCRASH_SYMBOLICATION_ALL, cache, pc));
        return out;
    };
    rccrash_async_objc_cache_t cached;
    rccrash_async_objc_cache_init(&cached);
    const auto first = lookupAll(&cached);
    EXPECT_EQ(cached.class_cache_size, uint64_t{RCCRASH_OBJC_CLASS_CACHE_SIZE});
    EXPECT_EQ(lookupAll(&cached), first);

    rccrash_async_objc_fail_class_cache_for_testing(true);
    rccrash_async_objc_cache_t uncached;
    rccrash_async_objc_cache_init(&uncached);
    EXPECT_EQ(lookupAll(&uncached), first);
    EXPECT_EQ(lookupAll(&uncached), first);
    EXPECT_EQ(uncached.class_cache_size, 0u);
    rccrash_async_objc_fail_class_cache_for_testing(false);

    // The runtime's record of Root no longer says "realized": the cache still knows Root's ro
    // data, a lookup without it skips the class.
    const uint64_t rootImp = placed.word(placed.word(placed.ro(placed.classNamed("Root")) + 32) + 24);
    placed.put32(placed.rwRecord(placed.classNamed("Root")), 0);
    EXPECT_EQ(find(placed.img(), RCCRASH_SYMBOLICATION_OBJC, &cached, rootImp).name, "-[Root instMethod:]");
    EXPECT_NE(find(placed.img(), RCCRASH_SYMBOLICATION_OBJC, &uncached, rootImp).name, "-[Root instMethod:]");
    rccrash_async_objc_cache_free(&cached);
    rccrash_async_objc_cache_free(&uncached);
}

// Damaged metadata gives an error, never a read outside the sections; odd but sound metadata is
// walked.
TEST(ObjcSource, DamagedMetadata) {
    REQUIRE_FIXTURES();
    const rccrash_error_t kInvalid = RCCRASH_ERROR_INVALID_DATA;
    struct Case {
        const char* what;
        void (*damage)(Placed&);
        uint64_t (*pc)(Placed&);  // where to look up (a method of Root by default)
        rccrash_error_t error;    // of the metadata walk
        const char* name;         // the name given with strategy 2; null: none
    };
    const Case cases[] = {
        {"a class outside __objc_data",
         [](Placed& p) { p.putWord(p.section("__objc_classlist").first, p.section("__objc_const").first); },
         nullptr, kInvalid, nullptr},
        {"a metaclass outside __objc_data",
         [](Placed& p) { p.putWord(p.classNamed("Root"), p.section("__objc_const").first); }, nullptr,
         kInvalid, nullptr},
        {"a method list outside __objc_const",
         [](Placed& p) { p.putWord(p.ro(p.classNamed("Root")) + 32, p.section("__objc_data").first); },
         nullptr, kInvalid, nullptr},
        {"a method list longer than __objc_const",
         [](Placed& p) { p.put32(p.word(p.ro(p.classNamed("Root")) + 32) + 4, 0x10000000); }, nullptr,
         kInvalid, nullptr},
        {"a method list entry smaller than a method",
         [](Placed& p) { p.put32(p.word(p.ro(p.classNamed("Root")) + 32), 8); }, nullptr, kInvalid, nullptr},
        {"a category outside __objc_const",
         [](Placed& p) { p.putWord(p.section("__objc_catlist").first, p.section("__objc_data").first); },
         nullptr, kInvalid, nullptr},
        {"unreadable read-write class data", [](Placed& p) { p.putWord(p.classNamed("Other") + 32, 0x10); },
         nullptr, kInvalid, nullptr},
        {"unreadable ro data", [](Placed& p) { p.putWord(p.rwRecord(p.classNamed("Other")) + 8, 0x10); },
         nullptr, kInvalid, nullptr},
        {"a category's class outside the image, unreadable",
         [](Placed& p) { p.putWord(p.categoryList().front() + 8, 0x20); }, nullptr, kInvalid, nullptr},
        {"a category whose class is missing (0) is skipped",
         [](Placed& p) { p.putWord(p.categoryList().front() + 8, 0); },
         [](Placed& p) { return p.word(p.word(p.categoryList().front() + 16) + 8 + 16); }, RCCRASH_ERROR_NONE,
         "-[Root instMethod:]"},
        {"an image without categories",
         [](Placed& p) {
             // Rename the section in the load commands.
             const auto [addr, size] = p.section("__objc_catlist");
             (void)size;
             for (uint64_t a = p.header; a < p.header + 0x1000; a += 8)
                 if (memcmp(p.at(a), "__objc_catlist", 14) == 0 && p.word(a + 32) == addr) p.at(a)[13] = 'X';
         },
         nullptr, RCCRASH_ERROR_NONE, "-[Root instMethod:]"},
        {"an image without __objc_const",
         [](Placed& p) {
             for (uint64_t a = p.header; a < p.header + 0x1000; a += 8)
                 if (memcmp(p.at(a), "__objc_const", 13) == 0) p.at(a)[11] = 'X';
         },
         nullptr, RCCRASH_ERROR_NOT_FOUND, nullptr},
        {"a class name that cannot be read: found but not named",
         [](Placed& p) { p.putWord(p.ro(p.classNamed("Root")) + 24, 0x30); }, nullptr, RCCRASH_ERROR_NONE,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Placed placed(fixture("fx_arm64"));
        placed.realize();
        const uint64_t rootInst =
            placed.word(placed.word(placed.ro(placed.classNamed("Root")) + 32) + 8 + 16);
        const uint64_t pc = c.pc ? c.pc(placed) : rootInst;
        c.damage(placed);
        rccrash_async_objc_cache_t cache;
        rccrash_async_objc_cache_init(&cache);
        EXPECT_EQ(
            rccrash_async_objc_find_method(
                &placed.img()->macho, &cache, pc + 2,
                [](bool, rccrash_async_macho_string_t*, rccrash_async_macho_string_t*, uint64_t, void*) {},
                nullptr),
            c.error);
        rccrash_async_objc_cache_free(&cache);
        // The combined lookup: a method found but not nameable is INTERNAL; a failed walk leaves
        // the symbol table's answer (not asked for: NOT_FOUND).
        const Named n = find(placed, RCCRASH_SYMBOLICATION_OBJC, pc + 2);
        EXPECT_EQ(n.error, c.name                          ? RCCRASH_ERROR_NONE
                           : c.error == RCCRASH_ERROR_NONE ? RCCRASH_ERROR_INTERNAL
                                                           : RCCRASH_ERROR_NOT_FOUND);
        EXPECT_EQ(n.calls, c.name ? 1 : 0);
        if (c.name) {
            EXPECT_EQ(n.name, c.name);
        }
    }
}

TEST(ObjcSource, NoCacheAndElfImages) {
    REQUIRE_FIXTURES();
    Placed placed(fixture("fx_arm64"));
    placed.realize();
    EXPECT_EQ(rccrash_async_objc_find_method(
                  &placed.img()->macho, nullptr, placed.header + 0x4100,
                  [](bool, rccrash_async_macho_string_t*, rccrash_async_macho_string_t*, uint64_t, void*) {},
                  nullptr),
              RCCRASH_ERROR_ACCESS);

    // Our own executable: ELF, so no Objective-C metadata; the symbol table still names it.
    rccrash_async_image_list_t* list = rccrash_shared_image_list();
    rccrash_async_image_list_set_reading(list, true);
    const uint64_t pc = reinterpret_cast<uintptr_t>(&haveFixtures);
    rccrash_async_image_t* self = rccrash_async_image_containing_address(list, pc);
    ASSERT_NE(self, nullptr);
    rccrash_async_objc_cache_t cache;
    rccrash_async_objc_cache_init(&cache);
    EXPECT_EQ(find(self, RCCRASH_SYMBOLICATION_OBJC, &cache, pc).error, RCCRASH_ERROR_NOT_FOUND);
    EXPECT_NE(find(self, RCCRASH_SYMBOLICATION_ALL, &cache, pc).name.find("haveFixtures"), std::string::npos);
    rccrash_async_objc_cache_free(&cache);
    rccrash_async_image_list_set_reading(list, false);
}

// ----- Metadata built by hand in 32-bit images: legacy (Objective-C 1) modules, which no
// toolchain here can emit, and Objective-C 2 lists, which ld64.lld cannot link for 32-bit ARM

// A 32-bit image: __TEXT at 0x1000 (header, then code addresses), one data segment at 0x2000
// whose sections are laid out one after the other, metadata after them, and a region at 0x4000
// for the runtime's read-write class records. Fields are written in the image's byte order.
struct Image32 {
    static constexpr uint32_t kText = 0x1000, kData = 0x2000, kRw = 0x4000;
    bool swapped;
    std::string text = std::string(0x1000, '\0'), data = std::string(0x2000, '\0'),
                rw = std::string(0x1000, '\0');
    rccrash_task task;
    std::map<std::string, uint32_t> sectionAt;
    uint32_t next = 0;  // metadata allocation after the sections

    uint8_t* at(uint32_t a) {
        return reinterpret_cast<uint8_t*>(a >= kRw     ? &rw[a - kRw]
                                          : a >= kData ? &data[a - kData]
                                                       : &text[a - kText]);
    }
    void put32(uint32_t a, uint32_t v) {
        v = swapped ? __builtin_bswap32(v) : v;
        memcpy(at(a), &v, 4);
    }
    void put16(uint32_t a, uint16_t v) {
        v = swapped ? __builtin_bswap16(v) : v;
        memcpy(at(a), &v, 2);
    }
    uint32_t alloc(uint32_t size, uint32_t* cursor = nullptr) {
        uint32_t& c = cursor ? *cursor : next;
        const uint32_t a = c;
        c += (size + 7) & ~7u;
        return a;
    }
    uint32_t string(const std::string& s) {
        const uint32_t a = alloc(static_cast<uint32_t>(s.size() + 1));
        memcpy(at(a), s.c_str(), s.size() + 1);
        return a;
    }

    Image32(bool swap, uint32_t cputype, const char* segname,
            const std::vector<std::pair<const char*, uint32_t>>& sections)
        : swapped(swap) {
        const uint32_t nsects = static_cast<uint32_t>(sections.size());
        // Header: magic, cputype, subtype, filetype, ncmds, sizeofcmds, flags.
        put32(kText, RCCRASH_MH_MAGIC);
        put32(kText + 4, cputype);
        put32(kText + 12, 2);
        put32(kText + 16, 2);
        put32(kText + 20, 56 + 56 + 68 * nsects);
        uint32_t c = kText + 28;
        const auto segment = [&](const char* name, uint32_t vmaddr, uint32_t size, uint32_t n) {
            put32(c, RCCRASH_LC_SEGMENT);
            put32(c + 4, 56 + 68 * n);
            memcpy(at(c + 8), name, strlen(name));
            put32(c + 24, vmaddr);
            put32(c + 28, size);
            put32(c + 36, size);
            put32(c + 48, n);
            c += 56;
        };
        segment("__TEXT", kText, 0x1000, 0);
        segment(segname, kData, 0x2000, nsects);
        uint32_t addr = kData;
        for (const auto& [name, size] : sections) {
            memcpy(at(c), name, strlen(name));
            memcpy(at(c + 16), segname, strlen(segname));
            put32(c + 32, addr);
            put32(c + 36, size);
            sectionAt[name] = addr;
            addr += (size + 7) & ~7u;
            c += 68;
        }
        next = addr;
        rccrash_task_synthetic_init(&task);
        rccrash_task_synthetic_add_region(&task, kText, text.data(), text.size());
        rccrash_task_synthetic_add_region(&task, kData, data.data(), data.size());
        rccrash_task_synthetic_add_region(&task, kRw, rw.data(), rw.size());
    }
};

// Legacy modules in __OBJC,__module_info of an i386 image.
struct LegacyImage : Image32 {
    static constexpr uint32_t kObjc = kData;

    // A method list: obsolete, count, then {name, types, imp}.
    uint32_t methodList(const std::vector<std::pair<std::string, uint32_t>>& methods) {
        const uint32_t a = alloc(8 + 12 * static_cast<uint32_t>(methods.size()));
        put32(a + 4, static_cast<uint32_t>(methods.size()));
        for (size_t i = 0; i < methods.size(); ++i) {
            put32(a + 8 + 12 * static_cast<uint32_t>(i), string(methods[i].first));
            put32(a + 16 + 12 * static_cast<uint32_t>(i), methods[i].second);
        }
        return a;
    }
    uint32_t listArray(const std::vector<uint32_t>& lists) {
        const uint32_t a = alloc(4 * static_cast<uint32_t>(lists.size()));
        for (size_t i = 0; i < lists.size(); ++i) put32(a + 4 * static_cast<uint32_t>(i), lists[i]);
        return a;
    }
    // A class: isa, super, name, version, info, size, ivars, methods, cache, protocols.
    uint32_t legacyClass(uint32_t isa, uint32_t name, uint32_t info, uint32_t methods) {
        const uint32_t a = alloc(40);
        put32(a, isa);
        put32(a + 8, name);
        put32(a + 16, info);
        put32(a + 28, methods);
        return a;
    }

    explicit LegacyImage(bool swap) : Image32(swap, 7, "__OBJC", {{"__module_info", 32}}) {
        // Legacy: instance methods in an array of two lists ending at 0xffffffff; class
        // methods in one list. Second: instance methods in an array ending at 0; no class methods.
        const uint32_t legacyName = string("Legacy"), secondName = string("Second");
        const uint32_t legacyMeta =
            legacyClass(0, legacyName, 0x4000, methodList({{"create", kText + 0x200}}));
        const uint32_t legacy =
            legacyClass(legacyMeta, legacyName, 0,
                        listArray({methodList({{"alpha", kText + 0x100}, {"beta", kText + 0x140}}),
                                   methodList({{"gamma", kText + 0x180}}), 0xffffffff}));
        const uint32_t secondMeta = legacyClass(0, secondName, 0, 0);
        const uint32_t second =
            legacyClass(secondMeta, secondName, 0, listArray({methodList({{"delta", kText + 0x300}}), 0}));
        // Symtab: selector refs count, refs, class count, category count, class pointers.
        const uint32_t symtab = alloc(12 + 8);
        put16(symtab + 8, 2);
        put32(symtab + 12, legacy);
        put32(symtab + 16, second);
        // The first module has no symtab; the second lists both classes.
        put32(kObjc + 16 + 12, symtab);
    }
};

// Objective-C 2 lists of a 32-bit ARM image: a realized class "Widget" with an instance and a
// class method, and a category on it.
struct Objc2Image32 : Image32 {
    uint32_t constNext, dataNext;

    // A method list: entry size (12, with flag bits in the low two), count, {name, types, imp}.
    uint32_t methodList(const std::string& name, uint32_t imp) {
        const uint32_t a = alloc(8 + 12, &constNext);
        put32(a, 12 | 3);
        put32(a + 4, 1);
        put32(a + 8, string(name));
        put32(a + 16, imp);
        return a;
    }
    // A realized class: ro data in __objc_const, its read-write record, the class in __objc_data.
    uint32_t realizedClass(uint32_t isa, uint32_t name, uint32_t methods, uint32_t rwAt) {
        const uint32_t ro = alloc(40, &constNext);
        put32(ro + 16, name);
        put32(ro + 20, methods);
        put32(rwAt, 1u << 31);
        put32(rwAt + 8, ro);
        const uint32_t cls = alloc(20, &dataNext);
        put32(cls, isa);
        put32(cls + 16, rwAt);
        return cls;
    }

    explicit Objc2Image32(bool swap)
        : Image32(swap, 12, "__DATA",
                  {{"__objc_const", 0x400},
                   {"__objc_classlist", 4},
                   {"__objc_catlist", 4},
                   {"__objc_data", 0x100}}) {
        constNext = sectionAt["__objc_const"];
        dataNext = sectionAt["__objc_data"];
        const uint32_t name = string("Widget");
        const uint32_t meta = realizedClass(0, name, methodList("make", kText + 0x180), kRw);
        const uint32_t widget = realizedClass(meta, name, methodList("spin", kText + 0x100), kRw + 0x10);
        put32(meta, meta);
        put32(sectionAt["__objc_classlist"], widget);
        // Category: name, class, instance methods, class methods, protocols, properties.
        const uint32_t category = alloc(24, &constNext);
        put32(category, string("Extra"));
        put32(category + 4, widget);
        put32(category + 8, methodList("extra", kText + 0x140));
        put32(sectionAt["__objc_catlist"], category);
    }
};

class HandBuilt32 : public ::testing::TestWithParam<bool> {};

TEST_P(HandBuilt32, Objc2ListsOf32BitImages) {
    Objc2Image32 built(GetParam());
    rccrash_async_image_t image;
    ASSERT_EQ(rccrash_async_image_init(&image, &built.task, "objc2", Image32::kText, nullptr),
              RCCRASH_ERROR_NONE);
    ASSERT_EQ(image.macho.m64, false);
    const uint32_t t = Image32::kText;
    const struct {
        uint64_t pc;
        const char* name;  // null: NOT_FOUND
    } cases[] = {
        {t + 0x0ff, nullptr},           {t + 0x100, "-[Widget spin]"}, {t + 0x13f, "-[Widget spin]"},
        {t + 0x144, "-[Widget extra]"}, {t + 0x190, "+[Widget make]"},
    };
    rccrash_async_objc_cache_t cache;
    rccrash_async_objc_cache_init(&cache);
    for (const auto& c : cases) {
        const Named n = find(&image, RCCRASH_SYMBOLICATION_OBJC, &cache, c.pc);
        EXPECT_EQ(n.error, c.name ? RCCRASH_ERROR_NONE : RCCRASH_ERROR_NOT_FOUND) << std::hex << c.pc;
        EXPECT_EQ(n.name, c.name ? c.name : "") << std::hex << c.pc;
    }
    EXPECT_TRUE(cache.objc2_seen);
    rccrash_async_objc_cache_free(&cache);
    rccrash_async_image_free(&image);
}

TEST_P(HandBuilt32, LegacyModulesNameMethodsOfEveryClass) {
    LegacyImage legacy(GetParam());
    rccrash_async_image_t image;
    ASSERT_EQ(rccrash_async_image_init(&image, &legacy.task, "legacy", LegacyImage::kText, nullptr),
              RCCRASH_ERROR_NONE);
    ASSERT_EQ(image.macho.m64, false);
    const uint32_t t = LegacyImage::kText;
    const struct {
        uint64_t pc;
        rccrash_error_t error;
        const char* name;
    } cases[] = {
        {t + 0x0ff, RCCRASH_ERROR_NOT_FOUND, nullptr},
        {t + 0x100, RCCRASH_ERROR_NONE, "-[Legacy alpha]"},
        {t + 0x13f, RCCRASH_ERROR_NONE, "-[Legacy alpha]"},
        {t + 0x150, RCCRASH_ERROR_NONE, "-[Legacy beta]"},
        {t + 0x180, RCCRASH_ERROR_NONE, "-[Legacy gamma]"},
        {t + 0x1ff, RCCRASH_ERROR_NONE, "-[Legacy gamma]"},
        {t + 0x204, RCCRASH_ERROR_NONE, "+[Legacy create]"},
        {t + 0x310, RCCRASH_ERROR_NONE, "-[Second delta]"},
    };
    rccrash_async_objc_cache_t cache;
    rccrash_async_objc_cache_init(&cache);
    for (const auto& c : cases) {
        const Named n = find(&image, RCCRASH_SYMBOLICATION_OBJC, &cache, c.pc);
        EXPECT_EQ(n.error, c.error) << std::hex << c.pc;
        EXPECT_EQ(n.calls, c.name ? 1 : 0) << std::hex << c.pc;
        if (c.name) {
            EXPECT_EQ(n.name, c.name) << std::hex << c.pc;
        }
    }
    EXPECT_FALSE(cache.objc2_seen);
    rccrash_async_objc_cache_free(&cache);
    rccrash_async_image_free(&image);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, HandBuilt32, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Swapped" : "Native"; });

// Once Objective-C 2 metadata has been parsed during a report, legacy modules are not looked for.
TEST(ObjcSource, LegacyModulesAreNotLookedForAfterObjc2) {
    REQUIRE_FIXTURES();
    Placed placed(fixture("fx_arm64"));
    placed.realize();
    LegacyImage legacy(false);
    rccrash_async_image_t image;
    ASSERT_EQ(rccrash_async_image_init(&image, &legacy.task, "legacy", LegacyImage::kText, nullptr),
              RCCRASH_ERROR_NONE);
    rccrash_async_objc_cache_t cache;
    rccrash_async_objc_cache_init(&cache);
    EXPECT_EQ(find(&image, RCCRASH_SYMBOLICATION_OBJC, &cache, LegacyImage::kText + 0x100).name,
              "-[Legacy alpha]");
    const auto methods = methodsOf(fixture("fx_arm64"));
    EXPECT_EQ(find(placed.img(), RCCRASH_SYMBOLICATION_OBJC, &cache, methods[0].start).name, methods[0].name);
    EXPECT_TRUE(cache.objc2_seen);
    EXPECT_EQ(find(&image, RCCRASH_SYMBOLICATION_OBJC, &cache, LegacyImage::kText + 0x100).error,
              RCCRASH_ERROR_NOT_FOUND);
    rccrash_async_objc_cache_free(&cache);
    rccrash_async_image_free(&image);
}

// ----- Strings read from our own memory

TEST(MachOString, GrowsPageByPageAndStopsAtUnreadableMemory) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* area = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + 2 * page, page, PROT_NONE), 0);
    rccrash_async_macho_t image = {};
    image.task = rccrash_task_self();

    // A string of a page and a half, starting mid-page: more than the first page's window.
    memset(area, 'x', 2 * page);
    const uint64_t length = page + page / 2;
    area[100 + length] = '\0';
    rccrash_async_macho_string_t s;
    rccrash_async_macho_string_init(&s, &image, reinterpret_cast<uintptr_t>(area + 100));
    uint64_t got = 0;
    const char* pointer = nullptr;
    EXPECT_EQ(rccrash_async_macho_string_get_length(&s, &got), RCCRASH_ERROR_NONE);
    EXPECT_EQ(got, length);
    EXPECT_EQ(rccrash_async_macho_string_get_pointer(&s, &pointer), RCCRASH_ERROR_NONE);
    EXPECT_EQ(pointer, area + 100);
    rccrash_async_macho_string_free(&s);

    // No NUL before the unreadable page.
    area[100 + length] = 'x';
    rccrash_async_macho_string_init(&s, &image, reinterpret_cast<uintptr_t>(area + 100));
    EXPECT_EQ(rccrash_async_macho_string_get_length(&s, &got), RCCRASH_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rccrash_async_macho_string_get_pointer(&s, &pointer), RCCRASH_ERROR_ACCESS);
    rccrash_async_macho_string_free(&s);

    // A string in unreadable memory.
    rccrash_async_macho_string_init(&s, &image, reinterpret_cast<uintptr_t>(area + 2 * page + 8));
    EXPECT_EQ(rccrash_async_macho_string_get_length(&s, &got), RCCRASH_ERROR_NO_MEMORY);
    rccrash_async_macho_string_free(&s);
    munmap(area, 3 * page);
}

}  // namespace
