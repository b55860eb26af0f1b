#include "sdk/crash/cxx_exception_handler.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <typeinfo>

namespace sdk {

namespace {

// A lock that is safe to take in a terminate handler: no allocation, no system call.
std::atomic_flag gLock = ATOMIC_FLAG_INIT;
// The thread holding the lock, so a second terminate on that thread (a handler that throws out of
// a noexcept function or calls std::terminate) aborts instead of spinning for ever.
std::atomic<std::thread::id> gOwner{};

std::vector<RVZCrashUncaughtCXXExceptionHandler>& handlers() {
    static auto* list = new std::vector<RVZCrashUncaughtCXXExceptionHandler>();  // never destroyed
    return *list;
}
bool gInstalled = false;
std::terminate_handler gPrevious = nullptr;

void lock() {
    while (gLock.test_and_set(std::memory_order_acquire)) {
    }
    gOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void unlock() {
    gOwner.store(std::thread::id(), std::memory_order_relaxed);
    gLock.clear(std::memory_order_release);
}

[[noreturn]] void callPreviousOrAbort(std::terminate_handler previous) {
    if (previous) previous();
    std::abort();
}

const char* clearFlagBit(const char* name) {
#if defined(__aarch64__)
    // The platform ABI keeps a flag in the highest bit of the name pointer.
    return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(name) &
                                         ~(std::uintptr_t(1) << (sizeof(std::uintptr_t) * 8 - 1)));
#else
    return name;
#endif
}

}  // namespace

void RVZCrashUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(RVZCrashUncaughtCXXExceptionHandler handler) {
    // The first call of backtrace() loads the unwinder, which allocates: do it now, not while the
    // process is terminating.
    void* primer[2];
    (void)::backtrace(primer, 2);
    lock();
    if (!gInstalled) {
        gPrevious = std::set_terminate(rvz_cxxTerminateHandler);
        gInstalled = true;
    }
    handlers().push_back(handler);
    unlock();
}

void RVZCrashUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(
    RVZCrashUncaughtCXXExceptionHandler handler) {
    lock();
    auto& list = handlers();
    auto it = std::find(list.begin(), list.end(), handler);
    if (it != list.end()) list.erase(it);
    if (gInstalled && list.empty()) {
        std::terminate_handler replaced = std::set_terminate(gPrevious);
        if (replaced == rvz_cxxTerminateHandler) {
            gInstalled = false;
            gPrevious = nullptr;
        } else {
            // Somebody installed their own handler over ours meanwhile: theirs stays.
            std::set_terminate(replaced);
        }
    }
    unlock();
}

void rvz_cxxTerminateHandler() {
    std::exception_ptr current = std::current_exception();
    RVZCrashUncaughtCXXExceptionInfo info;
    if (gLock.test(std::memory_order_acquire) &&
        gOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        std::abort();  // terminating again while this thread runs the handlers
    }
    lock();
    std::terminate_handler previous = gPrevious;
    if (!current) {
        unlock();
        callPreviousOrAbort(previous);
    }
    info.exception = &current;
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.typeName = type ? clearFlagBit(type->name()) : nullptr;

    void* raw[kRVZCxxBacktraceLimit];
    std::uint64_t frames[kRVZCxxBacktraceLimit];
    int count = ::backtrace(raw, kRVZCxxBacktraceLimit);
    // Our own frame is the first (after a wrapper of backtrace itself, when a tool installed one):
    // the record starts at our caller. Nothing is left when the walk found no more than our frame.
    int first = 1;
    void* caller = __builtin_return_address(0);
    for (int i = 0; i < count; ++i) {
        if (raw[i] == caller) {
            first = i;
            break;
        }
    }
    info.frameCount = count > first ? static_cast<std::uint32_t>(count - first) : 0;
    for (std::uint32_t i = 0; i < info.frameCount; ++i) frames[i] = reinterpret_cast<std::uintptr_t>(raw[i + first]);
    info.frames = frames;

    auto callHandlers = [&] {
        for (RVZCrashUncaughtCXXExceptionHandler handler : handlers()) handler(&info);
    };
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        info.message = e.what();
        callHandlers();
    } catch (const std::exception* e) {
        info.message = e ? e->what() : nullptr;
        callHandlers();
    } catch (const std::string& s) {
        info.message = s.c_str();
        callHandlers();
    } catch (const std::string* s) {
        info.message = s ? s->c_str() : nullptr;
        callHandlers();
    } catch (const char* s) {
        info.message = s;
        callHandlers();
    } catch (const platform::Exception&) {
        // The platform's own exception goes its own way, through the previous terminate handler
        // to the uncaught-exception handler.
    } catch (...) {
        info.message = nullptr;
        callHandlers();
    }
    unlock();
    callPreviousOrAbort(previous);
}

std::string rvz_demangledTypeName(const char* typeName) {
    if (!typeName) return std::string();
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeName, nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
        std::free(demangled);
        return std::string(typeName);
    }
    std::string name(demangled);
    std::free(demangled);
    return name;
}

RVZCrashCXXExceptionWrapperException::RVZCrashCXXExceptionWrapperException(const RVZCrashUncaughtCXXExceptionInfo* info)
    : platform::Exception(rvz_demangledTypeName(info ? info->typeName : nullptr),
                          info && info->message ? std::string(info->message) : std::string()),
      info_(info) {}

std::vector<std::uint64_t> RVZCrashCXXExceptionWrapperException::callStackReturnAddresses() const {
    if (!info_ || !info_->frames) return {};
    return std::vector<std::uint64_t>(info_->frames, info_->frames + info_->frameCount);
}

void rvz_uncaughtCXXExceptionHandler(const RVZCrashUncaughtCXXExceptionInfo* info) {
    platform::UncaughtExceptionHandler handler = platform::getUncaughtExceptionHandler();
    if (handler) {
        RVZCrashCXXExceptionWrapperException wrapper(info);
        handler(wrapper);
    }
    std::abort();
}

}  // namespace sdk
