#pragma once
// The reporter: the class through which crash reporting uses crash capture. Here: its
// configuration, its identity, and live reports (a report of the process as it is now, taken on
// request, with no signal involved).
#include <cstdint>
#include <optional>
#include <string>

#include "crashcore/crash_report.h"
#include "crashcore/task.h"
#include "platform/foundation/error.h"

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

class RCCrashReporter {
  public:
    RCCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                    std::optional<std::string> applicationMarketingVersion, RCCrashReporterConfig config);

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
    std::optional<std::string> liveReport(rccrash_thread_t thread, uint64_t address, platform::Error* error);

    RCCrashReporterConfig config_;
    std::string applicationIdentifier_;
    std::string applicationVersion_;
    std::optional<std::string> applicationMarketingVersion_;
};
