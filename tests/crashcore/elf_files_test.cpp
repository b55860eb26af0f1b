// The ELF image reader on small shared objects of five kinds (x86-64, i386, AArch64, big-endian
// AArch64, 32-bit ARM) laid out in a synthetic task by their program headers, checked against
// readelf: CPU type, width, byte order, text range, build id, .eh_frame, and symbols from .dynsym
// and from the file's .symtab.
#include <gtest/gtest.h>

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

}  // namespace

TEST(CrashElfFiles, SharedObjectsOfEveryKindMatchReadelf) {
    if (!testsupport::haveProgram("readelf")) GTEST_SKIP() << "readelf is not installed";
    struct Kind {
        const char* file;
        uint32_t cpuType;
        bool m64;
        bool bigEndian;
    } kinds[] = {
        {"tiny_x86_64-linux-gnu.so", RCCRASH_CPU_TYPE_X86_64, true, false},
        {"tiny_i386-linux-gnu.so", RCCRASH_CPU_TYPE_X86, false, false},
        {"tiny_aarch64-linux-gnu.so", RCCRASH_CPU_TYPE_ARM64, true, false},
        {"tiny_aarch64_be-linux-gnu.so", RCCRASH_CPU_TYPE_ARM64, true, true},
        {"tiny_armv7-linux-gnueabihf.so", RCCRASH_CPU_TYPE_ARM, false, false},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.file);
        const auto path = seedDir() / kind.file;
        const std::string bytes = testsupport::readFile(path);
        ASSERT_FALSE(bytes.empty());

        // Lay the file out as the loader would, at kBase.
        std::vector<std::string> segments;
        segments.reserve(8);
        rccrash_task task;
        rccrash_task_synthetic_init(&task);
        uint64_t textEnd = 0;
        bool haveEhFrameHeader = false;
        const std::string programHeaders = readelf("-l", path);
        for (const auto& row : rows(programHeaders, "LOAD")) {
            const uint64_t offset = hexValue(row[1]), vaddr = hexValue(row[2]), filesz = hexValue(row[4]),
                           memsz = hexValue(row[5]);
            std::string memory(memsz, '\0');
            memory.replace(0, filesz, bytes.substr(offset, filesz));
            segments.push_back(std::move(memory));
            ASSERT_TRUE(
                rccrash_task_synthetic_add_region(&task, kBase + vaddr, segments.back().data(), memsz));
            if (row[6] == "R" && row.size() > 7 && row[7] == "E")
                textEnd = std::max(textEnd, kBase + vaddr + memsz);
        }
        haveEhFrameHeader = !rows(programHeaders, "GNU_EH_FRAME").empty();

        rccrash_async_elf_t image;
        ASSERT_EQ(rccrash_async_elf_init(&image, &task, kind.file, kBase, path.c_str()), RCCRASH_ERROR_NONE);
        EXPECT_EQ(image.cpu_type, kind.cpuType);
        EXPECT_EQ(image.m64, kind.m64);
        EXPECT_EQ(image.byteorder,
                  kind.bigEndian ? rccrash_async_byteorder_swapped() : rccrash_async_byteorder_direct());
        EXPECT_EQ(image.bias, static_cast<int64_t>(kBase));
        EXPECT_EQ(kBase + image.text_size, textEnd);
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
            EXPECT_EQ(rccrash_async_mobject_base_address(&eh), kBase + hexValue(addr));
            rccrash_async_mobject_free(&eh);
        } else {
            EXPECT_EQ(rccrash_async_elf_map_section(&image, "__TEXT", "__eh_frame", &eh),
                      RCCRASH_ERROR_NOT_FOUND);
        }

        // The dynamic symbols from memory, and the file's .symtab taken because the build ids match.
        EXPECT_GT(image.dynsym.count, 0u);
        EXPECT_GT(image.symtab.count, 0u);
        int checked = 0;
        std::istringstream dyn(readelf("--dyn-syms", path));
        for (std::string line; std::getline(dyn, line);) {
            std::istringstream s(line);
            std::string num, value, size, type, bind, vis, ndx, name;
            if (!(s >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || type != "FUNC" ||
                ndx == "UND")
                continue;
            const uint64_t start = kBase + hexValue(value);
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
        EXPECT_EQ(rccrash_async_elf_find_symbol_by_pc(&image, kBase - 1, onSymbol, &below),
                  RCCRASH_ERROR_NOT_FOUND);
        rccrash_async_elf_free(&image);

        // Another file's .symtab (a different build id) is never used.
        ASSERT_EQ(
            rccrash_async_elf_init(
                &image, &task, kind.file, kBase,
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
