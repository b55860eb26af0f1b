/*
 * Sends each log line to one replaceable sink, or to stderr and syslog when none is set. The
 * printf-style calls build their text first and then join the plain ones, which differ only in the
 * debug flag. The sink is shared by all threads under a mutex that is never held while a sink
 * runs. A capture is itself a sink that remembers the one it replaced and puts it back when
 * destroyed, so nested captures must end in reverse order.
 */
#include "platform/foundation/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

LogSink& currentSink() {
    static LogSink sink;
    return sink;
}

void defaultSink(std::string_view line, bool debug = false) {
    if (!debug || debugLinesOnTerminal()) {
        std::string text(line);
        if (text.empty() || text.back() != '\n') text.push_back('\n');
        // Text and newline go out in one write, which keeps lines from different threads from
        // being split between two calls.
        ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
        (void)ignored;
    }
    static std::once_flag once;
    // openlog keeps the pointer it is given, so the name must outlive the call, as a literal does.
    std::call_once(once, [] { openlog("Dudir", LOG_PID, LOG_USER); });
    // The view need not end in a NUL, hence the explicit length; passing it as an argument keeps a
    // '%' in the line from being read as a format.
    syslog(debug ? LOG_DEBUG : LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

void logAtLevel(std::string_view line, bool debug) {
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        // Copied and then called unlocked, so a sink may itself log or replace the sink without
        // deadlock.
        sink = currentSink();
    }
    if (sink)
        sink(line);
    else
        defaultSink(line, debug);
}

}  // namespace

bool debugLinesOnTerminal() {
    static const bool on = [] {
        const char* level = std::getenv("DUDIR_LOG_LEVEL");
        return level && std::strcmp(level, "debug") == 0;
    }();
    return on;
}

void logLine(std::string_view line) {
    logAtLevel(line, false);
}

void logDebugLine(std::string_view line) {
    logAtLevel(line, true);
}

namespace {

std::string formatted(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string formatted(const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves `args` for
    // the real one.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        // One extra byte for the terminating NUL, cut off again below: "abc" measures 3, is
        // written into 4 and ends as 3.
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

void logFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    logLine(text);
}

void logDebugFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    logDebugLine(text);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    LogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

LogCapture::LogCapture(bool passThrough) {
    // The sink holds the shared state, not `this`, so a copy still running on another thread can
    // outlast the capture.
    LogSink previous = setLogSink([state = state_, passThrough](std::string_view line) {
        LogSink next;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.emplace_back(line);
            if (passThrough) next = state->previous;
        }
        if (!passThrough) return;
        if (next)
            next(line);
        else
            defaultSink(line);
    });
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->previous = std::move(previous);
}

LogCapture::~LogCapture() {
    LogSink previous;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Copied rather than moved: a late line may still need it to pass on.
        previous = state_->previous;
    }
    setLogSink(std::move(previous));
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
}

bool LogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }

// Counts lines holding the fragment, not occurrences: "aa" counts once for "a".
std::size_t LogCapture::count(std::string_view fragment) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& l : state_->lines)
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace platform
