/*
 * Turns a path into an open directory descriptor held by a Folder, which closes it when destroyed.
 * Folder::open compares the normalized path with the normalized homeRoot() to choose between two
 * ways: a path outside is opened in one call, while one inside starts from the root's descriptor
 * and walks down with openat. Failures come back as a Folder without a descriptor, carrying a
 * State and an Error. The off-limits flag is shared by the whole process and is read at each open,
 * so it has to be set before the opens it should stop.
 */
#include "platform/foundation/folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> gOffLimits{false};

// Absolute, without "." or "..", without a trailing separator.
fs::path normalized(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::absolute(p, ec);
    if (ec) out = p;
    out = out.lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

// `path` below `root`, or empty when it is not under it ("." for the root itself).
fs::path below(const fs::path& root, const fs::path& path) {
    fs::path rel = path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return {};
    return rel;
}

Error posixError(int e, const std::string& text) {
    return Error("NSPOSIXErrorDomain", e, text + ": " + std::strerror(e));
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Makes `dir` and the folders above it, following links as any path outside the data folder is.
void makeFolders(const fs::path& dir, unsigned mode) {
    // Results of mkdir are not checked, since folders that already exist fail with EEXIST; the
    // caller's second open tells whether it worked. The chmod undoes the umask, and only on a last
    // folder made here, so an existing one keeps its permissions.
    fs::path partial;
    for (auto it = dir.begin(); it != dir.end(); ++it) {
        partial /= *it;
        const bool last = std::next(it) == dir.end();
        if (::mkdir(partial.c_str(), last ? mode : 0700) == 0 && last) ::chmod(partial.c_str(), mode);
    }
}

}  // namespace

// The root itself counts as inside, because its relative path is "." and not empty.
bool isInsideDataFolder(const fs::path& path) {
    return !below(normalized(homeRoot()), normalized(path)).empty();
}

void setDataFolderOffLimits(bool offLimits) {
    gOffLimits.store(offLimits);
}
bool dataFolderOffLimits() {
    return gOffLimits.load();
}

Folder::Folder(Folder&& other) noexcept
    : fd_(other.fd_), state_(other.state_), path_(std::move(other.path_)), error_(std::move(other.error_)) {
    // The descriptor has one owner: without this reset both destructors would close it, and the
    // second close could hit an unrelated file that got the same number.
    other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
    // Moving onto itself must not close the descriptor that is being kept.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        state_ = other.state_;
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
        other.fd_ = -1;
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

bool Folder::look(const std::string& name, struct stat* st) const {
    return fd_ >= 0 && ::fstatat(fd_, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

Folder Folder::open(const fs::path& dir, bool create, unsigned mode) {
    Folder f;
    f.path_ = dir;
    // Used only before fd_ is set, so a failed Folder converts to false. Any descriptor opened on
    // the way has to be closed before the call.
    auto fail = [&f](State state, Error error) {
        f.state_ = state;
        f.error_ = std::move(error);
        return std::move(f);
    };
    const fs::path root = normalized(homeRoot()), target = normalized(dir);
    const fs::path rel = below(root, target);
    // Checked before the first system call, so nothing is created either. Paths outside the data
    // folder are not affected.
    if (!rel.empty() && dataFolderOffLimits())
        return fail(State::Failed, Error("NSPOSIXErrorDomain", EBUSY,
                                         dir.string() + ": the data folder is in use by another instance"));

    // Outside the data folder, or the data folder itself: the path as it is.
    const fs::path first = rel.empty() ? target : root;
    int fd = ::open(first.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
        // `mode` belongs to the requested folder alone: when `first` is only the root on the way
        // to a deeper folder, it is made with 0700.
        makeFolders(first, rel.empty() || rel == "." ? mode : 0700);
        fd = ::open(first.c_str(), kDirFlags);
    }
    if (fd < 0) {
        const int e = errno;
        return fail(e == ENOENT    ? State::Missing
                    : e == ENOTDIR ? State::NotAFolder
                                   : State::Failed,
                    posixError(e, "cannot open the folder " + first.string()));
    }

    // Below the data folder: one name at a time, through no link.
    fs::path reached = root;
    // For root "/d" and target "/d/x/y" this opens "x" from the root's descriptor, then "y" from
    // that of "x". An outside path has an empty `rel` and skips the loop.
    for (auto it = rel.empty() ? rel.end() : rel.begin(); it != rel.end(); ++it) {
        if (*it == ".") continue;
        const std::string name = it->string();
        const bool last = std::next(it) == rel.end();
        reached /= *it;
        int next = ::openat(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create) {
            const unsigned wanted = last ? mode : 0700;
            // mkdirat may fail because another process has just made the folder, so the second
            // openat decides. It refuses links again, and fchmod acts on the opened descriptor,
            // only when the folder was made here.
            const bool made = ::mkdirat(fd, name.c_str(), wanted) == 0;
            next = ::openat(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
            if (made && next >= 0) ::fchmod(next, wanted);
        }
        if (next < 0) {
            // Saved first, as fstatat and close may change errno. The entry is then examined
            // itself to tell a link or a file from a folder that could not be opened; this needs
            // `fd` still open.
            const int e = errno;
            struct stat st {};
            const bool found = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            ::close(fd);
            if (found && !S_ISDIR(st.st_mode)) {
                const bool link = S_ISLNK(st.st_mode);
                if (firstNoticeOf(reached.string()))
                    logFormat(
                        "%s is %s, not a folder: it is not followed and is left as it is; nothing in it is "
                        "read or written",
                        reached.c_str(), link ? "a symbolic link" : "something else");
                return fail(State::NotAFolder,
                            Error("NSPOSIXErrorDomain", link ? ELOOP : ENOTDIR,
                                  reached.string() + (link ? " is a symbolic link" : " is not a folder") +
                                      ", not followed"));
            }
            return fail(e == ENOENT ? State::Missing : State::Failed,
                        posixError(e, "cannot open the folder " + reached.string()));
        }
        ::close(fd);
        // The parent is closed only once the child is open, so a walk of any depth keeps one
        // descriptor between steps.
        fd = next;
    }
    f.fd_ = fd;
    f.state_ = State::Open;
    return f;
}

}  // namespace platform
