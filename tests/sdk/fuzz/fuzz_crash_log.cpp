// libFuzzer target: every report the reader accepts turns into a text crash log and a crash
// record's log element without a crash, a leak or undefined behaviour; the log always starts with
// its first header line and, made ready for the record, never ends its CDATA section early.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crashcore/crash_report.h"
#include "sdk/crash/crash_manager.h"
#include "sdk/crash/crash_report_text_formatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::Error error;
    auto report = RCCrashReport::initWithData(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!report) return 0;
    std::string log = sdk::RVZCrashReportTextFormatter::stringValueForCrashReport(*report, std::string("key"));
    if (log.rfind("Incident Identifier: ", 0) != 0) std::abort();
    std::string cdata = sdk::rvz_xmlText(log, true);
    // Inside the section, every "]]>" must be one that closes it and opens the next at once.
    for (std::size_t at = cdata.find("]]>"); at != std::string::npos; at = cdata.find("]]>", at + 12))
        if (cdata.compare(at + 3, 9, "<![CDATA[") != 0) std::abort();
    return sdk::RVZCrashReportTextFormatter::arrayOfAppUUIDsForCrashReport(*report).size() == SIZE_MAX ? 1 : 0;
}
