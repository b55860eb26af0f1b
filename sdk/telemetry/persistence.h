#pragma once
// RVZPersistence: the telemetry pipeline's store on disk, under
// <Application Support>/<library folder>/:
//   Telemetry/radora-did-oderar-<UUID>  one batch of JSON lines each, written atomically
//   MetaData/metadata                   the archive of a dictionary (the context's user)
// It hands batch files to the sender one at a time (a file stays "handed out" until it is
// deleted or given back, so concurrent uploads never send one file twice) and tells the channel
// when too many files are waiting. Zero-length telemetry files (left by a crash-time write when
// nothing was pending) are not counted and the sender deletes them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "sdk/telemetry/contracts.h"

namespace sdk {

inline constexpr const char* kRVZSdkPersistenceSuccessNotification = "RVZSdkPersistenceSuccessNotification";
inline constexpr const char* kRVZFileBaseString = "radora-did-oderar-";
inline constexpr const char* kRVZMetaDataFileBaseString = "metadata";
// No batch the channel writes comes near this size (50 lines of a few hundred bytes each): a larger
// file in the telemetry folder is not one of ours. It is never read; it is kept aside in the same
// folder under a hidden name ("." + its name + ".too-large", numbered when taken), or deleted when
// it cannot be moved, and the log says so.
inline constexpr std::uint64_t kRVZMaxBatchFileSize = 8ull << 20;
// Of the files kept aside that way, the newest few stay; older ones are deleted.
inline constexpr std::size_t kRVZMaxKeptAsideBatches = 4;
// The metadata file holds one small dictionary; a larger one is kept aside unread the same way.
inline constexpr std::uint64_t kRVZMaxMetaDataFileSize = 1ull << 20;
// The library's folder under Application Support.
inline constexpr const char* kRVZTelemetryDirectoryName = "net.redodoviz.DodaruVAR";

// Whether `text` is a batch as the channel writes it: one JSON object a line, each line ended.
bool rvz_isTelemetryBatch(std::string_view text);

enum RVZPersistenceFileKind : long {
    RVZPersistenceFileKindTelemetry = 0,
    RVZPersistenceFileKindMetaData = 1,
};

using RVZMetaData = std::map<std::string, std::shared_ptr<RVZTelemetryObject>>;

class RVZPersistence : public std::enable_shared_from_this<RVZPersistence> {
  public:
    // Creates the folders (on the calling thread).
    RVZPersistence();
    static std::shared_ptr<RVZPersistence> create() { return std::make_shared<RVZPersistence>(); }

    std::size_t maxFileCount() const { return maxFileCount_; }
    void setMaxFileCount(std::size_t n) { maxFileCount_ = n; }

    // The library folder; absent when there is no Application Support folder.
    std::optional<std::string> appDodaruVARDirectoryPath();
    // Kind 1: the metadata file (always the same). Other kinds: a new telemetry file name
    // (nothing is created on disk).
    std::optional<std::string> fileURLForType(long kind);
    std::optional<std::string> folderPathForType(long kind);
    // The folder's regular files (hidden ones skipped; links, folders, pipes... skipped and logged
    // once) in listing order; absent when it can't be listed.
    std::optional<std::vector<std::string>> persistedFilesForType(long kind);

    // Queues an atomic write of a new batch file, then posts the success notification on the main
    // queue. Absent bytes: a warning, nothing written; more than kRVZMaxBatchFileSize: an error,
    // nothing written.
    void persistBundle(const std::optional<std::string>& bytes);
    void sendBundleSavedNotification();
    void persistMetaData(const RVZMetaData& metaData);
    // The stored dictionary; empty (with an info log) when missing, unreadable or not a dictionary.
    RVZMetaData metaData();
    // The object archived in the file when the path contains `base`.
    std::optional<RVZJson> bundleAtFilePath(const std::optional<std::string>& path, const std::string& base);
    // A telemetry file's bytes; absent when unreadable, not a telemetry path or larger than any
    // batch (such a file is set aside unread).
    std::optional<std::string> dataAtFilePath(const std::optional<std::string>& path);
    // A telemetry file that is no batch (see rvz_isTelemetryBatch) is kept aside unsent, under a
    // hidden name ("." + its name + ".damaged"); of those, only the newest few stay.
    void setAsideDamagedBatch(const std::string& path);
    // True while fewer than maxFileCount telemetry files wait (zero-length files are not counted).
    bool isFreeSpaceAvailable();

    // The hand-out protocol.
    std::optional<std::string> requestNextFilePath();
    // The first file not handed out; telemetry files larger than any batch are set aside on the way.
    std::optional<std::string> nextURLOfType(long kind);
    void giveBackRequestedFilePath(const std::optional<std::string>& path);
    void deleteFileAtPath(const std::optional<std::string>& path);
    std::vector<std::string> requestedBundlePaths() const;

    void createDirectoryStructureIfNeeded();

    // Waits until the writes and give-backs queued so far are done (tests, orderly shutdown).
    void drain() { queue_->drain(); }

  private:
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::size_t maxFileCount_ = 50;
    std::optional<std::string> directory_;
    bool directoryComputed_ = false;
    std::mutex directoryMutex_;
    std::vector<std::string> requested_;  // touched only on queue_
};

}  // namespace sdk
