#pragma once
// Crashes caught as Mach exceptions, over the port layer of mach_port.h. The exception server owns
// a receive port and a background thread that answers each exception request by calling a crash
// callback; an exception port describes one registration (port, mask, behaviour, flavour) and
// installs it for the task or a thread; a port set holds the registrations that were in place
// before, also in a form a crash handler can read. Here too: forwarding an exception to those
// earlier registrations, the exception-to-signal table, and the crash signal callback through
// which a fault reaches the server (the faulting thread waits in it for the server's answer).
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "crashcore/mach_port.h"
#include "crashcore/signal_handler.h"
#include "platform/foundation/error.h"

// The crash callback of a server: runs on the server thread while the faulting thread waits; the
// result is the answer to the request.
typedef rccrash_mach_return_t (*RCCrashMachExceptionServerCallback)(rccrash_port_t task,
                                                                    rccrash_thread_t thread,
                                                                    int32_t exception_type,
                                                                    const uint64_t* codes,
                                                                    uint32_t code_count, void* context);

// Shared by the server object and its thread.
typedef struct rccrash_exception_server_context {
    rccrash_thread_t server_thread;
    rccrash_port_t server_port;  // receives the exception requests
    rccrash_port_t notify_port;  // receives the no-senders notification and the stop request
    rccrash_port_t port_set;     // holds both
    RCCrashMachExceptionServerCallback callback;
    void* callback_context;
    pthread_mutex_t lock;
    pthread_cond_t server_cond;
    std::atomic<uint32_t> server_should_stop;
    bool server_stopped;
} rccrash_exception_server_context_t;

// The id of the stop request sent to the notify port.
constexpr int32_t RCCRASH_EXCEPTION_SERVER_STOP_ID = static_cast<int32_t>(0xDEADBEEF);
// The behaviour of the server's registrations: default, with 64-bit codes; and their flavour (a
// default-behaviour request carries no thread state, so it is never asked for).
constexpr int32_t RCCRASH_EXCEPTION_SERVER_BEHAVIOR =
    static_cast<int32_t>(RCCRASH_EXCEPTION_DEFAULT | RCCRASH_MACH_EXCEPTION_CODES);
constexpr int32_t RCCRASH_EXCEPTION_SERVER_FLAVOR = 1;

class RCCrashMachExceptionPortSet;

class RCCrashMachExceptionPort {
  public:
    // Holds one send-right reference on a valid port.
    RCCrashMachExceptionPort(rccrash_port_t serverPort, uint32_t mask, int32_t behavior, int32_t flavor);
    ~RCCrashMachExceptionPort();
    RCCrashMachExceptionPort(const RCCrashMachExceptionPort&) = delete;
    RCCrashMachExceptionPort& operator=(const RCCrashMachExceptionPort&) = delete;

    rccrash_port_t server_port() const { return serverPort_; }
    uint32_t mask() const { return mask_; }
    int32_t behavior() const { return behavior_; }
    int32_t flavor() const { return flavor_; }

    // Puts this registration in place for the task (RCCRASH_MACH_TASK_SELF) or a thread; the
    // registrations it replaces go to *previous when asked for.
    bool registerForTask(rccrash_port_t task, std::shared_ptr<RCCrashMachExceptionPortSet>* previous,
                         platform::Error* error = nullptr) const;
    bool registerForThread(rccrash_thread_t thread, std::shared_ptr<RCCrashMachExceptionPortSet>* previous,
                           platform::Error* error = nullptr) const;
    // The registrations now in place for `mask`.
    static std::shared_ptr<RCCrashMachExceptionPortSet> exceptionPortsForTask(
        rccrash_port_t task, uint32_t mask, platform::Error* error = nullptr);
    static std::shared_ptr<RCCrashMachExceptionPortSet> exceptionPortsForThread(
        rccrash_thread_t thread, uint32_t mask, platform::Error* error = nullptr);

  private:
    rccrash_port_t serverPort_;
    uint32_t mask_;
    int32_t behavior_;
    int32_t flavor_;
};

class RCCrashMachExceptionPortSet {
  public:
    // From port objects (at most RCCRASH_EXC_TYPES_COUNT: more stops the process).
    explicit RCCrashMachExceptionPortSet(std::vector<std::shared_ptr<RCCrashMachExceptionPort>> set);
    // From a swap or a read: one port object per entry, each with its own reference; the
    // reference that came with the entry is dropped. A count above RCCRASH_EXC_TYPES_COUNT stops
    // the process.
    explicit RCCrashMachExceptionPortSet(const rccrash_mach_exception_port_set_t& representation);

    const std::vector<std::shared_ptr<RCCrashMachExceptionPort>>& set() const { return set_; }
    const rccrash_mach_exception_port_set_t& asyncSafeRepresentation() const { return representation_; }
    auto begin() const { return set_.begin(); }
    auto end() const { return set_.end(); }

  private:
    std::vector<std::shared_ptr<RCCrashMachExceptionPort>> set_;
    rccrash_mach_exception_port_set_t representation_;
};

class RCCrashMachExceptionServer {
  public:
    // Makes the ports and starts the server thread; null with an error of
    // RCCrashReporterErrorDomain (code 1) when any step fails.
    static std::unique_ptr<RCCrashMachExceptionServer> initWithCallBack(
        RCCrashMachExceptionServerCallback callback, void* context, platform::Error* error = nullptr);
    // Stops the thread (and waits until it has stopped), then releases the ports.
    ~RCCrashMachExceptionServer();
    RCCrashMachExceptionServer(const RCCrashMachExceptionServer&) = delete;
    RCCrashMachExceptionServer& operator=(const RCCrashMachExceptionServer&) = delete;

    // A registration of the server's port for `mask`, default behaviour with 64-bit codes.
    std::shared_ptr<RCCrashMachExceptionPort> exceptionPortWithMask(uint32_t mask,
                                                                    platform::Error* error = nullptr);
    // A new send-right reference on the server port (the caller releases it); null on failure.
    rccrash_port_t copySendRightForServerAndReturningError(platform::Error* error = nullptr);
    rccrash_thread_t serverThread() const;
    // The ports and flags the thread works with.
    rccrash_exception_server_context_t* context() const { return context_; }

  private:
    explicit RCCrashMachExceptionServer(rccrash_exception_server_context_t* context) : context_(context) {}
    rccrash_exception_server_context_t* context_;
};

// Passes an exception on to the first earlier registration that is valid and covers its type:
// the handler's result; KERN_FAILURE when there is none or it wants 64-bit codes. Codes go as
// 32-bit values. A state the handler hands back is not applied. Async-signal-safe.
rccrash_mach_return_t rccrash_forward_mach_exception(rccrash_port_t task, rccrash_thread_t thread,
                                                     int32_t exception_type, const uint64_t* codes,
                                                     uint32_t code_count,
                                                     const rccrash_mach_exception_port_set_t* port_set);

// Signal numbers of the report's name tables (rccrash_async_signal_name) that differ from Linux.
enum : int32_t {
    RCCRASH_REPORT_SIGEMT = 7,
    RCCRASH_REPORT_SIGBUS = 10,
    RCCRASH_REPORT_SIGSYS = 12,
};
// The signal an exception ends in, in the numbering of the report's name tables, with its code
// and address (the second code). False for fewer than 2 codes or a type outside 1 to 6.
bool rccrash_mach_exception_to_signal(int32_t exception_type, const uint64_t* codes, uint32_t code_count,
                                      siginfo_t* info);

// The crash callback through which a fault becomes an exception: the faulting thread declares its
// registers, hands the exception to the port registered for it and waits for the answer. Success
// resumes the thread; anything else leaves the signal unhandled, so that the process ends by it
// (the registry restores the default action). A signal that was sent rather than raised by a fault, a fault
// with no registration, and a fault on an exception server's own thread pass on at once.
bool rccrash_mach_exception_signal_callback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                                            rccrash_signal_handler_callback_t* next);
// Registers that callback for the fault signals (SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP) and makes
// the reply ports delivery waits on.
bool rccrash_mach_exception_delivery_install(platform::Error* error = nullptr);
// How long a faulting thread waits for the server's answer before it gives up on it.
constexpr int RCCRASH_EXCEPTION_DELIVERY_TIMEOUT_MS = 120000;
