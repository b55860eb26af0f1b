/*
 * Adapts crashcore's crash reporter to the interface the crash manager works with.
 * rvz_useCrashcoreReporter registers a maker function; when that is called with a configuration,
 * it builds an adapter that owns one reporter and forwards the calls to it. Nothing is captured
 * until enableCrashReporter is called on the adapter.
 */
#include "sdk/crash/crashcore_reporting.h"

#include <memory>

#include "crashcore/crash_reporter.h"
#include "platform/foundation/bundle.h"
#include "sdk/crash/crash_reporter.h"

namespace sdk {

namespace {

class CrashcoreReporting : public RVZCrashReporting {
  public:
    // The two settings are passed on by numeric value, so the enumerators on both sides must keep
    // matching numbers.
    explicit CrashcoreReporting(const RVZCrashReporterConfig& config)
        : reporter_(platform::Bundle::main(),
                    RCCrashReporterConfig(static_cast<uint64_t>(config.signalHandlerType),
                                          static_cast<uint64_t>(config.symbolicationStrategy))) {}

    bool hasPendingCrashReport() override { return reporter_.hasPendingCrashReport(); }
    std::optional<std::filesystem::path> pendingCrashReportPath() const override {
        return reporter_.crashReportPath();
    }
    std::optional<std::string> loadPendingCrashReportData(platform::Error* error) override {
        return reporter_.loadPendingCrashReportData(error);
    }
    bool purgePendingCrashReport(platform::Error* error) override {
        return reporter_.purgePendingCrashReport(error);
    }
    void setCrashCallbacks(const RVZReporterCallbacks* callbacks) override {
        // Null leaves the callbacks set earlier in place; it does not clear them.
        if (!callbacks) return;
        // The two callback structs are separate types, so the fields are carried over one by one;
        // a field added to one needs a line here.
        RCCrashReporterCallbacks copy;
        copy.version = static_cast<uint16_t>(callbacks->version);
        copy.context = callbacks->context;
        copy.handleSignal = callbacks->handleSignal;
        reporter_.setCrashCallbacks(&copy);
    }
    bool enableCrashReporter(platform::Error* error) override { return reporter_.enableCrashReporter(error); }

  private:
    RCCrashReporter reporter_;
};

}  // namespace

void rvz_useCrashcoreReporter() {
    rvz_setCrashReporterMaker(
        [](const RVZCrashReporterConfig& config) { return std::make_unique<CrashcoreReporting>(config); });
}

}  // namespace sdk
