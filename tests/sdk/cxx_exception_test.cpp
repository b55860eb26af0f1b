// The uncaught C++ exception chain: the handler list and the terminate handler it installs, the
// wrapper exception, and, in child processes, what each kind of thrown object hands the handlers.
#include <gtest/gtest.h>

#include <exception>
#include <regex>
#include <string>

#include "crashcore/crash_report.h"
#include "sdk/crash/cxx_exception_handler.h"
#include "tests/support/test_support.h"

namespace {

using namespace sdk;

void handlerA(const RVZCrashUncaughtCXXExceptionInfo*) {}
void someoneElsesTerminate() { std::abort(); }
void earlierTerminate() { std::abort(); }

TEST(CxxExceptionHandlerList, InstallsOnFirstAddAndRestoresThePreviousHandlerWhenEmptied) {
    std::terminate_handler before = std::set_terminate(earlierTerminate);
    RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(handlerA);
    EXPECT_EQ(std::get_terminate(), &rvz_cxxTerminateHandler);
    // Added twice, removed once: one entry is left and the handler stays.
    RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(handlerA);
    RVZCrashUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(handlerA);
    EXPECT_EQ(std::get_terminate(), &rvz_cxxTerminateHandler);
    RVZCrashUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(handlerA);
    EXPECT_EQ(std::get_terminate(), &earlierTerminate);
    // Removing what is not listed changes nothing.
    RVZCrashUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(handlerA);
    EXPECT_EQ(std::get_terminate(), &earlierTerminate);
    std::set_terminate(before);
}

TEST(CxxExceptionHandlerList, AHandlerInstalledOverOursStaysWhenTheListEmpties) {
    std::terminate_handler before = std::set_terminate(earlierTerminate);
    RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(handlerA);
    std::set_terminate(someoneElsesTerminate);
    RVZCrashUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(handlerA);
    EXPECT_EQ(std::get_terminate(), &someoneElsesTerminate);
    // Ours is still counted as installed: a new addition does not chain onto the stranger twice.
    RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(handlerA);
    EXPECT_EQ(std::get_terminate(), &someoneElsesTerminate);
    RVZCrashUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(handlerA);
    std::set_terminate(before);
}

TEST(CxxExceptionWrapper, NameIsTheDemangledTypeAndReasonTheMessage) {
    const std::uint64_t frames[] = {0x1000, 0x2000, 0x3000};
    struct Case {
        const char* typeName;
        const char* message;
        std::string name, reason;
    } cases[] = {
        {"St13runtime_error", "boom", "std::runtime_error", "boom"},
        {"i", nullptr, "int", ""},
        {"PKc", "txt", "char const*", "txt"},
        {"not a mangled name", "x", "not a mangled name", "x"},
        {nullptr, nullptr, "", ""},
    };
    for (const auto& c : cases) {
        RVZCrashUncaughtCXXExceptionInfo info;
        info.typeName = c.typeName;
        info.message = c.message;
        info.frames = frames;
        info.frameCount = 2;
        RVZCrashCXXExceptionWrapperException wrapper(&info);
        EXPECT_EQ(wrapper.name(), c.name) << (c.typeName ? c.typeName : "(null)");
        EXPECT_EQ(wrapper.reason(), c.reason);
        EXPECT_EQ(wrapper.callStackReturnAddresses(), (std::vector<std::uint64_t>{0x1000, 0x2000}));
    }
}

struct ChildRun {
    int status = -1;
    std::string out;
};

// `limit`: seconds after which a helper that hangs is killed (the test then fails instead of hanging).
ChildRun runHelper(const std::string& mode, int limit = 0) {
    ChildRun run;
    const std::string timeout = limit > 0 ? "timeout -s KILL " + std::to_string(limit) + " " : "";
    run.status =
        testsupport::runCommand("ulimit -c 0; " + timeout + "'" + std::string(CRASH_HELPER_PATH) + "' " + mode, &run.out);
    return run;
}

constexpr int kAborted = 128 + SIGABRT;

TEST(UncaughtCxxException, RuntimeErrorReachesTheUncaughtHandlerWithNameReasonAndTheThrowingFrame) {
    ChildRun run = runHelper("manager-chain");
    EXPECT_EQ(run.status, kAborted) << run.out;
    EXPECT_NE(run.out.find("uncaught name=std::runtime_error reason=boom\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("throwBoom"), std::string::npos) << run.out;
    // The crash manager's handler aborts: a handler added after it never runs.
    EXPECT_EQ(run.out.find("handler type="), std::string::npos) << run.out;
    // The terminate handler's own frame is dropped.
    std::smatch frames;
    ASSERT_TRUE(std::regex_search(run.out, frames, std::regex("frames [0-9]+:[^\n]*"))) << run.out;
    EXPECT_EQ(frames[0].str().find("rvz_cxxTerminateHandler"), std::string::npos) << run.out;
}

// With real capture on (as in the application), an uncaught std::runtime_error leaves a pending report
// that names the exception, its reason and the function that threw it.
TEST(UncaughtCxxException, RuntimeErrorLeavesAReportWithItsNameReasonAndThrowingFrame) {
    ChildRun run = runHelper("captured-runtime-error");  // in this test's own DUDIR_HOME
    EXPECT_EQ(run.status, kAborted) << run.out;
    const std::filesystem::path pending =
        testsupport::home() / "Library" / "Caches" / "org.dudir.crashcore" / "org.dudir.Dudir" / "live_report.rccrash";
    ASSERT_TRUE(std::filesystem::exists(pending)) << run.out;
    platform::Error error;
    auto report = RCCrashReport::initWithData(testsupport::readFile(pending), &error);
    ASSERT_TRUE(report) << error.description();
    ASSERT_TRUE(report->hasExceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "std::runtime_error");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "boom");
    EXPECT_EQ(report->signalInfo().name(), "SIGABRT");
    // The report's frames are not named here (names are found later, from the images); the helper
    // says where its throwing function starts, and one of the exception's frames returns into it.
    std::smatch at;
    ASSERT_TRUE(std::regex_search(run.out, at, std::regex("throwBoom at 0x([0-9a-f]+)"))) << run.out;
    const std::uint64_t start = std::stoull(at[1].str(), nullptr, 16);
    bool thrower = false;
    ASSERT_TRUE(report->exceptionInfo()->stackFrames());
    for (const auto& frame : *report->exceptionInfo()->stackFrames())
        if (frame.instructionPointer() > start && frame.instructionPointer() < start + 256) thrower = true;
    EXPECT_TRUE(thrower) << "one of the exception's frames is in throwBoom";
}

TEST(UncaughtCxxException, EveryThrownKindIsClassified) {
    struct Case {
        const char* mode;
        std::string expected;  // what the handler list printed, or the uncaught handler
    } cases[] = {
        {"runtime-error", "handler type=std::runtime_error message=boom\n"},
        {"int", "handler type=int message=(null)\n"},
        {"c-string", "handler type=char const* message=txt\n"},
        {"string", "message=s\n"},
        {"string-pointer", "message=sp\n"},
        {"exception-pointer", "handler type=std::logic_error* message=p\n"},
        // The platform's own exception skips the list and goes through the runtime's terminate
        // handler to the uncaught-exception handler.
        {"platform", "uncaught name=PlatformName reason=platform reason\n"},
    };
    for (const auto& c : cases) {
        ChildRun run = runHelper(c.mode);
        EXPECT_EQ(run.status, kAborted) << c.mode << "\n" << run.out;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.mode << "\n" << run.out;
        if (std::string(c.mode) == "platform") {
            EXPECT_EQ(run.out.find("handler type="), std::string::npos) << run.out;
        }
    }
}

TEST(UncaughtCxxException, ChainCallsEachListedHandlerThenThePreviousTerminateHandler) {
    ChildRun twice = runHelper("twice");
    EXPECT_EQ(twice.status, kAborted);
    std::size_t first = twice.out.find("handler type=std::runtime_error");
    ASSERT_NE(first, std::string::npos) << twice.out;
    EXPECT_NE(twice.out.find("handler type=std::runtime_error", first + 1), std::string::npos) << twice.out;

    ChildRun previous = runHelper("previous");
    EXPECT_EQ(previous.status, kAborted);
    EXPECT_LT(previous.out.find("handler type=std::runtime_error"), previous.out.find("previous terminate handler"))
        << previous.out;

    // std::terminate with no exception: straight to the previous handler, the list is not called.
    ChildRun plain = runHelper("plain-terminate");
    EXPECT_EQ(plain.status, kAborted);
    EXPECT_NE(plain.out.find("previous terminate handler"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("handler type="), std::string::npos) << plain.out;
}

TEST(UncaughtCxxException, AHandlerThatTerminatesAgainAbortsInsteadOfHanging) {
    ChildRun run = runHelper("reenter", 60);
    EXPECT_EQ(run.status, kAborted) << run.out;
    EXPECT_NE(run.out.find("reentering"), std::string::npos) << run.out;
}

TEST(UncaughtCxxException, ADeepStackKeeps127Frames) {
    ChildRun run = runHelper("deep");
    EXPECT_EQ(run.status, kAborted);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's wrapper of backtrace takes one of the 128 entries.
    EXPECT_NE(run.out.find("frames 126:"), std::string::npos) << run.out.substr(0, 200);
#else
    EXPECT_NE(run.out.find("frames 127:"), std::string::npos) << run.out.substr(0, 200);
#endif
}

}  // namespace
