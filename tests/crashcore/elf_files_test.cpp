// The ELF image reader on small shared objects of five kinds (x86-64, i386, AArch64, big-endian
// AArch64, 32-bit ARM, and an x86-64 one linked above 4 GiB) laid out in a synthetic task by their
// program headers, checked against readelf: CPU type, width, byte order, text range, build id,
// .eh_frame, and symbols from .dynsym and from the file's .symtab.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "crashcore/elf_image.h"
#include "tests/support/test_support.h"

namespace {

std::filesystem::path seedDir() {
    return testsupport::sourceDir() / "tests/crashcore/fuzz/corpus/elf_image";
}

std::string readelf(const std::string& args, const std::filesystem::path& file) {
    std::string out;
    testsupport::runCommand("readelf -W " + args + " '" + file.string() + "' 2>/dev/null", &out);
    return out;
}

std::vector<std::vector<std::string>> rows(const std::string& text, const std::string& first) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::vector<std::string> tokens;
        for (std::string t; s >> t;) tokens.push_back(t);
        if (!tokens.empty() && tokens[0] == first) out.push_back(tokens);
    }
    return out;
}

uint64_t hexValue(const std::string& text) {
    return std::stoull(text, nullptr, 16);
}

struct Found {
    uint64_t address = 0;
    std::string name;
};

void onSymbol(uint64_t address, const char* name, void* context) {
    auto* f = static_cast<Found*>(context);
    f->address = address;
    f->name = name;
}

constexpr uint64_t kBase = 0x40000000;

// A shared object's bytes laid out as the loader would, at `base` + its link addresses (from the
// program headers of the file at `path`), in a synthetic task.
struct Placed {
    std::vector<std::string> segments;
    rccrash_task task;
    uint64_t header = 0;   // where the segment at file offset 0 lies
    uint64_t textEnd = 0;  // the end of the last executable segment
};

void place(const std::string& bytes, const std::filesystem::path& path, uint64_t base, Placed* out) {
    out->segments.reserve(8);
    rccrash_task_synthetic_init(&out->task);
    for (const auto& row : rows(readelf("-l", path), "LOAD")) {
        const uint64_t offset = hexValue(row[1]), vaddr = hexValue(row[2]), filesz = hexValue(row[4]),
                       memsz = hexValue(row[5]);
        std::string memory(memsz, '\0');
        memory.replace(0, filesz, bytes.substr(offset, filesz));
        out->segments.push_back(std::move(memory));
        ASSERT_TRUE(
            rccrash_task_synthetic_add_region(&out->task, base + vaddr, out->segments.back().data(), memsz));
        if (offset == 0) out->header = base + vaddr;
        if (row[6] == "R" && row.size() > 7 && row[7] == "E")
            out->textEnd = std::max(out->textEnd, base + vaddr + memsz);
    }
    ASSERT_NE(out->header, 0u);
}

// pc looked up through the image's index and by a scan of its tables: both give `expected`
// (null: NOT_FOUND), the same name at the same address.
void expectIndexAndScanAgree(const rccrash_async_elf_t& image, uint64_t pc, const char* expected) {
    rccrash_async_elf_t scanning = image;
    scanning.index = nullptr;
    scanning.wide_index = nullptr;
    Found indexed, scanned;
    const rccrash_error_t a = rccrash_async_elf_find_symbol_by_pc(&image, pc, onSymbol, &indexed);
    const rccrash_error_t b = rccrash_async_elf_find_symbol_by_pc(&scanning, pc, onSymbol, &scanned);
    EXPECT_EQ(a, expected ? RCCRASH_ERROR_NONE : RCCRASH_ERROR_NOT_FOUND) << std::hex << pc;
    EXPECT_EQ(b, a) << std::hex << pc;
    EXPECT_EQ(indexed.name, expected ? expected : "") << std::hex << pc;
    EXPECT_EQ(scanned.name, indexed.name) << std::hex << pc;
    EXPECT_EQ(scanned.address, indexed.address) << std::hex << pc;
}

}  // namespace

TEST(CrashElfFiles, SharedObjectsOfEveryKindMatchReadelf) {
    DUDIR_NEED_PROGRAMS("readelf");
    struct Kind {
        const char* file;
        uint32_t cpuType;
        bool m64;
        bool bigEndian;
        uint64_t base;   // the load bias
        bool wideIndex;  // addresses beyond 32 bits: the index takes the wide entries
    } kinds[] = {
        {"tiny_x86_64-linux-gnu.so", RCCRASH_CPU_TYPE_X86_64, true, false, kBase, false},
        {"tiny_i386-linux-gnu.so", RCCRASH_CPU_TYPE_X86, false, false, kBase, false},
        {"tiny_aarch64-linux-gnu.so", RCCRASH_CPU_TYPE_ARM64, true, false, kBase, false},
        {"tiny_aarch64_be-linux-gnu.so", RCCRASH_CPU_TYPE_ARM64, true, true, kBase, false},
        {"tiny_armv7-linux-gnueabihf.so", RCCRASH_CPU_TYPE_ARM, false, false, kBase, false},
        // Linked at 0x200000000, placed at 0x600000000.
        {"tiny_high_x86_64-linux-gnu.so", RCCRASH_CPU_TYPE_X86_64, true, false, 0x400000000, true},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.file);
        const auto path = seedDir() / kind.file;
        const std::string bytes = testsupport::readFile(path);
        ASSERT_FALSE(bytes.empty());

        // Lay the file out as the loader would.
        Placed placed;
        ASSERT_NO_FATAL_FAILURE(place(bytes, path, kind.base, &placed));
        rccrash_task& task = placed.task;
        const uint64_t header = placed.header, textEnd = placed.textEnd;
        const bool haveEhFrameHeader = !rows(readelf("-l", path), "GNU_EH_FRAME").empty();

        rccrash_async_elf_t image;
        ASSERT_EQ(rccrash_async_elf_init(&image, &task, kind.file, header, path.c_str()), RCCRASH_ERROR_NONE);
        EXPECT_EQ(image.cpu_type, kind.cpuType);
        EXPECT_EQ(image.m64, kind.m64);
        EXPECT_EQ(image.byteorder,
                  kind.bigEndian ? rccrash_async_byteorder_swapped() : rccrash_async_byteorder_direct());
        EXPECT_EQ(image.bias, static_cast<int64_t>(kind.base));
        EXPECT_EQ(header + image.text_size, textEnd);
        EXPECT_TRUE(rccrash_async_elf_contains_address(&image, textEnd - 1));
        EXPECT_FALSE(rccrash_async_elf_contains_address(&image, textEnd));

        std::string notes = readelf("-n", path);
        const auto at = notes.find("Build ID: ");
        ASSERT_NE(at, std::string::npos);
        uint8_t uuid[16];
        ASSERT_TRUE(rccrash_async_elf_uuid(&image, uuid));
        char text[33];
        for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", uuid[i]);
        EXPECT_EQ(std::string(text), notes.substr(at + 10, 32));

        rccrash_async_mobject_t eh;
        const auto sections = readelf("-S", path);
        const auto ehAt = sections.find(" .eh_frame ");
        if (haveEhFrameHeader && ehAt != std::string::npos) {
            std::istringstream row(sections.substr(ehAt));
            std::string name, type, addr;
            row >> name >> type >> addr;
            ASSERT_EQ(rccrash_async_elf_map_section(&image, "__TEXT", "__eh_frame", &eh), RCCRASH_ERROR_NONE);
            EXPECT_EQ(rccrash_async_mobject_base_address(&eh), kind.base + hexValue(addr));
            rccrash_async_mobject_free(&eh);
        } else {
            EXPECT_EQ(rccrash_async_elf_map_section(&image, "__TEXT", "__eh_frame", &eh),
                      RCCRASH_ERROR_NOT_FOUND);
        }

        // The dynamic symbols from memory, and the file's .symtab taken because the build ids match.
        EXPECT_GT(image.dynsym.count, 0u);
        EXPECT_GT(image.symtab.count, 0u);
        EXPECT_EQ(image.index != nullptr, !kind.wideIndex);
        EXPECT_EQ(image.wide_index != nullptr, kind.wideIndex);
        int checked = 0;
        std::istringstream dyn(readelf("--dyn-syms", path));
        for (std::string line; std::getline(dyn, line);) {
            std::istringstream s(line);
            std::string num, value, size, type, bind, vis, ndx, name;
            if (!(s >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || type != "FUNC" ||
                ndx == "UND")
                continue;
            const uint64_t start = kind.base + hexValue(value);
            Found found;
            ASSERT_EQ(
                rccrash_async_elf_find_symbol_by_pc(&image, start + std::stoull(size) / 2, onSymbol, &found),
                RCCRASH_ERROR_NONE);
            EXPECT_EQ(found.name, name);
            EXPECT_EQ(found.address, start);
            ++checked;
        }
        EXPECT_EQ(checked, 2);
        Found below;
        EXPECT_EQ(rccrash_async_elf_find_symbol_by_pc(&image, header - 1, onSymbol, &below),
                  RCCRASH_ERROR_NOT_FOUND);
        rccrash_async_elf_free(&image);

        // Another file's .symtab (a different build id) is never used.
        ASSERT_EQ(
            rccrash_async_elf_init(
                &image, &task, kind.file, header,
                (seedDir() / (kind.m64 ? "tiny_i386-linux-gnu.so" : "tiny_x86_64-linux-gnu.so")).c_str()),
            RCCRASH_ERROR_NONE);
        EXPECT_EQ(image.symtab.count, 0u);
        EXPECT_EQ(image.file_map, nullptr);
        rccrash_async_elf_free(&image);
    }
}

TEST(CrashElfFiles, DamagedHeadersAreRefused) {
    const std::string good = testsupport::readFile(seedDir() / "tiny_x86_64-linux-gnu.so");
    struct {
        const char* what;
        size_t offset;
        uint8_t value;
    } cases[] = {
        {"magic", 1, 'X'},
        {"class", 4, 3},
        {"data", 5, 0},
        {"machine", 18, 0x99},
        {"phentsize", 54, 8},
        {"no program headers", 56, 0},
        {"too many program headers", 57, 0x10},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        bytes[c.offset] = static_cast<char>(c.value);
        if (std::string(c.what) == "no program headers") bytes[57] = 0;
        rccrash_task task;
        rccrash_task_synthetic_init(&task);
        rccrash_task_synthetic_add_region(&task, kBase, bytes.data(), bytes.size());
        rccrash_async_elf_t image;
        EXPECT_EQ(rccrash_async_elf_init(&image, &task, "x", kBase, nullptr), RCCRASH_ERROR_INVALID_ARGUMENT)
            << c.what;
    }
    rccrash_task empty;
    rccrash_task_synthetic_init(&empty);
    rccrash_async_elf_t image;
    EXPECT_EQ(rccrash_async_elf_init(&image, &empty, "x", kBase, nullptr), RCCRASH_ERROR_INTERNAL);
}

// A name must end inside its string table: with .dynstr cut short (a smaller DT_STRSZ), a function
// whose name lost its NUL is no candidate (its code is then named by nothing, as a stripped
// function's), and the index picks what a scan of the tables picks.
TEST(CrashElfFiles, NamesMustEndInsideTheirStringTable) {
    DUDIR_NEED_PROGRAMS("readelf");
    const auto path = seedDir() / "tiny_x86_64-linux-gnu.so";
    const std::string good = testsupport::readFile(path);
    // .dynstr is "\0tiny_exported\0tiny_other\0"; tiny_exported at 0x1380 (7 bytes), tiny_other at
    // 0x1390 (5 bytes). The DT_STRSZ entry of .dynamic: tag 10, value 26.
    const uint64_t strsz[2] = {10, 26};
    const size_t entry = good.find(std::string(reinterpret_cast<const char*>(strsz), sizeof(strsz)));
    ASSERT_NE(entry, std::string::npos);
    struct {
        uint64_t size;
        const char* inExported;  // the name found inside tiny_exported (null: none)
        const char* inOther;     // inside tiny_other
    } cases[] = {
        {26, "tiny_exported", "tiny_other"},
        // tiny_other's NUL is outside: no candidate covers the pc, and tiny_exported below it is
        // sized and ends before it, so nothing is named.
        {25, "tiny_exported", nullptr},
        {15, "tiny_exported", nullptr},  // tiny_other starts at the end of the table
        {14, nullptr, nullptr},          // neither name ends inside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string bytes = good;
        memcpy(bytes.data() + entry + 8, &c.size, 8);
        Placed placed;
        ASSERT_NO_FATAL_FAILURE(place(bytes, path, kBase, &placed));
        rccrash_async_elf_t image;
        ASSERT_EQ(rccrash_async_elf_init(&image, &placed.task, "tiny", placed.header, nullptr),
                  RCCRASH_ERROR_NONE);
        ASSERT_EQ(image.dynsym.strsize, c.size);
        EXPECT_EQ(image.index != nullptr, c.inExported != nullptr);
        expectIndexAndScanAgree(image, kBase + 0x1382, c.inExported);
        expectIndexAndScanAgree(image, kBase + 0x1392, c.inOther);
        rccrash_async_elf_free(&image);
    }
}

// Which symbol names a pc: a sized one that covers it; else the nearest one below only when it is
// unsized. Code past the end of a sized function (a stripped library's internal function, such as
// the C library's start_thread after pthread_condattr_setpshared) is named by nothing rather than
// by that function. The same from the index and from a scan, with and without the file's .symtab.
TEST(CrashElfFiles, OnlyASymbolThatCanHoldThePcNamesIt) {
    DUDIR_NEED_PROGRAMS("readelf");
    const auto path = seedDir() / "tiny_x86_64-linux-gnu.so";
    const std::string bytes = testsupport::readFile(path);
    // tiny_exported at 0x1380 (7 bytes), tiny_other at 0x1390 (5 bytes), and in .symtab only the
    // unsized _DYNAMIC at 0x2398.
    struct {
        uint64_t offset;
        const char* name;  // null: none
        bool needsSymtab;  // named only from the file's .symtab
    } cases[] = {
        {0x1383, "tiny_exported", false},
        {0x1387, nullptr, false},  // just past tiny_exported's end, in the padding before tiny_other
        {0x138f, nullptr, false},
        {0x1390, "tiny_other", false},
        {0x1395, nullptr, false},    // past the last function's end
        {0x23a0, "_DYNAMIC", true},  // unsized: the nearest below still names it
    };
    for (const char* file : {static_cast<const char*>(nullptr), path.c_str()}) {
        SCOPED_TRACE(file ? "with the file's .symtab" : "from memory only");
        Placed placed;
        ASSERT_NO_FATAL_FAILURE(place(bytes, path, kBase, &placed));
        rccrash_async_elf_t image;
        ASSERT_EQ(rccrash_async_elf_init(&image, &placed.task, "tiny", placed.header, file),
                  RCCRASH_ERROR_NONE);
        ASSERT_NE(image.index, nullptr);
        for (const auto& c : cases)
            expectIndexAndScanAgree(image, kBase + c.offset, c.needsSymtab && !file ? nullptr : c.name);
        rccrash_async_elf_free(&image);
    }
}
