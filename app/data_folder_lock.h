#pragma once
// One running Dudir per data folder. Two instances on one folder would share the crash reserve and
// the report's name, overwrite each other's settings and the catalogue, and each keep its own copy
// of the preferences in memory; so a start claims the folder before it reads or writes anything in
// it, and a second start on a folder already claimed stops and says why.
//
// The claim is an flock on the folder itself, held until the process ends: the system frees it
// however the process ends (a crash, a kill), so a folder is never left claimed by no one.
#include <filesystem>
#include <string>

namespace app {

struct DataFolderClaim {
    enum class Result {
        Ours,       // this process holds the folder (claimed now or earlier)
        Taken,      // another running process holds it
        Unclaimed,  // the folder cannot be made or opened, or locks are not supported there: the
                    // start goes on, and whatever fails in the folder is said where it fails
    };
    Result result = Result::Unclaimed;
    // Taken: what to tell the user; Unclaimed with locks unsupported: why, for the log.
    std::string message;
};

// Claims `folder` (made first when missing) for this process.
DataFolderClaim claimDataFolder(const std::filesystem::path& folder);

}  // namespace app
