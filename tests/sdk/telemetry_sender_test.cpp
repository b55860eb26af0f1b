// The telemetry sender against the local HTTP service (the bytes on the wire, the answer table, the
// chain and the cap of ten uploads) and the metrics manager's sessions, events and switches, up to
// the library started as the application starts it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/foundation/files.h"
#include "platform/foundation/paths.h"
#include "platform/runloop/notification_center.h"
#include "sdk/core/sdk_manager.h"
#include "sdk/crash/crash_manager.h"
#include "sdk/telemetry/metrics_manager.h"
#include "sdk/telemetry/pending_buffer.h"
#include "sdk_test_support.h"
#include "tests/httpservice/test_http_service.h"

namespace sdktest {
namespace {

using namespace sdk;
using platform::MainLoop;
using testhttp::Reply;

constexpr const char* kAccepted = R"({"itemsReceived":1,"itemsAccepted":1,"errors":[]})";

bool waitFor(const std::function<bool()>& pred) {
    return MainLoop::main().runUntil(pred, platform::secondsToNanos(30));
}

class TelemetrySenderTest : public SdkTest {
  protected:
    void SetUp() override {
        SdkTest::SetUp();
        service_.setDefaultReply(Reply::withStatus(200, kAccepted));
        store_ = RVZPersistence::create();
    }
    std::string trackURL() const { return service_.baseURL() + "v2/track"; }
    std::string addFile(const std::string& bytes) {
        std::string path = *store_->fileURLForType(RVZPersistenceFileKindTelemetry);
        // Whole or not at all, as the store writes: a sender still chaining from an earlier upload
        // may list the folder at any moment, and it drops an empty file unsent.
        EXPECT_TRUE(platform::writeFileAtomically(path, bytes));
        return path;
    }
    static std::string batch(int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += R"({"ver":1,"name":"Dizovarez.Telemetry.SessionState","time":"2026-01-01T00:00:00.000Z",)"
                    R"("sampleRate":100.0,"iKey":"k","tags":{"rv.session.id":")" +
                    std::to_string(i) + R"("},"data":{"baseType":"SessionStateData","baseData":{"ver":2,"state":0}}})"
                    "\n";
        return text;
    }
    std::size_t fileCount() { return store_->persistedFilesForType(0).value_or(std::vector<std::string>{}).size(); }
    // Sends until the batch at `path` has gone out, then asks once more when all is idle: whatever
    // is left then is never sent.
    void sendUntilGone(const std::string& path) {
        auto sender = RVZSender::create(store_, trackURL());
        sender->sendSavedDataAsync();
        ASSERT_TRUE(waitFor([&] { return !fs::exists(path); }));
        ASSERT_TRUE(idle(sender));
        sender->sendSavedData();
        ASSERT_TRUE(idle(sender));
    }
    // Waits until no upload runs and no file is handed out.
    bool idle(const std::shared_ptr<RVZSender>& sender) {
        return waitFor([&] { return sender->runningRequestsCount() == 0 && store_->requestedBundlePaths().empty(); });
    }

    testhttp::TestHttpService service_;
    std::shared_ptr<RVZPersistence> store_;
};

TEST_F(TelemetrySenderTest, PostsTheGzippedFileWithItsHeadersAndDeletesIt) {
    const std::string bytes = batch(3);
    const std::string path = addFile(bytes);
    auto sender = RVZSender::create(store_, trackURL());
    sender->sendSavedDataAsync();
    ASSERT_TRUE(service_.waitForRequests(1));
    ASSERT_TRUE(waitFor([&] { return !fs::exists(path); }));
    auto request = service_.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v2/track");
    EXPECT_EQ(request.header("Charset"), "UTF-8");
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    EXPECT_EQ(request.header("Content-Type"), "application/x-json-stream");
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.body.substr(0, 3), std::string("\x1f\x8b\x08"));
    EXPECT_EQ(testhttp::gunzip(request.body), bytes);

    // The system's own tools read it: gzip -d gives the lines back, and each is an envelope for jq.
    DUDIR_NEED_PROGRAMS("jq");
    const fs::path body = testsupport::tempDir() / "body.gz";
    testsupport::writeFile(body, request.body);
    std::string out;
    ASSERT_EQ(testsupport::runCommand("gzip -dc '" + body.string() + "'", &out), 0);
    EXPECT_EQ(out, bytes);
    ASSERT_EQ(testsupport::runCommand("gzip -dc '" + body.string() +
                                          "' | jq -c 'has(\"ver\") and has(\"name\") and has(\"time\") and "
                                          "has(\"iKey\") and has(\"tags\") and has(\"data\")'",
                                      &out),
              0);
    EXPECT_EQ(out, "true\ntrue\ntrue\n");
}

TEST_F(TelemetrySenderTest, AnswerTableDecidesDeleteOrKeep) {
    struct Case {
        int status;
        const char* body;
        bool deleted;
    };
    const Case cases[] = {
        {200, "{}", true},  {201, kAccepted, true}, {400, "x", true},  {404, "missing", true}, {200, "", false},
        {503, "busy", false}, {429, "slow", false}, {408, "t", false}, {500, "e", false},       {511, "n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " \"" + c.body + "\"");
        capture_->clear();
        const std::string path = addFile(batch(1));
        service_.script("/v2/track", Reply::withStatus(c.status, c.body));
        const std::size_t before = service_.requestCount();
        auto sender = RVZSender::create(store_, trackURL());
        sender->sendSavedDataAsync();
        ASSERT_TRUE(service_.waitForAnswers(before + 1));
        // Handled: deleted, or logged and given back.
        ASSERT_TRUE(waitFor([&] {
            return (!fs::exists(path) || logged("ERROR: Sending telemetry data failed")) &&
                   store_->requestedBundlePaths().empty();
        }));
        EXPECT_EQ(!fs::exists(path), c.deleted);
        if (!c.deleted) {
            // Given back: the next request hands it out again.
            EXPECT_EQ(store_->requestNextFilePath(), path);
            store_->deleteFileAtPath(path);
        }
    }
}

// An upload follows no redirect, whatever the code: the answer means "not delivered", the batch
// stays (logged with the address the answer named), and it goes out exactly once, to the
// telemetry address, when the service takes it. Nothing reaches the other address.
TEST_F(TelemetrySenderTest, ARedirectIsNotDeliveredAndNotFollowed) {
    const std::string elsewhere = service_.baseURL() + "moved/v2/track";
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        capture_->clear();
        const std::string bytes = batch(status % 5 + 1);
        const std::string path = addFile(bytes);
        const std::size_t before = service_.requestCount();
        service_.script("/v2/track", Reply::redirect(elsewhere, status));
        auto sender = RVZSender::create(store_, trackURL());
        sender->sendSavedDataAsync();
        ASSERT_TRUE(service_.waitForAnswers(before + 1));
        ASSERT_TRUE(idle(sender));
        EXPECT_TRUE(fs::exists(path)) << "a redirect is no delivery";
        EXPECT_TRUE(logged("the service answered " + std::to_string(status) + " (a redirect to " + elsewhere +
                           ", not followed)"));

        // Later the service takes it.
        sender->sendSavedDataAsync();
        ASSERT_TRUE(waitFor([&] { return !fs::exists(path); }));
        ASSERT_TRUE(idle(sender));
        const auto requests = service_.requests();
        ASSERT_EQ(requests.size(), before + 2);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].method, "POST");
            EXPECT_EQ(requests[i].target, "/v2/track");
            EXPECT_EQ(testhttp::gunzip(requests[i].body), bytes);
        }
    }
}

// The upload asks for a gzip answer; a service that gives one has it read: the sender logs the
// service's report of what it accepted, not "(null)".
TEST_F(TelemetrySenderTest, AGzipAnswerIsInflatedAndRead) {
    sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelInfo);
    service_.script("/v2/track", gzipReply(200, kAccepted));
    const std::string path = addFile(batch(1));
    auto sender = RVZSender::create(store_, trackURL());
    sender->sendSavedDataAsync();
    ASSERT_TRUE(waitFor([&] { return !fs::exists(path); }));
    ASSERT_TRUE(idle(sender));
    EXPECT_EQ(service_.requests().back().header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(logged("\"itemsAccepted\": 1"));
    EXPECT_FALSE(logged("(null)"));
}

// The answer to an upload is read up to a small limit: a 50 MB answer ends the transfer there, so
// the memory in use stays put. Its status still decides: 200 took the batch, 503 did not.
TEST_F(TelemetrySenderTest, AnOverlongAnswerIsNotReadWholeAndItsStatusDecides) {
    for (int status : {200, 503}) {
        SCOPED_TRACE(status);
        capture_->clear();
        const std::string path = addFile(batch(2));
        Reply big = Reply::withStatus(status, kAccepted);
        big.fillTo = std::size_t(50) << 20;
        service_.script("/v2/track", big);
        const std::size_t before = service_.requestCount();
        auto sender = RVZSender::create(store_, trackURL());
        ASSERT_TRUE(resetPeakMemory());
        const long start = residentKiB();
        sender->sendSavedDataAsync();
        ASSERT_TRUE(service_.waitForAnswers(before + 1));
        ASSERT_TRUE(idle(sender));
        const long grown = peakResidentKiB() - start;
        RecordProperty("peak_growth_kib_" + std::to_string(status), std::to_string(grown));
        EXPECT_LT(grown, 24 * 1024)
            << "KiB more at the peak than before the upload (the network library loads too)";
        EXPECT_EQ(fs::exists(path), status != 200);
        if (status == 200) {
            EXPECT_TRUE(logged("answer is longer than"));
        } else {
            EXPECT_EQ(store_->requestNextFilePath(), path);
            store_->deleteFileAtPath(path);
        }
    }
}

// A service that answers nothing (offline, or the README's way to send nothing) keeps the file for
// a later try and is no error: said at the info level only, never on the terminal by default.
TEST_F(TelemetrySenderTest, RefusedConnectionKeepsTheFile) {
    RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelInfo);
    const std::string path = addFile(batch(1));
    auto sender = RVZSender::create(store_, testhttp::TestHttpService::refusedURL() + "/v2/track");
    sender->sendSavedDataAsync();
    ASSERT_TRUE(waitFor([&] {
        return logged(
                   "INFO: The telemetry service could not be reached; the data is kept and sent later. "
                   "NSURLErrorDomain -1004: ") &&
               store_->requestedBundlePaths().empty();
    }));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(logged("ERROR"));
    EXPECT_EQ(store_->requestNextFilePath(), path);
}

TEST_F(TelemetrySenderTest, OneTriggerSendsEveryFileOneAfterTheOther) {
    for (int i = 0; i < 12; ++i) addFile(batch(1));
    auto sender = RVZSender::create(store_, trackURL());
    sender->sendSavedDataAsync();
    ASSERT_TRUE(waitFor([&] { return fileCount() == 0; }));
    ASSERT_TRUE(idle(sender));
    EXPECT_EQ(service_.requestCount(), 12u);
    EXPECT_EQ(service_.maxInFlight(), 1);
}

TEST_F(TelemetrySenderTest, AtMostTenUploadsAtOnce) {
    for (int i = 0; i < 12; ++i) addFile(batch(1));
    Reply held = Reply::withStatus(200, kAccepted);
    held.hold = true;
    service_.setDefaultReply(held);
    auto sender = RVZSender::create(store_, trackURL());
    for (int i = 0; i < 12; ++i) sender->sendSavedDataAsync();
    // Ten uploads are under way (the transport may queue some of them before they reach the service);
    // the two triggers beyond the cap did nothing.
    ASSERT_TRUE(waitFor([&] { return store_->requestedBundlePaths().size() == 10; }));
    // At least two held at the service at once before any is answered (on a busy machine the
    // rest may reach it only after the release).
    ASSERT_TRUE(service_.waitForRequests(2));
    MainLoop::main().runFor(platform::secondsToNanos(0.2));
    EXPECT_EQ(sender->runningRequestsCount(), 10u);
    EXPECT_EQ(store_->requestedBundlePaths().size(), 10u);
    EXPECT_LE(service_.requestCount(), 10u);
    service_.release();
    // The chains go on to the two files left.
    ASSERT_TRUE(waitFor([&] { return fileCount() == 0; }));
    ASSERT_TRUE(idle(sender));
    EXPECT_EQ(service_.requestCount(), 12u);
    EXPECT_LE(service_.maxInFlight(), 10);
    EXPECT_GT(service_.maxInFlight(), 1);
}

TEST_F(TelemetrySenderTest, NothingToSendAndFilesThatCannotBeSent) {
    RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelInfo);
    auto sender = RVZSender::create(store_, trackURL());
    sender->sendSavedData();
    EXPECT_TRUE(logged("INFO: Create new sender thread. Current count is 1"));
    EXPECT_TRUE(logged("INFO: Close sender thread due empty package. Current count is 0"));
    EXPECT_EQ(sender->runningRequestsCount(), 0u);

    // Zero-length files (crash-time writes with nothing pending) are deleted unsent; an unreadable
    // entry is not sent and stays out of the rotation; the real batch behind them goes out.
    std::vector<std::string> empties;
    for (int i = 0; i < 3; ++i) empties.push_back(addFile(""));
    const fs::path unreadable = fs::path(*store_->folderPathForType(0)) / (std::string(kRVZFileBaseString) + "dir");
    fs::create_directories(unreadable);
    const std::string real = addFile(batch(2));
    for (int i = 0; i < 3; ++i) sender->sendSavedDataAsync();
    ASSERT_TRUE(waitFor([&] {
        bool emptiesGone = true;
        for (const auto& e : empties) emptiesGone = emptiesGone && !fs::exists(e);
        return emptiesGone && !fs::exists(real) && sender->runningRequestsCount() == 0;
    }));
    EXPECT_TRUE(fs::exists(unreadable));
    EXPECT_EQ(service_.requestCount(), 1u);
    EXPECT_EQ(testhttp::gunzip(service_.requests()[0].body), batch(2));
    EXPECT_TRUE(store_->requestedBundlePaths().empty());
}

// A link named like a batch, pointing outside the data folder, is never followed: nothing is
// posted, and the link and what it points at stay as they were.
TEST_F(TelemetrySenderTest, ALinkNamedLikeABatchIsNeitherSentNorDeleted) {
    const fs::path outside = testsupport::tempDir() / "passwd";
    const std::string secret = batch(1);  // would even pass for a batch
    testsupport::writeFile(outside, secret);
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const fs::path link =
        fs::path(*store_->folderPathForType(0)) / (std::string(kRVZFileBaseString) + "link");
    fs::create_symlink(outside, link);
    const std::string real = addFile(batch(2));
    ASSERT_NO_FATAL_FAILURE(sendUntilGone(real));
    ASSERT_EQ(service_.requestCount(), 1u);
    EXPECT_EQ(testhttp::gunzip(service_.requests()[0].body), batch(2));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(testsupport::readFile(outside), secret);
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(loggedCount(link.string() + " is not a regular file"), 1u);
}

// A link in place of any folder on the way to the batches (Application Support, the library's
// folder, Telemetry) is never gone through: a batch and a metadata file where it points are neither
// read, uploaded nor deleted, no batch or metadata is written there, and the folder is absent for
// the run.
TEST_F(TelemetrySenderTest, ALinkInPlaceOfAFolderOnTheWayToTheBatchesIsNeverGoneThrough) {
    const fs::path support = platform::applicationSupportDir();
    const fs::path telemetry = *store_->folderPathForType(RVZPersistenceFileKindTelemetry);
    const fs::path metadata = *store_->fileURLForType(RVZPersistenceFileKindMetaData);
    for (const fs::path& place : {support, support / kRVZTelemetryDirectoryName, telemetry}) {
        SCOPED_TRACE(place.string());
        const fs::path outside = testsupport::tempDir();
        testsupport::writeFile(
            outside / telemetry.lexically_relative(place) / (kRVZFileBaseString + std::string("x")),
            batch(1));
        if (place != telemetry) {
            RVZJson archive = {{"$class", "NSDictionary"}};
            testsupport::writeFile(outside / metadata.lexically_relative(place), archive.dump());
        }
        fs::remove_all(support);
        fs::create_directories(place.parent_path());
        fs::create_symlink(outside, place);
        const std::string before = testsupport::folderState(outside);

        store_ = RVZPersistence::create();
        EXPECT_FALSE(store_->persistedFilesForType(RVZPersistenceFileKindTelemetry));
        store_->persistBundle(batch(2));
        store_->persistMetaData({{kRVZUserMetaData, std::make_shared<RVZUser>()}});
        store_->drain();
        EXPECT_EQ(store_->metaData().empty(),
                  place != telemetry);  // MetaData beside a linked Telemetry is ours
        auto sender = RVZSender::create(store_, trackURL());
        sender->sendSavedData();
        ASSERT_TRUE(idle(sender));
        EXPECT_EQ(service_.requestCount(), 0u);
        EXPECT_EQ(testsupport::folderState(outside), before);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(place)));
        EXPECT_EQ(loggedCount(place.string() + " is a symbolic link, not a folder"), 1u);
        fs::remove(place);
    }
}

// What is no batch (random bytes, a line cut short by a kill during the write, JSON that is no
// object) is never sent: each is kept aside under a hidden name with its bytes, and the batches
// beside it go out. Of those kept aside, only the newest four stay.
TEST_F(TelemetrySenderTest, WhatIsNoBatchIsKeptAsideUnsent) {
    std::string random(3000, '\0');
    unsigned seed = 7;
    for (auto& c : random) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    const std::string two = batch(2);
    const std::string damaged[] = {
        random,
        two.substr(0, two.size() - 20),  // the second line cut short
        batch(1) + "[1,2]\n",
        "{\"name\":\"no end\"}",
        batch(1) + "\n",  // an empty line
        std::string("\x00\x00\x00\x00", 4),
    };
    const std::string good = addFile(batch(3));
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        paths.push_back(addFile(damaged[i]));
        const struct timespec when[2] = {{static_cast<time_t>(1000 + i), 0},
                                         {static_cast<time_t>(1000 + i), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, paths.back().c_str(), when, 0), 0);
    }
    ASSERT_NO_FATAL_FAILURE(sendUntilGone(good));
    ASSERT_EQ(service_.requestCount(), 1u);
    EXPECT_EQ(testhttp::gunzip(service_.requests()[0].body), batch(3));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(fs::exists(paths[i]));
        const fs::path aside =
            fs::path(paths[i]).parent_path() / ("." + fs::path(paths[i]).filename().string() + ".damaged");
        // The oldest two are gone, the newest four kept as they were.
        if (i < 2)
            EXPECT_FALSE(fs::exists(aside));
        else
            EXPECT_EQ(testsupport::readFile(aside), damaged[i]);
    }
    EXPECT_EQ(fileCount(), 0u);
}

TEST_F(TelemetrySenderTest, WrittenBatchAndBlockedChannelEachStartAnUpload) {
    auto sender = RVZSender::create(store_, trackURL());
    for (const char* name : {kRVZSdkPersistenceSuccessNotification, kRVZChannelBlockedNotification}) {
        SCOPED_TRACE(name);
        const std::string path = addFile(batch(1));
        const std::size_t before = service_.requestCount();
        platform::NotificationCenter::defaultCenter().post(name);
        ASSERT_TRUE(waitFor([&] { return !fs::exists(path); }));
        EXPECT_EQ(service_.requestCount(), before + 1);
    }
    // A batch written by the store announces itself.
    store_->persistBundle(batch(4));
    ASSERT_TRUE(waitFor([&] { return service_.requestCount() == 3 && fileCount() == 0; }));
    EXPECT_EQ(testhttp::gunzip(service_.requests()[2].body), batch(4));
}

TEST_F(TelemetrySenderTest, AppExtensionUsesOperationsWithTheSameBytes) {
    sdk::rvz_setExecutablePathForTesting(fs::path("/Applications/Dudir.app/PlugIns/Widget.appex/Widget"));
    sdk::rvz_resetForTesting();
    ASSERT_FALSE(RVZSender::isURLSessionSupported());
    const std::string bytes = batch(2);
    for (int i = 0; i < 3; ++i) addFile(bytes);
    service_.script("/v2/track", Reply::withStatus(503, "busy"));
    auto sender = RVZSender::create(store_, trackURL());
    sender->sendSavedDataAsync();
    // The first is refused and kept; the chain never started. A second trigger sends all three.
    ASSERT_TRUE(waitFor([&] {
        return logged("Sending telemetry data failed") && sender->runningRequestsCount() == 0 &&
               store_->requestedBundlePaths().empty();
    }));
    EXPECT_EQ(service_.requestCount(), 1u);
    EXPECT_EQ(fileCount(), 3u);
    sender->sendSavedDataAsync();
    ASSERT_TRUE(waitFor([&] { return fileCount() == 0; }));
    ASSERT_TRUE(idle(sender));
    EXPECT_EQ(service_.requestCount(), 4u);
    for (const auto& r : service_.requests()) {
        EXPECT_EQ(r.header("Content-Type"), "application/x-json-stream");
        EXPECT_EQ(testhttp::gunzip(r.body), bytes);
    }
    sdk::rvz_setExecutablePathForTesting(std::nullopt);
}

// ---- the metrics manager ----

class MetricsManagerTest : public TelemetrySenderTest {
  protected:
    void SetUp() override {
        TelemetrySenderTest::SetUp();
        // Tests that start the library start a crash manager, whose set-up is once per process.
        RVZCrashManager::resetProcessStateForTesting();
        defaults_ = std::make_unique<platform::UserDefaults>(testsupport::tempDir() / "defaults.plist");
    }
    void TearDown() override {
        rvz_setPendingTelemetryBufferHook(nullptr);
        rvz_setTelemetryFilePathProvider(nullptr);
        RVZCrashManager::resetProcessStateForTesting();
        TelemetrySenderTest::TearDown();
    }
    std::shared_ptr<RVZMetricsManager> manager() {
        auto m = RVZMetricsManager::create(std::string("3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093"),
                                           RVZDistributionEnvironmentOther, nullptr, nullptr, store_, defaults_.get());
        m->setServerURL(trackURL());
        m->setNow([this] { return now_; });
        return m;
    }
    // The lines pending in the channel, parsed.
    std::vector<RVZJson> pending(const std::shared_ptr<RVZMetricsManager>& m) {
        m->drainEvents();
        m->channel()->drain();
        std::vector<RVZJson> out;
        std::string text = RVZPendingTelemetryBuffer::snapshot();
        for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(RVZJson::parse(text.substr(start, nl - start)));
        return out;
    }
    std::unique_ptr<platform::UserDefaults> defaults_;
    double now_ = 1.8e9;
};

TEST_F(MetricsManagerTest, FirstSessionOfTheInstallationAndTheNext) {
    auto first = manager();
    first->startManager();
    auto lines = pending(first);
    ASSERT_EQ(lines.size(), 1u);
    const RVZJson tags = lines[0]["tags"];
    EXPECT_EQ(lines[0]["name"], "Dizovarez.Telemetry.SessionState");
    EXPECT_EQ(tags["rv.session.isFirst"], "true");
    EXPECT_EQ(tags["rv.session.isNew"], "true");
    EXPECT_EQ(tags["rv.session.id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(defaults_->boolForKey(kRVZApplicationWasLaunched));
    EXPECT_EQ(lines[0]["iKey"], "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093");
    first.reset();

    auto relaunch = manager();  // same defaults: a later launch
    relaunch->startManager();
    lines = pending(relaunch);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tags"]["rv.session.isFirst"], "false");
    EXPECT_NE(lines[0]["tags"]["rv.session.id"], tags["rv.session.id"]);
}

TEST_F(MetricsManagerTest, SessionExpiresAfterMoreThanTwentySecondsInTheBackground) {
    struct Case {
        const char* name;
        double storedOffset;  // background time relative to now at foreground; NaN: from the notification
        double away;
        bool newSession;
    };
    const double kFromNotification = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"exactly 20 s", kFromNotification, 20.0, false},
        {"20.5 s", kFromNotification, 20.5, true},
        {"a moment", kFromNotification, 1.0, false},
        {"background time in the future", 100.0, 0, false},
        {"negative stored time", -1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = manager();
        m->startManager();
        const std::string id = *m->telemetryContext()->sessionId();
        if (std::isnan(c.storedOffset)) {
            platform::NotificationCenter::defaultCenter().post(platform::kDidEnterBackgroundNotification);
            MainLoop::main().runOnce(0);
            EXPECT_EQ(defaults_->doubleForKey(kRVZApplicationDidEnterBackgroundTime), now_);
            now_ += c.away;
        } else if (c.storedOffset < 0) {
            defaults_->setDouble(kRVZApplicationDidEnterBackgroundTime, -5.0);
        } else {
            defaults_->setDouble(kRVZApplicationDidEnterBackgroundTime, now_ + c.storedOffset);
        }
        platform::NotificationCenter::defaultCenter().post(platform::kWillEnterForegroundNotification);
        MainLoop::main().runOnce(0);
        const std::string after = *m->telemetryContext()->sessionId();
        EXPECT_EQ(after != id, c.newSession);
        if (c.storedOffset < 0) {
            EXPECT_EQ(defaults_->doubleForKey(kRVZApplicationDidEnterBackgroundTime), 0.0);
        }
        if (c.newSession) {
            auto lines = pending(m);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back()["tags"]["rv.session.id"], after);
            EXPECT_EQ(lines.back()["tags"]["rv.session.isNew"], "true");
            EXPECT_EQ(lines.back()["tags"]["rv.session.isFirst"], "false");
        }
        m->channel()->flush(true);
    }
}

TEST_F(MetricsManagerTest, DisabledManagerTracksNothingAndStopsObserving) {
    auto m = manager();
    m->startManager();
    EXPECT_TRUE(m->observersRegistered());
    auto& center = platform::NotificationCenter::defaultCenter();
    const std::size_t observing = center.observerCount(platform::kWillEnterForegroundNotification);
    m->setDisabled(true);
    m->setDisabled(true);
    EXPECT_EQ(center.observerCount(platform::kWillEnterForegroundNotification), observing - 1);
    EXPECT_FALSE(m->observersRegistered());

    RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelInfo);
    const std::size_t before = pending(m).size();
    m->trackEventWithName(std::string("tuned"));
    m->trackDataItem(std::make_shared<RVZEventData>());
    m->trackSessionWithState(0);
    EXPECT_EQ(pending(m).size(), before);
    EXPECT_EQ(loggedCount("INFO: RVZMetricsManager is disabled, therefore this tracking call was ignored."), 3u);

    // Enabling again observes again but starts no session.
    const std::string id = *m->telemetryContext()->sessionId();
    m->setDisabled(false);
    EXPECT_TRUE(m->observersRegistered());
    EXPECT_EQ(*m->telemetryContext()->sessionId(), id);
    EXPECT_EQ(pending(m).size(), before);
}

TEST_F(MetricsManagerTest, EventsReachTheChannel) {
    auto m = manager();
    RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelVerbose);
    capture_->clear();
    m->trackEventWithName(std::nullopt);
    EXPECT_TRUE(capture_->lines().empty());
    m->trackEventWithName(std::string("tuned"), RVZJson{{"instrument", "Violine"}}, RVZJson{{"cents", -2}});
    m->trackEventWithName(std::string("opened"));
    auto lines = pending(m);
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> names;
    for (const auto& l : lines) {
        EXPECT_EQ(l["name"], "Dizovarez.Telemetry.Event");
        EXPECT_EQ(l["data"]["baseType"], "EventData");
        names.insert(l["data"]["baseData"]["name"].get<std::string>());
        if (l["data"]["baseData"]["name"] == "tuned") {
            EXPECT_EQ(l["data"]["baseData"]["properties"]["instrument"], "Violine");
            EXPECT_EQ(l["data"]["baseData"]["measurements"]["cents"], -2);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"tuned", "opened"}));
}

TEST_F(MetricsManagerTest, PendingLinesAreStoredOnBackgroundAndOnOrderlyEnd) {
    service_.setDefaultReply(Reply::withStatus(503, "busy"));  // keep what arrives on disk
    auto m = manager();
    m->startManager();
    platform::NotificationCenter::defaultCenter().post(platform::kDidEnterBackgroundNotification);
    ASSERT_TRUE(waitFor([&] { return fileCount() == 1; }));
    EXPECT_EQ(RVZPendingTelemetryBuffer::length(), 0u);

    now_ += 60;
    platform::NotificationCenter::defaultCenter().post(platform::kWillEnterForegroundNotification);
    MainLoop::main().runOnce(0);
    m->channel()->drain();
    EXPECT_GT(RVZPendingTelemetryBuffer::length(), 0u);
    // The end is delivered on the posting thread: the file is on disk when post() returns.
    platform::NotificationCenter::defaultCenter().post(platform::kWillTerminateNotification);
    EXPECT_EQ(fileCount(), 2u);
    EXPECT_EQ(RVZPendingTelemetryBuffer::length(), 0u);
}

TEST_F(MetricsManagerTest, TelemetryServiceAddress) {
    struct Case {
        const char* env;
        const char* info;
        const char* expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4000", "https://info.example/", "http://127.0.0.1:4000/v2/track"},
        {nullptr, "https://info.example", "https://info.example/v2/track"},
        {nullptr, nullptr, "https://gate.redodoviz.net/v2/track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.env)
            setenv(kRVZTelemetryServerURLEnvironment, c.env, 1);
        else
            unsetenv(kRVZTelemetryServerURLEnvironment);
        setInfo(kRVZTelemetryServerURLInfoKey, c.info ? platform::Value(c.info) : platform::Value());
        EXPECT_EQ(RVZMetricsManager::create(std::string("k"), 0)->serverURL(), c.expected);
    }
    setenv(kRVZTelemetryServerURLEnvironment, "http://127.0.0.1:9/", 1);
}

TEST_F(MetricsManagerTest, LibraryStartSendsLeftoversAndTheNewSession) {
    // Two batches from an earlier run wait on disk.
    const std::string left1 = addFile(batch(1)), left2 = addFile(batch(2));
    setenv(kRVZTelemetryServerURLEnvironment, service_.baseURL().c_str(), 1);
    ROVOvudarIverido::setMetricsManagerMaker(&RVZMetricsManager::make);
    auto library = ROVOvudarIverido::create();
    library->configureWithIdentifier(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"));
    auto metrics = std::dynamic_pointer_cast<RVZMetricsManager>(library->metricsManager());
    ASSERT_TRUE(metrics);
    metrics->channel()->setBatchInterval(0.3);
    library->startManager();
    ASSERT_TRUE(waitFor([&] { return !fs::exists(left1) && !fs::exists(left2); }));
    // The session start follows once the batch interval has passed (before or after the second
    // leftover, as the first transfer takes its time).
    ASSERT_TRUE(waitFor([&] { return service_.requestCount() >= 3; }));
    std::optional<std::string> session;
    for (const auto& request : service_.requests()) {
        auto body = testhttp::gunzip(request.body);
        if (body && body->find("\"iKey\":\"k\"") == std::string::npos) session = body;
    }
    ASSERT_TRUE(session) << "no batch besides the leftovers";
    auto lines = RVZJson::parse(*session);
    EXPECT_EQ(lines["name"], "Dizovarez.Telemetry.SessionState");
    EXPECT_EQ(lines["iKey"], "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093");
    EXPECT_EQ(lines["tags"]["rv.session.isFirst"], "true");
    EXPECT_EQ(lines["tags"]["rv.application.ver"], "2.1 (57)");
    EXPECT_EQ(lines["tags"]["rv.user.id"], lines["tags"]["rv.device.id"]);
    ROVOvudarIverido::setMetricsManagerMaker(nullptr);
    setenv(kRVZTelemetryServerURLEnvironment, "http://127.0.0.1:9/", 1);
    metrics->setDisabled(true);
}

TEST_F(MetricsManagerTest, CrashTimeCallbackStoresThePendingLinesForTheNextStart) {
    setenv(kRVZTelemetryServerURLEnvironment, service_.baseURL().c_str(), 1);
    ROVOvudarIverido::setMetricsManagerMaker(&RVZMetricsManager::make);
    auto library = ROVOvudarIverido::create();
    library->configureWithIdentifier(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"));
    auto metrics = std::dynamic_pointer_cast<RVZMetricsManager>(library->metricsManager());
    ASSERT_TRUE(metrics);
    metrics->channel()->setBatchInterval(600);  // the session start stays pending
    library->startManager();
    metrics->channel()->drain();
    const std::string pendingText = RVZPendingTelemetryBuffer::snapshot();
    ASSERT_FALSE(pendingText.empty());
    ASSERT_EQ(fileCount(), 0u);

    // What the crash manager's callback does on the crashing thread.
    rvz_crashTimeCallback(nullptr, nullptr, nullptr);
    auto files = store_->persistedFilesForType(0).value_or(std::vector<std::string>{});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(store_->dataAtFilePath(files[0]), pendingText);

    // The next start sends it.
    auto sender = RVZSender::create(store_, trackURL());
    sender->sendSavedDataAsync();
    ASSERT_TRUE(waitFor([&] { return fileCount() == 0; }));
    ASSERT_GE(service_.requestCount(), 1u);
    EXPECT_EQ(testhttp::gunzip(service_.requests().back().body), pendingText);
    metrics->setDisabled(true);
    ROVOvudarIverido::setMetricsManagerMaker(nullptr);
    setenv(kRVZTelemetryServerURLEnvironment, "http://127.0.0.1:9/", 1);
}

// The crash-time callback writes the pending text while the other threads run again: lines they
// append meanwhile must not free the text under the write. The telemetry file is a pipe here, so
// the callback stands still with the text in hand until the pipe is read.
TEST_F(MetricsManagerTest, CrashTimeCallbackHoldsThePendingTextWhileOthersAppend) {
    ROVOvudarIverido::setMetricsManagerMaker(&RVZMetricsManager::make);
    auto library = ROVOvudarIverido::create();
    library->configureWithIdentifier(std::string("3f8a1c7e2b9d40e6a5c1f7d2b8e4a093"));
    auto metrics = std::dynamic_pointer_cast<RVZMetricsManager>(library->metricsManager());
    ASSERT_TRUE(metrics);
    metrics->setDisabled(true);  // nothing of its own joins the buffer meanwhile
    const fs::path pipePath = testsupport::tempDir() / "telemetry.pipe";
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
    rvz_setTelemetryFilePathProvider([pipePath] { return std::optional<std::string>(pipePath.string()); });
    library->startManager();

    RVZPendingTelemetryBuffer::reset();
    for (int i = 0; i < 40; ++i)
        RVZPendingTelemetryBuffer::appendLine("{\"name\":\"Event\",\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                                              std::string(100, 'x') + "\"}");
    const std::string pendingText = RVZPendingTelemetryBuffer::snapshot();
    std::thread crashing([] { rvz_crashTimeCallback(nullptr, nullptr, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits for a reader of the pipe
    for (int i = 0; i < 3; ++i) RVZPendingTelemetryBuffer::appendLine("{\"name\":\"Later\"}");

    std::string written;
    const int fd = ::open(pipePath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    crashing.join();
    EXPECT_EQ(written, pendingText);
    RVZPendingTelemetryBuffer::reset();
    ROVOvudarIverido::setMetricsManagerMaker(nullptr);
}

}  // namespace
}  // namespace sdktest
