/*
 * Derives the data folders from the environment, each name built on homeRoot() so that one
 * variable moves them all. These functions only compute paths; nothing exists on disk until
 * ensureDirectory is called.
 */
#include "platform/foundation/paths.h"

#include <cstdlib>

#include "platform/foundation/folder.h"

namespace platform {

namespace fs = std::filesystem;

fs::path homeRoot() {
    // A variable set to an empty string counts as unset.
    if (const char* h = std::getenv("DUDIR_HOME"); h && *h) return fs::path(h);
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "dudir";
    const char* home = std::getenv("HOME");
    // Without a usable HOME the root becomes /tmp/.local/share/dudir.
    return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "dudir";
}

fs::path libraryDir() { return homeRoot() / "Library"; }
fs::path cachesDir() { return libraryDir() / "Caches"; }
fs::path applicationSupportDir() { return libraryDir() / "Application Support"; }
fs::path preferencesDir() { return libraryDir() / "Preferences"; }
fs::path documentsDir() { return homeRoot() / "Documents"; }
fs::path temporaryDir() { return homeRoot() / "tmp"; }

bool ensureDirectory(const fs::path& dir, unsigned mode) {
    return static_cast<bool>(Folder::open(dir, true, mode));
}

}  // namespace platform
