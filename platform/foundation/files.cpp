#include "platform/foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/foundation/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {
Error posixError(const std::string& what, const fs::path& path) {
    int e = errno;
    return Error("NSPOSIXErrorDomain", e, what + " " + path.string() + ": " + std::strerror(e));
}
}  // namespace

bool writeFileAtomically(const fs::path& path, std::string_view bytes, Error* error, unsigned mode) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (!ensureDirectory(dir)) {
        setError(error, posixError("cannot create folder", dir));
        return false;
    }
    // Only a file is replaced: a device, a pipe, a folder or a symbolic link at the path stays what
    // it is (and where a link points is never touched).
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        errno = S_ISDIR(existing.st_mode) ? EISDIR : EEXIST;
        setError(error, Error("NSPOSIXErrorDomain", errno,
                              "cannot replace " + path.string() + ": not a regular file"));
        return false;
    }
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        setError(error, posixError("cannot create temporary file in", dir));
        return false;
    }
    ::fchmod(fd, mode);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, posixError("cannot write", tmpl));
            ::close(fd);
            ::unlink(tmpl.c_str());
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        setError(error, posixError("cannot flush", tmpl));
        ::unlink(tmpl.c_str());
        return false;
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        setError(error, posixError("cannot rename over", path));
        ::unlink(tmpl.c_str());
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::optional<std::string> readWholeFile(const fs::path& path, Error* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        errno = ENOENT;
        std::error_code ec;
        if (fs::exists(path, ec)) errno = EACCES;
        setError(error, posixError("cannot read", path));
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

DataFile readDataFile(const fs::path& path, std::uint64_t maxBytes, Error* error) {
    DataFile out;
    auto fail = [&](DataFileState state, const std::string& what) {
        out.state = state;
        setError(error, posixError(what, path));
        return out;
    };
    // Looked at before it is opened, so a pipe or a device is not even opened; the open itself
    // follows no link, and what it opened must be the file looked at.
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0)
        return fail(errno == ENOENT ? DataFileState::Missing : DataFileState::Failed, "cannot read");
    if (!S_ISREG(before.st_mode)) {
        errno = S_ISDIR(before.st_mode) ? EISDIR : S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
        return fail(DataFileState::NotAFile, "not a regular file:");
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) return fail(DataFileState::NotAFile, "not a regular file:");
        return fail(errno == ENOENT ? DataFileState::Missing : DataFileState::Failed, "cannot read");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev ||
        st.st_ino != before.st_ino) {
        ::close(fd);
        errno = EAGAIN;
        return fail(DataFileState::NotAFile, "not a regular file (it changed while opened):");
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mode = static_cast<std::uint32_t>(st.st_mode);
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
        if (done == data.size()) {
            if (data.size() > maxBytes) break;
            data.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(data.size() * 2 + 4096, maxBytes + 1)));
        }
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return fail(DataFileState::Failed, "cannot read");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done > maxBytes) {
        out.size = done;
        errno = EFBIG;
        return fail(DataFileState::TooLarge, "more than " + std::to_string(maxBytes) + " bytes (it grew) in");
    }
    data.resize(done);
    out.size = done;
    out.bytes = std::move(data);
    out.state = DataFileState::Read;
    return out;
}

std::optional<fs::path> keepAside(const fs::path& path, const std::string& suffix, Error* error) {
    return moveToFreeName(path, "." + path.filename().string() + suffix, error);
}

std::vector<fs::path> dropOldestKeptAside(const fs::path& folder, const std::string& suffix,
                                          std::size_t keep) {
    struct Kept {
        struct timespec mtime;
        fs::path path;
    };
    std::vector<Kept> kept;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 2 || name[0] != '.' || name.find(suffix) == std::string::npos) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        kept.push_back({st.st_mtim, it->path()});
    }
    std::vector<fs::path> dropped;
    if (kept.size() <= keep) return dropped;
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
        return a.path > b.path;
    });
    for (std::size_t i = keep; i < kept.size(); ++i)
        if (::unlink(kept[i].path.c_str()) == 0) dropped.push_back(kept[i].path);
    return dropped;
}

bool firstNoticeOf(const std::string& what) {
    static std::mutex mutex;
    static std::set<std::string> noticed;
    std::lock_guard<std::mutex> lock(mutex);
    // Bounded: a folder filled with odd entries must not fill the memory instead.
    if (noticed.size() >= 4096) return false;
    return noticed.insert(what).second;
}

std::optional<fs::path> moveToFreeName(const fs::path& from, const std::string& baseName, Error* error) {
    for (int n = 1; n <= 10000; ++n) {
        fs::path to = from.parent_path() / (n == 1 ? baseName : baseName + "-" + std::to_string(n));
        // A hard link fails on a taken name, so no file is ever replaced, even by a concurrent move.
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return to;
            Error e = posixError("cannot remove", from);
            ::unlink(to.c_str());
            setError(error, e);
            return std::nullopt;
        }
        if (errno == EEXIST) continue;
        // Where links are not possible, a rename to a name that is free at this moment.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(to, ec))) continue;
        if (::rename(from.c_str(), to.c_str()) == 0) return to;
        setError(error, posixError("cannot move", from));
        return std::nullopt;
    }
    setError(error, Error("NSCocoaErrorDomain", 516, "No free name beside " + from.string() + "."));
    return std::nullopt;
}

}  // namespace platform
