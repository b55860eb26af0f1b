#pragma once
// File helpers that keep data safe across crashes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace platform {

// Writes `bytes` to a temporary file beside `path`, fsyncs it, renames it over `path` and fsyncs
// the folder, so a crash at any moment leaves either the old or the new content. `mode` is the
// new file's permission bits. A path that holds something other than a file (a device, a pipe, a
// folder) is refused and left as it is.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, Error* error = nullptr,
                         unsigned mode = 0644);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, Error* error = nullptr);

// Moves `from` (a file that must not be lost) to `baseName` in the same folder, or, when that name
// is taken, to `baseName-2`, `baseName-3`...: an existing file is never overwritten. The new path,
// or none with `error` set when the file could not be moved (it then stays where it was).
std::optional<std::filesystem::path> moveToFreeName(const std::filesystem::path& from, const std::string& baseName,
                                                    Error* error = nullptr);

}  // namespace platform
