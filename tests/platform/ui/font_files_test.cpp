// The fontconfig configuration of the font table's families: the system's rules with only the
// faces of those families, found where the system keeps them.
#include "platform/ui/font_files.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "tests/support/test_support.h"

using namespace ui::fontfiles;

namespace {

// Tests on real faces use these families, so all four must be installed: makeFamiliesConfig gives
// null as soon as one family of its list can't be found. Lato has to stay in the list, because the
// record test edits the lines that start with "face", "look" and "families" for it.
const std::vector<std::string> kFamilies = {"DejaVu Sans", "Jura", "Lato", "Noto Sans Symbols"};

// Gives each FcConfig one owner that drops its reference at the end of the scope. unique_ptr
// doesn't call the deleter for null, so a configuration that couldn't be made can be held and
// tested like any other.
struct ConfigDeleter {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using ConfigPtr = std::unique_ptr<FcConfig, ConfigDeleter>;

// Resolves links and sorts, so two configurations compare equal when they reach the same files by
// different paths or in a different order. canonical throws if a listed file doesn't exist, which
// fails the test. Duplicates are kept and count in the comparison.
std::vector<std::string> realFiles(FcConfig* config, const std::string& family) {
    std::vector<std::string> files;
    for (const auto& file : familyFiles(config, family))
        files.push_back(std::filesystem::canonical(file).string());
    std::sort(files.begin(), files.end());
    return files;
}

int faceCount(FcConfig* config) {
    int n = 0;
    // Both sets count, since fonts a program adds itself are kept apart from those of the
    // configured directories. A set may be null, and it belongs to the configuration, so it isn't
    // destroyed here.
    for (FcSetName which : {FcSetSystem, FcSetApplication})
        if (FcFontSet* set = FcConfigGetFonts(config, which)) n += set->nfont;
    return n;
}

// The file and the look fontconfig gives for a pattern (after the configuration's rules).
std::string matchOf(FcConfig* config, const char* name) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name));
    // The order matters: the configuration's rules edit the pattern first, then the defaults fill
    // in what is still unset, and only then can FcFontMatch compare it with the faces.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return "(none)";
    std::string out;
    FcChar8* file = nullptr;
    // The string belongs to the match, so it is copied into the result before the match is
    // destroyed below.
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) out += reinterpret_cast<char*>(file);
    for (const char* object : {FC_HINTING, FC_HINT_STYLE, FC_ANTIALIAS, FC_RGBA, FC_LCD_FILTER, FC_EMBOLDEN,
                               FC_AUTOHINT, FC_WEIGHT, FC_SLANT, FC_INDEX}) {
        FcValue v;
        out += std::string(" ") + object + "=";
        // A property the match doesn't have still leaves its name and "=" in the text, so an
        // absent value differs from one that is set to 0 or false.
        if (FcPatternGet(match, object, 0, &v) != FcResultMatch) continue;
        // The type shows in the text too: an integer 80 gives "80" while a double 80 gives
        // "80.000000". The value is borrowed from the match and needs no freeing.
        if (v.type == FcTypeInteger)
            out += std::to_string(v.u.i);
        else if (v.type == FcTypeDouble)
            out += std::to_string(v.u.d);
        else if (v.type == FcTypeBool)
            out += v.u.b ? "true" : "false";
    }
    FcPatternDestroy(match);
    return out;
}

}  // namespace

TEST(FontFiles, ConfigurationTextKeepsEverythingButTheFontDirectories) {
    struct Case {
        const char* what;
        std::string system;
        std::vector<std::string> dirs;
        // The exact text, blanks included. New directories go right after the opening tag, and a
        // removed element leaves the white space before it behind: in the first case two old
        // directories go, which leaves two lines with only a tab. Empty means that the system's
        // text can't be used, as when there is no element to put directories in or a directory
        // element has no end.
        std::string expected;
    } cases[] = {
        {"directories replaced, rules and cache directories kept",
         "<?xml version=\"1.0\"?>\n<fontconfig>\n\t<dir>/usr/share/fonts</dir>\n\t<dir "
         "prefix=\"xdg\">fonts</dir>\n"
         "\t<match target=\"pattern\"><test name=\"family\"><string>sans</string></test></match>\n"
         "\t<include ignore_missing=\"yes\">conf.d</include>\n\t<cachedir>/var/cache/fontconfig</cachedir>\n"
         "</fontconfig>\n",
         {"/usr/share/fonts/truetype/lato", "/opt/fonts"},
         "<?xml "
         "version=\"1.0\"?>\n<fontconfig>\n\t<dir>/usr/share/fonts/truetype/lato</dir>\n\t<dir>/opt/fonts</"
         "dir>\n"
         "\t\n\t\n"
         "\t<match target=\"pattern\"><test name=\"family\"><string>sans</string></test></match>\n"
         "\t<include ignore_missing=\"yes\">conf.d</include>\n\t<cachedir>/var/cache/fontconfig</cachedir>\n"
         "</fontconfig>\n"},
        {"comments stay whole, even with a <dir> in them",
         "<fontconfig><!-- put <dir> elements here --><dir>~/.fonts</dir><!-- <dir>/x</dir> --></fontconfig>",
         {"/a"},
         "<fontconfig>\n\t<dir>/a</dir><!-- put <dir> elements here --><!-- <dir>/x</dir> --></fontconfig>"},
        {"an empty <dir/> goes; <remap-dir> and <cachedir> are not <dir>",
         "<fontconfig attr=\"1\"><dir/><remap-dir as-path=\"/b\">/c</remap-dir><cachedir "
         "prefix=\"xdg\">fc</cachedir>"
         "</fontconfig>",
         {},
         "<fontconfig attr=\"1\"><remap-dir as-path=\"/b\">/c</remap-dir><cachedir "
         "prefix=\"xdg\">fc</cachedir>"
         "</fontconfig>"},
        {"paths are escaped",
         "<fontconfig></fontconfig>",
         {"/fonts/R&B <new>"},
         "<fontconfig>\n\t<dir>/fonts/R&amp;B &lt;new&gt;</dir></fontconfig>"},
        {"no <fontconfig> element", "<?xml version=\"1.0\"?>\n<config></config>", {"/a"}, ""},
        {"an empty <fontconfig/>", "<fontconfig/>", {"/a"}, ""},
        {"a <dir> never closed", "<fontconfig><dir>/usr/share/fonts</fontconfig>", {"/a"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(configWithDirs(c.system, c.dirs), c.expected) << c.what;
}

TEST(FontFiles, SmallDirectoriesAreTakenWholeAndCrowdedOnesFileByFile) {
    // A tree of links to installed faces: "few" holds two Lato faces, one other face and a folder
    // with one more Lato face; "many" holds a Noto Sans Symbols face among three others.
    ConfigPtr system(FcInitLoadConfigAndFonts());
    auto lato = familyFiles(system.get(), "Lato");
    auto symbols = familyFiles(system.get(), "Noto Sans Symbols");
    auto jura = familyFiles(system.get(), "Jura");
    auto dejavu = familyFiles(system.get(), "DejaVu Sans");
    // The links below use the first three files of Lato and of Jura and the first of the other
    // two, so the sizes are asserted before anything is indexed.
    ASSERT_GE(lato.size(), 3u);
    ASSERT_GE(symbols.size(), 1u);
    ASSERT_GE(jura.size(), 3u);
    ASSERT_GE(dejavu.size(), 1u);
    namespace fs = std::filesystem;
    fs::path root = testsupport::tempDir();
    fs::create_directories(root / "few" / "inner");
    fs::create_directories(root / "many");
    auto link = [](const std::string& target, const fs::path& at) { fs::create_symlink(target, at); };
    link(lato[0], root / "few" / "a.ttf");
    link(lato[1], root / "few" / "b.ttf");
    link(jura[0], root / "few" / "other.otf");
    link(lato[2], root / "few" / "inner" / "c.ttf");
    link(symbols[0], root / "many" / "signs.ttf");
    link(jura[1], root / "many" / "o1.otf");
    link(jura[2], root / "many" / "o2.otf");
    link(dejavu[0], root / "many" / "o3.ttf");
    // The cache directory lies in the temporary tree, so scanning it leaves the user's own font
    // cache alone.
    std::string xml = "<fontconfig><dir>" + root.string() + "</dir><cachedir>" + (root / "cache").string() +
                      "</cachedir></fontconfig>";
    ConfigPtr config(FcConfigCreate());
    ASSERT_TRUE(
        FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
    // Loading the text only notes the directories; this call scans them, and without it the
    // configuration would have no faces to locate.
    ASSERT_TRUE(FcConfigBuildFonts(config.get()));

    // The last argument is how many faces of other families a directory may hold and still be
    // taken whole. "few" has one, within the limit of 2, and its folder "inner" isn't listed again
    // because "few" covers it. "many" has three, so just its one wanted file is named. Results are
    // the paths of the links, not of their targets.
    auto where = locateFaces(config.get(), {"Lato", "Noto Sans Symbols"}, 2);
    ASSERT_TRUE(where);
    EXPECT_EQ(where->dirs, std::vector<std::string>{(root / "few").string()});
    EXPECT_EQ(where->files, std::vector<std::string>{(root / "many" / "signs.ttf").string()});

    // Allowed three other faces, "many" is taken whole too.
    where = locateFaces(config.get(), {"Lato", "Noto Sans Symbols"}, 3);
    ASSERT_TRUE(where);
    // Three others against a limit of 3 still pass, so the limit itself is allowed.
    EXPECT_EQ(where->dirs, (std::vector<std::string>{(root / "few").string(), (root / "many").string()}));
    EXPECT_TRUE(where->files.empty());

    // One family without a face makes the whole search fail, rather than giving places for the
    // others alone.
    EXPECT_FALSE(locateFaces(config.get(), {"Lato", "No Such Family"}, 2));
}

TEST(FontFiles, TheFamiliesConfigurationHoldsTheirFacesUnderTheSystemsRules) {
    ConfigPtr lean(makeFamiliesConfig(kFamilies));
    ASSERT_TRUE(lean) << "the table's families are installed (scripts/packages.txt)";
    ConfigPtr system(FcInitLoadConfigAndFonts());
    for (const auto& family : kFamilies) {
        auto files = familyFiles(system.get(), family);
        // Without this check, a family missing from both configurations would pass the comparison
        // below as two equal empty lists.
        EXPECT_FALSE(files.empty()) << family;
        EXPECT_EQ(familyFiles(lean.get(), family), files) << family;
    }
    // What a font description comes to: the same face, hinted and smoothed alike.
    for (const char* name :
         {"Lato", "Lato:light", "Lato:weight=thin", "Lato:bold", "DejaVu Sans", "DejaVu Sans:bold", "Jura",
          "Noto Sans Symbols:light", "Noto Sans Symbols:weight=thin", "Noto Sans Symbols:bold"})
        EXPECT_EQ(matchOf(lean.get(), name), matchOf(system.get(), name)) << name;
    // Only a fraction of a system with many faces (fonts-noto alone has nearly two thousand).
    const int all = faceCount(system.get());
    // With few faces installed, the four families may well be more than a quarter of them, so the
    // bound is tested only above 400. With 2000 faces, for example, the lean configuration must
    // hold fewer than 500.
    if (all > 400) {
        EXPECT_LT(faceCount(lean.get()), all / 4);
    }

    EXPECT_EQ(makeFamiliesConfig({"Lato", "No Such Family"}), nullptr);
}

TEST(FontFiles, WhereTheFacesAreIsKeptAndFoundAgainWhenAStampChanges) {
    namespace fs = std::filesystem;
    const fs::path keep = testsupport::tempDir() / "Fonts";
    const fs::path record = keep / "places.txt";
    ConfigPtr first(makeFamiliesConfig(kFamilies, keep));
    ASSERT_TRUE(first);
    // The record as first written is the base for all cases below, and also what each of them must
    // end with.
    const std::string made = testsupport::readFile(record);
    ASSERT_NE(made.find("\nface\tLato\t"), std::string::npos) << made;
    ConfigPtr system(FcInitLoadConfigAndFonts());

    // Tells whether the record was replaced: a new file put in its place has another inode, while
    // a record that was only read keeps its own. Equal contents couldn't show this, since a record
    // made again reads the same.
    auto inode = [&] {
        struct stat st {};
        ::stat(record.c_str(), &st);
        return st.st_ino;
    };
    // Swaps the first line that begins with the given start and keeps the line breaks around it.
    // In "a\nstamp\tx\nb" the breaks are at 1 and 9, so 7 characters from 2 are replaced. The
    // search includes the break before the line, so the first line of the text is never matched;
    // the "other families" case cuts that one off by hand. Text without such a line comes back
    // unchanged.
    auto replaceLine = [](std::string text, const std::string& start, const std::string& by) {
        auto at = text.find("\n" + start);
        if (at == std::string::npos) return text;
        auto end = text.find('\n', at + 1);
        return text.replace(at + 1, end - at - 1, by);
    };
    struct Case {
        const char* what;
        std::string record;
        // True where the record no longer fits the system or the request, so that the faces must
        // be located anew and the record written again.
        bool foundAgain;
    } cases[] = {
        {"kept as made", made, false},
        {"a folder's stamp changed", replaceLine(made, "stamp\t", "stamp\t1\t4096\t/usr/share/fonts"), true},
        {"the system's configuration changed", replaceLine(made, "config\t", "config\t1"), true},
        {"a face is missing", replaceLine(made, "face\tLato\t", "dir\t/nowhere"), true},
        {"a face drawn otherwise", replaceLine(made, "look\tLato", "look\tLato 400: /x.ttf hinting=0"), true},
        {"cut short", made.substr(0, made.size() / 2), true},
        {"not a record", "<html>\n", true},
        {"other families", "families\tLato" + made.substr(made.find('\n')), true},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(record, c.record);
        // Taken after the case's record is written, so that only what makeFamiliesConfig does can
        // change it.
        const auto before = inode();
        ConfigPtr config(makeFamiliesConfig(kFamilies, keep));
        ASSERT_TRUE(config) << c.what;
        for (const auto& family : kFamilies)
            EXPECT_EQ(realFiles(config.get(), family), realFiles(system.get(), family))
                << c.what << ": " << family;
        EXPECT_EQ(inode() != before, c.foundAgain) << c.what;
        // Holds for both outcomes: a good record is left alone, and a bad one is made again with
        // the same text. The record therefore can't contain anything that differs from one making
        // to the next.
        EXPECT_EQ(testsupport::readFile(record), made) << c.what;
    }
}

// Where the places are kept is a folder of the data folder: a link in place of it (Caches/Fonts),
// of Caches above it, or of the cache folder inside it is never gone through. The families'
// configuration is still made, and nothing is written, re-moded or deleted where a link points.
TEST(FontFiles, ALinkInPlaceOfTheFontsFolderIsNeverGoneThrough) {
    namespace fs = std::filesystem;
    const fs::path caches = platform::cachesDir(), keep = caches / "Fonts";
    // Each place is tried alone, with real folders above it, so the link is met at a different
    // depth each time.
    for (const fs::path& place : {keep, caches, keep / "cache"}) {
        SCOPED_TRACE(place.string());
        const fs::path outside = testsupport::tempDir();
        // Gives the link's target some content, so that a deletion there would show in the
        // comparison.
        testsupport::writeFile(outside / "someone-elses", "left as it is");
        // Clears what the previous place left, as create_symlink fails if something is already
        // there. remove_all deletes a link itself and doesn't follow it.
        fs::remove_all(platform::libraryDir());
        fs::create_directories(place.parent_path());
        fs::create_symlink(outside, place);
        const std::string before = testsupport::folderState(outside);
        // The second start meets whatever the first one left behind, and must keep to the same
        // rule.
        for (int start = 0; start < 2; ++start) {
            ConfigPtr config(makeFamiliesConfig(kFamilies, keep));
            ASSERT_TRUE(config);
            EXPECT_FALSE(familyFiles(config.get(), "Lato").empty());
        }
        EXPECT_EQ(testsupport::folderState(outside), before);
        // The link must still be there as well: replacing it with a real folder would also leave
        // the target untouched. symlink_status looks at the link rather than at what it points to.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(place)));
    }
}
