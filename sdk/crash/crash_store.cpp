// The crash manager's store of pending reports (crash files, side files, keychain values and the
// approvals file) and its consent flow (delayed processing, the alert and the user's answer).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "crashcore/crash_report.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folder.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/application_state.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/alert_view.h"
#include "sdk/core/logger.h"
#include "sdk/core/sdk_manager.h"
#include "sdk/crash/crash_manager.h"

namespace fs = std::filesystem;

namespace sdk {

namespace {

constexpr const char* kFakeSuffix = ".fake";

bool hasSuffix(const std::string& s, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string fillFormat(std::string format, const std::string& value) {
    auto at = format.find("%@");
    if (at != std::string::npos) format.replace(at, 2, value);
    return format;
}

std::string uuidText(const std::array<uint8_t, 16>& b) {
    char out[40];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string keychainKey(const std::string& reportName, const char* word) {
    return reportName + "." + word;
}

}  // namespace

bool RVZCrashDetails::isAppKill() const {
    std::string upper = signal_;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return !signal_.empty() && upper == "SIGKILL";
}

// An app-kill report "N.fake" keeps its side files and keychain values under N, as the upload
// looks them up; every other report under its own file name.
std::string RVZCrashManager::reportNameForCrashFile(const std::string& filename) const {
    if (hasSuffix(filename, kFakeSuffix)) return filename.substr(0, filename.size() - std::strlen(kFakeSuffix));
    return filename;
}

// ---------------------------------------------------------------------------------------------
// Conversion of the pending report

void RVZCrashManager::handleCrashReport() {
    RVZ_LOG_VERBOSE("VERBOSE: Handling crash report");
    if (!rcCrashReporter_) return;
    bool leavePending = false;
    bool movedPending = false;  // the pending report itself became a stored file (or one kept aside)
    if (platform::lookAt(analyzerFile_)) {
        // The last conversion did not finish (the report probably crashed it): drop the report
        // rather than crash at every start.
        RVZ_LOG_WARNING("WARNING: AnalyzerInProgress file found, handling crash report skipped");
    } else {
        platform::writeFileAtomically(analyzerFile_, "");
        RVZ_LOG_VERBOSE("VERBOSE: AnalyzerInProgress file created");
        saveSettings();

        // Named by the second it is stored in; a report stored earlier in the same second (the
        // start before this one crashed at once) keeps its name, and this one takes the next free one.
        double stamp = currentReferenceTime();
        std::string name = rvzFormat("%.0f", stamp);
        for (int tries = 0; tries < 1000 && platform::lookAt(crashesDir_ / name); ++tries)
            name = rvzFormat("%.0f", ++stamp);
        // Looked at before it is read (through no link, the file's or a folder's): a link is not
        // followed, and a file larger than any report the writer puts out is not read at all; it is
        // kept aside with the reports, unread.
        const fs::path pending = rcCrashReporter_->pendingCrashReportPath().value_or(fs::path());
        const std::optional<platform::FolderEntry> looked =
            pending.empty() ? std::nullopt : platform::lookAt(pending);
        platform::Error loadError;
        std::optional<std::string> data;
        bool setAside = false;
        if (looked && !looked->isFile()) {
            leavePending = true;
            RVZ_LOG_ERROR("ERROR: The pending crash report %s is not a regular file; it is left as it is",
                          pending.c_str());
        } else if (looked && looked->size > kRVZCrashReportMaxFileBytes) {
            platform::ensureDirectory(crashesDir_, 0755);
            const std::optional<fs::path> aside =
                platform::moveToFreeNameIn(pending, crashesDir_, "." + name + ".too-large");
            RVZ_LOG_ERROR(
                "ERROR: The pending crash report %s holds %llu bytes, more than any report (%llu); %s",
                pending.c_str(), static_cast<unsigned long long>(looked->size),
                static_cast<unsigned long long>(kRVZCrashReportMaxFileBytes),
                aside ? ("kept aside unread as " + aside->string()).c_str() : "deleted unread");
            if (aside) platform::dropOldestKeptAside(crashesDir_, ".too-large", kRVZMaxKeptAsideCrashReports);
            setAside = true;
        } else {
            data = rcCrashReporter_->loadPendingCrashReportData(&loadError);
        }
        if (leavePending || setAside) {
            // Said above.
        } else if (!data) {
            RVZ_LOG_ERROR("ERROR: Could not load crash report: %s", loadError.text.c_str());
        } else {
            platform::Error decodeError;
            std::shared_ptr<RCCrashReport> report = RCCrashReport::initWithData(*data, &decodeError);
            if (!report) {
                // Kept aside once (never sent), so what went wrong can still be looked at.
                const fs::path aside = crashesDir_ / ("." + name + ".damaged");
                platform::Error keepError;
                bool kept = platform::writeFileAtomically(aside, *data, &keepError, 0600);
                if (!kept) kept = movedPending = movePendingReport(pending, aside, 0600);
                // Not kept (a full disk): it stays where it is until it can be.
                leavePending = !kept;
                RVZ_LOG_WARNING("WARNING: Could not parse crash report (%s); %s", decodeError.text.c_str(),
                                kept ? ("kept aside as " + aside.string()).c_str()
                                     : ("it could not be kept aside (" + keepError.text +
                                        "); it stays pending until it can be")
                                           .c_str());
                RVZ_LOG_VERBOSE("VERBOSE: %s", decodeError.description().c_str());
                if (kept)
                    platform::dropOldestKeptAside(crashesDir_, ".damaged", kRVZMaxKeptAsideCrashReports);
            } else {
                std::optional<double> startTime, crashTime;
                if (report->hasProcessInfo() && report->processInfo()->processStartTime() &&
                    report->systemInfo().timestamp()) {
                    startTime = static_cast<double>(report->processInfo()->processStartTime()->time_since_epoch().count());
                    crashTime = static_cast<double>(report->systemInfo().timestamp()->time_since_epoch().count());
                    std::lock_guard<std::mutex> lock(mutex_);
                    timeIntervalCrashInLastSessionOccurred_ = *crashTime - *startTime;
                }
                platform::Error writeError;
                bool stored = platform::writeFileAtomically(crashesDir_ / name, *data, &writeError);
                if (!stored) {
                    // No room for a copy (a full disk): the pending file itself moves into the
                    // store, which takes no room. Where even that fails it stays pending for the
                    // next start: a report is never deleted before it is stored.
                    stored = movedPending = movePendingReport(pending, crashesDir_ / name, 0644);
                    leavePending = !stored;
                    RVZ_LOG_ERROR("ERROR: Writing the crash report failed. %s; %s",
                                  writeError.description().c_str(),
                                  stored ? "the pending report was moved into the store instead"
                                         : "it stays pending for the next start");
                }
                if (stored) {
                    std::optional<std::string> exceptionName, exceptionReason;
                    if (report->hasExceptionInfo()) {
                        exceptionName = report->exceptionInfo()->exceptionName();
                        exceptionReason = report->exceptionInfo()->exceptionReason();
                    }
                    auto details = std::make_shared<RVZCrashDetails>(
                        report->uuidRef() ? uuidText(*report->uuidRef()) : std::string("???"),
                        rvz_anonymousInstallId(false), report->signalInfo().name(), exceptionName, exceptionReason,
                        startTime, crashTime, report->systemInfo().operatingSystemVersion(),
                        report->systemInfo().operatingSystemBuild(),
                        report->applicationInfo().applicationMarketingVersion(),
                        report->applicationInfo().applicationVersion(),
                        report->hasProcessInfo() ? report->processInfo()->processID() : 0);
                    {
                        // Named only once the file exists, so an answer or an approval never
                        // concerns a report that was not stored.
                        std::lock_guard<std::mutex> lock(mutex_);
                        lastCrashFilename_ = name;
                        lastSessionCrashDetails_ = std::move(details);
                    }
                    storeMetaDataForCrashReportFilename(name);
                }
            }
        }
    }
    platform::removeDataFile(analyzerFile_);
    saveSettings();
    if (!leavePending && !movedPending) rcCrashReporter_->purgePendingCrashReport(nullptr);
}

// Moves the reporter's pending report (a regular file, looked at before it was read) to `to` in
// the crashes folder: a rename, which needs no room on the disk. False when it cannot be (another
// file system, the pending report gone or replaced since).
bool RVZCrashManager::movePendingReport(const fs::path& pending, const fs::path& to, unsigned mode) {
    if (pending.empty()) return false;
    // Both folders reached without following a link, and the report moved only as the regular file
    // it was, onto a name nothing holds.
    platform::Folder source = platform::Folder::open(pending.parent_path());
    platform::Folder target = platform::Folder::open(to.parent_path(), true, 0755);
    if (!source || !target) return false;
    const std::string from = pending.filename().string(), name = to.filename().string();
    struct stat st {};
    if (!source.look(from, &st) || !S_ISREG(st.st_mode)) return false;
    if (::renameat2(source.fd(), from.c_str(), target.fd(), name.c_str(), RENAME_NOREPLACE) != 0) return false;
    const int fd = ::openat(target.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, mode);
        ::close(fd);
    }
    return true;
}

void RVZCrashManager::storeMetaDataForCrashReportFilename(const std::string& filename) {
    RVZ_LOG_VERBOSE("VERBOSE: Storing meta data for crash report with filename %s", filename.c_str());
    const std::string reportName = reportNameForCrashFile(filename);
    addStringValueToKeychain(userNameForCrashReport(), keychainKey(reportName, kRVZCrashMetaUserName));
    addStringValueToKeychain(userEmailForCrashReport(), keychainKey(reportName, kRVZCrashMetaUserEmail));
    addStringValueToKeychain(userIDForCrashReport(), keychainKey(reportName, kRVZCrashMetaUserID));

    auto delegate = crashDelegate();
    std::string applicationLog;
    if (delegate) {
        if (auto log = delegate->applicationLogForCrashManager(*this)) applicationLog = log->value_or("");
    }
    platform::ValueMap meta{{kRVZCrashMetaApplicationLog, platform::Value(applicationLog)}};

    if (delegate) {
        if (auto attachment = delegate->attachmentForCrashManager(*this)) {
            RVZ_LOG_VERBOSE("VERBOSE: Processing attachment for crash report with filename %s", filename.c_str());
            if (*attachment && (*attachment)->sdkAttachmentData) {
                if (persistAttachment(**attachment, crashesDir_ / reportName))
                    RVZ_LOG_VERBOSE("VERBOSE: Crash attachment successfully persisted.");
                else
                    RVZ_LOG_ERROR("ERROR: Persisting the crash attachment failed");
            } else {
                RVZ_LOG_INFO("INFO: Crash attachment was nil");
            }
        }
    }

    platform::Error error;
    std::optional<std::string> bytes = platform::plistToBytes(platform::Value(meta), platform::PlistFormat::Binary, &error);
    if (!bytes) {
        RVZ_LOG_ERROR("ERROR: Writing crash meta data failed. %s", error.description().c_str());
    } else if (!platform::writeFileAtomically(crashesDir_ / (reportName + ".meta"), *bytes)) {
        RVZ_LOG_ERROR("ERROR: Writing crash meta data failed.");
    }
    RVZ_LOG_VERBOSE("VERBOSE: Storing crash meta data finished.");
}

void RVZCrashManager::persistUserProvidedMetaData(const std::optional<RVZCrashUserMetaData>& metaData) {
    if (!metaData) return;
    OptString name = lastCrashFilename();
    if (!name) return;
    const std::string reportName = reportNameForCrashFile(*name);
    auto nonEmpty = [](const OptString& v) { return v && !v->empty(); };
    if (nonEmpty(metaData->userProvidedDescription))
        platform::writeFileAtomically(crashesDir_ / (*name + ".desc"), *metaData->userProvidedDescription);
    if (nonEmpty(metaData->userName))
        addStringValueToKeychain(metaData->userName, keychainKey(reportName, kRVZCrashMetaUserName));
    if (nonEmpty(metaData->userEmail))
        addStringValueToKeychain(metaData->userEmail, keychainKey(reportName, kRVZCrashMetaUserEmail));
    if (nonEmpty(metaData->userID))
        addStringValueToKeychain(metaData->userID, keychainKey(reportName, kRVZCrashMetaUserID));
}

bool RVZCrashManager::persistAttachment(const RVZCrashAttachment& attachment, const fs::path& filename) {
    const std::string& data = attachment.sdkAttachmentData.value_or(std::string());
    platform::ValueMap archived{{"filename", platform::Value(attachment.filename)},
                                {"contentType", platform::Value(attachment.contentType)},
                                {"data", platform::Value::blob(data.data(), data.size())}};
    platform::ValueMap root{{kRVZCrashMetaAttachment, platform::Value(archived)}};
    return platform::plistWrite(filename.string() + ".data", platform::Value(root), platform::PlistFormat::Binary);
}

std::shared_ptr<RVZCrashAttachment> RVZCrashManager::attachmentForCrashReport(const fs::path& path) const {
    const fs::path file = crashesDir_ / (reportNameForCrashFile(path.filename().string()) + ".data");
    std::optional<std::string> stored = rvz_readReportSideFile(file, kRVZCrashAttachmentMaxFileBytes);
    if (!stored) return nullptr;
    std::optional<platform::Value> root = platform::plistFromBytes(*stored);
    if (!root || !root->isMap()) return nullptr;
    const platform::Value& archived = (*root)[kRVZCrashMetaAttachment];
    if (!archived.isMap() || !archived["data"].isBlob()) return nullptr;
    auto attachment = std::make_shared<RVZCrashAttachment>();
    attachment->filename = archived["filename"].asString();
    attachment->contentType = archived["contentType"].asString();
    const platform::Bytes& bytes = archived["data"].bytes();
    attachment->sdkAttachmentData = std::string(bytes.begin(), bytes.end());
    return attachment;
}

// ---------------------------------------------------------------------------------------------
// Settings file and the scan

void RVZCrashManager::saveSettings() {
    platform::ValueMap root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!approvedCrashReports_.empty()) {
            platform::ValueMap approved;
            for (const auto& [path, yes] : approvedCrashReports_) approved[path] = platform::Value(yes);
            root[kRVZCrashApprovedReports] = platform::Value(std::move(approved));
        }
    }
    platform::Error error;
    std::optional<std::string> bytes = platform::plistToBytes(platform::Value(root), platform::PlistFormat::Binary, &error);
    if (!bytes) {
        RVZ_LOG_ERROR("ERROR: Writing settings. %s", error.description().c_str());
        return;
    }
    platform::writeFileAtomically(settingsFile_, *bytes);
}

void RVZCrashManager::loadSettings() {
    platform::Error error;
    platform::DataFile bytes = platform::readDataFile(settingsFile_, kRVZCrashSettingsMaxFileBytes, &error);
    if (bytes.state == platform::DataFileState::Missing) return;
    // Too large to be ours, or what cannot be read as the settings (a link, a folder, bytes that are
    // no property list): kept aside rather than overwritten, and the approvals start afresh (the
    // reports stay and are asked about again).
    auto keepAside = [this](const char* suffix, const std::string& why) {
        std::optional<fs::path> aside = platform::keepAside(settingsFile_, suffix);
        RVZ_LOG_ERROR("ERROR: Reading crash manager settings. %s%s", why.c_str(),
                      aside ? ("; kept aside as " + aside->string()).c_str() : "");
        // Of the files kept aside here, only the newest few stay.
        if (aside) platform::dropOldestKeptAside(aside->parent_path(), suffix, kRVZMaxKeptAsideCrashReports);
    };
    if (bytes.state == platform::DataFileState::TooLarge ||
        bytes.state == platform::DataFileState::NotAFile) {
        keepAside(bytes.state == platform::DataFileState::TooLarge ? ".too-large" : ".unreadable",
                  error.text);
        return;
    }
    if (!bytes) {
        RVZ_LOG_ERROR("ERROR: Reading crash manager settings. %s", error.text.c_str());
        return;
    }
    platform::Error parseError;
    std::optional<platform::Value> root = platform::plistFromBytes(bytes.bytes, &parseError);
    if (!root || !root->isMap()) {
        keepAside(".unreadable", root ? std::string("not a dictionary") : parseError.text);
        return;
    }
    const platform::Value& approved = (*root)[kRVZCrashApprovedReports];
    if (!approved.isMap()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    approvedCrashReports_.clear();
    for (const auto& [path, value] : approved.map()) approvedCrashReports_[path] = value.asBool();
}

void RVZCrashManager::approveLatestCrashReport() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lastCrashFilename_) return;
        approvedCrashReports_[(crashesDir_ / *lastCrashFilename_).string()] = true;
    }
    saveSettings();
}

bool RVZCrashManager::hasPendingCrashReport() {
    if (crashManagerStatus() == RVZCrashManagerStatusDisabled) return false;
    std::vector<std::string> found;
    // Listed through no link: a link in place of the folder holds no reports.
    if (std::optional<std::vector<platform::FolderEntry>> entries = platform::listFolder(crashesDir_)) {
        for (const platform::FolderEntry& entry : *entries) {
            const std::string& name = entry.name;
            // Hidden: a write in progress or a report kept aside.
            if (name.empty() || name[0] == '.') continue;
            bool excluded = false;
            for (const char* suffix : {".DS_Store", ".analyzer", ".plist", ".data", ".meta", ".desc"})
                excluded = excluded || hasSuffix(name, suffix);
            if (excluded) continue;
            if (!entry.isFile()) {
                // A link is not followed, nor a folder or a pipe read: left as it is.
                if (platform::firstNoticeOf(entry.path.string()))
                    RVZ_LOG_ERROR("ERROR: %s is not a regular file; it is left as it is and never sent",
                                  entry.path.c_str());
                continue;
            }
            const std::uint64_t size = entry.size;
            // An empty report (a write cut short) or one larger than any report can never be sent;
            // left in the list it would ask for consent at every start, left in place it would
            // stay for ever with its side files.
            if (size == 0) {
                setAsideUnsendableReport(entry.path.string(), ".damaged", "it is empty");
                continue;
            }
            if (size > kRVZCrashReportMaxFileBytes) {
                setAsideUnsendableReport(entry.path.string(), ".too-large",
                                         "it holds " + std::to_string(size) +
                                             " bytes, more than any report (" +
                                             std::to_string(kRVZCrashReportMaxFileBytes) + ")");
                continue;
            }
            found.push_back(entry.path.string());
        }
    }
    // Oldest first (the names are times), and each file once however often the folder is scanned.
    std::sort(found.begin(), found.end());
    std::size_t count = found.size();
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        crashFiles_ = std::move(found);
        if (count == 0 && didCrashInLastSession_) {
            didCrashInLastSession_ = false;
            cancelled = true;
        }
    }
    if (count > 0) {
        RVZ_LOG_INFO("INFO: %lu pending crash reports found.", static_cast<unsigned long>(count));
        return true;
    }
    if (cancelled) {
        if (auto delegate = crashDelegate()) delegate->crashManagerWillCancelSendingCrashReport(*this);
    }
    return false;
}

OptString RVZCrashManager::firstNotApprovedCrashReport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& path : crashFiles_)
        if (!approvedCrashReports_.count(path)) return path;
    return std::nullopt;
}

void RVZCrashManager::removeReportKeychainItems(const std::string& reportName) {
    for (const char* word : {kRVZCrashMetaUserName, kRVZCrashMetaUserEmail, kRVZCrashMetaUserID})
        removeKeyFromKeychain(keychainKey(reportName, word));
}

void RVZCrashManager::cleanCrashReportWithFilename(const OptString& path) {
    if (!path) return;
    const fs::path file(*path);
    const std::string filename = file.filename().string();
    const std::string reportName = reportNameForCrashFile(filename);
    // Only files go: something else under a report's name (a link, a folder) is left as it is.
    auto removeFile = [](const fs::path& p) { platform::removeDataFile(p); };
    for (const std::string& suffix :
         {std::string(), std::string(".data"), std::string(".meta"), std::string(".desc")})
        removeFile(*path + suffix);
    if (reportName != filename) {
        // An app-kill report's side files and keychain values go by the report's name.
        for (const char* suffix : {".data", ".meta"}) removeFile(file.parent_path() / (reportName + suffix));
        removeReportKeychainItems(reportName);
    }
    removeReportKeychainItems(filename);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(crashFiles_, *path);
        approvedCrashReports_.erase(*path);
    }
    saveSettings();
}

void RVZCrashManager::setAsideUnsendableReport(const std::string& path, const char* suffix,
                                               const std::string& why) {
    platform::Error error;
    auto aside = platform::keepAside(path, suffix, &error);
    if (aside) {
        RVZ_LOG_ERROR("ERROR: The crash report %s cannot be sent (%s); kept aside as %s", path.c_str(),
                      why.c_str(), aside->c_str());
        for (const auto& dropped : platform::dropOldestKeptAside(fs::path(path).parent_path(), suffix,
                                                                 kRVZMaxKeptAsideCrashReports))
            RVZ_LOG_ERROR("ERROR: Deleted %s, the oldest of more than %zu crash reports kept aside",
                          dropped.c_str(), kRVZMaxKeptAsideCrashReports);
    } else {
        RVZ_LOG_ERROR(
            "ERROR: The crash report %s cannot be sent (%s) and could not be kept aside (%s); deleted",
            path.c_str(), why.c_str(), error.text.c_str());
    }
    // Its side files and keychain values serve no report any more.
    cleanCrashReportWithFilename(path);
}

void RVZCrashManager::cleanCrashReports() {
    for (const auto& path : crashFiles()) cleanCrashReportWithFilename(path);
    std::lock_guard<std::mutex> lock(mutex_);
    crashFiles_.clear();
}

namespace {
using UserHook = std::optional<std::optional<std::string>> (ROVOvudarIveridoDelegate::*)(ROVOvudarIverido&,
                                                                                           RVZSdkBaseManager&);
}

static std::string userValue(RVZCrashManager& manager, const char* keychainAccount, UserHook hook) {
    OptString value = manager.stringValueFromKeychainForKey(std::string(keychainAccount));
    auto& sdkManager = ROVOvudarIverido::sharedSdkManager();
    if (auto delegate = sdkManager.delegate().lock()) {
        if (auto answer = ((*delegate).*hook)(sdkManager, manager)) value = *answer;
    }
    return value.value_or("");
}

std::string RVZCrashManager::userIDForCrashReport() {
    return userValue(*this, kRVZKeychainUserID, &ROVOvudarIveridoDelegate::userIDForSdkManager);
}
std::string RVZCrashManager::userNameForCrashReport() {
    return userValue(*this, kRVZKeychainUserName, &ROVOvudarIveridoDelegate::userNameForSdkManager);
}
std::string RVZCrashManager::userEmailForCrashReport() {
    return userValue(*this, kRVZKeychainUserEmail, &ROVOvudarIveridoDelegate::userEmailForSdkManager);
}

// ---------------------------------------------------------------------------------------------
// Consent and delayed processing

void RVZCrashManager::triggerDelayedProcessing() {
    RVZ_LOG_VERBOSE("VERBOSE: Triggering delayed crash processing.");
    auto& loop = platform::MainLoop::main();
    if (delayedProcessing_) loop.cancel(delayedProcessing_);
    std::weak_ptr<int> alive = alive_;
    delayedProcessing_ = loop.postAfterSeconds(0.5, [this, alive] {
        if (!alive.lock()) return;
        delayedProcessing_ = 0;
        invokeDelayedProcessing();
    });
}

void RVZCrashManager::invokeDelayedProcessing() {
    if (!rvz_isInAppExtension() && platform::currentApplicationState() != platform::ApplicationStateValue::Active)
        return;
    RVZ_LOG_INFO("INFO: Start delayed CrashManager processing");
    platform::UncaughtExceptionHandler installed = exceptionHandler();
    if (installed && platform::getUncaughtExceptionHandler() != installed) {
        RVZ_LOG_WARNING(
            "[DodaruVAR] WARNING: Another exception handler was added. If this invokes any kind exit() after "
            "processing the exception, which causes any subsequent error handler not to be invoked, these "
            "crashes "
            "will NOT be reported to RedodoViz!");
    }
    if (isSendingInProgress() || !hasPendingCrashReport()) return;
    OptString first = firstNotApprovedCrashReport();
    std::function<void()> handler;
    bool showAlways = false;
    unsigned status = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sendingInProgress_ = true;
        if (first && !lastCrashFilename_) lastCrashFilename_ = fs::path(*first).filename().string();
        handler = alertViewHandler_;
        showAlways = showAlwaysButton_;
        status = status_;
    }
    if (rvz_sdkResourceBundle() && !rvz_isInAppExtension() && first && status != RVZCrashManagerStatusAutoSend) {
        if (auto delegate = crashDelegate()) delegate->crashManagerWillShowSubmitCrashReportAlert(*this);
        const std::string appName = rvz_bundleDisplayName(rvz_localizedSDKString(std::string("RedodoVizNamePlaceholder")));
        std::string message = fillFormat(rvz_localizedSDKString(std::string("CrashDataFoundAnonymousDescription")), appName);
        if (!userIDForCrashReport().empty() || !userNameForCrashReport().empty() || !userEmailForCrashReport().empty())
            message = fillFormat(rvz_localizedSDKString(std::string("CrashDataFoundDescription")), appName);
        if (handler) {
            handler();
            return;
        }
        std::vector<std::string> others{rvz_localizedSDKString(std::string("CrashSendReport"))};
        if (showAlways) others.push_back(rvz_localizedSDKString(std::string("CrashSendReportAlways")));
        auto alert = ui::AlertView::make(fillFormat(rvz_localizedSDKString(std::string("CrashDataFoundTitle")), appName),
                                         message, rvz_localizedSDKString(std::string("CrashDontSendReport")), others);
        std::weak_ptr<int> alive = alive_;
        alert->didDismissWithButtonIndex = [this, alive](ui::AlertView&, int index) {
            if (alive.lock()) alertViewDidDismissWithButtonIndex(index);
        };
        {
            std::lock_guard<std::mutex> lock(mutex_);
            alert_ = alert;
        }
        alert->show();
        return;  // the sending flag stays raised: the answer continues
    }
    approveLatestCrashReport();
    sendNextCrashReport();
}

void RVZCrashManager::alertViewDidDismissWithButtonIndex(int index) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        alert_.reset();
    }
    if (index >= 0 && index <= 2) handleUserInput(static_cast<unsigned>(index), std::nullopt);
}

bool RVZCrashManager::handleUserInput(unsigned input, const std::optional<RVZCrashUserMetaData>& metaData) {
    switch (input) {
        case RVZCrashManagerUserInputDontSend: {
            if (auto delegate = crashDelegate()) delegate->crashManagerWillCancelSendingCrashReport(*this);
            if (OptString name = lastCrashFilename()) cleanCrashReportWithFilename((crashesDir_ / *name).string());
            // Nothing is sent in this process any more; other pending files wait for the next start.
            return true;
        }
        case RVZCrashManagerUserInputSend:
            break;
        case RVZCrashManagerUserInputAlwaysSend:
            setCrashManagerStatus(RVZCrashManagerStatusAutoSend);
            if (auto delegate = crashDelegate()) delegate->crashManagerWillSendCrashReportsAlways(*this);
            break;
        default:
            return false;
    }
    if (metaData) persistUserProvidedMetaData(metaData);
    approveLatestCrashReport();
    sendNextCrashReport();
    return true;
}

}  // namespace sdk
