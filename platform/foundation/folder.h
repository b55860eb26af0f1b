#pragma once
// Folders of the data folder, reached without following links. The data folder itself (homeRoot())
// may be a symbolic link (a person may keep it on another disk); below it nothing is followed: each
// name is opened in turn from the folder above, so a link, a file or a pipe in place of one of our
// folders is never gone through, whatever it points to. Such a folder is absent for whoever asks; it
// is left as it is and said once in the log.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/foundation/error.h"

namespace platform {

class Folder {
  public:
    enum class State {
        Open,        // fd() is the folder
        Missing,     // it (or a folder above it) does not exist
        NotAFolder,  // it (or a folder above it) is a link or something else that is not a folder
        Failed,      // it could not be opened or made (error() says why)
    };

    // Opens `dir`. With `create`, the folders missing on the way are made, `dir` itself with `mode`
    // (whatever the umask) and those above it owner-only. A path outside the data folder is opened
    // as it is, links and all.
    static Folder open(const std::filesystem::path& dir, bool create = false, unsigned mode = 0700);

    Folder() = default;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    State state() const { return state_; }
    const std::filesystem::path& path() const { return path_; }
    const Error& error() const { return error_; }

    // What is at `name` in the folder, the link itself for a link; false when nothing is (or the
    // folder is not open).
    bool look(const std::string& name, struct stat* st) const;

  private:
    int fd_ = -1;
    State state_ = State::Failed;
    std::filesystem::path path_;
    Error error_;
};

// Whether `path` is the data folder or lies under it (by its name, as given).
bool isInsideDataFolder(const std::filesystem::path& path);

// A start refused because another instance uses the data folder touches nothing there: while this is
// set every folder inside it is Failed to open, for reading as for writing.
void setDataFolderOffLimits(bool offLimits);
bool dataFolderOffLimits();

}  // namespace platform
