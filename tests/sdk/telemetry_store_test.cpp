// The telemetry persistence (folders, paths, the file limit, the hand-out protocol, atomic batch
// files, the metadata archive) and the telemetry context built on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "platform/foundation/paths.h"
#include "platform/runloop/notification_center.h"
#include "sdk/telemetry/persistence.h"
#include "sdk/telemetry/telemetry_context.h"
#include "sdk_test_support.h"

namespace sdktest {
namespace {

using namespace sdk;
using platform::MainLoop;

// Each test gets a store made after the base set-up and the path of its batch folder. Tests place
// files in that folder directly to build a state, then judge the store by its return values, by
// what is on disk and by the captured log.
class TelemetryStoreTest : public SdkTest {
  protected:
    // The base set-up has to run first. The info level is set before the store is created because
    // many tests assert on "INFO: " lines, which a stricter level would drop.
    void SetUp() override {
        SdkTest::SetUp();
        RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelInfo);
        store_ = RVZPersistence::create();
        telemetryDir_ = *store_->folderPathForType(RVZPersistenceFileKindTelemetry);
    }
    // n batch files of one line each, named as the store names them.
    std::vector<std::string> addFiles(int n, const std::string& bytes = "{}\n") {
        // The store only supplies the names; the bytes are written here, past its write path. The
        // files are therefore on disk when this returns, with no drain needed and no persistence
        // notification involved. The paths come back in the order the files were made.
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            paths.push_back(*store_->fileURLForType(RVZPersistenceFileKindTelemetry));
            testsupport::writeFile(paths.back(), bytes);
        }
        return paths;
    }
    std::shared_ptr<RVZPersistence> store_;
    std::string telemetryDir_;
};

TEST_F(TelemetryStoreTest, FoldersAndPaths) {
    const fs::path lib = platform::applicationSupportDir() / kRVZTelemetryDirectoryName;
    EXPECT_TRUE(fs::is_directory(lib / "Telemetry"));
    EXPECT_TRUE(fs::is_directory(lib / "MetaData"));
    // Comparing with a filled optional makes an unknown state fail as well as a plain false.
    EXPECT_EQ(rvz_isExcludedFromBackup(lib), std::optional<bool>(true));

    auto a = *store_->fileURLForType(RVZPersistenceFileKindTelemetry);
    auto b = *store_->fileURLForType(RVZPersistenceFileKindTelemetry);
    EXPECT_NE(a, b);
    for (const auto& p : {a, b}) {
        EXPECT_EQ(fs::path(p).parent_path(), lib / "Telemetry");
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means the name begins with the prefix.
        EXPECT_EQ(fs::path(p).filename().string().rfind(kRVZFileBaseString, 0), 0u) << p;
    }
    EXPECT_FALSE(fs::exists(a));  // a name only
    // Kind 1 is always the one metadata file; every other kind names a new batch file
    // "radora-did-oderar-<UUID>" with an upper-case UUID.
    const std::regex batchName("radora-did-oderar-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::set<std::string> seen;
    // The set is kept across kinds, so names must differ between kinds and not just between calls.
    // Kind 1 is skipped before the insert, which leaves four kinds with two calls each: eight
    // distinct names.
    for (long kind : {0L, 1L, 2L, 7L, -1L}) {
        for (int call = 0; call < 2; ++call) {
            auto p = store_->fileURLForType(kind);
            ASSERT_TRUE(p) << kind;
            if (kind == RVZPersistenceFileKindMetaData) {
                EXPECT_EQ(*p, (lib / "MetaData" / "metadata").string());
                continue;
            }
            EXPECT_EQ(fs::path(*p).parent_path(), lib / "Telemetry") << kind;
            EXPECT_TRUE(std::regex_match(fs::path(*p).filename().string(), batchName)) << *p;
            EXPECT_TRUE(seen.insert(*p).second) << "named twice: " << *p;
        }
    }
    // An unlisted kind is treated differently by the two calls: for kind 7 a file name lands in
    // the Telemetry folder, while the folder path is the common root.
    EXPECT_EQ(*store_->folderPathForType(0), (lib / "Telemetry").string());
    EXPECT_EQ(*store_->folderPathForType(1), (lib / "MetaData").string());
    EXPECT_EQ(*store_->folderPathForType(7), lib.string());
}

TEST_F(TelemetryStoreTest, ApplicationSupportThatIsAFileIsLoggedNotFatal) {
    // The fixture's store has already made its folders, so they are removed and a plain file takes
    // the root's place. No folder can be created below a file, and the second store has to cope
    // with that from its construction on.
    fs::remove_all(platform::applicationSupportDir());
    testsupport::writeFile(platform::applicationSupportDir(), "not a folder");
    auto store = RVZPersistence::create();
    EXPECT_TRUE(logged("ERROR: "));
    // Persisting finishes in the background; the drain waits for it, so the failure is in the log
    // before it is checked.
    store->persistBundle(std::string("{}\n"));
    store->drain();
    EXPECT_TRUE(logged("Error writing bundle to"));
    EXPECT_TRUE(store->isFreeSpaceAvailable());  // an unlistable folder counts as empty
    EXPECT_FALSE(store->requestNextFilePath());
}

TEST_F(TelemetryStoreTest, FileLimitCountsWaitingBatchesOnly) {
    // The limit is 50 waiting batches: with 49 there is still room, and the single file added at
    // the end of the test takes the last place.
    addFiles(49);
    EXPECT_TRUE(store_->isFreeSpaceAvailable());
    // A write in progress (hidden) and zero-length files left by crash-time writes don't count.
    testsupport::writeFile(fs::path(telemetryDir_) / ".radora-did-oderar-x.tmp", "partial");
    // Sixty is more than the limit on its own, so counting the empty files would make the next
    // check fail at once.
    for (int i = 0; i < 60; ++i) testsupport::writeFile(*store_->fileURLForType(0), "");
    EXPECT_TRUE(store_->isFreeSpaceAvailable());
    addFiles(1);
    EXPECT_FALSE(store_->isFreeSpaceAvailable());
}

TEST_F(TelemetryStoreTest, HandOutProtocol) {
    // Each request marks its path as handed out, so the fourth one gets nothing although all three
    // files are still on disk. The results are compared as sets because no hand-out order is
    // promised here.
    auto files = addFiles(3);
    auto first = store_->requestNextFilePath();
    auto second = store_->requestNextFilePath();
    auto third = store_->requestNextFilePath();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(std::set<std::string>({*first, *second, *third}), std::set<std::string>(files.begin(), files.end()));
    EXPECT_FALSE(store_->requestNextFilePath());

    // The drain lets the give-back take effect before the next request. As the other two paths are
    // still handed out, the one given back is the only possible answer, so an exact comparison
    // works.
    store_->giveBackRequestedFilePath(second);
    store_->drain();
    EXPECT_EQ(store_->requestNextFilePath(), second);

    // A delete removes the file and its hand-out.
    store_->deleteFileAtPath(first);
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_TRUE(logged("INFO: Successfully deleted file at path " + *first));
    // Three were handed out again after the give-back; deleting the first leaves the second and
    // third.
    EXPECT_EQ(store_->requestedBundlePaths().size(), 2u);

    // A delete that fails keeps the entry handed out.
    store_->deleteFileAtPath(fs::path(telemetryDir_) / (std::string(kRVZFileBaseString) + "gone"));
    // The path is named like a batch in the batch folder, so it is not turned away as nothing to
    // delete: the removal is really tried and fails because no such file exists.
    EXPECT_TRUE(logged("Error deleting file at path " + telemetryDir_ + "/" + kRVZFileBaseString + "gone"));
    EXPECT_EQ(store_->requestedBundlePaths().size(), 2u);
}

// Folders, pipes and links named like batches are not batches: they are never handed out, read
// or deleted, never count against the file limit (50 of them used to stop telemetry for good),
// and each is logged once however often the folder is listed.
TEST_F(TelemetryStoreTest, EntriesThatAreNoFilesAreNeitherCountedNorHandedOut) {
    const fs::path dir(telemetryDir_);
    const fs::path outside = testsupport::tempDir() / "passwd";
    // Known content outside the store's folders: the link below points at it, and the last check
    // shows that it was left unchanged.
    testsupport::writeFile(outside, "root:x:0:0:root:/root:/bin/bash\n");
    std::vector<fs::path> odd;
    // 30 folders, 30 pipes and one link make 61 entries, more than the limit of 50, so counting
    // them would report a full store before a single batch exists.
    for (int i = 0; i < 30; ++i) {
        odd.push_back(dir / (std::string(kRVZFileBaseString) + "folder-" + std::to_string(i)));
        fs::create_directories(odd.back());
        odd.push_back(dir / (std::string(kRVZFileBaseString) + "pipe-" + std::to_string(i)));
        // Opening a pipe for reading normally blocks until a writer appears, so a store that
        // opened one of these could hang the test instead of failing it.
        ASSERT_EQ(::mkfifo(odd.back().c_str(), 0600), 0);
    }
    odd.push_back(dir / (std::string(kRVZFileBaseString) + "link"));
    fs::create_symlink(outside, odd.back());
    auto batches = addFiles(49);
    EXPECT_TRUE(store_->isFreeSpaceAvailable());
    std::set<std::string> handedOut;
    while (auto next = store_->requestNextFilePath()) handedOut.insert(*next);
    EXPECT_EQ(handedOut, std::set<std::string>(batches.begin(), batches.end()));
    // The last odd entry is the link and the first is a folder: a direct read must refuse both,
    // not just the hand-out.
    EXPECT_FALSE(store_->dataAtFilePath(odd.back().string()));
    EXPECT_FALSE(store_->dataAtFilePath(odd.front().string()));
    addFiles(1);
    EXPECT_FALSE(store_->isFreeSpaceAvailable());
    for (const auto& p : odd) {
        // symlink_status looks at the link itself, so the check is that the entry is still there,
        // whatever it points to.
        EXPECT_NE(fs::symlink_status(p).type(), fs::file_type::not_found) << p;
        // The folder has been listed many times by now, at least once for each hand-out, yet one
        // line per entry is expected. The full path followed by the text keeps "folder-1" from
        // also matching "folder-11".
        EXPECT_EQ(loggedCount(p.string() + " is not a regular file"), 1u) << p;
    }
    EXPECT_EQ(testsupport::readFile(outside), "root:x:0:0:root:/root:/bin/bash\n");
}

// Batches kept aside as too large do not pile up: the newest few stay.
TEST_F(TelemetryStoreTest, BatchesKeptAsideAreBoundedInNumber) {
    std::vector<std::string> huge;
    // Seven files for a bound of four, handled one at a time, so the bound is passed three times.
    for (std::size_t i = 0; i < kRVZMaxKeptAsideBatches + 3; ++i) {
        huge.push_back(addFiles(1)[0]);
        // Truncating upwards sets the size without writing the data, so a file one byte over the
        // limit costs next to no disk space or time.
        ASSERT_EQ(::truncate(huge.back().c_str(), static_cast<off_t>(kRVZMaxBatchFileSize + 1)),
                  0);  // sparse
        // Times one second apart give a definite age order; files made this quickly could
        // otherwise share a timestamp. They run from 1000 to 1006, so those from 1003 on must
        // survive.
        const struct timespec times[2] = {{static_cast<time_t>(1000 + i), 0},
                                          {static_cast<time_t>(1000 + i), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, huge.back().c_str(), times, 0), 0);
        // This read is what sets the file aside, and with it triggers the trimming of older ones.
        EXPECT_FALSE(store_->dataAtFilePath(huge.back()));
    }
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(telemetryDir_))
        if (entry.path().filename().string().find(".too-large") != std::string::npos) ++kept;
    EXPECT_EQ(kept, kRVZMaxKeptAsideBatches);
    // The newest stay.
    for (std::size_t i = huge.size() - kRVZMaxKeptAsideBatches; i < huge.size(); ++i)
        EXPECT_TRUE(fs::exists(fs::path(telemetryDir_) /
                               ("." + fs::path(huge[i]).filename().string() + ".too-large")));
    // One line per file dropped: the fifth, sixth and seventh each push out the oldest.
    EXPECT_EQ(loggedCount("the oldest of more than 4 telemetry files kept aside"), 3u);
}

TEST_F(TelemetryStoreTest, ABatchLargerThanAnyTheChannelWritesIsSetAsideUnread) {
    // Before, a batch file was read whole whatever its size (2 GB resident for a 2 GB file).
    auto ours = addFiles(1, "{\"name\":\"x\"}\n");
    auto huge = *store_->fileURLForType(RVZPersistenceFileKindTelemetry);
    auto growing = *store_->fileURLForType(RVZPersistenceFileKindTelemetry);
    for (const auto& p : {huge, growing}) {
        testsupport::writeFile(p, "{}\n");
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kRVZMaxBatchFileSize + 1)), 0);  // sparse
    }
    // Handed out: a file too large is passed over and kept aside, never read.
    std::set<std::string> handedOut;
    while (auto next = store_->requestNextFilePath()) handedOut.insert(*next);
    // The loop ended with only the small batch, so oversized files neither come out nor stop the
    // search for the next one.
    EXPECT_EQ(handedOut, std::set<std::string>{ours[0]});
    EXPECT_EQ(*store_->dataAtFilePath(ours[0]), "{\"name\":\"x\"}\n");
    for (const auto& p : {huge, growing}) {
        EXPECT_FALSE(fs::exists(p));
        // The leading dot hides the file from the store's listing, and the rest of the old name
        // stays recognisable. The unchanged size shows that the file was moved, not cut down.
        const fs::path aside = fs::path(telemetryDir_) / ("." + fs::path(p).filename().string() + ".too-large");
        EXPECT_EQ(fs::file_size(aside), kRVZMaxBatchFileSize + 1) << aside;
        // The limit is 8 MiB, 8 * 1024 * 1024 = 8388608 bytes, and these files hold one byte more.
        EXPECT_TRUE(logged("ERROR: The telemetry file " + p + " holds 8388609 bytes, more than any batch (8388608 at "
                           "most); kept aside unread as " + aside.string()));
    }
    // Asked for directly, the same; one exactly at the limit is still read.
    auto direct = addFiles(2);
    // One byte over against exactly at the limit: the first is set aside, the second is read, so
    // the bound is inclusive.
    ASSERT_EQ(::truncate(direct[0].c_str(), static_cast<off_t>(kRVZMaxBatchFileSize + 1)), 0);
    ASSERT_EQ(::truncate(direct[1].c_str(), static_cast<off_t>(kRVZMaxBatchFileSize)), 0);
    EXPECT_FALSE(store_->dataAtFilePath(direct[0]));
    EXPECT_FALSE(fs::exists(direct[0]));
    EXPECT_EQ(store_->dataAtFilePath(direct[1])->size(), kRVZMaxBatchFileSize);
    // Kept aside files are hidden: they count towards nothing.
    EXPECT_EQ(store_->persistedFilesForType(RVZPersistenceFileKindTelemetry)->size(), 2u);

    // The store never writes such a batch either.
    capture_->clear();
    // The size is checked on the way in as well, so the bundle is refused with a log line and the
    // count stays at two.
    store_->persistBundle(std::string(kRVZMaxBatchFileSize + 1, 'x'));
    store_->drain();
    EXPECT_TRUE(logged("more than any batch may hold"));
    EXPECT_EQ(store_->persistedFilesForType(RVZPersistenceFileKindTelemetry)->size(), 2u);
}

TEST_F(TelemetryStoreTest, DeleteTouchesOnlyTelemetryFiles) {
    RVZMetaData meta{{kRVZUserMetaData, std::make_shared<RVZUser>()}};
    store_->persistMetaData(meta);
    store_->drain();
    const std::string metaPath = *store_->fileURLForType(RVZPersistenceFileKindMetaData);
    ASSERT_TRUE(fs::exists(metaPath));
    // An existing metadata file, an empty path and no path at all must all end in the same
    // harmless message. The log is cleared in each round so that an earlier round's line cannot
    // satisfy the check.
    for (const std::optional<std::string>& p : {std::optional<std::string>(metaPath), std::optional<std::string>(""),
                                                std::optional<std::string>()}) {
        capture_->clear();
        store_->deleteFileAtPath(p);
        EXPECT_TRUE(logged("INFO: Empty path, nothing to delete"));
    }
    EXPECT_TRUE(fs::exists(metaPath));
    // Reading is restricted like deleting: the metadata file exists, but it is not returned as a
    // batch.
    EXPECT_FALSE(store_->dataAtFilePath(metaPath));
}

TEST_F(TelemetryStoreTest, BatchFileIsCompleteWhenAnnouncedAndNeverSeenHalfWritten) {
    // A mebibyte per batch makes each write long enough for a reader to have a chance of catching
    // it halfway.
    const std::string big(1 << 20, 'x');
    int announced = 0, incomplete = 0;
    // The handler runs on the main thread, as it checks itself, and so does the wait below, which
    // is why these two counters can be plain integers.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kRVZSdkPersistenceSuccessNotification, [&](const platform::Notification&) {
            EXPECT_TRUE(MainLoop::main().isMainThread());
            ++announced;
            // At least as many files as announcements, each complete.
            const auto listed = store_->persistedFilesForType(0).value();
            // Later writes may already be finished when an announcement arrives, so more files
            // than announcements is fine; fewer would mean one was announced before it was in
            // place.
            if (listed.size() < static_cast<std::size_t>(announced)) ++incomplete;
            for (const auto& f : listed)
                if (store_->dataAtFilePath(f) != big + "\n") ++incomplete;
        });
    // A lister running beside the writes sees whole files only.
    std::atomic<bool> stop{false};
    // This counter is raised on the lister's thread, unlike the two above, and must be atomic.
    std::atomic<int> partial{0};
    std::thread lister([&] {
        while (!stop) {
            for (const auto& f : store_->persistedFilesForType(0).value_or(std::vector<std::string>{})) {
                auto bytes = store_->dataAtFilePath(f);
                // A read that returns nothing is not counted; only bytes of the wrong length show
                // a half-written file.
                if (bytes && bytes->size() != big.size() + 1) ++partial;
            }
        }
    });
    for (int i = 0; i < 5; ++i) store_->persistBundle(big + "\n");
    // Running the main loop is what delivers the announcements, with 30 seconds as the upper
    // bound. The check must stay non-fatal: a fatal one would leave the test with the lister still
    // joinable, and destroying such a thread ends the process.
    EXPECT_TRUE(MainLoop::main().runUntil([&] { return announced == 5; }, platform::secondsToNanos(30)));
    // The flag has to be set before the join or the lister would never end. The join comes before
    // the results are read and before the locals used by the thread go away.
    stop = true;
    lister.join();
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(incomplete, 0);
    EXPECT_EQ(store_->persistedFilesForType(0)->size(), 5u);
    EXPECT_TRUE(logged("INFO: Wrote bundle to "));
}

TEST_F(TelemetryStoreTest, NullBundleWritesNothing) {
    int posts = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kRVZSdkPersistenceSuccessNotification, [&](const platform::Notification&) { ++posts; });
    store_->persistBundle(std::nullopt);
    store_->drain();
    // The drain covers the write queue only. A notification would be delivered by the main loop,
    // so that runs for 50 ms to give a wrong one time to show up.
    MainLoop::main().runFor(platform::secondsToNanos(0.05));
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(store_->persistedFilesForType(0)->empty());
    EXPECT_TRUE(logged("WARNING: Unable to write "));
    EXPECT_TRUE(logged("as provided bundle was null"));
}

TEST_F(TelemetryStoreTest, MetadataRoundTripAndDamagedFiles) {
    auto user = std::make_shared<RVZUser>();
    user->userId = "U1";
    user->anonUserAcquisitionDate = "2026-01-01";
    store_->persistMetaData({{kRVZUserMetaData, user}});
    store_->drain();
    RVZMetaData meta = store_->metaData();
    ASSERT_EQ(meta.count(kRVZUserMetaData), 1u);
    // The loaded user is compared by its values, as it is a different object from the one stored.
    EXPECT_TRUE(user->isEqualToUser(meta[kRVZUserMetaData].get()));

    const std::string path = *store_->fileURLForType(1);
    // Four kinds of damage: no bytes, text that does not parse, a list at the top level, and an
    // archive whose top object is a user instead of a dictionary.
    for (const char* bad : {"", "garbage{", "[1,2]", R"({"$class":"RVZUser"})"}) {
        SCOPED_TRACE(bad);
        testsupport::writeFile(path, bad);
        capture_->clear();
        RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelInfo);
        EXPECT_TRUE(store_->metaData().empty());
        EXPECT_TRUE(logged("INFO: The context meta data file could not be loaded."));
    }
}

// A metadata file that cannot be read as one (bytes that are no archive, an archive of something
// else, a link, a folder) is kept aside as it is, never overwritten by the next write nor followed;
// the next write then stores the metadata afresh.
TEST_F(TelemetryStoreTest, AnUnreadableMetadataFileIsKeptAsideNotOverwritten) {
    const fs::path path = *store_->fileURLForType(RVZPersistenceFileKindMetaData);
    const fs::path aside = path.parent_path() / ("." + path.filename().string() + ".unreadable");
    const fs::path outside = testsupport::tempDir() / "someone-elses";
    // The link's target looks like an archive of a dictionary, so a store that followed the link
    // would not be stopped by its content.
    testsupport::writeFile(outside, R"({"$class":"NSDictionary"})");
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"random bytes", [&] { testsupport::writeFile(path, "\x01\x02 not an archive"); }},
        {"an archive of a list", [&] { testsupport::writeFile(path, "[1,2]"); }},
        {"a link", [&] { fs::create_symlink(outside, path); }},
        {"a folder", [&] { fs::create_directories(path / "inside"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts with neither entry present. Removing a link this way removes the link
        // alone and leaves its target.
        fs::remove_all(path);
        fs::remove_all(aside);
        c.make();
        // Type and bytes are noted before the store touches the entry. The type is taken without
        // following links, so the link case is recorded as a link.
        const fs::file_type kind = fs::symlink_status(path).type();
        const std::string bytes = kind == fs::file_type::regular ? testsupport::readFile(path) : "";
        const std::string outsideBefore = testsupport::folderState(outside.parent_path());
        EXPECT_TRUE(store_->metaData().empty());
        auto user = std::make_shared<RVZUser>();
        user->userId = "U2";
        store_->persistMetaData({{kRVZUserMetaData, user}});
        store_->drain();
        // The entry kept aside must have its original type: a link is still a link and a folder
        // still a folder, not a copy of what was found there.
        EXPECT_EQ(fs::symlink_status(aside).type(), kind);
        if (kind == fs::file_type::regular) {
            EXPECT_EQ(testsupport::readFile(aside), bytes);
        }
        RVZMetaData meta = store_->metaData();
        ASSERT_EQ(meta.count(kRVZUserMetaData), 1u);
        EXPECT_EQ(std::dynamic_pointer_cast<RVZUser>(meta[kRVZUserMetaData])->userId, "U2");
        // Neither the read nor the write that replaced the link may have reached through it to the
        // target's folder.
        EXPECT_EQ(testsupport::folderState(outside.parent_path()), outsideBefore);
        EXPECT_TRUE(logged(aside.string()));
    }
}

// A metadata file too large to be ours, found again and again (someone keeps writing one), is kept
// aside each time; of those kept aside only the newest few stay, as of batches.
TEST_F(TelemetryStoreTest, MetadataKeptAsideAreBoundedInNumber) {
    const std::string path = *store_->fileURLForType(RVZPersistenceFileKindMetaData);
    const fs::path folder = fs::path(path).parent_path();
    for (std::size_t i = 0; i < kRVZMaxKeptAsideBatches + 3; ++i) {
        // The previous round moved the file away, so it is made anew each time.
        testsupport::writeFile(path, "{}");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kRVZMaxMetaDataFileSize + 1)), 0);  // sparse
        // As with the batches, distinct ages decide which ones count as oldest.
        const struct timespec times[2] = {{static_cast<time_t>(1000 + i), 0}, {static_cast<time_t>(1000 + i), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        // Loading the metadata is enough to set the file aside, which leaves the path free for the
        // next write.
        EXPECT_TRUE(store_->metaData().empty());
        EXPECT_FALSE(fs::exists(path));
    }
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".too-large") != std::string::npos) ++kept;
    EXPECT_EQ(kept, kRVZMaxKeptAsideBatches);
    EXPECT_EQ(loggedCount("the oldest of more than 4 telemetry files kept aside"), 3u);
}

// ---- the context ----

TEST_F(TelemetryStoreTest, ContextRightAfterConstruction) {
    RVZTelemetryContext context(std::string("3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093"), store_);
    RVZJson dict = context.contextDictionary();
    // No session key may appear before a session value is set, and every value has to be a string.
    for (const auto& [key, value] : dict.items()) {
        EXPECT_NE(key.rfind("rv.session.", 0), 0u) << key;
        EXPECT_TRUE(value.is_string()) << key;
    }
    EXPECT_EQ(dict["rv.device.oemName"], "Apple");
    // With no stored user, the user id starts out as the device id.
    EXPECT_EQ(dict["rv.user.id"], dict["rv.device.id"]);
    EXPECT_EQ(dict["rv.internal.sdkVersion"], rvz_sdkVersionTag());
    EXPECT_EQ(dict["rv.application.ver"], "2.1 (57)");
    for (const char* key : {"rv.device.language", "rv.device.locale", "rv.device.model", "rv.device.os",
                            "rv.device.osVersion", "rv.device.screenResolution", "rv.device.type"})
        EXPECT_TRUE(dict.contains(key)) << key;
    EXPECT_EQ(context.appIdentifier(), "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093");
}

TEST_F(TelemetryStoreTest, SessionValuesAreReadAfreshDeviceTagsAreNot) {
    RVZTelemetryContext context(std::string("k"), store_);
    // A copy taken before the setters run, to compare the device model with afterwards.
    const RVZJson before = context.contextDictionary();
    context.setSessionId(std::string("S1"));
    context.setIsFirstSession(std::string("true"));
    context.setIsNewSession(std::string("true"));
    context.setDeviceModel(std::string("X"));
    // The setter does change the property; only the dictionary keeps the model it had before.
    EXPECT_EQ(context.deviceModel(), "X");
    RVZJson after = context.contextDictionary();
    EXPECT_EQ(after["rv.session.id"], "S1");
    EXPECT_EQ(after["rv.session.isFirst"], "true");
    EXPECT_EQ(after["rv.session.isNew"], "true");
    EXPECT_EQ(after["rv.device.model"], before["rv.device.model"]);
    // The user id belongs with the session values: a change shows in the next dictionary.
    context.setAnonymousUserId(std::string("U2"));
    EXPECT_EQ(context.contextDictionary()["rv.user.id"], "U2");
}

TEST_F(TelemetryStoreTest, UserSurvivesALaunchAndADamagedFileGetsANewOne) {
    std::string first;
    {
        // The inner scope ends the first context, which stands for the end of a launch.
        RVZTelemetryContext context(std::string("k"), store_);
        first = *context.anonymousUserId();
    }
    // The user must be on disk before the new store below looks for it.
    store_->drain();
    // The next launch keeps the stored user even when the installation id changed meanwhile.
    rvz_anonymousInstallId(true);
    rvz_waitForAnonymousIdWrites();
    auto relaunch = RVZPersistence::create();
    RVZTelemetryContext second(std::string("k"), relaunch);
    EXPECT_EQ(second.contextDictionary()["rv.user.id"], first);
    EXPECT_NE(second.contextDictionary()["rv.device.id"], first);

    // With the stored user unreadable, the next context falls back to the current device id, which
    // is no longer the first user's id.
    testsupport::writeFile(*relaunch->fileURLForType(1), "\x01\x02 not an archive");
    RVZTelemetryContext third(std::string("k"), relaunch);
    relaunch->drain();
    EXPECT_EQ(third.contextDictionary()["rv.user.id"], third.contextDictionary()["rv.device.id"]);
    // The new user must also have replaced the damaged file, so that the following launch finds it
    // again.
    auto meta = relaunch->metaData();
    ASSERT_TRUE(meta.count(kRVZUserMetaData));
    EXPECT_EQ(std::dynamic_pointer_cast<RVZUser>(meta[kRVZUserMetaData])->userId, third.anonymousUserId());
}

}  // namespace
}  // namespace sdktest
