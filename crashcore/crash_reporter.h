#pragma once
// The reporter: the class through which crash reporting uses crash capture. Here: its
// configuration, its identity, and live reports (a report of the process as it is now, taken on
// request, with no signal involved).
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "crashcore/crash_report.h"
#include "crashcore/mach_exception.h"
#include "crashcore/signal_handler.h"
#include "crashcore/task.h"
#include "platform/foundation/error.h"
#include "platform/foundation/exception.h"

enum : uint64_t {
    RCCrashSignalHandlerTypeBSD = 0,
    RCCrashSignalHandlerTypeMach = 1,
};

enum : uint64_t {
    RCCrashSymbolicationStrategyNone = 0,
    RCCrashSymbolicationStrategySymbolTable = 1 << 0,
    RCCrashSymbolicationStrategyObjC = 1 << 1,
    RCCrashSymbolicationStrategyAll =
        RCCrashSymbolicationStrategySymbolTable | RCCrashSymbolicationStrategyObjC,
};

class RCCrashReporterConfig {
  public:
    static RCCrashReporterConfig defaultConfiguration() { return RCCrashReporterConfig(); }
    RCCrashReporterConfig()
        : RCCrashReporterConfig(RCCrashSignalHandlerTypeBSD, RCCrashSymbolicationStrategyNone) {}
    RCCrashReporterConfig(uint64_t signalHandlerType, uint64_t symbolicationStrategy)
        : signalHandlerType_(signalHandlerType), symbolicationStrategy_(symbolicationStrategy) {}
    uint64_t signalHandlerType() const { return signalHandlerType_; }
    uint64_t symbolicationStrategy() const { return symbolicationStrategy_; }

  private:
    uint64_t signalHandlerType_;
    uint64_t symbolicationStrategy_;
};

// What runs after a crash report is written: handleSignal (null: nothing), on the crashing thread,
// so it must be async-signal-safe.
struct RCCrashReporterCallbacks {
    uint16_t version = 0;  // must be 0
    void* context = nullptr;
    void (*handleSignal)(siginfo_t* info, ucontext_t* uap, void* context) = nullptr;
};

namespace platform {
class Bundle;
}
class RCCrashHostInfo;

class RCCrashReporter {
  public:
    RCCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                    std::optional<std::string> applicationMarketingVersion, RCCrashReporterConfig config);
    // Identity from the bundle: its identifier, version (CFBundleVersion; "" with a warning when
    // missing) and short version.
    RCCrashReporter(const platform::Bundle& bundle, RCCrashReporterConfig config);
    // The main bundle's reporter with the default configuration, made once.
    static RCCrashReporter& sharedReporter();

    // Where reports live: Caches/<fixed name>/<identifier with "/" made "_">, holding the pending
    // report and "queued_reports".
    std::filesystem::path crashReportDirectory() const;
    std::filesystem::path crashReportPath() const;
    std::filesystem::path queuedCrashReportDirectory() const;

    // A pending report is a regular file at crashReportPath(): a link there is not followed, and
    // nothing else there (a folder, a pipe) is opened for reading; one larger than
    // kMaxPendingReportBytes is not read.
    static constexpr std::uint64_t kMaxPendingReportBytes = std::uint64_t{16} << 20;
    bool hasPendingCrashReport() const;
    std::optional<std::string> loadPendingCrashReportData(platform::Error* error = nullptr) const;
    bool purgePendingCrashReport(platform::Error* error = nullptr) const;

    // Before enabling (afterwards it throws a platform::Exception named "RCCrashReporterException").
    // The record is copied.
    void setCrashCallbacks(const RCCrashReporterCallbacks* callbacks);
    // Installs the crash handlers, once per process (whichever reporter does it): a second call
    // fails with RCCrashErrorAlreadyEnabled and changes nothing.
    bool enableCrashReporter(platform::Error* error = nullptr);
    bool enabled() const { return enabled_; }

    // The exception mask of the Mach exception mode for a host (null: unknown).
    static uint32_t machExceptionMask(const RCCrashHostInfo* host);
    // Starts an exception server calling `callback` with `context` and registers its port for the
    // task with this host's exception mask; the registrations it replaces go to *previousPortSet.
    // Null with an error (RCCrashErrorOperatingSystem) on failure.
    std::unique_ptr<RCCrashMachExceptionServer> enableMachExceptionServerWithPreviousPortSet(
        std::shared_ptr<RCCrashMachExceptionPortSet>* previousPortSet,
        RCCrashMachExceptionServerCallback callback, void* context, platform::Error* error = nullptr);

    const RCCrashReporterConfig& config() const { return config_; }
    // The configuration's strategy as the writer takes it (masked to the known bits).
    static uint32_t mapToAsyncSymbolicationStrategy(uint64_t strategy);

    // A report of the process as it is now, the calling thread marked crashed with its registers:
    // the report file's bytes, or nothing with an error of RCCrashReporterErrorDomain. Every other
    // thread is stopped for a moment (a thread blocked in a system call such as nanosleep or poll
    // may see it return early, with EINTR).
    std::optional<std::string> generateLiveReport(platform::Error* error = nullptr);
    // The same with `thread` marked crashed (its registers read while it is stopped).
    std::optional<std::string> generateLiveReportWithThread(rccrash_thread_t thread,
                                                            platform::Error* error = nullptr);

  private:
    bool populateCrashReportDirectory(platform::Error* error) const;
    std::optional<std::string> liveReport(rccrash_thread_t thread, uint64_t address, platform::Error* error);

    RCCrashReporterConfig config_;
    std::string applicationIdentifier_;
    std::string applicationVersion_;
    std::optional<std::string> applicationMarketingVersion_;
    bool enabled_ = false;
    // With the Mach exception mode: kept for the life of the process.
    std::shared_ptr<RCCrashMachExceptionServer> machServer_;
    std::shared_ptr<RCCrashMachExceptionPortSet> previousMachPorts_;
};

// The crash callback of the signal registry: resets the crash signals to their default action,
// writes the report, then calls handleSignal when the write succeeded; never handles the signal.
// Async-signal-safe.
bool rccrash_signal_callback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                             rccrash_signal_handler_callback_t* next);
// The crash callback of the exception server (Mach exception mode), on the server thread: passes
// the exception to the registrations that were there before, and when none handles it writes the
// report (the exception's thread marked crashed, with the exception type and codes) and calls
// handleSignal when the write succeeded. Answers KERN_FAILURE, so the process ends by the signal
// of the fault.
rccrash_mach_return_t rccrash_mach_exception_callback(rccrash_port_t task, rccrash_thread_t thread,
                                                      int32_t exception_type, const uint64_t* codes,
                                                      uint32_t code_count, void* context);
// The platform's uncaught-exception handler while capture is on: records the exception for the
// report, then aborts.
[[noreturn]] void rccrash_uncaught_exception_handler(const platform::Exception& exception);
// The crash signals, in the order they are registered.
inline constexpr int RCCRASH_CRASH_SIGNALS[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
