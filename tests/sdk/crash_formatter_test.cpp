// The text crash log: whole logs of fixed reports against hand-checked files, and the rules of its
// pieces (frame lines, registers, image lines, code types, image kinds) as tables. Reports are
// written as report files and decoded by the reader, as the upload does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/foundation/log.h"
#include "sdk/core/logger.h"
#include "sdk/crash/crash_report_text_formatter.h"
#include "tests/crashcore/pb_writer.h"
#include "tests/support/test_support.h"

namespace {

using crashtest::Pb;
using sdk::RVZCrashReportTextFormatter;
using F = RVZCrashReportTextFormatter;

// Each 64-bit CPU type is the 32-bit one plus 0x1000000: 16777216 + 12 for arm64 here, 16777216 +
// 7 for x86-64 below. The plain 12 and 7 appear further down as the 32-bit ARM and x86 types.
constexpr uint64_t kArm64 = 16777228;
constexpr uint64_t kX86_64 = 16777223;

// A code type message. Field 1 stays 1 in all of them; only type and subtype vary.
Pb cpu(uint64_t type, uint64_t subtype) { return Pb().varint(1, 1).varint(2, type).varint(3, subtype); }

// Without a symbol name the whole symbol submessage is left out and start is ignored, so the
// reader sees a frame with nothing but its pc.
Pb frame(uint64_t pc, const std::string& symbol = "", uint64_t start = 0) {
    Pb f;
    f.varint(3, pc);
    if (!symbol.empty()) f.message(6, Pb().bytes(1, symbol).varint(2, start));
    return f;
}

// An empty uuid or a type of 0 leaves out that field altogether, which is how the tests get images
// without a UUID or code type. With type 0 the subtype is dropped as well.
Pb image(uint64_t base, uint64_t size, const std::string& name, const std::string& uuid, uint64_t type,
         uint64_t subtype = 0) {
    Pb i;
    i.varint(1, base).varint(2, size).bytes(3, name);
    if (!uuid.empty()) i.bytes(4, uuid);
    if (type) i.message(5, cpu(type, subtype));
    return i;
}

// The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
// A failed decode therefore comes back as null, and callers must ASSERT on the result before
// dereferencing it.
std::shared_ptr<RCCrashReport> decode(const Pb& report) {
    platform::Error error;
    auto decoded = RCCrashReport::initWithData(crashtest::withHeader(report.str()), &error);
    EXPECT_TRUE(decoded) << error.description();
    return decoded;
}

const std::string kAppPath = "/var/containers/Bundle/Application/6A1B/Dudir.app/Dudir";
// The same eight bytes twice, so the hex form is easy to recognise:
// 0123456789abcdef0123456789abcdef.
const std::string kUUID16 = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);

// An arm64 iPhone report: exception with a Xamarin stack and a backtrace, two threads, five
// registers, images with a repeated base, one of size 0, one without UUID, and names with
// combining marks and emoji.
Pb arm64Report() {
    Pb r;
    // The explicit length 16 is needed: this UUID holds zero bytes, and a string built from the
    // bare literal would end after the first three.
    r.message(9, Pb().varint(1, 0).bytes(2, std::string("\x4e\x2f\x1a\x00\x00\x00\x40\x00\x80\x00\x12\x34\x56\x78\x9a\xbc", 16)));
    r.message(1, Pb().varint(1, 1).bytes(2, "10.3.1").varint(3, 6).varint(4, 1500000000).bytes(5, "14E304"));
    r.message(8, Pb().bytes(1, "iPhone9,3").message(2, cpu(kArm64, 0)).varint(3, 2).varint(4, 2));
    r.message(2, Pb().bytes(1, "org.dudir.Dudir").bytes(2, "210").bytes(3, "2.1"));
    r.message(7, Pb().bytes(1, "Dudir").varint(2, 311).bytes(3, kAppPath).bytes(4, "launchd").varint(5, 1).varint(6, 1)
                     .varint(7, 1499999000));
    Pb t0;
    t0.varint(1, 0).varint(3, 1);
    // The symbol is given but should not be used for the app's own image. The offset counts from
    // the image base: 0x100004f2c - 0x100000000 = 20268, not 3884 from the symbol's start.
    t0.message(2, frame(0x100004f2c, "_main", 0x100004000));                      // own executable: base + offset
    t0.message(2, frame(0x1a2b3c4d8, "_abort", 0x1a2b3c44c));                    // system: abort + 140
    t0.message(2, frame(0x101000010));                                           // framework of the bundle
    t0.message(2, frame(0x1c0000020, "_e\xcc\x81\xcc\x82_sym", 0x1c0000000));    // combining-mark name, cut
    t0.message(2, frame(0x1d0000008));                                           // emoji name, cut
    t0.message(2, frame(0x42));                                                  // no image
    // Each value ends in the character code of the name's second character: x0 gets 0xdead0030 and
    // x3 gets 0xdead0033. r12 gets the same value as x1, since both have '1' there.
    for (const char* name : {"x0", "x1", "x2", "x3", "r12"})
        t0.message(4, Pb().bytes(1, name).varint(2, 0xdead0000 + name[1]));
    r.message(3, t0);
    Pb t1;
    t1.varint(1, 1).varint(3, 0).message(2, frame(0x1a2b3c500, "_nanosleep", 0x1a2b3c4f0));
    r.message(3, t1);
    // The images are written out of address order: this one, at 0x1a2b00000, comes before the
    // executable at 0x100000000.
    r.message(4, image(0x1a2b00000, 0x100000, "/usr/lib/system/libsystem_c.dylib", kUUID16, kArm64));
    r.message(4, image(0x100000000, 0x8000, kAppPath, kUUID16, kArm64));
    r.message(4, image(0x101000000, 0x4000, "/var/containers/Bundle/Application/6A1B/Dudir.app/Frameworks/Kit.framework/Kit",
                       "", kArm64, 13));
    // Has the same base and size as the app's executable above. The UUID list test still expects
    // the executable as its "app" entry, so this image must not displace it.
    r.message(4, image(0x100000000, 0x8000, "/usr/lib/duplicate_base.dylib", kUUID16, kArm64));
    // Three combining marks: the sequences count as one character each, the extra units pad.
    r.message(4, image(0x1e0000000, 0, "/usr/lib/empty.dylib", kUUID16, kArm64));
    r.message(4, image(0x1c0000000, 0x100, "/usr/lib/libnai\xcc\x88ve_re\xcc\x81sume\xcc\x81_cafe\xcc\x81_23456789.dylib", kUUID16, kArm64));
    // Emoji (surrogate pairs) around the cut.
    r.message(4, image(0x1d0000000, 0x1000,
                       "/usr/lib/libtuner_\xf0\x9f\x8e\xb8\xf0\x9f\x8e\xb5_guitar_and_notes_\xf0\x9f\x8e\xbb.dylib", kUUID16,
                       kArm64));
    // The Xamarin stack has no field of its own. It sits inside the reason text after a marker
    // line, so the formatter has to find it there. The two frames in field 3 are the exception's
    // own backtrace, separate from the frames of the threads.
    r.message(5, Pb().bytes(1, "System.NullReferenceException")
                     .bytes(2, "Object reference not set  \nXamarin Exception Stack:\n  at A () <---\n\n---> at B ()\n")
                     .message(3, frame(0x100004f00))
                     .message(3, frame(0x1a2b3c460, "_objc_exception_throw", 0x1a2b3c44c)));
    r.message(6, Pb().bytes(1, "SIGABRT").bytes(2, "#0").varint(3, 0x1a2b3c4d8));
    return r;
}

// A Linux x86-64 report: the executable in Dudir.app, a thread of 512 frames, 17 registers, a
// thread without frames and one that could not be stopped (marked so, with no frames).
Pb linuxReport() {
    Pb r;
    r.message(9, Pb().varint(1, 0).bytes(2, kUUID16));
    r.message(1, Pb().varint(1, 3).bytes(2, "6.1.0-18-amd64").varint(3, 6).varint(4, 1765540000).bytes(5, "#1 SMP"));
    r.message(8, Pb().bytes(1, "x86_64").message(2, cpu(kX86_64, 3)).varint(3, 4).varint(4, 8));
    r.message(2, Pb().bytes(1, "org.dudir.Dudir").bytes(2, "1.0.0"));
    r.message(7, Pb().bytes(1, "Dudir").varint(2, 4242).bytes(3, "/opt/dudir/Dudir.app/Dudir").bytes(4, "bash")
                     .varint(5, 17).varint(6, 1).varint(7, 1765539000));
    Pb t0;
    t0.varint(1, 0).varint(3, 1);
    // Odd frames fall in the executable and even ones in glib, so the two image kinds alternate.
    // Frame 1 is at 0x555500001010 and frame 2 at 0x7f0000001008. The last ones, 0x555500002ff0
    // and 0x7f00000017f8, are still inside their images, so every frame resolves.
    for (int f = 0; f < 512; ++f)
        t0.message(2, f % 2 ? frame(0x555500001000ull + 16 * f, "tuner_step", 0x555500001000ull)
                            : frame(0x7f0000001000ull + 4 * f, "g_main_context_dispatch", 0x7f0000000ff0ull));
    const char* regs[] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",
                          "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
    // Values run from 0 for rax to 0x10000 for rip, so a zero register is covered too.
    for (int i = 0; i < 17; ++i) t0.message(4, Pb().bytes(1, regs[i]).varint(2, 0x1000ull * i));
    r.message(3, t0);
    r.message(3, Pb().varint(1, 1).varint(3, 0));
    // Field 5, present with the value 0, is what sets this thread apart from the one above, which
    // also has no frames.
    r.message(3, Pb().varint(1, 2).varint(3, 0).varint(5, 0));
    r.message(4, image(0x555500000000ull, 0x20000, "/opt/dudir/Dudir.app/Dudir", kUUID16, kX86_64, 3));
    r.message(4, image(0x7f0000000000ull, 0x200000, "/usr/lib/x86_64-linux-gnu/libglib-2.0.so.0", "", kX86_64, 3));
    r.message(6, Pb().bytes(1, "SIGSEGV").bytes(2, "SEGV_MAPERR").varint(3, 0x10));
    return r;
}

// No process, machine or exception information, no crashed thread, 32-bit ARM.
Pb bareReport() {
    Pb r;
    r.message(1, Pb().varint(1, 7).bytes(2, "9.0").varint(3, 5).varint(4, 0));
    r.message(2, Pb().bytes(1, "org.dudir.Dudir").bytes(2, "3"));
    // The only thread is number 4 and is not marked as crashed. Its pc 0x4010 lies 16 bytes into
    // the image at 0x4000.
    r.message(3, Pb().varint(1, 4).varint(3, 0).message(2, frame(0x4010)).message(4, Pb().bytes(1, "r0").varint(2, 1)));
    // With no process information there is no executable path to compare with, so even this path
    // inside Dudir.app cannot be recognised as the app's own image.
    r.message(4, image(0x4000, 0x1000, "/private/var/Dudir.app/Dudir", kUUID16, 12, 9));
    // An image with base 0, size 0 and an empty name; the helper also leaves out its UUID and code
    // type.
    r.message(4, image(0, 0, "", "", 0));
    r.message(6, Pb().bytes(1, "SIGBUS").bytes(2, "BUS_ADRALN").varint(3, 0));
    return r;
}

std::string fixture(const std::string& name) {
    return testsupport::readFile(testsupport::sourceDir() / "tests/sdk/fixtures" / name);
}

// Holds the builder as a function pointer, so each report is built inside the loop, under the
// trace that names its file.
struct Golden {
    const char* file;
    Pb (*make)();
};

TEST(CrashLogText, WholeLogsMatchTheirCheckedFiles) {
    for (const Golden& g : {Golden{"crash_log_arm64.txt", arm64Report}, Golden{"crash_log_linux.txt", linuxReport},
                            Golden{"crash_log_bare.txt", bareReport}}) {
        SCOPED_TRACE(g.file);
        auto report = decode(g.make());
        ASSERT_TRUE(report);
        std::string text = F::stringValueForCrashReport(*report, std::string("4b3a2c1d-install"));
        // With this variable set, each log is also written to that directory, before the
        // comparison, so the text is there even when the check fails. The directory must exist
        // already: ofstream does not create it, and nothing reports a failed write.
        if (const char* dir = std::getenv("DUDIR_WRITE_CRASH_LOGS")) {
            std::ofstream(std::string(dir) + "/" + g.file) << text;
        }
        EXPECT_EQ(text, fixture(g.file));
    }
}

// The expected fields follow from two counts. Whether a name is cut depends on UTF-16 units: 33
// fit and 34 do not, so the last case is cut at 35 units although it has only 33 characters. A cut
// name keeps at most 32 units, never splits a character, and gets three dots. Plain names are then
// padded to 36 columns: 33 + 3 blanks, or 32 + 3 dots + 1 blank.
TEST(CrashLogText, FrameNamesAreCutByCharactersAndPaddedInUtf16Units) {
    struct Case {
        std::string name;
        std::string field;  // what stands between the index and the address
    } cases[] = {
        {std::string(33, 'a'), std::string(33, 'a') + "   "},
        {std::string(34, 'b'), std::string(32, 'b') + "... "},
        // A surrogate pair at units 32-33 is not split: the cut falls before it.
        // The pair's extra unit still counts, so one more blank follows.
        {std::string(32, 'c') + "\xf0\x9f\x8e\xb8" + "dd", std::string(32, 'c') + "...  "},
        // Before the cut it counts as one character and gets one extra blank.
        {std::string(31, 'c') + "\xf0\x9f\x8e\xb8", std::string(31, 'c') + "\xf0\x9f\x8e\xb8" + std::string(4, ' ')},
        // A base letter with two combining marks is one sequence of three units: 31 characters
        // take 36 columns; a longer name is cut after 32 units.
        {"e\xcc\x81\xcc\x82" + std::string(30, 'f'), "e\xcc\x81\xcc\x82" + std::string(30, 'f') + std::string(5, ' ')},
        {"e\xcc\x81\xcc\x82" + std::string(32, 'f'), "e\xcc\x81\xcc\x82" + std::string(29, 'f') + "...   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pb r;
        r.message(1, Pb().varint(1, 1).bytes(2, "1").varint(3, 1).varint(4, 0));
        r.message(2, Pb().bytes(1, "x").bytes(2, "1"));
        r.message(3, Pb().varint(1, 0).varint(3, 0));
        // The name is only the last part of the path, and the expected field shows no trace of the
        // directory.
        r.message(4, image(0x1000, 0x1000, "/usr/lib/" + c.name, "", kArm64));
        r.message(6, Pb().bytes(1, "S").bytes(2, "0").varint(3, 0));
        auto report = decode(r);
        ASSERT_TRUE(report);
        // The last argument asks for 16-digit addresses. The frame has no symbol, so the text ends
        // in base and offset: 0x1010 - 0x1000 = 16.
        std::string line = F::rvz_formatStackFrame(RCCrashReportStackFrameInfo(0x1010, std::nullopt), 7, *report, true);
        EXPECT_EQ(line, "7   " + c.field + " 0x0000000000001010 0x1000 + 16\n");
    }
}

// The pc 0x1028 gives a different offset by each route: 24 from the symbol's start at 0x1010, 40
// from the image base at 0x1000. The number in the expected text thus shows which was used.
// Systems 0 and 1 drop one leading underscore unless nothing would remain. System 3 keeps it and
// logs that the rule is unknown, but only for a name that has an underscore.
TEST(CrashLogText, SymbolTextFollowsTheImageKindAndTheSystem) {
    struct Case {
        int os;
        std::string imagePath;
        std::string symbol;
        std::string expected;
        bool logsPrefixRule;
    } cases[] = {
        {1, "/usr/lib/libsystem_malloc.dylib", "_malloc", "malloc + 24", false},
        {0, "/usr/lib/libsystem_malloc.dylib", "_", "_ + 24", false},
        {3, "/usr/lib/libc.so.6", "_malloc", "_malloc + 24", true},
        {3, "/usr/lib/libc.so.6", "malloc", "malloc + 24", false},
        {1, "/opt/Dudir.app/Dudir", "_main", "0x1000 + 40", false},
        {1, "/opt/Dudir.app/Frameworks/Kit", "_kit", "0x1000 + 40", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imagePath + " " + c.symbol);
        // Set before the frame is formatted, because the pass also checks a log message. Each pass
        // ends by putting the level to Warning.
        sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelInfo);
        platform::LogCapture capture;
        Pb r;
        r.message(1, Pb().varint(1, c.os).bytes(2, "1").varint(3, 1).varint(4, 0));
        r.message(2, Pb().bytes(1, "x").bytes(2, "1"));
        r.message(3, Pb().varint(1, 0).varint(3, 0));
        // The process path decides the last two rows: it makes one image the executable and the
        // other part of its bundle. Without it both would count as other images and show their
        // symbols.
        r.message(7, Pb().varint(2, 1).bytes(3, "/opt/Dudir.app/Dudir").varint(5, 1).varint(6, 1));
        r.message(4, image(0x1000, 0x1000, c.imagePath, "", kArm64));
        r.message(6, Pb().bytes(1, "S").bytes(2, "0").varint(3, 0));
        auto report = decode(r);
        ASSERT_TRUE(report);
        RCCrashReportStackFrameInfo f(0x1028, RCCrashReportSymbolInfo(c.symbol, 0x1010, 0));
        std::string line = F::rvz_formatStackFrame(f, 0, *report, true);
        // Skips the 20 characters of the address column: a blank, "0x", 16 digits and a blank.
        // What remains is the symbol text alone.
        EXPECT_EQ(line.substr(line.find(" 0x0000000000001028 ") + 20), c.expected + "\n");
        EXPECT_EQ(capture.contains("Symbol prefix rules are unknown for this OS!"), c.logsPrefixRule);
        sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelWarning);
    }
}

// An image type that is not known is passed over, so {99, 12} gives ARM from the second image. The
// report's architecture counts only when no image has a known type: value 6 gives "Unknown (6)" on
// its own but is ignored beside an arm64 image.
TEST(CrashLogText, CodeTypeComesFromTheFirstKnownImageElseTheArchitecture) {
    struct Case {
        std::vector<uint64_t> imageTypes;  // 0: no code type
        int architecture;
        std::string codeType;
        int addressDigits;
    } cases[] = {
        {{kArm64}, 6, "ARM-64", 16}, {{kX86_64}, 6, "X86-64", 16}, {{99, 12}, 6, "ARM", 8},
        {{7}, 6, "X86", 8},          {{18}, 6, "PPC", 8},          {{0}, 0, "X86", 8},
        {{0}, 1, "X86-64", 16},      {{0}, 2, "ARM", 8},           {{0}, 5, "ARM", 8},
        {{0}, 3, "PPC", 8},          {{0}, 4, "Unknown (4)", 16},  {{0}, 6, "Unknown (6)", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codeType);
        Pb r;
        r.message(1, Pb().varint(1, 1).bytes(2, "1").varint(3, c.architecture).varint(4, 0));
        r.message(2, Pb().bytes(1, "x").bytes(2, "1"));
        r.message(3, Pb().varint(1, 0).varint(3, 0));
        uint64_t base = 0x1000;
        for (uint64_t type : c.imageTypes) {
            r.message(4, image(base, 0x1000, "/usr/lib/l", "", type));
            // Moves each further image to its own range, so that two images never share a base.
            base += 0x1000;
        }
        r.message(6, Pb().bytes(1, "S").bytes(2, "0").varint(3, 0));
        auto report = decode(r);
        ASSERT_TRUE(report);
        std::string text = F::stringValueForCrashReport(*report, std::nullopt);
        EXPECT_NE(text.find("Code Type:       " + c.codeType + "\n"), std::string::npos) << text;
        // The address width is passed in from the table, so this checks the padding for a given
        // width and not how a whole log chooses it. The pc 0x42 lies below every image, the first
        // of which starts at 0x1000.
        std::string frameLine = F::rvz_formatStackFrame(RCCrashReportStackFrameInfo(0x42, std::nullopt), 0, *report,
                                                        c.addressDigits == 16);
        EXPECT_NE(frameLine.find(" 0x" + std::string(c.addressDigits - 2, '0') + "42 "), std::string::npos);
        EXPECT_NE(text.find("CrashReporter Key:   ???\n"), std::string::npos);
    }
}

TEST(CrashLogText, ArchitectureNamesAndImageKinds) {
    struct Arch {
        uint64_t type, subtype;
        const char* name;
    } arches[] = {{7, 3, "i386"},          {12, 6, "armv6"},          {12, 9, "armv7"},
                  {12, 11, "armv7s"},      {12, 1, "arm-unknown"},    {18, 0, "powerpc"},
                  {kX86_64, 3, "x86_64"},  {kArm64, 0, "arm64"},      {kArm64, 13, "arm64"},
                  {kArm64, 2, "arm64-unknown"}, {0x1000012, 0, "???"}};
    for (const Arch& a : arches) EXPECT_EQ(F::rvz_archNameFromCPUType(a.type, a.subtype), a.name) << a.type;

    const std::string exe = "/opt/Dudir.app/Dudir";
    struct Kind {
        std::optional<std::string> image, process;
        sdk::RVZCrashImageKind kind;
    } kinds[] = {
        {exe, exe, sdk::RVZCrashImageKindProcess},
        {"/OPT/dudir.APP/DUDIR", exe, sdk::RVZCrashImageKindProcess},
        {"/opt/./Dudir.app//Dudir", exe, sdk::RVZCrashImageKindProcess},
        {"/opt/Dudir.app/Frameworks/Kit.framework/Kit", exe, sdk::RVZCrashImageKindBundle},
        {"/opt/Dudir.app/Frameworks/libswiftCore.dylib", exe, sdk::RVZCrashImageKindOther},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", exe, sdk::RVZCrashImageKindOther},
        {"/opt/Other.app/x/../Dudir", exe, sdk::RVZCrashImageKindBundle},
        {std::nullopt, exe, sdk::RVZCrashImageKindOther},
        {exe, std::nullopt, sdk::RVZCrashImageKindOther},
    };
    for (const Kind& k : kinds)
        EXPECT_EQ(F::rvz_imageTypeForImagePath(k.image, k.process), k.kind) << k.image.value_or("nil");
}

// Of the report's seven images only the executable and the Kit framework lie in the app bundle;
// the system libraries must not be listed.
TEST(CrashLogText, AppUUIDsListTheBundlesImagesInAddressOrder) {
    auto report = decode(arm64Report());
    ASSERT_TRUE(report);
    auto uuids = F::arrayOfAppUUIDsForCrashReport(*report);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(uuids.size(), 2u);
    EXPECT_EQ(uuids[0].uuid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(uuids[0].arch, "arm64");
    EXPECT_EQ(uuids[0].type, "app");
    EXPECT_EQ(uuids[1].uuid, "???");
    EXPECT_EQ(uuids[1].type, "framework");
}

// Only the component right after a leading /Users/ is replaced. Paths without /Users/ come back
// unchanged, while one that has it further in gives an empty string, as does empty input.
TEST(CrashLogText, PathAnonymiser) {
    EXPECT_EQ(F::anonymizedPathFromPath("/Users/alice/Library/x"), "/Users/USER/Library/x");
    EXPECT_EQ(F::anonymizedPathFromPath("/var/mobile/x"), "/var/mobile/x");
    EXPECT_EQ(F::anonymizedPathFromPath("/private/Users/x"), "");
    EXPECT_EQ(F::anonymizedPathFromPath(""), "");
}

}  // namespace
