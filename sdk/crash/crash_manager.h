#pragma once
// The crash manager: turns on crash capture at start, keeps the report the previous run left as a
// crash file of its own with its side files, asks the user (or not) before a report is sent, and
// keeps the application's life-cycle markers in the user defaults.
//
// Status (0 disabled, 1 ask the user before sending, 2 send automatically) is kept in the user
// defaults under "RVZCrashManagerStatus", so it also governs the reports found at the next start.
//
// Threads: start-up, the observers, delayed processing and the consent alert run on the main
// thread. The manager's state is guarded by a lock, so its getters (and the status setter) may be
// called from any thread, the library's queues included.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashcore/crash_report.h"
#include "platform/runloop/notification_center.h"
#include "sdk/core/base_manager.h"
#include "sdk/core/http_client.h"
#include "sdk/crash/crash_details.h"
#include "sdk/crash/crash_reporter.h"
#include "sdk/crash/cxx_exception_handler.h"

namespace ui {
class AlertView;
}

namespace sdk {

enum RVZCrashManagerStatus : unsigned {
    RVZCrashManagerStatusDisabled = 0,
    RVZCrashManagerStatusAlwaysAsk = 1,
    RVZCrashManagerStatusAutoSend = 2,
};

// The user's answer (the consent alert's button index).
enum RVZCrashManagerUserInput : unsigned {
    RVZCrashManagerUserInputDontSend = 0,
    RVZCrashManagerUserInputSend = 1,
    RVZCrashManagerUserInputAlwaysSend = 2,
};

// User-defaults keys.
inline constexpr const char* kRVZCrashManagerStatus = "RVZCrashManagerStatus";
inline constexpr const char* kRVZCrashAutomaticallySendReports = "RVZCrashAutomaticallySendReports";
inline constexpr const char* kRVZAppWentIntoBackgroundSafely = "RVZAppWentIntoBackgroundSafely";
inline constexpr const char* kRVZAppDidReceiveLowMemoryNotification = "RVZAppDidReceiveLowMemoryNotification";
inline constexpr const char* kRVZAppMarketingVersion = "RVZAppMarketingVersion";
inline constexpr const char* kRVZAppVersion = "RVZAppVersion";
inline constexpr const char* kRVZAppOSVersion = "RVZAppOSVersion";
inline constexpr const char* kRVZAppOSBuild = "RVZAppOSBuild";
inline constexpr const char* kRVZAppUUIDs = "RVZAppUUIDs";

// Notifications observed besides the application's life cycle.
inline constexpr const char* kRVZSdkNetworkDidBecomeReachable = "RVZSdkNetworkDidBecomeReachable";
inline constexpr const char* kRVZDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";

// Files in the crashes folder and their keys.
inline constexpr const char* kRVZCrashManagerSettingsFile = "RVZCrashManager.plist";
inline constexpr const char* kRVZCrashManagerAnalyzerFile = "RVZCrashManager.analyzer";
inline constexpr const char* kRVZCrashApprovedReports = "DodaruVARCrashApprovedReports";
inline constexpr const char* kRVZCrashMetaApplicationLog = "RVZCrashMetaApplicationLog";
inline constexpr const char* kRVZCrashMetaAttachment = "RVZCrashMetaAttachment";
inline constexpr const char* kRVZCrashMetaUserName = "RVZCrashMetaUserName";
inline constexpr const char* kRVZCrashMetaUserEmail = "RVZCrashMetaUserEmail";
inline constexpr const char* kRVZCrashMetaUserID = "RVZCrashMetaUserID";

// What the files of a pending report may hold at most. A report is what the crash writer puts out
// (256 KiB at most) or a small app-kill record; a description is typed by a person; the meta file
// holds the application's log; an attachment what the application hands over. A file over its
// limit is never read whole: a report is kept aside as ".<name>.too-large" and not sent, a side
// file is kept aside the same way and the report is sent without it.
inline constexpr std::uint64_t kRVZCrashReportMaxFileBytes = 1ull << 20;
inline constexpr std::uint64_t kRVZCrashDescriptionMaxFileBytes = 256ull << 10;
inline constexpr std::uint64_t kRVZCrashMetaMaxFileBytes = 2ull << 20;
inline constexpr std::uint64_t kRVZCrashAttachmentMaxFileBytes = 8ull << 20;
inline constexpr std::uint64_t kRVZCrashSettingsMaxFileBytes = 1ull << 20;
// A report that cannot be sent (empty, undecodable, unreadable) is kept aside as
// ".<name>.damaged"; of each kind of report kept aside, only the newest few stay.
inline constexpr std::size_t kRVZMaxKeptAsideCrashReports = 4;

// Why crashXMLForFile gave no record.
enum class RVZUnsendableReport { None, Damaged, TooLarge, NotAFile };

class RVZCrashManager;

// The crash manager's optional hooks. The library's delegate may implement them too (an
// application delegate derived from this class and from ROVOvudarIveridoDelegate is asked both).
// Hooks with a result answer "not implemented" (an empty optional) unless overridden.
class RVZCrashManagerDelegate {
  public:
    virtual ~RVZCrashManagerDelegate() = default;
    virtual std::optional<bool> considerAppNotTerminatedCleanlyReportForCrashManager(RVZCrashManager&) {
        return std::nullopt;
    }
    virtual std::optional<std::optional<std::string>> applicationLogForCrashManager(RVZCrashManager&) {
        return std::nullopt;
    }
    virtual std::optional<std::shared_ptr<RVZCrashAttachment>> attachmentForCrashManager(RVZCrashManager&) {
        return std::nullopt;
    }
    virtual void crashManagerWillShowSubmitCrashReportAlert(RVZCrashManager&) {}
    virtual void crashManagerWillCancelSendingCrashReport(RVZCrashManager&) {}
    virtual void crashManagerWillSendCrashReportsAlways(RVZCrashManager&) {}
    virtual void crashManagerWillSendCrashReport(RVZCrashManager&) {}
    virtual void crashManagerDidFinishSendingCrashReport(RVZCrashManager&) {}
    virtual void crashManagerDidFailWithError(RVZCrashManager&, const platform::Error&) {}
};

// Errors of the upload (domain "RVZCrashReporterErrorDomain").
inline constexpr const char* kRVZCrashReporterErrorDomain = "RVZCrashReporterErrorDomain";
enum RVZCrashReporterError : long {
    RVZCrashAPIAppVersionRejected = 1,
    RVZCrashAPIReceivedEmptyResponse = 2,
    RVZCrashAPIErrorWithStatusCode = 3,
};

// Keys of an app-kill report (a binary property list "N.fake" in the crashes folder).
inline constexpr const char* kRVZFakeCrashUUID = "RVZFakeCrashUUID";
inline constexpr const char* kRVZFakeCrashAppMarketingVersion = "RVZFakeCrashAppMarketingVersion";
inline constexpr const char* kRVZFakeCrashAppVersion = "RVZFakeCrashAppVersion";
inline constexpr const char* kRVZFakeCrashAppBundleIdentifier = "RVZFakeCrashAppBundleIdentifier";
inline constexpr const char* kRVZFakeCrashOSVersion = "RVZFakeCrashOSVersion";
inline constexpr const char* kRVZFakeCrashDeviceModel = "RVZFakeCrashDeviceModel";
inline constexpr const char* kRVZFakeCrashAppBinaryUUID = "RVZFakeCrashAppBinaryUUID";
inline constexpr const char* kRVZFakeCrashAppString = "RVZFakeCrashAppString";

// Text for an XML element: the five markup characters as entities, "]]>" split when the text goes
// into a CDATA section, and what XML 1.0 cannot hold (control characters, bad UTF-8) replaced by
// U+FFFD, so no value can break the crash record.
std::string rvz_xmlText(const std::string& text, bool cdata);
// A side file of a report (its meta data, its description, its attachment): never through a link,
// never more than `limit` bytes. One over the limit is kept aside and one that is no file is left as
// it is, each logged; either way the report goes without it.
std::optional<std::string> rvz_readReportSideFile(const std::filesystem::path& path, std::uint64_t limit);

// The user's crash-time function (async-signal-safe), with its context.
struct RVZCrashManagerCallbacks {
    void* context = nullptr;
    void (*handleSignal)(void* context) = nullptr;
};

// The crash-time callback the reporter calls after writing a report: writes the pending telemetry
// lines to the telemetry file, then calls the user's function. Async-signal-safe.
void rvz_crashTimeCallback(siginfo_t* info, ucontext_t* uap, void* context);

// Where the telemetry lines not yet stored live at crash time: a function answering the text
// (NUL-terminated) or null for none, and the function (optional) that lets the text go once it is
// written: the other threads run on meanwhile, so the text must stay held from one to the other.
// Both are called on the crashing thread and must be async-signal-safe.
using RVZPendingTelemetryBufferHook = const char* (*)();
using RVZPendingTelemetryBufferReleaseHook = void (*)();
void rvz_setPendingTelemetryBufferHook(RVZPendingTelemetryBufferHook hook,
                                       RVZPendingTelemetryBufferReleaseHook release = nullptr);
// The path of a new telemetry file, asked once at setup; nothing when telemetry has none.
void rvz_setTelemetryFilePathProvider(std::function<std::optional<std::string>()> provider);

class RVZCrashManager : public RVZSdkBaseManager {
  public:
    RVZCrashManager(OptString appIdentifier, long appEnvironment, std::shared_ptr<RVZRedodoVizClient> client);
    ~RVZCrashManager() override;

    // ---- settings ----
    unsigned crashManagerStatus() const;
    // Keeps the status and writes it to the user defaults at once.
    void setCrashManagerStatus(unsigned status);
    bool isMachExceptionHandlerEnabled() const { return enableMachExceptionHandler_; }
    void setEnableMachExceptionHandler(bool v) { enableMachExceptionHandler_ = v; }
    bool isOnDeviceSymbolicationEnabled() const { return enableOnDeviceSymbolication_; }
    void setEnableOnDeviceSymbolication(bool v) { enableOnDeviceSymbolication_ = v; }
    bool isAppNotTerminatingCleanlyDetectionEnabled() const { return enableAppNotTerminatingCleanlyDetection_; }
    void setEnableAppNotTerminatingCleanlyDetection(bool v) { enableAppNotTerminatingCleanlyDetection_ = v; }
    bool shouldShowAlwaysButton() const;
    void setShowAlwaysButton(bool v);
    // Replaces the consent alert: called (on the main thread) instead of showing it; the
    // application reports the answer through handleUserInput.
    void setAlertViewHandler(std::function<void()> handler);
    void setServerURL(OptString url) override;
    const std::shared_ptr<RVZRedodoVizClient>& redodoVizClient() const { return client_; }

    // ---- what the start found ----
    bool didCrashInLastSession() const;
    std::shared_ptr<const RVZCrashDetails> lastSessionCrashDetails() const;
    bool didReceiveMemoryWarningInLastSession() const;
    double timeIntervalCrashInLastSessionOccurred() const;
    double timeintervalCrashInLastSessionOccured() const { return timeIntervalCrashInLastSessionOccurred(); }
    platform::UncaughtExceptionHandler exceptionHandler() const;
    bool isSetUp() const;
    bool isStarted() const;

    // ---- life cycle ----
    void startManager() override;
    void setCrashCallbacks(const RVZCrashManagerCallbacks* callbacks);
    void configDefaultCrashCallback();
    void registerObservers();
    void unregisterObservers();
    void leavingAppSafely();
    void appEnteredForeground();
    bool isDebuggerAttached() const;
    // Crashes the process on purpose (not in store builds).
    void generateTestCrash();
    std::string deviceArchitecture() const;
    OptString osBuild() const;

    // ---- pending report store ----
    void handleCrashReport();
    // Moves the reporter's pending report file to `to` (a rename: no room needed) with `mode`.
    static bool movePendingReport(const std::filesystem::path& pending, const std::filesystem::path& to,
                                  unsigned mode);
    void storeMetaDataForCrashReportFilename(const std::string& filename);
    void persistUserProvidedMetaData(const std::optional<RVZCrashUserMetaData>& metaData);
    bool persistAttachment(const RVZCrashAttachment& attachment, const std::filesystem::path& filename);
    std::shared_ptr<RVZCrashAttachment> attachmentForCrashReport(const std::filesystem::path& path) const;
    void saveSettings();
    void loadSettings();
    void approveLatestCrashReport();
    bool hasPendingCrashReport();
    OptString firstNotApprovedCrashReport() const;
    void cleanCrashReportWithFilename(const OptString& path);
    void cleanCrashReports();
    std::string userIDForCrashReport();
    std::string userNameForCrashReport();
    std::string userEmailForCrashReport();

    const std::filesystem::path& crashesDir() const { return crashesDir_; }
    const std::filesystem::path& settingsFile() const { return settingsFile_; }
    const std::filesystem::path& analyzerInProgressFile() const { return analyzerFile_; }
    OptString lastCrashFilename() const;
    std::vector<std::string> crashFiles() const;
    std::map<std::string, bool> approvedCrashReports() const;
    bool isSendingInProgress() const;

    // ---- consent and delayed processing ----
    void triggerDelayedProcessing();
    void invokeDelayedProcessing();
    bool handleUserInput(unsigned input, const std::optional<RVZCrashUserMetaData>& metaData);
    void alertViewDidDismissWithButtonIndex(int index);
    // The consent alert on show (tests and the application's scripts answer it).
    std::shared_ptr<ui::AlertView> consentAlert() const;

    // ---- upload ----
    // Sends the first listed crash file. A file that cannot be read or decoded is kept aside (see
    // setAsideUnsendableReport), one that is not a regular file left alone, and the next one is taken; the
    // sending flag is lowered when the list is done or an upload failed, and a report is never posted while
    // another upload is on its way.
    virtual void sendNextCrashReport();
    void sendCrashReportWithFilename(const std::string& path, const std::string& xml,
                                     const std::shared_ptr<RVZCrashAttachment>& attachment);
    // The multipart body; the boundary must not occur in the XML or the attachment (see
    // boundaryForUpload).
    static std::string postBodyWithXML(const std::string& xml, const std::shared_ptr<RVZCrashAttachment>& attachment,
                                       const std::string& boundary);
    // "----FOO", or, when the XML or the attachment contains it, "----FOO" and a random suffix
    // they do not contain.
    static std::string boundaryForUpload(const std::string& xml, const std::shared_ptr<RVZCrashAttachment>& attachment);
    platform::HttpRequest requestWithBoundary(const std::string& boundary) const;
    // A 2xx answer removes the report, a 400 too (the version is refused); a redirect (never
    // followed), another status, an empty answer or a failed transfer keeps it for a later try.
    // An answer longer than the upload limit is judged by its status alone.
    void processUploadResultWithFilename(const std::string& path,
                                         const std::optional<std::string>& responseData, long statusCode,
                                         std::optional<platform::Error> error,
                                         const std::string& redirectTarget = "(none)");
    // The crash record of one pending file; nothing when the file cannot be read or decoded
    // (`why` says which).
    std::optional<std::string> crashXMLForFile(const std::string& path,
                                               std::shared_ptr<RVZCrashAttachment>* attachment,
                                               RVZUnsendableReport* why = nullptr);
    // Takes a report that can never be sent out of the list: kept aside in the folder under
    // "." + its name + `suffix` (the newest few of each suffix stay), its side files and keychain
    // values removed, and the log says why.
    void setAsideUnsendableReport(const std::string& path, const char* suffix, const std::string& why);
    // The application's images as <uuid type="..." arch="...">...</uuid> elements.
    std::string extractAppUUIDs(const RCCrashReport& report) const;
    // Writes "N.fake" for a run that ended without crashing or leaving cleanly.
    virtual void createCrashReportForAppKill();

    // Tests: seconds since 2001-01-01 used to name crash files; the debugger test; forget the
    // process-wide setup so another manager sets up again.
    static void setNowForTesting(std::function<double()> now);
    static void setDebuggerAttachedForTesting(std::optional<bool> attached);
    static void resetProcessStateForTesting();

  private:
    // Seconds since 2001-01-01 00:00 UTC.
    static double currentReferenceTime();
    std::shared_ptr<RVZCrashManagerDelegate> crashDelegate() const;
    void runOneTimeSetup();
    void writeAppKillMarkersOnce();
    std::string reportNameForCrashFile(const std::string& filename) const;
    void removeReportKeychainItems(const std::string& reportName);
    void showConsentAlert(const std::string& title, const std::string& message);

    mutable std::mutex mutex_;  // guards the fields below it, never held across calls out
    unsigned status_ = RVZCrashManagerStatusAlwaysAsk;
    bool showAlwaysButton_ = true;
    std::function<void()> alertViewHandler_;
    bool didCrashInLastSession_ = false;
    std::shared_ptr<const RVZCrashDetails> lastSessionCrashDetails_;
    bool didReceiveMemoryWarningInLastSession_ = false;
    double timeIntervalCrashInLastSessionOccurred_ = -1.0;
    platform::UncaughtExceptionHandler exceptionHandler_ = nullptr;
    OptString lastCrashFilename_;
    std::map<std::string, bool> approvedCrashReports_;
    std::vector<std::string> crashFiles_;
    bool sendingInProgress_ = false;
    bool uploadInFlight_ = false;
    bool isSetup_ = false;
    bool started_ = false;
    bool lowMemoryLogged_ = false;
    std::shared_ptr<ui::AlertView> alert_;

    bool enableMachExceptionHandler_ = false;
    bool enableOnDeviceSymbolication_ = false;
    bool enableAppNotTerminatingCleanlyDetection_ = false;
    std::shared_ptr<RVZRedodoVizClient> client_;
    std::unique_ptr<RVZCrashReporting> rcCrashReporter_;
    std::filesystem::path crashesDir_, settingsFile_, analyzerFile_;

    // Main thread only.
    platform::NotificationCenter::Token didBecomeActiveObserver_ = 0, networkDidBecomeReachableObserver_ = 0,
                                        willTerminateObserver_ = 0, didEnterBackgroundObserver_ = 0,
                                        willEnterForegroundObserver_ = 0, didReceiveMemoryWarningObserver_ = 0;
    std::uint64_t delayedProcessing_ = 0;
    // Observers and delayed calls hold this weakly: they never reach a manager that is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace sdk
