/*
 * Checks what dispatchOnce keeps to for a token: one run when several threads race for it, a fresh
 * chance after a block that throws, no interference between two tokens, and death when a block
 * calls it again with its own token.
 */
#include "platform/dispatch/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace platform;

TEST(DispatchOnceTest, RunsOnceAndLateComersWaitForIt) {
    OnceToken token;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            dispatchOnce(token, [&] {
                ++runs;
                // Keeps the first block busy for 20 ms so that other threads arrive while finished
                // is still false; were they let through early, sawUnfinished would rise above 0.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                finished = true;
            });
            // Nobody comes back before the one block has finished.
            if (!finished.load()) ++sawUnfinished;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(sawUnfinished.load(), 0);
    dispatchOnce(token, [&] { ++runs; });
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchOnceTest, ABlockThatThrowsHasNotRunAndOtherTokensAreIndependent) {
    OnceToken token, other;
    int runs = 0;
    EXPECT_THROW(dispatchOnce(token, [] { throw std::runtime_error("not yet"); }), std::runtime_error);
    dispatchOnce(token, [&] {
        ++runs;
        dispatchOnce(other, [&] { runs += 10; });  // a different token inside the block is fine
    });
    // The token is used up by now, so runs stays at 1 + 10 = 11.
    dispatchOnce(token, [&] { ++runs; });
    EXPECT_EQ(runs, 11);
}

TEST(DispatchOnceDeathTest, SameTokenFromInsideItsBlockDiesClearly) {
    EXPECT_DEATH(
        {
            OnceToken token;
            dispatchOnce(token, [&] { dispatchOnce(token, [] {}); });
        },
        "dispatchOnce called from inside its own block would wait forever");
}
