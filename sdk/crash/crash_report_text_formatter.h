#pragma once
// Turns a decoded crash report into the text crash log the service reads: header, exception,
// application-specific information, the last exception backtrace, every thread's frames, the
// crashed thread's registers and the binary images. Also classifies images (the application's
// executable, another image of its bundle, or a system image) and names architectures.
//
// The formatter keeps no state and never fails: absent values are written as "???" where the log
// has a place for them, "(null)" elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crashcore/crash_report.h"

namespace sdk {

enum RVZCrashImageKind : long {
    RVZCrashImageKindProcess = 0,  // the executable itself
    RVZCrashImageKindBundle = 1,   // another image inside the application bundle
    RVZCrashImageKindOther = 2,    // system libraries and everything else
};

struct RVZAppImageUUID {
    std::string uuid;  // lower-case hex, or "???"
    std::string arch;
    std::string type;  // "app" or "framework"
};

class RVZCrashReportTextFormatter {
  public:
    // The whole text log. `crashReporterKey` is the installation's anonymous key.
    static std::string stringValueForCrashReport(const RCCrashReport& report,
                                                 const std::optional<std::string>& crashReporterKey);
    // The application's own images (kinds 0 and 1) in ascending base-address order.
    static std::vector<RVZAppImageUUID> arrayOfAppUUIDsForCrashReport(const RCCrashReport& report);
    // The selector name a register of the thread points at, in the live image the report names.
    static std::optional<std::string> selectorForRegisterWithName(const std::string& name,
                                                                  const RCCrashReportThreadInfo& thread,
                                                                  const RCCrashReport& report);
    static RVZCrashImageKind rvz_imageTypeForImagePath(const std::optional<std::string>& imagePath,
                                                       const std::optional<std::string>& processPath);
    static std::string rvz_archNameFromImageInfo(const RCCrashReportBinaryImageInfo& image);
    static std::string rvz_archNameFromCPUType(uint64_t type, uint64_t subtype);
    // One frame line, ending in a newline.
    static std::string rvz_formatStackFrame(const RCCrashReportStackFrameInfo& frame, long frameIndex,
                                            const RCCrashReport& report, bool lp64);
    // "/Users/<name>/" becomes "/Users/USER/"; a path naming "Users" elsewhere becomes "".
    static std::string anonymizedPathFromPath(const std::string& path);

    // Helpers shared with the upload and the app-kill report.
    // A UUID's 16 bytes in the canonical upper-case 8-4-4-4-12 form.
    static std::string uuidString(const std::array<uint8_t, 16>& bytes);
    // Seconds since 1970 as "yyyy-MM-ddTHH:mm:ssZ" in UTC; nothing when out of range.
    static std::optional<std::string> dateString(int64_t secondsSince1970);
    // The code type text of this machine ("X86-64", "ARM-64", ...).
    static std::string currentCodeType();
};

}  // namespace sdk
