/*
 * Runs an exception server on its own thread and turns fatal signals into exception messages. A
 * fault enters through rccrash_mach_exception_signal_callback, which translates it, finds the
 * registered port and waits for an answer; serverLoop receives requests, runs the server's
 * callback and replies with its result. The server object and its thread share one context:
 * construction waits until the thread has published its id, and destruction waits for
 * server_stopped before freeing anything. Port objects each hold a send reference of their own,
 * and port sets take over the references they are built from.
 */
#include "crashcore/mach_exception.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "crashcore/crash_report.h"
#include "crashcore/signal_handler.h"
#include "crashcore/threads.h"
#include "platform/foundation/log.h"

namespace {

// The code is stored twice, as text and as a number: kr 5 gives "NSMachErrorDomain 5" and 5.0.
platform::Error machError(rccrash_mach_return_t kr, const char* description) {
    platform::Error e(RCCrashReporterErrorDomain, RCCrashErrorOperatingSystem, description);
    e.userInfo["NSUnderlyingError"] = platform::Value(std::string("NSMachErrorDomain ") + std::to_string(kr));
    e.userInfo["NSUnderlyingErrorCode"] = platform::Value(static_cast<double>(kr));
    return e;
}

// Takes the error number as an argument because the pthread calls return it instead of setting
// errno.
platform::Error posixError(int err, const char* description) {
    platform::Error e(RCCrashReporterErrorDomain, RCCrashErrorOperatingSystem, description);
    e.userInfo["NSUnderlyingError"] =
        platform::Value(std::string("NSPOSIXErrorDomain ") + std::to_string(err) + ": " + strerror(err));
    e.userInfo["NSUnderlyingErrorCode"] = platform::Value(static_cast<double>(err));
    return e;
}

// The threads of running servers: a fault there must not wait for an answer from itself.
constexpr int kMaxServers = 8;
// Zero marks a free slot. The slots are atomics so that a signal handler can search them without
// taking a lock.
std::atomic<int32_t> g_serverThreads[kMaxServers];

// One compare-and-swap serves both directions: turning on replaces the first 0 with the thread's
// id, turning off replaces that id with 0. Two servers starting together cannot claim the same
// slot, since the loser sees a changed value and moves on.
void markServerThread(rccrash_thread_t thread, bool on) {
    for (auto& slot : g_serverThreads) {
        int32_t expected = on ? 0 : thread;
        if (slot.compare_exchange_strong(expected, on ? thread : 0)) return;
    }
}

bool isServerThread(rccrash_thread_t thread) {
    for (auto& slot : g_serverThreads)
        if (slot.load() == thread) return true;
    return false;
}

// Copies the bytes because the request is a plain byte buffer; memcpy makes no demand on alignment
// or type.
uint32_t get32(const uint8_t* at) {
    uint32_t v;
    memcpy(&v, at, 4);
    return v;
}

// Uses write directly, without stdio's buffers and locks. The result is dropped because there is
// nowhere else to report to.
void writeStderr(const char* text) {
    (void)!write(STDERR_FILENO, text, strlen(text));
}

// Rounds up to whole pages: with 4096-byte pages, 76 becomes 4096 and 4097 becomes 8192, while an
// exact multiple stays as it is.
size_t roundToPages(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return ((size + page - 1) / page) * page;
}

// Turns MAP_FAILED into null so that callers have one value to test. The pages must be given back
// with munmap and the same size.
void* allocatePages(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Request layout (64-bit codes): header, descriptor count (24), thread descriptor (name at 28),
// task descriptor (name at 40), data representation (52), exception type (60), code count (64),
// codes from 68.
constexpr uint32_t kRequestThread = 28;
constexpr uint32_t kRequestTask = 40;
constexpr uint32_t kRequestType = 60;
constexpr uint32_t kRequestCount = 64;
// 68 is not a multiple of 8, so the 64-bit codes arrive misaligned and serverLoop moves them up by
// 4 bytes before use. The minimum of 76 below is this offset plus one code.
constexpr uint32_t kRequestCodes = 68;
// The smallest exception request, and what a buffer must hold besides the codes.
constexpr uint32_t kMinRequestSize = 76;

// Answers on the port named in the request's remote_port. The reply's id is the request's id plus
// a fixed offset, which ties the two together.
void reply(const rccrash_msg_header_t* request, rccrash_mach_return_t result) {
    struct {
        rccrash_msg_header_t header;
        rccrash_ndr_record_t ndr;
        int32_t result;
    } answer = {};
    // The answer is sent as raw bytes, so padding added by a changed field would alter the message
    // layout; this stops the build instead.
    static_assert(sizeof(answer) == 36);
    answer.header.bits = rccrash_msgh_bits_remote(request->bits);
    answer.header.size = sizeof(answer);
    answer.header.remote_port = request->remote_port;
    // The answer expects no reply of its own, so it names no port for one.
    answer.header.local_port = RCCRASH_PORT_NULL;
    answer.header.id = request->id + RCCRASH_REPLY_ID_OFFSET;
    answer.ndr = rccrash_ndr_record;
    answer.result = result;
    rccrash_msg_send(&answer.header);
}

// The thread's last act, on every way out: whoever stops the server waits for this.
void* endServerThread(rccrash_exception_server_context_t* ctx, rccrash_thread_t self) {
    // The slot is cleared first, while the context is still certain to exist. Once the lock is
    // released below, the waiting destructor may free ctx, so nothing after the unlock may touch
    // it.
    markServerThread(self, false);
    pthread_mutex_lock(&ctx->lock);
    ctx->server_stopped = true;
    pthread_cond_broadcast(&ctx->server_cond);
    pthread_mutex_unlock(&ctx->lock);
    return nullptr;
}

// Thread body: publishes its id, then receives and answers until it is told to stop, the port set
// disappears or a buffer cannot be allocated. It owns the receive buffer and must unmap it before
// leaving; the context belongs to the server object.
void* serverLoop(void* arg) {
    auto* ctx = static_cast<rccrash_exception_server_context_t*>(arg);
    const rccrash_thread_t self = rccrash_async_current_thread();
    RCCrashSignalHandler::installThreadAlternateStack();  // a crash of this thread is written too
    // Marked before the id is published, so the slot has been dealt with by the time
    // initWithCallBack returns.
    markServerThread(self, true);
    pthread_mutex_lock(&ctx->lock);
    // Written under the lock because initWithCallBack waits on the condition for this to become
    // nonzero.
    ctx->server_thread = self;
    pthread_cond_broadcast(&ctx->server_cond);
    pthread_mutex_unlock(&ctx->lock);

    // 1. One page, grown when a larger message comes.
    size_t size = roundToPages(kMinRequestSize);
    auto* buffer = static_cast<rccrash_msg_header_t*>(allocatePages(size));
    // The id is already published, so initWithCallBack does not hang when this allocation fails:
    // it returns a server whose thread has ended or is ending.
    if (!buffer) {
        char line[64];
        snprintf(line, sizeof line, "Unexpected error in vm_allocate(): %x\n", RCCRASH_MACH_NO_SPACE);
        writeStderr(line);
        return endServerThread(ctx, self);
    }
    // The port is set before the thread is created and stays the same while it runs, so one copy
    // is enough.
    const rccrash_port_t notifyPort = ctx->notify_port;
    for (;;) {
        // 2.
        const rccrash_mach_return_t kr =
            rccrash_msg_receive(ctx->port_set, buffer, static_cast<uint32_t>(size), -1);
        // On this result the buffer's header carries the size of the waiting message. A message of
        // 5000 bytes gives a new buffer of 8192 with 4096-byte pages.
        if (kr == RCCRASH_MSG_RCV_TOO_LARGE) {
            // 6. The message waits in the queue while the buffer grows to its size.
            const size_t needed = roundToPages(buffer->size);
            // The needed size had to be read before this, since it lies in the memory being
            // unmapped. Nothing is copied over because the message will be received again in full.
            munmap(buffer, size);
            size = needed;
            buffer = static_cast<rccrash_msg_header_t*>(allocatePages(size));
            if (!buffer) {
                char line[64];
                snprintf(line, sizeof line, "Unexpected error in vm_allocate(): 0x%x\n",
                         RCCRASH_MACH_NO_SPACE);
                writeStderr(line);
                return endServerThread(ctx, self);
            }
            continue;
        }
        if (kr == RCCRASH_MSG_RCV_INVALID_NAME || kr == RCCRASH_MSG_RCV_PORT_DIED)
            break;  // the port set is gone: nothing can come any more
        // Other receive errors leave no request to answer, so the loop waits for the next message.
        if (kr != RCCRASH_MACH_SUCCESS) continue;

        // 3.
        if (buffer->local_port == notifyPort) {
            // Losing the last sender does not end the server: a new send right can be made later
            // through copySendRightForServerAndReturningError. The notification needs no reply.
            if (buffer->id == RCCRASH_NOTIFY_NO_SENDERS) continue;
            // The id alone does not stop the thread; the flag set by the destructor must agree.
            // Other messages on the notify port fall through to the request handling below.
            if (buffer->id == RCCRASH_EXCEPTION_SERVER_STOP_ID && ctx->server_should_stop.load()) {
                munmap(buffer, size);
                return endServerThread(ctx, self);
            }
        }

        // 4-5.
        const auto* bytes = reinterpret_cast<uint8_t*>(buffer);
        // The count at offset 64 may be read only once the message is known to be long enough.
        // Shorter messages are answered with a failure, so their sender is not left waiting.
        if (buffer->size >= kMinRequestSize) {
            // With a 4096-byte buffer, count may be at most (4096 - 76) / 8 = 502; moved to offset
            // 72, those codes end at 4088, still inside. The second test uses the received size:
            // two codes need 68 + 16 = 84 bytes. It is done in 64 bits so a huge count cannot
            // wrap.
            const uint32_t count = get32(bytes + kRequestCount);
            // The codes must fit the buffer and lie inside what was received; a request that says
            // otherwise is dropped unanswered, never read past its end.
            if (count > (size - kMinRequestSize) / 8 ||
                static_cast<uint64_t>(kRequestCodes) + 8ull * count > buffer->size)
                continue;
            // The codes, moved to an 8-byte boundary (there is room: the buffer holds 4 more).
            auto* codes = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(buffer) + kRequestCodes + 4);
            // Source and destination overlap, hence memmove: two codes move from bytes 68-83 to
            // 72-87. The task, thread, type and header fields lie below 68, so they can still be
            // read afterwards.
            memmove(codes, bytes + kRequestCodes, 8ull * count);
            const rccrash_mach_return_t result = ctx->callback(
                get32(bytes + kRequestTask), static_cast<rccrash_thread_t>(get32(bytes + kRequestThread)),
                static_cast<int32_t>(get32(bytes + kRequestType)), codes, count, ctx->callback_context);
            // The callback's result is the answer itself. For a fault that came in as a signal,
            // success lets the faulting thread continue.
            reply(buffer, result);
        } else {
            reply(buffer, RCCRASH_MACH_FAILURE);
        }
    }
    // Reached only when the port set is gone; the other exits return from inside the loop.
    munmap(buffer, size);
    return endServerThread(ctx, self);
}

// Works on a partly built context too: it starts zeroed, and ports not yet allocated are skipped
// as invalid. No thread may be using ctx any more. Pass sync as true only when both the mutex and
// the condition were initialised.
void releaseContext(rccrash_exception_server_context_t* ctx, bool sync) {
    for (rccrash_port_t port : {ctx->server_port, ctx->notify_port, ctx->port_set})
        if (rccrash_port_valid(port)) rccrash_port_destroy(port);
    if (sync) {
        pthread_cond_destroy(&ctx->server_cond);
        pthread_mutex_destroy(&ctx->lock);
    }
    delete ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

std::unique_ptr<RCCrashMachExceptionServer> RCCrashMachExceptionServer::initWithCallBack(
    RCCrashMachExceptionServerCallback callback, void* context, platform::Error* error) {
    // 1.
    auto* ctx = new rccrash_exception_server_context_t();
    // The callback and its argument are stored before the thread exists, which is why serverLoop
    // reads them without the lock.
    ctx->callback = callback;
    ctx->callback_context = context;
    ctx->server_should_stop.store(0);
    // 2.
    int err = pthread_mutex_init(&ctx->lock, nullptr);
    // Until both the mutex and the condition exist, each failure undoes by hand just what was made
    // so far; releaseContext would destroy an object that was never initialised.
    if (err != 0) {
        platform::setError(error, posixError(err, "Mutex initialization failed"));
        delete ctx;
        return nullptr;
    }
    err = pthread_cond_init(&ctx->server_cond, nullptr);
    if (err != 0) {
        platform::setError(error, posixError(err, "Condition initialization failed"));
        pthread_mutex_destroy(&ctx->lock);
        delete ctx;
        return nullptr;
    }
    // From here on the mutex and condition both exist, so one cleanup serves every later port
    // failure.
    const auto fail = [&](rccrash_mach_return_t kr,
                          const char* text) -> std::unique_ptr<RCCrashMachExceptionServer> {
        platform::setError(error, machError(kr, text));
        releaseContext(ctx, true);
        return nullptr;
    };
    // 3.
    rccrash_mach_return_t kr = rccrash_port_allocate_receive(&ctx->server_port);
    if (kr != RCCRASH_MACH_SUCCESS) return fail(kr, "Failed to allocate exception server's port");
    kr = rccrash_port_allocate_receive(&ctx->notify_port);
    if (kr != RCCRASH_MACH_SUCCESS) return fail(kr, "Failed to allocate exception server's port");
    // Forwarding from the server thread waits on these.
    kr = rccrash_exception_reply_ports_prepare();
    if (kr != RCCRASH_MACH_SUCCESS) return fail(kr, "Failed to allocate exception server's port");
    // 4.
    kr = rccrash_port_insert_send_right(ctx->notify_port);
    if (kr != RCCRASH_MACH_SUCCESS) return fail(kr, "Failed to add send right to exception server's port");
    // 5.
    kr = rccrash_port_request_no_senders(ctx->server_port, ctx->notify_port);
    if (kr != RCCRASH_MACH_SUCCESS)
        return fail(kr, "Failed to request MACH_NOTIFY_NO_SENDERS on the exception server's port");
    // 6.
    kr = rccrash_port_allocate_set(&ctx->port_set);
    if (kr != RCCRASH_MACH_SUCCESS) return fail(kr, "Failed to allocate exception server's port set");
    // Both ports join one set so that a single blocking receive hears exception requests and the
    // stop message alike.
    kr = rccrash_port_move_member(ctx->server_port, ctx->port_set);
    if (kr != RCCRASH_MACH_SUCCESS) return fail(kr, "Failed to add exception server port to port set");
    kr = rccrash_port_move_member(ctx->notify_port, ctx->port_set);
    if (kr != RCCRASH_MACH_SUCCESS) return fail(kr, "Failed to add exception server notify port to port set");
    // 7.
    pthread_attr_t attr;
    err = pthread_attr_init(&attr);
    if (err != 0) {
        platform::setError(error, posixError(err, "Failed to initialize pthread_attr"));
        releaseContext(ctx, true);
        return nullptr;
    }
    // Nobody joins this thread; its end is announced through server_stopped instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // own alternate stack: serverLoop installs one before anything else.
    err = pthread_create(&thread, &attr, serverLoop, ctx);
    pthread_attr_destroy(&attr);
    // Without a thread nothing else holds ctx, so it can be released at once, with no stop message
    // or waiting.
    if (err != 0) {
        platform::setError(error, posixError(err, "Failed to create exception server thread"));
        releaseContext(ctx, true);
        return nullptr;
    }
    // The thread's id, as soon as it has one.
    pthread_mutex_lock(&ctx->lock);
    while (ctx->server_thread == 0) pthread_cond_wait(&ctx->server_cond, &ctx->lock);
    // The wait above tests server_thread in a loop, so it copes with spurious wakeups and with a
    // thread that published its id before the wait began.
    pthread_mutex_unlock(&ctx->lock);
    // The returned object now owns the context, and its destructor is what stops the thread.
    return std::unique_ptr<RCCrashMachExceptionServer>(new RCCrashMachExceptionServer(ctx));
}

// Stops the thread and frees the context once the thread has finished with it. It must not run on
// the server thread, for instance from inside the callback: only that thread sets server_stopped,
// so the wait would never end.
RCCrashMachExceptionServer::~RCCrashMachExceptionServer() {
    rccrash_exception_server_context_t* ctx = context_;
    uint32_t expected = 0;
    // The flag must be set before the message is sent, because serverLoop acts on the stop id only
    // when it finds the flag set.
    ctx->server_should_stop.compare_exchange_strong(expected, 1);
    rccrash_msg_header_t stop = {};
    // Copying a send right requires one to exist on the notify port; initWithCallBack added it for
    // this message.
    stop.bits = rccrash_msgh_bits(RCCRASH_MSG_TYPE_COPY_SEND, 0);
    stop.size = sizeof(stop);
    stop.remote_port = ctx->notify_port;
    stop.id = RCCRASH_EXCEPTION_SERVER_STOP_ID;
    const rccrash_mach_return_t kr = rccrash_msg_send(&stop);
    if (kr != RCCRASH_MACH_SUCCESS) {
        // The thread may still run: its context stays.
        platform::logFormat("Unexpected error sending termination message to background thread: %d", kr);
        return;
    }
    pthread_mutex_lock(&ctx->lock);
    while (!ctx->server_stopped) pthread_cond_wait(&ctx->server_cond, &ctx->lock);
    pthread_mutex_unlock(&ctx->lock);
    // server_stopped was set in the thread's last use of the context, so the ports, lock and
    // memory can go now.
    releaseContext(ctx, true);
}

// Returns the server's own port name with one more send reference, which the caller must drop. On
// failure it returns the null port and fills error.
rccrash_port_t RCCrashMachExceptionServer::copySendRightForServerAndReturningError(platform::Error* error) {
    pthread_mutex_lock(&context_->lock);
    const rccrash_mach_return_t kr = rccrash_port_insert_send_right(context_->server_port);
    const rccrash_port_t port = kr == RCCRASH_MACH_SUCCESS ? context_->server_port : RCCRASH_PORT_NULL;
    pthread_mutex_unlock(&context_->lock);
    if (kr != RCCRASH_MACH_SUCCESS)
        platform::setError(error, machError(kr, "Failed to insert Mach send right"));
    return port;
}

std::shared_ptr<RCCrashMachExceptionPort> RCCrashMachExceptionServer::exceptionPortWithMask(
    uint32_t mask, platform::Error* error) {
    const rccrash_port_t port = copySendRightForServerAndReturningError(error);
    if (!rccrash_port_valid(port)) return nullptr;
    // The copied right counts one reference and the new port object adds a second; dropping one
    // afterwards leaves the single reference that the object's destructor releases.
    auto result = std::make_shared<RCCrashMachExceptionPort>(port, mask, RCCRASH_EXCEPTION_SERVER_BEHAVIOR,
                                                             RCCRASH_EXCEPTION_SERVER_FLAVOR);
    rccrash_port_mod_send_refs(port, -1);  // the port object keeps its own
    return result;
}

rccrash_thread_t RCCrashMachExceptionServer::serverThread() const {
    // A server without a context is a programming error and ends the process; no error is returned
    // for it.
    if (!context_) {
        fprintf(stderr, "Assertion failed: No handler registered!\n");
        abort();
    }
    pthread_mutex_lock(&context_->lock);
    const rccrash_thread_t thread = context_->server_thread;
    pthread_mutex_unlock(&context_->lock);
    return thread;
}

// ---------------------------------------------------------------------------------------------
// Registrations

RCCrashMachExceptionPort::RCCrashMachExceptionPort(rccrash_port_t serverPort, uint32_t mask, int32_t behavior,
                                                   int32_t flavor)
    : serverPort_(serverPort), mask_(mask), behavior_(behavior), flavor_(flavor) {
    // An invalid port is allowed, as in a port set entry without a handler. It has no references
    // to count, so both constructor and destructor skip it.
    if (!rccrash_port_valid(serverPort_)) return;
    const rccrash_mach_return_t kr = rccrash_port_mod_send_refs(serverPort_, 1);
    if (kr != RCCRASH_MACH_SUCCESS)
        platform::logFormat("Unexpected error incrementing mach port reference: %d", kr);
}

// Gives back the reference the constructor took, leaving references held by others untouched.
RCCrashMachExceptionPort::~RCCrashMachExceptionPort() {
    if (!rccrash_port_valid(serverPort_)) return;
    const rccrash_mach_return_t kr = rccrash_port_mod_send_refs(serverPort_, -1);
    if (kr != RCCRASH_MACH_SUCCESS)
        platform::logFormat("Unexpected error decrementing mach port reference: %d", kr);
}

namespace {
// Shared ending of both registration calls. On failure previous is left as it was and error is
// filled.
bool finishSwap(rccrash_mach_return_t kr, const rccrash_mach_exception_port_set_t& swapped,
                std::shared_ptr<RCCrashMachExceptionPortSet>* previous, platform::Error* error) {
    if (kr != RCCRASH_MACH_SUCCESS) {
        platform::setError(error, machError(kr, "Failed to swap mach exception ports"));
        return false;
    }
    // The swapped-out rights are the port set's (or dropped with it when nobody asked).
    auto set = std::make_shared<RCCrashMachExceptionPortSet>(swapped);
    if (previous) *previous = std::move(set);
    return true;
}

// Shared ending of both fetches. The fetched rights pass to the returned set, so callers must not
// release them again; a failed fetch gives null and fills error.
std::shared_ptr<RCCrashMachExceptionPortSet> finishFetch(rccrash_mach_return_t kr,
                                                         const rccrash_mach_exception_port_set_t& current,
                                                         platform::Error* error) {
    if (kr != RCCRASH_MACH_SUCCESS) {
        platform::setError(error, machError(kr, "Failed to fetch mach exception ports"));
        return nullptr;
    }
    return std::make_shared<RCCrashMachExceptionPortSet>(current);
}
}  // namespace

// Replaces the task's handlers for the exception types in mask_. Passing null for previous
// discards the old registrations, so keep them if they are to be restored or forwarded to.
bool RCCrashMachExceptionPort::registerForTask(rccrash_port_t task,
                                               std::shared_ptr<RCCrashMachExceptionPortSet>* previous,
                                               platform::Error* error) const {
    rccrash_mach_exception_port_set_t swapped = {};
    const rccrash_mach_return_t kr =
        rccrash_task_swap_exception_ports(task, mask_, serverPort_, behavior_, flavor_, &swapped);
    return finishSwap(kr, swapped, previous, error);
}

// The same replacement for one thread, leaving the task's registrations alone.
bool RCCrashMachExceptionPort::registerForThread(rccrash_thread_t thread,
                                                 std::shared_ptr<RCCrashMachExceptionPortSet>* previous,
                                                 platform::Error* error) const {
    rccrash_mach_exception_port_set_t swapped = {};
    const rccrash_mach_return_t kr =
        rccrash_thread_swap_exception_ports(thread, mask_, serverPort_, behavior_, flavor_, &swapped);
    return finishSwap(kr, swapped, previous, error);
}

std::shared_ptr<RCCrashMachExceptionPortSet> RCCrashMachExceptionPort::exceptionPortsForTask(
    rccrash_port_t task, uint32_t mask, platform::Error* error) {
    rccrash_mach_exception_port_set_t current = {};
    // finishFetch takes current by reference, so it sees the filled values whatever order the
    // arguments are evaluated in. Passing it by value could hand over the empty set.
    return finishFetch(rccrash_task_get_exception_ports(task, mask, &current), current, error);
}

std::shared_ptr<RCCrashMachExceptionPortSet> RCCrashMachExceptionPort::exceptionPortsForThread(
    rccrash_thread_t thread, uint32_t mask, platform::Error* error) {
    rccrash_mach_exception_port_set_t current = {};
    return finishFetch(rccrash_thread_get_exception_ports(thread, mask, &current), current, error);
}

// Flattens port objects into parallel arrays where index i describes one registration. The arrays
// take no references of their own; set_ keeps the objects, and so their rights, alive as long as
// the representation.
RCCrashMachExceptionPortSet::RCCrashMachExceptionPortSet(
    std::vector<std::shared_ptr<RCCrashMachExceptionPort>> set)
    : set_(std::move(set)), representation_() {
    // Checked before the loop below writes into the representation's arrays by index.
    if (set_.size() > RCCRASH_EXC_TYPES_COUNT) {
        fprintf(stderr, "Assertion failed: Set size of %lu exceeds EXC_TYPES_COUNT (%lu)\n",
                static_cast<unsigned long>(set_.size()), static_cast<unsigned long>(RCCRASH_EXC_TYPES_COUNT));
        abort();
    }
    representation_.count = static_cast<uint32_t>(set_.size());
    for (size_t i = 0; i < set_.size(); ++i) {
        representation_.masks[i] = set_[i]->mask();
        representation_.ports[i] = set_[i]->server_port();
        representation_.behaviors[i] = set_[i]->behavior();
        representation_.flavors[i] = set_[i]->flavor();
    }
}

// Takes ownership of the send rights in representation: the caller must not release them
// afterwards.
RCCrashMachExceptionPortSet::RCCrashMachExceptionPortSet(
    const rccrash_mach_exception_port_set_t& representation)
    : representation_(representation) {
    if (representation.count > RCCRASH_EXC_TYPES_COUNT) {
        fprintf(stderr, "Assertion failed: Count of %lu exceeds EXC_TYPES_COUNT (%lu)\n",
                static_cast<unsigned long>(representation.count),
                static_cast<unsigned long>(RCCRASH_EXC_TYPES_COUNT));
        abort();
    }
    for (uint32_t i = 0; i < representation.count; ++i) {
        const rccrash_port_t port = representation.ports[i];
        set_.push_back(std::make_shared<RCCrashMachExceptionPort>(
            port, representation.masks[i], representation.behaviors[i], representation.flavors[i]));
        // Entries with an invalid port stay in set_, so its indexes still match the
        // representation; only the reference count is skipped.
        if (!rccrash_port_valid(port)) continue;
        // The port object has already added its own reference, so the count goes from 1 to 2 and
        // back to 1. Dropping the caller's reference first could let the right disappear in
        // between.
        const rccrash_mach_return_t kr = rccrash_port_mod_send_refs(port, -1);
        if (kr != RCCRASH_MACH_SUCCESS)
            platform::logFormat("Unexpected error decrementing mach port reference: %d", kr);
    }
}

// ---------------------------------------------------------------------------------------------
// Crash-time helpers

rccrash_mach_return_t rccrash_forward_mach_exception(rccrash_port_t task, rccrash_thread_t thread,
                                                     int32_t exception_type, const uint64_t* codes,
                                                     uint32_t code_count,
                                                     const rccrash_mach_exception_port_set_t* port_set) {
    // 1-2.
    if (!port_set || exception_type < 0 || exception_type >= 32) return RCCRASH_MACH_FAILURE;
    // The range check above keeps this shift defined. Type 1 gives mask 0x2 and type 6 gives 0x40.
    const uint32_t bit = 1u << exception_type;
    // The count is capped so that a larger value cannot take the search past the arrays.
    const uint32_t entries = port_set->count < static_cast<uint32_t>(RCCRASH_EXC_TYPES_COUNT)
                                 ? port_set->count
                                 : static_cast<uint32_t>(RCCRASH_EXC_TYPES_COUNT);
    int found = -1;
    for (uint32_t i = 0; i < entries; ++i) {
        // The first usable entry wins, even when a later one also covers this type.
        if (rccrash_port_valid(port_set->ports[i]) && (port_set->masks[i] & bit)) {
            found = static_cast<int>(i);
            break;
        }
    }
    if (found < 0) return RCCRASH_MACH_FAILURE;
    const rccrash_port_t port = port_set->ports[found];
    const int32_t behavior = port_set->behaviors[found];
    int32_t flavor = port_set->flavors[found];

    // 3. More codes than a request carries are refused by the raise itself.
    if (code_count > RCCRASH_EXCEPTION_CODE_MAX) return RCCRASH_MIG_ARRAY_TOO_LARGE;
    // The raises below carry 32-bit codes, so only the low half survives: 0x7f0000001000 becomes
    // 0x1000. The array can be filled without a bounds test because larger counts were refused
    // above.
    int32_t narrow[RCCRASH_EXCEPTION_CODE_MAX] = {};
    for (uint32_t i = 0; i < code_count; ++i) narrow[i] = static_cast<int32_t>(codes[i]);

    // 4.
    if (static_cast<uint32_t>(behavior) & RCCRASH_MACH_EXCEPTION_CODES) return RCCRASH_MACH_FAILURE;
    // This behavior sends only the thread and task, so no registers are fetched. Registrations
    // that ask for 64-bit codes were refused just before, since the codes have been narrowed.
    if (behavior == RCCRASH_EXCEPTION_DEFAULT)
        return rccrash_exception_raise(port, thread, task, exception_type, narrow, code_count);
    // The registers go into stack storage, so no allocation is needed here at crash time. count
    // goes in as the capacity in words and is then passed on as the length of the state.
    uint32_t state[RCCRASH_THREAD_STATE_MAX_WORDS];
    uint32_t count = RCCRASH_THREAD_STATE_MAX_WORDS;
    const rccrash_mach_return_t kr = rccrash_thread_get_state(thread, flavor, state, &count);
    if (kr != RCCRASH_MACH_SUCCESS) return kr;
    uint32_t newState[RCCRASH_THREAD_STATE_MAX_WORDS];
    uint32_t newCount = RCCRASH_THREAD_STATE_MAX_WORDS;
    switch (behavior) {
        // This form sends the registers without naming the thread or task; the identity form below
        // sends both.
        case RCCRASH_EXCEPTION_STATE:
            return rccrash_exception_raise_state(port, exception_type, narrow, code_count, &flavor, state,
                                                 count, newState, &newCount);
        case RCCRASH_EXCEPTION_STATE_IDENTITY:
            return rccrash_exception_raise_state_identity(port, thread, task, exception_type, narrow,
                                                          code_count, &flavor, state, count, newState,
                                                          &newCount);
        default:
            return RCCRASH_MACH_FAILURE;
    }
}

// Fills info with the signal that stands for an exception. When it returns false, info has not
// been touched.
bool rccrash_mach_exception_to_signal(int32_t exception_type, const uint64_t* codes, uint32_t code_count,
                                      siginfo_t* info) {
    // Two codes are needed because codes[0] selects the detail and codes[1] becomes the address.
    // The range covers the six types in the switch, so signo is set whenever the switch is
    // reached.
    if (code_count < 2 || exception_type < RCCRASH_EXC_BAD_ACCESS || exception_type > RCCRASH_EXC_BREAKPOINT)
        return false;
    int32_t signo = 0, code = 0;
    switch (exception_type) {
        case RCCRASH_EXC_BAD_ACCESS:
            // An unmapped address becomes a segmentation fault; other access failures, such as a
            // protection failure, become a bus error.
            if (codes[0] == static_cast<uint64_t>(RCCRASH_MACH_INVALID_ADDRESS)) {
                signo = 11;  // SIGSEGV
                code = 1;    // SEGV_MAPERR
            } else {
                // The number of this signal differs between systems, so the report's constant is
                // used here, not the host's SIGBUS.
                signo = RCCRASH_REPORT_SIGBUS;
                code = 2;  // BUS_ADRERR
            }
            break;
        case RCCRASH_EXC_BAD_INSTRUCTION:
            signo = 4;  // SIGILL
            break;
        case RCCRASH_EXC_ARITHMETIC:
            signo = 8;  // SIGFPE
            break;
        case RCCRASH_EXC_EMULATION:
            signo = RCCRASH_REPORT_SIGEMT;
            break;
        case RCCRASH_EXC_SOFTWARE:
            // For software exceptions codes[0] tells the cause: 0x10003 gives signal 9, and a
            // value not listed gives 6.
            switch (codes[0]) {
                case 0x10000:  // a bad system call
                    signo = RCCRASH_REPORT_SIGSYS;
                    break;
                case 0x10001:    // a write on a pipe with no reader
                    signo = 13;  // SIGPIPE
                    break;
                case 0x10003:   // killed
                    signo = 9;  // SIGKILL
                    break;
                default:
                    signo = 6;  // SIGABRT
                    break;
            }
            break;
        case RCCRASH_EXC_BREAKPOINT:
            signo = 5;  // SIGTRAP
            code = 1;   // TRAP_BRKPT
            break;
    }
    // Cleared first so that the fields not set below read as zero. Signals without a detail code,
    // such as 8, leave si_code at 0.
    memset(info, 0, sizeof(*info));
    info->si_signo = signo;
    info->si_code = code;
    info->si_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(codes[1]));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Delivery

bool rccrash_mach_exception_signal_callback(int signo, siginfo_t* info, ucontext_t* uap, void*,
                                            rccrash_signal_handler_callback_t* next) {
    // Hands the signal to the next handler in the chain. With no next handler the answer is false,
    // meaning unhandled.
    const auto passOn = [&] {
        return next ? rccrash_signal_handler_callback_next(next, signo, info, uap) : false;
    };
    const rccrash_thread_t self = rccrash_async_current_thread();
    // Without info there is no code or address to translate. A server thread goes straight to the
    // next handler because it is the one that would have to answer the message.
    if (!info || isServerThread(self)) return passOn();
    int32_t type;
    uint64_t codes[2];
    uint32_t count;
    // A signal with no matching exception is left to the other handlers.
    if (!rccrash_exception_from_signal(signo, info->si_code, reinterpret_cast<uint64_t>(info->si_addr), &type,
                                       codes, &count))
        return passOn();
    rccrash_port_t port;
    int32_t behavior, flavor;
    // With no port registered for this type there is nobody to ask, so the chain continues.
    if (!rccrash_exception_port_for(self, type, &port, &behavior, &flavor)) return passOn();

    // Still from here on: the report's writer takes these registers for this thread.
    rccrash_async_thread_state_t state;
    rccrash_async_thread_state_init_from_mcontext(&state, uap);
    // Must come before the delivery: the server's callback may write the report while this thread
    // is waiting, and it needs the registers of the fault, not those of the wait.
    rccrash_threads_declare_stopped(&state);
    // This thread waits here for the answer, for a limited time, so a server that does not reply
    // cannot hold it forever.
    const rccrash_mach_return_t kr =
        rccrash_exception_deliver(self, type, codes, count, RCCRASH_EXCEPTION_DELIVERY_TIMEOUT_MS);
    // Withdrawn whatever the result, because the saved registers stop being true as soon as this
    // thread moves on.
    rccrash_threads_withdraw_declaration();
    // Handled: the thread goes on where it stopped. Otherwise the fault stays unhandled, and the
    // signal's default action ends the process.
    return kr == RCCRASH_MACH_SUCCESS;
}

// Reply ports are prepared before the handlers are registered, so the first signal to arrive
// already finds them ready.
bool rccrash_mach_exception_delivery_install(platform::Error* error) {
    const rccrash_mach_return_t kr = rccrash_exception_reply_ports_prepare();
    if (kr != RCCRASH_MACH_SUCCESS) {
        platform::setError(error, machError(kr, "Failed to allocate exception server's port"));
        return false;
    }
    // The callback gets a null context because it ignores that argument. Registration stops at the
    // first signal that fails, and those registered before it stay registered.
    for (int signo : {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP}) {
        if (!RCCrashSignalHandler::sharedHandler().registerHandlerForSignal(
                signo, rccrash_mach_exception_signal_callback, nullptr, error))
            return false;
    }
    return true;
}
