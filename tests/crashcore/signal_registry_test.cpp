// The signal handler registry in this process (each test a signal of its own, nobody else here uses), and in
// child processes where the signal ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crashcore/crash_report.h"
#include "crashcore/signal_handler.h"

namespace {

std::vector<std::string> gCalls;
siginfo_t* gSeenInfo = nullptr;
ucontext_t* gSeenContext = nullptr;
siginfo_t* gPreviousInfo = nullptr;
ucontext_t* gPreviousContext = nullptr;

// Records its name (the context) and passes the signal on.
bool passOn(int signo, siginfo_t* info, ucontext_t* uap, void* context,
            rccrash_signal_handler_callback_t* next) {
    gCalls.push_back(static_cast<const char*>(context));
    gSeenInfo = info;
    gSeenContext = uap;
    return next ? rccrash_signal_handler_callback_next(next, signo, info, uap) : false;
}

void previousSiginfoHandler(int, siginfo_t* info, void* uap) {
    gCalls.push_back("previous");
    gPreviousInfo = info;
    gPreviousContext = static_cast<ucontext_t*>(uap);
}

TEST(SignalRegistryTest, ChainRunsNewestFirstAndEndsInTheEarlierHandlerWithTheSameSiginfo) {
    RCCrashSignalHandler::resetHandlers();  // the chain is one for every signal: start it empty
    struct sigaction previous {};
    previous.sa_sigaction = previousSiginfoHandler;
    previous.sa_flags = SA_SIGINFO;
    sigemptyset(&previous.sa_mask);
    ASSERT_EQ(sigaction(SIGURG, &previous, nullptr), 0);

    stack_t before{};
    sigaltstack(nullptr, &before);
    auto& registry = RCCrashSignalHandler::sharedHandler();
    platform::Error error;
    ASSERT_TRUE(registry.registerHandlerForSignal(SIGURG, passOn, const_cast<char*>("first"), &error));
    struct sigaction installed {};
    sigaction(SIGURG, nullptr, &installed);
    ASSERT_TRUE(registry.registerHandlerForSignal(SIGURG, passOn, const_cast<char*>("second"), &error));
    // Installed once: the second registration leaves the action alone and keeps the first saved one.
    struct sigaction now {};
    sigaction(SIGURG, nullptr, &now);
    EXPECT_EQ(now.sa_sigaction, installed.sa_sigaction);
    EXPECT_NE(now.sa_sigaction, previousSiginfoHandler);
    EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK);
    stack_t stack{};
    ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_FALSE(stack.ss_flags & SS_DISABLE) << "the registering thread has an alternate stack";
    if (before.ss_flags & SS_DISABLE) {
        EXPECT_GE(stack.ss_size, RCCrashSignalHandler::kAltStackSize);
    } else {
        EXPECT_EQ(stack.ss_sp, before.ss_sp) << "a thread's own alternate stack is kept";
    }

    gCalls.clear();
    raise(SIGURG);  // handled by the earlier handler: the process goes on
    EXPECT_EQ(gCalls, (std::vector<std::string>{"second", "first", "previous"}));
    EXPECT_EQ(gPreviousInfo, gSeenInfo);
    EXPECT_EQ(gPreviousContext, gSeenContext);
    EXPECT_NE(gSeenInfo, nullptr);
}

TEST(SignalRegistryTest, EarlierIgnoreCountsAsHandled) {
    RCCrashSignalHandler::resetHandlers();
    signal(SIGUSR2, SIG_IGN);
    ASSERT_TRUE(RCCrashSignalHandler::sharedHandler().registerHandlerForSignal(
        SIGUSR2, passOn, const_cast<char*>("declines")));
    gCalls.clear();
    raise(SIGUSR2);  // still alive here
    EXPECT_EQ(gCalls, std::vector<std::string>{"declines"});
}

// Not handled and the earlier action the default: the signal ends the process, by itself.
TEST(SignalRegistryDeathTest, EarlierDefaultEndsTheProcessByTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGTERM, SIG_DFL);
            RCCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGTERM, passOn,
                                                                           const_cast<char*>("declines"));
            raise(SIGTERM);
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

// A thread whose alternate stack the system refuses: a clear error, and the registration lock is
// free for the next registration.
TEST(SignalRegistryTest, RefusedAlternateStackFailsAndLeavesTheLockFree) {
    std::thread([] {
        stack_t off{};  // a thread without one (the sanitizers give every thread a stack of theirs)
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        RCCrashSignalHandler::setAltStackSizeForTesting(1024);
        platform::Error error;
        EXPECT_FALSE(RCCrashSignalHandler::sharedHandler().registerHandlerForSignal(
            SIGUSR1, passOn, const_cast<char*>("never"), &error));
        EXPECT_EQ(error.domain, RCCrashReporterErrorDomain);
        EXPECT_EQ(error.code, RCCrashErrorOperatingSystem);
        EXPECT_EQ(error.text, "Could not initialize alternative signal stack");
        EXPECT_EQ(error.userInfo["NSUnderlyingErrorCode"].asInteger(), ENOMEM);

        RCCrashSignalHandler::setAltStackSizeForTesting(RCCrashSignalHandler::kAltStackSize);
        EXPECT_TRUE(RCCrashSignalHandler::sharedHandler().registerHandlerWithSignal(SIGUSR1, &error))
            << error.description();
        stack_t stack{};
        sigaltstack(nullptr, &stack);
        EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
    }).join();
}

// Each registering thread gets a stack of its own, never the block of another thread: two threads
// register while both are alive (a stack freed when its thread ends could be handed out again, so
// threads that run one after the other prove nothing), and their stacks do not overlap each other
// or the calling thread's.
TEST(SignalRegistryTest, EveryRegisteringThreadHasItsOwnAlternateStack) {
    stack_t stacks[2] = {};
    std::mutex m;
    std::condition_variable cv;
    int registered = 0;
    bool done = false;
    std::vector<std::thread> threads;
    for (stack_t& s : stacks) {
        threads.emplace_back([&] {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            EXPECT_TRUE(RCCrashSignalHandler::sharedHandler().registerHandlerWithSignal(SIGUSR1));
            sigaltstack(nullptr, &s);
            std::unique_lock<std::mutex> lock(m);
            ++registered;
            cv.notify_all();
            cv.wait(lock, [&] { return done; });  // alive until both have looked
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return registered == 2; });
        done = true;
        cv.notify_all();
    }
    for (auto& t : threads) t.join();
    stack_t mine{};
    sigaltstack(nullptr, &mine);
    const auto overlap = [](const stack_t& a, const stack_t& b) {
        const auto* a0 = static_cast<const char*>(a.ss_sp);
        const auto* b0 = static_cast<const char*>(b.ss_sp);
        return a0 < b0 + b.ss_size && b0 < a0 + a.ss_size;
    };
    for (const stack_t& s : stacks) {
        EXPECT_FALSE(s.ss_flags & SS_DISABLE);
        EXPECT_GE(s.ss_size, RCCrashSignalHandler::kAltStackSize);
        if (!(mine.ss_flags & SS_DISABLE)) {
            EXPECT_FALSE(overlap(s, mine));
        }
    }
    EXPECT_FALSE(overlap(stacks[0], stacks[1]))
        << "both threads have the alternate stack at " << stacks[0].ss_sp << " and " << stacks[1].ss_sp;
}

// After the saved actions are forgotten, registering again must not take our own handler for the
// earlier one (the signal would come straight back to it): the earlier action is then the default.
TEST(SignalRegistryDeathTest, RegisteringAfterResetDoesNotChainToItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGTERM, SIG_DFL);
            RCCrashSignalHandler::sharedHandler().registerHandlerWithSignal(SIGTERM);
            RCCrashSignalHandler::resetHandlers();
            RCCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGTERM, passOn,
                                                                           const_cast<char*>("declines"));
            raise(SIGTERM);
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
