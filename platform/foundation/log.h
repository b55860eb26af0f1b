#pragma once
// The process log: every module's log lines go through here. By default lines go to stderr and
// syslog; tests install a capture to see the exact texts.
//
// Lines of the debug level (facts for a developer, such as the audio session's buffer duration)
// go to syslog at its debug priority and reach the terminal only when DUDIR_LOG_LEVEL=debug; an
// installed sink (a capture) receives them like every other line.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Writes one line (without a trailing newline; one is added where needed).
void logLine(std::string_view line);
// printf-style convenience; the result goes through logLine.
void logFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of the debug level.
void logDebugLine(std::string_view line);
// printf-style, at the debug level.
void logDebugFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether debug lines are shown on the terminal (DUDIR_LOG_LEVEL=debug, read once).
bool debugLinesOnTerminal();

using LogSink = std::function<void(std::string_view line)>;
// Replaces the sink; returns the previous one. An empty sink restores stderr + syslog.
LogSink setLogSink(LogSink sink);

// Collects every line logged while it lives (and still passes them on when `passThrough`).
class LogCapture {
public:
    explicit LogCapture(bool passThrough = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;
    std::size_t count(std::string_view fragment) const;
    void clear();

private:
    // Shared with the sink: a line logged on another thread just as the capture ends (the sink was
    // taken before it was put back) lands here rather than in a destroyed capture.
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
        LogSink previous;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform
