#pragma once
// File helpers that keep data safe across crashes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

// Writes `bytes` to a temporary file beside `path`, fsyncs it, renames it over `path` and fsyncs
// the folder, so a crash at any moment leaves either the old or the new content. `mode` is the
// new file's permission bits. A path that holds something other than a file (a device, a pipe, a
// folder) is refused and left as it is.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, Error* error = nullptr,
                         unsigned mode = 0644);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, Error* error = nullptr);

// What readDataFile found at a path.
enum class DataFileState {
    Read,      // the whole file is in `bytes`
    Missing,   // nothing at the path
    NotAFile,  // a symbolic link, a folder, a pipe, a device...: not opened through, left as it is
    TooLarge,  // a regular file of more than the limit: not read (`size` says how large)
    Failed,    // it could not be opened or read
};

struct DataFile {
    DataFileState state = DataFileState::Failed;
    std::string bytes;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // st_mode of the file found
    explicit operator bool() const { return state == DataFileState::Read; }
};

// Reads a file the application keeps in its data folder, where what is found may have been put
// by someone else: a symbolic link at the path is never followed, only a regular file is opened, and one of
// more than `maxBytes` is not read, not even in part (one that grows past the limit while it is read is
// TooLarge too). `error` says what was found.
DataFile readDataFile(const std::filesystem::path& path, std::uint64_t maxBytes, Error* error = nullptr);

// Moves a file that must not be used but must not be lost out of the way, in its own folder, to the
// hidden name "." + its name + `suffix` (numbered when taken, see moveToFreeName). A link is moved
// as the link itself. The new path, or none with `error` set.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path, const std::string& suffix,
                                               Error* error = nullptr);

// Deletes the oldest (by modification time) of the files kept aside in `folder` under `suffix`
// (hidden names holding it, numbered or not) beyond the newest `keep`. The paths deleted.
std::vector<std::filesystem::path> dropOldestKeptAside(const std::filesystem::path& folder,
                                                       const std::string& suffix, std::size_t keep);

// True the first time this process asks about `what` (a path): something left in place is logged
// once, not at every look at the folder.
bool firstNoticeOf(const std::string& what);

// Moves `from` (a file that must not be lost) to `baseName` in the same folder, or, when that name
// is taken, to `baseName-2`, `baseName-3`...: an existing file is never overwritten. The new path,
// or none with `error` set when the file could not be moved (it then stays where it was).
std::optional<std::filesystem::path> moveToFreeName(const std::filesystem::path& from, const std::string& baseName,
                                                    Error* error = nullptr);

}  // namespace platform
