#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/paths.h"

namespace app {

namespace {

std::mutex gMutex;
// The folders this process holds (device, inode): their descriptors stay open until it ends.
std::vector<std::pair<dev_t, ino_t>> gHeld;

}  // namespace

DataFolderClaim claimDataFolder(const std::filesystem::path& folder) {
    DataFolderClaim claim;
    // A folder that cannot be made or opened is no one's: the start says so where it needs the folder.
    if (!platform::ensureDirectory(folder)) return claim;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return claim;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto& held : gHeld)
        if (held.first == st.st_dev && held.second == st.st_ino) {
            ::close(fd);
            claim.result = DataFolderClaim::Result::Ours;
            return claim;
        }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        gHeld.emplace_back(st.st_dev, st.st_ino);  // the descriptor is kept: the claim lasts while we run
        claim.result = DataFolderClaim::Result::Ours;
        return claim;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        claim.result = DataFolderClaim::Result::Taken;
        claim.message = "Dudir is already running with the data folder " + folder.string() +
                        ". Two at once would overwrite each other's settings and crash reports: quit the "
                        "other one first, or give this one a folder of its own with DUDIR_HOME.";
        return claim;
    }
    claim.message = "the data folder " + folder.string() + " cannot be locked (" + std::strerror(error) + ")";
    return claim;
}

}  // namespace app
