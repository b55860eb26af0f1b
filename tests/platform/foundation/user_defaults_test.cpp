#include "platform/foundation/user_defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
namespace fs = std::filesystem;

TEST(UserDefaultsTest, TypedValuesAndRegisteredDefaults) {
    UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(d.file().parent_path(), preferencesDir());
    d.registerDefaults({{"preferredPort", "Built-in"}, {"count", 3}});
    EXPECT_EQ(d.stringForKey("preferredPort"), "Built-in");
    EXPECT_FALSE(d.hasStoredValue("preferredPort"));
    d.setString("preferredPort", "USB");
    d.setInteger("uses", 10);
    d.setDouble("gain", 0.5);
    d.setBool("asked", true);
    EXPECT_EQ(d.stringForKey("preferredPort"), "USB");
    EXPECT_EQ(d.integerForKey("uses"), 10);
    EXPECT_EQ(d.doubleForKey("gain"), 0.5);
    EXPECT_TRUE(d.boolForKey("asked"));
    EXPECT_EQ(d.integerForKey("count"), 3);
    EXPECT_EQ(d.integerForKey("absent"), 0);
    EXPECT_EQ(d.stringForKey("absent"), std::nullopt);
    d.removeObject("preferredPort");
    EXPECT_EQ(d.stringForKey("preferredPort"), "Built-in");

    // A second reader of the same file sees what was stored, not the registered defaults.
    UserDefaults other(d.file());
    EXPECT_EQ(other.integerForKey("uses"), 10);
    EXPECT_EQ(other.objectForKey("count"), Value());
}

TEST(UserDefaultsTest, FollowsTheRootBetweenTests) {
    UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(d.integerForKey("uses"), 0);  // the previous test's values live in another root
}

TEST(UserDefaultsTest, SurvivesKillRightAfterASet) {
    fs::path file = UserDefaults::standard().file();
    for (int round = 0; round < 5; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            UserDefaults d(file);
            d.setInteger("round", round);
            d.setString("port", "USB " + std::to_string(round));
            raise(SIGKILL);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        UserDefaults reread(file);
        EXPECT_EQ(reread.integerForKey("round"), round);
        EXPECT_EQ(reread.stringForKey("port"), "USB " + std::to_string(round));
    }
    if (testsupport::haveCheckProgram("plistutil")) {
        std::string out;
        ASSERT_EQ(testsupport::runCommand("plistutil -i '" + file.string() + "' -f xml", &out), 0);
        EXPECT_NE(out.find("<string>USB 4</string>"), std::string::npos) << out;
    }
}

TEST(UserDefaultsTest, AnUnreadableFileIsKeptAside) {
    fs::path file = testsupport::home() / "broken.plist";
    testsupport::writeFile(file, "not a plist at all");
    UserDefaults d(file);
    EXPECT_EQ(d.objectForKey("x"), Value());
    d.setInteger("x", 1);
    EXPECT_EQ(testsupport::readFile(fs::path(file.string() + ".unreadable")), "not a plist at all");
    EXPECT_EQ(UserDefaults(file).integerForKey("x"), 1);

    // A second and a third unreadable file are kept beside the first, never over it.
    for (const char* bytes : {"second damage", "third damage"}) {
        testsupport::writeFile(file, bytes);
        UserDefaults again(file);
        again.setInteger("x", 2);
    }
    EXPECT_EQ(testsupport::readFile(fs::path(file.string() + ".unreadable")), "not a plist at all");
    EXPECT_EQ(testsupport::readFile(fs::path(file.string() + ".unreadable-2")), "second damage");
    EXPECT_EQ(testsupport::readFile(fs::path(file.string() + ".unreadable-3")), "third damage");
    EXPECT_EQ(UserDefaults(file).integerForKey("x"), 2);
}

// Preferences found damaged (or far too large) start after start are kept aside each time, but of
// each kind only the newest four copies stay: the folder does not fill up.
TEST(UserDefaultsTest, CopiesKeptAsideAreBoundedInNumber) {
    const fs::path file = testsupport::home() / "org.example.tuner.plist";
    struct Kind {
        const char* suffix;
        std::uint64_t size;  // 0: as written
    } kinds[] = {{".unreadable", 0}, {".too-large", kUserDefaultsMaxFileBytes + 1}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.suffix);
        for (int i = 0; i < 7; ++i) {
            testsupport::writeFile(file, "damage " + std::to_string(i));
            if (kind.size) {
                ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kind.size)), 0);  // sparse
            }
            const struct timespec when[2] = {{1000 + i, 0}, {1000 + i, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
            UserDefaults d(file);
            d.setInteger("start", i);
        }
        std::set<std::string> kept;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().rfind(file.filename().string() + kind.suffix, 0) == 0)
                kept.insert(testsupport::readFile(e.path()).substr(0, 8));
        EXPECT_EQ(kept, (std::set<std::string>{"damage 3", "damage 4", "damage 5", "damage 6"}));
        EXPECT_EQ(UserDefaults(file).integerForKey("start"), 6);
    }
}

// A link in place of the preferences' folder (Library/Preferences, or Library above it) is never
// gone through: the preferences where it points are not read, a set writes nothing there, nothing
// is kept aside or re-moded there, and the log names the link once.
TEST(UserDefaultsTest, ALinkInPlaceOfThePreferencesFolderIsNeverGoneThrough) {
    for (const fs::path& place : {fs::path("Library") / "Preferences", fs::path("Library")}) {
        SCOPED_TRACE(place.string());
        const fs::path outside = testsupport::tempDir();
        const fs::path target = place.filename() == "Library" ? outside : outside / "Preferences";
        const fs::path file = preferencesDir() / "org.example.tuner.plist";
        ASSERT_TRUE(plistWrite(outside / "Preferences" / file.filename(), Value(ValueMap{{"x", Value(41)}})));
        testsupport::writeFile(outside / "Preferences" / "other.plist", "not ours to keep aside");
        fs::create_directories((testsupport::home() / place).parent_path());
        fs::create_symlink(target, testsupport::home() / place);
        const std::string before = testsupport::folderState(outside);
        LogCapture log;
        UserDefaults d(file);
        EXPECT_EQ(d.objectForKey("x"), Value());
        d.setInteger("x", 1);
        EXPECT_FALSE(d.synchronize());
        EXPECT_EQ(testsupport::folderState(outside), before);
        EXPECT_EQ(log.count((testsupport::home() / place).string() + " is a symbolic link, not a folder"),
                  1u);
        fs::remove_all(testsupport::home() / "Library");
    }
}

// A link in place of the preferences is never followed: where it points keeps its bytes and its
// mode, the link is kept aside like an unreadable file, and the next set makes a file of ours. A
// folder is kept aside the same way; a file far larger than any preferences is not read.
TEST(UserDefaultsTest, WhatIsNoPreferencesFileIsKeptAsideUnread) {
    const fs::path outside = testsupport::tempDir() / "outside.plist";
    ASSERT_TRUE(plistWrite(outside, Value(ValueMap{{"x", Value(41)}})));
    ASSERT_EQ(::chmod(outside.c_str(), 0640), 0);
    const std::string outsideBytes = testsupport::readFile(outside);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* aside;
    } cases[] = {
        {"a link to a file elsewhere", [&](const fs::path& f) { fs::create_symlink(outside, f); },
         ".unreadable"},
        {"a folder", [](const fs::path& f) { fs::create_directories(f / "inside"); }, ".unreadable"},
        {"a file of 62 MB",
         [](const fs::path& f) {
             testsupport::writeFile(f, "<?xml version=\"1.0\"?><plist><dict>");
             ASSERT_EQ(::truncate(f.c_str(), 62 << 20), 0);  // sparse
         },
         ".too-large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = testsupport::tempDir() / "org.example.tuner.plist";
        c.make(file);
        const auto kind = fs::symlink_status(file).type();
        LogCapture log;
        UserDefaults d(file);
        EXPECT_EQ(d.objectForKey("x"), Value());
        d.setInteger("x", 1);
        const fs::path aside = file.string() + c.aside;
        EXPECT_EQ(fs::symlink_status(aside).type(), kind);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(UserDefaults(file).integerForKey("x"), 1);
        EXPECT_TRUE(log.contains(aside.string()));
    }
    EXPECT_EQ(testsupport::readFile(outside), outsideBytes);
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(UserDefaultsTest, AValueAPropertyListCannotHoldIsRefusedAndLaterSetsStillReachTheDisk) {
    fs::path file = testsupport::home() / "refuse.plist";
    UserDefaults d(file);
    d.setString("port", "USB");
    LogCapture log;
    d.setObject("port", Value(ValueMap{{"inner", Value()}}));  // a null inside a map has no plist form
    EXPECT_TRUE(log.contains("port")) << "the refusal is logged with its key";
    EXPECT_EQ(d.stringForKey("port"), "USB");  // the previous value stays
    d.setInteger("after", 1);
    UserDefaults reread(file);
    EXPECT_EQ(reread.integerForKey("after"), 1);
    EXPECT_EQ(reread.stringForKey("port"), "USB");
}

// The next start reads no preferences file larger than kUserDefaultsMaxFileBytes (it is kept aside
// unread, and every value in it with it): a set that would write one is refused, leaving the file
// and the values as they were, and later sets still reach the disk. A value that keeps the file
// within the bound is written and read back.
TEST(UserDefaultsTest, ASetThatWouldMakeTheFileTooLargeToReadIsRefused) {
    const fs::path file = testsupport::home() / "bounded.plist";
    UserDefaults d(file);
    d.setInteger("uses", 12);
    d.setDouble("installed", 7.5e8);
    const std::string before = testsupport::readFile(file);
    struct Case {
        const char* what;
        std::size_t blobBytes;  // a data value this large (base64 in the file: a third more)
        bool stored;
    } cases[] = {
        {"a megabyte", 1u << 20, true},
        {"three megabytes: four in the file", 3u << 20, false},
        {"thirty megabytes", 30u << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const bool stored = d.setObject("cache", Value(Bytes(c.blobBytes, 0x5a)));
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(d.hasStoredValue("cache"), c.stored);
        EXPECT_LE(fs::file_size(file), kUserDefaultsMaxFileBytes);
        UserDefaults reread(file);
        EXPECT_EQ(reread.integerForKey("uses"), 12);
        EXPECT_EQ(reread.doubleForKey("installed"), 7.5e8);
        if (c.stored) {
            EXPECT_EQ(reread.dataForKey("cache")->size(), c.blobBytes);
            EXPECT_TRUE(d.removeObject("cache"));
        } else {
            EXPECT_TRUE(log.contains("cache")) << "the refusal is logged with its key";
            EXPECT_EQ(testsupport::readFile(file), before);
        }
        // Later sets reach the disk, without the refused value.
        EXPECT_TRUE(d.setInteger("uses", 13));
        EXPECT_EQ(UserDefaults(file).integerForKey("uses"), 13);
        EXPECT_FALSE(UserDefaults(file).hasStoredValue("cache"));
        EXPECT_TRUE(d.setInteger("uses", 12));
    }
    EXPECT_FALSE(fs::exists(file.string() + ".too-large"));
}
