#pragma once
// The platform's own exception object and its process-wide uncaught-exception handler slot.
//
// A platform::Exception carries a name, a reason and the stack it was raised on. It deliberately
// does not derive from std::exception, so code that sorts thrown objects can tell it apart from
// the C++ library's exceptions. When one reaches std::terminate, the runtime's terminate handler
// (installRuntimeTerminateHandler) hands it to the uncaught-exception handler, if one is set, and
// aborts; anything else thrown ends in a plain abort.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class Exception {
  public:
    Exception(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
    virtual ~Exception() = default;

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    // Return addresses of the stack the exception was raised on, innermost first (empty when not
    // recorded).
    virtual std::vector<std::uint64_t> callStackReturnAddresses() const { return {}; }

  private:
    std::string name_;
    std::string reason_;
};

using UncaughtExceptionHandler = void (*)(const Exception& exception);

// The slot (initially empty); safe to read and write from any thread.
UncaughtExceptionHandler getUncaughtExceptionHandler();
void setUncaughtExceptionHandler(UncaughtExceptionHandler handler);

// Installs the runtime's terminate handler described above (once; later calls do nothing). Call it
// early at start, before anything installs its own terminate handler on top.
void installRuntimeTerminateHandler();
// The runtime's terminate handler itself.
[[noreturn]] void runtimeTerminateHandler();

}  // namespace platform
