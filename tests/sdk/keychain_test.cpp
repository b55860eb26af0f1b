// The keychain file store and the library's keychain access on top of it.
#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "sdk_test_support.h"

namespace sdktest {
namespace {

using platform::Error;
using platform::Keychain;
using platform::KeychainItem;
using platform::KeychainQuery;
using sdk::RVZKeychainUtils;

// Tests a keychain kept in one JSON file and the `RVZKeychainUtils` layer that works on it.
// `SetUp` opens a store on a path in the test's folder and lends it to that layer; `TearDown`
// withdraws it before the store is destroyed. Tests write through the upper layer and look
// underneath it, by `copyMatching`, `writeCount()` or the file itself, and open a second
// `Keychain` on the same path to see what another process or a later start would find. The damage
// tests plant a bad file, link or folder before the first access, then check the repair, the modes
// and the log.
class KeychainTest : public SdkTest {
  protected:
    // The base class goes first, since the path is built from the test's folder. The "kc" folder
    // is not created here, which leaves that, and its mode, to the store.
    void SetUp() override {
        SdkTest::SetUp();
        file_ = testsupport::tempDir() / "kc" / "keychain.json";
        keychain_ = std::make_unique<Keychain>(file_);
        RVZKeychainUtils::setKeychainForTesting(keychain_.get());
    }
    // `RVZKeychainUtils` holds a bare pointer, so it has to let go of the store before `keychain_`
    // is destroyed with the fixture.
    void TearDown() override {
        RVZKeychainUtils::setKeychainForTesting(nullptr);
        SdkTest::TearDown();
    }
    // Stores an identifier, then checks that later starts (each reading it, then storing without
    // overwriting, as the library does) keep it.
    void storeIdentifierAndRestart() {
        // A failed ASSERT ends this helper but not the test that called it, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        Error e;
        ASSERT_TRUE(RVZKeychainUtils::storeUsername("appAnonID", "first-id", "svc", false, &e))
            << e.description();
        for (int start = 0; start < 3; ++start) {
            // A new store object has nothing in memory and must read the file, as a new process
            // would.
            Keychain reopened(file_);
            KeychainItem item;
            ASSERT_EQ(reopened.copyMatching(KeychainQuery{"svc", "appAnonID", std::nullopt}, &item), 0);
            EXPECT_EQ(item.data, "first-id");
            // Has to report success and still leave "first-id" in place; if it wrote "new", the
            // next round's read would show it.
            EXPECT_EQ(
                reopened.addOrUpdate(KeychainItem{"svc", "appAnonID", "", "", std::string("new")}, false), 0);
        }
    }
    fs::path file_;
    std::unique_ptr<Keychain> keychain_;
};

// One item is taken through its whole life. The write counter stands beside the stored values,
// because a needless rewrite of the same password would not show in them.
TEST_F(KeychainTest, StoreLookupUpdateDeleteFollowTheirRules) {
    Error e;
    // Absent: nothing, and no error.
    e = Error("x", 1, "stale");
    // The error was filled with a stale value beforehand, so code 0 shows that the lookup clears
    // it. An absent item is an ordinary answer, not a failure.
    EXPECT_FALSE(RVZKeychainUtils::getPasswordForUsername("user", "svc", &e));
    EXPECT_EQ(e.code, 0);

    EXPECT_TRUE(RVZKeychainUtils::storeUsername("user", "one", "svc", true, &e));
    // The first store is one write. The count has to stay at 1 through the repeated password and
    // the refused update below.
    EXPECT_EQ(keychain_->writeCount(), 1u);
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc", &e), "one");

    // The same password again: no write at all.
    EXPECT_TRUE(RVZKeychainUtils::storeUsername("user", "one", "svc", true, &e));
    EXPECT_EQ(keychain_->writeCount(), 1u);
    // A different one without update: the old one stays, and that is success.
    EXPECT_TRUE(RVZKeychainUtils::storeUsername("user", "two", "svc", false, &e));
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc"), "one");
    EXPECT_EQ(keychain_->writeCount(), 1u);
    // With update: replaced.
    EXPECT_TRUE(RVZKeychainUtils::storeUsername("user", "two", "svc", true, &e));
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc"), "two");

    // Items are told apart by service and account; the label is the service.
    EXPECT_TRUE(RVZKeychainUtils::storeUsername("user", "other", "svc2", true));
    KeychainItem item;
    ASSERT_EQ(keychain_->copyMatching(KeychainQuery{"svc", "user", std::nullopt}, &item),
              platform::errSecSuccess);
    EXPECT_EQ(item.label, "svc");
    // The class an item gets when the caller names none.
    EXPECT_EQ(item.accessible, platform::kSecAttrAccessibleAlways);

    EXPECT_TRUE(RVZKeychainUtils::deleteItemForUsername("user", "svc", &e));
    EXPECT_FALSE(RVZKeychainUtils::getPasswordForUsername("user", "svc"));
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc2"), "other");
    // Deleting what is not there fails with the keychain's "not found".
    EXPECT_FALSE(RVZKeychainUtils::deleteItemForUsername("user", "svc", &e));
    EXPECT_EQ(e.code, platform::errSecItemNotFound);
    EXPECT_EQ(e.domain, "RVZKeychainUtilsErrorDomain");
}

// A missing argument is refused before the store is touched. That differs from an absent item,
// where a lookup gives no error: here the code is -2000, for lookups, stores, deletes and purges
// alike.
TEST_F(KeychainTest, MissingArgumentsAreErrorMinus2000AndTouchNothing) {
    struct Case {
        const char* what;
        // Takes the error pointer as a parameter so that the same call can run with one and
        // without. Lookups are reduced to whether a value came back, which makes false the
        // expected result in all rows.
        std::function<bool(Error*)> call;
    } cases[] = {
        {"lookup without user",
         [](Error* e) { return RVZKeychainUtils::getPasswordForUsername(std::nullopt, "s", e).has_value(); }},
        {"lookup without service",
         [](Error* e) { return RVZKeychainUtils::getPasswordForUsername("u", std::nullopt, e).has_value(); }},
        {"store without password",
         [](Error* e) { return RVZKeychainUtils::storeUsername("u", std::nullopt, "s", true, e); }},
        {"store without user",
         [](Error* e) { return RVZKeychainUtils::storeUsername(std::nullopt, "p", "s", true, e); }},
        {"store without service",
         [](Error* e) { return RVZKeychainUtils::storeUsername("u", "p", std::nullopt, true, e); }},
        {"delete without user",
         [](Error* e) { return RVZKeychainUtils::deleteItemForUsername(std::nullopt, "s", e); }},
        {"purge without service",
         [](Error* e) { return RVZKeychainUtils::purgeItemsForServiceName(std::nullopt, e); }},
    };
    for (const auto& c : cases) {
        Error e;
        EXPECT_FALSE(c.call(&e)) << c.what;
        EXPECT_EQ(e.code, -2000) << c.what;
        EXPECT_EQ(e.domain, "RVZKeychainUtilsErrorDomain") << c.what;
        // The second call gets a null pointer: it has to fail in the same way and must not write
        // an error through it.
        EXPECT_TRUE(c.call(nullptr) == false) << c.what << " (no error pointer)";
    }
    EXPECT_EQ(keychain_->writeCount(), 0u);
    // No file was created either. Opening the store alone does not make one.
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(KeychainTest, AnItemWithoutDataIsReportedAndRepairedByStore) {
    KeychainItem broken{"svc", "user", "svc", platform::kSecAttrAccessibleAlways, std::nullopt};
    // Added to the store directly, because the upper layer refuses to store without a password and
    // so could not make such an item.
    ASSERT_EQ(keychain_->add(broken), platform::errSecSuccess);
    Error e;
    EXPECT_FALSE(RVZKeychainUtils::getPasswordForUsername("user", "svc", &e));
    // An item that exists but has no data is told apart from an absent one, which leaves the code
    // at 0.
    EXPECT_EQ(e.code, -1999);
    // Stored with updateExisting false, and still it writes: there is no password to preserve, so
    // filling the gap does not count as overwriting.
    EXPECT_TRUE(RVZKeychainUtils::storeUsername("user", "fresh", "svc", false, &e));
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc", &e), "fresh");
    EXPECT_EQ(e.code, 0);
}

TEST_F(KeychainTest, UpdateOfAnItemKeptUnderAnotherAccessibilityClassSucceeds) {
    // The item was first stored with "always"; the manager later updates it "this device only".
    ASSERT_TRUE(RVZKeychainUtils::storeUsername("appAnonID", "old", "svc", true));
    Error e;
    // The item must be found by service and account alone. If the class took part in the match,
    // the item stored as "always" would not be found, and the update would fail or leave two
    // items.
    EXPECT_TRUE(RVZKeychainUtils::storeUsername("appAnonID", "new", "svc", true,
                                                platform::kSecAttrAccessibleAlwaysThisDeviceOnly, &e))
        << e.description();
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("appAnonID", "svc"), "new");
    KeychainItem item;
    ASSERT_EQ(keychain_->copyMatching(KeychainQuery{"svc", "appAnonID", std::nullopt}, &item), 0);
    // The update moves the item to the new class along with the new password.
    EXPECT_EQ(item.accessible, platform::kSecAttrAccessibleAlwaysThisDeviceOnly);
}

TEST_F(KeychainTest, PurgeRemovesOnlyThatService) {
    RVZKeychainUtils::storeUsername("a", "1", "svc", true);
    RVZKeychainUtils::storeUsername("b", "2", "svc", true);
    // The same account name under another service, to show that the purge goes by service.
    RVZKeychainUtils::storeUsername("a", "3", "other", true);
    Error e;
    EXPECT_TRUE(RVZKeychainUtils::purgeItemsForServiceName("svc", &e));
    EXPECT_FALSE(RVZKeychainUtils::getPasswordForUsername("a", "svc"));
    EXPECT_FALSE(RVZKeychainUtils::getPasswordForUsername("b", "svc"));
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("a", "other"), "3");
    // With nothing left to purge the second call fails with "not found", just as deleting an
    // absent item does.
    EXPECT_FALSE(RVZKeychainUtils::purgeItemsForServiceName("svc", &e));
    EXPECT_EQ(e.code, platform::errSecItemNotFound);
}

TEST_F(KeychainTest, BinaryAndUnicodeValuesSurviveAReopen) {
    // The length is given because of the zero byte in the middle: 3 letters, 2 bytes for the
    // accented letter, then 8 more make 13. The 0xff is not valid UTF-8, so the value could not
    // stand in a JSON text as it is; the file holds data as base64.
    std::string value("caf\xc3\xa9 \x00\x01\xff end", 13);
    ASSERT_TRUE(RVZKeychainUtils::storeUsername("ZAVUrarovUdadUderUD", value, "svc", true));
    // Read through a new store object, so that the value comes from the file and not from the
    // memory of the one that wrote it.
    Keychain reopened(file_);
    KeychainItem item;
    ASSERT_EQ(reopened.copyMatching(KeychainQuery{"svc", "ZAVUrarovUdadUderUD", std::nullopt}, &item), 0);
    EXPECT_EQ(item.data, value);
}

TEST_F(KeychainTest, TheFileIsReadableByItsOwnerOnly) {
    ::umask(022);
    // The umask of 022 would leave a file made with default permissions at 0644 and a folder at
    // 0755. The 0600 and 0700 below must therefore come from the store itself.
    ASSERT_TRUE(RVZKeychainUtils::storeUsername("user", "secret", "svc", true));
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Still so after an update (a new file replaces the old one).
    ASSERT_TRUE(RVZKeychainUtils::storeUsername("user", "secret2", "svc", true));
    // The replacement is a different file, so it does not inherit the old one's mode and has to be
    // given 0600 anew.
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file_.parent_path()))
        if (e.path().filename().string().find(".tmp.") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 0u);
}

TEST_F(KeychainTest, AnUnreadableFileIsKeptAsideAndANewKeychainStarted) {
    // Before, every later write failed with errSecDecode and the file stayed as it was, so the
    // library's identifiers changed at every start.
    std::string random(3000, '\0');
    // Looks random but is the same in each run: the first bytes are 13 and 151. A failure can thus
    // be repeated.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
    // The brackets balance, so this is well-formed JSON. A parser that calls itself for each level
    // could run out of stack here, where the other cases would merely give an error.
    std::string deep = std::string(50000, '[') + std::string(50000, ']');
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated", "{\"version\": 1, \"items\": [ {\"service\": \"svc\", \"acc"},
        {"random bytes", random},
        {"not UTF-8", "{\"version\": 1, \"items\": [{\"service\": \"\xff\xfe\", \"account\": \"user\"}]}"},
        {"a wrong shape", "{\"items\": [ {\"service\": 12} ]}"},
        {"data that is not base64", "{\"items\": [{\"service\": \"svc\", \"account\": \"a\", \"data\": \"@@\"}]}"},
        {"nested 50 000 levels", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the copy kept aside for the previous case too, so that the name ending in
        // .unreadable is free again. The store object stays the same throughout and has to cope
        // with its file being exchanged underneath it.
        fs::remove_all(file_.parent_path());
        fs::create_directories(file_.parent_path());
        testsupport::writeFile(file_, c.bytes);
        ::chmod(file_.c_str(), 0644);
        // Emptied for each case, so that the count of 1 below is about this case alone.
        capture_->clear();

        Error e;
        // To its callers a damaged keychain looks like an empty one: the lookup finds nothing, and
        // the stores after it succeed.
        EXPECT_FALSE(RVZKeychainUtils::getPasswordForUsername("user", "svc", &e));
        EXPECT_TRUE(RVZKeychainUtils::storeUsername("user", "v", "svc", true, &e)) << e.description();
        EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc"), "v");
        EXPECT_TRUE(RVZKeychainUtils::storeUsername("other", "w", "svc", true));

        const fs::path aside = file_.string() + ".unreadable";
        // The damaged bytes are kept exactly as they were, so whatever can still be recovered from
        // them is not lost.
        EXPECT_EQ(testsupport::readFile(aside), c.bytes);
        struct stat st {};
        ASSERT_EQ(::stat(aside.c_str(), &st), 0);
        // The file was planted with 0644. The copy may still contain passwords, so it is narrowed
        // to 0600 when it is put aside.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Four calls have run by now, and one message is the limit: after the first repair the
        // later calls find a sound file.
        EXPECT_EQ(capture_->count("could not be read"), 1u);
        EXPECT_TRUE(logged(aside.string()));
    }

    // A second unreadable file is kept beside the first, which stays as it was.
    testsupport::writeFile(file_, "garbage");
    EXPECT_TRUE(RVZKeychainUtils::storeUsername("user", "v2", "svc", true));
    // The last case's copy is still here because the loop clears the folder at the start of a
    // round, not at its end. The new damage therefore has to take the name with -2.
    EXPECT_EQ(testsupport::readFile(file_.string() + ".unreadable"), deep);
    EXPECT_EQ(testsupport::readFile(file_.string() + ".unreadable-2"), "garbage");
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc"), "v2");
}

// A link in place of the keychain is never followed: what it points at (even a readable
// keychain) is neither read nor re-moded, on loading nor on keeping it aside. The link, or a
// folder in that place, is kept aside as an unreadable keychain and a new one is started, whose
// identifier then stays the same from start to start.
TEST_F(KeychainTest, ALinkOrAFolderInPlaceOfTheKeychainIsKeptAsideUnfollowed) {
    const fs::path outside = testsupport::tempDir() / "elsewhere";
    // Holds an item for the very account that is looked up below. Following the link would return
    // its password, so the empty lookup shows that it was not followed.
    const std::string validKeychain =
        "{\"version\": 1, \"items\": [{\"service\": \"svc\", \"account\": \"appAnonID\", \"data\": "
        "\"b3RoZXI=\"}]}\n";
    struct Case {
        const char* what;
        std::string target;  // empty: a folder in place of the keychain
    } cases[] = {
        {"a link to a file that is no keychain", "root:x:0:0:root:/root:/bin/bash\n"},
        {"a link to another keychain", validKeychain},
        {"a folder", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the link itself and leaves the file it points to.
        fs::remove_all(file_.parent_path());
        fs::create_directories(file_.parent_path());
        if (c.target.empty()) {
            // Gives the folder some content, to show later that it was moved as a whole and not
            // emptied or replaced.
            fs::create_directories(file_ / "inside");
        } else {
            testsupport::writeFile(outside, c.target);
            // Set to a mode the store does not use, so that a 0600 meant for the keychain but
            // applied through the link would be noticed.
            ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
            fs::create_symlink(outside, file_);
        }
        capture_->clear();

        EXPECT_FALSE(RVZKeychainUtils::getPasswordForUsername("appAnonID", "svc"));
        ASSERT_NO_FATAL_FAILURE(storeIdentifierAndRestart());
        const fs::path aside = file_.string() + ".unreadable";
        if (c.target.empty()) {
            // `symlink_status` describes the entry itself. `status` would follow a link and could
            // take one that points to a folder for a folder.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside)));
            EXPECT_TRUE(fs::exists(aside / "inside"));
        } else {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside)));
            EXPECT_EQ(testsupport::readFile(outside), c.target);
            struct stat st {};
            ASSERT_EQ(::stat(outside.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
        struct stat st {};
        // `lstat` for the same reason: the new keychain must be a regular file, not a link to one.
        ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The helper has opened the keychain three more times by now without another message, so
        // the repair was needed once.
        EXPECT_EQ(capture_->count("could not be read"), 1u);
        EXPECT_TRUE(logged(aside.string()));
    }
}

// A keychain found damaged start after start is kept aside each time, but only the newest four
// copies stay ("keychain.json.unreadable", "-2", ...): the folder does not fill up.
TEST_F(KeychainTest, CopiesOfADamagedKeychainAreBoundedInNumber) {
    fs::create_directories(file_.parent_path());
    // Seven rounds of damage against a limit of four copies: 0, 1 and 2 have to go, 3 to 6 stay.
    for (int i = 0; i < 7; ++i) {
        testsupport::writeFile(file_, "damage " + std::to_string(i));
        // The files are written within moments of each other, where their times might not tell
        // them apart. Giving round i the time 1000 + i makes clear which copies are the newest.
        const struct timespec when[2] = {{1000 + i, 0}, {1000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), when, 0), 0);
        // The store meets the damage, puts it aside and starts anew, so each round adds one copy.
        ASSERT_TRUE(RVZKeychainUtils::storeUsername("user", "v" + std::to_string(i), "svc", true));
    }
    std::set<std::string> kept;
    // Collects contents rather than names, since the test is about which copies survive and not
    // about how they are numbered.
    for (const auto& e : fs::directory_iterator(file_.parent_path()))
        if (e.path().filename().string().rfind("keychain.json.unreadable", 0) == 0)
            kept.insert(testsupport::readFile(e.path()));
    EXPECT_EQ(kept, (std::set<std::string>{"damage 3", "damage 4", "damage 5", "damage 6"}));
    // Limiting the copies must not touch the live keychain, which holds what the last round
    // stored.
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc"), "v6");
}

// A link in place of the keychain's folder is never gone through: the keychain where it points (a
// readable one, others may read it too) is neither read, rewritten, re-moded nor kept aside, nor are
// temporary files of a dead writer there removed. The folder is absent for the run: nothing is found,
// nothing is stored, and the log names the link once.
TEST_F(KeychainTest, ALinkInPlaceOfTheKeychainsFolderIsNeverGoneThrough) {
    const fs::path outside = testsupport::tempDir() / "elsewhere";
    testsupport::writeFile(outside / "keychain.json",
                           "{\"version\": 1, \"items\": [{\"service\": \"svc\", \"account\": \"appAnonID\", "
                           "\"data\": \"b3RoZXI=\"}]}\n");
    ASSERT_EQ(::chmod((outside / "keychain.json").c_str(), 0644), 0);
    testsupport::writeFile(outside / "keychain.json.tmp.999999.0", "a dead writer's");
    testsupport::writeFile(outside / "keychain.json.lock", "");
    const fs::path link = testsupport::home() / "Keychains";
    // This test uses the standard keychain and not `keychain_`, because the link has to stand
    // where the standard one expects its own folder. The assertion on `file()` below makes sure of
    // that.
    fs::create_symlink(outside, link);
    // Taken before the first access, so that a read which changes modes or clears old files would
    // count as a change as well.
    const std::string before = testsupport::folderState(outside);
    Keychain& keychain = Keychain::standard();
    ASSERT_EQ(keychain.file(), link / "keychain.json");
    const KeychainQuery query{"svc", "appAnonID", std::nullopt};
    KeychainItem item;
    EXPECT_EQ(keychain.copyMatching(query, &item), platform::errSecItemNotFound);
    // Storing has to fail openly: a success code would make the caller believe that the item was
    // kept. Which error it is stays open.
    EXPECT_NE(keychain.add(KeychainItem{"svc", "other", "", "", std::string("x")}), 0);
    EXPECT_NE(keychain.addOrUpdate(KeychainItem{"svc", "appAnonID", "", "", std::string("x")}, true), 0);
    // With no folder there are no items, so update and delete answer "not found", as they do for
    // an absent item.
    EXPECT_EQ(keychain.update(query, std::string("y")), platform::errSecItemNotFound);
    EXPECT_EQ(keychain.remove(query), platform::errSecItemNotFound);
    EXPECT_EQ(testsupport::folderState(outside), before);
    // The link stays too; it is not put aside as a link in place of the file would be.
    EXPECT_EQ(fs::read_symlink(link), outside);
    // Five calls went before this, and the log names the link once.
    EXPECT_EQ(capture_->count(link.string() + " is a symbolic link, not a folder"), 1u);
}

// A keychain far larger than any of ours is kept aside without being read.
TEST_F(KeychainTest, AFileLargerThanAnyKeychainIsKeptAsideUnread) {
    fs::create_directories(file_.parent_path());
    testsupport::writeFile(file_, "{\"version\": 1, \"items\": [");
    // Extends the file to one byte more than is allowed. The added part is a hole, so the test
    // need not write that much to the disk.
    ASSERT_EQ(::truncate(file_.c_str(), static_cast<off_t>(platform::kKeychainMaxFileBytes + 1)),
              0);  // sparse
    ASSERT_TRUE(RVZKeychainUtils::storeUsername("user", "v", "svc", true));
    // The suffix tells this case apart from an unreadable file, and the unchanged size shows that
    // nothing was cut off.
    EXPECT_EQ(fs::file_size(file_.string() + ".too-large"), platform::kKeychainMaxFileBytes + 1);
    EXPECT_EQ(RVZKeychainUtils::getPasswordForUsername("user", "svc"), "v");
    EXPECT_EQ(capture_->count("could not be read"), 1u);
}

TEST_F(KeychainTest, AnIdentifierKeptAfterARepairStaysTheSame) {
    fs::create_directories(file_.parent_path());
    testsupport::writeFile(file_, "{\"items\": [");
    // Storing the first identifier meets the broken file and repairs it; the three starts that
    // follow have to read the new file and keep the identifier.
    ASSERT_NO_FATAL_FAILURE(storeIdentifierAndRestart());
    // A second message would mean that one of the later starts had found the file broken again.
    EXPECT_EQ(capture_->count("could not be read"), 1u);
}

TEST_F(KeychainTest, AFileOthersCanReadIsMadePrivateOnFirstUse) {
    ASSERT_TRUE(RVZKeychainUtils::storeUsername("user", "secret", "svc", true));
    ::chmod(file_.c_str(), 0644);
    // Opened anew because the check of the mode belongs to a store's first use of the file;
    // `keychain_` has already used it.
    Keychain reopened(file_);
    KeychainItem item;
    ASSERT_EQ(reopened.copyMatching(KeychainQuery{"svc", "user", std::nullopt}, &item), 0);  // a read alone
    EXPECT_EQ(item.data, "secret");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // Narrowed by a lookup, without a write. An app that reads its keychain and does not store
    // anything is thereby covered as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeychainTest, AddOrUpdateIsOneStepForEveryStartingPoint) {
    struct Case {
        // Two layers: the outer one empty means that there is no item, the inner one empty means
        // an item without data. The last row is of the second kind, and there "new" is stored
        // although updating is not allowed.
        std::optional<std::optional<std::string>> existing;  // none, an item without data, or with
        bool updateExisting;
        std::string expected;
        std::string accessible;
    } cases[] = {
        {std::nullopt, false, "new", platform::kSecAttrAccessibleAlways},
        {std::optional<std::string>("old"), true, "new", platform::kSecAttrAccessibleAlways},
        {std::optional<std::string>("old"), false, "old", platform::kSecAttrAccessibleAlwaysThisDeviceOnly},
        {std::optional<std::string>(), false, "new", platform::kSecAttrAccessibleAlways},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new account for each row, so that no row finds the item of an earlier one.
        const std::string account = "acct" + std::to_string(n++);
        if (c.existing) {
            ASSERT_EQ(keychain_->add(KeychainItem{"svc", account, "svc", platform::kSecAttrAccessibleAlwaysThisDeviceOnly,
                                                  *c.existing}),
                      platform::errSecSuccess);
        }
        // Its class differs from that of the existing item, so `accessible` shows whether the item
        // was replaced. Data and class change together or not at all: the row that keeps "old"
        // keeps its class too.
        ASSERT_EQ(keychain_->addOrUpdate(KeychainItem{"svc", account, "svc", platform::kSecAttrAccessibleAlways,
                                                      std::string("new")},
                                         c.updateExisting),
                  platform::errSecSuccess)
            << account;
        KeychainItem stored;
        ASSERT_EQ(keychain_->copyMatching(KeychainQuery{"svc", account, std::nullopt}, &stored), 0);
        EXPECT_EQ(stored.data, c.expected) << account;
        EXPECT_EQ(stored.accessible, c.accessible) << account;
        std::vector<KeychainItem> all;
        keychain_->copyAllMatching(KeychainQuery{"svc", account, std::nullopt}, &all);
        // Catches an add beside the existing item where an update was due; a lookup of one item
        // would not reveal the duplicate.
        EXPECT_EQ(all.size(), 1u);
    }
}

TEST_F(KeychainTest, WritersOnTwoThreadsAndTwoStoresLoseNothing) {
    // Two store objects on one file stand for two processes: only the file lock keeps them apart.
    Keychain second(file_);
    // The two writers use different account names, so no add can fail as a duplicate. What could
    // go wrong is that both read the same content and the later write drops the other's item.
    auto writer = [](Keychain& k, const std::string& account) {
        for (int i = 0; i < 60; ++i) {
            KeychainItem item{"svc", account + std::to_string(i), "svc", platform::kSecAttrAccessibleAlways,
                              std::to_string(i)};
            // ASSERT ends the lambda and thus this writer alone; the total below would then be
            // short as well.
            ASSERT_EQ(k.add(item), platform::errSecSuccess);
        }
    };
    std::thread a(writer, std::ref(*keychain_), "a");
    std::thread b(writer, std::ref(second), "b");
    a.join();
    b.join();
    std::vector<KeychainItem> all;
    // Read through the first store, which must also see what the second one wrote to the file. Two
    // writers with 60 items each make 120.
    ASSERT_EQ(keychain_->copyAllMatching(KeychainQuery{"svc", std::nullopt, std::nullopt}, &all), 0);
    EXPECT_EQ(all.size(), 120u);
}

TEST_F(KeychainTest, AKillDuringWritesLeavesTheOldOrTheNewContent) {
    // A large value makes a write take longer, which raises the chance that the kill falls in the
    // middle of one.
    const std::string big(200000, 'x');
    ASSERT_EQ(keychain_->add(KeychainItem{"svc", "v", "svc", "", std::string("start")}), 0);
    // Twelve rounds with growing delays, from 3 to 21.7 milliseconds, so that the kill lands at
    // different points of a write.
    for (int round = 0; round < 12; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child opens a store of its own, as a separate process would.
            Keychain k(file_);
            for (int i = 0;; ++i) {
                // The leading digit changes from write to write, so successive values differ and
                // none is a mere repetition.
                std::string value = std::to_string(i % 10) + big;
                // `_exit` leaves without running the exit handlers inherited from the test
                // program. Code 3 marks an update that failed by itself.
                if (k.update(KeychainQuery{"svc", "v", std::nullopt}, value) != 0) ::_exit(3);
            }
        }
        ::usleep(static_cast<useconds_t>(3000 + round * 1700));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Makes sure that the kill ended the writer. If it had left with code 3, the round would
        // say nothing about interrupted writes.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        Keychain reader(file_);
        KeychainItem item;
        // After the kill the item has to be there and readable: an emptied or half-written file
        // would be put aside as damaged and the lookup would find nothing.
        ASSERT_EQ(reader.copyMatching(KeychainQuery{"svc", "v", std::nullopt}, &item), 0)
            << "round " << round;
        ASSERT_TRUE(item.data);
        // Whole means either the initial "start", if no write was finished yet, or one digit
        // followed by the complete 200000 characters. Any other length or content would be a
        // mixture of two states.
        bool whole = *item.data == "start" || (item.data->size() == big.size() + 1 &&
                                               item.data->compare(1, std::string::npos, big) == 0);
        EXPECT_TRUE(whole) << "round " << round << ": " << item.data->size() << " bytes";
    }
    // The next write clears what the killed writers left behind.
    ASSERT_EQ(keychain_->update(KeychainQuery{"svc", "v", std::nullopt}, std::string("done")), 0);
    // Killed writers cannot tidy up, so a later successful write has to do it; otherwise each
    // crash could leave another temporary file behind.
    for (const auto& e : fs::directory_iterator(file_.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

}  // namespace
}  // namespace sdktest
