#include "sdk/telemetry/persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/foundation/files.h"
#include "platform/foundation/paths.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "sdk/core/helper.h"
#include "sdk/core/logger.h"

namespace sdk {

namespace fs = std::filesystem;

namespace {

bool contains(const std::optional<std::string>& path, const std::string& part) {
    return path && path->find(part) != std::string::npos;
}

// A regular file of zero bytes (what a crash-time write leaves when nothing was pending).
bool isEmptyFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Something in the store's folders that is not a regular file (a link, a folder, a pipe...) is
// never opened, sent, moved or deleted; the log says so once.
void noteNotAFile(const std::string& path) {
    if (platform::firstNoticeOf(path))
        RVZ_LOG_ERROR("ERROR: %s is not a regular file; it is left as it is and never sent", path.c_str());
}

// A batch file too large to be ours is kept aside unread (or deleted when it cannot be moved);
// of those kept aside, only the newest few stay.
void setAsideTooLarge(const std::string& path, std::uint64_t size) {
    const fs::path file(path);
    platform::Error error;
    auto aside = platform::keepAside(file, ".too-large", &error);
    if (aside) {
        RVZ_LOG_ERROR(
            "ERROR: The telemetry file %s holds %llu bytes, more than any batch (%llu at most); "
            "kept aside unread as %s",
            path.c_str(), static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(kRVZMaxBatchFileSize), aside->c_str());
        for (const auto& dropped :
             platform::dropOldestKeptAside(file.parent_path(), ".too-large", kRVZMaxKeptAsideBatches))
            RVZ_LOG_ERROR("ERROR: Deleted %s, the oldest of more than %zu telemetry files kept aside",
                          dropped.c_str(), kRVZMaxKeptAsideBatches);
        return;
    }
    std::error_code ec;
    bool removed = fs::remove(file, ec) && !ec;
    RVZ_LOG_ERROR("ERROR: The telemetry file %s holds %llu bytes, more than any batch (%llu at most); %s",
                  path.c_str(), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(kRVZMaxBatchFileSize),
                  removed ? "deleted unread" : ("it could not be moved or deleted: " + error.text).c_str());
}

// The size of a regular file larger than any batch; 0 for anything else.
std::uint64_t oversize(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    auto size = static_cast<std::uint64_t>(st.st_size);
    return size > kRVZMaxBatchFileSize ? size : 0;
}

}  // namespace

RVZPersistence::RVZPersistence() : queue_(platform::DispatchQueue::serial("net.redodoviz.telemetry.persistence")) {
    createDirectoryStructureIfNeeded();
}

std::optional<std::string> RVZPersistence::appDodaruVARDirectoryPath() {
    std::lock_guard<std::mutex> lock(directoryMutex_);
    if (!directoryComputed_) {
        directoryComputed_ = true;
        fs::path support = platform::applicationSupportDir();
        if (!support.empty()) directory_ = (support.lexically_normal() / kRVZTelemetryDirectoryName).string();
    }
    return directory_;
}

std::optional<std::string> RVZPersistence::fileURLForType(long kind) {
    auto dir = appDodaruVARDirectoryPath();
    if (!dir) return std::nullopt;
    if (kind == RVZPersistenceFileKindMetaData) return (fs::path(*dir) / "MetaData" / "metadata").string();
    return (fs::path(*dir) / "Telemetry" / (std::string(kRVZFileBaseString) + rvz_newUUIDString())).string();
}

std::optional<std::string> RVZPersistence::folderPathForType(long kind) {
    auto dir = appDodaruVARDirectoryPath();
    if (!dir) return std::nullopt;
    if (kind == RVZPersistenceFileKindTelemetry) return (fs::path(*dir) / "Telemetry").string();
    if (kind == RVZPersistenceFileKindMetaData) return (fs::path(*dir) / "MetaData").string();
    return dir;
}

std::optional<std::vector<std::string>> RVZPersistence::persistedFilesForType(long kind) {
    auto folder = folderPathForType(kind);
    if (!folder) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') continue;  // hidden, e.g. a write in progress
        // Only regular files: a link is not followed, and a folder or a pipe named like a batch is
        // neither sent nor counted against the limit.
        std::error_code statError;
        if (!fs::is_regular_file(it->symlink_status(statError))) {
            noteNotAFile(it->path().string());
            continue;
        }
        files.push_back(it->path().string());
    }
    return files;
}

void RVZPersistence::persistBundle(const std::optional<std::string>& bytes) {
    auto path = fileURLForType(RVZPersistenceFileKindTelemetry);
    if (!bytes) {
        RVZ_LOG_WARNING("WARNING: Unable to write %s as provided bundle was null", path.value_or("(null)").c_str());
        return;
    }
    if (!path) {
        RVZ_LOG_ERROR("Error writing bundle to %s", "(null)");
        return;
    }
    if (bytes->size() > kRVZMaxBatchFileSize) {
        RVZ_LOG_ERROR("Error writing bundle to %s: %zu bytes, more than any batch may hold (%llu)", path->c_str(),
                      bytes->size(), static_cast<unsigned long long>(kRVZMaxBatchFileSize));
        return;
    }
    std::weak_ptr<RVZPersistence> weak = weak_from_this();
    std::shared_ptr<RVZPersistence> self = shared_from_this();
    queue_->async([self, path = *path, bytes = *bytes] {
        platform::Error error;
        if (platform::writeFileAtomically(path, bytes, &error)) {
            RVZ_LOG_INFO("INFO: Wrote bundle to %s", path.c_str());
            self->sendBundleSavedNotification();
        } else {
            RVZ_LOG_ERROR("Error writing bundle to %s", path.c_str());
        }
    });
}

void RVZPersistence::sendBundleSavedNotification() {
    platform::MainLoop::main().post(
        [] { platform::NotificationCenter::defaultCenter().post(kRVZSdkPersistenceSuccessNotification); });
}

void RVZPersistence::persistMetaData(const RVZMetaData& metaData) {
    auto path = fileURLForType(RVZPersistenceFileKindMetaData);
    if (!path) return;
    RVZJson archive = RVZJson::object();
    archive["$class"] = "NSDictionary";
    for (const auto& [key, object] : metaData)
        if (object) archive[key] = object->archive();
    std::string text = archive.dump();
    queue_->async([path = *path, text = std::move(text)] { platform::writeFileAtomically(path, text); });
}

std::optional<RVZJson> RVZPersistence::bundleAtFilePath(const std::optional<std::string>& path,
                                                      const std::string& base) {
    if (!contains(path, base)) return std::nullopt;
    platform::Error error;
    platform::DataFile file = platform::readDataFile(*path, kRVZMaxMetaDataFileSize, &error);
    if (file.state == platform::DataFileState::NotAFile) noteNotAFile(*path);
    if (file.state == platform::DataFileState::TooLarge) {
        platform::Error moveError;
        auto aside = platform::keepAside(*path, ".too-large", &moveError);
        RVZ_LOG_ERROR("ERROR: %s; kept aside unread as %s", error.text.c_str(),
                      aside ? aside->c_str() : ("nothing, it could not be moved: " + moveError.text).c_str());
        // Of those kept aside, only the newest few stay, as of batches.
        if (aside) {
            for (const auto& dropped :
                 platform::dropOldestKeptAside(aside->parent_path(), ".too-large", kRVZMaxKeptAsideBatches))
                RVZ_LOG_ERROR("ERROR: Deleted %s, the oldest of more than %zu telemetry files kept aside",
                              dropped.c_str(), kRVZMaxKeptAsideBatches);
        }
    }
    if (!file) return std::nullopt;
    RVZJson parsed = RVZJson::parse(file.bytes, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

RVZMetaData RVZPersistence::metaData() {
    auto archive = bundleAtFilePath(fileURLForType(RVZPersistenceFileKindMetaData), kRVZMetaDataFileBaseString);
    if (!archive || !archive->is_object() || archive->value("$class", std::string()) != "NSDictionary") {
        RVZ_LOG_INFO("INFO: The context meta data file could not be loaded.");
        return {};
    }
    RVZMetaData result;
    for (const auto& [key, value] : archive->items()) {
        if (key == "$class") continue;
        if (auto object = rvz_unarchiveObject(value)) result[key] = object;
    }
    return result;
}

std::optional<std::string> RVZPersistence::dataAtFilePath(const std::optional<std::string>& path) {
    if (!contains(path, kRVZFileBaseString)) return std::nullopt;
    // Read no more than a batch may hold, even from a file that grows meanwhile; a link, a folder,
    // a device or a pipe can't be read as a batch.
    platform::DataFile file = platform::readDataFile(*path, kRVZMaxBatchFileSize);
    switch (file.state) {
        case platform::DataFileState::Read:
            return std::move(file.bytes);
        case platform::DataFileState::TooLarge:
            setAsideTooLarge(*path, file.size);
            break;
        case platform::DataFileState::NotAFile:
            noteNotAFile(*path);
            break;
        default:
            break;
    }
    return std::nullopt;
}

bool RVZPersistence::isFreeSpaceAvailable() {
    auto files = persistedFilesForType(RVZPersistenceFileKindTelemetry);
    std::size_t count = 0;
    if (files)
        for (const auto& f : *files)
            if (!isEmptyFile(f)) ++count;
    return count < maxFileCount_;
}

std::optional<std::string> RVZPersistence::requestNextFilePath() {
    std::optional<std::string> path;
    queue_->sync([&] {
        path = nextURLOfType(RVZPersistenceFileKindTelemetry);
        if (path) requested_.push_back(*path);
    });
    return path;
}

std::optional<std::string> RVZPersistence::nextURLOfType(long kind) {
    auto files = persistedFilesForType(kind);
    if (!files) return std::nullopt;
    for (const auto& f : *files) {
        if (std::find(requested_.begin(), requested_.end(), f) != requested_.end()) continue;
        if (kind == RVZPersistenceFileKindTelemetry) {
            if (std::uint64_t size = oversize(f)) {
                setAsideTooLarge(f, size);
                continue;
            }
        }
        return f;
    }
    return std::nullopt;
}

void RVZPersistence::giveBackRequestedFilePath(const std::optional<std::string>& path) {
    if (!path) return;
    std::shared_ptr<RVZPersistence> self = shared_from_this();
    queue_->async([self, p = *path] {
        auto& r = self->requested_;
        r.erase(std::remove(r.begin(), r.end(), p), r.end());
    });
}

void RVZPersistence::deleteFileAtPath(const std::optional<std::string>& path) {
    queue_->sync([&] {
        if (!contains(path, kRVZFileBaseString)) {
            RVZ_LOG_INFO("INFO: Empty path, nothing to delete");
            return;
        }
        std::error_code ec;
        if (fs::remove(*path, ec) && !ec) {
            RVZ_LOG_INFO("INFO: Successfully deleted file at path %s", path->c_str());
            requested_.erase(std::remove(requested_.begin(), requested_.end(), *path), requested_.end());
        } else {
            RVZ_LOG_ERROR("Error deleting file at path %s", path->c_str());
        }
    });
}

std::vector<std::string> RVZPersistence::requestedBundlePaths() const {
    std::vector<std::string> copy;
    queue_->sync([&] { copy = requested_; });
    return copy;
}

void RVZPersistence::createDirectoryStructureIfNeeded() {
    auto dir = appDodaruVARDirectoryPath();
    if (!dir) return;
    for (const fs::path& p : {fs::path(*dir), fs::path(*dir) / "MetaData", fs::path(*dir) / "Telemetry"}) {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec || !fs::is_directory(p)) {
            RVZ_LOG_ERROR("ERROR: %s", (p.string() + ": " + (ec ? ec.message() : "not a folder")).c_str());
            return;
        }
    }
    if (rvz_setExcludedFromBackup(*dir, true))
        RVZ_LOG_INFO("INFO: Exclude %s from backup", ("file://" + *dir + "/").c_str());
    else
        RVZ_LOG_ERROR("ERROR: Error excluding %s from backup %s", fs::path(*dir).filename().c_str(),
                      "the attribute could not be set");
}

}  // namespace sdk
