#include "platform/dispatch/dispatch_queue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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
    auto work = [&] {
        int now = ++inside;
        int prev = maxInside.load();
        while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(5ms);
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
    // The deadlines are far apart so that a slow machine (sanitizers, parallel tests) cannot
    // reorder them between the two calls; the order must follow the deadlines, not the calls.
    auto q = DispatchQueue::serial("test.after");
    std::mutex m;
    std::vector<std::pair<int, std::chrono::steady_clock::duration>> ran;
    auto start = std::chrono::steady_clock::now();
    auto mark = [&](int which) {
        std::lock_guard<std::mutex> lock(m);
        ran.emplace_back(which, std::chrono::steady_clock::now() - start);
    };
    q->after(0.5, [&] { mark(2); });
    q->after(0.01, [&] { mark(1); });
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (ran.size() == 2 || std::chrono::steady_clock::now() - start > 10s) break;
        }
        std::this_thread::sleep_for(2ms);
    }
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].first, 1);
    EXPECT_EQ(ran[1].first, 2);
    EXPECT_GE(ran[0].second, 10ms);
    EXPECT_GE(ran[1].second, 500ms);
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
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, secondsToNanos(5)));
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
    while (!ran && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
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
