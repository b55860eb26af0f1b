// The compact unwind reader: the table search on the Mach-O fixtures that clang and ld64.lld make
// at build time, checked against llvm-objdump --unwind-info; hand-built tables for what the linker
// never writes (regular pages, page-local encodings, one-entry indexes, empty pages, damage);
// encoding decoding; and unwinding synthetic stacks laid out as the fixtures' own prologues leave
// them, through the reader and through the frame cursor.
#include "crashcore/compact_unwind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "crashcore/image.h"
#include "crashcore/image_list.h"
#include "tests/crashcore/macho_tools.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint64_t kImageBase = 0x100000000ull;

using machotools::tool;

std::string fixturePath(const std::string& name) {
    return std::string(MACHO_FIXTURE_DIR) + "/" + name;
}

bool haveFixtures() {
    return std::filesystem::exists(fixturePath("fx_unwind_arm64")) && !tool("llvm-objdump").empty() &&
           !tool("llvm-nm").empty();
}

template <typename T>
T at(const std::string& bytes, size_t offset) {
    T v;
    memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

// A 64-bit Mach-O fixture laid out at its link addresses in a synthetic task, with a stack
// region, and an image list holding it.
struct Fixture {
    struct Section {
        std::string segname, sectname;
        uint64_t addr, size;
    };
    std::string file;
    std::vector<std::string> segments;
    std::vector<Section> sections;
    uint32_t cputype = 0;
    rccrash_task task;
    rccrash_async_image_list_t list;
    std::vector<uint8_t> stack;
    uint64_t stackBase = 0x7f0000000000ull;

    explicit Fixture(const std::string& name) : file(testsupport::readFile(fixturePath(name))), stack(0x8000) {
        rccrash_task_synthetic_init(&task);
        cputype = at<uint32_t>(file, 4);
        const uint32_t ncmds = at<uint32_t>(file, 16);
        size_t cmd = 32;
        for (uint32_t i = 0; i < ncmds; ++i) {
            const uint32_t type = at<uint32_t>(file, cmd), size = at<uint32_t>(file, cmd + 4);
            if (type == RCCRASH_LC_SEGMENT_64) {
                const std::string segname(file.data() + cmd + 8, strnlen(file.data() + cmd + 8, 16));
                const auto vmaddr = at<uint64_t>(file, cmd + 24), vmsize = at<uint64_t>(file, cmd + 32);
                const auto fileoff = at<uint64_t>(file, cmd + 40), filesize = at<uint64_t>(file, cmd + 48);
                const uint32_t nsects = at<uint32_t>(file, cmd + 64);
                for (uint32_t s = 0; s < nsects; ++s) {
                    const size_t sect = cmd + 72 + s * 80;
                    sections.push_back({segname, std::string(file.data() + sect, strnlen(file.data() + sect, 16)),
                                        at<uint64_t>(file, sect + 32), at<uint64_t>(file, sect + 40)});
                }
                if (vmsize != 0 && segname != "__PAGEZERO") {
                    std::string memory(vmsize, '\0');
                    memcpy(memory.data(), file.data() + fileoff, std::min(filesize, vmsize));
                    segments.push_back(std::move(memory));
                    rccrash_task_synthetic_add_region(&task, vmaddr, segments.back().data(), vmsize);
                }
            }
            cmd += size;
        }
        rccrash_task_synthetic_add_region(&task, stackBase, stack.data(), stack.size());
        rccrash_async_image_list_init(&list, &task);
        EXPECT_EQ(rccrash_async_image_list_append(&list, kImageBase, name.c_str()), RCCRASH_ERROR_NONE);
    }
    ~Fixture() { rccrash_async_image_list_free(&list); }
    Fixture(const Fixture&) = delete;

    const Section* section(const std::string& name) const {
        for (const auto& s : sections)
            if (s.sectname == name) return &s;
        return nullptr;
    }
    void put(uint64_t address, uint64_t value) {
        ASSERT_GE(address, stackBase);
        ASSERT_LE(address + 8, stackBase + stack.size());
        memcpy(stack.data() + (address - stackBase), &value, 8);
    }
};

struct ObjdumpEntry {
    uint32_t function;
    uint32_t encoding;
};

// The second-level entries llvm-objdump decodes from the file, in table order.
std::vector<ObjdumpEntry> objdumpEntries(const std::string& file) {
    std::string out;
    testsupport::runCommand(tool("llvm-objdump") + " --macho --unwind-info '" + file + "'", &out);
    std::vector<ObjdumpEntry> entries;
    const std::regex line(R"(function offset=0x([0-9a-f]+), encoding(\[\d+\])?=0x([0-9a-f]+))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        entries.push_back({static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)),
                           static_cast<uint32_t>(std::stoul((*it)[3], nullptr, 16))});
    return entries;
}

// Defined symbols in __TEXT,__text, by address.
std::map<uint64_t, std::string> textSymbols(const std::string& file) {
    std::map<uint64_t, std::string> symbols;
    for (const auto& s : machotools::nmTextSymbols(file)) symbols.emplace(s.address, s.name);
    return symbols;
}

uint64_t symbolAddress(const std::map<uint64_t, std::string>& symbols, const std::string& name) {
    for (const auto& [address, n] : symbols)
        if (n == name) return address;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

struct OpenSection {
    rccrash_task task;
    rccrash_async_mobject_t mobj;
    std::vector<uint8_t> bytes;
    explicit OpenSection(std::vector<uint8_t> b) : bytes(std::move(b)) {
        rccrash_task_synthetic_init(&task);
        rccrash_task_synthetic_add_region(&task, 0x200000, bytes.data(), bytes.size());
        EXPECT_EQ(rccrash_async_mobject_init(&mobj, &task, 0x200000, bytes.size(), true), RCCRASH_ERROR_NONE);
    }
    ~OpenSection() { rccrash_async_mobject_free(&mobj); }
    OpenSection(const OpenSection&) = delete;
};

TEST(CompactUnwindFixtureTest, FindPcMatchesObjdumpAtEveryFunction) {
    if (!haveFixtures()) DUDIR_MISSING() << "Mach-O fixtures or llvm tools missing";
    size_t checked = 0;
    for (const char* name : {"fx_arm64", "fx_x86_64", "fx_unwind_arm64", "fx_unwind_x86_64"}) {
        SCOPED_TRACE(name);
        Fixture fx(name);
        const std::vector<ObjdumpEntry> oracle = objdumpEntries(fixturePath(name));
        ASSERT_FALSE(oracle.empty());
        const auto* text = fx.section("__text");
        const auto* info = fx.section("__unwind_info");
        ASSERT_TRUE(text && info);
        rccrash_async_mobject_t mobj;
        ASSERT_EQ(rccrash_async_mobject_init(&mobj, &fx.task, info->addr, info->size, true), RCCRASH_ERROR_NONE);
        rccrash_async_compact_unwind_reader_t reader;
        ASSERT_EQ(rccrash_async_compact_unwind_reader_init(&reader, &mobj, fx.cputype), RCCRASH_ERROR_NONE);

        auto expectAt = [&](uint64_t offset) {
            const ObjdumpEntry* want = nullptr;
            for (const auto& e : oracle)
                if (e.function <= offset) want = &e;
            uint32_t function = 0, encoding = 0;
            const rccrash_error_t err =
                rccrash_async_compact_unwind_reader_find_pc(&reader, offset, &function, &encoding);
            if (!want) {
                EXPECT_EQ(err, RCCRASH_ERROR_NOT_FOUND) << std::hex << offset;
                return;
            }
            ASSERT_EQ(err, RCCRASH_ERROR_NONE) << std::hex << offset;
            EXPECT_EQ(function, want->function) << std::hex << offset;
            EXPECT_EQ(encoding, want->encoding) << std::hex << offset;
            ++checked;
        };
        const auto symbols = textSymbols(fixturePath(name));
        ASSERT_FALSE(symbols.empty());
        for (auto it = symbols.begin(); it != symbols.end(); ++it) {
            const uint64_t start = it->first - kImageBase;
            const auto next = std::next(it);
            const uint64_t end = (next == symbols.end() ? text->addr + text->size : next->first) - kImageBase;
            SCOPED_TRACE(it->second);
            expectAt(start);
            if (start + 1 < end) expectAt(start + 1);
            expectAt(end - 1);
        }
        // Below the first function; far past the last one (the last real page still answers).
        uint32_t function, encoding;
        EXPECT_EQ(rccrash_async_compact_unwind_reader_find_pc(&reader, 0, &function, &encoding),
                  RCCRASH_ERROR_NOT_FOUND);
        expectAt(0x7fffffff);
        rccrash_async_mobject_free(&mobj);
    }
    std::printf("find_pc checked at %zu addresses\n", checked);
}

// ---- Hand-built tables ----

// Writes an __unwind_info section: header, common encodings, the first-level index (with its
// closing entry) and the pages given.
struct Page {
    uint32_t kind;                              // 2 regular, 3 compressed, anything else as is
    uint32_t first_function;                    // the index entry's function offset
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // regular: (function, encoding); compressed: (function, index)
    std::vector<uint32_t> local_encodings;      // compressed only
};

std::vector<uint8_t> buildSection(const std::vector<uint32_t>& common, const std::vector<Page>& pages,
                                  uint32_t end_function, uint32_t index_count_override = UINT32_MAX) {
    std::vector<uint8_t> out;
    auto u32 = [&](uint32_t v) { out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
    auto u16 = [&](uint16_t v) { out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2); };
    auto set32 = [&](size_t at, uint32_t v) { memcpy(out.data() + at, &v, 4); };
    const uint32_t index_count = static_cast<uint32_t>(pages.size()) + 1;
    const uint32_t common_offset = 28;
    const uint32_t index_offset = common_offset + 4 * static_cast<uint32_t>(common.size());
    u32(1);
    u32(common_offset);
    u32(static_cast<uint32_t>(common.size()));
    u32(index_offset);  // no personalities
    u32(0);
    u32(index_offset);
    u32(index_count_override == UINT32_MAX ? index_count : index_count_override);
    for (uint32_t e : common) u32(e);
    const size_t index_at = out.size();
    for (uint32_t i = 0; i < index_count; ++i) {
        u32(i < pages.size() ? pages[i].first_function : end_function);
        u32(0);
        u32(0);
    }
    for (size_t p = 0; p < pages.size(); ++p) {
        const Page& page = pages[p];
        const auto start = static_cast<uint32_t>(out.size());
        set32(index_at + p * 12 + 4, start);
        u32(page.kind);
        if (page.kind == 3) {
            u16(12);
            u16(static_cast<uint16_t>(page.entries.size()));
            u16(static_cast<uint16_t>(12 + 4 * page.entries.size()));
            u16(static_cast<uint16_t>(page.local_encodings.size()));
            for (const auto& [function, index] : page.entries) u32((index << 24) | (function - page.first_function));
            for (uint32_t e : page.local_encodings) u32(e);
        } else {
            u16(8);
            u16(static_cast<uint16_t>(page.entries.size()));
            for (const auto& [function, encoding] : page.entries) {
                u32(function);
                u32(encoding);
            }
        }
    }
    return out;
}

struct Lookup {
    uint64_t offset;
    rccrash_error_t err;
    uint32_t function, encoding;
};

void expectLookups(const std::vector<uint8_t>& bytes, const std::vector<Lookup>& lookups) {
    OpenSection s(bytes);
    rccrash_async_compact_unwind_reader_t reader;
    ASSERT_EQ(rccrash_async_compact_unwind_reader_init(&reader, &s.mobj, RCCRASH_CPU_TYPE_ARM64), RCCRASH_ERROR_NONE);
    for (const Lookup& l : lookups) {
        uint32_t function = 0xdead, encoding = 0xdead;
        EXPECT_EQ(rccrash_async_compact_unwind_reader_find_pc(&reader, l.offset, &function, &encoding), l.err)
            << std::hex << l.offset;
        if (l.err == RCCRASH_ERROR_NONE) {
            EXPECT_EQ(function, l.function) << std::hex << l.offset;
            EXPECT_EQ(encoding, l.encoding) << std::hex << l.offset;
        }
    }
}

constexpr rccrash_error_t kOk = RCCRASH_ERROR_NONE;
constexpr rccrash_error_t kNotFound = RCCRASH_ERROR_NOT_FOUND;
constexpr rccrash_error_t kBad = RCCRASH_ERROR_INVALID_ARGUMENT;
constexpr rccrash_error_t kUnsupported = RCCRASH_ERROR_NOT_SUPPORTED;

TEST(CompactUnwindTableTest, RegularPages) {
    // Two regular pages; the search picks the page, then the entry; the closing index entry is
    // never a candidate, so a pc past it is answered by the last real page.
    const Page first{2, 0x1000, {{0x1000, 0x04000001}, {0x1100, 0x02001000}, {0x1200, 0x04000000}}, {}};
    const Page second{2, 0x2000, {{0x2000, 0x02000000}, {0x2040, 0x04000010}}, {}};
    expectLookups(buildSection({}, {first, second}, 0x3000),
                  {
                      {0x0fff, kNotFound, 0, 0},
                      {0x1000, kOk, 0x1000, 0x04000001},
                      {0x10ff, kOk, 0x1000, 0x04000001},
                      {0x1100, kOk, 0x1100, 0x02001000},
                      {0x1fff, kOk, 0x1200, 0x04000000},
                      {0x2000, kOk, 0x2000, 0x02000000},
                      {0x203f, kOk, 0x2000, 0x02000000},
                      {0x2040, kOk, 0x2040, 0x04000010},
                      {0x3000, kOk, 0x2040, 0x04000010},
                      {0xffffffff, kOk, 0x2040, 0x04000010},
                  });
}

TEST(CompactUnwindTableTest, CompressedPagesWithCommonAndPageEncodings) {
    // Common encodings 0 and 1; the page's own encodings follow them in the numbering, so index 2
    // is the page's first own encoding and index 4 lies past the page's two.
    const std::vector<uint32_t> common = {0x04000001, 0x02001000};
    const Page page{3, 0x4000, {{0x4000, 0}, {0x4010, 1}, {0x4020, 2}, {0x4030, 3}, {0x4040, 4}}, {0x02002000, 0x04000003}};
    expectLookups(buildSection(common, {page}, 0x5000), {
                                                            {0x3fff, kNotFound, 0, 0},
                                                            {0x4000, kOk, 0x4000, 0x04000001},
                                                            {0x4011, kOk, 0x4010, 0x02001000},
                                                            {0x4020, kOk, 0x4020, 0x02002000},
                                                            {0x402f, kOk, 0x4020, 0x02002000},
                                                            {0x4030, kOk, 0x4030, 0x04000003},
                                                            {0x4040, kBad, 0, 0},
                                                            {0x9999, kBad, 0, 0},
                                                        });
}

TEST(CompactUnwindTableTest, EmptyTablesAndPagesFindNothing) {
    const Page regular{2, 0x1000, {{0x1000, 0x04000001}}, {}};
    // An index of one entry holds only the closing entry; of none, nothing.
    expectLookups(buildSection({}, {regular}, 0x2000, 1), {{0x1000, kNotFound, 0, 0}, {0, kNotFound, 0, 0}});
    expectLookups(buildSection({}, {regular}, 0x2000, 0), {{0x1000, kNotFound, 0, 0}});
    // Pages without entries, of both kinds.
    expectLookups(buildSection({}, {Page{2, 0x1000, {}, {}}}, 0x2000), {{0x1000, kNotFound, 0, 0}});
    expectLookups(buildSection({0x02000000}, {Page{3, 0x1000, {}, {}}}, 0x2000), {{0x1800, kNotFound, 0, 0}});
    // A one-entry page answers for everything at or above its entry.
    expectLookups(buildSection({}, {regular}, 0x2000), {{0xfff, kNotFound, 0, 0}, {0x1000, kOk, 0x1000, 0x04000001},
                                                        {0x5000, kOk, 0x1000, 0x04000001}});
}

TEST(CompactUnwindTableTest, DamagedTablesAreErrors) {
    const Page regular{2, 0x1000, {{0x1000, 0x04000001}, {0x1100, 0x02001000}}, {}};
    const std::vector<uint8_t> good = buildSection({0x02000000}, {regular}, 0x2000);
    auto with32 = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        memcpy(b.data() + at, &v, 4);
        return b;
    };
    auto with16 = [&](size_t at, uint16_t v) {
        std::vector<uint8_t> b = good;
        memcpy(b.data() + at, &v, 2);
        return b;
    };
    uint32_t page_offset;
    memcpy(&page_offset, good.data() + 32 + 4, 4);
    // An unknown page kind; a page outside the section; entries running past its end; common
    // encodings or index outside the section.
    expectLookups(with32(page_offset, 4), {{0x1000, kBad, 0, 0}});
    expectLookups(with32(32 + 4, 0x10000), {{0x1000, kBad, 0, 0}});
    expectLookups(with16(page_offset + 6, 100), {{0x1000, kBad, 0, 0}});
    expectLookups(with16(page_offset + 4, 0xfff0), {{0x1000, kBad, 0, 0}});
    expectLookups(with32(8, 0x40000000), {{0x1000, kBad, 0, 0}});
    expectLookups(with32(24, 0x40000000), {{0x1000, kBad, 0, 0}});
    expectLookups(with32(20, 0xfffffff0), {{0x1000, kBad, 0, 0}});
    // A compressed page whose own-encoding table runs past the section's end.
    const Page compressed{3, 0x1000, {{0x1000, 1}}, {0x02000000}};
    std::vector<uint8_t> b = buildSection({0x04000000}, {compressed}, 0x2000);
    memcpy(&page_offset, b.data() + 32 + 4, 4);
    const uint16_t far = 0xfff0;
    memcpy(b.data() + page_offset + 8, &far, 2);
    expectLookups(b, {{0x1000, kBad, 0, 0}});

    // The header: too short, another version, a cpu type without compact encodings.
    for (const auto& [bytes, cputype, want] : std::vector<std::tuple<std::vector<uint8_t>, uint32_t, rccrash_error_t>>{
             {std::vector<uint8_t>(good.begin(), good.begin() + 27), RCCRASH_CPU_TYPE_ARM64, kBad},
             {with32(0, 2), RCCRASH_CPU_TYPE_X86_64, kUnsupported},
             {good, 12, kUnsupported},
             {good, RCCRASH_CPU_TYPE_X86, kOk},
         }) {
        OpenSection s(bytes);
        rccrash_async_compact_unwind_reader_t reader;
        EXPECT_EQ(rccrash_async_compact_unwind_reader_init(&reader, &s.mobj, cputype), want);
    }
}

// ---- Decoding ----

constexpr uint32_t N = RCCRASH_ASYNC_CFE_NO_REGISTER;
constexpr uint32_t X(uint32_t n) { return RCCRASH_ARM64_X0 + n; }
enum : uint32_t { RBX = 4, R12 = 13, R13 = 14, R14 = 15, R15 = 16, RBP = 1 };
enum : uint32_t { EBX = 6, ECX = 5, EDX = 4, EDI = 8, ESI = 7, EBP = 1 };

TEST(CompactUnwindDecodeTest, Encodings) {
    struct Case {
        uint32_t cputype, encoding;
        rccrash_error_t err;
        uint32_t type;
        int64_t stack_offset;
        uint32_t stack_adjust, ra;
        std::vector<uint32_t> regs;
    };
    constexpr uint32_t A64 = RCCRASH_CPU_TYPE_ARM64, X64 = RCCRASH_CPU_TYPE_X86_64, X86 = RCCRASH_CPU_TYPE_X86;
    const std::vector<Case> cases = {
        // arm64
        {A64, 0x00000000, kOk, 5, 0, 0, N, {}},
        {A64, 0x04000001, kOk, 1, -16, 0, N, {X(20), X(19)}},
        {A64, 0x04000014, kOk, 1, -32, 0, N, {X(28), X(27), X(24), X(23)}},
        {A64, 0x0400001f, kOk, 1, -80, 0, N, {X(28), X(27), X(26), X(25), X(24), X(23), X(22), X(21), X(20), X(19)}},
        {A64, 0x04000f00, kOk, 1, 0, 0, N, {}},  // floating-point pairs only: not restored
        {A64, 0x02001000, kOk, 2, 16, 0, RCCRASH_ARM64_LR, {}},
        {A64, 0x02004001, kOk, 2, 64, 0, RCCRASH_ARM64_LR, {X(20), X(19)}},
        {A64, 0x02fff000, kOk, 2, 0xfff * 16, 0, RCCRASH_ARM64_LR, {}},
        {A64, 0x0300abcd, kOk, 4, 0xabcd, 0, N, {}},
        {A64, 0x01000000, kUnsupported, 0, 0, 0, N, {}},
        {A64, 0x05000000, kUnsupported, 0, 0, 0, N, {}},
        // x86-64: frames (registers lowest address first; a zero code is an empty slot)
        {X64, 0x01030151, kOk, 1, -24, 0, N, {RBX, R12, R15}},
        {X64, 0x01020021, kOk, 1, -16, 0, N, {RBX, R14}},
        {X64, 0x01030148, kOk, 1, -24, 0, N, {N, RBX, R15}},
        {X64, 0x01000000, kOk, 1, 0, 0, N, {}},
        {X64, 0x01000007, kBad, 0, 0, 0, N, {}},
        // x86-64: frameless (the fixture's functions; registers lowest address first, that is the
        // reverse of their push order)
        {X64, 0x02040000, kOk, 2, 32, 0, N, {}},
        {X64, 0x02040402, kOk, 2, 32, 0, N, {R13}},
        {X64, 0x02080802, kOk, 2, 64, 0, N, {RBX, R14}},
        {X64, 0x02040c57, kOk, 2, 32, 0, N, {R15, R12, RBP}},
        {X64, 0x0207109c, kOk, 2, 56, 0, N, {R13, R15, RBX, R12}},
        {X64, 0x02061608, kOk, 2, 48, 0, N, {R15, R12, R14, RBP, RBX}},
        {X64, 0x02091a58, kOk, 2, 72, 0, N, {RBP, RBX, R12, R13, R14, R15}},
        {X64, 0x02071a36, kOk, 2, 56, 0, N, {R15, R14, R13, R12, RBX, RBP}},
        {X64, 0x03078c10, kOk, 3, 7, 32, N, {RBX, RBP, R12}},
        {X64, 0x04000018, kOk, 4, 0x18, 0, N, {}},
        {X64, 0x00000000, kOk, 5, 0, 0, N, {}},
        {X64, 0x02001c00, kBad, 0, 0, 0, N, {}},  // seven registers
        {X64, 0x02000406, kBad, 0, 0, 0, N, {}},  // one register, digit past the six codes
        {X64, 0x05000000, kUnsupported, 0, 0, 0, N, {}},
        // x86: 4-byte units and its own register numbers
        {X86, 0x01020021, kOk, 1, -8, 0, N, {EBX, EDI}},
        {X86, 0x01010006, kOk, 1, -4, 0, N, {EBP}},
        {X86, 0x02040c6b, kOk, 2, 16, 0, N, {EBP, ECX, ESI}},
        {X86, 0x0307ac24, kOk, 3, 7, 20, N, {ECX, EBP, EBX}},
        {X86, 0x04000123, kOk, 4, 0x123, 0, N, {}},
        // other processors
        {12, 0x04000001, kUnsupported, 0, 0, 0, N, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cputype << " " << c.encoding);
        rccrash_async_compact_unwind_entry_t e;
        ASSERT_EQ(rccrash_async_compact_unwind_entry_init(&e, c.cputype, c.encoding), c.err);
        if (c.err != kOk) continue;
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(static_cast<int64_t>(e.stack_offset), c.stack_offset);
        EXPECT_EQ(e.stack_adjust, c.stack_adjust);
        EXPECT_EQ(e.return_address_register, c.ra);
        EXPECT_EQ(std::vector<uint32_t>(e.saved_registers, e.saved_registers + e.register_count), c.regs);
    }
}

// ---- Applying to synthetic stacks ----

struct Stack {
    static constexpr uint64_t kBase = 0x7000000;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x4000);
    rccrash_task task;
    Stack() {
        rccrash_task_synthetic_init(&task);
        rccrash_task_synthetic_add_region(&task, kBase, bytes.data(), bytes.size());
    }
    void put(uint64_t address, uint64_t value) { memcpy(bytes.data() + (address - kBase), &value, 8); }
};

rccrash_async_thread_state_t arm64State() {
    rccrash_async_thread_state_t s;
    rccrash_async_thread_state_init(&s, RCCRASH_THREAD_STATE_ARM64);
    for (uint32_t r = 0; r < 34; ++r) rccrash_async_thread_state_set_reg(&s, r, 0xa000 + r);
    return s;
}

TEST(CompactUnwindApplyTest, Arm64FrameRestoresPairsBelowTheFrameRecord) {
    Stack st;
    const uint64_t fp = Stack::kBase + 0x1000;
    st.put(fp, 0xcafe0000);      // caller's fp
    st.put(fp + 8, 0x10000abcd);  // return address
    st.put(fp - 16, 0x2020);     // x20
    st.put(fp - 8, 0x1919);      // x19
    rccrash_async_thread_state_t cur = arm64State(), next;
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_FP, fp);
    rccrash_async_compact_unwind_entry_t e;
    ASSERT_EQ(rccrash_async_compact_unwind_entry_init(&e, RCCRASH_CPU_TYPE_ARM64, 0x04000001), kOk);
    ASSERT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &cur, &e, &next), kOk);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_SP), fp + 16);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_FP), 0xcafe0000u);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_PC), 0x10000abcdu);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, X(20)), 0x2020u);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, X(19)), 0x1919u);
    // Callee-saved registers the function did not save keep their values; the rest are unknown.
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, X(21)), 0xa000u + X(21));
    EXPECT_FALSE(rccrash_async_thread_state_has_reg(&next, X(0)));
    EXPECT_FALSE(rccrash_async_thread_state_has_reg(&next, RCCRASH_ARM64_LR));
    EXPECT_TRUE(next.pc_is_return_address);

    // No frame pointer; a frame pointer outside readable memory.
    rccrash_async_thread_state_clear_reg(&cur, RCCRASH_REG_FP);
    EXPECT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &cur, &e, &next), kNotFound);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_FP, 0x9000000);
    EXPECT_NE(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &cur, &e, &next), kOk);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_FP, UINT64_MAX - 8);
    EXPECT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &cur, &e, &next), kBad);
}

TEST(CompactUnwindApplyTest, Arm64FramelessTakesTheReturnAddressFromLr) {
    Stack st;
    const uint64_t sp = Stack::kBase + 0x1000;
    rccrash_async_thread_state_t cur = arm64State(), next;
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, sp);
    rccrash_async_compact_unwind_entry_t e;
    ASSERT_EQ(rccrash_async_compact_unwind_entry_init(&e, RCCRASH_CPU_TYPE_ARM64, 0x02001000), kOk);
    ASSERT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &cur, &e, &next), kOk);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_SP), sp + 16);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_PC), 0xa000u + RCCRASH_ARM64_LR);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_FP), 0xa000u + RCCRASH_REG_FP);
    EXPECT_FALSE(rccrash_async_thread_state_has_reg(&next, RCCRASH_ARM64_LR));

    rccrash_async_thread_state_clear_reg(&cur, RCCRASH_ARM64_LR);
    EXPECT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &cur, &e, &next), kNotFound);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_ARM64_LR, 1);
    rccrash_async_thread_state_clear_reg(&cur, RCCRASH_REG_SP);
    EXPECT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &cur, &e, &next), kNotFound);

    // DWARF-described and undescribed functions are not this recipe's to apply.
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, sp);
    for (uint32_t encoding : {0x03000010u, 0u}) {
        ASSERT_EQ(rccrash_async_compact_unwind_entry_init(&e, RCCRASH_CPU_TYPE_ARM64, encoding), kOk);
        EXPECT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &cur, &e, &next), kUnsupported);
    }
    // An x86-64 recipe names registers the arm64 model numbers differently but has; an arm64
    // frameless recipe on an x86-64 frame names lr, which that model lacks.
    rccrash_async_thread_state_t x;
    rccrash_async_thread_state_init(&x, RCCRASH_THREAD_STATE_X86_64);
    rccrash_async_thread_state_set_reg(&x, RCCRASH_REG_SP, sp);
    ASSERT_EQ(rccrash_async_compact_unwind_entry_init(&e, RCCRASH_CPU_TYPE_ARM64, 0x02001001), kOk);
    EXPECT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100004000, &x, &e, &next), kBad);
}

TEST(CompactUnwindApplyTest, X86_64FrameWithAnEmptySlot) {
    Stack st;
    const uint64_t rbp = Stack::kBase + 0x2000;
    st.put(rbp, 0xbbbb0000);
    st.put(rbp + 8, 0x100000777);
    st.put(rbp - 24, 0xdead);  // the empty slot
    st.put(rbp - 16, 0x4b4b);  // rbx
    st.put(rbp - 8, 0x1515);   // r15
    rccrash_async_thread_state_t cur, next;
    rccrash_async_thread_state_init(&cur, RCCRASH_THREAD_STATE_X86_64);
    for (uint32_t r = 0; r < 21; ++r) rccrash_async_thread_state_set_reg(&cur, r, 0x100 + r);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_FP, rbp);
    rccrash_async_compact_unwind_entry_t e;
    ASSERT_EQ(rccrash_async_compact_unwind_entry_init(&e, RCCRASH_CPU_TYPE_X86_64, 0x01030148), kOk);
    ASSERT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x100000320, &cur, &e, &next), kOk);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_SP), rbp + 16);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_FP), 0xbbbb0000u);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_PC), 0x100000777u);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RBX), 0x4b4bu);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, R15), 0x1515u);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, R12), 0x100u + R12);
    EXPECT_FALSE(rccrash_async_thread_state_has_reg(&next, RCCRASH_X86_64_RAX));

    // A frameless function whose stack size lives in its code: code that cannot be read is an
    // error, not a guess.
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, rbp);
    ASSERT_EQ(rccrash_async_compact_unwind_entry_init(&e, RCCRASH_CPU_TYPE_X86_64, 0x03078c10), kOk);
    EXPECT_EQ(rccrash_async_compact_unwind_entry_apply(&st.task, 0x9990000, &cur, &e, &next), kNotFound);
}

// ---- The reader and the cursor on the fixtures ----

// A function of a fixture and the stack its prologue leaves, described from the assembly, not
// from the encoding: which registers it saves where, and how much stack it holds.
struct Layout {
    const char* name;
    enum { kFrame, kFrameless, kDwarf } kind;
    std::vector<uint32_t> saved;  // frame: below the frame record, lowest first; frameless: push order
    uint64_t locals;              // frameless: bytes below the saved registers (x86-64) / whole stack (arm64)
};

uint64_t valueOf(uint32_t reg) { return 0x5000 + reg * 0x11; }

// Lays the function's stack out at the top of the fixture's stack region, runs the compact unwind
// reader from a pc inside the function, and checks the caller's frame.
void checkUnwind(Fixture& fx, const std::map<uint64_t, std::string>& symbols, const Layout& l, bool x86) {
    SCOPED_TRACE(l.name);
    const uint64_t function = symbolAddress(symbols, l.name);
    const uint64_t top = fx.stackBase + 0x6000;  // the caller's sp
    const uint64_t ret = kImageBase + 0x123456, callerFp = fx.stackBase + 0x7000;
    rccrash_async_thread_state_t cur;
    rccrash_async_thread_state_init(&cur, x86 ? RCCRASH_THREAD_STATE_X86_64 : RCCRASH_THREAD_STATE_ARM64);
    const uint32_t regcount = rccrash_async_thread_state_reg_count(&cur);
    for (uint32_t r = 0; r < regcount; ++r) rccrash_async_thread_state_set_reg(&cur, r, 0x9900 + r);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC, function + 1);
    const uint32_t lr = RCCRASH_ARM64_LR;
    std::map<uint32_t, uint64_t> restored;
    uint64_t wantFp = 0x9900 + RCCRASH_REG_FP;
    if (l.kind == Layout::kFrame) {
        // Return address and caller's fp form the frame record, the saved registers lie below it.
        const uint64_t fp = top - 16;
        fx.put(fp, callerFp);
        fx.put(fp + 8, ret);
        for (size_t i = 0; i < l.saved.size(); ++i) {
            fx.put(fp - 8 * (l.saved.size() - i), valueOf(l.saved[i]));
            restored[l.saved[i]] = valueOf(l.saved[i]);
        }
        rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_FP, fp);
        rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, fp - 8 * l.saved.size() - 8);
        wantFp = callerFp;
    } else if (x86) {
        // Return address on top, then each push, then the locals.
        uint64_t sp = top - 8;
        fx.put(sp, ret);
        for (uint32_t reg : l.saved) {
            sp -= 8;
            fx.put(sp, valueOf(reg));
            restored[reg] = valueOf(reg);
            if (reg == RCCRASH_REG_FP) wantFp = valueOf(reg);
        }
        rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, sp - l.locals);
    } else {
        // arm64 frameless: the return address stays in lr; saved pairs at the top of the stack.
        rccrash_async_thread_state_set_reg(&cur, lr, ret);
        for (size_t i = 0; i < l.saved.size(); ++i) {
            fx.put(top - 8 * (l.saved.size() - i), valueOf(l.saved[i]));
            restored[l.saved[i]] = valueOf(l.saved[i]);
        }
        rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, top - l.locals);
    }

    rccrash_async_thread_state_t next;
    ASSERT_EQ(rccrash_frame_read_compact_unwind(&fx.task, &fx.list, &cur, nullptr, &next), RCCRASH_FRAME_OK);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_PC), ret);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_SP), top);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_FP), wantFp);
    for (const auto& [reg, value] : restored)
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, reg), value) << "register " << reg;
    EXPECT_TRUE(next.pc_is_return_address);
}

TEST(CompactUnwindFixtureTest, UnwindsEveryEncodingKindOfTheX86_64Fixture) {
    if (!haveFixtures()) DUDIR_MISSING() << "Mach-O fixtures or llvm tools missing";
    Fixture fx("fx_unwind_x86_64");
    const auto symbols = textSymbols(fixturePath("fx_unwind_x86_64"));
    const std::vector<Layout> layouts = {
        {"_main", Layout::kFrame, {RBX, R12, R15}, 0},
        {"_cu_small", Layout::kFrameless, {}, 24},
        {"_cu_perm1", Layout::kFrameless, {R13}, 16},
        {"_cu_perm2", Layout::kFrameless, {R14, RBX}, 40},
        {"_cu_perm3", Layout::kFrameless, {RBP, R12, R15}, 0},
        {"_cu_perm4", Layout::kFrameless, {R12, RBX, R15, R13}, 16},
        {"_cu_perm5", Layout::kFrameless, {RBX, RBP, R14, R12, R15}, 0},
        {"_cu_perm6a", Layout::kFrameless, {R15, R14, R13, R12, RBX, RBP}, 16},
        {"_cu_perm6b", Layout::kFrameless, {RBP, RBX, R12, R13, R14, R15}, 0},
        // The 4000 bytes come from the subq's immediate in the fixture's code.
        {"_cu_large", Layout::kFrameless, {R12, RBP, RBX}, 4000},
        // Handed to the DWARF record the encoding names: after its pushq %rbx.
        {"_cu_dwarf", Layout::kFrameless, {RBX}, 0},
    };
    for (const Layout& l : layouts) checkUnwind(fx, symbols, l, true);
}

TEST(CompactUnwindFixtureTest, UnwindsEveryEncodingKindOfTheArm64Fixture) {
    if (!haveFixtures()) DUDIR_MISSING() << "Mach-O fixtures or llvm tools missing";
    Fixture fx("fx_unwind_arm64");
    const auto symbols = textSymbols(fixturePath("fx_unwind_arm64"));
    const std::vector<Layout> layouts = {
        {"_main", Layout::kFrame, {X(22), X(21), X(20), X(19)}, 0},
        {"_cu_frame_gap", Layout::kFrame, {X(28), X(27), X(24), X(23)}, 0},
        {"_cu_frame_plain", Layout::kFrame, {}, 0},
        {"_cu_leaf", Layout::kFrameless, {}, 0},
        {"_cu_small", Layout::kFrameless, {X(20), X(19)}, 64},
        {"_cu_large", Layout::kFrameless, {}, 8192},
    };
    for (const Layout& l : layouts) checkUnwind(fx, symbols, l, false);

    // _cu_dwarf is handed to the DWARF record its encoding names: after its first instruction
    // x19 lies at sp, the caller's sp is 16 above, and the return address is still in lr.
    const uint64_t top = fx.stackBase + 0x6000;
    rccrash_async_thread_state_t cur, next;
    rccrash_async_thread_state_init(&cur, RCCRASH_THREAD_STATE_ARM64);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC, symbolAddress(symbols, "_cu_dwarf") + 4);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, top - 16);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_FP, 0x7777);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_ARM64_LR, kImageBase + 0x4444);
    fx.put(top - 16, 0x1919);
    ASSERT_EQ(rccrash_frame_read_compact_unwind(&fx.task, &fx.list, &cur, nullptr, &next), RCCRASH_FRAME_OK);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_PC), kImageBase + 0x4444);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_SP), top);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_REG_FP), 0x7777u);
    EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, X(19)), 0x1919u);
}

TEST(CompactUnwindFixtureTest, ReaderResultsOutsideTheRecipes) {
    if (!haveFixtures()) DUDIR_MISSING() << "Mach-O fixtures or llvm tools missing";
    Fixture fx("fx_unwind_arm64");
    const auto symbols = textSymbols(fixturePath("fx_unwind_arm64"));
    rccrash_async_thread_state_t cur, next;
    rccrash_async_thread_state_init(&cur, RCCRASH_THREAD_STATE_ARM64);
    // No pc; a pc in no image; no image list.
    EXPECT_EQ(rccrash_frame_read_compact_unwind(&fx.task, &fx.list, &cur, nullptr, &next), RCCRASH_FRAME_BAD);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC, 0x5000);
    EXPECT_EQ(rccrash_frame_read_compact_unwind(&fx.task, &fx.list, &cur, nullptr, &next), RCCRASH_FRAME_NO_INFO);
    EXPECT_EQ(rccrash_frame_read_compact_unwind(&fx.task, nullptr, &cur, nullptr, &next), RCCRASH_FRAME_NO_INFO);
    // The image's header lies below the first function: no entry covers it.
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC, kImageBase + 0x10);
    EXPECT_EQ(rccrash_frame_read_compact_unwind(&fx.task, &fx.list, &cur, nullptr, &next), RCCRASH_FRAME_NO_INFO);
    // Frameless in _cu_leaf with lr unknown: the recipe cannot be applied, so the walk ends here.
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC, symbolAddress(symbols, "_cu_leaf"));
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, fx.stackBase + 0x100);
    EXPECT_EQ(rccrash_frame_read_compact_unwind(&fx.task, &fx.list, &cur, nullptr, &next), RCCRASH_FRAME_END);
    // A DWARF record that does not cover the pc (past the end of _cu_dwarf, still under its
    // entry): this reader gives up and leaves the frame to the others.
    const auto* text = fx.section("__text");
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC, text->addr + text->size + 0x10);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_ARM64_LR, 0x123456);
    EXPECT_EQ(rccrash_frame_read_compact_unwind(&fx.task, &fx.list, &cur, nullptr, &next), RCCRASH_FRAME_END);
}

TEST(CompactUnwindFixtureTest, NoEncodingEndsThisReaderAndTheCursorGoesOn) {
    if (!haveFixtures()) DUDIR_MISSING() << "Mach-O fixtures or llvm tools missing";
    // fx_arm64's table ends with an entry without encoding at the end of its code.
    Fixture fx("fx_arm64");
    const std::vector<ObjdumpEntry> oracle = objdumpEntries(fixturePath("fx_arm64"));
    ASSERT_EQ(oracle.back().encoding, 0u);
    const uint64_t pc = kImageBase + oracle.back().function;
    rccrash_async_thread_state_t cur, next;
    rccrash_async_thread_state_init(&cur, RCCRASH_THREAD_STATE_ARM64);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC, pc);
    const uint64_t fp = fx.stackBase + 0x100;
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_FP, fp);
    fx.put(fp, fp + 0x100);
    fx.put(fp + 8, kImageBase + 0x4010);
    EXPECT_EQ(rccrash_frame_read_compact_unwind(&fx.task, &fx.list, &cur, nullptr, &next), RCCRASH_FRAME_END);

    // The cursor then tries DWARF and the frame pointer, which succeeds.
    rccrash_frame_cursor_t cursor;
    rccrash_frame_cursor_init(&cursor, &fx.task, &cur, &fx.list);
    ASSERT_EQ(rccrash_frame_cursor_next(&cursor), RCCRASH_FRAME_OK);
    ASSERT_EQ(rccrash_frame_cursor_next(&cursor), RCCRASH_FRAME_OK);
    uint64_t value;
    ASSERT_EQ(rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &value), RCCRASH_FRAME_OK);
    EXPECT_EQ(value, kImageBase + 0x4010);
    // The frame-pointer reader leaves sp unknown; the compact reader would have set it.
    EXPECT_EQ(rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_SP, &value), RCCRASH_FRAME_NO_INFO);
    rccrash_frame_cursor_free(&cursor);
}

TEST(CompactUnwindFixtureTest, CursorWalksFramelessAndFrameFunctionsByTheirTables) {
    if (!haveFixtures()) DUDIR_MISSING() << "Mach-O fixtures or llvm tools missing";
    // _cu_perm3 (frameless, no frame pointer kept) called from the end of _cu_perm2's code, which
    // was called from _main (RBP frame), called from outside any image. The frame pointer is
    // garbage throughout the frameless frames: only the tables can walk them.
    Fixture fx("fx_unwind_x86_64");
    const auto symbols = textSymbols(fixturePath("fx_unwind_x86_64"));
    const uint64_t perm2 = symbolAddress(symbols, "_cu_perm2"), perm3 = symbolAddress(symbols, "_cu_perm3");
    const uint64_t mainFn = symbolAddress(symbols, "_main");
    // A return address equal to the next function's start: the call was perm2's last instruction.
    ASSERT_EQ(symbols.upper_bound(perm2)->first, perm3);
    const uint64_t retIntoPerm2 = perm3, retIntoMain = mainFn + 9;
    const uint64_t top = fx.stackBase + 0x6000;
    // _main's frame: record at rbp, rbx/r12/r15 below, 8 bytes of locals.
    const uint64_t mainRbp = top - 16;
    fx.put(mainRbp, 0);  // the outermost frame pointer
    fx.put(mainRbp + 8, 0x7777000);
    fx.put(mainRbp - 8, 0x15);
    fx.put(mainRbp - 16, 0x12);
    fx.put(mainRbp - 24, 0x0b);
    const uint64_t mainSp = mainRbp - 32;
    // _cu_perm2: return into _main, then r14, rbx, 40 bytes.
    fx.put(mainSp - 8, retIntoMain);
    fx.put(mainSp - 16, 0x14);
    fx.put(mainSp - 24, 0x2b);
    const uint64_t perm2Sp = mainSp - 24 - 40;
    // _cu_perm3: return into _cu_perm2, then rbp, r12, r15.
    fx.put(perm2Sp - 8, retIntoPerm2);
    fx.put(perm2Sp - 16, mainRbp);  // perm2 left rbp as _main set it
    fx.put(perm2Sp - 24, 0x3c);
    fx.put(perm2Sp - 32, 0x3f);
    const uint64_t perm3Sp = perm2Sp - 32;

    rccrash_async_thread_state_t cur;
    rccrash_async_thread_state_init(&cur, RCCRASH_THREAD_STATE_X86_64);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC, perm3 + 3);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_SP, perm3Sp);
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_FP, 0x1);  // garbage
    rccrash_frame_cursor_t cursor;
    rccrash_frame_cursor_init(&cursor, &fx.task, &cur, &fx.list);
    std::vector<uint64_t> pcs, sps;
    while (rccrash_frame_cursor_next(&cursor) == RCCRASH_FRAME_OK && pcs.size() < 10) {
        uint64_t pc = 0, sp = 0;
        rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &pc);
        rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_SP, &sp);
        pcs.push_back(pc);
        sps.push_back(sp);
        if (pc == retIntoMain) {
            uint64_t rbx = 0, r15 = 0;
            EXPECT_EQ(rccrash_frame_cursor_get_reg(&cursor, RBX, &rbx), RCCRASH_FRAME_OK);
            EXPECT_EQ(rbx, 0x2bu);
            EXPECT_EQ(rccrash_frame_cursor_get_reg(&cursor, R15, &r15), RCCRASH_FRAME_OK);
            EXPECT_EQ(r15, 0x3fu);
        }
    }
    rccrash_frame_cursor_free(&cursor);
    EXPECT_EQ(pcs, (std::vector<uint64_t>{perm3 + 3, retIntoPerm2, retIntoMain, 0x7777000}));
    EXPECT_EQ(sps, (std::vector<uint64_t>{perm3Sp, perm2Sp, mainSp, top}));
}

TEST(CompactUnwindReaderTest, ElfImagesHaveNoCompactTables) {
    // Our own process's images are ELF: this reader finds no table and leaves them to DWARF.
    rccrash_async_thread_state_t cur, next;
    rccrash_async_thread_state_init(&cur, rccrash_async_thread_state_native_flavor());
    rccrash_async_thread_state_set_reg(&cur, RCCRASH_REG_PC,
                                       reinterpret_cast<uint64_t>(&rccrash_frame_read_compact_unwind));
    EXPECT_EQ(rccrash_frame_read_compact_unwind(rccrash_task_self(), rccrash_shared_image_list(), &cur, nullptr, &next),
              RCCRASH_FRAME_NO_INFO);
}

}  // namespace
