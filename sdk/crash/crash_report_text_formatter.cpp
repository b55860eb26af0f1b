/*
 * Builds a plain-text crash log from a decoded report by appending section after section to one
 * string. The CPU family is settled first, because it fixes the width of addresses in frames,
 * registers and image ranges. Each image path is then classed against the process path, and that
 * class decides whether a frame shows a symbol or a raw base plus offset, and which images are
 * marked as the application's own. Image names pass through UTF-16 so that they can be cut and
 * padded to a steady column. Nothing is kept between calls except one compiled regular expression.
 */
#include "sdk/crash/crash_report_text_formatter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>

#include "sdk/core/logger.h"

namespace sdk {

namespace {

// Written for dates that are absent or can't be formatted; the other missing values in the log use
// kUnknown.
constexpr const char* kNil = "(null)";
constexpr const char* kUnknown = "???";

// ---- UTF-8 <-> UTF-16 (names are cut and padded in UTF-16 units) ----

std::u16string toUtf16(const std::string& s) {
    // Malformed input never stops the conversion: a bad byte becomes U+FFFD and decoding resumes
    // at the very next byte. For example E2 82 41 gives two replacement characters and then "A",
    // because the 41 isn't a continuation byte and is read again on its own.
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xfffd;
        std::size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xc2 && c < 0xe0) {
            // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2.
            // That's why two-byte sequences need no minimal-length test below.
            n = 2;
        } else if (c >= 0xe0 && c < 0xf0) {
            n = 3;
        } else if (c >= 0xf0 && c < 0xf5) {
            n = 4;
        }
        if (n > 1) {
            // Checked before the continuation bytes are read, so a sequence cut off by the end of
            // the string is rejected without indexing past it.
            bool ok = i + n <= s.size();
            uint32_t v = n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
            for (std::size_t k = 1; ok && k < n; ++k) {
                unsigned char d = static_cast<unsigned char>(s[i + k]);
                if ((d & 0xc0) != 0x80) ok = false;
                v = (v << 6) | (d & 0x3f);
            }
            // An overlong form such as E0 80 80 decodes to a value that fits in fewer bytes and is
            // refused. The next test also refuses surrogate values and anything above U+10FFFF,
            // which a lead byte of F4 can still produce.
            bool minimal = (n == 3 && v >= 0x800) || (n == 4 && v >= 0x10000) || n == 2;
            if (ok && minimal && v <= 0x10ffff && !(v >= 0xd800 && v < 0xe000)) {
                cp = v;
            } else {
                n = 1;  // one replacement character per bad byte
            }
        }
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair. F0 9F 98 80 decodes to 0x1F600; less
            // 0x10000 that is 0xF600, whose top bits give 0xD83D and low ten bits 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// A surrogate left alone by a cut becomes a blank: the log stays valid UTF-8 and aligned.
std::string toUtf8(const std::u16string& s) {
    // Valid pairs are joined again before encoding, since writing each half as its own three bytes
    // would not be valid UTF-8.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        if (u >= 0xd800 && u < 0xdc00) {
            if (i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
                appendUtf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xd800) << 10) + (s[i + 1] - 0xdc00));
                ++i;
            } else {
                out += ' ';
            }
            continue;
        }
        if (u >= 0xdc00 && u < 0xe000) {
            out += ' ';
            continue;
        }
        appendUtf8(out, u);
    }
    return out;
}

// Needs i to be inside the string. A lone surrogate is returned as its own value with one unit, so
// a caller that advances by `units` always moves forward.
uint32_t codePointAt(const std::u16string& s, std::size_t i, std::size_t* units) {
    char16_t u = s[i];
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
        *units = 2;
        return 0x10000 + ((static_cast<uint32_t>(u) - 0xd800) << 10) + (s[i + 1] - 0xdc00);
    }
    *units = 1;
    return u;
}

// Code points that join the one before them into one user-perceived character.
bool isExtending(uint32_t cp) {
    // A fixed set of ranges: combining marks, variation selectors, skin tone modifiers, the
    // zero-width joiner and tag characters. It's an approximation of full Unicode segmentation,
    // and it affects only where names are cut and how far they're padded.
    return (cp >= 0x300 && cp <= 0x36f) || (cp >= 0x1ab0 && cp <= 0x1aff) || (cp >= 0x1dc0 && cp <= 0x1dff) ||
           (cp >= 0x20d0 && cp <= 0x20ff) || (cp >= 0xfe20 && cp <= 0xfe2f) || (cp >= 0xfe00 && cp <= 0xfe0f) ||
           (cp >= 0x1f3fb && cp <= 0x1f3ff) || cp == 0x200d || (cp >= 0xe0020 && cp <= 0xe007f);
}

// The length in UTF-16 units of the composed character sequence that starts at i.
std::size_t sequenceLength(const std::u16string& s, std::size_t i) {
    // The first code point is taken whatever it is, so the result is at least 1 and the loop that
    // walks the name can't stall. A letter followed by U+0301 gives 2; two emoji linked by U+200D
    // give 2 + 1 + 2 = 5.
    std::size_t n = 0;
    uint32_t prev = codePointAt(s, i, &n);
    std::size_t end = i + n;
    while (end < s.size()) {
        std::size_t m = 0;
        uint32_t cp = codePointAt(s, end, &m);
        // After a zero-width joiner the next character belongs to the sequence too.
        if (!isExtending(cp) && prev != 0x200d) break;
        end += m;
        prev = cp;
    }
    return end - i;
}

std::string lastPathComponent(const std::string& path) {
    // Trailing slashes are dropped first, so "a/b/" gives "b". The size test keeps a path of
    // slashes alone as "/" instead of reducing it to an empty name.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos || p.size() == 1) return p;
    return p.substr(slash + 1);
}

std::string lower(std::string s) {
    // Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8
    // characters pass through unchanged.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "//", "." and ".." collapsed, no trailing "/".
std::string standardizedPath(const std::string& path) {
    // Works on the text alone and doesn't consult the file system, so symbolic links aren't
    // resolved. "/a/./b//../c/" becomes "/a/c".
    if (path.empty()) return path;
    bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound is inclusive so that a path ending in "/" yields one last empty part, which is
    // ignored. Once the final part is handled, i becomes size + 1 and the loop ends.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            // ".." removes the part before it. With nothing to remove it vanishes in an absolute
            // path, as the root has no parent, and is kept in a relative one, so "../../x" stays
            // as it is.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    return out;
}

std::string trimmed(const std::string& s) {
    const char* ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` isn't
    // replaced again. `from` must not be empty: an empty string is found at every position and the
    // loop would not end.
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
    return s;
}

// The CPU family's text for the log and whether its addresses are 64 bits wide. The flag selects
// 16 or 8 hex digits throughout the log.
struct CodeType {
    std::string text;
    bool lp64 = true;
};

// The first image with a recognized CPU type decides, and the report's own architecture number is
// used only if no image has one. The two switches use different numberings: 7 means X86 in the
// first, while 0 does in the second.
CodeType codeTypeOf(const RCCrashReport& report) {
    for (const auto& image : report.images()) {
        const auto& ct = image.codeType();
        if (!ct || ct->typeEncoding() != 1) continue;
        switch (ct->type()) {
            case 7: return {"X86", false};
            case 12: return {"ARM", false};
            case 18: return {"PPC", false};
            case 16777223: return {"X86-64", true};
            case 16777228: return {"ARM-64", true};
            // Leaves only the switch, so an unrecognized type moves the search on to the next
            // image.
            default: break;
        }
    }
    int arch = report.systemInfo().architecture();
    switch (arch) {
        case 0: return {"X86", false};
        case 2:
        case 5: return {"ARM", false};
        case 3: return {"PPC", false};
        case 1: return {"X86-64", true};
        // An unknown architecture is laid out as 64-bit, with the number kept in the text so that
        // the log still shows what was reported.
        default: return {rvzFormat("Unknown (%d)", arch), true};
    }
}

std::string osName(int os) {
    switch (os) {
        case 0:
        case 2: return "Mac OS X";
        case 1: return "iPhone OS";
        default: return rvzFormat("Unknown (%d)", os);
    }
}

std::string orUnknown(const std::optional<std::string>& s) { return s ? *s : kUnknown; }

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string RVZCrashReportTextFormatter::uuidString(const std::array<uint8_t, 16>& b) {
    return rvzFormat("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3],
                     b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::optional<std::string> RVZCrashReportTextFormatter::dateString(int64_t seconds) {
    // gmtime_r fills a caller-owned struct, so concurrent calls don't share a buffer. It returns
    // null if the year doesn't fit its field, and years outside 0 to 9999 are refused too; the log
    // then shows "(null)".
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return std::nullopt;
    if (tm.tm_year + 1900LL < 0 || tm.tm_year + 1900LL > 9999) return std::nullopt;
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return std::nullopt;
    return std::string(buf);
}

// Chosen at compile time, so it describes the build this code runs in and not the machine of a
// given report. The spellings match those that codeTypeOf yields, including the "Unknown (n)"
// form.
std::string RVZCrashReportTextFormatter::currentCodeType() {
#if defined(__x86_64__)
    return "X86-64";
#elif defined(__aarch64__)
    return "ARM-64";
#elif defined(__i386__)
    return "X86";
#elif defined(__arm__)
    return "ARM";
#else
    return "Unknown (-1)";
#endif
}

std::string RVZCrashReportTextFormatter::rvz_archNameFromCPUType(uint64_t type, uint64_t subtype) {
    // Subtypes are compared exactly. An unlisted ARM subtype keeps its family with "-unknown",
    // whereas the Intel and PowerPC names ignore the subtype.
    switch (type) {
        case 7: return "i386";
        case 12:
            if (subtype == 6) return "armv6";
            if (subtype == 9) return "armv7";
            if (subtype == 11) return "armv7s";
            return "arm-unknown";
        case 18: return "powerpc";
        case 16777223: return "x86_64";
        case 16777228: return subtype == 0 || subtype == 13 ? "arm64" : "arm64-unknown";
        default: return kUnknown;
    }
}

std::string RVZCrashReportTextFormatter::rvz_archNameFromImageInfo(const RCCrashReportBinaryImageInfo& image) {
    const auto& ct = image.codeType();
    if (ct && ct->typeEncoding() == 1) return rvz_archNameFromCPUType(ct->type(), ct->subtype());
    return kUnknown;
}

RVZCrashImageKind RVZCrashReportTextFormatter::rvz_imageTypeForImagePath(const std::optional<std::string>& imagePath,
                                                                         const std::optional<std::string>& processPath) {
    // Without both paths there's nothing to compare, so the image counts as Other. In a report
    // without process info, therefore, no image is marked as the application's own.
    if (!imagePath || !processPath) return RVZCrashImageKindOther;
    const std::string s = lower(standardizedPath(*imagePath));
    const std::string p = lower(*imagePath);
    const std::string q = lower(*processPath);
    // Swift runtime libraries carried inside the bundle are treated like system ones, so their
    // frames can show symbol names. "/x/Foo.app/Frameworks/libswiftCore.dylib" is Other, although
    // it lies under ".app/".
    bool bundledRuntime = s.find("frameworks/libswift") != std::string::npos && endsWith(s, ".dylib");
    if (s.find(".app/") != std::string::npos && !bundledRuntime)
        return s == q || startsWith(p, q) ? RVZCrashImageKindProcess : RVZCrashImageKindBundle;
    return RVZCrashImageKindOther;
}

std::vector<RVZAppImageUUID> RVZCrashReportTextFormatter::arrayOfAppUUIDsForCrashReport(const RCCrashReport& report) {
    std::vector<const RCCrashReportBinaryImageInfo*> images;
    for (const auto& image : report.images()) images.push_back(&image);
    // A stable sort keeps images with equal base addresses in report order. Duplicates are not
    // dropped here, unlike in the "Binary Images" section of the log.
    std::stable_sort(images.begin(), images.end(),
                     [](auto* a, auto* b) { return a->imageBaseAddress() < b->imageBaseAddress(); });
    std::optional<std::string> processPath;
    if (report.hasProcessInfo()) processPath = report.processInfo()->processPath();
    std::vector<RVZAppImageUUID> out;
    for (const auto* image : images) {
        RVZCrashImageKind kind = rvz_imageTypeForImagePath(image->imageName(), processPath);
        if (kind == RVZCrashImageKindOther) continue;
        out.push_back({image->imageUUID().value_or(kUnknown), rvz_archNameFromImageInfo(*image),
                       kind == RVZCrashImageKindProcess ? "app" : "framework"});
    }
    return out;
}

std::optional<std::string> RVZCrashReportTextFormatter::selectorForRegisterWithName(
    const std::string& name, const RCCrashReportThreadInfo& thread, const RCCrashReport& report) {
    const RCCrashReportRegisterInfo* reg = nullptr;
    for (const auto& r : thread.registers())
        if (r.registerName() == name) reg = &r;
    if (!reg || reg->registerValue() == 0) return std::nullopt;
    if (!report.imageForAddress(reg->registerValue())) return std::nullopt;
    // A selector name lives in an Objective-C method-name section of a live image with the same
    // name and UUID; the ELF images of this platform have no such section, so none is found.
    return std::nullopt;
}

std::string RVZCrashReportTextFormatter::rvz_formatStackFrame(const RCCrashReportStackFrameInfo& frame,
                                                              long frameIndex, const RCCrashReport& report,
                                                              bool lp64) {
    const uint64_t ip = frame.instructionPointer();
    const RCCrashReportBinaryImageInfo* image = report.imageForAddress(ip);
    std::string imageName = kUnknown;
    uint64_t base = 0, offset = 0;
    if (image) {
        imageName = lastPathComponent(image->imageName());
        base = image->imageBaseAddress();
        offset = ip - base;
    }

    // Cut by composed character sequences, counted in UTF-16 units.
    std::u16string name = toUtf16(imageName);
    // `extra` counts the units beyond the first in each sequence, and `end` is the length of the
    // name so far in units. Together they let the padding aim at 36 visible characters instead of
    // 36 units.
    std::size_t extra = 0, end = 0, i = 0;
    while (i < name.size()) {
        std::size_t length = sequenceLength(name, i);
        if (length >= 2) extra += length - 1;
        std::size_t last = i + (length >= 2 ? length - 1 : 0);
        // A sequence reaching unit 33 triggers the cut. For an ASCII name of 34 or more
        // characters, 32 are kept and the four of "... " bring it to 36, and `end` is set to that
        // same 36. A name of 33 characters is left whole and only padded.
        if (last >= 33) {
            name = name.substr(0, last - 1) + u"... ";
            end = last + 3;
            break;
        }
        i = last + 1;
        end = i;
    }
    // A name with one two-unit emoji has an `extra` of 1 and is padded to 37 units, which is 36
    // characters. The maximum makes sure that this step never shortens the name.
    if (end < extra + 36) name.resize(std::max(name.size(), extra + 36), u' ');
    if (name.size() < 35) name.resize(35, u' ');

    std::string symbolText;
    std::optional<std::string> processPath;
    if (report.hasProcessInfo()) processPath = report.processInfo()->processPath();
    std::optional<std::string> imagePath;
    if (image) imagePath = image->imageName();
    // Only images outside the application show the report's symbol. The application's own frames
    // keep base and offset, which is what a later lookup in its debug symbols needs: address
    // 0x100001234 in an image at 0x100000000 gives "0x100000000 + 4660".
    if (rvz_imageTypeForImagePath(imagePath, processPath) == RVZCrashImageKindOther && frame.symbolInfo()) {
        std::string symbol = frame.symbolInfo()->symbolName();
        // Compilers for Apple platforms put one underscore before C-level names, so exactly one is
        // removed: "_main" becomes "main" and "__Z3foov" becomes "_Z3foov". A bare "_" is kept,
        // since removing it would leave no name.
        if (symbol.size() >= 2 && symbol[0] == '_') {
            int os = report.systemInfo().operatingSystem();
            if (os == 0 || os == 1 || os == 2)
                symbol.erase(0, 1);
            else
                RVZ_LOG_INFO("Symbol prefix rules are unknown for this OS!");
        }
        symbolText = rvzFormat("%s + %lld", symbol.c_str(),
                               static_cast<long long>(ip - frame.symbolInfo()->startAddress()));
    } else {
        symbolText = rvzFormat("0x%llx + %lld", static_cast<unsigned long long>(base), static_cast<long long>(offset));
    }
    // The width is a minimum, so an address too large for 8 digits is still written in full in a
    // 32-bit log.
    return rvzFormat("%-4ld", frameIndex) + toUtf8(name) +
           rvzFormat(" 0x%0*llx %s\n", lp64 ? 16 : 8, static_cast<unsigned long long>(ip), symbolText.c_str());
}

std::string RVZCrashReportTextFormatter::stringValueForCrashReport(const RCCrashReport& report,
                                                                   const std::optional<std::string>& key) {
    const CodeType codeType = codeTypeOf(report);
    const bool lp64 = codeType.lp64;
    std::string out;
    // Writes one header line. Labels carry their own padding to align the values, so a changed
    // label needs its spaces adjusted.
    auto line = [&out](const char* label, const std::string& value) {
        out += label;
        out += value;
        out += '\n';
    };

    line("Incident Identifier: ", report.uuidRef() ? uuidString(*report.uuidRef()) : kUnknown);
    // An empty key is treated like a missing one, so the line never ends without a value.
    line("CrashReporter Key:   ", key && !key->empty() ? *key : kUnknown);
    std::string model = kUnknown;
    if (report.hasMachineInfo() && report.machineInfo()->modelName()) model = *report.machineInfo()->modelName();
    line("Hardware Model:      ", model);

    std::string processName = kUnknown, processID = kUnknown, processPath = kUnknown, parentName = kUnknown,
                parentID = kUnknown;
    if (report.hasProcessInfo()) {
        const auto& p = *report.processInfo();
        processName = orUnknown(p.processName());
        processID = std::to_string(p.processID());
        processPath = orUnknown(p.processPath());
        parentName = orUnknown(p.parentProcessName());
        parentID = std::to_string(p.parentProcessID());
    }
    line("Process:         ", processName + " [" + processID + "]");
    line("Path:            ", processPath);
    const auto& app = report.applicationInfo();
    line("Identifier:      ", app.applicationIdentifier());
    // With a marketing version the line reads like "1.2 (34)", otherwise just "34".
    line("Version:         ", app.applicationMarketingVersion()
                                  ? *app.applicationMarketingVersion() + " (" + app.applicationVersion() + ")"
                                  : app.applicationVersion());
    line("Code Type:       ", codeType.text);
    line("Parent Process:  ", parentName + " [" + parentID + "]");
    out += "\n";

    const auto& system = report.systemInfo();
    std::optional<std::string> timestamp;
    // The raw tick count is passed on as seconds, so this relies on the report's time points
    // counting in whole seconds.
    if (system.timestamp()) timestamp = dateString(system.timestamp()->time_since_epoch().count());
    line("Date/Time:       ", timestamp.value_or(kNil));
    // The launch line is left out altogether when either time is missing, while "Date/Time" is
    // always written.
    if (report.hasProcessInfo() && system.timestamp() && report.processInfo()->processStartTime()) {
        line("Launch Time:     ",
             dateString(report.processInfo()->processStartTime()->time_since_epoch().count()).value_or(kNil));
    }
    line("OS Version:      ", osName(system.operatingSystem()) + " " + system.operatingSystemVersion() + " (" +
                                  orUnknown(system.operatingSystemBuild()) + ")");

    std::optional<std::string> reason, xamarinStack;
    if (report.hasExceptionInfo()) {
        // A managed stack embedded in the reason is split off at its marker: the text before it
        // becomes the reason, and the marker with everything after it becomes a block of its own.
        // Both branches set `reason`, which the exception section relies on when it dereferences
        // it.
        const std::string& whole = report.exceptionInfo()->exceptionReason();
        auto at = whole.find("Xamarin Exception Stack:");
        if (at != std::string::npos) {
            // Closes the blank line between two joined traces, because blank lines separate
            // sections in this log.
            xamarinStack = replaceAll(trimmed(whole.substr(at)), "<---\n\n--->", "<---\n--->");
            reason = trimmed(whole.substr(0, at));
        } else {
            reason = whole;
        }
    }
    line("Report Version:  ", xamarinStack ? "104-Xamarin" : "104");
    out += "\n";

    const auto& signal = report.signalInfo();
    line("Exception Type:  ", signal.name());
    line("Exception Codes: ",
         signal.code() + rvzFormat(" at 0x%llx", static_cast<unsigned long long>(signal.address())));
    // The first thread flagged as crashed supplies both the header line and the register section.
    // If none is flagged, both are left out.
    const RCCrashReportThreadInfo* crashed = nullptr;
    for (const auto& thread : report.threads()) {
        if (thread.crashed()) {
            crashed = &thread;
            break;
        }
    }
    if (crashed) line("Crashed Thread:  ", std::to_string(crashed->threadNumber()));
    out += "\n";

    if (report.hasExceptionInfo()) {
        out += "Application Specific Information:\n";
        out += "*** Terminating app due to uncaught exception '" + report.exceptionInfo()->exceptionName() +
               "', reason: '" + *reason + "'\n\n";
        if (xamarinStack) out += *xamarinStack + "\n\n";
    } else if (crashed) {
        std::optional<std::string> selector;
        if (lp64) {
            selector = selectorForRegisterWithName("x1", *crashed, report);
        } else {
            selector = selectorForRegisterWithName("r1", *crashed, report);
            if (!selector) selector = selectorForRegisterWithName("r2", *crashed, report);
        }
        if (selector) {
            out += "Application Specific Information:\n";
            out += "Selector name found in current argument registers: " + *selector + "\n\n";
        }
    }

    // Frames recorded with the exception tell where it was thrown, which the crashed thread's own
    // stack may no longer show. The heading is skipped if there are none.
    if (report.hasExceptionInfo() && report.exceptionInfo()->stackFrames() &&
        !report.exceptionInfo()->stackFrames()->empty()) {
        out += "Last Exception Backtrace:\n";
        long index = 0;
        for (const auto& frame : *report.exceptionInfo()->stackFrames())
            out += rvz_formatStackFrame(frame, index++, report, lp64);
        out += "\n";
    }

    for (const auto& thread : report.threads()) {
        // A thread that could not be stopped has no frames: said on the line the log's readers know
        // for a thread's name, so they take the log as ever.
        if (!thread.stopped())
            out += rvzFormat("Thread %lld name:  (not stopped: its stack could not be read)\n",
                             static_cast<long long>(thread.threadNumber()));
        // Each flagged thread gets the "Crashed" heading, even if more than one is flagged. Frame
        // numbers restart at 0 for every thread.
        out += rvzFormat(thread.crashed() ? "Thread %lld Crashed:\n" : "Thread %lld:\n",
                         static_cast<long long>(thread.threadNumber()));
        long index = 0;
        for (const auto& frame : thread.stackFrames()) out += rvz_formatStackFrame(frame, index++, report, lp64);
        out += "\n";
    }

    if (crashed) {
        out += rvzFormat("Thread %lld crashed with %s Thread State:\n", static_cast<long long>(crashed->threadNumber()),
                         codeType.text.c_str());
        bool armMachine = false;
        if (report.hasMachineInfo() && report.machineInfo()->processorInfo()) {
            const auto& cpu = *report.machineInfo()->processorInfo();
            // The mask drops the high bits that set 64-bit types apart, so 16777228 is reduced to
            // 12 and counts as ARM, like 12 itself. The result only controls the renaming of r12.
            armMachine = cpu.typeEncoding() == 1 && (cpu.type() & 0xffffff) == 12;
        }
        std::size_t onLine = 0;
        for (const auto& reg : crashed->registers()) {
            std::string name = reg.registerName();
            if (armMachine && name == "r12") name = "ip";
            out += rvzFormat(lp64 ? "%6s: 0x%016llx " : "%6s: 0x%08llx ", name.c_str(),
                             static_cast<unsigned long long>(reg.registerValue()));
            // Four registers go on a line. The newline after the loop closes a partly filled row
            // only: five registers give rows of 4 and 1, while eight end without an extra empty
            // line.
            if (++onLine == 4) {
                out += "\n";
                onLine = 0;
            }
        }
        if (onLine > 0) out += "\n";
        out += "\n";
    }

    out += "Binary Images:\n";
    std::vector<const RCCrashReportBinaryImageInfo*> images;
    for (const auto& image : report.images()) images.push_back(&image);
    std::stable_sort(images.begin(), images.end(),
                     [](auto* a, auto* b) { return a->imageBaseAddress() < b->imageBaseAddress(); });
    std::optional<std::string> procPath;
    if (report.hasProcessInfo()) procPath = report.processInfo()->processPath();
    // Each base address is listed once. As the sort is stable, the image that comes first in the
    // report is the one kept.
    std::set<uint64_t> written;
    for (const auto* image : images) {
        const uint64_t base = image->imageBaseAddress();
        if (!written.insert(base).second) continue;
        // The end address is inclusive: base 0x1000 with size 0x1000 ends at 0x1fff. A size of 0
        // is treated as 1, so the end equals the base instead of falling below it.
        const uint64_t end = base + std::max<uint64_t>(image->imageSize(), 1) - 1;
        RVZCrashImageKind kind = rvz_imageTypeForImagePath(image->imageName(), procPath);
        // The widths 18 and 10 are 16 or 8 digits plus "0x". Shorter addresses are padded with
        // spaces on the left, unlike the zero-filled addresses in frames.
        out += rvzFormat(lp64 ? "%#18llx - %#18llx " : "%#10llx - %#10llx ", static_cast<unsigned long long>(base),
                         static_cast<unsigned long long>(end));
        // "+" marks the images that arrayOfAppUUIDsForCrashReport also selects, the executable and
        // the rest of its bundle; a space marks the others.
        out += (kind == RVZCrashImageKindOther ? " " : "+") + lastPathComponent(image->imageName()) + " " +
               rvz_archNameFromImageInfo(*image) + "  <" + image->imageUUID().value_or(kUnknown) + "> " +
               image->imageName() + "\n";
    }
    return out;
}

std::string RVZCrashReportTextFormatter::anonymizedPathFromPath(const std::string& path) {
    if (!path.empty() && startsWith(path, "/Users/")) {
        try {
            // Compiled once, on first use, and inside the try because the constructor can throw as
            // well as the replacement. "/Users/abc/Library/x" becomes "/Users/USER/Library/x".
            static const std::regex users("(/Users/[^/]+/)");
            return std::regex_replace(path, users, "/Users/USER/");
        } catch (const std::regex_error& e) {
            RVZ_LOG_ERROR("ERROR: String replacing failed - %s", e.what());
            return path;
        }
    }
    // Reached only by paths that don't start with "/Users/". The test is case-sensitive and looks
    // for the bare word anywhere, so "/Volumes/Users/abc" gives an empty string while "/usr/lib/x"
    // is returned unchanged.
    if (!path.empty() && path.find("Users") == std::string::npos) return path;
    return "";
}

}  // namespace sdk
