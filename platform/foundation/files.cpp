/*
 * Reads, replaces, lists, removes and renames files, reporting most failures as an Error built
 * from errno. Most functions open the containing folder first and then work on names relative to
 * its descriptor, so their steps stay in one folder even if its path changes meanwhile. Both ways
 * of reading end in readOpened(), which takes over the descriptor and enforces the size limit.
 * Files set aside get their names in moveToFreeNameIn(), and dropOldestKeptAside() later
 * recognises them by that pattern. Since posixError() reads errno, it must be set before the call,
 * and clean-up that could change it comes afterwards.
 */
#include "platform/foundation/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "platform/foundation/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

Error posixError(const std::string& what, const fs::path& path) {
    // Saved first, because building the strings below may change errno.
    int e = errno;
    return Error("NSPOSIXErrorDomain", e, what + " " + path.string() + ": " + std::strerror(e));
}

fs::path folderOf(const fs::path& path) {
    // A bare name such as "notes.txt" has no parent, so the current directory stands in for it.
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

FolderEntry entryOf(const fs::path& folder, const std::string& name, const struct stat& st) {
    FolderEntry e;
    e.name = name;
    e.path = folder / name;
    e.mode = static_cast<std::uint32_t>(st.st_mode);
    e.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds are joined into one number that sorts by time: 2 s and 5 ns give
    // 2000000005.
    e.mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return e;
}

// Opens a new file "<prefix>XXXXXX" (six random letters) in `dirfd`, owner-only; -1 with errno set.
int createTemporary(int dirfd, const std::string& prefix, std::string* name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread needs no lock.
    thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix;
        std::uint64_t bits = random();
        // Takes six base-62 digits from one random number, lowest first.
        for (int i = 0; i < 6; ++i, bits /= 62) candidate += kLetters[bits % 62];
        const int fd =
            ::openat(dirfd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *name = std::move(candidate);
            return fd;
        }
        // Only a taken name is worth another try; any other error would come back with each new
        // name.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Reads the whole of `fd` (a regular file of `st`), no more than `maxBytes`; closes it.
DataFile readOpened(int fd, const struct stat& st, std::uint64_t maxBytes, const fs::path& path,
                    Error* error) {
    DataFile out;
    // Needs errno set by the caller. It returns a copy of out, so the size and mode filled in so
    // far reach the caller along with the failed state.
    auto fail = [&](DataFileState state, const std::string& what) {
        out.state = state;
        setError(error, posixError(what, path));
        return out;
    };
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mode = static_cast<std::uint32_t>(st.st_mode);
    // A file already known to be too large is refused before any memory is reserved for it.
    if (out.size > maxBytes) {
        ::close(fd);
        errno = EFBIG;
        return fail(DataFileState::TooLarge,
                    "more than " + std::to_string(maxBytes) + " bytes (" + std::to_string(out.size) + ") in");
    }
    // No more than the limit and one byte, even from a file that grows meanwhile.
    std::string data(static_cast<std::size_t>(out.size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        // The buffer starts one byte larger than the file, so a file of unchanged size reaches its
        // end without growing it. With a 4-byte file and a limit of 10 it holds 5 bytes; if the
        // file grew and fills them, it is enlarged to 11, and filling that proves the limit was
        // passed.
        if (done == data.size()) {
            if (data.size() > maxBytes) break;
            data.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(data.size() * 2 + 4096, maxBytes + 1)));
        }
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, so the read error is kept across it.
            int e = errno;
            ::close(fd);
            errno = e;
            return fail(DataFileState::Failed, "cannot read");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Reached when the file grew past the limit after its size was taken.
    if (done > maxBytes) {
        out.size = done;
        errno = EFBIG;
        return fail(DataFileState::TooLarge, "more than " + std::to_string(maxBytes) + " bytes (it grew) in");
    }
    // Cuts off the unused tail; a file that shrank simply yields fewer bytes.
    data.resize(done);
    out.size = done;
    out.bytes = std::move(data);
    out.state = DataFileState::Read;
    return out;
}

// Whether `name` is one kept aside under `suffix`: a hidden name (keepAside) ending in `suffix`,
// numbered or not (".batch.too-large", ".batch.too-large-2"), or, when `suffix` is a whole name
// (moveToFreeName), that name numbered or not ("keychain.json.unreadable-2").
bool keptAsideName(const std::string& name, const std::string& suffix) {
    if (suffix.empty() || name.size() < suffix.size()) return false;
    // For ".batch.too-large-2" and ".too-large", end moves back to the last dash and the suffix is
    // found just before it. In ".batch.too-large" the text after the last dash is not a number, so
    // end stays at the full length.
    std::size_t end = name.size();
    const std::size_t dash = name.rfind('-');
    if (dash != std::string::npos && dash + 1 < name.size() &&
        std::all_of(name.begin() + dash + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        dash >= suffix.size() && name.compare(dash - suffix.size(), suffix.size(), suffix) == 0)
        end = dash;
    if (end < suffix.size() || name.compare(end - suffix.size(), suffix.size(), suffix) != 0) return false;
    return end == suffix.size() || name[0] == '.';
}

}  // namespace

bool FolderEntry::isFile() const {
    return S_ISREG(mode);
}

// On success the caller owns the open descriptor and the file itself; on failure the reason is in
// errno.
int createTemporaryFile(const Folder& folder, const std::string& prefix, std::string* name) {
    if (!folder) {
        errno = EBADF;
        return -1;
    }
    return createTemporary(folder.fd(), prefix, name);
}

// The bytes go to a temporary file in the same folder, which is then renamed over the target.
// Readers therefore see either the old content or the new, never a part, and a failed write leaves
// the old file in place.
bool writeFileAtomically(const fs::path& path, std::string_view bytes, Error* error, unsigned mode) {
    const fs::path dir = folderOf(path);
    const std::string name = path.filename().string();
    Folder folder = Folder::open(dir, true);
    if (!folder) {
        setError(error, Error(folder.error().domain, folder.error().code,
                              "cannot create folder " + dir.string() + ": " + folder.error().text));
        return false;
    }
    // Only a file is replaced: a device, a pipe, a folder or a symbolic link at the path stays what
    // it is (and where a link points is never touched).
    struct stat existing {};
    if (name.empty() || (folder.look(name, &existing) && !S_ISREG(existing.st_mode))) {
        // The entry's type is consulted only when there is a name, since only then has it been
        // looked up.
        errno = name.empty() || S_ISDIR(existing.st_mode) ? EISDIR : EEXIST;
        setError(error, Error("NSPOSIXErrorDomain", errno,
                              "cannot replace " + path.string() + ": not a regular file"));
        return false;
    }
    std::string tmp;
    int fd = createTemporary(folder.fd(), "." + name + ".", &tmp);
    if (fd < 0) {
        setError(error, posixError("cannot create temporary file in", dir));
        return false;
    }
    ::fchmod(fd, mode);
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error is recorded before close() and unlinkat() can change errno.
            setError(error, posixError("cannot write", dir / tmp));
            ::close(fd);
            ::unlinkat(folder.fd(), tmp.c_str(), 0);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that a crash cannot leave the final name on content that never
    // reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        setError(error, posixError("cannot flush", dir / tmp));
        ::unlinkat(folder.fd(), tmp.c_str(), 0);
        return false;
    }
    // Both names are in one folder, hence on one file system, where the rename replaces the target
    // in a single step.
    if (::renameat(folder.fd(), tmp.c_str(), folder.fd(), name.c_str()) != 0) {
        setError(error, posixError("cannot rename over", path));
        ::unlinkat(folder.fd(), tmp.c_str(), 0);
        return false;
    }
    ::fsync(folder.fd());
    return true;
}

// Opens the path directly, so unlike readDataFile() it follows a symbolic link to a regular file.
std::optional<std::string> readWholeFile(const fs::path& path, Error* error, std::uint64_t maxBytes) {
    // Not waiting on a pipe or a device: only what is a regular file once opened is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        setError(error, posixError("cannot read", path));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        setError(error, posixError("not a regular file:", path));
        return std::nullopt;
    }
    DataFile file = readOpened(fd, st, maxBytes, path, error);
    // By now readOpened() has closed the descriptor and recorded the error.
    if (!file) return std::nullopt;
    return std::move(file.bytes);
}

DataFile readDataFile(const fs::path& path, std::uint64_t maxBytes, Error* error) {
    Folder folder = Folder::open(folderOf(path));
    if (!folder) {
        DataFile out;
        // A folder that is absent (or a link, never followed) holds nothing.
        out.state = folder.state() == Folder::State::Failed ? DataFileState::Failed : DataFileState::Missing;
        setError(error, Error(folder.error().domain, folder.error().code,
                              "cannot read " + path.string() + ": " + folder.error().text));
        return out;
    }
    return readDataFile(folder, path.filename().string(), maxBytes, error);
}

DataFile readDataFile(const Folder& folder, const std::string& name, std::uint64_t maxBytes, Error* error) {
    DataFile out;
    const fs::path path = folder.path() / name;
    auto fail = [&](DataFileState state, const std::string& what) {
        out.state = state;
        setError(error, posixError(what, path));
        return out;
    };
    // Looked at before it is opened, so a pipe or a device is not even opened; the open itself
    // follows no link, and what it opened must be the file looked at.
    struct stat before {};
    if (!folder.look(name, &before))
        return fail(errno == ENOENT ? DataFileState::Missing : DataFileState::Failed, "cannot read");
    if (!S_ISREG(before.st_mode)) {
        // Gives the reader a distinct code for a folder and for a link; pipes, devices and the
        // rest share EINVAL.
        errno = S_ISDIR(before.st_mode) ? EISDIR : S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
        return fail(DataFileState::NotAFile, "not a regular file:");
    }
    int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // O_NOFOLLOW fails with ELOOP when the name has become a symbolic link since it was looked
        // at.
        if (errno == ELOOP) return fail(DataFileState::NotAFile, "not a regular file:");
        return fail(errno == ENOENT ? DataFileState::Missing : DataFileState::Failed, "cannot read");
    }
    struct stat st {};
    // Device and inode number together identify a file, so a different pair means the name was
    // given to another file between the look and the open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev ||
        st.st_ino != before.st_ino) {
        ::close(fd);
        errno = EAGAIN;
        return fail(DataFileState::NotAFile, "not a regular file (it changed while opened):");
    }
    return readOpened(fd, st, maxBytes, path, error);
}

// No value means the folder could not be opened, while an empty list means it has no entries.
// Entries come in the order the system returns them, unsorted.
std::optional<std::vector<FolderEntry>> listFolder(const fs::path& dir) {
    Folder folder = Folder::open(dir);
    if (!folder) return std::nullopt;
    // Opened a second time because the directory stream takes over its descriptor, while folder
    // still needs its own for the lookups below.
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that vanished since it was read from the folder is left out.
        if (folder.look(name, &st)) entries.push_back(entryOf(dir, name, st));
    }
    ::closedir(d);
    return entries;
}

std::optional<FolderEntry> lookAt(const fs::path& path) {
    Folder folder = Folder::open(folderOf(path));
    struct stat st {};
    const std::string name = path.filename().string();
    if (name.empty() || !folder.look(name, &st)) return std::nullopt;
    return entryOf(folderOf(path), name, st);
}

// Removes regular files only. A missing file counts as a failure, with the reason in error.
bool removeDataFile(const fs::path& path, Error* error) {
    Folder folder = Folder::open(folderOf(path));
    const std::string name = path.filename().string();
    struct stat st {};
    if (!folder.look(name, &st)) {
        // Tells a folder that opened but whose entry could not be looked at from one that did not
        // open and carries its own error.
        if (folder)
            setError(error, posixError("cannot remove", path));
        else
            setError(error, folder.error());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        setError(error, posixError("not a regular file, left as it is:", path));
        return false;
    }
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) {
        setError(error, posixError("cannot remove", path));
        return false;
    }
    return true;
}

std::optional<fs::path> keepAside(const fs::path& path, const std::string& suffix, Error* error) {
    // "batch" with ".too-large" becomes ".batch.too-large", then ".batch.too-large-2" if that is
    // taken.
    return moveToFreeName(path, "." + path.filename().string() + suffix, error);
}

// Returns only the files really removed. A folder that cannot be listed gives an empty result.
std::vector<fs::path> dropOldestKeptAside(const fs::path& folder, const std::string& suffix,
                                          std::size_t keep) {
    std::vector<FolderEntry> kept;
    if (auto entries = listFolder(folder))
        for (auto& e : *entries)
            if (e.isFile() && keptAsideName(e.name, suffix)) kept.push_back(std::move(e));
    std::vector<fs::path> dropped;
    if (kept.size() <= keep) return dropped;
    // Newest first, so everything from index keep onwards is the oldest: with keep 2 and times 30,
    // 20 and 10, the file of time 10 goes. Equal times are settled by path to make the order
    // definite.
    std::sort(kept.begin(), kept.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.mtimeNanos != b.mtimeNanos) return a.mtimeNanos > b.mtimeNanos;
        return a.path > b.path;
    });
    for (std::size_t i = keep; i < kept.size(); ++i)
        if (removeDataFile(kept[i].path)) dropped.push_back(kept[i].path);
    return dropped;
}

// True the first time a text is seen and false for repeats. Once 4096 different texts are held,
// new ones get false as well.
bool firstNoticeOf(const std::string& what) {
    // Never destroyed: a queue's thread may still note a file while the program exits.
    static auto* mutex = new std::mutex;
    static auto* noticed = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(*mutex);
    // Bounded: a folder filled with odd entries must not fill the memory instead.
    if (noticed->size() >= 4096) return false;
    return noticed->insert(what).second;
}

std::optional<fs::path> moveToFreeName(const fs::path& from, const std::string& baseName, Error* error) {
    return moveToFreeNameIn(from, folderOf(from), baseName, error);
}

std::optional<fs::path> moveToFreeNameIn(const fs::path& from, const fs::path& folder,
                                         const std::string& baseName, Error* error) {
    Folder source = Folder::open(folderOf(from));
    if (!source) {
        setError(error, source.error());
        return std::nullopt;
    }
    Folder target;
    // Compared as text after tidying, so "a/./b" equals "a/b"; the source's descriptor then serves
    // for both sides.
    const bool same = fs::path(folder).lexically_normal() == folderOf(from).lexically_normal();
    if (!same) {
        target = Folder::open(folder);
        if (!target) {
            setError(error, target.error());
            return std::nullopt;
        }
    }
    const int src = source.fd(), dst = same ? source.fd() : target.fd();
    const std::string name = from.filename().string();
    // Tries the plain name first, then "-2", "-3" and so on up to "-10000".
    for (int n = 1; n <= 10000; ++n) {
        const std::string to = n == 1 ? baseName : baseName + "-" + std::to_string(n);
        // A hard link fails on a taken name, so no file is ever replaced, even by a concurrent move.
        // (The link itself is linked, never where it points.)
        if (::linkat(src, name.c_str(), dst, to.c_str(), 0) == 0) {
            // The file has both names for a moment. If the old one cannot be removed, the new one
            // is taken away again, so that the move either happens fully or leaves the source as
            // it was.
            if (::unlinkat(src, name.c_str(), 0) == 0) return folder / to;
            // Built before the next call can change errno.
            Error e = posixError("cannot remove", from);
            ::unlinkat(dst, to.c_str(), 0);
            setError(error, e);
            return std::nullopt;
        }
        if (errno == EEXIST) continue;
        // The source itself is gone, so no other name would help.
        if (errno == ENOENT) {
            setError(error, posixError("cannot move", from));
            return std::nullopt;
        }
        // Where links are not possible (a folder, some file systems), a rename that replaces nothing.
        if (::renameat2(src, name.c_str(), dst, to.c_str(), RENAME_NOREPLACE) == 0) return folder / to;
        if (errno == EEXIST) continue;
        // The file system or kernel does not know the no-replace flag. The name is looked at first
        // instead, and a taken one is skipped.
        if (errno == EINVAL || errno == ENOSYS) {
            struct stat st {};
            if (::fstatat(dst, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            if (::renameat(src, name.c_str(), dst, to.c_str()) == 0) return folder / to;
        }
        // A target on another file system ends here too, since neither a link nor a rename can
        // cross over.
        setError(error, posixError("cannot move", from));
        return std::nullopt;
    }
    setError(error, Error("NSCocoaErrorDomain", 516, "No free name beside " + from.string() + "."));
    return std::nullopt;
}

}  // namespace platform
