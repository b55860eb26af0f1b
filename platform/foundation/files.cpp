#include "platform/foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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
    // Only a file is replaced: a device, a pipe or a folder at the path (or where a link at the
    // path points) stays what it is.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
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
