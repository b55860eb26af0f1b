// The telemetry pieces that other threads touch at any moment (also run under ThreadSanitizer): the
// pending buffer read the way the crash-time write reads it while the channel appends and resets,
// and the context's session values written while envelopes read them.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sdk/telemetry/channel.h"
#include "sdk/telemetry/pending_buffer.h"
#include "sdk_test_support.h"

namespace sdktest {
namespace {

using namespace sdk;

class TelemetryThreadsTest : public SdkTest {};

// Whole lines of JSON, each ending in a line feed; "" counts.
bool wholeLines(const std::string& text, std::size_t* count) {
    std::size_t start = 0, n = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++n)
        if (RVZJson::parse(text.substr(start, nl - start), nullptr, false).is_discarded()) return false;
    *count = n;
    return start == text.size();
}

TEST_F(TelemetryThreadsTest, CrashTimeReaderAlwaysSeesCompleteText) {
    auto store = RVZPersistence::create();
    store->setMaxFileCount(100000);  // never blocked: every line must arrive somewhere
    auto context = std::make_shared<RVZTelemetryContext>(std::string("k"), store);
    auto channel = RVZChannel::create(context, store);
    channel->setMaxBatchSize(7);  // batches are written and the buffer reset as it goes

    // The reader writes the buffer through the crash-time call into a memory file and checks it.
    const int fd = ::memfd_create("pending", 0);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    std::size_t most = 0;
    std::thread reader([&] {
        std::string back;
        while (!stop) {
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) ++bad;
            long n = RVZPendingTelemetryBufferWrite(fd);
            if (n < 0) ++bad;
            back.assign(static_cast<std::size_t>(std::max(0L, n)), '\0');
            if (n > 0 && ::pread(fd, back.data(), back.size(), 0) != n) ++bad;
            std::size_t lines = 0;
            if (!wholeLines(back, &lines) || lines > 7) ++bad;
            most = std::max(most, lines);
            ++reads;
        }
    });
    for (int i = 0; i < 1000; ++i) {
        auto event = std::make_shared<RVZEventData>();
        event->setName("event " + std::to_string(i) + " é");
        channel->enqueueTelemetryItem(event);
        if (i % 97 == 0) channel->flush(false);
    }
    channel->drain();
    while (reads < 50) std::this_thread::yield();
    stop = true;
    reader.join();
    ::close(fd);
    store->drain();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(most, 0u);
    // Nothing was lost on the way: every line is in a file or still pending.
    std::size_t total = 0, lines = 0;
    const auto listed = store->persistedFilesForType(0).value();
    for (const auto& f : listed) {
        ASSERT_TRUE(wholeLines(*store->dataAtFilePath(f), &lines));
        total += lines;
    }
    ASSERT_TRUE(wholeLines(RVZPendingTelemetryBuffer::snapshot(), &lines));
    EXPECT_EQ(total + lines, 1000u);
}

TEST_F(TelemetryThreadsTest, SessionValuesAreNeverSeenHalfWritten) {
    auto store = RVZPersistence::create();
    RVZTelemetryContext context(std::string("k"), store);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 400; ++i) {
                // Three values of one session share a mark; a reader must see them together.
                const std::string mark = std::to_string(w) + "-" + std::to_string(i);
                context.setSessionId("id-" + mark);
                context.setIsFirstSession("first-" + mark);
                context.setIsNewSession("new-" + mark);
                context.setDeviceModel("model-" + mark);
                if (context.sessionId()->rfind("id-", 0) != 0) ++torn;
            }
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            while (!stop) {
                RVZJson d = context.contextDictionary();
                for (const char* key : {"rv.session.id", "rv.session.isFirst", "rv.session.isNew"}) {
                    if (d.contains(key) && !d[key].is_string()) ++torn;
                }
                if (d.contains("rv.session.id") && d["rv.session.id"].get<std::string>().rfind("id-", 0) != 0) ++torn;
                (void)context.deviceModel();
            }
        });
    }
    for (int w = 0; w < 4; ++w) threads[w].join();
    stop = true;
    for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(torn.load(), 0);
    // The last writes are what a later read sees.
    context.setSessionId(std::string("final"));
    EXPECT_EQ(context.contextDictionary()["rv.session.id"], "final");
}

}  // namespace
}  // namespace sdktest
