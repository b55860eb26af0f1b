#pragma once
// The fontconfig configuration text is laid out with: the system's own rules and caches, but only
// the faces of the families the font table names. Matching through the system's whole
// configuration maps and walks the cache of every installed face (thousands on a desktop, most of
// them of scripts the screens never show); this one holds a few dozen. Text it cannot draw as the
// system's configuration would is laid out with the system's configuration instead (font.cpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

typedef struct _FcConfig FcConfig;

namespace ui::fontfiles {

// The configuration text `systemConfig` (a fonts.conf) without its font directories (the <dir>
// elements outside comments), with a <cachedir> for each of `cacheDirs` (first, so fontconfig
// writes new caches there) and a <dir> for each of `dirs` at the start of the <fontconfig> element.
// Everything else (rules, includes, the system's cache directories) stays as it is. Empty when the
// text has no <fontconfig> element.
std::string configWithDirs(const std::string& systemConfig, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& cacheDirs = {});

// Where the faces of `families` are among the fonts of `system`: whole directories whose tree holds
// at most `maxOtherFaces` faces of other families (their caches are small), and single files out of
// the trees that hold more. Nothing when a family has no face there.
struct FaceLocations {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
};
std::optional<FaceLocations> locateFaces(FcConfig* system, const std::vector<std::string>& families,
                                         int maxOtherFaces);

// The font files of a family in a configuration, sorted (empty: the family has no face there).
std::vector<std::string> familyFiles(FcConfig* config, const std::string& family);

// A configuration of the system's rules holding only the faces of `families` (the caller owns it),
// or null when none can be made: a family with no installed face, the system's configuration file
// unreadable, or a family whose faces the new configuration does not find again or would draw
// otherwise than the system's (another face, other hinting or smoothing). Finding the faces loads
// the system's configuration for a moment and lets it go. With a `keepDir`, where they were found
// is kept there (with links to the single files, whose faces fontconfig then caches there) and
// used again while the system's font caches, the folders and the files found keep their stamps.
FcConfig* makeFamiliesConfig(const std::vector<std::string>& families,
                             const std::filesystem::path& keepDir = {});

}  // namespace ui::fontfiles
