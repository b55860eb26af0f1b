#pragma once
// The folders the system keeps its files in. Everything lives under one per-user root:
// $DUDIR_HOME when set (tests always set it), otherwise $XDG_DATA_HOME/dudir
// (default ~/.local/share/dudir). The root is read afresh on every call.
#include <filesystem>

namespace platform {

std::filesystem::path homeRoot();
std::filesystem::path libraryDir();             // <root>/Library
std::filesystem::path cachesDir();              // <root>/Library/Caches
std::filesystem::path applicationSupportDir();  // <root>/Library/Application Support
std::filesystem::path preferencesDir();         // <root>/Library/Preferences
std::filesystem::path documentsDir();           // <root>/Documents
std::filesystem::path temporaryDir();           // <root>/tmp

// Creates the folder and its parents (`mode` for the folder itself, 0700 for new parents); false when
// that fails. Inside the data folder no link is followed (folder.h): false when one of the folders
// on the way is a link or anything else that is not a folder, which is left as it is.
bool ensureDirectory(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace platform
