#include "sdk/telemetry/persistence.h"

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
    const std::optional<platform::FolderEntry> found = platform::lookAt(path);
    return found && found->isFile() && found->size == 0;
}

// Of the files kept aside under `suffix` beside `file`, only the newest few stay.
void dropOldestKeptAside(const fs::path& file, const char* suffix) {
    for (const auto& dropped :
         platform::dropOldestKeptAside(file.parent_path(), suffix, kRVZMaxKeptAsideBatches))
        RVZ_LOG_ERROR("ERROR: Deleted %s, the oldest of more than %zu telemetry files kept aside",
                      dropped.c_str(), kRVZMaxKeptAsideBatches);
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
        dropOldestKeptAside(file, ".too-large");
        return;
    }
    bool removed = platform::removeDataFile(file);
    RVZ_LOG_ERROR("ERROR: The telemetry file %s holds %llu bytes, more than any batch (%llu at most); %s",
                  path.c_str(), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(kRVZMaxBatchFileSize),
                  removed ? "deleted unread" : ("it could not be moved or deleted: " + error.text).c_str());
}

// A file of the store that cannot be what its name says (too large, a link, a folder, bytes that
// are no archive) is kept aside rather than overwritten by the next write (or, for what is no
// file, blocking every write); of those kept aside, only the newest few stay, as of batches.
void keepAsideUnread(const std::string& path, const char* suffix, const std::string& why) {
    platform::Error moveError;
    auto aside = platform::keepAside(path, suffix, &moveError);
    RVZ_LOG_ERROR("ERROR: %s; kept aside unread as %s", why.c_str(),
                  aside ? aside->c_str() : ("nothing, it could not be moved: " + moveError.text).c_str());
    if (aside) dropOldestKeptAside(path, suffix);
}

// The size of a regular file larger than any batch; 0 for anything else.
std::uint64_t oversize(const std::string& path) {
    const std::optional<platform::FolderEntry> found = platform::lookAt(path);
    if (!found || !found->isFile()) return 0;
    return found->size > kRVZMaxBatchFileSize ? found->size : 0;
}

}  // namespace

bool rvz_isTelemetryBatch(std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) return false;  // a line cut short
        const std::string_view line = text.substr(start, end - start);
        const std::size_t first = line.find_first_not_of(" \t\r");
        // One JSON object a line: checked without building it (a line of a million brackets costs
        // no more than its bytes).
        if (first == std::string_view::npos || line[first] != '{' || !RVZJson::accept(line)) return false;
        start = end + 1;
    }
    return true;
}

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
    // Reached through no link: a link in place of the folder (or of one above it) holds nothing.
    std::optional<std::vector<platform::FolderEntry>> entries = platform::listFolder(*folder);
    if (!entries) return std::nullopt;
    std::vector<std::string> files;
    for (const platform::FolderEntry& entry : *entries) {
        if (entry.name[0] == '.') continue;  // hidden, e.g. a write in progress
        // Only regular files: a link is not followed, and a folder or a pipe named like a batch is
        // neither sent nor counted against the limit.
        if (!entry.isFile()) {
            noteNotAFile(entry.path.string());
            continue;
        }
        files.push_back(entry.path.string());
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
    if (file.state == platform::DataFileState::NotAFile) keepAsideUnread(*path, ".unreadable", error.text);
    if (file.state == platform::DataFileState::TooLarge) keepAsideUnread(*path, ".too-large", error.text);
    if (!file) return std::nullopt;
    RVZJson parsed = RVZJson::parse(file.bytes, nullptr, false);
    if (parsed.is_discarded()) {
        if (!file.bytes.empty())
            keepAsideUnread(*path, ".unreadable", "The file " + *path + " is no archive");
        return std::nullopt;
    }
    return parsed;
}

RVZMetaData RVZPersistence::metaData() {
    const std::optional<std::string> path = fileURLForType(RVZPersistenceFileKindMetaData);
    auto archive = bundleAtFilePath(path, kRVZMetaDataFileBaseString);
    if (archive && (!archive->is_object() || archive->value("$class", std::string()) != "NSDictionary"))
        keepAsideUnread(*path, ".unreadable", "The file " + *path + " is no archive of a dictionary");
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

void RVZPersistence::setAsideDamagedBatch(const std::string& path) {
    queue_->sync([&] {
        platform::Error error;
        auto aside = platform::keepAside(path, ".damaged", &error);
        if (!aside) {
            // Left where it is, and (still handed out) never asked for again in this run.
            RVZ_LOG_ERROR(
                "ERROR: The telemetry file %s is no batch; it is not sent, and could not be kept aside: %s",
                path.c_str(), error.text.c_str());
            return;
        }
        RVZ_LOG_ERROR(
            "ERROR: The telemetry file %s is no batch (not one JSON object a line); kept aside unsent as %s",
            path.c_str(), aside->c_str());
        requested_.erase(std::remove(requested_.begin(), requested_.end(), path), requested_.end());
        dropOldestKeptAside(path, ".damaged");
    });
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
        if (platform::removeDataFile(*path)) {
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
        // Through no link: a link in place of one of them is left as it is and the folder is absent.
        const platform::Folder folder = platform::Folder::open(p, true);
        if (!folder) {
            RVZ_LOG_ERROR("ERROR: %s", (p.string() + ": " + folder.error().text).c_str());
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
