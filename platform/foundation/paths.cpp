#include "platform/foundation/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

fs::path homeRoot() {
    if (const char* h = std::getenv("DUDIR_HOME"); h && *h) return fs::path(h);
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "dudir";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "dudir";
}

fs::path libraryDir() { return homeRoot() / "Library"; }
fs::path cachesDir() { return libraryDir() / "Caches"; }
fs::path applicationSupportDir() { return libraryDir() / "Application Support"; }
fs::path preferencesDir() { return libraryDir() / "Preferences"; }
fs::path documentsDir() { return homeRoot() / "Documents"; }
fs::path temporaryDir() { return homeRoot() / "tmp"; }

bool ensureDirectory(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    // Create parent by parent so every new folder gets owner-only rights.
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (fs::is_directory(partial, ec)) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return fs::is_directory(dir, ec);
}

}  // namespace platform
