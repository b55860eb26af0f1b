#include "sdk/core/logger.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "platform/foundation/log.h"

namespace sdk {

namespace {

std::atomic<unsigned> gLevel{RVZSdkLogLevelWarning};

void defaultHandler(const RVZSdkMessage& message, unsigned level, const char*, const char* function,
                    unsigned line) {
    if (!message || gLevel.load(std::memory_order_relaxed) < level) return;
    std::string text = message();
    platform::logLine("[DodaruVAR] " + std::string(function ? function : "") + "/" + std::to_string(line) +
                      " " + text);
}

struct HandlerSlot {
    std::mutex mutex;
    std::shared_ptr<const RVZSdkLogHandler> handler =
        std::make_shared<const RVZSdkLogHandler>(defaultHandler);
};

HandlerSlot& slot() {
    // Lives for the whole process: network completions may still log while the process ends.
    static HandlerSlot* s = new HandlerSlot();
    return *s;
}

}  // namespace

unsigned RVZSdkLogger::currentLogLevel() {
    return gLevel.load(std::memory_order_relaxed);
}

void RVZSdkLogger::setCurrentLogLevel(unsigned level) {
    gLevel.store(level, std::memory_order_relaxed);
}

void RVZSdkLogger::setLogHandler(RVZSdkLogHandler handler) {
    auto next = handler ? std::make_shared<const RVZSdkLogHandler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().handler = std::move(next);
}

RVZSdkLogHandler RVZSdkLogger::defaultLogHandler() {
    return defaultHandler;
}

void RVZSdkLogger::logMessage(const RVZSdkMessage& message, unsigned level, const char* file,
                              const char* function, unsigned line) {
    std::shared_ptr<const RVZSdkLogHandler> handler;
    {
        std::lock_guard<std::mutex> lock(slot().mutex);
        handler = slot().handler;
    }
    if (handler && *handler) (*handler)(message, level, file, function, line);
}

std::string rvzFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        out = format;
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, copy);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(copy);
    return out;
}

}  // namespace sdk
