#include "platform/dispatch/dispatch_queue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(DispatchQueueTest, SerialRunsInOrderOneAtATime) {
    auto q = DispatchQueue::serial("test.serial");
    std::vector<int> order;
    std::atomic<int> inside{0}, maxInside{0};
    for (int i = 0; i < 200; ++i)
        q->async([&, i] {
            int now = ++inside;
            maxInside = std::max(maxInside.load(), now);
            order.push_back(i);
            --inside;
        });
    q->drain();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(maxInside.load(), 1);
    int value = 0;
    q->sync([&] { value = 5; });
    EXPECT_EQ(value, 5);
}

TEST(DispatchQueueTest, ConcurrentRunsInParallelAndBarriersRunAlone) {
    auto q = DispatchQueue::concurrent("test.concurrent", 4);
    std::atomic<int> inside{0}, maxInside{0};
    std::atomic<bool> barrierAlone{true};
    std::vector<std::string> marks;
    std::mutex m;
    // Each block stays a moment, and then until a second one has come in beside it, however
    // loaded the machine is (a pool that runs one at a time gives up at a deadline, so such a fault
    // fails the test instead of hanging it).
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    auto work = [&] {
        int now = ++inside;
        int prev = maxInside.load();
        while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(5ms);
        while (maxInside.load() < 2 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(1ms);
        --inside;
    };
    for (int i = 0; i < 8; ++i) q->async(work);
    q->asyncBarrier([&] {
        if (inside.load() != 0) barrierAlone = false;
        std::lock_guard<std::mutex> l(m);
        marks.push_back("barrier");
    });
    q->async([&] {
        std::lock_guard<std::mutex> l(m);
        marks.push_back("after");
    });
    q->drain();
    EXPECT_GT(maxInside.load(), 1);
    EXPECT_TRUE(barrierAlone.load());
    EXPECT_EQ(marks, (std::vector<std::string>{"barrier", "after"}));
}

TEST(DispatchQueueTest, SyncRunsOnTheCallerAndKnowsItsQueue) {
    auto q = DispatchQueue::serial("test.current");
    std::thread::id runner;
    std::string label;
    bool current = false;
    q->sync([&] {
        runner = std::this_thread::get_id();
        label = DispatchQueue::currentLabel();
        current = q->isCurrent();
    });
    EXPECT_EQ(runner, std::this_thread::get_id());
    EXPECT_EQ(label, "test.current");
    EXPECT_TRUE(current);
    EXPECT_FALSE(q->isCurrent());
}

TEST(DispatchQueueTest, AfterRunsLaterInDeadlineOrder) {
    // The block asked for later is due first: the order must follow the deadlines, not the calls.
    // That holds only when the two calls come less than 0.49 s apart; on a machine so loaded that
    // they do not, the round proves nothing and is made again.
    auto q = DispatchQueue::serial("test.after");
    std::mutex m;
    std::vector<std::pair<int, std::chrono::steady_clock::duration>> ran;
    auto waitFor = [&](std::size_t n) {
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (ran.size() >= n || std::chrono::steady_clock::now() > giveUp) return;
            }
            std::this_thread::sleep_for(2ms);
        }
    };
    // The timer thread is started by the first delayed block; start it before the rounds.
    q->after(0, [&] {
        std::lock_guard<std::mutex> lock(m);
        ran.emplace_back(0, std::chrono::steady_clock::duration{});
    });
    waitFor(1);
    for (int round = 0; round < 10; ++round) {
        {
            std::lock_guard<std::mutex> lock(m);
            ran.clear();
        }
        const auto start = std::chrono::steady_clock::now();
        auto mark = [&, start](int which) {
            std::lock_guard<std::mutex> lock(m);
            ran.emplace_back(which, std::chrono::steady_clock::now() - start);
        };
        q->after(0.5, [mark] { mark(2); });
        q->after(0.01, [mark] { mark(1); });
        const bool close = std::chrono::steady_clock::now() - start < 490ms;
        waitFor(2);
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(ran.size(), 2u);
        EXPECT_GE(ran[0].second, 10ms);
        EXPECT_GE(ran[1].second, 10ms);
        if (!close) continue;
        EXPECT_EQ(ran[0].first, 1);
        EXPECT_EQ(ran[1].first, 2);
        EXPECT_GE(ran[1].second, 500ms);
        return;
    }
    FAIL() << "ten rounds in a row, the two calls were 0.49 s or more apart";
}

TEST(DispatchQueueTest, QueueThreadsHaveAnAlternateSignalStack) {
    auto q = DispatchQueue::concurrent("test.altstack", 2);
    std::atomic<int> withStack{0};
    for (int i = 0; i < 4; ++i)
        q->async([&] {
            stack_t ss{};
            if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) && ss.ss_size >= 16384)
                ++withStack;
        });
    q->drain();
    EXPECT_EQ(withStack.load(), 4);
}

TEST(DispatchQueueTest, MainQueueRunsOnTheMainLoop) {
    auto& loop = MainLoop::main();
    loop.bindToCurrentThread();
    auto bg = DispatchQueue::serial("test.bg");
    std::atomic<bool> done{false};
    bg->async([&] {
        int answer = 0;
        DispatchQueue::main()->sync([&] { answer = 42; });  // waits for the main loop
        done = answer == 42;
    });
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, secondsToNanos(30)));
}

TEST(DispatchQueueTest, ReleasingAQueueFromItsOwnBlockIsSafe) {
    auto q = DispatchQueue::serial("test.self");
    std::atomic<bool> ran{false};
    auto* raw = new std::shared_ptr<DispatchQueue>(q);
    q.reset();
    (*raw)->async([raw, &ran] {
        delete raw;  // the last reference goes away inside the queue's own block
        ran = true;
    });
    auto start = std::chrono::steady_clock::now();
    while (!ran && std::chrono::steady_clock::now() - start < 30s) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ran.load());
}

TEST(DispatchQueueDeathTest, SyncOntoTheCurrentSerialQueueDiesClearly) {
    EXPECT_DEATH(
        {
            auto q = DispatchQueue::serial("persistence");
            q->sync([&] { q->sync([] {}); });
        },
        "sync onto the queue \"persistence\" from a block running on it would wait forever");
    EXPECT_DEATH(
        {
            auto a = DispatchQueue::serial("outer");
            auto b = DispatchQueue::serial("inner");
            a->sync([&] { b->sync([&] { a->sync([] {}); }); });
        },
        "\"outer\"");
    EXPECT_DEATH(
        {
            MainLoop::main().bindToCurrentThread();
            DispatchQueue::main()->sync([] {});
        },
        "main queue from the main thread");
}

// Queue threads log while tests capture the log: a capture ending while another thread is in the
// middle of writing a line to it must not leave that thread writing into a destroyed capture.
TEST(LogCaptureThreads, CapturesEndWhileOtherThreadsLog) {
    LogCapture quiet;  // between the captures below, lines end here rather than on stderr and syslog
    std::atomic<bool> stop{false};
    std::atomic<int> logging{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i)
        writers.emplace_back([&stop, &logging] {
            logLine("from a queue thread");
            ++logging;
            while (!stop.load()) logLine("from a queue thread");
        });
    // A loaded machine may start the writers late: wait for them, and go on opening captures until
    // one has caught a line (or a generous deadline passes), so the race is really exercised.
    while (logging.load() < 3) std::this_thread::yield();
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < 300 || (seen == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        LogCapture capture;
        std::this_thread::sleep_for(std::chrono::microseconds(i % 4 == 0 ? 50 : 0));
        seen += capture.count("from a queue thread");
    }
    {
        // Lines logged while a capture is open all reach it.
        LogCapture capture;
        logLine("from the test");
        EXPECT_EQ(capture.count("from the test"), 1u);
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_GT(seen, 0u);
}
