#pragma once
// The library's one logging channel. Every message carries its level and is built lazily: the
// handler receives a function that makes the text, and the default handler calls it only when the
// message's level is at most the current one.
//
// Level and handler are process-wide and may be changed from any thread while others log: the
// level is atomic and each message works on a snapshot of the handler.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sdk {

enum RVZSdkLogLevel : unsigned {
    RVZSdkLogLevelError = 1,
    RVZSdkLogLevelWarning = 2,
    RVZSdkLogLevelInfo = 3,
    RVZSdkLogLevelVerbose = 4,
};

using RVZSdkMessage = std::function<std::string()>;
using RVZSdkLogHandler = std::function<void(const RVZSdkMessage& message, unsigned level, const char* file,
                                            const char* function, unsigned line)>;

class RVZSdkLogger {
  public:
    // Initially 2 (errors and warnings).
    static unsigned currentLogLevel();
    static void setCurrentLogLevel(unsigned level);

    // An empty handler means no logging at all. Initially the default handler.
    static void setLogHandler(RVZSdkLogHandler handler);
    static RVZSdkLogHandler defaultLogHandler();

    // Hands the message to the current handler (no filtering here).
    static void logMessage(const RVZSdkMessage& message, unsigned level, const char* file,
                           const char* function, unsigned line);
};

// A function's name as a person reads it, from the compiler's full signature (__PRETTY_FUNCTION__):
// the class and the function, without namespaces, return type, parameters or template arguments
// ("void sdk::RVZSender::send(long int)" gives "RVZSender::send"); a lambda is named by the
// function it is written in.
std::string rvzReadableFunctionName(std::string_view pretty);
// The same, made once for each signature and kept for the life of the process (what RVZ_LOG passes
// as the function).
const char* rvzFunctionName(const char* pretty);

// printf-style text (locale-free for the conversions the library uses).
std::string rvzFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sdk

// RVZ_LOG(level, "format", args...): the text is formatted only if the handler asks for it.
#define RVZ_LOG(level, ...)                                                                             \
    ::sdk::RVZSdkLogger::logMessage([&]() { return ::sdk::rvzFormat(__VA_ARGS__); }, (level), __FILE__, \
                                    ::sdk::rvzFunctionName(__PRETTY_FUNCTION__), __LINE__)
#define RVZ_LOG_ERROR(...) RVZ_LOG(::sdk::RVZSdkLogLevelError, __VA_ARGS__)
#define RVZ_LOG_WARNING(...) RVZ_LOG(::sdk::RVZSdkLogLevelWarning, __VA_ARGS__)
#define RVZ_LOG_INFO(...) RVZ_LOG(::sdk::RVZSdkLogLevelInfo, __VA_ARGS__)
#define RVZ_LOG_VERBOSE(...) RVZ_LOG(::sdk::RVZSdkLogLevelVerbose, __VA_ARGS__)
