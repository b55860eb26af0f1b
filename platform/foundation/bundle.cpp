/*
 * Locates the application bundle, reads its Info.plist once at construction and answers lookups of
 * its values and resource files. The main bundle is built on the first call to main() and shared
 * from then on, under one mutex. Its root comes from the environment or else from the path of the
 * running executable.
 */
#include "platform/foundation/bundle.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/foundation/plist.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

fs::path runningExecutable() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it. On failure the path is empty.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fs::path();
    buf[n] = '\0';
    return fs::path(buf);
}

fs::path findMainBundleRoot() {
    // A variable that is set but empty counts as unset.
    if (const char* b = std::getenv("DUDIR_BUNDLE"); b && *b) return fs::path(b);
    // For /opt/Dudir.app/Dudir the search starts at /opt/Dudir.app and stops there at once. With
    // no .app folder above it, the executable's own folder is the root.
    fs::path dir = runningExecutable().parent_path();
    // The executable lives at the top of Dudir.app/.
    for (fs::path d = dir; !d.empty() && d != d.root_path(); d = d.parent_path())
        if (d.extension() == ".app") return d;
    return dir;
}

// Never destroyed: worker threads (telemetry, crash reports) may still ask for the main bundle while
// the process runs its exit handlers.
std::mutex& mainMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::unique_ptr<Bundle>& mainSlot() {
    static auto* b = new std::unique_ptr<Bundle>;
    return *b;
}

}  // namespace

Bundle& Bundle::main() {
    std::lock_guard<std::mutex> lock(mainMutex());
    auto& slot = mainSlot();
    // Built with the mutex held, so the constructor must not call main() itself.
    if (!slot) slot = std::make_unique<Bundle>(findMainBundleRoot());
    return *slot;
}

void Bundle::resetMainForTesting() {
    std::lock_guard<std::mutex> lock(mainMutex());
    // Kept alive on purpose: references handed out earlier stay valid.
    static auto* retired = new std::vector<std::unique_ptr<Bundle>>;
    // Moving the pointer out leaves the slot empty, so the next main() searches again and sees a
    // changed environment.
    if (mainSlot()) retired->push_back(std::move(mainSlot()));
}

Bundle::Bundle(fs::path root) : root_(std::move(root)) {
    // A missing or unreadable plist, or one that is not a map, becomes an empty map, so key
    // lookups need no special case.
    if (auto info = plistRead(root_ / "Info.plist"); info && info->isMap()) info_ = *info;
    else info_ = Value(ValueMap{});
}

// Independent of the bundle's root, so it can lie outside bundlePath() when the environment names
// another bundle.
fs::path Bundle::executablePath() const { return runningExecutable(); }

std::string Bundle::bundleIdentifier() const {
    return infoBundleIdentifier().value_or("org.dudir.Dudir");
}

std::optional<std::string> Bundle::infoBundleIdentifier() const {
    const Value& v = info_["CFBundleIdentifier"];
    if (!v.isText() || v.text().empty()) return std::nullopt;
    return v.text();
}

std::string Bundle::shortVersion() const { return info_["CFBundleShortVersionString"].asString(); }
std::string Bundle::version() const { return info_["CFBundleVersion"].asString(); }

std::optional<fs::path> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                const std::string& subdir) const {
    // Any ".." in the name is refused, even in "a..b"; a slash is allowed in the name but not in
    // the type.
    if (name.empty() || name.find("..") != std::string::npos || type.find('/') != std::string::npos)
        return std::nullopt;
    std::string file = type.empty() ? name : name + "." + type;
    std::error_code ec;
    // For "tone", "wav" and "sounds" this tries sounds/tone.wav, then sounds/en.lproj/tone.wav.
    // The unlocalised file wins, and file system errors count as not found.
    fs::path base = subdir.empty() ? root_ : root_ / subdir;
    fs::path p = base / file;
    if (fs::is_regular_file(p, ec)) return p;
    // Localised resources live in en.lproj.
    p = base / "en.lproj" / file;
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

}  // namespace platform
