#include "crashcore/crash_reporter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "crashcore/image_list.h"
#include "crashcore/writer.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"

namespace {

struct LiveWrite {
    rccrash_log_writer_state_t* state;
    rccrash_thread_t crashed;
    rccrash_async_file_t* file;
    const rccrash_log_signal_info_t* siginfo;
};

rccrash_error_t writeWithState(rccrash_async_thread_state_t* state, void* context) {
    auto* w = static_cast<LiveWrite*>(context);
    return rccrash_log_writer_write(w->state, w->crashed, rccrash_shared_image_list(), w->file, w->siginfo,
                                    state, nullptr);
}

platform::Error posixError(int err, const std::string& description) {
    platform::Error e(RCCrashReporterErrorDomain, RCCrashErrorOperatingSystem, description);
    e.userInfo["NSUnderlyingError"] =
        platform::Value(std::string("NSPOSIXErrorDomain ") + std::to_string(err) + ": " + strerror(err));
    return e;
}

}  // namespace

RCCrashReporter::RCCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion,
                                 RCCrashReporterConfig config)
    : config_(config),
      applicationIdentifier_(std::move(applicationIdentifier)),
      applicationVersion_(std::move(applicationVersion)),
      applicationMarketingVersion_(std::move(applicationMarketingVersion)) {}

uint32_t RCCrashReporter::mapToAsyncSymbolicationStrategy(uint64_t strategy) {
    return static_cast<uint32_t>(strategy & RCCrashSymbolicationStrategyAll);
}

std::optional<std::string> RCCrashReporter::generateLiveReport(platform::Error* error) {
    return liveReport(rccrash_async_current_thread(), reinterpret_cast<uint64_t>(__builtin_return_address(0)),
                      error);
}

std::optional<std::string> RCCrashReporter::generateLiveReportWithThread(rccrash_thread_t thread,
                                                                         platform::Error* error) {
    return liveReport(thread, reinterpret_cast<uint64_t>(__builtin_return_address(0)), error);
}

std::optional<std::string> RCCrashReporter::liveReport(rccrash_thread_t thread, uint64_t address,
                                                       platform::Error* error) {
    // 1. A temporary file.
    const std::filesystem::path dir = platform::temporaryDir();
    platform::ensureDirectory(dir);
    std::string path = (dir / "live_crash_report.XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        platform::setError(error, posixError(errno, platform::localized("Failed to create temporary path")));
        return std::nullopt;
    }

    // 2. A fresh writer state and the limited file; what the write needs is made now.
    rccrash_task_prepare();
    rccrash_image_list_sync(rccrash_shared_image_list());
    rccrash_threads_prepare();
    rccrash_log_writer_state_t state;
    rccrash_log_writer_init(&state, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            mapToAsyncSymbolicationStrategy(config_.symbolicationStrategy()), true);
    rccrash_async_file_t file;
    rccrash_async_file_init(&file, fd, RCCRASH_REPORT_LIMIT_BYTES);

    // 3. SIGTRAP / TRAP_TRACE at the caller.
    const rccrash_log_bsd_signal_info_t bsd = {5, 2, address};
    const rccrash_log_signal_info_t siginfo = {&bsd, nullptr};

    // 4. The calling thread with its registers captured here; another thread while it is stopped.
    rccrash_error_t err;
    if (thread == rccrash_async_current_thread()) {
        LiveWrite live = {&state, thread, &file, &siginfo};
        err = rccrash_with_current_thread_state(writeWithState, &live);
    } else {
        err = rccrash_log_writer_write(&state, thread, rccrash_shared_image_list(), &file, &siginfo, nullptr,
                                       nullptr);
    }

    // 5.
    rccrash_log_writer_close(&state);
    const bool closed = rccrash_async_file_close(&file);
    if (err == RCCRASH_ERROR_NONE && !closed) err = RCCRASH_ERROR_OUTPUT;

    // 6.
    std::optional<std::string> result;
    if (err != RCCRASH_ERROR_NONE) {
        platform::logFormat("Write failed with error %s", rccrash_async_strerror(err));
        platform::setError(error, platform::Error(RCCrashReporterErrorDomain, RCCrashErrorUnknown,
                                                  "Failed to write the crash report to disk"));
    } else {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            result = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        } else {
            platform::setError(
                error, platform::Error(RCCrashReporterErrorDomain, RCCrashErrorUnknown,
                                       platform::localized("Unable to open live crash report for reading")));
        }
    }

    // 7.
    rccrash_log_writer_free(&state);
    if (unlink(path.c_str()) != 0)
        platform::logFormat("Failure occured deleting live crash report: %s", strerror(errno));
    return result;
}
