#pragma once
// What the crash manager needs of the crash-capture reporter: its pending report (the one left by
// the previous run), the callback it calls at crash time, and enabling capture. The reporter of
// crashcore implements it and registers a maker; a program without a maker has no crash capture,
// and the crash manager says so in the log and goes on.
#include <ucontext.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace sdk {

// Signal handler types and symbolication strategies of the reporter's configuration.
enum : long { RVZCrashSignalHandlerTypeBSD = 0, RVZCrashSignalHandlerTypeMach = 1 };
enum : long { RVZCrashSymbolicationStrategyNone = 0, RVZCrashSymbolicationStrategyAll = 3 };

struct RVZCrashReporterConfig {
    long signalHandlerType = RVZCrashSignalHandlerTypeBSD;
    long symbolicationStrategy = RVZCrashSymbolicationStrategyNone;
};

// Called on the crashing thread after the report file is written. It must be async-signal-safe.
using RVZCrashTimeHandler = void (*)(siginfo_t* info, ucontext_t* uap, void* context);

// The reporter copies this record when it is set, and calls handleSignal with the copy's context.
struct RVZReporterCallbacks {
    std::uint32_t version = 0;
    void* context = nullptr;
    RVZCrashTimeHandler handleSignal = nullptr;
};

class RVZCrashReporting {
  public:
    virtual ~RVZCrashReporting() = default;

    virtual bool hasPendingCrashReport() = 0;
    // The pending report's bytes; nothing with *error set when it cannot be read.
    virtual std::optional<std::string> loadPendingCrashReportData(platform::Error* error) = 0;
    virtual bool purgePendingCrashReport(platform::Error* error) = 0;
    // Where the pending report lies, when it is a file (looked at before it is loaded).
    virtual std::optional<std::filesystem::path> pendingCrashReportPath() const { return std::nullopt; }
    // Before enabling; the record is copied.
    virtual void setCrashCallbacks(const RVZReporterCallbacks* callbacks) = 0;
    // Installs the crash handlers (and the platform's uncaught-exception handler); false with
    // *error set when capture could not be turned on.
    virtual bool enableCrashReporter(platform::Error* error) = 0;
};

using RVZCrashReporterMaker = std::function<std::unique_ptr<RVZCrashReporting>(const RVZCrashReporterConfig&)>;

// The maker the crash manager uses at its one-time setup (empty: no crash capture).
void rvz_setCrashReporterMaker(RVZCrashReporterMaker maker);
RVZCrashReporterMaker rvz_crashReporterMaker();

}  // namespace sdk
