#pragma once
// Fatal assertions: print a message that names the function, then abort.
namespace platform {

[[noreturn]] void fatal(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace platform

// DUDIR_ASSERT(cond, "format", args...): when cond is false, prints
// "<function>: assertion failed: <cond>: <message>" and aborts.
#define DUDIR_ASSERT(cond, ...)                                                              \
    do {                                                                                     \
        if (!(cond)) ::platform::fatal(__func__, "assertion failed: " #cond ": " __VA_ARGS__); \
    } while (0)
