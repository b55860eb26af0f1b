/*
 * Sets up crash capture, works out at start whether the previous session crashed or was killed,
 * and saves pending telemetry when a crash happens. startManager registers observers, runs the
 * one-time set-up, reads the markers the last session left in the user defaults and then resets
 * them; the observers keep them current for the next launch. Hooks, callbacks and the reporter
 * maker belong before startManager, because set-up reads them once per process. Members are
 * guarded by mutex_, process-wide values by gProcessMutex, and what the crash-time callback needs
 * sits in atomics, since a signal handler must not wait for a lock.
 */
#include "sdk/crash/crash_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crashcore/crash_report.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/application_state.h"
#include "platform/runloop/main_loop.h"
#include "platform/system/system_info.h"
#include "platform/ui/alert_view.h"
#include "sdk/core/logger.h"
#include "sdk/core/sdk_manager.h"

namespace fs = std::filesystem;

namespace sdk {

namespace {

// ---- process-wide records, written before a crash and read at crash time without locks ----
std::atomic<void*> gUserContext{nullptr};
std::atomic<void (*)(void*)> gUserHandleSignal{nullptr};
// Passed to the reporter by address during set-up. Its context stays null until setCrashCallbacks
// supplies one.
RVZReporterCallbacks gReporterCallbacks{0, nullptr, rvz_crashTimeCallback};
// The crash-time telemetry file: its name, in its folder held open since it was chosen (reached then
// through no link, so the crash-time write goes nowhere else whatever replaces the folder meanwhile).
std::atomic<char*> gTelemetryPath{nullptr};
// -1 means no folder is held, and the crash-time callback then writes nothing.
std::atomic<int> gTelemetryFolder{-1};
// The first hook supplies the text and the second lets go of it; they are replaced as a pair.
std::atomic<RVZPendingTelemetryBufferHook> gPendingTelemetryBuffer{nullptr};
std::atomic<RVZPendingTelemetryBufferReleaseHook> gPendingTelemetryRelease{nullptr};

// ---- process-wide once values ----
std::mutex gProcessMutex;
// This flag and the values after it are guarded by gProcessMutex.
bool gSetupDone = false;
bool gAppKillMarkersWritten = false;
std::function<std::optional<std::string>()> gTelemetryPathProvider;
RVZCrashReporterMaker gReporterMaker;
std::function<double()> gNow;
// Empty means the system is asked; a value replaces its answer.
std::optional<bool> gDebuggerOverride;

// The 31 years hold 8 leap days: (31 * 365 + 8) * 86400 = 978307200.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Seconds since 2001. A test clock must already count from there, since its value is returned
// unshifted. It is copied out so that it runs without the lock.
double nowSinceReferenceDate() {
    std::function<double()> now;
    {
        std::lock_guard<std::mutex> lock(gProcessMutex);
        now = gNow;
    }
    return now ? now() : platform::wallTimeSeconds() - kSecondsFrom1970To2001;
}

platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }

// Runs observer blocks on the main thread: at once when posted there, else queued to it.
platform::NotificationCenter::Executor mainQueue() {
    return [](std::function<void()> block) {
        auto& loop = platform::MainLoop::main();
        if (loop.isMainThread())
            block();
        else
            loop.post(std::move(block));
    };
}

bool isActive() { return platform::currentApplicationState() == platform::ApplicationStateValue::Active; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hooks and the crash-time callback

void rvz_setCrashReporterMaker(RVZCrashReporterMaker maker) {
    // Must be in place before the first startManager of the process: runOneTimeSetup asks for it
    // once.
    std::lock_guard<std::mutex> lock(gProcessMutex);
    gReporterMaker = std::move(maker);
}

// Returns a copy, so the caller runs the maker without holding the lock.
RVZCrashReporterMaker rvz_crashReporterMaker() {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    return gReporterMaker;
}

// The old hook is withdrawn first and the new one published last. A crash-time reader loads the
// hook before the release, so once it sees the new hook it also sees the release that goes with
// it.
void rvz_setPendingTelemetryBufferHook(RVZPendingTelemetryBufferHook hook, RVZPendingTelemetryBufferReleaseHook release) {
    gPendingTelemetryBuffer.store(nullptr, std::memory_order_seq_cst);
    gPendingTelemetryRelease.store(release, std::memory_order_seq_cst);
    gPendingTelemetryBuffer.store(hook, std::memory_order_seq_cst);
}

void rvz_setTelemetryFilePathProvider(std::function<std::optional<std::string>()> provider) {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    gTelemetryPathProvider = std::move(provider);
}

// Runs inside a signal handler, so it may not allocate, lock or log; it keeps to atomics, plain
// system calls and the registered hooks. Telemetry is written first and the application's handler
// runs last, so a handler that does not return cannot cost the telemetry.
void rvz_crashTimeCallback(siginfo_t*, ucontext_t*, void* context) {
    // The handler can interrupt code that is about to read errno, so the value is put back at the
    // end.
    const int savedErrno = errno;
    // The text is held from here until it is written: the other threads run again by now, and an
    // append there must not free it under the write.
    RVZPendingTelemetryBufferHook hook = gPendingTelemetryBuffer.load(std::memory_order_acquire);
    RVZPendingTelemetryBufferReleaseHook release = gPendingTelemetryRelease.load(std::memory_order_acquire);
    const char* buffer = hook ? hook() : nullptr;
    const char* path = gTelemetryPath.load(std::memory_order_acquire);
    const int folder = gTelemetryFolder.load(std::memory_order_acquire);
    // All three are needed. The folder is published after the name, so a crash between the two
    // finds -1 here and skips the write.
    if (buffer && path && folder >= 0) {
        // The symbolic flags: the platform's numeric value of the three differs between systems.
        int fd = ::openat(folder, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            std::size_t length = std::strlen(buffer);
            std::size_t done = 0;
            // write may take only part of the text. With 10 bytes and a first write of 4, the next
            // starts at offset 4 with 6 left. An interrupted call is repeated; any other failure
            // gives up and leaves what was written.
            while (done < length) {
                ssize_t n = ::write(fd, buffer + done, length - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }
    // Follows every call of the hook, even when it gave no text or the file could not be opened.
    if (hook && release) release();
    // Receives the context the reporter passed in, not the one stored in gUserContext.
    if (auto handleSignal = gUserHandleSignal.load(std::memory_order_acquire)) handleSignal(context);
    errno = savedErrno;
}

// ---------------------------------------------------------------------------------------------
// Set-up

RVZCrashManager::RVZCrashManager(OptString appIdentifier, long appEnvironment,
                                 std::shared_ptr<RVZRedodoVizClient> client)
    : RVZSdkBaseManager(std::move(appIdentifier), appEnvironment), client_(std::move(client)) {
    auto& d = defaults();
    unsigned status = RVZCrashManagerStatusAlwaysAsk;
    // A missing status is told apart from a stored one, so the default is worked out only on the
    // first run.
    if (!d.stringForKey(kRVZCrashManagerStatus)) {
        if (d.boolForKey(kRVZCrashAutomaticallySendReports)) {
            status = RVZCrashManagerStatusAutoSend;
            // Carries the older on/off setting over into the status and removes it, so it counts
            // only once.
            d.removeObject(kRVZCrashAutomaticallySendReports);
        }
        // Saved at once, so later launches take the other branch.
        d.setInteger(kRVZCrashManagerStatus, status);
    } else {
        status = static_cast<unsigned>(d.integerForKey(kRVZCrashManagerStatus));
    }
    status_ = status;
    crashesDir_ = rvz_sdkCacheDirectory();
    settingsFile_ = crashesDir_ / kRVZCrashManagerSettingsFile;
    analyzerFile_ = crashesDir_ / kRVZCrashManagerAnalyzerFile;
    // Only a warning; construction goes on. Extensions are exempt from the message.
    if (!rvz_sdkResourceBundle() && !rvz_isInAppExtension()) {
        RVZ_LOG_WARNING("[DodaruVAR] WARNING: %s is missing, will send reports automatically!",
                        "DodaruVARResources.bundle");
    }
}

// Three things can still call back into this object: the observers, the delayed processing and the
// alert, which others may hold. Each is cut off here, because their callbacks would reach a
// destroyed manager.
RVZCrashManager::~RVZCrashManager() {
    unregisterObservers();
    if (delayedProcessing_) platform::MainLoop::main().cancel(delayedProcessing_);
    if (alert_) alert_->didDismissWithButtonIndex = nullptr;
}

unsigned RVZCrashManager::crashManagerStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

// Lasts beyond this run: the constructor reads the stored value at the next launch. The lock is
// released before the defaults are touched.
void RVZCrashManager::setCrashManagerStatus(unsigned status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
    }
    defaults().setInteger(kRVZCrashManagerStatus, status);
}

bool RVZCrashManager::shouldShowAlwaysButton() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return showAlwaysButton_;
}
void RVZCrashManager::setShowAlwaysButton(bool v) {
    std::lock_guard<std::mutex> lock(mutex_);
    showAlwaysButton_ = v;
}
void RVZCrashManager::setAlertViewHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    alertViewHandler_ = std::move(handler);
}

void RVZCrashManager::setServerURL(OptString url) {
    // An unchanged URL keeps the current client.
    if (url == serverURL()) return;
    RVZSdkBaseManager::setServerURL(url);
    // A new client, not a change to the old one, which the SDK manager shares and whose base URL
    // must stay as it is.
    client_ = std::make_shared<RVZRedodoVizClient>(url.value_or(""));
}

bool RVZCrashManager::didCrashInLastSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return didCrashInLastSession_;
}
// The shared pointer is copied under the lock, so the caller's details stay valid even if the
// manager later replaces them.
std::shared_ptr<const RVZCrashDetails> RVZCrashManager::lastSessionCrashDetails() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSessionCrashDetails_;
}
bool RVZCrashManager::didReceiveMemoryWarningInLastSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return didReceiveMemoryWarningInLastSession_;
}
double RVZCrashManager::timeIntervalCrashInLastSessionOccurred() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeIntervalCrashInLastSessionOccurred_;
}
platform::UncaughtExceptionHandler RVZCrashManager::exceptionHandler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exceptionHandler_;
}
bool RVZCrashManager::isSetUp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isSetup_;
}
bool RVZCrashManager::isStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}
OptString RVZCrashManager::lastCrashFilename() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCrashFilename_;
}
// Returned by value, so a caller can walk the list while the manager changes its own.
std::vector<std::string> RVZCrashManager::crashFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return crashFiles_;
}
std::map<std::string, bool> RVZCrashManager::approvedCrashReports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return approvedCrashReports_;
}
bool RVZCrashManager::isSendingInProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendingInProgress_;
}
std::shared_ptr<ui::AlertView> RVZCrashManager::consentAlert() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alert_;
}

// The base class stores the general delegate type. The result is null when the delegate is gone or
// does not implement the crash hooks, and otherwise keeps it alive during the call.
std::shared_ptr<RVZCrashManagerDelegate> RVZCrashManager::crashDelegate() const {
    return std::dynamic_pointer_cast<RVZCrashManagerDelegate>(delegate().lock());
}

void RVZCrashManager::startManager() {
    // When disabled nothing starts: no observers, no capture and no markers for the next launch.
    if (crashManagerStatus() == RVZCrashManagerStatusDisabled) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
    }
    registerObservers();
    loadSettings();
    if (!isSetUp()) runOneTimeSetup();

    auto& d = defaults();
    // Still the last session's value, as the reset comes further down. With nothing stored, as on
    // a first launch, the member keeps its default.
    if (d.hasStoredValue(kRVZAppDidReceiveLowMemoryNotification)) {
        bool low = d.boolForKey(kRVZAppDidReceiveLowMemoryNotification);
        std::lock_guard<std::mutex> lock(mutex_);
        didReceiveMemoryWarningInLastSession_ = low;
    }

    // Counts as a kill when the last session came to the foreground and never recorded leaving it.
    // A missing marker, as on a first launch, is no evidence, and a real crash takes precedence so
    // one session is not reported twice.
    if (!didCrashInLastSession() && enableAppNotTerminatingCleanlyDetection_ &&
        d.hasStoredValue(kRVZAppWentIntoBackgroundSafely) && !d.boolForKey(kRVZAppWentIntoBackgroundSafely)) {
        std::optional<bool> consider;
        if (auto delegate = crashDelegate()) consider = delegate->considerAppNotTerminatedCleanlyReportForCrashManager(*this);
        // Without a delegate, or with the hook not implemented, the report is made.
        if (consider.value_or(true)) {
            RVZ_LOG_VERBOSE("INFO: App kill detected, creating crash report.");
            createCrashReportForAppKill();
            std::lock_guard<std::mutex> lock(mutex_);
            didCrashInLastSession_ = true;
        }
    }

    // Must follow the kill check, because it overwrites the marker that check reads. It is called
    // directly for an application that is already active.
    if (isActive()) appEnteredForeground();
    // From here on the key describes the current session.
    d.setBool(kRVZAppDidReceiveLowMemoryNotification, false);
    if (rvz_isBeforeIOS8()) d.synchronize();
    triggerDelayedProcessing();
    RVZ_LOG_VERBOSE("VERBOSE: CrashManager startManager has finished.");
}

void RVZCrashManager::runOneTimeSetup() {
    {
        // Check and set happen under one lock, so two managers starting together cannot both
        // install capture. The one that returns here keeps its own isSetup_ false.
        std::lock_guard<std::mutex> lock(gProcessMutex);
        if (gSetupDone) return;  // another manager of this process set up capture already
        gSetupDone = true;
    }
    RVZCrashReporterConfig config;
    config.signalHandlerType = enableMachExceptionHandler_ ? RVZCrashSignalHandlerTypeMach : RVZCrashSignalHandlerTypeBSD;
    config.symbolicationStrategy =
        enableOnDeviceSymbolication_ ? RVZCrashSymbolicationStrategyAll : RVZCrashSymbolicationStrategyNone;
    // Without a maker the pointer stays empty; set-up still continues and logs the lack below.
    if (RVZCrashReporterMaker maker = rvz_crashReporterMaker()) rcCrashReporter_ = maker(config);

    // A report from the last session is handled before capture is enabled, and also under a
    // debugger, since the early return for that comes later.
    if (rcCrashReporter_ && rcCrashReporter_->hasPendingCrashReport()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            didCrashInLastSession_ = true;
        }
        handleCrashReport();
    }

    // Outside the store a debugger takes the crashes first, so capture is left off but set-up
    // still counts as done. A store build does not make this check.
    if (appEnvironment() != RVZDistributionEnvironmentAppStore && isDebuggerAttached()) {
        RVZ_LOG_WARNING(
            "[DodaruVAR] WARNING: Detecting crashes is NOT enabled due to running the app with a debugger "
            "attached.");
        std::lock_guard<std::mutex> lock(mutex_);
        isSetup_ = true;
        return;
    }

    // Remembered so that the comparison after enabling can show whether a new handler was
    // installed.
    platform::UncaughtExceptionHandler previous = platform::getUncaughtExceptionHandler();
    // The telemetry target is chosen before capture is enabled, so even the first crash finds it
    // ready.
    configDefaultCrashCallback();
    if (rcCrashReporter_) {
        // Before enabling, because that is when the reporter copies the record.
        rcCrashReporter_->setCrashCallbacks(&gReporterCallbacks);
        platform::Error error;
        if (!rcCrashReporter_->enableCrashReporter(&error)) {
            RVZ_LOG_ERROR("[DodaruVAR] ERROR: Could not enable crash reporter: %s", error.text.c_str());
        }
    } else {
        RVZ_LOG_ERROR("[DodaruVAR] ERROR: Could not enable crash reporter: %s",
                      "this program has no crash capture built in");
    }
    platform::UncaughtExceptionHandler current = platform::getUncaughtExceptionHandler();
    // An unchanged handler means the installation did not take hold. That is also the outcome when
    // there is no reporter.
    if (current && current != previous) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exceptionHandler_ = current;
        }
        RVZ_LOG_INFO("INFO: Exception handler successfully initialized.");
    } else {
        RVZ_LOG_ERROR(
            "[DodaruVAR] ERROR: Exception handler could not be set. Make sure there is no other exception handler "
            "set up!");
    }
    // Uncaught C++ exceptions have a handler list of their own; this is added whether or not a
    // reporter exists.
    RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(rvz_uncaughtCXXExceptionHandler);
    std::lock_guard<std::mutex> lock(mutex_);
    isSetup_ = true;
}

void RVZCrashManager::setCrashCallbacks(const RVZCrashManagerCallbacks* callbacks) {
    if (!callbacks) return;
    // A late call is still stored. The signal handler takes effect even then, because the
    // crash-time callback loads it at the moment of the crash; the context does not.
    if (isSetUp()) RVZ_LOG_WARNING("WARNING: CrashCallbacks need to be configured before calling startManager!");
    gUserContext.store(callbacks->context);
    gUserHandleSignal.store(callbacks->handleSignal);
    // The reporter copied its record when capture was enabled: a later context does not reach it.
    gReporterCallbacks.context = callbacks->context;
}

void RVZCrashManager::configDefaultCrashCallback() {
    std::function<std::optional<std::string>()> provider;
    {
        std::lock_guard<std::mutex> lock(gProcessMutex);
        provider = gTelemetryPathProvider;
    }
    // The first path taken holds for the process, so later calls do not ask the provider again.
    if (!provider || gTelemetryPath.load()) return;  // fixed once taken
    std::optional<std::string> path = provider();
    if (!path || path->empty()) return;
    const fs::path file(*path);
    // The path is split: for "logs/t.txt" the folder "logs" is opened now and only "t.txt" is kept
    // for the crash. A path ending in "/" has no file name and is refused.
    const platform::Folder folder = platform::Folder::open(file.parent_path());
    if (!folder || file.filename().empty()) return;
    // A descriptor of its own, independent of the local Folder object, and closed on exec so that
    // child processes do not inherit it.
    const int held = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (held < 0) return;
    // A heap copy, since `file` ends with this function while the crash-time callback may read the
    // name at any later time.
    char* copy = ::strdup(file.filename().c_str());
    char* expected = nullptr;
    // If another thread published a name first, that one stays and both resources taken here are
    // given back.
    if (!gTelemetryPath.compare_exchange_strong(expected, copy)) {
        std::free(copy);
        ::close(held);
        return;
    }
    // Published last; until then the callback sees -1 and writes nothing.
    gTelemetryFolder.store(held, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Observers and markers

void RVZCrashManager::registerObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // The blocks below capture a bare `this`, so they must not outlive the manager: alive_ goes
    // along as their owner and the destructor removes them.
    std::weak_ptr<const void> owner = alive_;
    auto add = [&](platform::NotificationCenter::Token& token, const char* name, std::function<void()> action) {
        // A non-zero token is already registered, so a repeated startManager does not double the
        // observers.
        if (token) return;
        token = center.addObserver(name, owner, [action](const platform::Notification&) { action(); }, mainQueue());
    };
    add(didBecomeActiveObserver_, platform::kDidBecomeActiveNotification, [this] { triggerDelayedProcessing(); });
    add(networkDidBecomeReachableObserver_, kRVZSdkNetworkDidBecomeReachable, [this] { triggerDelayedProcessing(); });
    add(willTerminateObserver_, platform::kWillTerminateNotification, [this] { leavingAppSafely(); });
    add(didEnterBackgroundObserver_, platform::kDidEnterBackgroundNotification, [this] { leavingAppSafely(); });
    add(willEnterForegroundObserver_, platform::kWillEnterForegroundNotification, [this] { appEnteredForeground(); });
    add(didReceiveMemoryWarningObserver_, kRVZDidReceiveMemoryWarningNotification, [this] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Warnings can come in bursts; only the first is written, as the marker would not
            // change again.
            if (lowMemoryLogged_) return;
            lowMemoryLogged_ = true;
        }
        defaults().setBool(kRVZAppDidReceiveLowMemoryNotification, true);
        if (rvz_isBeforeIOS8()) defaults().synchronize();
    });
}

// The tokens go back to zero, so registerObservers can add them again later.
void RVZCrashManager::unregisterObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto* token : {&didBecomeActiveObserver_, &networkDidBecomeReachableObserver_, &willTerminateObserver_,
                        &didEnterBackgroundObserver_, &willEnterForegroundObserver_, &didReceiveMemoryWarningObserver_}) {
        if (*token) center.removeObserver(*token);
        *token = 0;
    }
}

// Marks the session as ended properly: after moving to the background or terminating, the next
// start does not take it for a kill.
void RVZCrashManager::leavingAppSafely() {
    if (!enableAppNotTerminatingCleanlyDetection_) return;
    defaults().setBool(kRVZAppWentIntoBackgroundSafely, true);
    if (rvz_isBeforeIOS8()) defaults().synchronize();
}

void RVZCrashManager::appEnteredForeground() {
    // Tested before the detection setting, so a run stopped from the debugger is marked safe even
    // with detection off.
    if (isDebuggerAttached()) {
        // A run under a debugger never counts as killed.
        defaults().setBool(kRVZAppWentIntoBackgroundSafely, true);
        return;
    }
    if (!enableAppNotTerminatingCleanlyDetection_) return;
    // From now until leavingAppSafely runs, an end of the process counts as a kill at the next
    // start.
    defaults().setBool(kRVZAppWentIntoBackgroundSafely, false);
    writeAppKillMarkersOnce();
}

// Records which build and system this session runs on while it is alive, because a killed process
// gets no chance to. The values stay the same during a run, so once per process is enough.
void RVZCrashManager::writeAppKillMarkersOnce() {
    {
        std::lock_guard<std::mutex> lock(gProcessMutex);
        if (gAppKillMarkersWritten) return;
        gAppKillMarkersWritten = true;
    }
    auto& d = defaults();
    const auto& bundle = platform::Bundle::main();
    platform::Value marketing = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
    // If the bundle has no such text, a value stored by an earlier run stays.
    if (marketing.isText()) d.setString(kRVZAppMarketingVersion, marketing.text());
    platform::Value version = bundle.objectForInfoDictionaryKey("CFBundleVersion");
    if (version.isText()) d.setString(kRVZAppVersion, version.text());
    d.setString(kRVZAppOSVersion, platform::systemVersion());
    // Unlike the versions above, an unknown system build removes the old value, so a stale one is
    // not paired with the current system version.
    if (OptString build = osBuild())
        d.setString(kRVZAppOSBuild, *build);
    else
        d.removeObject(kRVZAppOSBuild);
    d.setString(kRVZAppUUIDs, rvzFormat("<uuid type=\"app\" arch=\"%s\">%s</uuid>", deviceArchitecture().c_str(),
                                        executableUUID().c_str()));
    if (rvz_isBeforeIOS8()) d.synchronize();
}

bool RVZCrashManager::isDebuggerAttached() const {
    {
        std::lock_guard<std::mutex> lock(gProcessMutex);
        if (gDebuggerOverride) return *gDebuggerOverride;
    }
    return rvz_isDebuggerAttached();
}

void RVZCrashManager::generateTestCrash() {
    // Does nothing in a store build, so a test call left in place cannot bring down a released
    // application.
    if (appEnvironment() == RVZDistributionEnvironmentAppStore) return;
    if (isDebuggerAttached()) {
        RVZ_LOG_WARNING("[DodaruVAR] WARNING: The debugger is attached. The following crash cannot be detected by "
                        "the SDK!");
    }
    // Ends the process with a signal, so this call does not return.
    __builtin_trap();
}

std::string RVZCrashManager::deviceArchitecture() const {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "???";
#endif
}

OptString RVZCrashManager::osBuild() const { return platform::systemBuild(); }

// ---------------------------------------------------------------------------------------------
// Tests

double RVZCrashManager::currentReferenceTime() { return nowSinceReferenceDate(); }

void RVZCrashManager::setNowForTesting(std::function<double()> now) {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    gNow = std::move(now);
}

// An empty value returns to asking the system.
void RVZCrashManager::setDebuggerAttachedForTesting(std::optional<bool> attached) {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    gDebuggerOverride = attached;
}

// Lets the next manager run set-up and write the markers again in the same process. The maker,
// provider, telemetry hooks, clock and debugger override stay as registered.
void RVZCrashManager::resetProcessStateForTesting() {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    gSetupDone = false;
    gAppKillMarkersWritten = false;
    // exchange withdraws the name before its memory is freed, so the crash-time callback cannot
    // newly pick up a freed pointer; the folder is handled the same way.
    std::free(gTelemetryPath.exchange(nullptr));
    if (const int folder = gTelemetryFolder.exchange(-1); folder >= 0) ::close(folder);
    gUserContext.store(nullptr);
    gUserHandleSignal.store(nullptr);
    gReporterCallbacks.context = nullptr;
}

}  // namespace sdk
