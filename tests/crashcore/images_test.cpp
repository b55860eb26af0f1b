// Images of the running process (the executable, libc, libstdc++, the vDSO) read by the ELF image
// reader and the image list, checked against readelf and /proc/self/maps; the lock-free list; the
// dlopen/dlclose wrapper; process and host facts; the UTF-8 prefix rule.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <stdexcept>

#include "crashcore/executable_uuid.h"
#include "crashcore/image_list.h"
#include "crashcore/process_info.h"
#include "platform/foundation/library.h"
#include "platform/foundation/log.h"
#include "tests/support/test_support.h"

namespace {

struct Mapping {
    uint64_t start, end, offset;
    std::string perms, path;
};

std::vector<Mapping> selfMaps() {
    std::vector<Mapping> maps;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        Mapping m;
        std::string range, dev, inode;
        s >> range >> m.perms >> std::hex >> m.offset >> dev >> inode;
        std::getline(s >> std::ws, m.path);
        m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        m.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        maps.push_back(m);
    }
    return maps;
}

std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string readelfBuildId(const std::string& file) {
    std::string out;
    testsupport::runCommand("readelf -n '" + file + "' 2>/dev/null", &out);
    auto at = out.find("Build ID: ");
    if (at == std::string::npos) return "";
    return out.substr(at + 10, out.find('\n', at) - at - 10);
}

struct ElfSymbol {
    uint64_t value, size;
    std::string type, bind, name;
};

// FUNC / IFUNC symbols defined in the file, from readelf (--dyn-syms or -s).
std::vector<ElfSymbol> readelfSymbols(const std::string& file, const char* which) {
    std::string out;
    testsupport::runCommand(std::string("readelf -W ") + which + " '" + file + "' 2>/dev/null", &out);
    std::vector<ElfSymbol> symbols;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(s >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        if (num.empty() || num.back() != ':' || ndx == "UND" || (type != "FUNC" && type != "IFUNC")) continue;
        if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
        ElfSymbol sym{std::stoull(value, nullptr, 16), 0, type, bind, name};
        sym.size = size.rfind("0x", 0) == 0 ? std::stoull(size, nullptr, 16) : std::stoull(size);
        symbols.push_back(sym);
    }
    return symbols;
}

struct Found {
    uint64_t address = 0;
    std::string name;
    int calls = 0;
};

void onSymbol(uint64_t address, const char* name, void* context) {
    auto* found = static_cast<Found*>(context);
    found->address = address;
    found->name = name;
    found->calls++;
}

rccrash_async_image_t* imageFor(const void* address) {
    auto* list = rccrash_shared_image_list();
    rccrash_async_image_list_set_reading(list, true);
    auto* image = rccrash_async_image_containing_address(list, reinterpret_cast<uint64_t>(address));
    rccrash_async_image_list_set_reading(list, false);
    return image;
}

__attribute__((noinline)) int staticHelperOnlyInSymtab(int x) {
    return x * 3 + 1;
}

// Every symbol readelf lists must be found from an address inside it, at its own start, under
// one of the names at that start.
void checkSymbols(rccrash_async_image_t* image, const std::vector<ElfSymbol>& symbols, size_t limit) {
    std::map<uint64_t, std::set<std::string>> namesAt;
    std::map<uint64_t, uint64_t> sizeAt;
    for (const auto& s : symbols) {
        namesAt[s.value].insert(s.name);
        sizeAt[s.value] = std::max(sizeAt[s.value], s.size);
    }
    const uint64_t bias = static_cast<uint64_t>(rccrash_async_image_vmaddr_slide(image));
    size_t checked = 0;
    for (const auto& [value, names] : namesAt) {
        if (sizeAt[value] < 2) continue;
        // Skip starts inside another, larger symbol (nested aliases): the covering rule names the
        // innermost start, which is this one only if nothing else starts between.
        const uint64_t pc = bias + value + sizeAt[value] / 2;
        Found found;
        ASSERT_EQ(rccrash_async_image_find_symbol_by_pc(image, pc, onSymbol, &found), RCCRASH_ERROR_NONE);
        EXPECT_EQ(found.calls, 1);
        auto next = namesAt.upper_bound(value);
        if (next != namesAt.end() && next->first <= value + sizeAt[value] / 2) continue;
        EXPECT_EQ(found.address, bias + value) << *names.begin();
        EXPECT_TRUE(names.count(found.name)) << found.name << " for " << *names.begin();
        if (++checked >= limit) break;
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace

TEST(CrashImages, LiveImagesMatchTheLoaderAndReadelf) {
    const auto maps = selfMaps();
    struct Case {
        const char* what;
        const void* address;
    } cases[] = {
        {"executable", reinterpret_cast<const void*>(&staticHelperOnlyInSymtab)},
        {"libc", reinterpret_cast<const void*>(&::write)},
        {"libstdc++", reinterpret_cast<const void*>(&std::terminate)},
        {"vdso", reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR) + 0x100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* image = imageFor(c.address);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->kind, RCCRASH_IMAGE_ELF);
        const uint64_t header = rccrash_async_image_header_address(image);
        std::string path;
        uint64_t textEnd = 0;
        bool headerMapped = false;
        for (const auto& m : maps) {
            if (m.start == header && m.offset == 0) {
                headerMapped = true;
                path = m.path;
            }
        }
        ASSERT_TRUE(headerMapped) << std::hex << header;
        for (const auto& m : maps) {
            if (m.path == path && m.perms.find('x') != std::string::npos && m.start >= header)
                textEnd = std::max(textEnd, m.end);
        }
        // The text range ends at the end of the last executable mapping (rounded up to pages).
        const uint64_t page = sysconf(_SC_PAGESIZE);
        const uint64_t end = header + rccrash_async_image_text_size(image);
        EXPECT_EQ((end + page - 1) & ~(page - 1), textEnd);
        EXPECT_TRUE(rccrash_async_image_contains_address(image, reinterpret_cast<uint64_t>(c.address)));
        EXPECT_EQ(rccrash_async_image_cpu_type(image), RCCRASH_CPU_TYPE_X86_64 + 0 * __x86_64__);

        std::string file = rccrash_async_image_name(image);
        if (path == "[vdso]") {
            EXPECT_EQ(file, "linux-vdso.so.1");
            // The vDSO has no file: write its memory out for readelf.
            file = (testsupport::tempDir() / "vdso.so").string();
            uint64_t vdsoEnd = 0;
            for (const auto& m : maps)
                if (m.path == "[vdso]") vdsoEnd = std::max(vdsoEnd, m.end);
            testsupport::writeFile(file,
                                   std::string(reinterpret_cast<const char*>(header), vdsoEnd - header));
        } else {
            EXPECT_EQ(std::filesystem::canonical(file), std::filesystem::canonical(path));
        }
        uint8_t uuid[16];
        ASSERT_TRUE(rccrash_async_image_uuid(image, uuid));
        const std::string buildId = readelfBuildId(file);
        ASSERT_GE(buildId.size(), 32u);
        EXPECT_EQ(hex(uuid, 16), buildId.substr(0, 32));

        checkSymbols(image, readelfSymbols(file, "--dyn-syms"), 300);

        // .eh_frame is found where the section headers put it.
        std::string sections;
        testsupport::runCommand("readelf -SW '" + file + "'", &sections);
        auto at = sections.find(" .eh_frame ");
        ASSERT_NE(at, std::string::npos);
        std::istringstream row(sections.substr(at));
        std::string name, type, addr;
        row >> name >> type >> addr;
        rccrash_async_mobject_t eh;
        ASSERT_EQ(rccrash_async_image_map_section(image, "__TEXT", "__eh_frame", &eh), RCCRASH_ERROR_NONE);
        EXPECT_EQ(
            rccrash_async_mobject_base_address(&eh),
            std::stoull(addr, nullptr, 16) + static_cast<uint64_t>(rccrash_async_image_vmaddr_slide(image)));
        rccrash_async_mobject_free(&eh);
        EXPECT_EQ(rccrash_async_image_map_section(image, "__TEXT", "__unwind_info", &eh),
                  RCCRASH_ERROR_NOT_FOUND);
    }
}

TEST(CrashImages, ExecutableSymbolsComeFromItsSymbolTable) {
    auto* image = imageFor(reinterpret_cast<const void*>(&staticHelperOnlyInSymtab));
    ASSERT_NE(image, nullptr);
    ASSERT_GT(image->elf.symtab.count, 0u) << "the file's .symtab was not taken";
    Found found;
    const auto pc = reinterpret_cast<uint64_t>(&staticHelperOnlyInSymtab) + 1;
    ASSERT_EQ(rccrash_async_image_find_symbol_by_pc(image, pc, onSymbol, &found), RCCRASH_ERROR_NONE);
    EXPECT_EQ(found.address, reinterpret_cast<uint64_t>(&staticHelperOnlyInSymtab));
    EXPECT_NE(found.name.find("staticHelperOnlyInSymtab"), std::string::npos) << found.name;
    checkSymbols(image, readelfSymbols(rccrash_async_image_name(image), "-s"), 200);
    EXPECT_EQ(staticHelperOnlyInSymtab(1), 4);
}

// Resident kilobytes of the mapping that holds `address`, from /proc/self/smaps; -1 when none does.
long residentKiB(const void* address) {
    std::ifstream in("/proc/self/smaps");
    const auto at = reinterpret_cast<uint64_t>(address);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        const auto dash = line.find('-'), space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            inside = std::stoull(line.substr(0, dash), nullptr, 16) <= at &&
                     at < std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

// What reading an image keeps on the heap: the symbol index at 16 bytes a symbol (no copies of
// names) and the image's name. The executable's symbol table, mapped from its file, leaves our
// resident set once indexed, and a lookup then reads names from the file again.
TEST(CrashImages, ReadImagesHoldLittleMemory) {
    struct Case {
        const char* what;
        const void* address;
        bool executable;  // its file's symbol table is taken (a library's may be too) and names our helper
    } cases[] = {
        {"executable", reinterpret_cast<const void*>(&staticHelperOnlyInSymtab), true},
        {"libc", reinterpret_cast<const void*>(&::write), false},
        {"libstdc++", reinterpret_cast<const void*>(&std::terminate), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* listed = imageFor(c.address);
        ASSERT_NE(listed, nullptr);
        const std::string file = rccrash_async_image_name(listed);
        const uint64_t header = rccrash_async_image_header_address(listed);

        const struct mallinfo2 before = mallinfo2();
        rccrash_async_elf_t image;
        ASSERT_EQ(rccrash_async_elf_init(&image, rccrash_task_self(), file.c_str(), header, file.c_str()),
                  RCCRASH_ERROR_NONE);
        const struct mallinfo2 after = mallinfo2();
        ASSERT_NE(image.index, nullptr);
        EXPECT_GT(image.index_count, 500u);
        // The allocator's own rounding: a few bytes a block, a page for a mapped one.
        const size_t held = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
        EXPECT_LE(held, image.index_count * 16 + file.size() + 4096 + 64) << image.index_count << " symbols";

        // Every page of the symbol table was read for the index; none stays resident.
        if (image.file_map) {
            EXPECT_EQ(residentKiB(image.file_map), 0);
        }
        if (c.executable) {
            EXPECT_NE(image.file_map, nullptr);
            Found found;
            const auto pc = reinterpret_cast<uint64_t>(&staticHelperOnlyInSymtab) + 1;
            EXPECT_EQ(rccrash_async_elf_find_symbol_by_pc(&image, pc, onSymbol, &found), RCCRASH_ERROR_NONE);
            EXPECT_NE(found.name.find("staticHelperOnlyInSymtab"), std::string::npos) << found.name;
        }
        rccrash_async_elf_free(&image);
    }
}

// A library unloaded after its image was read: a lookup then meets memory that is gone where the
// names were. It never faults, and it gives what a scan of the image's tables gives: the name from
// the file's symbol table where the image has one, else nothing.
TEST(CrashImages, LookupsInAnUnloadedLibraryAreSafe) {
    const std::string plugin = CRASH_PLUGIN_PATH;
    struct Case {
        const char* what;
        const char* file;
        rccrash_error_t after;
    } cases[] = {
        {"with its file's symbol table", plugin.c_str(), RCCRASH_ERROR_NONE},
        {"from memory only", nullptr, RCCRASH_ERROR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        void* fn = dlsym(handle, "crash_plugin_answer");
        Dl_info info;
        ASSERT_TRUE(fn && dladdr(fn, &info));
        rccrash_async_elf_t image;
        ASSERT_EQ(rccrash_async_elf_init(&image, rccrash_task_self(), plugin.c_str(),
                                         reinterpret_cast<uint64_t>(info.dli_fbase), c.file),
                  RCCRASH_ERROR_NONE);
        ASSERT_NE(image.index, nullptr);
        rccrash_async_elf_t scanning = image;
        scanning.index = nullptr;
        scanning.wide_index = nullptr;
        const uint64_t pc = reinterpret_cast<uint64_t>(fn) + 2;
        Found loaded;
        ASSERT_EQ(rccrash_async_elf_find_symbol_by_pc(&image, pc, onSymbol, &loaded), RCCRASH_ERROR_NONE);
        EXPECT_EQ(loaded.name, "crash_plugin_answer");

        ASSERT_EQ(dlclose(handle), 0);
        bool mapped = false;
        for (const auto& m : selfMaps()) mapped = mapped || (m.start <= pc && pc < m.end);
        if (mapped) DUDIR_SKIP_MACHINE(testsupport::MachineLimit::LoaderKeptLibrary);
        Found indexed, scanned;
        EXPECT_EQ(rccrash_async_elf_find_symbol_by_pc(&image, pc, onSymbol, &indexed), c.after);
        EXPECT_EQ(rccrash_async_elf_find_symbol_by_pc(&scanning, pc, onSymbol, &scanned), c.after);
        EXPECT_EQ(indexed.name, c.after == RCCRASH_ERROR_NONE ? "crash_plugin_answer" : "");
        EXPECT_EQ(scanned.name, indexed.name);
        rccrash_async_elf_free(&image);
    }
}

TEST(CrashImages, VdsoClockFunctionIsNamed) {
    auto* image = imageFor(reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR)));
    ASSERT_NE(image, nullptr);
    void* vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(vdso, nullptr);
    void* clock = dlsym(vdso, "__vdso_clock_gettime");
    ASSERT_NE(clock, nullptr);
    Found found;
    ASSERT_EQ(
        rccrash_async_image_find_symbol_by_pc(image, reinterpret_cast<uint64_t>(clock) + 4, onSymbol, &found),
        RCCRASH_ERROR_NONE);
    EXPECT_EQ(found.address, reinterpret_cast<uint64_t>(clock));
    EXPECT_TRUE(found.name == "__vdso_clock_gettime" || found.name == "clock_gettime") << found.name;
    dlclose(vdso);
}

TEST(CrashImages, UnknownAddressesHaveNoImage) {
    int onStack = 0;
    EXPECT_EQ(imageFor(&onStack), nullptr);
    EXPECT_EQ(imageFor(nullptr), nullptr);
}

TEST(CrashImages, DlopenWrapperAddsAndRemovesTheImage) {
    auto* list = rccrash_shared_image_list();
    auto names = [&] {
        std::set<std::string> out;
        rccrash_async_image_list_set_reading(list, true);
        for (auto* i = rccrash_async_image_list_next(list, nullptr); i;
             i = rccrash_async_image_list_next(list, i))
            out.insert(rccrash_async_image_name(i));
        rccrash_async_image_list_set_reading(list, false);
        return out;
    };
    const std::string plugin = CRASH_PLUGIN_PATH;
    EXPECT_FALSE(names().count(plugin));
    void* handle = rccrash_dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_TRUE(names().count(plugin));
    void* fn = dlsym(handle, "crash_plugin_answer");
    ASSERT_NE(fn, nullptr);
    auto* image = imageFor(fn);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::string(rccrash_async_image_name(image)), plugin);
    Found found;
    ASSERT_EQ(
        rccrash_async_image_find_symbol_by_pc(image, reinterpret_cast<uint64_t>(fn) + 2, onSymbol, &found),
        RCCRASH_ERROR_NONE);
    EXPECT_EQ(found.name, "crash_plugin_answer");
    EXPECT_EQ(rccrash_dlclose(handle), 0);
    EXPECT_FALSE(names().count(plugin));
}

// A library opened and closed round after round (the network library is, between transfers):
// what the list held for it goes with it, and the heap does not grow round by round.
TEST(CrashImages, ALibraryOpenedAndClosedAgainAndAgainCostsNothingMore) {
    const std::string plugin = CRASH_PLUGIN_PATH;
    auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return static_cast<long long>(m.uordblks + m.hblkhd);
    };
    auto round = [&] {
        void* handle = rccrash_dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        return rccrash_dlclose(handle) == 0;
    };
    // The first rounds fill the loader's and the list's caches.
    ASSERT_TRUE(round() && round()) << dlerror();

    // A reader standing on the image while the library closes (twice) can still read it.
    auto* list = rccrash_shared_image_list();
    void* handle = rccrash_dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    rccrash_async_image_list_set_reading(list, true);
    rccrash_async_image_t* standing = nullptr;
    for (auto* i = rccrash_async_image_list_next(list, nullptr); i; i = rccrash_async_image_list_next(list, i))
        if (plugin == rccrash_async_image_name(i)) standing = i;
    ASSERT_NE(standing, nullptr);
    EXPECT_EQ(rccrash_dlclose(handle), 0);
    EXPECT_TRUE(round());
    EXPECT_EQ(plugin, rccrash_async_image_name(standing));
    EXPECT_NE(rccrash_async_image_containing_address(list, rccrash_async_image_header_address(standing)), standing);
    rccrash_async_image_list_set_reading(list, false);

    constexpr int kRounds = 100;
    const long long before = heap();
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(round());
    const long long grown = heap() - before;
    EXPECT_LT(grown, kRounds * 64) << "bytes kept per round: " << grown / kRounds;
}

// The application opens some libraries when first needed, through the platform's loader, and
// closes some again: the process-wide list hears of them as of rccrash_dlopen's and rccrash_dlclose's.
// Opens and closes the test plugin through the platform's loader: 0 when the process-wide list
// heard of both, and the loader's errors name what is missing.
int openThroughThePlatformLoader() {
    auto* list = rccrash_shared_image_list();
    auto has = [&](const std::string& name) {
        bool found = false;
        rccrash_async_image_list_set_reading(list, true);
        for (auto* i = rccrash_async_image_list_next(list, nullptr); i; i = rccrash_async_image_list_next(list, i))
            found = found || name == rccrash_async_image_name(i);
        rccrash_async_image_list_set_reading(list, false);
        return found;
    };
    const std::string plugin = CRASH_PLUGIN_PATH;
    std::string error;
    std::string missing;
    const bool before = has(plugin);
    void* handle = platform::openLibrary(plugin, &error);
    void* fn = platform::librarySymbol(handle, "crash_plugin_answer", &error);
    auto* image = fn ? imageFor(fn) : nullptr;
    const bool named = image && plugin == rccrash_async_image_name(image);
    const bool noSymbol = !platform::librarySymbol(handle, "no_such_function", &error) &&
                          error.find("no_such_function") != std::string::npos;
    const bool noLibrary = !platform::openLibrary("libdudir-no-such-library.so.1", &missing) &&
                           missing.find("libdudir-no-such-library.so.1") != std::string::npos;
    const bool after = has(plugin);
    // Closed through the loader, the library leaves the list too.
    const bool closed = platform::closeLibrary(handle, &error);
    const bool gone = !has(plugin);
    std::string nothing;
    const bool noHandle = !platform::closeLibrary(nullptr, &nothing) && !nothing.empty();
    std::fprintf(stderr, "before %d, after %d, named %d, no symbol %d, no library %d, closed %d, gone %d, no handle %d\n",
                 before, after, named, noSymbol, noLibrary, closed, gone, noHandle);
    return !before && handle && after && named && noSymbol && noLibrary && closed && gone && noHandle ? 0 : 1;
}

TEST(CrashImages, LibrariesOpenedWhenFirstNeededJoinTheListAndLeaveItWhenClosed) {
    // In a fresh process: the list keeps the images it removes, and a later append may reuse the
    // node of one (which LeakSanitizer would then report).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(openThroughThePlatformLoader()), ::testing::ExitedWithCode(0), "");
}

// A library opened or closed on another thread while the process ends (a transfer that loads the
// network library as the tuner quits) still syncs the list after the static destructors have run.
int exitWhileLibrariesComeAndGo() {
    rccrash_shared_image_list();
    static std::atomic<int> rounds{0};
    std::thread([] {
        const std::string plugin = CRASH_PLUGIN_PATH;
        for (;;) {
            void* handle = platform::openLibrary(plugin);
            if (handle) platform::closeLibrary(handle);
            rounds.fetch_add(1);
        }
    }).detach();
    while (rounds.load() < 3) std::this_thread::yield();
    std::exit(0);  // static destructors run while the thread goes on
}

TEST(CrashImages, LibrariesOpenedAsTheProcessEndsLeaveNoCrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The test library links the sanitizer's runtime, which the loader finalises as the process
    // ends: opened then, it sets that runtime up a second time, which the runtime refuses.
    DUDIR_SKIP_MACHINE(testsupport::MachineLimit::SanitizerBuild)
        << "a library built with the sanitizer cannot be opened while the process ends";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 5; ++i) EXPECT_EXIT(exitWhileLibrariesComeAndGo(), ::testing::ExitedWithCode(0), "");
}

TEST(CrashImages, ImageListEdgeCases) {
    rccrash_async_image_list_t list;
    rccrash_async_image_list_init(&list, rccrash_task_self());
    rccrash_async_image_list_set_reading(&list, true);
    EXPECT_EQ(rccrash_async_image_list_next(&list, nullptr), nullptr);
    EXPECT_EQ(rccrash_async_image_containing_address(&list, reinterpret_cast<uint64_t>(&::write)), nullptr);
    rccrash_async_image_list_set_reading(&list, false);

    auto* libc = imageFor(reinterpret_cast<const void*>(&::write));
    auto* exe = imageFor(reinterpret_cast<const void*>(&staticHelperOnlyInSymtab));
    ASSERT_NE(libc, nullptr);
    ASSERT_NE(exe, nullptr);
    const uint64_t libcHeader = rccrash_async_image_header_address(libc);
    const uint64_t exeHeader = rccrash_async_image_header_address(exe);
    ASSERT_EQ(rccrash_async_image_list_append(&list, libcHeader, rccrash_async_image_name(libc)),
              RCCRASH_ERROR_NONE);
    ASSERT_EQ(rccrash_async_image_list_append(&list, exeHeader, rccrash_async_image_name(exe)),
              RCCRASH_ERROR_NONE);
    // Not an image: nothing is added.
    int notAnImage[16] = {};
    EXPECT_NE(rccrash_async_image_list_append(&list, reinterpret_cast<uint64_t>(notAnImage), "bogus"),
              RCCRASH_ERROR_NONE);
    EXPECT_NE(rccrash_async_image_list_append(&list, 8, "unmapped"), RCCRASH_ERROR_NONE);

    auto count = [&] {
        int n = 0;
        rccrash_async_image_list_set_reading(&list, true);
        for (auto* i = rccrash_async_image_list_next(&list, nullptr); i;
             i = rccrash_async_image_list_next(&list, i))
            ++n;
        rccrash_async_image_list_set_reading(&list, false);
        return n;
    };
    EXPECT_EQ(count(), 2);
    rccrash_async_image_list_remove(&list, 12345);  // not in the list: nothing changes
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(list.list->free_count(), 0);
    rccrash_async_image_list_set_reading(&list, true);
    auto* removed = rccrash_async_image_containing_address(&list, reinterpret_cast<uint64_t>(&::write));
    rccrash_async_image_list_set_reading(&list, false);
    rccrash_async_image_list_remove(&list, libcHeader);
    EXPECT_EQ(count(), 1);
    // The list never frees a removed image (a crash reader may stand on it); nobody reads here.
    rccrash_async_image_free(removed);
    delete removed;
    EXPECT_EQ(list.list->free_count(), 1);  // removal holds its own reading mark
    ASSERT_EQ(rccrash_async_image_list_append(&list, libcHeader, rccrash_async_image_name(libc)),
              RCCRASH_ERROR_NONE);
    EXPECT_EQ(list.list->free_count(), 0);  // the freed node was reused
    EXPECT_EQ(count(), 2);
    rccrash_async_image_list_set_reading(&list, true);
    auto* found = rccrash_async_image_containing_address(&list, reinterpret_cast<uint64_t>(&::write));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(rccrash_async_image_header_address(found), libcHeader);
    rccrash_async_image_list_set_reading(&list, false);
    rccrash_async_image_list_free(&list);
}

TEST(CrashImages, LoaderCallbackWithoutAPathLogsAndAddsNothing) {
    rccrash_async_image_list_t list;
    rccrash_async_image_list_init(&list, rccrash_task_self());
    platform::LogCapture log;
    rccrash_image_add_callback(&list, 0x1000, nullptr);
    EXPECT_TRUE(log.contains("image_add_callback: dladdr(0x1000, ...) failed"))
        << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(rccrash_async_image_list_next(&list, nullptr), nullptr);
    rccrash_async_image_list_free(&list);
}

TEST(CrashProcess, CurrentProcessFacts) {
    char original[17] = {};
    prctl(PR_GET_NAME, original);
    // 14 ASCII bytes and a two-byte character: the kernel keeps 15 bytes, the last one half of
    // the character, which the name leaves out.
    prctl(PR_SET_NAME, "abcdefghijklmn\xc3\xa9");
    auto info = RCCrashProcessInfo::currentProcessInfo();
    prctl(PR_SET_NAME, original);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->processID(), getpid());
    EXPECT_EQ(info->parentProcessID(), getppid());
    ASSERT_TRUE(info->processName().has_value());
    EXPECT_EQ(*info->processName(), "abcdefghijklmn");

    std::ifstream status("/proc/self/status");
    std::string line;
    bool traced = false;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0) traced = std::stoi(line.substr(10)) != 0;
    EXPECT_EQ(info->isTraced(), traced);

    const auto now = static_cast<int64_t>(time(nullptr));
    EXPECT_LE(info->startTime().tv_sec, now + 1);
    EXPECT_GE(info->startTime().tv_sec, now - 600);  // this test program started moments ago
    EXPECT_GE(info->startTime().tv_usec, 0);
    EXPECT_LT(info->startTime().tv_usec, 1000000);

    auto init = RCCrashProcessInfo::initWithProcessID(1);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->processID(), 1);
    EXPECT_EQ(RCCrashProcessInfo::initWithProcessID(0x3fffffff), nullptr);
}

TEST(CrashProcess, HostReleaseParsing) {
    struct {
        const char* release;
        uint64_t major, minor, revision;
        bool logs;
    } cases[] = {
        {"17.5.0", 17, 5, 0, false}, {"17.5", 17, 5, 0, true}, {"6.1.0-18-amd64", 6, 1, 0, false},
        {"x", 0, 0, 0, true},        {"", 0, 0, 0, true},      {"5.10.209", 5, 10, 209, false},
        {"4..1", 4, 0, 0, true},
    };
    for (const auto& c : cases) {
        platform::LogCapture log;
        auto info = RCCrashHostInfo::initWithRelease(c.release);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->darwinVersion().major, c.major) << c.release;
        EXPECT_EQ(info->darwinVersion().minor, c.minor) << c.release;
        EXPECT_EQ(info->darwinVersion().revision, c.revision) << c.release;
        EXPECT_EQ(log.contains(std::string("Unexpected kern.osrelease string format: ") + c.release), c.logs)
            << c.release;
    }
    struct utsname u;
    uname(&u);
    auto host = RCCrashHostInfo::currentHostInfo();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->darwinVersion().major, std::stoull(u.release));
}

TEST(CrashProcess, NamedSystemValues) {
    struct utsname u;
    uname(&u);
    char* release = rccrash_sysctl_string("kern.osrelease");
    ASSERT_NE(release, nullptr);
    EXPECT_STREQ(release, u.release);
    free(release);
    char* machine = rccrash_sysctl_string("hw.machine");
    ASSERT_NE(machine, nullptr);
    EXPECT_STREQ(machine, u.machine);
    free(machine);
    errno = 0;
    EXPECT_EQ(rccrash_sysctl_string("kern.nothing"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    int32_t value = 0;
    ASSERT_TRUE(rccrash_sysctl_int("hw.logicalcpu_max", &value));
    EXPECT_EQ(value, sysconf(_SC_NPROCESSORS_CONF));
    int32_t cores = 0;
    ASSERT_TRUE(rccrash_sysctl_int("hw.physicalcpu_max", &cores));
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, value);
    ASSERT_TRUE(rccrash_sysctl_int("hw.cputype", &value));
#if defined(__x86_64__)
    EXPECT_EQ(static_cast<uint32_t>(value), 0x01000007u);
#endif
    EXPECT_FALSE(rccrash_sysctl_int("hw.nothing", &value));
}

TEST(CrashProcess, Utf8ValidLength) {
    struct {
        const char* what;
        std::string bytes;
        size_t expected;
    } cases[] = {
        {"ascii", "hello", 5},
        {"byte-order mark counted", "\xef\xbb\xbfok", 5},
        {"NUL ends the scan", std::string("ab\0cd", 5), 2},
        {"two-byte", "a\xc3\xa9z", 4},
        {"three-byte cut at the end", "ab\xe2\x82", 2},
        {"bad continuation", "a\xc3(z", 1},
        {"NUL as continuation", std::string("a\xc3\0", 3), 1},
        {"four-byte", "\xf0\x9f\x8e\xb8!", 5},
        {"stray continuation", "\x80", 0},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", 0},
        {"empty", "", 0},
        {"short mark", "\xef\xbb", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rccrash_utf8_valid_length(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.expected)
            << c.what;
}

TEST(CrashImages, ExecutableUuidIsTheBuildId) {
    const std::string buildId = readelfBuildId(std::filesystem::canonical("/proc/self/exe").string());
    ASSERT_GE(buildId.size(), 32u);
    EXPECT_EQ(rccrash_executable_uuid_string(), buildId.substr(0, 32));
    ASSERT_TRUE(rccrash_executable_uuid().has_value());
}

// Building the list of every loaded image reads each image's headers, notes, dynamic section and
// hash table in a few block reads, not one system call per field; what it reads is what the
// crash-time reader (field by field, no cache) reads from the same image.
TEST(CrashImages, ImageListReadsEachImageInAFewCalls) {
    rccrash_async_image_list_t list;
    rccrash_async_image_list_init(&list, rccrash_task_self());
    const uint64_t before = rccrash_task_self_read_calls();
    rccrash_image_list_sync(&list);
    const uint64_t calls = rccrash_task_self_read_calls() - before;

    int images = 0;
    rccrash_async_image_list_set_reading(&list, true);
    for (auto* i = rccrash_async_image_list_next(&list, nullptr); i; i = rccrash_async_image_list_next(&list, i)) {
        ++images;
        ASSERT_EQ(i->kind, RCCRASH_IMAGE_ELF);
        const rccrash_async_elf_t& read = i->elf;
        SCOPED_TRACE(read.name);
        EXPECT_EQ(read.task, rccrash_task_self());
        rccrash_async_elf_t again;
        ASSERT_EQ(rccrash_async_elf_init_async(&again, rccrash_task_self(), read.name, read.header_addr),
                  RCCRASH_ERROR_NONE);
        EXPECT_EQ(again.bias, read.bias);
        EXPECT_EQ(again.machine, read.machine);
        EXPECT_EQ(again.m64, read.m64);
        EXPECT_EQ(again.text_size, read.text_size);
        EXPECT_EQ(again.eh_frame_hdr, read.eh_frame_hdr);
        EXPECT_EQ(again.eh_frame_hdr_size, read.eh_frame_hdr_size);
        EXPECT_EQ(again.build_id_length, read.build_id_length);
        EXPECT_EQ(hex(again.build_id, again.build_id_length), hex(read.build_id, read.build_id_length));
        EXPECT_EQ(again.eh_frame, read.eh_frame);
        EXPECT_EQ(again.eh_frame_end, read.eh_frame_end);
        EXPECT_EQ(again.dynsym.symtab, read.dynsym.symtab);
        EXPECT_EQ(again.dynsym.count, read.dynsym.count);
        EXPECT_EQ(again.dynsym.strtab, read.dynsym.strtab);
        EXPECT_EQ(again.dynsym.strsize, read.dynsym.strsize);
        rccrash_async_elf_free(&again);
    }
    rccrash_async_image_list_set_reading(&list, false);
    rccrash_async_image_list_free(&list);
    ASSERT_GT(images, 3);
    EXPECT_LE(calls, 12u * static_cast<uint64_t>(images)) << images << " images";
}

// The executable's UUID is read from its own build-id note: asking for it early in a process (the
// update checks do, at launch) does not build the list of every loaded image.
TEST(CrashImages, ExecutableUuidReadsNoImageList) {
    const std::string buildId = readelfBuildId(std::filesystem::canonical("/proc/self/exe").string());
    ASSERT_GE(buildId.size(), 32u);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no image list made yet
    EXPECT_EXIT(
        {
            const uint64_t before = rccrash_task_self_read_calls();
            const std::string uuid = rccrash_executable_uuid_string();
            const uint64_t calls = rccrash_task_self_read_calls() - before;
            std::fprintf(stderr, "uuid %s, %llu reads\n", uuid.c_str(), static_cast<unsigned long long>(calls));
            std::_Exit(uuid == buildId.substr(0, 32) && calls == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
