/*
 * Formats printf-style messages and passes each to the platform log as one line, through a single
 * formatter shared by the debug and normal entry points.
 */
#include "dudir/dudir_log.h"

#include <cstdio>
#include <string>

#include "platform/foundation/log.h"

namespace {

void logFormatted(bool debug, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void logFormatted(bool debug, const char* format, va_list args) {
    if (!format) return;
    auto emit = [debug](std::string_view line) {
        debug ? platform::logDebugLine(line) : platform::logLine(line);
    };
    char small[512];
    va_list copy;
    // The measuring pass consumes the copy, leaving args unread for the second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    // n excludes the terminator: 511 characters fit here, 512 go to the heap.
    if (static_cast<size_t>(n) < sizeof small) {
        emit(std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    emit(big);
}

}  // namespace

// Consumes args; the caller must still call va_end and not read from it again.
void DudirLogv(const char* format, va_list args) {
    logFormatted(false, format, args);
}

void DudirLogDebug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFormatted(true, format, args);
    va_end(args);
}

void DudirLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    DudirLogv(format, args);
    va_end(args);
}
