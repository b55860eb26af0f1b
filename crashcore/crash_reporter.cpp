#include "crashcore/crash_reporter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "crashcore/image_list.h"
#include "crashcore/process_info.h"
#include "crashcore/writer.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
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

// The fixed folder under Caches that holds one crash folder per application identifier.
constexpr const char* kCrashDataFolder = "org.dudir.crashcore";

// What the crash path reads: prepared once, when capture is enabled.
rccrash_crash_context_t gCrashContext;
std::atomic<void*> gCallbackContext{nullptr};
std::atomic<void (*)(siginfo_t*, ucontext_t*, void*)> gHandleSignal{nullptr};

std::mutex gEnableLock;
bool gEnabledOnce = false;  // never cleared

// Makes the folder (readable by all, whatever the umask) through no link inside the data folder.
bool makeDirectory(const std::filesystem::path& dir, int* err) {
    const platform::Folder folder = platform::Folder::open(dir, true, 0755);
    if (!folder)
        *err = folder.state() == platform::Folder::State::Failed ? static_cast<int>(folder.error().code)
                                                                 : ENOTDIR;
    return static_cast<bool>(folder);
}

// The bundle's identifier; without one, the process name (with a warning); without either, the
// reporter cannot be made.
std::string applicationIdentifierOf(const platform::Bundle& bundle) {
    if (std::optional<std::string> identifier = bundle.infoBundleIdentifier()) return *identifier;
    const std::shared_ptr<RCCrashProcessInfo> self = RCCrashProcessInfo::currentProcessInfo();
    if (!self || !self->processName() || self->processName()->empty())
        throw platform::Exception("RCCrashReporterException", "Can not determine process identifier or process name");
    platform::logFormat("[RCCrashReporter] Warning -- bundle identifier, using process name %s",
                        self->processName()->c_str());
    return *self->processName();
}

// Says at start, once, what keeps crash reports from being kept as they should: a folder that
// cannot be written loses every crash; something other than our file at the reserve's name is
// left alone (reports then go under another name, without room taken ahead).
void logReserveState(const rccrash_crash_context_t& context) {
    if (!context.reserve_path) return;
    const std::string reserve = context.reserve_path;
    const std::string folder = std::filesystem::path(reserve).parent_path().string();
    switch (context.reserve_state) {
        case RCCRASH_RESERVE_UNWRITABLE:
            platform::logFormat(
                "[RCCrashReporter] Crashes cannot be kept: the crash report folder %s cannot be "
                "written (%s)",
                folder.c_str(), strerror(context.reserve_errno));
            break;
        case RCCRASH_RESERVE_NOT_OURS:
            platform::logFormat(
                "[RCCrashReporter] %s is %s; it is left as it is, and crash reports are written "
                "under another name",
                reserve.c_str(),
                context.reserve_errno == ELOOP    ? "a symbolic link"
                : context.reserve_errno == EEXIST ? "not a regular file of ours"
                                                  : strerror(context.reserve_errno));
            break;
        case RCCRASH_RESERVE_TAKEN:
        case RCCRASH_RESERVE_NO_SPACE:
            break;
    }
}

}  // namespace

RCCrashReporter::RCCrashReporter(const platform::Bundle& bundle, RCCrashReporterConfig config)
    : config_(config),
      applicationIdentifier_(applicationIdentifierOf(bundle)),
      applicationVersion_(bundle.version()) {
    if (applicationVersion_.empty())
        platform::logFormat("[RCCrashReporter] Warning -- bundle version unavailable");
    const std::string shortVersion = bundle.shortVersion();
    if (!shortVersion.empty()) applicationMarketingVersion_ = shortVersion;
}

RCCrashReporter& RCCrashReporter::sharedReporter() {
    static RCCrashReporter* shared = new RCCrashReporter(platform::Bundle::main(), RCCrashReporterConfig());
    return *shared;
}

std::filesystem::path RCCrashReporter::crashReportDirectory() const {
    std::string name = applicationIdentifier_;
    for (char& c : name)
        if (c == '/') c = '_';
    return platform::cachesDir() / kCrashDataFolder / name;
}

std::filesystem::path RCCrashReporter::crashReportPath() const {
    return crashReportDirectory() / "live_report.rccrash";
}

std::filesystem::path RCCrashReporter::queuedCrashReportDirectory() const {
    return crashReportDirectory() / "queued_reports";
}

bool RCCrashReporter::populateCrashReportDirectory(platform::Error* error) const {
    int err = 0;
    if (!makeDirectory(crashReportDirectory(), &err) || !makeDirectory(queuedCrashReportDirectory(), &err)) {
        platform::setError(error, posixError(err, "Could not create the crash report directory"));
        return false;
    }
    return true;
}

bool RCCrashReporter::hasPendingCrashReport() const {
    const std::optional<platform::FolderEntry> found = platform::lookAt(crashReportPath());
    return found && found->isFile();
}

std::optional<std::string> RCCrashReporter::loadPendingCrashReportData(platform::Error* error) const {
    // Not through a link (the file's or a folder's), and without waiting on a pipe someone left there.
    platform::Error readError;
    platform::DataFile file = platform::readDataFile(crashReportPath(), kMaxPendingReportBytes, &readError);
    if (!file) {
        const int err = readError.code > 0 ? static_cast<int>(readError.code) : EIO;
        platform::setError(error, posixError(err, "Could not read the pending crash report"));
        return std::nullopt;
    }
    return std::move(file.bytes);
}

bool RCCrashReporter::purgePendingCrashReport(platform::Error* error) const {
    platform::Error removeError;
    if (!platform::removeDataFile(crashReportPath(), &removeError)) {
        const int err = removeError.code > 0 ? static_cast<int>(removeError.code) : EIO;
        platform::setError(error, posixError(err, "Could not remove the pending crash report"));
        return false;
    }
    return true;
}

void RCCrashReporter::setCrashCallbacks(const RCCrashReporterCallbacks* callbacks) {
    if (enabled_)
        throw platform::Exception("RCCrashReporterException", "The crash reporter has alread been enabled");
    if (!callbacks) return;
    if (callbacks->version != 0) {
        fprintf(stderr, "Assertion failed: callbacks->version == 0\n");
        abort();
    }
    gCallbackContext.store(callbacks->context);
    gHandleSignal.store(callbacks->handleSignal);
}

uint32_t RCCrashReporter::machExceptionMask(const RCCrashHostInfo* host) {
    if (host && host->darwinVersion().major >= 13) return 4206;
    return 110;
}

bool RCCrashReporter::enableCrashReporter(platform::Error* error) {
    // 1. Once per process, whichever reporter asks.
    {
        std::lock_guard<std::mutex> lock(gEnableLock);
        if (gEnabledOnce) {
            platform::setError(error, platform::Error(RCCrashReporterErrorDomain, RCCrashErrorAlreadyEnabled,
                                                      "A RCCrashReporter instance has already been enabled"));
            return false;
        }
        gEnabledOnce = true;
    }
    // 2. The folders.
    if (!populateCrashReportDirectory(error)) return false;

    // 3-5. Everything the crash path stands on.
    if (rccrash_log_writer_init(
            &gCrashContext.writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
            mapToAsyncSymbolicationStrategy(config_.symbolicationStrategy()), false) != RCCRASH_ERROR_NONE ||
        rccrash_crash_context_prepare(&gCrashContext, crashReportPath().c_str()) != RCCRASH_ERROR_NONE) {
        platform::setError(error, platform::Error(RCCrashReporterErrorDomain, RCCrashErrorOperatingSystem,
                                                  "Could not prepare the crash report writer"));
        return false;
    }

    logReserveState(gCrashContext);

    // 6. The handlers.
    if (config_.signalHandlerType() == RCCrashSignalHandlerTypeBSD) {
        for (int signo : RCCRASH_CRASH_SIGNALS) {
            if (!RCCrashSignalHandler::sharedHandler().registerHandlerForSignal(
                    signo, rccrash_signal_callback, &gCrashContext, error))
                return false;
        }
    } else if (config_.signalHandlerType() == RCCrashSignalHandlerTypeMach) {
        // abort() still comes as a signal; every fault comes to the exception server, which
        // writes the report while the faulting thread waits.
        if (!RCCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGABRT, rccrash_signal_callback,
                                                                            &gCrashContext, error))
            return false;
        std::shared_ptr<RCCrashMachExceptionPortSet> previous;
        std::unique_ptr<RCCrashMachExceptionServer> server = enableMachExceptionServerWithPreviousPortSet(
            &previous, rccrash_mach_exception_callback, &gCrashContext, error);
        if (!server) return false;
        machServer_ = std::move(server);
        previousMachPorts_ = previous;
        // Kept for the life of the process, whatever becomes of this reporter.
        static auto* keep = new std::vector<std::shared_ptr<void>>();
        keep->push_back(machServer_);
        keep->push_back(previousMachPorts_);
        // Read on the server thread only once a fault's message has come through the port layer.
        if (previous) gCrashContext.previous_mach_ports = previous->asyncSafeRepresentation();
        // No kernel here turns faults into exception messages: the fault signals' handler does.
        if (!rccrash_mach_exception_delivery_install(error)) return false;
    }

    // 7.
    platform::setUncaughtExceptionHandler(rccrash_uncaught_exception_handler);
    // 8.
    enabled_ = true;
    return true;
}

namespace {

// Ends the process by `signo` at once, from inside a handler that may have it blocked.
[[noreturn]] void endProcessBySignal(int signo) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    raise(signo);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);  // delivered here, ending the process
    _exit(128 + signo);
}

}  // namespace

bool rccrash_signal_callback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                             rccrash_signal_handler_callback_t*) {
    // 1. The registers of the fault, declared at once: should another thread's crash own the
    // report, its writer lists this thread with them (rather than stopping it in this handler).
    rccrash_async_thread_state_t state;
    rccrash_async_thread_state_init_from_mcontext(&state, uap);
    const rccrash_thread_t self = rccrash_async_current_thread();
    const bool declared = rccrash_threads_declare_stopped(&state);

    // 2. Crashes that come together: the first writes the report. The handlers stay installed
    // meanwhile, so a second crash comes here too instead of ending the process unwritten.
    switch (rccrash_claim_report(self, signo)) {
        case RCCRASH_REPORT_TAKEN:
            // Another thread's crash is written (this thread among its threads) and ends the
            // process by its signal: wait for that here, leaving the file alone.
            for (;;) pause();
        case RCCRASH_REPORT_CLAIMED_BEFORE:
            // A fault inside this thread's own write: the report is lost; end as the first crash.
            endProcessBySignal(rccrash_report_claim_signal());
        case RCCRASH_REPORT_CLAIMED:
            break;
    }
    if (declared) rccrash_threads_withdraw_declaration();

    // 3-4. A signal sent by a process (kill, tgkill, abort: si_code <= 0) has no fault address; its
    // siginfo holds the sender's pid and uid there, which the report has no field for.
    rccrash_log_bsd_signal_info_t bsd;
    rccrash_signal_translate(signo, info ? info->si_code : 0, &bsd.signo, &bsd.code);
    bsd.address = info && info->si_code > 0 ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    const rccrash_log_signal_info_t siginfo = {&bsd, nullptr};
    const rccrash_error_t err =
        rccrash_write_report(static_cast<rccrash_crash_context_t*>(context), self, &state, &siginfo);
    // 5.
    if (err == RCCRASH_ERROR_NONE) {
        if (auto handle = gHandleSignal.load()) handle(info, uap, gCallbackContext.load());
    }
    // 6. Not handled: the signal's default action ends the process.
    return false;
}

std::unique_ptr<RCCrashMachExceptionServer> RCCrashReporter::enableMachExceptionServerWithPreviousPortSet(
    std::shared_ptr<RCCrashMachExceptionPortSet>* previousPortSet,
    RCCrashMachExceptionServerCallback callback, void* context, platform::Error* error) {
    // 1.
    const std::shared_ptr<RCCrashHostInfo> host = RCCrashHostInfo::currentHostInfo();
    const uint32_t mask = machExceptionMask(host.get());
    // 2.
    platform::Error serverError;
    std::unique_ptr<RCCrashMachExceptionServer> server =
        RCCrashMachExceptionServer::initWithCallBack(callback, context, &serverError);
    if (!server) {
        platform::Error e(RCCrashReporterErrorDomain, RCCrashErrorOperatingSystem,
                          "Failed to instantiate the Mach exception server.");
        e.userInfo["NSUnderlyingError"] = platform::Value(serverError.description());
        platform::setError(error, e);
        return nullptr;
    }
    // 3.
    std::shared_ptr<RCCrashMachExceptionPort> port = server->exceptionPortWithMask(mask);
    if (!port) {
        platform::setError(error, platform::Error(RCCrashReporterErrorDomain, RCCrashErrorOperatingSystem,
                                                  "Failed to instantiate the Mach exception port."));
        return nullptr;
    }
    // 4.
    if (!port->registerForTask(RCCRASH_MACH_TASK_SELF, previousPortSet)) {
        platform::setError(error, platform::Error(RCCrashReporterErrorDomain, RCCrashErrorOperatingSystem,
                                                  "Failed to set the target task's mach exception ports."));
        return nullptr;
    }
    // 5.
    return server;
}

namespace {
// A signal number of the report's tables as Linux numbers it (0: Linux has no such signal).
int linuxSignal(int32_t reportSigno) {
    switch (reportSigno) {
        case RCCRASH_REPORT_SIGBUS:
            return SIGBUS;
        case RCCRASH_REPORT_SIGSYS:
            return SIGSYS;
        case RCCRASH_REPORT_SIGEMT:
            return 0;
        default:
            return reportSigno;
    }
}
}  // namespace

rccrash_mach_return_t rccrash_mach_exception_callback(rccrash_port_t task, rccrash_thread_t thread,
                                                      int32_t exception_type, const uint64_t* codes,
                                                      uint32_t code_count, void* context) {
    auto* crashContext = static_cast<rccrash_crash_context_t*>(context);
    // 1.
    const rccrash_mach_return_t forwarded = rccrash_forward_mach_exception(
        task, thread, exception_type, codes, code_count, &crashContext->previous_mach_ports);
    if (forwarded == RCCRASH_MACH_SUCCESS) return forwarded;
    // 2.
    siginfo_t mapped;
    if (!rccrash_mach_exception_to_signal(exception_type, codes, code_count, &mapped))
        return RCCRASH_MACH_FAILURE;
    // Only the first crash is written; a later one leaves the report to it.
    if (rccrash_claim_report(thread, linuxSignal(mapped.si_signo)) != RCCRASH_REPORT_CLAIMED)
        return RCCRASH_MACH_FAILURE;
    // 3. (The reader takes at most 255 codes; a fault has two.)
    const rccrash_log_bsd_signal_info_t bsd = {mapped.si_signo, mapped.si_code,
                                               reinterpret_cast<uint64_t>(mapped.si_addr)};
    const rccrash_log_mach_signal_info_t mach = {exception_type, codes, code_count < 255 ? code_count : 255};
    const rccrash_log_signal_info_t siginfo = {&bsd, &mach};
    // 4. The server thread's own registers; the exception's thread is the crashed one.
    rccrash_write_report_with_state_context_t write = {crashContext, thread, &siginfo};
    const rccrash_error_t err = rccrash_with_current_thread_state(rccrash_write_report_with_state, &write);
    // 5.
    if (err == RCCRASH_ERROR_NONE) {
        if (auto handle = gHandleSignal.load()) {
            siginfo_t info = mapped;
            info.si_signo = linuxSignal(mapped.si_signo);
            ucontext_t uc;
            memset(&uc, 0, sizeof uc);
            handle(&info, &uc, gCallbackContext.load());
        }
    }
    // 6.
    return RCCRASH_MACH_FAILURE;
}

void rccrash_uncaught_exception_handler(const platform::Exception& exception) {
    const std::vector<uint64_t> stack = exception.callStackReturnAddresses();
    rccrash_log_writer_set_exception(&gCrashContext.writer, exception.name().c_str(),
                                     exception.reason().c_str(), stack.data(), stack.size());
    abort();
}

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
    const platform::Folder dir = platform::Folder::open(platform::temporaryDir(), true);
    std::string name;
    const int fd = platform::createTemporaryFile(dir, "live_crash_report.", &name);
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
        platform::DataFile written = platform::readDataFile(dir, name, RCCRASH_REPORT_LIMIT_BYTES);
        if (written) {
            result = std::move(written.bytes);
        } else {
            platform::setError(
                error, platform::Error(RCCrashReporterErrorDomain, RCCrashErrorUnknown,
                                       platform::localized("Unable to open live crash report for reading")));
        }
    }

    // 7.
    rccrash_log_writer_free(&state);
    if (unlinkat(dir.fd(), name.c_str(), 0) != 0)
        platform::logFormat("Failure occured deleting live crash report: %s", strerror(errno));
    return result;
}
