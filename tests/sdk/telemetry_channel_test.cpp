// The telemetry channel: batches by size and by time, the blocked mode and its notification, the
// content of each line, and the pending buffer's crash-time write.
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "platform/runloop/notification_center.h"
#include "sdk/telemetry/channel.h"
#include "sdk/telemetry/pending_buffer.h"
#include "sdk_test_support.h"

namespace sdktest {
namespace {

using namespace sdk;
using platform::MainLoop;

// Drives an RVZChannel from enqueued item to stored batch, and judges it by what can be read back:
// its item count, timer and blocked flag, the files in the store, and the text in
// RVZPendingTelemetryBuffer. An item becomes a line in that buffer, and the lines move to a file
// when the batch is full, when the timer fires or on a flush. The buffer is reached through static
// calls, so the tests share it with the channel without holding a reference. Channel and store
// finish work later than the call that starts it, so tests drain them before looking, and run the
// main loop where a timer or notification is awaited.
class TelemetryChannelTest : public SdkTest {
  protected:
    void SetUp() override {
        SdkTest::SetUp();
        store_ = RVZPersistence::create();
        context_ = std::make_shared<RVZTelemetryContext>(std::string("3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093"), store_);
        channel_ = RVZChannel::create(context_, store_);
        // Small enough to fill a batch with five items and to wait out a timer quickly; an
        // untouched channel uses 50 items and 15 seconds.
        channel_->setMaxBatchSize(5);
        channel_->setBatchInterval(0.2);
        // The callback captures this, so the token has to be kept and the observer removed before
        // the fixture is destroyed.
        blockedToken_ = platform::NotificationCenter::defaultCenter().addObserver(
            kRVZChannelBlockedNotification, [this](const platform::Notification&) {
                EXPECT_TRUE(MainLoop::main().isMainThread());
                // A plain int is enough because the callback is expected on the main thread, where
                // the tests also read it.
                ++blockedPosts_;
            });
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(blockedToken_);
        channel_.reset();
        SdkTest::TearDown();
    }
    static std::shared_ptr<RVZTelemetryData> item() { return std::make_shared<RVZSessionStateData>(); }
    // An absent list counts as an empty one, so callers can compare sizes without first checking
    // whether the store could list its folder.
    std::vector<std::string> files() {
        return store_->persistedFilesForType(RVZPersistenceFileKindTelemetry).value_or(std::vector<std::string>{});
    }
    // Waits (running the main loop) until n batch files are on disk.
    bool waitForFiles(std::size_t n) {
        // The condition is "at least n", so a surplus file does not fail here; tests that need an
        // exact number check it afterwards. The 30 seconds are a limit for failure, not a normal
        // wait.
        return MainLoop::main().runUntil([&] { return files().size() >= n; }, platform::secondsToNanos(30));
    }
    // The order matters: draining the channel lets it hand a finished batch to the store, and
    // draining the store then covers that write. The other way round, the store could be drained
    // before the batch reaches it.
    void settle() {
        channel_->drain();
        store_->drain();
    }
    // Returns the lines without their line feeds. For "{}\n{}\n" start moves 0, 3, 6 and ends at
    // the text's size, 6; an unfinished last line would leave start short of it and fail the
    // check. Empty text gives no lines and passes.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        EXPECT_EQ(start, text.size()) << "text does not end in a line feed";
        return out;
    }
    // The path must name a file the store can read, since the result is dereferenced without a
    // check.
    std::size_t lineCount(const std::string& path) { return lines(*store_->dataAtFilePath(path)).size(); }

    std::shared_ptr<RVZPersistence> store_;
    std::shared_ptr<RVZTelemetryContext> context_;
    std::shared_ptr<RVZChannel> channel_;
    platform::NotificationCenter::Token blockedToken_ = 0;
    int blockedPosts_ = 0;
};

TEST_F(TelemetryChannelTest, DefaultsWithoutADebugger) {
    // A new channel is needed because SetUp has already changed both defaults on channel_.
    auto fresh = RVZChannel::create(context_, store_);
    EXPECT_EQ(fresh->maxBatchSize(), 50u);
    EXPECT_EQ(fresh->batchInterval(), 15.0);
    // Zero is refused and leaves the previous size in place.
    fresh->setMaxBatchSize(0);
    EXPECT_EQ(fresh->maxBatchSize(), 50u);
    // Fifty items at the real size: one file of fifty lines, written at the fiftieth.
    for (int i = 0; i < 49; ++i) fresh->enqueueTelemetryItem(item());
    // Without this the check for no files could pass merely because the 49 items had not been
    // handled yet.
    fresh->drain();
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(fresh->timerRunning());
    fresh->enqueueTelemetryItem(item());
    fresh->drain();
    store_->drain();
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(lineCount(files()[0]), 50u);
    EXPECT_FALSE(fresh->timerRunning());
}

TEST_F(TelemetryChannelTest, FullBatchIsWrittenAtOnceAndItsTimerCancelled) {
    for (int i = 0; i < 5; ++i) channel_->enqueueTelemetryItem(item());
    settle();
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(lineCount(files()[0]), 5u);
    EXPECT_EQ(channel_->dataItemCount(), 0u);
    EXPECT_FALSE(channel_->timerRunning());
    // The crash-time write copies this buffer, so lines that already went into a batch file must
    // be gone from it or they would be stored twice.
    EXPECT_EQ(RVZPendingTelemetryBuffer::length(), 0u);
    // Long past the interval there is still just the one file.
    MainLoop::main().runFor(platform::secondsToNanos(0.6));
    settle();
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(TelemetryChannelTest, TimerWritesWhatIsPending) {
    channel_->enqueueTelemetryItem(item());
    channel_->drain();
    EXPECT_TRUE(channel_->timerRunning());
    ASSERT_TRUE(waitForFiles(1));
    EXPECT_EQ(lineCount(files()[0]), 1u);
    EXPECT_FALSE(channel_->timerRunning());

    // The item after a full batch starts the next batch and its own timer.
    for (int i = 0; i < 6; ++i) channel_->enqueueTelemetryItem(item());
    settle();
    EXPECT_EQ(files().size(), 2u);
    EXPECT_EQ(channel_->dataItemCount(), 1u);
    EXPECT_TRUE(channel_->timerRunning());
    ASSERT_TRUE(waitForFiles(3));
    // A multiset compares the sizes without relying on the order in which the store lists its
    // files: 1 from the first timer, 5 from the full batch, 1 from the second timer.
    std::multiset<std::size_t> counts;
    for (const auto& f : files()) counts.insert(lineCount(f));
    EXPECT_EQ(counts, (std::multiset<std::size_t>{1, 1, 5}));
}

TEST_F(TelemetryChannelTest, BlockedWhileFiftyFilesWaitAndUnblockedByTheTimer) {
    // Written straight to disk, past the channel, so that it finds the store full at its first
    // item.
    for (int i = 0; i < 50; ++i) testsupport::writeFile(*store_->fileURLForType(0), "{}\n");
    // The saturation message counted below is logged at info level.
    RVZSdkLogger::setCurrentLogLevel(RVZSdkLogLevelInfo);
    // Four is one short of a batch, so a count of zero afterwards means the items were refused,
    // not written out as a full batch.
    for (int i = 0; i < 4; ++i) channel_->enqueueTelemetryItem(item());
    channel_->drain();
    EXPECT_TRUE(channel_->channelBlocked());
    EXPECT_EQ(channel_->dataItemCount(), 0u);
    EXPECT_TRUE(channel_->timerRunning());
    EXPECT_EQ(loggedCount("INFO: The channel is saturated."), 4u);
    // Lets the main loop deliver the notification, yet stays well under the 0.2 second interval
    // after which the timer would unblock the channel.
    MainLoop::main().runFor(platform::secondsToNanos(0.05));
    EXPECT_EQ(blockedPosts_, 1);  // one notification per block

    // The timer fires with nothing pending: unblocked. Still full, the next item blocks again.
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return !channel_->channelBlocked(); }, platform::secondsToNanos(30)));
    channel_->enqueueTelemetryItem(item());
    channel_->drain();
    EXPECT_TRUE(channel_->channelBlocked());
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return blockedPosts_ == 2; }, platform::secondsToNanos(30)));

    // Once there is room again, items are taken after the next unblock.
    for (const auto& f : files()) fs::remove(f);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return !channel_->channelBlocked(); }, platform::secondsToNanos(30)));
    channel_->enqueueTelemetryItem(item());
    channel_->drain();
    EXPECT_EQ(channel_->dataItemCount(), 1u);
    EXPECT_EQ(files().size(), 0u);
}

TEST_F(TelemetryChannelTest, EachLineIsOneEnvelope) {
    context_->setSessionId(std::string("S-1"));
    auto event = std::make_shared<RVZEventData>();
    event->setName("Stimmgerät gestimmt ♯");
    event->setProperties(RVZJson{{"note", "A♭"}});
    channel_->enqueueTelemetryItem(item());
    channel_->enqueueTelemetryItem(event);
    // The files are checked next without settle(), so with true the flush must not return before
    // the batch is on disk.
    channel_->flush(true);
    ASSERT_EQ(files().size(), 1u);
    const std::string text = *store_->dataAtFilePath(files()[0]);
    auto ls = lines(text);
    ASSERT_EQ(ls.size(), 2u);
    // regex_match needs the whole string to fit: UTC with exactly three decimals, as in
    // 2026-01-02T03:04:05.006Z.
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const auto& l : ls) {
        SCOPED_TRACE(l);
        EXPECT_EQ(l.back(), '}');
        RVZJson j = RVZJson::parse(l);
        for (const char* key : {"ver", "name", "time", "sampleRate", "iKey", "tags", "data"})
            EXPECT_TRUE(j.contains(key)) << key;
        // Fields that were not set are left out altogether; a key holding null would fail here as
        // well.
        for (const char* key : {"seq", "flags", "deviceId", "os", "osVer", "appId", "appVer", "userId"})
            EXPECT_FALSE(j.contains(key)) << key;
        EXPECT_EQ(j["ver"], 1);
        EXPECT_EQ(j["iKey"], "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093");
        EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), time));
        EXPECT_EQ(j["tags"]["rv.session.id"], "S-1");
        EXPECT_EQ(j["data"]["baseData"]["ver"], 2);
        EXPECT_EQ(j.dump(), l);  // compact, keys as written
    }
    // Lines keep the order of enqueueing, so the session state comes first and the event second.
    RVZJson session = RVZJson::parse(ls[0]), ev = RVZJson::parse(ls[1]);
    EXPECT_EQ(session["name"], "Dizovarez.Telemetry.SessionState");
    EXPECT_EQ(session["data"].dump(), R"({"baseType":"SessionStateData","baseData":{"ver":2,"state":0}})");
    EXPECT_EQ(ev["name"], "Dizovarez.Telemetry.Event");
    EXPECT_EQ(ev["data"]["baseType"], "EventData");
    EXPECT_EQ(ev["data"]["baseData"]["name"], "Stimmgerät gestimmt ♯");
    EXPECT_EQ(ev["data"]["baseData"]["properties"]["note"], "A♭");
}

TEST_F(TelemetryChannelTest, UnwritableEnvelopeBecomesAnEmptyObjectLineAndNullIsRefused) {
    // A session id that is not UTF-8 makes the tags unwritable: the line is "{}", counted like any other.
    context_->setSessionId(std::string("bad\xFF"));
    channel_->enqueueTelemetryItem(item());
    // A null item adds no line, not even an empty object, so the count below stays at one.
    channel_->enqueueTelemetryItem(nullptr);
    channel_->drain();
    EXPECT_EQ(channel_->dataItemCount(), 1u);
    EXPECT_EQ(RVZPendingTelemetryBuffer::snapshot(), "{}\n");
    EXPECT_TRUE(logged("ERROR: JSONSerialization error: "));
    EXPECT_TRUE(logged("WARNING: TelemetryItem was nil."));
}

TEST_F(TelemetryChannelTest, NothingPendingWritesNoFile) {
    channel_->flush(true);
    channel_->persistDataItemQueue();  // called directly: the buffer is empty
    settle();
    EXPECT_TRUE(files().empty());
}

TEST_F(TelemetryChannelTest, CrashTimeWriteCopiesThePendingLines) {
    const fs::path out = testsupport::tempDir() / "crash-time";
    // Truncates on opening, so the file holds the result of the latest write alone, and hands back
    // what the write reported.
    auto writeOut = [&] {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        long n = RVZPendingTelemetryBufferWrite(fd);
        ::close(fd);
        return n;
    };
    // An empty buffer is a success of zero bytes, distinct from the -1 that reports a failure.
    EXPECT_EQ(writeOut(), 0);
    EXPECT_EQ(testsupport::readFile(out), "");
    // Three items stay below the batch size of five, so they remain in the buffer for the write to
    // copy.
    for (int i = 0; i < 3; ++i) channel_->enqueueTelemetryItem(item());
    channel_->drain();
    const std::string pending = RVZPendingTelemetryBuffer::snapshot();
    EXPECT_EQ(lines(pending).size(), 3u);
    // The result counts bytes, line feeds included, not lines.
    EXPECT_EQ(writeOut(), static_cast<long>(pending.size()));
    EXPECT_EQ(testsupport::readFile(out), pending);
    // A descriptor that can't be written reports the failure.
    EXPECT_EQ(RVZPendingTelemetryBufferWrite(-1), -1);
}

}  // namespace
}  // namespace sdktest
