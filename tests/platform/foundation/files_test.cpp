/*
 * Tests the data folder's paths, file writing and reading, property lists, bundles and UUIDs
 * against real files. The file tests set up a folder, call an operation and then look at the disk
 * through std::filesystem or stat, so that a call which reports failure yet changes something is
 * noticed. They plant links, pipes and folders where a file is expected, because refusing those is
 * part of the behaviour. Two tests change DUDIR_HOME, which belongs to the whole process, and set
 * it back on their last line.
 */
#include "platform/foundation/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/uuid.h"
#include "tests/support/test_support.h"

using namespace platform;
namespace fs = std::filesystem;

TEST(Paths, EverythingLivesUnderTheRoot) {
    fs::path root = testsupport::home();
    EXPECT_EQ(homeRoot(), root);
    EXPECT_EQ(cachesDir(), root / "Library" / "Caches");
    EXPECT_EQ(applicationSupportDir(), root / "Library" / "Application Support");
    EXPECT_EQ(documentsDir(), root / "Documents");
    ASSERT_TRUE(ensureDirectory(cachesDir() / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(cachesDir() / "a" / "b"));

    // With DUDIR_HOME gone the root comes from XDG_DATA_HOME, and with that gone too from HOME
    // plus .local/share. The saved value must go back, or later calls of homeRoot would land under
    // /home/someone; the checks up to there are EXPECTs, since a failing ASSERT would return
    // before the restore.
    std::string saved = root.string();
    unsetenv("DUDIR_HOME");
    setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(homeRoot(), fs::path("/x/data/dudir"));
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(homeRoot(), fs::path("/home/someone/.local/share/dudir"));
    setenv("DUDIR_HOME", saved.c_str(), 1);
}

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
    fs::path f = testsupport::home() / "sub" / "secret";
    // Nothing in this test makes the folder sub, so the write has to create the missing parent
    // itself.
    ASSERT_TRUE(writeFileAtomically(f, "first", nullptr, 0600));
    ASSERT_TRUE(writeFileAtomically(f, "second", nullptr, 0600));
    EXPECT_EQ(readWholeFile(f).value_or(""), "second");
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files are left behind.
    int entries = 0;
    for (auto& e : fs::directory_iterator(f.parent_path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);

    Error e;
    // New folders cannot be made under /proc, even by root, so this fails whoever runs the test.
    EXPECT_FALSE(writeFileAtomically("/proc/no-such/place/file", "x", &e));
    EXPECT_FALSE(e.text.empty());
    EXPECT_FALSE(readWholeFile(testsupport::home() / "missing", &e));
    EXPECT_NE(e.text.find("missing"), std::string::npos);
}

// What is not a file at the path is never replaced by one: a pipe, a folder, a link to a pipe
// (a device such as /dev/full would be one too).
TEST(Files, AtomicWriteLeavesWhatIsNoFileAlone) {
    const fs::path dir = testsupport::tempDir();
    const fs::path fifo = dir / "pipe", folder = dir / "folder", link = dir / "link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    fs::create_symlink(fifo, link);
    for (const fs::path& p : {fifo, folder, link}) {
        Error e;
        EXPECT_FALSE(writeFileAtomically(p, "x", &e)) << p;
        EXPECT_NE(e.text.find("not a regular file"), std::string::npos) << e.text;
    }
    // symlink_status looks at the entry itself; following the link instead would report the pipe
    // and hide whether the link is still there.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
    EXPECT_EQ(entries, 3);  // no temporary file left behind
}

// What readDataFile finds in the data folder: only a regular file within its limit is read; a link
// is never opened through (where it points keeps its bytes and mode), a pipe is not waited on,
// and a file over the limit is not read at all.
TEST(Files, DataFileReadsOnlyARegularFileWithinItsLimit) {
    const fs::path dir = testsupport::tempDir(), outside = testsupport::tempDir() / "outside";
    testsupport::writeFile(outside, "secret of another folder");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    testsupport::writeFile(dir / "plain", "twelve bytes");
    testsupport::writeFile(dir / "empty", "");
    fs::create_symlink(outside, dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    testsupport::writeFile(dir / "large", "x");
    // Growing the file with truncate adds zero bytes after the x. At 13 bytes it is one over the
    // limit of 12 used below, while plain has exactly 12 and shows that the limit itself is still
    // accepted.
    ASSERT_EQ(::truncate((dir / "large").c_str(), 13), 0);

    // An empty file is Read with no bytes, so only the state tells it from a failure. A dangling
    // link is NotAFile rather than Missing, because the link itself is there even though its
    // target is not.
    struct Case {
        const char* name;
        DataFileState state;
        std::string bytes;
    } cases[] = {
        {"plain", DataFileState::Read, "twelve bytes"}, {"empty", DataFileState::Read, ""},
        {"missing", DataFileState::Missing, ""},        {"link", DataFileState::NotAFile, ""},
        {"dangling", DataFileState::NotAFile, ""},      {"folder", DataFileState::NotAFile, ""},
        {"pipe", DataFileState::NotAFile, ""},          {"large", DataFileState::TooLarge, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error e;
        DataFile f = readDataFile(dir / c.name, 12, &e);
        EXPECT_EQ(f.state, c.state);
        EXPECT_EQ(f.bytes, c.bytes);
        EXPECT_EQ(static_cast<bool>(f), c.state == DataFileState::Read);
        if (c.state != DataFileState::Read) {
            EXPECT_NE(e.text.find(c.name), std::string::npos) << e.text;
        }
    }
    // With the limit raised by one the same file is read, so its size alone caused the refusal.
    // The expected text is built in two parts because a plain literal would end at the first zero
    // byte.
    EXPECT_EQ(readDataFile(dir / "large", 13).bytes, std::string("x") + std::string(12, '\0'));
    EXPECT_EQ(testsupport::readFile(outside), "secret of another folder");
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    for (const char* name : {"link", "dangling"}) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / name)));
}

// Files kept aside get hidden names beside the original, never over one another, and only the
// newest few stay.
TEST(Files, KeptAsideFilesAreNumberedAndTheOldestDropped) {
    const fs::path dir = testsupport::tempDir();
    std::vector<fs::path> aside;
    for (int i = 0; i < 6; ++i) {
        testsupport::writeFile(dir / "batch", "copy " + std::to_string(i));
        auto kept = keepAside(dir / "batch", ".too-large");
        ASSERT_TRUE(kept);
        aside.push_back(*kept);
        // Sets modification times 1000, 1001 and so on up to 1005. Copies made in quick succession
        // could otherwise share a time and leave it open which is oldest.
        struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, kept->c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    EXPECT_EQ(aside[0], dir / ".batch.too-large");
    EXPECT_EQ(aside[1], dir / ".batch.too-large-2");
    testsupport::writeFile(dir / ".other.damaged", "another kind");
    testsupport::writeFile(dir / "visible.too-large", "not kept aside by us");
    // Six copies with room for 4 means two go: those with times 1000 and 1001. The two files added
    // above do not count, one having another suffix and the other no leading dot. Sets are
    // compared, so the order of the returned paths does not matter.
    auto dropped = dropOldestKeptAside(dir, ".too-large", 4);
    EXPECT_EQ(std::set<fs::path>(dropped.begin(), dropped.end()), std::set<fs::path>({aside[0], aside[1]}));
    for (int i = 2; i < 6; ++i) EXPECT_EQ(testsupport::readFile(aside[i]), "copy " + std::to_string(i));
    EXPECT_TRUE(fs::exists(dir / ".other.damaged"));
    EXPECT_TRUE(fs::exists(dir / "visible.too-large"));
    // Four are left, exactly the limit, so a second call finds nothing to drop.
    EXPECT_TRUE(dropOldestKeptAside(dir, ".too-large", 4).empty());
}

// The data folder itself may be a link (kept on another disk): what is written there lands where
// it points. Below it nothing is followed: with a link in place of one of its folders, at any depth,
// every operation finds that folder absent; the folder the link points to (holding files named as
// ours) is neither read, written, re-moded, moved nor deleted, and the log names the link once.
TEST(DataFolder, ALinkInPlaceOfOneOfItsFoldersIsNeverGoneThrough) {
    const fs::path real = testsupport::tempDir() / "on-another-disk";
    fs::create_directories(real);
    const fs::path home = testsupport::tempDir() / "home-link";
    fs::create_symlink(real, home);
    const std::string fresh = testsupport::home().string();
    // From here on the data folder is reached through home, itself a link to real, which must be
    // followed.
    setenv("DUDIR_HOME", home.c_str(), 1);
    // The source for the "move in" operation below; it must still be here after each refused move.
    testsupport::writeFile(home / "mine", "a file of ours to move");

    // Each entry turns its function's own kind of result into one yes or no, so a single loop can
    // demand false from them all. For "read", any state but Missing counts as having gone through:
    // the file has to look absent, not merely refused.
    struct Operation {
        const char* what;
        std::function<bool(const fs::path& folder)> done;  // true when it went through
    } operations[] = {
        {"write", [](const fs::path& f) { return writeFileAtomically(f / "file", "new", nullptr, 0600); }},
        {"read",
         [](const fs::path& f) { return readDataFile(f / "file", 1 << 20).state != DataFileState::Missing; }},
        {"list", [](const fs::path& f) { return listFolder(f).has_value(); }},
        {"look", [](const fs::path& f) { return lookAt(f / "file").has_value(); }},
        {"delete", [](const fs::path& f) { return removeDataFile(f / "file"); }},
        {"keep aside", [](const fs::path& f) { return keepAside(f / "file", ".unreadable").has_value(); }},
        {"drop the kept", [](const fs::path& f) { return !dropOldestKeptAside(f, ".too-large", 0).empty(); }},
        {"move in",
         [&home](const fs::path& f) { return moveToFreeNameIn(home / "mine", f, "moved").has_value(); }},
        {"make a folder in it", [](const fs::path& f) { return ensureDirectory(f / "sub"); }},
        {"open it", [](const fs::path& f) { return static_cast<bool>(Folder::open(f, true)); }},
    };
    for (const fs::path& place : {fs::path("Library"), fs::path("Library/Caches"), fs::path("Keychains")}) {
        SCOPED_TRACE(place.string());
        const fs::path outside = testsupport::tempDir() / "someone-elses";
        // These two files give reading, deleting, keeping aside and dropping something to act on
        // if the link were followed; in an empty folder their failure would prove nothing.
        testsupport::writeFile(outside / "file", "someone else's bytes");
        testsupport::writeFile(outside / ".file.too-large", "someone else's too");
        ASSERT_EQ(::chmod((outside / "file").c_str(), 0644), 0);
        const fs::path link = home / place;
        // For Library/Caches this makes a real Library, so that the link sits one level deeper
        // than in the first round.
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside, link);
        const std::string before = testsupport::folderState(outside);
        LogCapture log;
        // The second path has the link in its middle rather than at its end, which a check of the
        // last component alone would miss.
        for (const fs::path& folder : {link, link / "Fonts"}) {
            for (const Operation& op : operations) {
                EXPECT_FALSE(op.done(folder)) << op.what << " in " << folder;
                // Compared after each operation, not once at the end, so that the message names
                // the one that changed something.
                EXPECT_EQ(testsupport::folderState(outside), before) << op.what << " in " << folder;
            }
        }
        // Asked directly, Folder tells a link in the way apart from a folder that is simply
        // absent.
        EXPECT_EQ(Folder::open(link).state(), Folder::State::NotAFolder);
        EXPECT_EQ(fs::read_symlink(link), outside);
        EXPECT_EQ(testsupport::readFile(home / "mine"), "a file of ours to move");
        // Ten operations on two paths, and the open above, all met this link, yet it is logged
        // once.
        EXPECT_EQ(log.count(link.string() + " is a symbolic link, not a folder"), 1u);
        // Removes the link and not its target. It has to go before the next round, which needs a
        // real folder at Library.
        fs::remove(link);
    }
    // Without the links, the folders are ours again, made where the data folder's own link points.
    fs::remove_all(home / "Library");
    ASSERT_TRUE(writeFileAtomically(preferencesDir() / "kept.plist", "through the data folder's own link"));
    EXPECT_EQ(testsupport::readFile(real / "Library" / "Preferences" / "kept.plist"),
              "through the data folder's own link");
    setenv("DUDIR_HOME", fresh.c_str(), 1);
}

TEST(Plist, RoundTripAndIndependentReader) {
    // The values are picked to show losses: 5000000000 does not fit in 32 bits, 0.25 is exact in
    // binary and so can be compared for equality, and the blob starts with a zero byte, hence its
    // explicit length.
    Value v(ValueMap{{"preferredPort", "USB Audio CODEC"},
                     {"count", -7},
                     {"big", INT64_C(5000000000)},
                     {"ratio", 0.25},
                     {"on", true},
                     {"when", Value::date(1700000000)},  // XML keeps whole seconds
                     {"blob", Value::blob("\x00\x01\xff", 3)},
                     {"list", ValueArray{1, "two", ValueMap{{"k", "v"}}}}});
    fs::path f = testsupport::home() / "t.plist";
    for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
        ASSERT_TRUE(plistWrite(f, v, format));
        // plistRead is not told the format, so it has to recognise both from the bytes.
        auto back = plistRead(f);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v) << back->debugDescription();
    }
    DUDIR_NEED_PROGRAMS("plistutil");
    ASSERT_TRUE(plistWrite(f, v, PlistFormat::Xml));
    std::string out;
    // A mistake shared by our writer and reader would survive the round trip, so another program
    // reads the file too. It must show 1700000000 as 22:13:20 UTC on 14 November 2023.
    ASSERT_EQ(testsupport::runCommand("plistutil -i '" + f.string() + "' -f xml", &out), 0);
    EXPECT_NE(out.find("<string>USB Audio CODEC</string>"), std::string::npos) << out;
    EXPECT_NE(out.find("<date>2023-11-14T22:13:20Z</date>"), std::string::npos) << out;

    Error e;
    EXPECT_FALSE(plistFromBytes("<plist><dict><key>a</key>", &e));
    EXPECT_EQ(e.domain, "Plist");
    // Property lists have no null, so a map holding one is refused rather than written without it.
    EXPECT_FALSE(plistToBytes(Value(ValueMap{{"n", nullptr}}), PlistFormat::Xml, &e));
}

TEST(Bundle, FindsResourcesAndInfo) {
    fs::path root = testsupport::tempDir() / "Test.app";
    ASSERT_TRUE(plistWrite(root / "Info.plist",
                           Value(ValueMap{{"CFBundleIdentifier", "org.example.T"}, {"CFBundleVersion", "7"}})));
    testsupport::writeFile(root / "chart.pdf", "%PDF");
    testsupport::writeFile(root / "en.lproj" / "Localizable.strings", "\"a\" = \"b\";");
    Bundle b(root);
    EXPECT_EQ(b.bundleIdentifier(), "org.example.T");
    EXPECT_EQ(b.version(), "7");
    EXPECT_EQ(b.pathForResource("chart", "pdf"), root / "chart.pdf");
    // The file exists only inside en.lproj, so the lookup has to go on into the language folder.
    EXPECT_EQ(b.pathForResource("Localizable", "strings"), root / "en.lproj" / "Localizable.strings");
    EXPECT_EQ(b.pathForResource("missing", "pdf"), std::nullopt);
    EXPECT_EQ(b.pathForResource("../../etc/passwd", ""), std::nullopt);
    // Without an Info.plist directly in the folder, the identifier falls back to the program's
    // own.
    EXPECT_EQ(Bundle(testsupport::tempDir()).bundleIdentifier(), "org.dudir.Dudir");
}

TEST(Uuid, UpperCaseAndUnique) {
    std::string a = newUUIDString(), b = newUUIDString();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // 32 digits and 4 hyphens make 36 characters, grouped 8-4-4-4-12, which puts the hyphens at 8,
    // 13, 18 and 23. Lower-case letters fail the check.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-');
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
}
