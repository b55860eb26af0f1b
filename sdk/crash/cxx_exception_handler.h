#pragma once
// Uncaught C++ exceptions. A C++ exception that nobody catches ends in std::terminate, where crash
// capture would see only an abort. The terminate handler installed here records the exception's
// type name, its message and the stack, and hands the record to the registered handlers; the
// crash manager's handler wraps it in a platform::Exception and passes it to the platform's
// uncaught-exception handler, which records it in the crash report and aborts.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/exception.h"

namespace sdk {

// Valid only during the handler call.
struct RVZCrashUncaughtCXXExceptionInfo {
    const void* exception = nullptr;  // the std::exception_ptr held by the terminate handler
    const char* typeName = nullptr;   // mangled name of the exception's type
    const char* message = nullptr;    // the message for the kinds that have one, else null
    std::uint32_t frameCount = 0;
    const std::uint64_t* frames = nullptr;  // return addresses, innermost first, without the handler's own
};

using RVZCrashUncaughtCXXExceptionHandler = void (*)(const RVZCrashUncaughtCXXExceptionInfo* info);

// Process-wide handler list. The first addition installs the terminate handler (keeping the one
// it replaces); removing the last handler puts that one back, unless somebody replaced ours since.
class RVZCrashUncaughtCXXExceptionHandlerManager {
  public:
    static void addCXXExceptionHandler(RVZCrashUncaughtCXXExceptionHandler handler);
    static void removeCXXExceptionHandler(RVZCrashUncaughtCXXExceptionHandler handler);
};

// The terminate handler itself.
[[noreturn]] void rvz_cxxTerminateHandler();

// At most this many return addresses are taken (the handler's own frame is then dropped).
inline constexpr int kRVZCxxBacktraceLimit = 128;

// A C++ exception in the form of the platform's exception: name = the demangled type name (the raw
// name when it cannot be demangled, "" when there is none), reason = the message or "".
class RVZCrashCXXExceptionWrapperException : public platform::Exception {
  public:
    explicit RVZCrashCXXExceptionWrapperException(const RVZCrashUncaughtCXXExceptionInfo* info);
    const RVZCrashUncaughtCXXExceptionInfo* info() const { return info_; }
    std::vector<std::uint64_t> callStackReturnAddresses() const override;

  private:
    const RVZCrashUncaughtCXXExceptionInfo* info_;
};

// The crash manager's handler: the platform's uncaught-exception handler (when set) gets the
// wrapped exception, then the process aborts.
[[noreturn]] void rvz_uncaughtCXXExceptionHandler(const RVZCrashUncaughtCXXExceptionInfo* info);

// Demangles a type name; the name itself when it cannot be demangled, "" for none.
std::string rvz_demangledTypeName(const char* typeName);

}  // namespace sdk
