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
#include "platform/foundation/folder.h"

namespace platform {

// Writes `bytes` to a temporary file beside `path`, fsyncs it, renames it over `path` and fsyncs
// the folder, so a crash at any moment leaves either the old or the new content. `mode` is the
// new file's permission bits. A path that holds something other than a file (a device, a pipe, a
// folder, a link) is refused and left as it is. Inside the data folder no link on the way is followed
// (folder.h): a folder that is a link is absent, and the write fails.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, Error* error = nullptr,
                         unsigned mode = 0644);

// The whole of a file that is not the application's data (a resource of the bundle, a system
// configuration): links are followed, but only a regular file is read (a pipe or a device is not
// even opened for long), and never more than `maxBytes`.
inline constexpr std::uint64_t kReadWholeFileMaxBytes = 64ull << 20;
std::optional<std::string> readWholeFile(const std::filesystem::path& path, Error* error = nullptr,
                                         std::uint64_t maxBytes = kReadWholeFileMaxBytes);

// What readDataFile found at a path.
enum class DataFileState {
    Read,      // the whole file is in `bytes`
    Missing,   // nothing at the path, or its folder is absent (missing, or a link: never followed)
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
// by someone else: no symbolic link is followed, neither at the path nor on the way to it, only a
// regular file is opened, and one of more than `maxBytes` is not read, not even in part (one that
// grows past the limit while it is read is TooLarge too). `error` says what was found.
DataFile readDataFile(const std::filesystem::path& path, std::uint64_t maxBytes, Error* error = nullptr);
// The same, for `name` in a folder already open.
DataFile readDataFile(const Folder& folder, const std::string& name, std::uint64_t maxBytes,
                      Error* error = nullptr);

// Opens a new file "<prefix>XXXXXX" (six random letters) in `folder` for reading and writing,
// owner-only, through no link; -1 with errno set when none could be made. `name` gets its name.
int createTemporaryFile(const Folder& folder, const std::string& prefix, std::string* name);

// What is in a folder of the data folder, looked at without following links.
struct FolderEntry {
    std::string name;
    std::filesystem::path path;
    std::uint32_t mode = 0;  // st_mode of the entry itself (S_IFLNK for a link)
    std::uint64_t size = 0;
    std::int64_t mtimeNanos = 0;
    bool isFile() const;
};

// Everything in `dir` but "." and ".."; none when the folder is absent (missing, a link...).
std::optional<std::vector<FolderEntry>> listFolder(const std::filesystem::path& dir);
// What is at `path` (the link itself for a link); none when nothing is, or its folder is absent.
std::optional<FolderEntry> lookAt(const std::filesystem::path& path);
// Deletes `path` when it is a regular file; anything else is left as it is (false).
bool removeDataFile(const std::filesystem::path& path, Error* error = nullptr);

// Moves a file that must not be used but must not be lost out of the way, in its own folder, to the
// hidden name "." + its name + `suffix` (numbered when taken, see moveToFreeName). A link is moved
// as the link itself. The new path, or none with `error` set.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path, const std::string& suffix,
                                               Error* error = nullptr);

// Deletes the oldest (by modification time) of the files kept aside in `folder` under `suffix`
// beyond the newest `keep`: regular files with a hidden name ending in `suffix`, numbered or not
// (keepAside: ".batch.too-large", ".batch.too-large-2"), or, when `suffix` is a whole name, that
// name numbered or not (moveToFreeName: "keychain.json.unreadable", "keychain.json.unreadable-2").
// The paths deleted.
std::vector<std::filesystem::path> dropOldestKeptAside(const std::filesystem::path& folder,
                                                       const std::string& suffix, std::size_t keep);

// How many copies of each kind of file kept aside stay (the newest).
inline constexpr std::size_t kKeptAsideCopies = 4;

// True the first time this process asks about `what` (a path): something left in place is logged
// once, not at every look at the folder.
bool firstNoticeOf(const std::string& what);

// Moves `from` (a file that must not be lost) to `baseName` in the same folder, or, when that name
// is taken, to `baseName-2`, `baseName-3`...: an existing file is never overwritten. The new path,
// or none with `error` set when the file could not be moved (it then stays where it was).
std::optional<std::filesystem::path> moveToFreeName(const std::filesystem::path& from, const std::string& baseName,
                                                    Error* error = nullptr);
// The same into another folder of the data folder.
std::optional<std::filesystem::path> moveToFreeNameIn(const std::filesystem::path& from,
                                                      const std::filesystem::path& folder,
                                                      const std::string& baseName, Error* error = nullptr);

}  // namespace platform
