// libFuzzer target: any bytes handed to the report reader give a report or an error, never a
// crash, a leak or undefined behaviour; a decoded report answers every question about itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crashcore/crash_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::Error error;
    auto report =
        RCCrashReport::initWithData(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!report) return 0;
    size_t total = report->systemInfo().operatingSystemVersion().size();
    for (const auto& thread : report->threads()) {
        for (const auto& frame : thread.stackFrames()) {
            total += frame.instructionPointer() & 1;
            if (frame.symbolInfo()) total += frame.symbolInfo()->symbolName().size();
            if (report->imageForAddress(frame.instructionPointer())) ++total;
        }
    }
    for (const auto& image : report->images()) total += image.imageUUID() ? image.imageUUID()->size() : 0;
    return total == SIZE_MAX ? 1 : 0;
}
