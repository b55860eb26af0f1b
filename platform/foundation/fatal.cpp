#include "platform/foundation/fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace platform {

void fatal(const char* function, const char* format, ...) {
    char message[2048];
    int used = std::snprintf(message, sizeof message, "%s: ", function ? function : "?");
    if (used < 0) used = 0;
    if (static_cast<std::size_t>(used) < sizeof message) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message + used, sizeof message - static_cast<std::size_t>(used), format, args);
        va_end(args);
    }
    // Straight to stderr: the process is going down, the log sink may be the broken part.
    std::size_t len = 0;
    while (len < sizeof message && message[len]) ++len;
    ssize_t ignored = ::write(STDERR_FILENO, message, len);
    ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    std::abort();
}

}  // namespace platform
