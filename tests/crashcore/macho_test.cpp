// The Mach-O image reader on real Mach-O files made at build time by clang and ld64.lld (arm64 and
// armv7 iOS, x86_64 macOS executables), placed in a synthetic task at their link addresses. The
// expected values come from llvm-otool and llvm-nm run here. Also: a byte-swapped copy, damaged
// copies, and memory windows onto our own process.
#include "crashcore/macho.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "crashcore/image.h"
#include "crashcore/mobject.h"
#include "tests/crashcore/macho_tools.h"
#include "tests/support/test_support.h"

namespace {

using machotools::NmSymbol;
using machotools::nmTextSymbols;
using machotools::tool;

// One segment load command as otool prints it. The constructor of PlacedImage copies filesize
// bytes from fileoff to the start of vmsize bytes at vmaddr.
struct Segment {
    std::string name;
    uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
};
struct Section {
    std::string sectname, segname;
    uint64_t addr = 0, size = 0;
};
// Expected values parsed from otool's text. Segments and sections keep otool's print order, and
// uuid stays empty when no uuid line was printed.
struct OtoolFacts {
    uint32_t magic = 0, cputype = 0, cpusubtype = 0, ncmds = 0, sizeofcmds = 0;
    std::vector<Segment> segments;
    std::vector<Section> sections;
    std::string uuid;  // 32 lower-case hex digits
};

// Parses the text line by line, keyed on the first word. The only state is the header flag and the
// last element of each vector, so a field line belongs to whichever segment or section was started
// most recently.
OtoolFacts otool(const std::string& file) {
    OtoolFacts f;
    std::string out;
    testsupport::runCommand(tool("llvm-otool") + " -h -l '" + file + "'", &out);
    std::istringstream in(out);
    std::string line;
    // Set by the column titles, which begin with "magic"; the row after them holds the values and
    // has no key of its own.
    bool header = false;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string key, value;
        s >> key >> value;
        if (key == "magic") {
            header = true;
            continue;
        }
        if (header) {
            std::istringstream h(line);
            std::string magic, caps, filetype, flags;
            // The extraction of the numeric columns is decimal and would stop at the x of a hex
            // number, so magic and caps go through strings and are converted with base 16.
            h >> magic >> f.cputype >> f.cpusubtype >> caps >> filetype >> f.ncmds >> f.sizeofcmds;
            f.magic = static_cast<uint32_t>(std::stoul(magic, nullptr, 16));
            // otool prints the capability bits of the subtype in their own column.
            f.cpusubtype |= static_cast<uint32_t>(std::stoul(caps, nullptr, 16)) << 24;
            header = false;
            continue;
        }
        // Base 0 accepts both the 0x form and plain decimal. It is a lambda so that conversion
        // happens only for keys known to carry a number; stoull throws on other text.
        auto num = [&] { return std::stoull(value, nullptr, 0); };
        if (key == "segname" && (f.sections.empty() || !f.sections.back().segname.empty() || true)) {
            // A segname line belongs to a segment command unless a section has just begun.
            if (!f.sections.empty() && f.sections.back().segname.empty())
                f.sections.back().segname = value;
            else
                f.segments.push_back(Segment{value});
        } else if (key == "sectname") {
            // The empty segname marks the section as just begun: the next segname line fills it in
            // instead of starting a new segment.
            f.sections.push_back(Section{value, ""});
        } else if (key == "vmaddr") {
            // Segment fields go to the last segment, so this relies on otool printing segname
            // ahead of them.
            f.segments.back().vmaddr = num();
        } else if (key == "vmsize") {
            f.segments.back().vmsize = num();
        } else if (key == "fileoff") {
            f.segments.back().fileoff = num();
        } else if (key == "filesize") {
            f.segments.back().filesize = num();
        } else if (key == "addr") {
            f.sections.back().addr = num();
        } else if (key == "size" && !f.sections.empty()) {
            // The check keeps back() from being called on an empty vector if a size line comes
            // before the first section.
            f.sections.back().size = num();
        } else if (key == "uuid") {
            // Dropping dashes and lowering case gives the form checkImage builds with %02x.
            for (char c : value)
                if (c != '-') f.uuid.push_back(static_cast<char>(std::tolower(c)));
        }
    }
    return f;
}

// A fixture file laid out at its link addresses in a synthetic task.
struct PlacedImage {
    std::string bytes;
    // Backing memory of the task's regions, held as long as the object lives. Growing the vector
    // moves the strings, but a string too long for inline storage keeps its heap buffer, so the
    // addresses already handed to the task do not change.
    std::vector<std::string> segments;
    rccrash_task task;
    // Address of the Mach-O header, which is the start of __TEXT; stays 0 when no __TEXT segment
    // was placed.
    uint64_t header = 0;

    // facts decides where everything goes and fileBytes only supplies the contents. A patched or
    // byte-swapped file can therefore be placed with the facts of the file it was copied from.
    PlacedImage(const std::string& fileBytes, const OtoolFacts& facts) : bytes(fileBytes) {
        rccrash_task_synthetic_init(&task);
        for (const auto& s : facts.segments) {
            // The limit is 1 GiB, so the 4 GiB __PAGEZERO of a 64-bit executable gets no buffer,
            // while a small one is placed as zeros like other segments.
            if (s.vmsize == 0 || s.vmsize > (1u << 30)) continue;  // __PAGEZERO
            std::string memory(s.vmsize, '\0');
            // Bytes past filesize stay zero, as a loader leaves them. For example, filesize 0x1000
            // with vmsize 0x4000 gives 0x3000 zero bytes at the end. fileoff + filesize must lie
            // inside bytes.
            memcpy(memory.data(), bytes.data() + s.fileoff, std::min<uint64_t>(s.filesize, s.vmsize));
            segments.push_back(std::move(memory));
            rccrash_task_synthetic_add_region(&task, s.vmaddr, segments.back().data(), s.vmsize);
            if (s.name == "__TEXT") header = s.vmaddr;
        }
    }
    // A copy would have its own segment buffers but a task set up with the original's.
    PlacedImage(const PlacedImage&) = delete;
};

std::string fixtureDir() {
    return MACHO_FIXTURE_DIR;
}

bool haveFixtures() {
    // fx_arm64 stands for the whole fixture set here; the other files are not looked for.
    return std::filesystem::exists(fixtureDir() + "/fx_arm64") && !tool("llvm-otool").empty() &&
           !tool("llvm-nm").empty();
}

// What onSymbol received. Address 0 with an empty name means the callback did not run.
struct Found {
    uint64_t address = 0;
    std::string name;
};

// The context must point to a Found. The name is copied into a std::string here, so the test does
// not depend on how long the reader's pointer stays valid.
void onSymbol(uint64_t address, const char* name, void* context) {
    auto* f = static_cast<Found*>(context);
    f->address = address;
    f->name = name;
}

// Byte-swaps a Mach-O file's header, the load commands we read and the symbol table.
std::string swappedCopy(const std::string& in) {
    // The input must be in host order. Each count, size and offset that steers the walk is read
    // before its own field is swapped, because at32 looks at the copy being changed.
    std::string out = in;
    auto at32 = [&](size_t o) {
        uint32_t v;
        memcpy(&v, out.data() + o, 4);
        return v;
    };
    auto sw16 = [&](size_t o) {
        uint16_t v;
        memcpy(&v, out.data() + o, 2);
        v = __builtin_bswap16(v);
        memcpy(out.data() + o, &v, 2);
    };
    auto sw32 = [&](size_t o) {
        uint32_t v = __builtin_bswap32(at32(o));
        memcpy(out.data() + o, &v, 4);
    };
    auto sw64 = [&](size_t o) {
        uint64_t v;
        memcpy(&v, out.data() + o, 8);
        v = __builtin_bswap64(v);
        memcpy(out.data() + o, &v, 8);
    };
    // These header fields can be read here because the header itself is swapped last.
    const bool m64 = at32(0) == RCCRASH_MH_MAGIC_64;
    const uint32_t ncmds = at32(16);
    const size_t headerSize = m64 ? 32 : 28;
    uint32_t symoff = 0, nsyms = 0;
    size_t cmd = headerSize;
    for (uint32_t i = 0; i < ncmds; ++i) {
        // Kept in host order, since both words are swapped before the step to the next command.
        const uint32_t type = at32(cmd), size = at32(cmd + 4);
        if (type == RCCRASH_LC_SEGMENT_64) {
            for (size_t o : {24, 32, 40, 48}) sw64(cmd + o);
            // Has to be read before the next loop, which swaps the word at offset 64 as well.
            const uint32_t nsects = at32(cmd + 64);
            for (size_t o : {56, 60, 64, 68}) sw32(cmd + o);
            for (uint32_t s = 0; s < nsects; ++s) {
                // Sections follow the 72-byte segment command, 80 bytes each: section 1 starts at
                // cmd + 152. Its first 32 bytes are the two names, which have no byte order.
                const size_t sect = cmd + 72 + 80 * s;
                sw64(sect + 32);
                sw64(sect + 40);
                for (size_t o = 48; o < 80; o += 4) sw32(sect + o);
            }
        } else if (type == RCCRASH_LC_SEGMENT) {
            // The 32-bit layout has a 56-byte command and 68-byte sections, with addresses and
            // sizes one word wide, so sw32 covers the numeric fields. nsects at offset 48 is again
            // read before it is swapped.
            const uint32_t nsects = at32(cmd + 48);
            for (size_t o = 24; o < 56; o += 4) sw32(cmd + o);
            for (uint32_t s = 0; s < nsects; ++s)
                for (size_t o = 32; o < 68; o += 4) sw32(cmd + 56 + 68 * s + o);
        } else if (type == RCCRASH_LC_SYMTAB) {
            // Saved in host order for the symbol table loop, which runs after the commands are
            // swapped.
            symoff = at32(cmd + 8);
            nsyms = at32(cmd + 12);
            for (size_t o = 8; o < 24; o += 4) sw32(cmd + o);
        } else if (type == RCCRASH_LC_DYSYMTAB) {
            for (size_t o = 8; o < 80; o += 4) sw32(cmd + o);
        }
        // Type and size are swapped for every command, also for those whose contents are left
        // alone. A UUID is a plain byte string and needs no swap.
        sw32(cmd);
        sw32(cmd + 4);
        cmd += size;
    }
    // Size of one symbol entry. The 64-bit form has an 8-byte value at offset 8 and the 32-bit
    // form a 4-byte one; the single bytes at offsets 4 and 5 are skipped in both.
    const size_t entry = m64 ? 16 : 12;
    for (uint32_t i = 0; i < nsyms; ++i) {
        const size_t e = symoff + i * entry;
        sw32(e);
        sw16(e + 6);
        if (m64)
            sw64(e + 8);
        else
            sw32(e + 8);
    }
    for (size_t o = 0; o < 28; o += 4) sw32(o);
    return out;
}

// Compares one placed image with what the tools said. facts and symbols describe the unswapped
// file in both runs, so a swapped image passes only if the reader converts each compared field. An
// ASSERT failure leaves the function at once.
void checkImage(const std::string& bytes, const OtoolFacts& facts, const std::vector<NmSymbol>& symbols,
                bool swapped) {
    PlacedImage placed(bytes, facts);
    rccrash_async_macho_t image;
    ASSERT_EQ(rccrash_async_macho_init(&image, &placed.task, "/fixture", placed.header), RCCRASH_ERROR_NONE);
    EXPECT_EQ(image.byteorder,
              swapped ? rccrash_async_byteorder_swapped() : rccrash_async_byteorder_direct());
    EXPECT_EQ(image.m64, facts.magic == RCCRASH_MH_MAGIC_64);
    EXPECT_EQ(image.header_size, image.m64 ? 32u : 28u);
    EXPECT_EQ(image.ncmds, facts.ncmds);
    EXPECT_EQ(rccrash_async_macho_cpu_type(&image), facts.cputype);
    EXPECT_EQ(rccrash_async_macho_cpu_subtype(&image), facts.cpusubtype);
    // The image sits at its link addresses, so there is no slide and the tools' addresses can be
    // compared directly.
    EXPECT_EQ(image.vmaddr_slide, 0);
    for (const auto& s : facts.segments) {
        if (s.name != "__TEXT") continue;
        EXPECT_EQ(image.text_vmaddr, s.vmaddr);
        EXPECT_EQ(image.text_size, s.vmsize);
    }
    EXPECT_TRUE(rccrash_async_macho_contains_address(&image, placed.header));
    // The range is half open: the first byte after the text segment is outside.
    EXPECT_FALSE(rccrash_async_macho_contains_address(&image, placed.header + image.text_size));

    uint8_t uuid[16];
    if (facts.uuid.empty()) {
        EXPECT_FALSE(rccrash_async_macho_uuid(&image, uuid));
    } else {
        ASSERT_TRUE(rccrash_async_macho_uuid(&image, uuid));
        char text[33];
        // Each call writes two digits and a NUL that the next call overwrites, so 16 bytes need 32
        // characters plus the final NUL.
        for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", uuid[i]);
        EXPECT_EQ(text, facts.uuid);
    }
    // Passing null starts the walk and a null result ends it. On an undamaged file it must visit
    // exactly ncmds commands.
    int commands = 0;
    for (const void* c = rccrash_async_macho_next_command(&image, nullptr); c;
         c = rccrash_async_macho_next_command(&image, c))
        ++commands;
    EXPECT_EQ(static_cast<uint32_t>(commands), facts.ncmds);
    EXPECT_NE(rccrash_async_macho_find_command(&image, RCCRASH_LC_SYMTAB), nullptr);
    EXPECT_EQ(rccrash_async_macho_find_command(&image, 0x7ffffffe), nullptr);

    ASSERT_FALSE(facts.sections.empty());
    for (const auto& s : facts.sections) {
        rccrash_async_mobject_t m;
        ASSERT_EQ(rccrash_async_macho_map_section(&image, s.segname.c_str(), s.sectname.c_str(), &m),
                  RCCRASH_ERROR_NONE)
            << s.segname << "," << s.sectname;
        EXPECT_EQ(rccrash_async_mobject_base_address(&m), s.addr) << s.sectname;
        EXPECT_EQ(rccrash_async_mobject_length(&m), s.size) << s.sectname;
        rccrash_async_mobject_free(&m);
    }
    rccrash_async_mobject_t m;
    // Three ways to miss: an unknown section in a known segment, an unknown segment, and an
    // existing section name asked for in the wrong segment. The last shows that both names have to
    // match.
    EXPECT_EQ(rccrash_async_macho_map_section(&image, "__TEXT", "__nothing", &m), RCCRASH_ERROR_NOT_FOUND);
    EXPECT_EQ(rccrash_async_macho_map_section(&image, "__NOSEG", "__text", &m), RCCRASH_ERROR_NOT_FOUND);
    EXPECT_EQ(rccrash_async_macho_map_section(&image, "__LINKEDIT", "__text", &m), RCCRASH_ERROR_NOT_FOUND);

    // Every text symbol, at its start and at its last byte before the next one.
    ASSERT_FALSE(symbols.empty());
    // The last symbol has no successor, so the end of __text bounds it.
    uint64_t textEnd = 0;
    for (const auto& s : facts.sections)
        if (s.sectname == "__text") textEnd = s.addr + s.size;
    // Scanning the table, then through the index built when an image is added: the same answers.
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "scanning");
        if (indexed) {
            // The index is built on the same image, so the scanning pass has to come first.
            ASSERT_TRUE(rccrash_async_macho_build_symbol_index(&image));
        }
        for (size_t i = 0; i < symbols.size(); ++i) {
            const auto& s = symbols[i];
            // Of several names at one address the global one is reported, else the first.
            const NmSymbol* expected = &s;
            // Stepping back to the first entry with this address only works because the symbols
            // are in address order.
            size_t j = i;
            while (j > 0 && symbols[j - 1].address == s.address) --j;
            // Once expected is global it is not replaced, so for a local symbol the first global
            // one at that address wins. With a local a and a global b both at 0x4000, b is
            // expected for either entry.
            for (size_t k = j; k < symbols.size() && symbols[k].address == s.address; ++k)
                if (symbols[k].global && !expected->global) expected = &symbols[k];
            size_t next = i + 1;
            while (next < symbols.size() && symbols[next].address == s.address) ++next;
            // With symbols at 0x4000 and 0x4010 the two addresses tried are 0x4000 and 0x400f, so
            // an error of one byte at either edge shows.
            const uint64_t last = (next < symbols.size() ? symbols[next].address : textEnd) - 1;
            for (uint64_t pc : {s.address, last}) {
                Found found;
                ASSERT_EQ(rccrash_async_macho_find_symbol_by_pc(&image, pc, onSymbol, &found), RCCRASH_ERROR_NONE)
                    << std::hex << pc;
                EXPECT_EQ(found.name, expected->name) << std::hex << pc;
                // For a Thumb function the reader reports the address with bit 0 set, while the pc
                // passed in has it clear.
                EXPECT_EQ(found.address, expected->address | (expected->thumb ? 1 : 0)) << expected->name;
            }
        }
    }
    rccrash_async_macho_free(&image);
}

// The parameter is the name of a file in fixtureDir().
class MachOFixture : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(MachOFixture, MatchesOtoolAndNm) {
    if (!haveFixtures()) DUDIR_MISSING() << "the Mach-O fixtures or llvm tools are missing";
    const std::string file = fixtureDir() + "/" + GetParam();
    const auto facts = otool(file);
    const auto symbols = nmTextSymbols(file);
    const std::string bytes = testsupport::readFile(file);
    {
        SCOPED_TRACE("as built");
        checkImage(bytes, facts, symbols, false);
    }
    {
        SCOPED_TRACE("byte-swapped");
        OtoolFacts swappedFacts = facts;  // placement uses the unswapped layout
        checkImage(swappedCopy(bytes), swappedFacts, symbols, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MachOFixture,
                         ::testing::Values("fx_arm64", "fx_arm64_stripped", "fx_x86_64", "fx_armv7"));

TEST(MachOImage, FixtureFeaturesArePresent) {
    if (!haveFixtures()) DUDIR_MISSING() << "the Mach-O fixtures or llvm tools are missing";
    // What later readers (compact unwind, DWARF, Objective-C lookup) need from these files.
    std::set<std::string> wanted = {"__TEXT,__unwind_info",  "__TEXT,__eh_frame",  "__DATA,__objc_classlist",
                                    "__DATA,__objc_catlist", "__DATA,__objc_data", "__DATA,__objc_const"};
    // Sections that exist are struck off, so what remains in the set is missing.
    for (const auto& s : otool(fixtureDir() + "/fx_x86_64").sections)
        wanted.erase(s.segname + "," + s.sectname);
    // The streamed part is evaluated only on failure, when the set has at least one element, so
    // begin() is not dereferenced on an empty set.
    EXPECT_TRUE(wanted.empty()) << *wanted.begin();
    const auto symbols = nmTextSymbols(fixtureDir() + "/fx_arm64");
    bool method = false;
    // A category method's symbol carries the category in parentheses after the class name.
    for (const auto& s : symbols) method |= s.name == "-[Root(Extras) catInst]";
    EXPECT_TRUE(method);
}

namespace {

// Patches of one load command or symbol, applied to a copy of the arm64 fixture.
struct Damaged {
    std::string bytes;
    // Taken from the undamaged file and not updated by the patches, so segments are still placed
    // correctly when the load commands are broken.
    OtoolFacts facts;
    // File offset of the first command of this type, or 0 if there is none; no command can be at 0
    // because the 32-byte header is there. It follows the cmdsize fields as they stand, so use it
    // before damaging them.
    size_t commandOffset(uint32_t type) const {
        uint32_t ncmds;
        memcpy(&ncmds, bytes.data() + 16, 4);
        size_t at = 32;
        for (uint32_t i = 0; i < ncmds; ++i) {
            uint32_t t, size;
            memcpy(&t, bytes.data() + at, 4);
            memcpy(&size, bytes.data() + at + 4, 4);
            if (t == type) return at;
            at += size;
        }
        return 0;
    }
    // The index counts from 0 and must be below ncmds, as the walk has no end check.
    size_t commandAt(uint32_t index) const {
        size_t at = 32;
        for (uint32_t i = 0; i < index; ++i) {
            uint32_t size;
            memcpy(&size, bytes.data() + at + 4, 4);
            at += size;
        }
        return at;
    }
    uint32_t u32(size_t at) const {
        uint32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    void put32(size_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); }
    // The nlist entry named `name`.
    size_t symbolEntry(const std::string& name) const {
        // Returns a file offset, or 0 when no symbol has the name. Entries are 16 bytes, and the
        // word at their start is the name's offset from stroff. Names are compared up to their
        // NUL.
        const size_t symtab = commandOffset(RCCRASH_LC_SYMTAB);
        const uint32_t symoff = u32(symtab + 8), nsyms = u32(symtab + 12), stroff = u32(symtab + 16);
        for (uint32_t i = 0; i < nsyms; ++i) {
            const size_t e = symoff + 16 * i;
            if (name == bytes.data() + stroff + u32(e)) return e;
        }
        return 0;
    }
};

Damaged arm64Copy() {
    Damaged d;
    d.bytes = testsupport::readFile(fixtureDir() + "/fx_arm64");
    d.facts = otool(fixtureDir() + "/fx_arm64");
    return d;
}

// found has meaning only when result is RCCRASH_ERROR_NONE.
struct Lookup {
    rccrash_error_t result;
    Found found;
};

// Places the damaged bytes, opens the image and asks for one pc, giving back the first error met.
// A pc is looked up by scanning and then through the index.
Lookup lookup(const Damaged& d, uint64_t pc) {
    PlacedImage placed(d.bytes, d.facts);
    rccrash_async_macho_t image;
    Lookup l{rccrash_async_macho_init(&image, &placed.task, "x", placed.header), {}};
    // An image whose init failed is not freed.
    if (l.result != RCCRASH_ERROR_NONE) return l;
    l.result = rccrash_async_macho_find_symbol_by_pc(&image, pc, onSymbol, &l.found);
    // The index built when an image is added answers the same.
    if (rccrash_async_macho_build_symbol_index(&image)) {
        Found indexed;
        // Errors have to agree too: when both lookups fail, both Found values stay empty and the
        // comparisons below still hold.
        EXPECT_EQ(rccrash_async_macho_find_symbol_by_pc(&image, pc, onSymbol, &indexed), l.result);
        EXPECT_EQ(indexed.name, l.found.name);
        EXPECT_EQ(indexed.address, l.found.address);
    }
    rccrash_async_macho_free(&image);
    return l;
}

}  // namespace

TEST(MachOImage, DamagedImagesGiveErrorsNotReads) {
    if (!haveFixtures()) DUDIR_MISSING() << "the Mach-O fixtures or llvm tools are missing";
    const auto good = arm64Copy();
    const auto symbols = nmTextSymbols(fixtureDir() + "/fx_arm64");
    uint64_t classMethod = 0;
    for (const auto& s : symbols)
        if (s.name == "+[Root classMethod]") classMethod = s.address;
    ASSERT_NE(classMethod, 0u);
    // Shows that the lookup works before any damage. The pc is 2 bytes past the start, so the
    // reader has to find the closest symbol at or below it, not an exact match.
    ASSERT_EQ(lookup(good, classMethod + 2).found.name, "+[Root classMethod]");

    // Each damage to a copy, and what a lookup of a pc inside +[Root classMethod] answers then.
    const struct {
        // Lambdas patch their own copy of the file; the placement does not change with them.
        const char* what;
        std::function<void(Damaged&)> damage;
        rccrash_error_t result;
        const char* found;  // the symbol named instead, when the lookup succeeds
    } cases[] = {
        {"a stab entry closest below is ignored",
         [](Damaged& d) { d.bytes[d.symbolEntry("+[Root classMethod]") + 4] = 0x24; },  // N_FUN
         RCCRASH_ERROR_NONE, "_main"},
        {"an undefined entry closest below is ignored",
         [](Damaged& d) { d.bytes[d.symbolEntry("+[Root classMethod]") + 4] = 0x01; },  // N_UNDF | N_EXT
         RCCRASH_ERROR_NONE, "_main"},
        {"no LC_SYMTAB", [](Damaged& d) { d.put32(d.commandOffset(RCCRASH_LC_SYMTAB), 0x7ffffffe); },
         RCCRASH_ERROR_NOT_FOUND, nullptr},
        {"a name without its NUL inside __LINKEDIT",
         [](Damaged& d) {
             // The name's file offset is stroff plus the string offset in the symbol's entry.
             const size_t symtab = d.commandOffset(RCCRASH_LC_SYMTAB);
             const size_t name = d.u32(symtab + 16) + d.u32(d.symbolEntry("+[Root classMethod]"));
             uint64_t linkeditEnd = 0;
             for (const auto& s : d.facts.segments)
                 if (s.name == "__LINKEDIT") linkeditEnd = s.fileoff + s.filesize;
             // Filling up to the end of the segment leaves no later NUL for the name to run into.
             for (size_t i = name; i < linkeditEnd; ++i) d.bytes[i] = 'A';
         },
         RCCRASH_ERROR_INVALID_ARGUMENT, nullptr},
        // nextdefsym: iextdefsym + nextdefsym wraps in 32 bits.
        {"dysymtab ranges past nsyms",
         [](Damaged& d) { d.put32(d.commandOffset(RCCRASH_LC_DYSYMTAB) + 20, 0xffffffff); },
         RCCRASH_ERROR_INVALID_ARGUMENT, nullptr},
        {"symbol table outside __LINKEDIT",
         [](Damaged& d) { d.put32(d.commandOffset(RCCRASH_LC_SYMTAB) + 12, 0x10000000); },  // nsyms
         RCCRASH_ERROR_INTERNAL, nullptr},
        {"__LINKEDIT file offset past the symbol table",
         [](Damaged& d) {
             // commandOffset would stop at the first segment command, so this walk also compares
             // the segment name at offset 8.
             size_t at = 32;
             for (uint32_t i = 0; i < d.facts.ncmds; ++i) {
                 if (d.u32(at) == RCCRASH_LC_SEGMENT_64 &&
                     std::string(d.bytes.data() + at + 8) == "__LINKEDIT")
                     break;
                 at += d.u32(at + 4);
             }
             // Larger than any symoff, which has 32 bits, so symoff minus fileoff falls below zero
             // and would wrap in unsigned arithmetic.
             const uint64_t huge = 0x8000000000003000ull;
             memcpy(d.bytes.data() + at + 40, &huge, 8);  // fileoff
         },
         RCCRASH_ERROR_INTERNAL, nullptr},
        {"bad magic", [](Damaged& d) { d.put32(0, 0xfeedfade); }, RCCRASH_ERROR_INVALID_ARGUMENT, nullptr},
        // sizeofcmds: __PAGEZERO and the head of __TEXT only.
        {"load commands cut before __TEXT", [](Damaged& d) { d.put32(20, 80); },
         RCCRASH_ERROR_INVALID_ARGUMENT, nullptr},
        {"load commands past the mapped header", [](Damaged& d) { d.put32(20, 0x7fffffff); },
         RCCRASH_ERROR_NO_MEMORY, nullptr},
    };
    // Two of the patched numbers worked out: 0x10000000 symbols of 16 bytes need 4 GiB, far beyond
    // __LINKEDIT, and a sizeofcmds of 80 covers the 72-byte __PAGEZERO command plus 8 bytes of the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the damages from adding up.
        auto d = good;
        c.damage(d);
        const Lookup l = lookup(d, classMethod + 2);
        EXPECT_EQ(l.result, c.result);
        if (c.found) {
            EXPECT_EQ(l.found.name, c.found);
        }
    }
    // A task without regions has nothing at 0x1000, so reading the header fails.
    rccrash_task empty;
    rccrash_task_synthetic_init(&empty);
    rccrash_async_macho_t image;
    EXPECT_EQ(rccrash_async_macho_init(&image, &empty, "x", 0x1000), RCCRASH_ERROR_INTERNAL);
}

TEST(MachOImage, LoadCommandWalkStopsAtBadSizes) {
    if (!haveFixtures()) DUDIR_MISSING() << "the Mach-O fixtures or llvm tools are missing";
    // The command at index 4 is damaged. A size below the 8 bytes of type and size still lets that
    // command be visited, but the walk cannot go on from it: 4 before it plus itself make 5. A
    // size reaching past the end keeps it from being returned at all, which leaves 4.
    struct {
        const char* what;
        uint32_t index;
        uint32_t cmdsize;
        int expected;  // commands visited
    } cases[] = {
        {"cmdsize 4", 4, 4, 5},
        {"cmdsize 0", 4, 0, 5},
        {"a command reaching past sizeofcmds", 4, 0x100000, 4},
    };
    for (const auto& c : cases) {
        auto d = arm64Copy();
        d.put32(d.commandAt(c.index) + 4, c.cmdsize);
        PlacedImage placed(d.bytes, d.facts);
        rccrash_async_macho_t image;
        // Init still succeeds, so the bad size shows only in the walk.
        ASSERT_EQ(rccrash_async_macho_init(&image, &placed.task, "x", placed.header), RCCRASH_ERROR_NONE)
            << c.what;
        int visited = 0;
        for (const void* cmd = rccrash_async_macho_next_command(&image, nullptr); cmd;
             cmd = rccrash_async_macho_next_command(&image, cmd))
            ++visited;
        EXPECT_EQ(visited, c.expected) << c.what;
        rccrash_async_macho_free(&image);
    }
}

TEST(MachOImage, ImageLayerSniffsTheFormat) {
    if (!haveFixtures()) DUDIR_MISSING() << "the Mach-O fixtures or llvm tools are missing";
    const auto d = arm64Copy();
    PlacedImage placed(d.bytes, d.facts);
    rccrash_async_image_t image;
    ASSERT_EQ(rccrash_async_image_init(&image, &placed.task, "/fx", placed.header, nullptr),
              RCCRASH_ERROR_NONE);
    EXPECT_EQ(image.kind, RCCRASH_IMAGE_MACHO);
    EXPECT_EQ(rccrash_async_image_cpu_type(&image), 0x0100000cu);
    EXPECT_STREQ(rccrash_async_image_name(&image), "/fx");
    // Every section through the image layer is the one otool lists under that name.
    ASSERT_GE(d.facts.sections.size(), 3u);
    for (const auto& s : d.facts.sections) {
        SCOPED_TRACE(s.segname + "," + s.sectname);
        rccrash_async_mobject_t m;
        ASSERT_EQ(rccrash_async_image_map_section(&image, s.segname.c_str(), s.sectname.c_str(), &m),
                  RCCRASH_ERROR_NONE);
        EXPECT_EQ(rccrash_async_mobject_base_address(&m), s.addr);
        EXPECT_EQ(rccrash_async_mobject_length(&m), s.size);
        // Each successful mapping is freed before the same variable is used again.
        rccrash_async_mobject_free(&m);
    }
    rccrash_async_mobject_t m;
    EXPECT_EQ(rccrash_async_image_map_section(&image, "__TEXT", "__nothing", &m), RCCRASH_ERROR_NOT_FOUND);
    rccrash_async_image_free(&image);
}

TEST(MemoryObject, WindowsOntoOurOwnMemory) {
    const long page = sysconf(_SC_PAGESIZE);
    // Three pages are mapped together so that the page on each side of the later hole is known to
    // be mapped.
    auto* base = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    strcpy(base + 100, "middle");
    munmap(base + page, page);  // a hole after the first page
    const auto addr = reinterpret_cast<uint64_t>(base);
    rccrash_task_t self = rccrash_task_self();
    rccrash_async_mobject_t m;

    // A range starting mid-page points at the requested byte.
    ASSERT_EQ(rccrash_async_mobject_init(&m, self, addr + 100, 50, true), RCCRASH_ERROR_NONE);
    // The arguments are an address, an offset from it and a length. The result equals base + 100,
    // a pointer into the original memory.
    EXPECT_EQ(rccrash_async_mobject_remap_address(&m, addr + 100, 0, 7), base + 100);
    EXPECT_STREQ(static_cast<const char*>(rccrash_async_mobject_remap_address(&m, addr + 100, 0, 7)),
                 "middle");
    // The window is 50 bytes long and 45 + 6 is 51, one too many.
    EXPECT_EQ(rccrash_async_mobject_remap_address(&m, addr + 100, 45, 6), nullptr);  // end past the length
    EXPECT_EQ(rccrash_async_mobject_remap_address(&m, addr + 100, -1, 1), nullptr);  // before the start
    // UINT64_MAX + 1 wraps to 0, so the sum must be checked before it is compared with the window.
    EXPECT_EQ(rccrash_async_mobject_remap_address(&m, UINT64_MAX, 1, 1), nullptr);   // overflow
    EXPECT_EQ(rccrash_async_mobject_remap_address(&m, addr + 100, 0, UINT64_MAX), nullptr);
    uint8_t byte;
    uint32_t word;
    EXPECT_EQ(rccrash_async_mobject_read_uint8(&m, addr + 100, 0, &byte), RCCRASH_ERROR_NONE);
    EXPECT_EQ(byte, 'm');
    EXPECT_EQ(rccrash_async_mobject_read_uint32(&m, rccrash_async_byteorder_swapped(), addr + 100, 0, &word),
              RCCRASH_ERROR_NONE);
    EXPECT_EQ(word, 0x6d696464u);  // "midd" read big-endian
    // 47 + 4 is 51, past the 50-byte window, so a word that only partly fits is refused.
    EXPECT_EQ(rccrash_async_mobject_read_uint32(&m, rccrash_async_byteorder_direct(), addr + 100, 47, &word),
              RCCRASH_ERROR_INVALID_ARGUMENT);
    rccrash_async_mobject_free(&m);

    // The unmapped tail cuts the length without require_full, and fails with it.
    ASSERT_EQ(rccrash_async_mobject_init(&m, self, addr + 16, 2 * page, false), RCCRASH_ERROR_NONE);
    // The range ends 16 bytes into the third page, which is mapped, yet the length stops at the
    // hole: with 4096-byte pages it is 4080.
    EXPECT_EQ(rccrash_async_mobject_length(&m), static_cast<uint64_t>(page - 16));
    rccrash_async_mobject_free(&m);
    EXPECT_EQ(rccrash_async_mobject_init(&m, self, addr + 16, 2 * page, true), RCCRASH_ERROR_NO_MEMORY);
    // An unmapped first page fails either way.
    EXPECT_EQ(rccrash_async_mobject_init(&m, self, addr + page + 8, 16, false), RCCRASH_ERROR_NO_MEMORY);
    // The start plus 16 wraps round to 11, so the range itself is invalid, which is a different
    // error from unmapped memory.
    EXPECT_EQ(rccrash_async_mobject_init(&m, self, UINT64_MAX - 4, 16, false),
              RCCRASH_ERROR_INVALID_ARGUMENT);
    // The two remaining pages are unmapped separately, because something else may have been mapped
    // into the hole by now.
    munmap(base, page);
    munmap(base + 2 * page, page);
}
