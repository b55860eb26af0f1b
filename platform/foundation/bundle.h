#pragma once
// The application bundle: Dudir.app/ with the executable "Dudir", Info.plist and the resources
// (pictures, the catalogue, strings, tones...) laid flat beside them, localised strings in
// "en.lproj/Localizable.strings". The main bundle is found from the running executable's path;
// $DUDIR_BUNDLE overrides that (tests and tools that do not live inside the bundle).
#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace platform {

class Bundle {
public:
    static Bundle& main();
    explicit Bundle(std::filesystem::path root);

    const std::filesystem::path& bundlePath() const { return root_; }
    std::filesystem::path executablePath() const;  // the running executable
    const Value& infoDictionary() const { return info_; }
    Value objectForInfoDictionaryKey(const std::string& key) const { return info_[key]; }
    std::string bundleIdentifier() const;  // CFBundleIdentifier, "org.dudir.Dudir" when missing
    // CFBundleIdentifier as Info.plist has it: nothing when it is missing, not text, or empty.
    std::optional<std::string> infoBundleIdentifier() const;
    std::string shortVersion() const;      // CFBundleShortVersionString
    std::string version() const;           // CFBundleVersion

    // The file "<name>.<type>" (or "<name>" when type is empty) in the bundle, or in "<subdir>".
    std::optional<std::filesystem::path> pathForResource(const std::string& name, const std::string& type,
                                                         const std::string& subdir = "") const;

    // Main bundle only: forget the cached bundle (tests that change $DUDIR_BUNDLE).
    static void resetMainForTesting();

private:
    std::filesystem::path root_;
    Value info_;
};

}  // namespace platform
