// A small program the crash tests run as a child process: it ends the way its argument says
// (an uncaught C++ exception of some kind, a plain terminate, a kill right after the crash
// manager's start) and prints on stdout what the handlers saw.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/foundation/exception.h"
#include "platform/foundation/user_defaults.h"
#include "sdk/core/helper.h"
#include "sdk/core/keychain_utils.h"
#include "sdk/crash/crash_manager.h"
#include "sdk/crash/crashcore_reporting.h"
#include "sdk/crash/cxx_exception_handler.h"

using namespace sdk;

namespace {

std::string symbolFor(std::uint64_t address) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname) return info.dli_sname;
    return "?";
}

void printFrames(const std::uint64_t* frames, std::uint32_t count) {
    std::printf("frames %u:", count);
    for (std::uint32_t i = 0; i < count; ++i) std::printf(" %s", symbolFor(frames[i]).c_str());
    std::printf("\n");
}

// A handler of the list that reports what it got and lets the chain go on.
void printingHandler(const RVZCrashUncaughtCXXExceptionInfo* info) {
    std::printf("handler type=%s message=%s\n", rvz_demangledTypeName(info->typeName).c_str(),
                info->message ? info->message : "(null)");
    printFrames(info->frames, info->frameCount);
    std::fflush(stdout);
}

void reenteringHandler(const RVZCrashUncaughtCXXExceptionInfo*) {
    std::printf("reentering\n");
    std::fflush(stdout);
    std::terminate();
}

// Stands in for the crash reporter's uncaught-exception handler.
void uncaughtHandler(const platform::Exception& e) {
    std::printf("uncaught name=%s reason=%s\n", e.name().c_str(), e.reason().c_str());
    std::vector<std::uint64_t> frames = e.callStackReturnAddresses();
    printFrames(frames.data(), static_cast<std::uint32_t>(frames.size()));
    std::fflush(stdout);
}

void previousTerminate() {
    std::printf("previous terminate handler\n");
    std::fflush(stdout);
    std::abort();
}

[[gnu::noinline]] int recurse(int depth) {
    if (depth == 0) throw 7;
    return recurse(depth - 1) + 1;
}

}  // namespace

// Outside the anonymous namespace, so dladdr can name its frame.
[[gnu::noinline]] void throwBoom() {
    throw std::runtime_error("boom");
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "kill-after-start") {
        // A crash right after the start: what the manager wrote must be on disk already.
        RVZCrashManager manager(std::string("app"), RVZDistributionEnvironmentOther, nullptr);
        manager.setEnableAppNotTerminatingCleanlyDetection(true);
        manager.startManager();
        manager.setCrashManagerStatus(RVZCrashManagerStatusAutoSend);
        RVZKeychainUtils::storeUsername(std::string("crash.kill"), std::string("kept"), rvz_keychainServiceName(), true);
        ::raise(SIGKILL);
        return 3;
    }

    if (mode == "test-crash" || mode == "test-crash-store-build") {
        RVZCrashManager manager(std::string("app"),
                                mode == "test-crash" ? RVZDistributionEnvironmentOther : RVZDistributionEnvironmentAppStore,
                                nullptr);
        manager.generateTestCrash();
        std::printf("returned\n");
        return 0;
    }

    if (mode == "captured-runtime-error") {
        // As the application starts: real capture enabled by the crash manager, then an uncaught
        // exception, which must leave a pending report.
        platform::installRuntimeTerminateHandler();
        rvz_useCrashcoreReporter();
        RVZCrashManager manager(std::string("app"), RVZDistributionEnvironmentOther, nullptr);
        manager.setCrashManagerStatus(RVZCrashManagerStatusAutoSend);
        manager.startManager();
        std::printf("throwBoom at %p\n", reinterpret_cast<void*>(&throwBoom));
        std::fflush(stdout);
        throwBoom();
    }

    platform::installRuntimeTerminateHandler();
    platform::setUncaughtExceptionHandler(uncaughtHandler);
    if (mode == "manager-chain") {
        // The crash manager's own handler: the wrapped exception reaches the uncaught handler.
        RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(rvz_uncaughtCXXExceptionHandler);
        RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(printingHandler);  // never reached
        throwBoom();
    }
    if (mode == "plain-terminate" || mode == "previous") std::set_terminate(previousTerminate);
    RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(printingHandler);
    if (mode == "twice") RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(printingHandler);
    if (mode == "reenter") RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(reenteringHandler);

    if (mode == "runtime-error" || mode == "twice" || mode == "reenter" || mode == "previous") throwBoom();
    if (mode == "int") throw 42;
    if (mode == "c-string") throw "txt";
    if (mode == "string") throw std::string("s");
    if (mode == "string-pointer") throw new std::string("sp");
    if (mode == "exception-pointer") throw new std::logic_error("p");
    if (mode == "platform") throw platform::Exception("PlatformName", "platform reason");
    if (mode == "plain-terminate") std::terminate();
    if (mode == "deep") recurse(200);
    return 2;
}
