/*
 * Keeps one process-wide handler for uncaught platform exceptions and calls it from the terminate
 * handler before aborting.
 */
#include "platform/foundation/exception.h"

#include <cstdlib>
#include <exception>
#include <mutex>

namespace platform {

namespace {
std::atomic<UncaughtExceptionHandler> gUncaught{nullptr};
}

UncaughtExceptionHandler getUncaughtExceptionHandler() { return gUncaught.load(std::memory_order_acquire); }

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
    // Release pairs with the acquire load, so a thread that sees the handler also sees what was
    // written before it was set.
    gUncaught.store(handler, std::memory_order_release);
}

void runtimeTerminateHandler() {
    if (std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrowing is how the type of the current exception is found out.
            std::rethrow_exception(current);
        } catch (const Exception& e) {
            if (UncaughtExceptionHandler handler = getUncaughtExceptionHandler()) handler(e);
        } catch (...) {
        }
    }
    std::abort();
}

void installRuntimeTerminateHandler() {
    static std::once_flag once;
    std::call_once(once, [] { std::set_terminate(runtimeTerminateHandler); });
}

}  // namespace platform
