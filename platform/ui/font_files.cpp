#include "platform/ui/font_files.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/foundation/files.h"
#include "platform/foundation/paths.h"

namespace ui::fontfiles {
namespace {

std::string xmlEscaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Whether `text` has a <dir> start tag at `pos` (not <dirs>, <dirname>...).
bool dirTagAt(const std::string& text, std::size_t pos) {
    if (text.compare(pos, 4, "<dir") != 0 || pos + 4 >= text.size()) return false;
    char next = text[pos + 4];
    return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

std::string parentDir(const std::string& file) {
    auto slash = file.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return file.substr(0, slash);
}

bool isUnder(const std::string& path, const std::string& dir) {
    if (dir == "/") return true;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

std::string configWithDirs(const std::string& systemConfig, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& cacheDirs) {
    std::string out;
    out.reserve(systemConfig.size());
    bool opened = false;
    std::size_t pos = 0;
    while (pos < systemConfig.size()) {
        std::size_t lt = systemConfig.find('<', pos);
        if (lt == std::string::npos) {
            out.append(systemConfig, pos, std::string::npos);
            break;
        }
        out.append(systemConfig, pos, lt - pos);
        if (systemConfig.compare(lt, 4, "<!--") == 0) {
            // Comments are kept as they are, <dir> or not.
            std::size_t end = systemConfig.find("-->", lt + 4);
            end = end == std::string::npos ? systemConfig.size() : end + 3;
            out.append(systemConfig, lt, end - lt);
            pos = end;
        } else if (dirTagAt(systemConfig, lt)) {
            std::size_t close = systemConfig.find('>', lt);
            if (close == std::string::npos) return {};
            if (systemConfig[close - 1] == '/') {
                pos = close + 1;  // <dir .../>
            } else {
                std::size_t end = systemConfig.find("</dir>", close);
                if (end == std::string::npos) return {};
                pos = end + 6;
            }
        } else if (!opened && systemConfig.compare(lt, 11, "<fontconfig") == 0 &&
                   (lt + 11 < systemConfig.size() &&
                    (systemConfig[lt + 11] == '>' || systemConfig[lt + 11] == ' ' ||
                     systemConfig[lt + 11] == '\n' || systemConfig[lt + 11] == '\t' ||
                     systemConfig[lt + 11] == '\r'))) {
            std::size_t close = systemConfig.find('>', lt);
            if (close == std::string::npos || systemConfig[close - 1] == '/') return {};
            out.append(systemConfig, lt, close + 1 - lt);
            for (const auto& dir : cacheDirs) out += "\n\t<cachedir>" + xmlEscaped(dir) + "</cachedir>";
            for (const auto& dir : dirs) out += "\n\t<dir>" + xmlEscaped(dir) + "</dir>";
            opened = true;
            pos = close + 1;
        } else {
            out.push_back('<');
            pos = lt + 1;
        }
    }
    return opened ? out : std::string();
}

std::vector<std::string> familyFiles(FcConfig* config, const std::string& family) {
    std::vector<std::string> files;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, static_cast<char*>(nullptr));
    FcFontSet* set = FcFontList(config, pattern, objects);
    if (set) {
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file)
                files.emplace_back(reinterpret_cast<const char*>(file));
        }
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::optional<FaceLocations> locateFaces(FcConfig* system, const std::vector<std::string>& families,
                                         int maxOtherFaces) {
    std::set<std::string> ours;
    for (const auto& family : families) {
        auto files = familyFiles(system, family);
        if (files.empty()) return std::nullopt;
        ours.insert(files.begin(), files.end());
    }
    // Every directory that holds one of our faces, with the faces of other families in its tree.
    std::map<std::string, int> others;
    for (const auto& file : ours) others.emplace(parentDir(file), 0);
    for (FcSetName which : {FcSetSystem, FcSetApplication}) {
        FcFontSet* set = FcConfigGetFonts(system, which);
        for (int i = 0; set && i < set->nfont; ++i) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
            std::string path(reinterpret_cast<const char*>(file));
            if (ours.count(path)) continue;
            for (auto& [dir, count] : others)
                if (isUnder(path, dir)) ++count;
        }
    }
    FaceLocations where;
    for (const auto& other : others) {
        const std::string& dir = other.first;
        if (other.second > maxOtherFaces) continue;
        // A directory inside one already taken comes with it (fontconfig reads a directory's tree).
        bool inside = std::any_of(where.dirs.begin(), where.dirs.end(),
                                  [&](const std::string& d) { return isUnder(dir, d); });
        if (!inside) where.dirs.push_back(dir);
    }
    for (const auto& file : ours) {
        bool inside = std::any_of(where.dirs.begin(), where.dirs.end(),
                                  [&](const std::string& d) { return isUnder(file, d); });
        if (!inside) where.files.push_back(file);
    }
    return where;
}

namespace {

// A file's or folder's modification time and size (-1, -1: missing). Unchanged stamps of what the
// faces were found in mean the places found before still hold.
struct Stamp {
    std::string path;
    long long mtime = -1, size = -1;
    bool operator==(const Stamp&) const = default;
};

// Where the places are read from, a record is a few kilobytes: a larger file is not one.
constexpr std::uint64_t kMaxPlacesBytes = 1u << 20;

// What the places name must still be what fontconfig reads: a pipe or a device named in a record
// someone else wrote is never given to it (it would wait on a pipe for ever).
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Stamp stampOf(const std::string& path) {
    Stamp s{path};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        s.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        s.size = static_cast<long long>(st.st_size);
    }
    return s;
}

std::uint64_t fnv1a(const std::string& text, std::uint64_t h = 1469598103934665603ULL) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return h;
}

std::string realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// What fontconfig makes of each family at a few weights, after the configuration's rules: the face
// and how it is drawn (hinting, smoothing, emboldening). The families' configuration must come to
// the same as the system's.
std::vector<std::string> looksOf(FcConfig* config, const std::vector<std::string>& families) {
    std::vector<std::string> looks;
    for (const auto& family : families)
        for (int weight : {FC_WEIGHT_THIN, FC_WEIGHT_LIGHT, FC_WEIGHT_REGULAR, FC_WEIGHT_BOLD}) {
            FcPattern* pattern = FcPatternCreate();
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
            FcPatternAddInteger(pattern, FC_WEIGHT, weight);
            FcConfigSubstitute(config, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result;
            FcPattern* match = FcFontMatch(config, pattern, &result);
            FcPatternDestroy(pattern);
            std::string look = family + " " + std::to_string(weight) + ":";
            if (match) {
                FcChar8* file = nullptr;
                if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
                    look += " " + realPath(reinterpret_cast<const char*>(file));
                for (const char* object :
                     {FC_INDEX, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_HINTING, FC_HINT_STYLE, FC_AUTOHINT,
                      FC_ANTIALIAS, FC_RGBA, FC_LCD_FILTER, FC_EMBOLDEN, FC_EMBEDDED_BITMAP}) {
                    FcValue v;
                    if (FcPatternGet(match, object, 0, &v) != FcResultMatch) continue;
                    look += std::string(" ") + object + "=";
                    if (v.type == FcTypeInteger)
                        look += std::to_string(v.u.i);
                    else if (v.type == FcTypeDouble)
                        look += std::to_string(v.u.d);
                    else if (v.type == FcTypeBool)
                        look += v.u.b ? "1" : "0";
                }
                FcPatternDestroy(match);
            }
            looks.push_back(look);
        }
    return looks;
}

// Where the faces of the families were found, kept between starts.
struct Places {
    std::vector<std::string> families;
    std::uint64_t configHash = 0;
    std::vector<Stamp> stamps;  // the system's cache folders, the face folders, the single files
    FaceLocations where;
    std::map<std::string, std::vector<std::string>> faces;  // family -> its files (real paths), sorted
    std::vector<std::string> looks;                         // looksOf the system's configuration
};

std::vector<std::string> realFiles(FcConfig* config, const std::string& family) {
    std::vector<std::string> files;
    for (const auto& file : familyFiles(config, family)) files.push_back(realPath(file));
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (true) {
        auto tab = line.find('\t', pos);
        fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) return fields;
        pos = tab + 1;
    }
}

// One field a line: no path may hold a tab or a line break.
bool writable(const Places& places) {
    auto plain = [](const std::string& s) { return s.find_first_of("\t\n\r") == std::string::npos; };
    for (const auto& f : places.families)
        if (!plain(f)) return false;
    for (const auto& s : places.stamps)
        if (!plain(s.path)) return false;
    for (const auto& [family, files] : places.faces)
        for (const auto& f : files)
            if (!plain(f)) return false;
    for (const auto& l : places.looks)
        if (!plain(l)) return false;
    for (const auto& d : places.where.dirs)
        if (!plain(d)) return false;
    for (const auto& f : places.where.files)
        if (!plain(f)) return false;
    return true;
}

std::string placesText(const Places& places) {
    std::string out = "families";
    for (const auto& f : places.families) out += "\t" + f;
    out += "\nconfig\t" + std::to_string(places.configHash) + "\n";
    for (const auto& s : places.stamps)
        out += "stamp\t" + std::to_string(s.mtime) + "\t" + std::to_string(s.size) + "\t" + s.path + "\n";
    for (const auto& d : places.where.dirs) out += "dir\t" + d + "\n";
    for (const auto& f : places.where.files) out += "file\t" + f + "\n";
    for (const auto& [family, files] : places.faces)
        for (const auto& f : files) out += "face\t" + family + "\t" + f + "\n";
    for (const auto& l : places.looks) out += "look\t" + l + "\n";
    return out;
}

std::optional<Places> parsePlaces(const std::string& text) {
    Places places;
    std::size_t pos = 0;
    bool sawFamilies = false, sawConfig = false;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) return std::nullopt;  // cut short
        auto f = split(text.substr(pos, nl - pos));
        pos = nl + 1;
        try {
            if (f[0] == "families") {
                places.families.assign(f.begin() + 1, f.end());
                sawFamilies = true;
            } else if (f[0] == "config" && f.size() == 2) {
                places.configHash = std::stoull(f[1]);
                sawConfig = true;
            } else if (f[0] == "stamp" && f.size() == 4) {
                places.stamps.push_back({f[3], std::stoll(f[1]), std::stoll(f[2])});
            } else if (f[0] == "dir" && f.size() == 2) {
                places.where.dirs.push_back(f[1]);
            } else if (f[0] == "file" && f.size() == 2) {
                places.where.files.push_back(f[1]);
            } else if (f[0] == "face" && f.size() == 3) {
                places.faces[f[1]].push_back(f[2]);
            } else if (f[0] == "look" && f.size() == 2) {
                places.looks.push_back(f[1]);
            } else {
                return std::nullopt;
            }
        } catch (...) {
            return std::nullopt;
        }
    }
    if (!sawFamilies || !sawConfig) return std::nullopt;
    return places;
}

// Finds the places with the system's whole configuration, loaded for that moment only.
std::optional<Places> findPlaces(const std::vector<std::string>& families, std::uint64_t configHash) {
    // Few enough that a directory's cache stays small; a directory of a whole collection (the
    // Noto fonts: nearly two thousand faces) gives single files.
    constexpr int kMaxOtherFaces = 100;
    FcConfig* system = FcInitLoadConfigAndFonts();
    if (!system) return std::nullopt;
    std::optional<Places> places;
    if (auto where = locateFaces(system, families, kMaxOtherFaces)) {
        places.emplace();
        places->families = families;
        places->configHash = configHash;
        places->where = std::move(*where);
        for (const auto& family : families) places->faces[family] = realFiles(system, family);
        places->looks = looksOf(system, families);
        FcStrList* cacheDirs = FcConfigGetCacheDirs(system);
        while (FcChar8* dir = cacheDirs ? FcStrListNext(cacheDirs) : nullptr)
            places->stamps.push_back(stampOf(reinterpret_cast<const char*>(dir)));
        if (cacheDirs) FcStrListDone(cacheDirs);
        for (const auto& dir : places->where.dirs) places->stamps.push_back(stampOf(dir));
        for (const auto& file : places->where.files) places->stamps.push_back(stampOf(file));
    }
    FcConfigDestroy(system);  // its caches are unmapped: nothing of it stays
    return places;
}

// The name of the link to the `i`th single file in a folder of links.
std::string linkName(std::size_t i, const std::string& file) {
    return std::to_string(i) + "-" + std::filesystem::path(file).filename().string();
}

// Whether the folder `name` in `keep` (reached through no link) holds exactly the links to the
// single files this start would make: what someone else put there is not given to fontconfig.
bool holdsOurLinks(const platform::Folder& keep, const std::string& name, const Places& places) {
    const platform::Folder folder = platform::Folder::open(keep.path() / name);
    std::optional<std::vector<platform::FolderEntry>> entries = platform::listFolder(keep.path() / name);
    if (!folder || !entries || entries->size() != places.where.files.size()) return false;
    for (std::size_t i = 0; i < places.where.files.size(); ++i) {
        const std::string& file = places.where.files[i];
        char target[4096];
        const ssize_t n = ::readlinkat(folder.fd(), linkName(i, file).c_str(), target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target || std::string(target, n) != file)
            return false;
    }
    return true;
}

// A folder of links to the single files, so fontconfig keeps their faces in a cache of ours
// rather than reading every file at every start. Named by the files and their stamps: a changed
// file gives a new folder (and cache). Made in a folder held open (reached through no link); empty
// when it cannot be made, or when what has its name is not what this start would make.
std::string linkFolder(const Places& places, const std::filesystem::path& keepDir) {
    std::string key;
    for (const auto& file : places.where.files) {
        Stamp s = stampOf(file);
        key += file + "\n" + std::to_string(s.mtime) + "\n" + std::to_string(s.size) + "\n";
    }
    char name[40];
    std::snprintf(name, sizeof name, "faces-%016llx", static_cast<unsigned long long>(fnv1a(key)));
    const std::filesystem::path folder = keepDir / name;
    const platform::Folder keep = platform::Folder::open(keepDir);
    if (!keep) return {};
    struct stat st {};
    if (!keep.look(name, &st)) {
        std::string fresh;
        const platform::Folder made = [&] {
            for (int attempt = 0; attempt < 100; ++attempt) {
                fresh = "new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
                if (::mkdirat(keep.fd(), fresh.c_str(), 0700) == 0)
                    return platform::Folder::open(keepDir / fresh);
                if (errno != EEXIST) break;
            }
            return platform::Folder();
        }();
        if (!made) return {};
        bool ok = true;
        for (std::size_t i = 0; ok && i < places.where.files.size(); ++i)
            ok = ::symlinkat(places.where.files[i].c_str(), made.fd(),
                             linkName(i, places.where.files[i]).c_str()) == 0;
        // Another start may have made it meanwhile: then this one goes.
        if (!ok || ::renameat(keep.fd(), fresh.c_str(), keep.fd(), name) != 0) {
            for (std::size_t i = 0; i < places.where.files.size(); ++i)
                ::unlinkat(made.fd(), linkName(i, places.where.files[i]).c_str(), 0);
            ::unlinkat(keep.fd(), fresh.c_str(), AT_REMOVEDIR);
        }
    }
    return holdsOurLinks(keep, name, places) ? folder.string() : std::string();
}

// The configuration of the system's rules with the faces at `places`, or null when it does not
// hold exactly the faces found there.
FcConfig* configAt(const Places& places, const std::string& systemText,
                   const std::filesystem::path& keepDir) {
    std::vector<std::string> dirs = places.where.dirs, cacheDirs, files = places.where.files;
    // Fontconfig writes its cache there by name: only into a folder made through no link.
    if (!keepDir.empty() && !files.empty() && platform::ensureDirectory(keepDir / "cache")) {
        std::string links = linkFolder(places, keepDir);
        if (!links.empty()) {
            dirs.push_back(links);
            cacheDirs.push_back((keepDir / "cache").string());
            files.clear();
        }
    }
    std::string text = configWithDirs(systemText, dirs, cacheDirs);
    FcConfig* config = FcConfigCreate();
    bool ok =
        config && !text.empty() &&
        FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(text.c_str()), FcFalse) &&
        FcConfigBuildFonts(config);
    for (const auto& file : files)
        ok = ok && FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()));
    for (const auto& family : places.families) {
        auto it = places.faces.find(family);
        ok = ok && it != places.faces.end() && realFiles(config, family) == it->second;
    }
    ok = ok && looksOf(config, places.families) == places.looks;
    if (!ok && config) {
        FcConfigDestroy(config);
        config = nullptr;
    }
    return config;
}

}  // namespace

FcConfig* makeFamiliesConfig(const std::vector<std::string>& families, const std::filesystem::path& keepDir) {
    // The system's configuration file (FONTCONFIG_FILE, else fonts.conf where fontconfig keeps it),
    // named through a configuration of ours: without one fontconfig would load its default first.
    FcConfig* naming = FcConfigCreate();
    if (!naming) return nullptr;
    FcChar8* path = FcConfigGetFilename(naming, nullptr);
    FcConfigDestroy(naming);
    std::optional<std::string> read;
    if (path) read = platform::readWholeFile(reinterpret_cast<const char*>(path));
    if (path) FcStrFree(path);
    if (!read) return nullptr;
    const std::string systemText = std::move(*read);
    const std::uint64_t configHash = fnv1a(systemText);

    // The folder the places are kept in is made through no link: a link (or anything else) in its
    // place, or one above it, leaves the faces looked for at every start, and nothing kept.
    const std::filesystem::path keep =
        keepDir.empty() || !platform::ensureDirectory(keepDir) ? std::filesystem::path() : keepDir;
    const std::filesystem::path placesFile = keep.empty() ? keep : keep / "places.txt";
    if (!keep.empty()) {
        std::optional<Places> places;
        // Read as any file of the data folder: through no link, only a regular file of a record's size.
        if (platform::DataFile kept = platform::readDataFile(placesFile, kMaxPlacesBytes))
            places = parsePlaces(kept.bytes);
        bool holds = places && places->families == families && places->configHash == configHash &&
                     std::all_of(places->stamps.begin(), places->stamps.end(),
                                 [](const Stamp& s) { return stampOf(s.path) == s; }) &&
                     std::all_of(places->where.files.begin(), places->where.files.end(), isRegularFile) &&
                     std::all_of(places->where.dirs.begin(), places->where.dirs.end(), isFolder);
        if (holds)
            if (FcConfig* config = configAt(*places, systemText, keep)) return config;
    }
    std::optional<Places> places = findPlaces(families, configHash);
    if (!places) return nullptr;
    FcConfig* config = configAt(*places, systemText, keep);
    if (config && !keep.empty() && writable(*places)) {
        // A cache, written whole under another name and renamed (a record cut short is refused when
        // read, and the faces are looked for again).
        platform::writeFileAtomically(placesFile, placesText(*places));
    }
    return config;
}

}  // namespace ui::fontfiles
