// The report reader: header checks, the protocol-buffer body against our .proto, every conversion
// step's error, and round trips through protoc (an independent decoder and encoder).
#include "crashcore/crash_report.h"

#include <gtest/gtest.h>

#include <set>

#include "crashcore/rccrash.pb-c.h"
#include "platform/foundation/localization.h"
#include "tests/crashcore/pb_writer.h"
#include "tests/support/test_support.h"

using crashtest::Pb;
using crashtest::withHeader;

namespace {

// Expected whenever the header passes but protobuf-c cannot unpack the body, whether the bytes are
// malformed or a required field is absent. The tests compare whole strings, so the spelling here
// has to match the reader's text exactly.
const char kUnknown[] = "An unknown error occured decoding the crash report";

// A complete report in which any field named in `drop` is left out.
struct EnumNumbers {
    // The fields are 64 bits wide, although the reader returns them as int, so that a test can
    // store varints that no int32 holds as a positive number, such as the ten-byte form of -1.
    uint64_t operatingSystem = 3;
    uint64_t architecture = 6;
    uint64_t typeEncoding = 1;
};

// Encodes a body without the file header; callers add that with withHeader. Names in `drop` are
// either a section ("signal") or a field within one ("signal.code"), and dropping a section takes
// its fields along. A name that matches no keep() call is ignored and yields the complete report.
// `machCodes` is the number of Mach exception codes: a negative value leaves the whole Mach
// exception out, while 0 writes one without codes.
std::string buildBody(const std::set<std::string>& drop, int machCodes = 2, EnumNumbers numbers = {}) {
    auto keep = [&](const char* name) { return drop.count(name) == 0; };
    Pb report;
    if (keep("report_info")) {
        Pb info;
        if (keep("report_info.user_requested")) info.varint(1, 1);
        // The UUID has no drop name: as long as report_info is kept, sixteen bytes are written.
        // Tests that need another UUID drop the whole section and supply their own.
        info.bytes(2, std::string(16, '\x11'));
        report.message(9, info);
    }
    if (keep("system_info")) {
        Pb s;
        s.varint(1, numbers.operatingSystem);
        if (keep("system_info.os_version")) s.bytes(2, "6.1.0");
        if (keep("system_info.architecture")) s.varint(3, numbers.architecture);
        // The zero is stored explicitly because the field is required: leaving it out makes the
        // body fail to unpack, while a stored 0 decodes and reads as no date.
        if (keep("system_info.timestamp")) s.varint(4, 0);
        report.message(1, s);
    }
    if (keep("machine_info")) {
        Pb processor;
        processor.varint(1, numbers.typeEncoding);
        if (keep("processor.type")) processor.varint(2, 0x01000007);
        if (keep("processor.subtype")) processor.varint(3, 3);
        Pb m;
        if (keep("machine_info.processor")) m.message(2, processor);
        if (keep("machine_info.processor_count")) m.varint(3, 4);
        if (keep("machine_info.logical_processor_count")) m.varint(4, 8);
        report.message(8, m);
    }
    if (keep("application_info")) {
        Pb a;
        if (keep("application_info.identifier")) a.bytes(1, "org.dudir.Dudir");
        if (keep("application_info.version")) a.bytes(2, "1.0");
        report.message(2, a);
    }
    if (keep("process_info")) {
        Pb p;
        if (keep("process_info.process_id")) p.varint(2, 10);
        if (keep("process_info.parent_process_id")) p.varint(5, 1);
        if (keep("process_info.native")) p.varint(6, 1);
        report.message(7, p);
    }
    if (keep("threads")) {
        // One thread with one register and one frame, built from the inside out. The symbol is
        // attached to the frame even if one of its fields is dropped, so dropping "symbol.name"
        // gives an incomplete symbol, which is refused, and not a frame without a symbol, which
        // would be accepted.
        Pb symbol;
        if (keep("symbol.name")) symbol.bytes(1, "main");
        if (keep("symbol.start_address")) symbol.varint(2, 0x1000);
        Pb frame;
        if (keep("frame.pc")) frame.varint(3, 0x1010);
        frame.message(6, symbol);
        Pb reg;
        if (keep("register.name")) reg.bytes(1, "rip");
        if (keep("register.value")) reg.varint(2, 0x1010);
        Pb t;
        if (keep("thread.thread_number")) t.varint(1, 0);
        if (keep("thread.crashed")) t.varint(3, 1);
        t.message(4, reg).message(2, frame);
        report.message(3, t);
    }
    if (keep("binary_images")) {
        Pb i;
        // Size is written ahead of the base address, and registers ahead of frames above. Protocol
        // buffers allow fields in any order, so the reader must go by field number and not by
        // position.
        if (keep("image.size")) i.varint(2, 0x2000);
        if (keep("image.base_address")) i.varint(1, 0x1000);
        if (keep("image.name")) i.bytes(3, "/opt/Dudir.app/Dudir");
        report.message(4, i);
    }
    if (keep("exception")) {
        Pb e;
        if (keep("exception.name")) e.bytes(1, "std::runtime_error");
        if (keep("exception.reason")) e.bytes(2, "boom");
        report.message(5, e);
    }
    if (keep("signal")) {
        Pb s;
        if (keep("signal.name")) s.bytes(1, "SIGSEGV");
        if (keep("signal.code")) s.bytes(2, "SEGV_MAPERR");
        if (keep("signal.address")) s.varint(3, 0);
        // The codes are 0, 1, 2 and so on, each equal to its own index, so a test can check both
        // order and count by looking at the last one: with 255 codes, entry 254 must be 254.
        if (machCodes >= 0) {
            Pb mach;
            if (keep("mach_exception.type")) mach.varint(1, 1);
            for (int c = 0; c < machCodes; ++c) mach.varint(2, c);
            s.message(4, mach);
        }
        report.message(6, s);
    }
    return report.str();
}

// Returns null on failure, with the reason in `error`. On success the tests look only at the
// report, so one Error object may be passed to several calls in a row.
std::shared_ptr<RCCrashReport> decode(const std::string& bytes, platform::Error* error) {
    return RCCrashReport::initWithData(bytes, error);
}

// protoc accepts an input file only if it lies under one of its import paths, so commands using
// this path also pass the crashcore directory with -I.
std::string protoFile() {
    return (testsupport::sourceDir() / "crashcore" / "rccrash.proto").string();
}

}  // namespace

// The header is the seven letters of the magic and one version byte. Eight bytes with nothing
// after them still count as truncated, and that check comes before the version check: "rccrash"
// plus a NUL is reported as truncated, not as version 0. Failures past the header all carry the
// one general text.
TEST(CrashReportReader, RefusesBadHeadersWithTheirOwnText) {
    // The explicit length 8 keeps the NUL that a plain C string would lose. The body "\xff" is a
    // varint whose continuation bit promises a byte that never comes. The cut at 40 bytes falls
    // just inside machine_info (22 bytes of report_info and 15 of system_info precede it), so that
    // section's stated length runs past the end of the data.
    struct Case {
        const char* what;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"empty", "", "Could not decode truncated crash log"},
        {"header only", withHeader(""), "Could not decode truncated crash log"},
        {"magic and NUL", std::string("rccrash\0", 8), "Could not decode truncated crash log"},
        {"wrong magic", std::string("rcCrash\x01") + buildBody({}),
         "Could not decode invalid crash log header"},
        {"version 2", withHeader(buildBody({}), 2), "Could not decode unsupported crash report version: 2"},
        {"version 0", withHeader(buildBody({}), 0), "Could not decode unsupported crash report version: 0"},
        {"one bad body byte", withHeader("\xff"), kUnknown},
        {"body cut short", withHeader(buildBody({}).substr(0, 40)), kUnknown},
    };
    for (const auto& c : cases) {
        platform::Error error;
        EXPECT_EQ(decode(c.bytes, &error), nullptr) << c.what;
        EXPECT_EQ(error.domain, "RCCrashReporterErrorDomain") << c.what;
        EXPECT_EQ(error.code, RCCrashErrorInvalidReport) << c.what;
        EXPECT_EQ(error.text, c.text) << c.what;
    }
}

// Unpacking stops at a missing required field, before any conversion step runs, so these cases
// share the general text instead of naming the field. The specific messages are reached in
// MissingRecordsNameWhatIsMissing, which bypasses unpacking.
TEST(CrashReportReader, EveryRequiredFieldIsNeededAndOptionalSectionsAreNot) {
    const char* required[] = {
        "system_info",
        "system_info.os_version",
        "system_info.timestamp",
        "application_info",
        "application_info.identifier",
        "application_info.version",
        "signal",
        "signal.name",
        "signal.code",
        "signal.address",
        "mach_exception.type",
        "thread.thread_number",
        "thread.crashed",
        "frame.pc",
        "symbol.name",
        "symbol.start_address",
        "register.name",
        "register.value",
        "image.size",
        "image.base_address",
        "image.name",
        "exception.name",
        "exception.reason",
        "report_info.user_requested",
        "machine_info.processor",
        "machine_info.processor_count",
        "machine_info.logical_processor_count",
        "processor.type",
        "processor.subtype",
        "process_info.process_id",
        "process_info.parent_process_id",
        "process_info.native",
    };
    platform::Error error;
    // The complete body has to decode first; otherwise the refusals in the loop could come from
    // some other defect and not from the dropped field. A misspelt name in the list shows up too,
    // because its report would then decode.
    ASSERT_NE(decode(withHeader(buildBody({})), &error), nullptr) << error.text;
    for (const char* field : required) {
        platform::Error e;
        EXPECT_EQ(decode(withHeader(buildBody({field})), &e), nullptr) << field;
        EXPECT_EQ(e.text, kUnknown) << field;
    }

    // The one required field with a default: protobuf-c fills the default in, as the writer would
    // have written it anyway.
    auto withoutArchitecture = decode(withHeader(buildBody({"system_info.architecture"})), &error);
    ASSERT_NE(withoutArchitecture, nullptr) << error.text;
    EXPECT_EQ(withoutArchitecture->systemInfo().architecture(), RCCRASH__ARCHITECTURE__ARCHITECTURE_UNKNOWN);

    // The -1 removes the Mach exception, which sits inside the required signal section and so
    // cannot be dropped as a section of its own. The UUID is gone here because report_info, its
    // container, is gone.
    auto report = decode(
        withHeader(buildBody({"exception", "process_info", "machine_info", "report_info"}, -1)), &error);
    ASSERT_NE(report, nullptr) << error.text;
    EXPECT_FALSE(report->hasMachineInfo());
    EXPECT_FALSE(report->hasProcessInfo());
    EXPECT_FALSE(report->hasExceptionInfo());
    EXPECT_FALSE(report->uuidRef().has_value());
    EXPECT_FALSE(report->machExceptionInfo().has_value());
}

// Threads and images are repeated fields, which a protocol buffer may leave empty, so unpacking
// succeeds. The refusal comes from the conversion that follows, and hence with its own text.
TEST(CrashReportReader, ReportsWithoutThreadsOrImagesAreRefused) {
    platform::Error error;
    EXPECT_EQ(decode(withHeader(buildBody({"threads"})), &error), nullptr);
    EXPECT_EQ(error.text, "Crash report is missing thread state information");
    EXPECT_EQ(decode(withHeader(buildBody({"binary_images"})), &error), nullptr);
    EXPECT_EQ(error.text, "Crash report is missing binary image information");
}

TEST(CrashReportReader, ReportUuidMustHaveSixteenBytes) {
    platform::Error error;
    // Two encoded messages joined end to end parse as one merged message, which lets a test put a
    // hand-made section beside the standard ones. The standard report_info must be dropped: coming
    // later in the bytes, its sixteen-byte UUID would replace the fifteen-byte one and the report
    // would be accepted.
    std::string body =
        Pb().message(9, Pb().varint(1, 0).bytes(2, std::string(15, 'u'))).str() + buildBody({"report_info"});
    EXPECT_EQ(decode(withHeader(body), &error), nullptr);
    EXPECT_EQ(error.text, "Report UUID value is not a standard 16 bytes");

    body = Pb().message(9, Pb().varint(1, 0).bytes(2, "0123456789abcdef")).str() + buildBody({"report_info"});
    auto report = decode(withHeader(body), &error);
    ASSERT_NE(report, nullptr);
    ASSERT_TRUE(report->uuidRef().has_value());
    EXPECT_EQ(std::string(report->uuidRef()->begin(), report->uuidRef()->end()), "0123456789abcdef");

    // A report info without a UUID decodes and has none.
    body = Pb().message(9, Pb().varint(1, 1)).str() + buildBody({"report_info"});
    report = decode(withHeader(body), &error);
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(report->uuidRef().has_value());
}

// 255 is the largest accepted count. One code more refuses the report as a whole; the list is not
// cut down to fit.
TEST(CrashReportReader, MachExceptionKeepsAtMost255Codes) {
    platform::Error error;
    auto report = decode(withHeader(buildBody({}, 255)), &error);
    ASSERT_NE(report, nullptr) << error.text;
    ASSERT_TRUE(report->machExceptionInfo().has_value());
    EXPECT_EQ(report->machExceptionInfo()->type(), 1u);
    ASSERT_EQ(report->machExceptionInfo()->codes().size(), 255u);
    EXPECT_EQ(report->machExceptionInfo()->codes()[254], 254u);

    EXPECT_EQ(decode(withHeader(buildBody({}, 256)), &error), nullptr);
    EXPECT_EQ(error.text, "Crash report includes too many Mach Exception codes");
}

TEST(CrashReportReader, ImageUuidTextAndImageForAddressBounds) {
    // The ranges overlap on purpose: a is 0x1000 to 0x10ff, b is 0x1100 to 0x11ff, and c spans
    // 0x1000 to 0x17ff. The last image starts four bytes below the highest address, so its base
    // plus size wraps round to 0xfb.
    std::string body =
        buildBody({"binary_images"}) +
        Pb().message(4, Pb().varint(1, 0x1000).varint(2, 0x100).bytes(3, "a").bytes(4, "\x0a\xbc")).str() +
        Pb().message(4, Pb().varint(1, 0x1100).varint(2, 0x100).bytes(3, "b").bytes(4, "")).str() +
        Pb().message(4, Pb().varint(1, 0x1000).varint(2, 0x800).bytes(3, "c")).str() +
        Pb().message(4, Pb().varint(1, UINT64_MAX - 4).varint(2, 0x100).bytes(3, "top")).str();
    platform::Error error;
    auto report = decode(withHeader(body), &error);
    ASSERT_NE(report, nullptr) << error.text;
    ASSERT_EQ(report->images().size(), 4u);
    EXPECT_TRUE(report->images()[0].hasImageUUID());
    // Lower-case hex with the leading zero kept and no dashes. Two bytes are enough here: an
    // image's UUID may have other lengths, unlike the report's own, which must have sixteen.
    EXPECT_EQ(*report->images()[0].imageUUID(), "0abc");
    EXPECT_FALSE(report->images()[1].hasImageUUID());  // a zero-length UUID is no UUID
    EXPECT_FALSE(report->images()[0].codeType().has_value());

    // Where ranges overlap, the image listed first wins: 0x1100 lies in both b and c and gives b,
    // while 0x1200 is left to c. The end is exclusive, so 0x1800 finds nothing. For UINT64_MAX a
    // test of address < base + size would compare with the wrapped 0xfb and miss; the offset from
    // the base, 4, is below the size 0x100.
    struct {
        uint64_t address;
        const char* image;
    } lookups[] = {{0xfff, nullptr}, {0x1000, "a"}, {0x10ff, "a"},     {0x1100, "b"},
                   {0x1200, "c"},    {0x17ff, "c"}, {0x1800, nullptr}, {UINT64_MAX, "top"}};
    for (const auto& l : lookups) {
        const auto* image = report->imageForAddress(l.address);
        if (!l.image) {
            EXPECT_EQ(image, nullptr) << std::hex << l.address;
        } else {
            ASSERT_NE(image, nullptr) << std::hex << l.address;
            EXPECT_EQ(image->imageName(), l.image) << std::hex << l.address;
        }
    }
}

TEST(CrashReportReader, MissingRecordsNameWhatIsMissing) {
    // The conversion steps on an unpacked message with a record taken out: what a decoder that
    // does not enforce required fields would hand over.
    Rccrash__CrashReport__SystemInfo system = RCCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
    // The generated structs hold plain char pointers, hence the casts. The records live on this
    // stack and the strings are literals, so the conversion must neither write to them nor free
    // them, and the same message can be passed in again for each case.
    system.os_version = const_cast<char*>("6.1");
    Rccrash__CrashReport__ApplicationInfo app = RCCRASH__CRASH_REPORT__APPLICATION_INFO__INIT;
    app.identifier = const_cast<char*>("id");
    app.version = const_cast<char*>("1");
    Rccrash__CrashReport__Signal signal = RCCRASH__CRASH_REPORT__SIGNAL__INIT;
    signal.name = const_cast<char*>("SIGSEGV");
    signal.code = const_cast<char*>("SEGV_MAPERR");
    Rccrash__CrashReport__Symbol symbol = RCCRASH__CRASH_REPORT__SYMBOL__INIT;
    symbol.name = const_cast<char*>("main");
    Rccrash__CrashReport__Thread__StackFrame frame = RCCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT;
    frame.symbol = &symbol;
    // Repeated messages are arrays of pointers with a separate count. Setting frames[0] to null
    // while n_frames stays 1 therefore gives a listed frame with no record behind it.
    Rccrash__CrashReport__Thread__StackFrame* frames[] = {&frame};
    Rccrash__CrashReport__Thread__RegisterValue reg = RCCRASH__CRASH_REPORT__THREAD__REGISTER_VALUE__INIT;
    reg.name = const_cast<char*>("rip");
    Rccrash__CrashReport__Thread__RegisterValue* regs[] = {&reg};
    Rccrash__CrashReport__Thread thread = RCCRASH__CRASH_REPORT__THREAD__INIT;
    thread.n_frames = 1;
    thread.frames = frames;
    thread.n_registers = 1;
    thread.registers = regs;
    Rccrash__CrashReport__Thread* threads[] = {&thread};
    Rccrash__CrashReport__BinaryImage image = RCCRASH__CRASH_REPORT__BINARY_IMAGE__INIT;
    image.name = const_cast<char*>("img");
    Rccrash__CrashReport__BinaryImage* images[] = {&image};
    Rccrash__CrashReport__Exception exception = RCCRASH__CRASH_REPORT__EXCEPTION__INIT;
    exception.name = const_cast<char*>("e");
    exception.reason = const_cast<char*>("r");
    Rccrash__CrashReport report = RCCRASH__CRASH_REPORT__INIT;
    report.system_info = &system;
    report.application_info = &app;
    report.signal = &signal;
    report.n_threads = 1;
    report.threads = threads;
    report.n_binary_images = 1;
    report.binary_images = images;
    report.exception = &exception;

    platform::Error error;
    // The intact message must convert before the cases below mean anything.
    auto whole = RCCrashReport::initWithMessage(&report, &error);
    ASSERT_NE(whole, nullptr) << error.text;
    EXPECT_EQ(whole->threads()[0].stackFrames()[0].symbolInfo()->symbolName(), "main");
    // An absent end address reads as 0 and not as an empty optional, whereas an exception without
    // frames gives no list at all instead of an empty one.
    EXPECT_EQ(whole->threads()[0].stackFrames()[0].symbolInfo()->endAddress(), 0u);
    EXPECT_FALSE(whole->exceptionInfo()->stackFrames().has_value());

    // Both functions capture the records above by reference and change them in place, so the one
    // message serves all the cases.
    struct Case {
        const char* text;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
    } cases[] = {
        {"Crash report is missing System Information section", [&] { report.system_info = nullptr; },
         [&] { report.system_info = &system; }},
        {"Crash report is missing System Information OS version field", [&] { system.os_version = nullptr; },
         [&] { system.os_version = const_cast<char*>("6.1"); }},
        {"Crash report is missing Application Information section",
         [&] { report.application_info = nullptr; }, [&] { report.application_info = &app; }},
        {"Crash report is missing Application Information app identifier field",
         [&] { app.identifier = nullptr; }, [&] { app.identifier = const_cast<char*>("id"); }},
        {"Crash report is missing Application Information app version field", [&] { app.version = nullptr; },
         [&] { app.version = const_cast<char*>("1"); }},
        {"Crash report is missing Signal Information section", [&] { report.signal = nullptr; },
         [&] { report.signal = &signal; }},
        {"Crash report is missing signal name field", [&] { signal.name = nullptr; },
         [&] { signal.name = const_cast<char*>("SIGSEGV"); }},
        {"Crash report is missing signal code field", [&] { signal.code = nullptr; },
         [&] { signal.code = const_cast<char*>("SEGV_MAPERR"); }},
        {"Crash report is missing stack frame information", [&] { frames[0] = nullptr; },
         [&] { frames[0] = &frame; }},
        {"Crash report is missing symbol information", [&] { symbol.name = nullptr; },
         [&] { symbol.name = const_cast<char*>("main"); }},
        {"Missing register name in register value", [&] { reg.name = nullptr; },
         [&] { reg.name = const_cast<char*>("rip"); }},
        {"Missing image name in image record", [&] { image.name = nullptr; },
         [&] { image.name = const_cast<char*>("img"); }},
        {"Crash report is missing exception name field", [&] { exception.name = nullptr; },
         [&] { exception.name = const_cast<char*>("e"); }},
        {"Crash report is missing exception reason field", [&] { exception.reason = nullptr; },
         [&] { exception.reason = const_cast<char*>("r"); }},
    };
    // Mending after each case matters: a record left broken would still be missing in the next
    // round, and the conversion could then report that one instead of the one under test. The
    // decode after the loop confirms that the message is whole again.
    for (auto& c : cases) {
        c.breakIt();
        platform::Error e;
        EXPECT_EQ(RCCrashReport::initWithMessage(&report, &e), nullptr) << c.text;
        EXPECT_EQ(e.code, RCCrashErrorInvalidReport) << c.text;
        EXPECT_EQ(e.text, c.text);
        c.mendIt();
    }
    EXPECT_NE(RCCrashReport::initWithMessage(&report, &error), nullptr) << error.text;
}

TEST(CrashReportReader, DescriptionsGoThroughTheStringsTable) {
    // The lookup key is the English text, with %d still in it for the version message. The number
    // goes into the translated format afterwards, so version 7 gives "Version 7 non prise en
    // charge".
    platform::setLocalizationTableForTesting(std::map<std::string, std::string>{
        {"Could not decode invalid crash log header", "En-tête de rapport non valide"},
        {"Could not decode unsupported crash report version: %d", "Version %d non prise en charge"},
        // Never localised, even when a table has the text.
        {"Report UUID value is not a standard 16 bytes", "UUID"},
    });
    platform::Error error;
    decode(std::string("rcCrash\x01") + buildBody({}), &error);
    EXPECT_EQ(error.text, "En-tête de rapport non valide");
    decode(withHeader(buildBody({}), 7), &error);
    EXPECT_EQ(error.text, "Version 7 non prise en charge");
    decode(withHeader(""), &error);
    EXPECT_EQ(error.text, "Could not decode truncated crash log");  // not in the table: the English text
    // A one-byte UUID triggers the length error. Its text stays English although the table holds a
    // translation for it.
    decode(withHeader(Pb().message(9, Pb().varint(1, 0).bytes(2, "x")).str() + buildBody({"report_info"})),
           &error);
    EXPECT_EQ(error.text, "Report UUID value is not a standard 16 bytes");
    // The table outlives this test, so later tests in the same process would see French texts if
    // it were not reset. The checks above are EXPECTs and not ASSERTs, so a failed one still lets
    // control reach this line.
    platform::setLocalizationTableForTesting(std::nullopt);
}

TEST(CrashReportReader, ReportEncodedByProtocFromTextDecodesToTheSameModel) {
    DUDIR_NEED_PROGRAMS("protoc");
    const auto dir = testsupport::tempDir();
    const auto fixture = testsupport::sourceDir() / "tests/crashcore/fixtures/report_full.txt";
    const auto body = dir / "body.bin";
    // protoc writes only the protocol-buffer body; withHeader puts the magic and version in front
    // before decoding. Since the encoder is independent of the generated C code, a field number or
    // type that differs from the .proto would show up as a wrong or missing value below.
    ASSERT_EQ(testsupport::runCommand("protoc --encode=rccrash.CrashReport -I " +
                                      (testsupport::sourceDir() / "crashcore").string() + " " + protoFile() +
                                      " < " + fixture.string() + " > " + body.string()),
              0);
    platform::Error error;
    auto report = decode(withHeader(testsupport::readFile(body)), &error);
    ASSERT_NE(report, nullptr) << error.text;

    ASSERT_TRUE(report->uuidRef().has_value());
    EXPECT_EQ((*report->uuidRef())[0], 0x00);
    EXPECT_EQ((*report->uuidRef())[15], 0xff);
    const auto& system = report->systemInfo();
    EXPECT_EQ(system.operatingSystem(), RCCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__OS_UNKNOWN);
    EXPECT_EQ(system.operatingSystemVersion(), "6.1.0-18-amd64");
    EXPECT_EQ(system.operatingSystemBuild(), "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1");
    EXPECT_EQ(system.architecture(), RCCRASH__ARCHITECTURE__ARCHITECTURE_UNKNOWN);
    ASSERT_TRUE(system.timestamp().has_value());
    // The stored timestamp counts seconds since the Unix epoch, and the time point's own unit is
    // seconds as well, so the number comes back unchanged.
    EXPECT_EQ(system.timestamp()->time_since_epoch().count(), 1765540000);
    ASSERT_TRUE(report->hasMachineInfo());
    EXPECT_EQ(report->machineInfo()->modelName(), "x86_64");
    EXPECT_EQ(report->machineInfo()->processorInfo()->typeEncoding(), 1);
    EXPECT_EQ(report->machineInfo()->processorInfo()->type(), 0x01000007u);
    EXPECT_EQ(report->machineInfo()->processorInfo()->subtype(), 3u);
    EXPECT_EQ(report->machineInfo()->processorCount(), 4u);
    EXPECT_EQ(report->machineInfo()->logicalProcessorCount(), 8u);
    EXPECT_EQ(report->applicationInfo().applicationIdentifier(), "org.dudir.Dudir");
    EXPECT_EQ(report->applicationInfo().applicationVersion(), "1.0.0 (42)");
    EXPECT_EQ(report->applicationInfo().applicationMarketingVersion(), "1.0");
    ASSERT_TRUE(report->hasProcessInfo());
    const auto& process = *report->processInfo();
    EXPECT_EQ(process.processName(), "Dudir");
    EXPECT_EQ(process.processID(), 4242u);
    EXPECT_EQ(process.processPath(), "/opt/Dudir.app/Dudir");
    EXPECT_EQ(process.parentProcessName(), "bash");
    EXPECT_EQ(process.parentProcessID(), 17u);
    EXPECT_TRUE(process.native());
    EXPECT_EQ(process.processStartTime()->time_since_epoch().count(), 1765539000);

    ASSERT_EQ(report->threads().size(), 2u);
    const auto& t0 = report->threads()[0];
    EXPECT_EQ(t0.threadNumber(), 0);
    EXPECT_FALSE(t0.crashed());
    EXPECT_TRUE(t0.registers().empty());
    // The two frames cover both forms of symbol data: the first has a symbol without an end
    // address, which reads as 0, and the second has no symbol at all. Thread 1 below has a symbol
    // with its end address.
    ASSERT_EQ(t0.stackFrames().size(), 2u);
    EXPECT_EQ(t0.stackFrames()[0].instructionPointer(), 0x7f0000001000u);
    EXPECT_EQ(t0.stackFrames()[0].symbolInfo()->symbolName(), "poll");
    EXPECT_EQ(t0.stackFrames()[0].symbolInfo()->endAddress(), 0u);
    EXPECT_FALSE(t0.stackFrames()[1].symbolInfo().has_value());
    const auto& t1 = report->threads()[1];
    EXPECT_TRUE(t1.crashed());
    ASSERT_EQ(t1.registers().size(), 2u);
    EXPECT_EQ(t1.registers()[1].registerName(), "rsp");
    EXPECT_EQ(t1.registers()[1].registerValue(), 0x7ffd00001000u);
    EXPECT_EQ(t1.stackFrames()[0].symbolInfo()->endAddress(), 0x555500001260u);

    ASSERT_EQ(report->images().size(), 2u);
    EXPECT_EQ(report->images()[0].imageUUID(), "0abc");
    EXPECT_EQ(report->images()[0].codeType()->type(), 0x01000007u);
    EXPECT_FALSE(report->images()[1].codeType().has_value());
    EXPECT_EQ(report->imageForAddress(0x555500003000)->imageName(), "/lib/x86_64-linux-gnu/libc.so.6");

    ASSERT_TRUE(report->hasExceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "std::runtime_error");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "boom");
    ASSERT_EQ(report->exceptionInfo()->stackFrames()->size(), 3u);
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(report->signalInfo().code(), "SEGV_MAPERR");
    EXPECT_EQ(report->machExceptionInfo()->codes(), (std::vector<uint64_t>{1, 0}));
}

TEST(CrashReportReader, ReportWePackDecodesWithProtocWithoutWarnings) {
    DUDIR_NEED_PROGRAMS("protoc");
    // Packed with the generated descriptors (as the reader reads), decoded by protoc against the
    // .proto: the two must agree on every number, type and label.
    Rccrash__CrashReport__SystemInfo system = RCCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
    // For an optional number or byte field protobuf-c packs the value only if its has_ flag is
    // set; without the flag the value is silently left out. Strings need no flag, as a non-null
    // pointer is enough, and required fields are packed regardless, such as the thread number left
    // at 0 here.
    system.has_operating_system = 1;
    system.operating_system = RCCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__OS_UNKNOWN;
    system.os_version = const_cast<char*>("6.1.0");
    system.timestamp = 1700000000;
    Rccrash__CrashReport__ApplicationInfo app = RCCRASH__CRASH_REPORT__APPLICATION_INFO__INIT;
    app.identifier = const_cast<char*>("org.dudir.Dudir");
    app.version = const_cast<char*>("1.0");
    Rccrash__CrashReport__Signal signal = RCCRASH__CRASH_REPORT__SIGNAL__INIT;
    signal.name = const_cast<char*>("SIGABRT");
    signal.code = const_cast<char*>("#0");
    Rccrash__CrashReport__Thread__StackFrame frame = RCCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT;
    frame.pc = 0xdeadbeef;
    Rccrash__CrashReport__Thread__StackFrame* frames[] = {&frame};
    Rccrash__CrashReport__Thread thread = RCCRASH__CRASH_REPORT__THREAD__INIT;
    thread.crashed = 1;
    thread.n_frames = 1;
    thread.frames = frames;
    Rccrash__CrashReport__Thread* threads[] = {&thread};
    uint8_t uuid[16] = {0xab};
    Rccrash__CrashReport__BinaryImage image = RCCRASH__CRASH_REPORT__BINARY_IMAGE__INIT;
    image.base_address = 0x400000;
    image.size = 0x1000;
    image.name = const_cast<char*>("/opt/Dudir.app/Dudir");
    image.has_uuid = 1;
    image.uuid = {16, uuid};
    Rccrash__CrashReport__BinaryImage* images[] = {&image};
    Rccrash__CrashReport report = RCCRASH__CRASH_REPORT__INIT;
    report.system_info = &system;
    report.application_info = &app;
    report.signal = &signal;
    report.n_threads = 1;
    report.threads = threads;
    report.n_binary_images = 1;
    report.binary_images = images;

    // pack() gets no buffer length and writes as many bytes as the message takes, so the string
    // must first be sized with get_packed_size() for the same, unchanged message.
    std::string body(rccrash__crash_report__get_packed_size(&report), '\0');
    rccrash__crash_report__pack(&report, reinterpret_cast<uint8_t*>(body.data()));
    platform::Error error;
    auto ours = decode(withHeader(body), &error);
    ASSERT_NE(ours, nullptr) << error.text;
    EXPECT_EQ(ours->threads()[0].stackFrames()[0].instructionPointer(), 0xdeadbeefu);

    const auto dir = testsupport::tempDir();
    testsupport::writeFile(dir / "report.rccrash", withHeader(body));
    std::string out;
    // tail counts from 1, so +9 starts at the ninth byte and skips the eight-byte header, which
    // protoc would otherwise try to read as fields. The pipeline's exit status is that of protoc,
    // its last command.
    ASSERT_EQ(testsupport::runCommand("tail -c +9 " + (dir / "report.rccrash").string() +
                                          " | protoc --decode=rccrash.CrashReport -I " +
                                          (testsupport::sourceDir() / "crashcore").string() + " " +
                                          protoFile() + " 2> " + (dir / "stderr.txt").string(),
                                      &out),
              0);
    // The exit status alone is not enough, since a missing required field produces only a warning;
    // stderr has to be empty as well.
    EXPECT_EQ(testsupport::readFile(dir / "stderr.txt"), "");
    EXPECT_NE(out.find("os_version: \"6.1.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("name: \"SIGABRT\""), std::string::npos) << out;
    // protoc prints the number in decimal: 3735928559 is 0xdeadbeef.
    EXPECT_NE(out.find("pc: 3735928559"), std::string::npos) << out;

    // protoc only warns on a missing required field; the same bytes without the signal's code
    // show that a check of stderr would catch what our reader refuses.
    std::string broken = buildBody({"signal.code"});
    testsupport::writeFile(dir / "broken.bin", broken);
    // The exit status is left unchecked, as the point is what appears on stderr. No tail is needed
    // because buildBody writes no header.
    testsupport::runCommand("protoc --decode=rccrash.CrashReport -I " +
                            (testsupport::sourceDir() / "crashcore").string() + " " + protoFile() + " < " +
                            (dir / "broken.bin").string() + " > /dev/null 2> " +
                            (dir / "stderr.txt").string());
    EXPECT_NE(testsupport::readFile(dir / "stderr.txt").find("missing required fields"), std::string::npos);
    EXPECT_EQ(decode(withHeader(broken), &error), nullptr);
}

// The low 32 bits are taken as a signed number. 0xAA000040 is stored as the positive 2852126784
// and reads as -1442840512, and the 64-bit value with all bits set reads as -1. An unlisted number
// neither fails the decoding nor turns into a default.
TEST(CrashReportReader, EnumerationNumbersOutsideTheirListsAreKept) {
    // A damaged file (or a newer writer) can carry any number in an enumeration field; the reader keeps
    // the number as it was stored (a negative int32 travels as a ten-byte varint).
    struct Case {
        uint64_t stored;
        int read;
    } cases[] = {
        {99, 99}, {0xAA000040u, static_cast<int>(0xAA000040u)}, {~uint64_t{0}, -1}, {0x7fffffff, 0x7fffffff}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        platform::Error error;
        // The same number goes into the operating system, the architecture and the processor's
        // type encoding, so one report per case covers the three fields.
        auto report = decode(withHeader(buildBody({}, 2, {c.stored, c.stored, c.stored})), &error);
        ASSERT_NE(report, nullptr) << error.text;
        EXPECT_EQ(report->systemInfo().operatingSystem(), c.read);
        EXPECT_EQ(report->systemInfo().architecture(), c.read);
        ASSERT_TRUE(report->hasMachineInfo());
        EXPECT_EQ(report->machineInfo()->processorInfo()->typeEncoding(), c.read);
    }
}

// buildBody stores the timestamp as 0, which must not come out as 1 January 1970. The other values
// checked here are optional fields that buildBody never writes; they must be empty optionals, not
// empty strings or zeros.
TEST(CrashReportReader, TimestampZeroMeansNoDate) {
    platform::Error error;
    auto report = decode(withHeader(buildBody({})), &error);
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(report->systemInfo().timestamp().has_value());
    EXPECT_FALSE(report->systemInfo().operatingSystemBuild().has_value());
    EXPECT_FALSE(report->applicationInfo().applicationMarketingVersion().has_value());
    EXPECT_FALSE(report->processInfo()->processName().has_value());
    EXPECT_FALSE(report->processInfo()->processStartTime().has_value());
    EXPECT_FALSE(report->machineInfo()->modelName().has_value());
}

TEST(CrashReportReader, StringsAreAlwaysValidUtf8) {
    // Bad input is replaced, not refused. A character cut short becomes one U+FFFD (ef bf bd),
    // while the overlong form gives one for each of its two bytes and the surrogate one for each
    // of its three. The literals are split after \xff and \xbd because a hex escape would
    // otherwise take the following "b" as another digit.
    struct {
        std::string stored;
        std::string read;
    } cases[] = {
        {"caf\xc3\xa9 \xf0\x9f\x8e\xb8", "caf\xc3\xa9 \xf0\x9f\x8e\xb8"},  // valid text is kept as it is
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},                                                     // a stray byte
        {"caf\xc3", "caf\xef\xbf\xbd"},                            // cut mid-character
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong form
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
    };
    for (const auto& c : cases) {
        // The standard application_info is dropped so that the identifier under test is the only
        // one in the body. The version is supplied too, since without it the section would lack a
        // required field and the report would be refused.
        std::string body =
            buildBody({"application_info"}) + Pb().message(2, Pb().bytes(1, c.stored).bytes(2, "1")).str();
        platform::Error error;
        auto report = decode(withHeader(body), &error);
        ASSERT_NE(report, nullptr) << error.text;
        EXPECT_EQ(report->applicationInfo().applicationIdentifier(), c.read);
    }
}
