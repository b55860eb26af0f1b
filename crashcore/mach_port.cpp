/*
 * Models Mach ports, messages and exception-port registrations inside one Linux process. A receive
 * port is a pair of connected Unix sockets in a fixed table: a send writes one message into one
 * end, a receive polls the other, for one port or for the members of a set. Registrations sit in
 * per-task and per-thread tables indexed by exception type and hold send-right references on their
 * ports. Raising looks up the port, builds a request, sends it and waits on a reply port that must
 * have been prepared beforehand. Table changes take locks; sending, receiving and port lookup work
 * through atomics without them.
 */
#include "crashcore/mach_port.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "crashcore/threads.h"

// Goes unchanged into the no-senders notification and the exception requests as their data
// representation field.
const rccrash_ndr_record_t rccrash_ndr_record = {0, 0, 0, 0, 1, 0, 0, 0};

namespace {

// ---------------------------------------------------------------------------------------------
// The port table. A name is ((index + 1) << 8) | generation, so a name outlives its port only as a
// name that no longer looks anything up.

enum Kind : int { kNone = 0, kReceive = 1, kSet = 2 };
// Also sizes the poll arrays on the stack of rccrash_msg_receive, so a larger table costs stack on
// the receiving thread.
constexpr uint32_t kMaxPorts = 64;

// One table entry. The fields are atomic because lookup, send and receive read them without
// g_portLock, while allocation, destruction and reference changes are made under it.
struct Port {
    std::atomic<uint32_t> name{0};  // 0: free
    std::atomic<int> kind{kNone};
    std::atomic<int> receiveFd{-1};
    // The other end of the pair: what is sent here comes out at receiveFd. Both stay -1 for a set.
    std::atomic<int> sendFd{-1};
    // Runs from 0 to 0xffff. It drives the no-senders notification; rccrash_msg_send does not
    // consult it.
    std::atomic<uint32_t> sendRefs{0};
    // A request is good for one message: it is cleared when the count falls to 0 and the
    // notification goes out.
    std::atomic<uint32_t> noSendersNotify{RCCRASH_PORT_NULL};
    // Membership is recorded here, in the member; the set keeps no list, so a receive on a set
    // scans the table.
    std::atomic<uint32_t> set{RCCRASH_PORT_NULL};
    // Survives destruction, so the next port in this slot gets another name. The first port of
    // slot 0 is 0x101, the one after it 0x102.
    uint8_t generation = 0;  // under the lock
};

// A port's index here is its name shifted right by 8, minus 1.
Port g_ports[kMaxPorts];
std::mutex g_portLock;

// Finds the entry by the index part and then compares the whole name, so a stale generation gives
// null: with 0x102 in slot 0, a lookup of 0x101 fails. It takes no lock itself, which lets the
// message functions use it and lets callers that hold g_portLock call it too.
Port* lookup(rccrash_port_t name) {
    if (!rccrash_port_valid(name)) return nullptr;
    const uint32_t index = (name >> 8) - 1;
    // A name below 256 has no index part, and subtracting 1 from it wraps around.
    if ((name >> 8) == 0 || index >= kMaxPorts) return nullptr;
    Port* p = &g_ports[index];
    return p->name.load(std::memory_order_acquire) == name ? p : nullptr;
}

// Takes the first free slot under the lock. After a failure the caller's name is null, unless the
// name pointer itself was null.
rccrash_mach_return_t allocate(Kind kind, rccrash_port_t* name) {
    if (!name) return RCCRASH_MACH_INVALID_ARGUMENT;
    *name = RCCRASH_PORT_NULL;
    std::lock_guard<std::mutex> lock(g_portLock);
    for (uint32_t i = 0; i < kMaxPorts; ++i) {
        Port& p = g_ports[i];
        if (p.name.load(std::memory_order_relaxed) != 0) continue;
        int fds[2] = {-1, -1};
        // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole message. A set has
        // no queue of its own and needs no sockets.
        if (kind == kReceive && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return RCCRASH_MACH_RESOURCE_SHORTAGE;
        // 255 is followed by 1, so an allocated name never has generation 0.
        p.generation = static_cast<uint8_t>(p.generation == 255 ? 1 : p.generation + 1);
        p.kind.store(kind, std::memory_order_relaxed);
        p.receiveFd.store(fds[0], std::memory_order_relaxed);
        p.sendFd.store(fds[1], std::memory_order_relaxed);
        p.sendRefs.store(0, std::memory_order_relaxed);
        p.noSendersNotify.store(RCCRASH_PORT_NULL, std::memory_order_relaxed);
        p.set.store(RCCRASH_PORT_NULL, std::memory_order_relaxed);
        const rccrash_port_t n = ((i + 1) << 8) | p.generation;
        // Stored last, with release order: a lookup that sees the name also sees the fields
        // written above.
        p.name.store(n, std::memory_order_release);
        *name = n;
        return RCCRASH_MACH_SUCCESS;
    }
    return RCCRASH_MACH_NO_SPACE;
}

// The no-senders notification: header, data representation, and a count that is always 0 here.
void sendNoSenders(rccrash_port_t notify) {
    struct {
        rccrash_msg_header_t header;
        rccrash_ndr_record_t ndr;
        uint32_t count;
    } message = {};
    // The destination travels as a send-once right and there is no reply port.
    message.header.bits = rccrash_msgh_bits(RCCRASH_MSG_TYPE_MOVE_SEND_ONCE, 0);
    message.header.size = sizeof(message);
    message.header.remote_port = notify;
    message.header.id = RCCRASH_NOTIFY_NO_SENDERS;
    message.ndr = rccrash_ndr_record;
    // The result is dropped: when the notify port has been destroyed in the meantime, the
    // notification simply does not happen.
    rccrash_msg_send(&message.header);
}

// What a right sent as `disposition` is when it arrives.
uint32_t arrived(uint32_t disposition) {
    // The receiver holds the right itself, so made and copied rights arrive as moved ones; a
    // send-once right stays send-once, and 0 means that no right was carried.
    switch (disposition) {
        case RCCRASH_MSG_TYPE_MAKE_SEND_ONCE:
        case RCCRASH_MSG_TYPE_MOVE_SEND_ONCE:
            return RCCRASH_MSG_TYPE_MOVE_SEND_ONCE;
        case 0:
            return 0;
        default:
            return RCCRASH_MSG_TYPE_MOVE_SEND;
    }
}

// ---------------------------------------------------------------------------------------------
// Exception port registrations.

struct ExceptionSlot {
    // A valid port here accounts for one send reference, taken when the slot is filled and given
    // back when it is replaced.
    std::atomic<uint32_t> port{RCCRASH_PORT_NULL};
    std::atomic<int32_t> behavior{0};
    std::atomic<int32_t> flavor{0};
};
// The number of threads that can have registrations of their own at one time. Places of ended
// threads are reused.
constexpr uint32_t kMaxThreadRegistrations = 16;
struct ThreadRegistrations {
    // 0 marks a place no thread has used yet.
    std::atomic<int32_t> tid{0};
    ExceptionSlot slots[RCCRASH_EXC_TYPES_COUNT];
};
// Indexed by exception type, as are the slots of a thread; index 0 stays unused.
ExceptionSlot g_taskExceptionPorts[RCCRASH_EXC_TYPES_COUNT];
ThreadRegistrations g_threadExceptionPorts[kMaxThreadRegistrations];
// Serialises swaps and reads of whole sets. Reference changes take g_portLock while this one is
// held, so the order is this lock first, then g_portLock.
std::mutex g_exceptionLock;

// Types 1 to 13 (bit 0 names no exception).
constexpr uint32_t kValidMask = ((1u << RCCRASH_EXC_TYPES_COUNT) - 1) & ~1u;

// Ignores the 64-bit code flag and checks that what remains is one of the behaviours from default
// to state-identity.
bool validBehavior(int32_t behavior) {
    const int32_t base =
        static_cast<int32_t>(static_cast<uint32_t>(behavior) & ~RCCRASH_MACH_EXCEPTION_CODES);
    return base >= RCCRASH_EXCEPTION_DEFAULT && base <= RCCRASH_EXCEPTION_STATE_IDENTITY;
}

// Gathers the registrations of `mask` into `info`, one entry per distinct {port, behaviour,
// flavour}, taking a reference for the caller on each valid port.
void gather(ExceptionSlot* slots, uint32_t mask, rccrash_mach_exception_port_set_t* info) {
    // A type with nothing registered is gathered as well, as part of an entry with a null port.
    // Each type adds at most one entry, so the count stays below RCCRASH_EXC_TYPES_COUNT.
    info->count = 0;
    for (int32_t type = 1; type < RCCRASH_EXC_TYPES_COUNT; ++type) {
        if (!(mask & (1u << type))) continue;
        const rccrash_port_t port = slots[type].port.load();
        const int32_t behavior = slots[type].behavior.load();
        const int32_t flavor = slots[type].flavor.load();
        uint32_t i = 0;
        for (; i < info->count; ++i) {
            if (info->ports[i] == port && info->behaviors[i] == behavior && info->flavors[i] == flavor) break;
        }
        // Types that share a registration share an entry: types 1, 2 and 3 on the same port,
        // behaviour and flavour give one entry with mask 0b1110.
        if (i < info->count) {
            info->masks[i] |= 1u << type;
            continue;
        }
        info->masks[i] = 1u << type;
        info->ports[i] = port;
        info->behaviors[i] = behavior;
        info->flavors[i] = flavor;
        info->count += 1;
        // One reference per entry, not per type, so whoever takes the set drops one for each
        // entry.
        if (rccrash_port_valid(port)) rccrash_port_mod_send_refs(port, 1);
    }
}

// Replaces the registrations of the types in the mask; the caller holds g_exceptionLock. The
// arguments are checked before anything changes, so a refused call leaves the slots and *previous
// as they were.
rccrash_mach_return_t swap(ExceptionSlot* slots, uint32_t mask, rccrash_port_t port, int32_t behavior,
                           int32_t flavor, rccrash_mach_exception_port_set_t* previous) {
    if (mask & ~kValidMask) return RCCRASH_MACH_INVALID_ARGUMENT;
    // A null port clears the registrations, and its behaviour is then not checked.
    if (rccrash_port_valid(port) && (!validBehavior(behavior) || !lookup(port)))
        return RCCRASH_MACH_INVALID_ARGUMENT;
    rccrash_mach_exception_port_set_t local;
    // Must come before the loop that overwrites the slots, since it reads the old values.
    gather(slots, mask, previous ? previous : &local);
    // Nobody receives the old set, so the references gather took on its ports are given back here.
    if (!previous) {
        for (uint32_t i = 0; i < local.count; ++i)
            if (rccrash_port_valid(local.ports[i])) rccrash_port_mod_send_refs(local.ports[i], -1);
    }
    for (int32_t type = 1; type < RCCRASH_EXC_TYPES_COUNT; ++type) {
        if (!(mask & (1u << type))) continue;
        // The new reference is taken before the old one is dropped. Registering the same port
        // again thus goes from 1 to 2 and back to 1, instead of touching 0 and setting off its
        // no-senders notification.
        if (rccrash_port_valid(port)) rccrash_port_mod_send_refs(port, 1);
        const rccrash_port_t old = slots[type].port.exchange(port);
        slots[type].behavior.store(behavior);
        slots[type].flavor.store(flavor);
        if (rccrash_port_valid(old)) rccrash_port_mod_send_refs(old, -1);
    }
    return RCCRASH_MACH_SUCCESS;
}

// Signal 0 delivers nothing and only checks that the thread exists in this process.
bool threadExists(rccrash_thread_t thread) {
    return thread > 0 && syscall(SYS_tgkill, getpid(), thread, 0) == 0;
}

// Takes no lock, because rccrash_exception_port_for calls it on the delivery path. The acquire
// load pairs with the release store that hands a place to a thread.
ThreadRegistrations* threadRegistrations(rccrash_thread_t thread) {
    for (auto& t : g_threadExceptionPorts)
        if (t.tid.load(std::memory_order_acquire) == thread) return &t;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Reply ports for raising.

constexpr uint32_t kReplyPorts = 8;
// The ports are made ahead of time because making one takes a mutex and opens sockets, which a
// thread in the middle of a fault should not do.
struct ReplyPort {
    std::atomic<uint32_t> port{RCCRASH_PORT_NULL};
    std::atomic<bool> busy{false};
};
ReplyPort g_replyPorts[kReplyPorts];

// Whoever gets a port owns it until it clears busy again. Null means that each prepared port is in
// use, or that none was prepared.
ReplyPort* claimReplyPort() {
    for (auto& r : g_replyPorts) {
        if (!rccrash_port_valid(r.port.load(std::memory_order_acquire))) continue;
        bool expected = false;
        if (r.busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return &r;
    }
    return nullptr;
}

// Drops whatever an earlier raise that stopped waiting left on the port.
void drain(rccrash_port_t name) {
    const Port* p = lookup(name);
    if (!p) return;
    const int fd = p->receiveFd.load();
    // 64 bytes do for a message of any size, since a sequenced-packet socket discards the part of
    // a record that does not fit.
    char scrap[64];
    // The bound keeps a sender that goes on writing from holding the raise here forever.
    for (int i = 0; i < 64; ++i) {
        if (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) < 0 && errno != EINTR) break;
    }
}

// Copies bytes, because the messages are built in byte arrays.
void put32(uint8_t* at, uint32_t v) {
    rccrash_async_memcpy(at, &v, 4);
}
uint32_t get32(const uint8_t* at) {
    uint32_t v;
    rccrash_async_memcpy(&v, at, 4);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ports and rights

rccrash_mach_return_t rccrash_port_allocate_receive(rccrash_port_t* name) {
    // The new port has a send count of 0; a right is added with rccrash_port_insert_send_right.
    return allocate(kReceive, name);
}

rccrash_mach_return_t rccrash_port_allocate_set(rccrash_port_t* name) {
    return allocate(kSet, name);
}

// Works for ports and sets. No no-senders notification is sent for a destroyed port: its request
// is just cleared.
rccrash_mach_return_t rccrash_port_destroy(rccrash_port_t name) {
    std::lock_guard<std::mutex> lock(g_portLock);
    Port* p = lookup(name);
    if (!p) return RCCRASH_MACH_INVALID_NAME;
    // The name goes first, so new lookups fail before the descriptors are closed and their numbers
    // can be reused by the system.
    p->name.store(0, std::memory_order_release);
    if (p->kind.load() == kSet) {
        for (auto& member : g_ports) {
            uint32_t expected = name;
            // Members outlive their set; the exchange changes only ports that belong to this one.
            member.set.compare_exchange_strong(expected, RCCRASH_PORT_NULL);
        }
    } else {
        const int r = p->receiveFd.exchange(-1);
        const int s = p->sendFd.exchange(-1);
        if (r >= 0) close(r);
        if (s >= 0) close(s);
    }
    p->kind.store(kNone);
    p->set.store(RCCRASH_PORT_NULL);
    p->sendRefs.store(0);
    p->noSendersNotify.store(RCCRASH_PORT_NULL);
    return RCCRASH_MACH_SUCCESS;
}

rccrash_mach_return_t rccrash_port_insert_send_right(rccrash_port_t name) {
    return rccrash_port_mod_send_refs(name, 1);
}

// Adds or removes references as one step: with 3 references, a delta of -4 is refused and the
// count stays 3.
rccrash_mach_return_t rccrash_port_mod_send_refs(rccrash_port_t name, int32_t delta) {
    rccrash_port_t notify = RCCRASH_PORT_NULL;
    {
        std::lock_guard<std::mutex> lock(g_portLock);
        Port* p = lookup(name);
        if (!p) return RCCRASH_MACH_INVALID_NAME;
        if (p->kind.load() != kReceive) return RCCRASH_MACH_INVALID_RIGHT;
        const uint32_t refs = p->sendRefs.load();
        // Negated in 64 bits, because the smallest int32_t has no positive counterpart in 32.
        if (delta < 0 && static_cast<uint32_t>(-static_cast<int64_t>(delta)) > refs)
            return RCCRASH_MACH_INVALID_VALUE;
        if (delta > 0 && refs + static_cast<uint64_t>(delta) > 0xffff) return RCCRASH_MACH_UREFS_OVERFLOW;
        const uint32_t now = static_cast<uint32_t>(static_cast<int64_t>(refs) + delta);
        p->sendRefs.store(now);
        // Taking the request out with the exchange makes it fire once. Only a drop to 0 counts; a
        // delta of 0 on an unused port sends nothing.
        if (now == 0 && delta < 0) notify = p->noSendersNotify.exchange(RCCRASH_PORT_NULL);
    }
    // Sent after the lock is released, since the send can block on a full socket and would then
    // hold up the other table operations.
    if (rccrash_port_valid(notify)) sendNoSenders(notify);
    return RCCRASH_MACH_SUCCESS;
}

// Writes *refs only on success.
rccrash_mach_return_t rccrash_port_get_send_refs(rccrash_port_t name, uint32_t* refs) {
    std::lock_guard<std::mutex> lock(g_portLock);
    const Port* p = lookup(name);
    if (!p || p->kind.load() != kReceive) return RCCRASH_MACH_INVALID_NAME;
    *refs = p->sendRefs.load();
    return RCCRASH_MACH_SUCCESS;
}

// Replaces an earlier request; a null notify port cancels it. A count that is already 0 sends
// nothing now: the message goes out at the next drop to 0.
rccrash_mach_return_t rccrash_port_request_no_senders(rccrash_port_t name, rccrash_port_t notify) {
    std::lock_guard<std::mutex> lock(g_portLock);
    Port* p = lookup(name);
    if (!p || p->kind.load() != kReceive) return RCCRASH_MACH_INVALID_NAME;
    const Port* n = lookup(notify);
    if (rccrash_port_valid(notify) && (!n || n->kind.load() != kReceive))
        return RCCRASH_MACH_INVALID_ARGUMENT;
    p->noSendersNotify.store(notify);
    return RCCRASH_MACH_SUCCESS;
}

// A port is in at most one set, so joining a set leaves the former one, and a null set just takes
// the port out.
rccrash_mach_return_t rccrash_port_move_member(rccrash_port_t name, rccrash_port_t set) {
    std::lock_guard<std::mutex> lock(g_portLock);
    Port* p = lookup(name);
    if (!p || p->kind.load() != kReceive) return RCCRASH_MACH_INVALID_NAME;
    if (set != RCCRASH_PORT_NULL) {
        const Port* s = lookup(set);
        if (!s || s->kind.load() != kSet) return RCCRASH_MACH_INVALID_RIGHT;
    }
    p->set.store(set);
    return RCCRASH_MACH_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Messages

rccrash_mach_return_t rccrash_msg_send(const rccrash_msg_header_t* message) {
    // The size in the header counts the header itself and must be a multiple of 4.
    if (!message || message->size < sizeof(rccrash_msg_header_t)) return RCCRASH_MSG_SEND_MSG_TOO_SMALL;
    if (message->size % 4 != 0) return RCCRASH_MSG_SEND_INVALID_HEADER;
    const Port* p = lookup(message->remote_port);
    if (!p || p->kind.load() != kReceive) return RCCRASH_MSG_SEND_INVALID_DEST;
    const int fd = p->sendFd.load();
    if (fd < 0) return RCCRASH_MSG_SEND_INVALID_DEST;
    // A raise can run inside a signal handler, where the interrupted code must find its errno
    // unchanged.
    const int saved = errno;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into an error return in place of a SIGPIPE.
        n = send(fd, message, message->size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    errno = saved;
    // A record is sent whole or not at all; whatever the reason for a failure, it is reported as
    // an invalid destination.
    return n == static_cast<ssize_t>(message->size) ? RCCRASH_MACH_SUCCESS : RCCRASH_MSG_SEND_INVALID_DEST;
}

// Waits for one message on a port or on the members of a set. A negative timeout waits without
// limit; otherwise the timeout applies to each poll, so a retry starts it afresh.
rccrash_mach_return_t rccrash_msg_receive(rccrash_port_t name, rccrash_msg_header_t* buffer,
                                          uint32_t buffer_size, int timeout_ms) {
    if (!buffer || buffer_size < sizeof(rccrash_msg_header_t)) return RCCRASH_MACH_INVALID_ARGUMENT;
    const Port* port = lookup(name);
    if (!port) return RCCRASH_MSG_RCV_INVALID_NAME;
    const int saved = errno;
    rccrash_mach_return_t result = RCCRASH_MSG_RCV_TIMED_OUT;
    // The poll list is rebuilt on each pass, because members can join, leave or be destroyed
    // between passes.
    for (;;) {
        struct pollfd fds[kMaxPorts];
        rccrash_port_t names[kMaxPorts];
        nfds_t count = 0;
        // A set without members leaves the list empty, and poll then just waits out the timeout.
        if (port->kind.load() == kSet) {
            for (auto& member : g_ports) {
                const rccrash_port_t n = member.name.load(std::memory_order_acquire);
                if (n == 0 || member.set.load() != name) continue;
                fds[count] = {member.receiveFd.load(), POLLIN, 0};
                names[count++] = n;
            }
        } else {
            fds[count] = {port->receiveFd.load(), POLLIN, 0};
            names[count++] = name;
        }
        // Checked after the descriptors were read: if the name has changed, the list may belong to
        // a destroyed port and must not be polled.
        if (port->name.load(std::memory_order_acquire) != name) {
            result = RCCRASH_MSG_RCV_PORT_DIED;
            break;
        }
        const int ready = poll(fds, count, timeout_ms < 0 ? -1 : timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            result = RCCRASH_MSG_RCV_INVALID_NAME;
            break;
        }
        if (ready == 0) {
            result = RCCRASH_MSG_RCV_TIMED_OUT;
            break;
        }
        bool again = false;
        // When several members are ready, the one that comes first in the table is served.
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // Peeking with MSG_TRUNC gives the true length of the message without removing it, so
            // one that is too large stays queued.
            const ssize_t size = recv(fds[i].fd, buffer, buffer_size, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (size < 0) {
                again = true;  // taken by another receiver, or interrupted
                continue;
            }
            if (static_cast<size_t>(size) > buffer_size) {
                // Tells the caller how large a buffer the next attempt needs.
                buffer->size = static_cast<uint32_t>(size);
                result = RCCRASH_MSG_RCV_TOO_LARGE;
                break;
            }
            const ssize_t got = recv(fds[i].fd, buffer, buffer_size, MSG_DONTWAIT);
            // Another receiver may have taken the message between the peek and this read.
            if (got < static_cast<ssize_t>(sizeof(rccrash_msg_header_t))) {
                again = true;
                continue;
            }
            // The header is turned round to the receiver's view: the remote port becomes the reply
            // port and the local port the one the message came in on, with their rights swapped
            // alike. A request sent with copy-send and make-send-once thus arrives with a
            // send-once right for the reply.
            const uint32_t bits = buffer->bits;
            const rccrash_port_t reply = buffer->local_port;
            buffer->bits =
                (bits & RCCRASH_MSGH_BITS_COMPLEX) |
                rccrash_msgh_bits(rccrash_port_valid(reply) ? arrived(rccrash_msgh_bits_local(bits)) : 0,
                                  arrived(rccrash_msgh_bits_remote(bits)));
            buffer->remote_port = reply;
            buffer->local_port = names[i];
            // The length actually received replaces the one the sender wrote.
            buffer->size = static_cast<uint32_t>(got);
            result = RCCRASH_MACH_SUCCESS;
            break;
        }
        if (result == RCCRASH_MACH_SUCCESS || result == RCCRASH_MSG_RCV_TOO_LARGE) break;
        // With a time limit, a wake-up that brought no message ends as timed out, unless a message
        // was lost to another receiver; then the wait starts again.
        if (!again && timeout_ms >= 0) break;
    }
    errno = saved;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Exception ports

rccrash_mach_return_t rccrash_task_swap_exception_ports(rccrash_port_t task, uint32_t mask,
                                                        rccrash_port_t port, int32_t behavior, int32_t flavor,
                                                        rccrash_mach_exception_port_set_t* previous) {
    // Registrations exist for this process only.
    if (task != RCCRASH_MACH_TASK_SELF) return RCCRASH_MACH_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_exceptionLock);
    return swap(g_taskExceptionPorts, mask, port, behavior, flavor, previous);
}

rccrash_mach_return_t rccrash_thread_swap_exception_ports(rccrash_thread_t thread, uint32_t mask,
                                                          rccrash_port_t port, int32_t behavior,
                                                          int32_t flavor,
                                                          rccrash_mach_exception_port_set_t* previous) {
    if (!threadExists(thread)) return RCCRASH_MACH_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_exceptionLock);
    ThreadRegistrations* regs = threadRegistrations(thread);
    if (!regs) {
        // A place of a thread that has ended is taken over (its registrations go).
        for (auto& t : g_threadExceptionPorts) {
            const int32_t tid = t.tid.load();
            // Passes over places of living threads and stops at the first one that is unused or
            // whose thread has ended.
            if (tid != 0 && threadExists(tid)) continue;
            for (auto& slot : t.slots) {
                // The old thread's references must go back, or its ports would never reach a count
                // of 0.
                const rccrash_port_t old = slot.port.exchange(RCCRASH_PORT_NULL);
                if (rccrash_port_valid(old)) rccrash_port_mod_send_refs(old, -1);
                slot.behavior.store(0);
                slot.flavor.store(0);
            }
            // Published after the slots are cleared, so a lookup that finds the new thread cannot
            // see the former thread's registrations.
            t.tid.store(thread, std::memory_order_release);
            regs = &t;
            break;
        }
        // Each place belongs to a thread that is still alive.
        if (!regs) return RCCRASH_MACH_RESOURCE_SHORTAGE;
    }
    return swap(regs->slots, mask, port, behavior, flavor, previous);
}

// The entries with a valid port carry a reference each, which the caller has to drop.
rccrash_mach_return_t rccrash_task_get_exception_ports(rccrash_port_t task, uint32_t mask,
                                                       rccrash_mach_exception_port_set_t* current) {
    if (task != RCCRASH_MACH_TASK_SELF || !current || (mask & ~kValidMask))
        return RCCRASH_MACH_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_exceptionLock);
    gather(g_taskExceptionPorts, mask, current);
    return RCCRASH_MACH_SUCCESS;
}

rccrash_mach_return_t rccrash_thread_get_exception_ports(rccrash_thread_t thread, uint32_t mask,
                                                         rccrash_mach_exception_port_set_t* current) {
    if (!threadExists(thread) || !current || (mask & ~kValidMask)) return RCCRASH_MACH_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_exceptionLock);
    ThreadRegistrations* regs = threadRegistrations(thread);
    if (!regs) {
        // A thread without a place reads like one with empty slots: a single entry with a null
        // port that covers the mask.
        static ExceptionSlot empty[RCCRASH_EXC_TYPES_COUNT];
        gather(empty, mask, current);
    } else {
        gather(regs->slots, mask, current);
    }
    return RCCRASH_MACH_SUCCESS;
}

// Finds where an exception goes: the thread's own registration first, then the task's. It takes no
// lock and no reference, and writes the outputs only when it returns true.
bool rccrash_exception_port_for(rccrash_thread_t thread, int32_t type, rccrash_port_t* port,
                                int32_t* behavior, int32_t* flavor) {
    if (type < 1 || type >= RCCRASH_EXC_TYPES_COUNT) return false;
    const ExceptionSlot* slots[2] = {nullptr, g_taskExceptionPorts};
    if (const ThreadRegistrations* regs = threadRegistrations(thread)) slots[0] = regs->slots;
    for (const ExceptionSlot* s : slots) {
        if (!s) continue;
        const rccrash_port_t p = s[type].port.load(std::memory_order_acquire);
        // A thread registered for other types has a null port here, and the search falls through
        // to the task.
        if (!rccrash_port_valid(p)) continue;
        *port = p;
        *behavior = s[type].behavior.load();
        *flavor = s[type].flavor.load();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Thread state

rccrash_mach_return_t rccrash_thread_get_state(rccrash_thread_t thread, int32_t flavor, uint32_t* state,
                                               uint32_t* count) {
    if (!state || !count) return RCCRASH_MACH_INVALID_ARGUMENT;
    rccrash_async_thread_state_t ts;
    rccrash_async_thread_state_init(&ts, rccrash_async_thread_state_native_flavor());
    // The native flavour is the one that can be read; another is refused.
    if (static_cast<uint32_t>(flavor) != ts.flavor) return RCCRASH_MACH_INVALID_ARGUMENT;
    // Registers declared for the thread are preferred; reading them from the thread itself is the
    // fallback.
    if (!rccrash_threads_declared_state(thread, &ts) &&
        rccrash_async_thread_state_init_from_thread(&ts, thread) != RCCRASH_ERROR_NONE)
        return RCCRASH_MACH_FAILURE;
    const uint32_t regs = rccrash_async_thread_state_reg_count(&ts);
    // On entry *count is the room in 32-bit words, two for each register; on success it becomes
    // the number written.
    if (*count < regs * 2) return RCCRASH_MACH_INVALID_ARGUMENT;
    for (uint32_t r = 0; r < regs; ++r) {
        const uint64_t v =
            rccrash_async_thread_state_has_reg(&ts, r) ? rccrash_async_thread_state_get_reg(&ts, r) : 0;
        // Low half first: 0x1122334455667788 becomes 0x55667788, then 0x11223344. A register
        // without a value is written as 0.
        state[2 * r] = static_cast<uint32_t>(v);
        state[2 * r + 1] = static_cast<uint32_t>(v >> 32);
    }
    *count = regs * 2;
    return RCCRASH_MACH_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Raising

rccrash_mach_return_t rccrash_exception_reply_ports_prepare(void) {
    // Can be called again: ports that are already there are kept, and after a failure the ones
    // made so far stay in use.
    for (auto& r : g_replyPorts) {
        if (rccrash_port_valid(r.port.load())) continue;
        rccrash_port_t port;
        const rccrash_mach_return_t kr = rccrash_port_allocate_receive(&port);
        if (kr != RCCRASH_MACH_SUCCESS) return kr;
        uint32_t expected = RCCRASH_PORT_NULL;
        // If another thread filled this place first, its port stays and the one made here is
        // destroyed.
        if (!r.port.compare_exchange_strong(expected, port)) rccrash_port_destroy(port);
    }
    return RCCRASH_MACH_SUCCESS;
}

// Sends one exception request and waits for its answer. The result is the handler's own, or the
// error that kept it from arriving. The message is built on the stack and the reply port comes
// from the prepared ones, so nothing is allocated here.
rccrash_mach_return_t rccrash_exception_raise_request(const rccrash_exception_raise_request_t* request,
                                                      int timeout_ms) {
    const bool wide = static_cast<uint32_t>(request->behavior) & RCCRASH_MACH_EXCEPTION_CODES;
    const int32_t base =
        static_cast<int32_t>(static_cast<uint32_t>(request->behavior) & ~RCCRASH_MACH_EXCEPTION_CODES);
    if (base < RCCRASH_EXCEPTION_DEFAULT || base > RCCRASH_EXCEPTION_STATE_IDENTITY)
        return RCCRASH_MACH_INVALID_ARGUMENT;
    // The state behaviour names neither thread nor task; the default one carries no registers.
    const bool identity = base != RCCRASH_EXCEPTION_STATE;
    const bool withState = base != RCCRASH_EXCEPTION_DEFAULT;
    // These two limits are what keeps the request within the fixed buffer below.
    if (request->code_count > RCCRASH_EXCEPTION_CODE_MAX) return RCCRASH_MIG_ARRAY_TOO_LARGE;
    if (withState && request->state_count > RCCRASH_THREAD_STATE_MAX_WORDS)
        return RCCRASH_MIG_ARRAY_TOO_LARGE;

    // The request: header, [descriptor count, thread, task], data representation, type, code
    // count, codes, [flavour, state count, state].
    alignas(8) uint8_t message[24 + 4 + 24 + 8 + 8 + 8 * RCCRASH_EXCEPTION_CODE_MAX + 8 +
                               4 * RCCRASH_THREAD_STATE_MAX_WORDS];
    uint32_t at = sizeof(rccrash_msg_header_t);
    uint32_t complex = 0;
    if (identity) {
        complex = RCCRASH_MSGH_BITS_COMPLEX;
        put32(message + at, 2);
        at += 4;
        // The thread id travels in the field of a port name.
        const rccrash_port_t names[2] = {static_cast<rccrash_port_t>(request->thread), request->task};
        for (rccrash_port_t name : names) {
            rccrash_msg_port_descriptor_t d = {name, 0, 0, RCCRASH_MSG_TYPE_COPY_SEND, 0};
            rccrash_async_memcpy(message + at, &d, sizeof d);
            at += sizeof d;
        }
    }
    rccrash_async_memcpy(message + at, &rccrash_ndr_record, sizeof rccrash_ndr_record);
    at += sizeof rccrash_ndr_record;
    put32(message + at, static_cast<uint32_t>(request->type));
    put32(message + at + 4, request->code_count);
    at += 8;
    for (uint32_t i = 0; i < request->code_count; ++i) {
        if (wide) {
            // Copied bytewise because the codes need not be 8-aligned: with both descriptors they
            // start at 24 + 4 + 24 + 8 + 8 = 68.
            rccrash_async_memcpy(message + at, &request->codes[i], 8);
            at += 8;
        } else {
            // Keeps the low 32 bits: 0x100000010 goes out as 0x10.
            put32(message + at, static_cast<uint32_t>(request->codes[i]));
            at += 4;
        }
    }
    if (withState) {
        put32(message + at, static_cast<uint32_t>(request->flavor));
        put32(message + at + 4, request->state_count);
        at += 8;
        rccrash_async_memcpy(message + at, request->state, 4 * request->state_count);
        at += 4 * request->state_count;
    }

    // From here on there is no early return, because the port has to be marked free at the end.
    ReplyPort* reply = claimReplyPort();
    if (!reply) return RCCRASH_MACH_RESOURCE_SHORTAGE;
    const rccrash_port_t replyPort = reply->port.load();
    // A late answer to an earlier raise could carry the very id expected now, so it has to be
    // removed before sending.
    drain(replyPort);

    rccrash_msg_header_t header = {};
    header.bits = complex | rccrash_msgh_bits(RCCRASH_MSG_TYPE_COPY_SEND, RCCRASH_MSG_TYPE_MAKE_SEND_ONCE);
    header.size = at;
    header.remote_port = request->port;
    header.local_port = replyPort;
    // The behaviour picks the id within its family: base 1 gives the first id, 2 the next, 3 the
    // one after. The reply is matched against this id.
    header.id = (wide ? RCCRASH_MACH_EXCEPTION_RAISE_ID : RCCRASH_EXCEPTION_RAISE_ID) + (base - 1);
    // Written last, because the size is known only once the body is complete. A default request
    // with two 64-bit codes has 68 + 16 = 84 bytes.
    rccrash_async_memcpy(message, &header, sizeof header);

    rccrash_mach_return_t result = rccrash_msg_send(reinterpret_cast<rccrash_msg_header_t*>(message));
    if (result == RCCRASH_MACH_SUCCESS) {
        // The reply: header, data representation, result, [flavour, state count, state].
        alignas(8) uint8_t answer[24 + 8 + 4 + 8 + 4 * RCCRASH_THREAD_STATE_MAX_WORDS];
        auto* answerHeader = reinterpret_cast<rccrash_msg_header_t*>(answer);
        result = rccrash_msg_receive(replyPort, answerHeader, sizeof answer, timeout_ms);
        if (result == RCCRASH_MSG_RCV_TOO_LARGE) {
            // The oversized reply stays on the port; the next raise that claims the port drains
            // it.
            result = RCCRASH_MIG_REPLY_MISMATCH;
        } else if (result == RCCRASH_MACH_SUCCESS) {
            // 36 bytes are the header (24), the data representation (8) and the result (4), the
            // least a reply must have.
            if (answerHeader->id != header.id + RCCRASH_REPLY_ID_OFFSET || answerHeader->size < 36) {
                result = RCCRASH_MIG_REPLY_MISMATCH;
            } else {
                result = static_cast<rccrash_mach_return_t>(get32(answer + 32));
                if (withState && result == RCCRASH_MACH_SUCCESS && request->new_state &&
                    request->new_state_count && answerHeader->size >= 44) {
                    // After the result at 32 come the flavour at 36, the word count at 40 and the
                    // state from 44.
                    const uint32_t words = get32(answer + 40);
                    // The count must fit both the caller's room and the bytes received: 34 words
                    // need a reply of at least 44 + 136 = 180 bytes. Otherwise the caller gets a
                    // count of 0, though the handler's result stands.
                    if (words <= *request->new_state_count && 44 + 4 * words <= answerHeader->size) {
                        rccrash_async_memcpy(request->new_state, answer + 44, 4 * words);
                        *request->new_state_count = words;
                    } else {
                        *request->new_state_count = 0;
                    }
                }
            }
        }
    }
    // Reached after a failed send or a timeout too; without it the port would be lost to later
    // raises.
    reply->busy.store(false, std::memory_order_release);
    return result;
}

namespace {
// Shared by the three raise functions with 32-bit codes. It widens the codes for the common
// request, whose behaviour lacks the 64-bit flag here and therefore narrows them again.
rccrash_mach_return_t raiseNarrow(rccrash_port_t port, int32_t behavior, rccrash_thread_t thread,
                                  rccrash_port_t task, int32_t type, const int32_t* codes,
                                  uint32_t code_count, int32_t* flavor, const uint32_t* old_state,
                                  uint32_t old_state_count, uint32_t* new_state, uint32_t* new_state_count) {
    if (code_count > RCCRASH_EXCEPTION_CODE_MAX) return RCCRASH_MIG_ARRAY_TOO_LARGE;
    uint64_t wide[RCCRASH_EXCEPTION_CODE_MAX] = {};
    // Going through uint32_t avoids sign extension: -1 becomes 0xFFFFFFFF.
    for (uint32_t i = 0; i < code_count; ++i) wide[i] = static_cast<uint32_t>(codes[i]);
    rccrash_exception_raise_request_t r = {};
    r.port = port;
    r.behavior = behavior;
    r.thread = thread;
    r.task = task;
    r.type = type;
    r.codes = wide;
    r.code_count = code_count;
    r.flavor = flavor ? *flavor : 0;
    r.state = old_state;
    r.state_count = old_state_count;
    r.new_state = new_state;
    r.new_state_count = new_state_count;
    // No time limit: the caller blocks until an answer arrives or the receive fails.
    return rccrash_exception_raise_request(&r, -1);
}
}  // namespace

rccrash_mach_return_t rccrash_exception_raise(rccrash_port_t port, rccrash_thread_t thread,
                                              rccrash_port_t task, int32_t type, const int32_t* codes,
                                              uint32_t code_count) {
    return raiseNarrow(port, RCCRASH_EXCEPTION_DEFAULT, thread, task, type, codes, code_count, nullptr,
                       nullptr, 0, nullptr, nullptr);
}

// The handler learns neither thread nor task, hence the 0 and the null port.
rccrash_mach_return_t rccrash_exception_raise_state(rccrash_port_t port, int32_t type, const int32_t* codes,
                                                    uint32_t code_count, int32_t* flavor,
                                                    const uint32_t* old_state, uint32_t old_state_count,
                                                    uint32_t* new_state, uint32_t* new_state_count) {
    return raiseNarrow(port, RCCRASH_EXCEPTION_STATE, 0, RCCRASH_PORT_NULL, type, codes, code_count, flavor,
                       old_state, old_state_count, new_state, new_state_count);
}

rccrash_mach_return_t rccrash_exception_raise_state_identity(rccrash_port_t port, rccrash_thread_t thread,
                                                             rccrash_port_t task, int32_t type,
                                                             const int32_t* codes, uint32_t code_count,
                                                             int32_t* flavor, const uint32_t* old_state,
                                                             uint32_t old_state_count, uint32_t* new_state,
                                                             uint32_t* new_state_count) {
    return raiseNarrow(port, RCCRASH_EXCEPTION_STATE_IDENTITY, thread, task, type, codes, code_count, flavor,
                       old_state, old_state_count, new_state, new_state_count);
}

// Delivers an exception to the port registered for the thread or, failing that, for the task.
// Whether the codes go out with 64 or 32 bits follows from the registered behaviour.
rccrash_mach_return_t rccrash_exception_deliver(rccrash_thread_t thread, int32_t type, const uint64_t* codes,
                                                uint32_t code_count, int timeout_ms) {
    rccrash_port_t port;
    int32_t behavior, flavor;
    if (!rccrash_exception_port_for(thread, type, &port, &behavior, &flavor)) return RCCRASH_MACH_FAILURE;
    rccrash_exception_raise_request_t r = {};
    r.port = port;
    r.behavior = behavior;
    r.thread = thread;
    r.task = RCCRASH_MACH_TASK_SELF;
    r.type = type;
    r.codes = codes;
    r.code_count = code_count;
    r.flavor = flavor;
    uint32_t state[RCCRASH_THREAD_STATE_MAX_WORDS];
    uint32_t count = RCCRASH_THREAD_STATE_MAX_WORDS;
    const int32_t base =
        static_cast<int32_t>(static_cast<uint32_t>(behavior) & ~RCCRASH_MACH_EXCEPTION_CODES);
    // The other behaviours send the registers along, so delivery fails when they cannot be read in
    // the registered flavour.
    if (base != RCCRASH_EXCEPTION_DEFAULT) {
        const rccrash_mach_return_t kr = rccrash_thread_get_state(thread, flavor, state, &count);
        if (kr != RCCRASH_MACH_SUCCESS) return RCCRASH_MACH_FAILURE;
        r.state = state;
        r.state_count = count;
    }
    // A timeout, a malformed reply and a handler's refusal all become the same failure. No room
    // for a new state was given, so one in the reply is ignored.
    return rccrash_exception_raise_request(&r, timeout_ms) == RCCRASH_MACH_SUCCESS ? RCCRASH_MACH_SUCCESS
                                                                                   : RCCRASH_MACH_FAILURE;
}

// Translates a fault signal into an exception type and two codes. A SIGSEGV at address 0x10 gives
// a bad access with the codes RCCRASH_MACH_INVALID_ADDRESS and 0x10. The outputs are untouched
// when it returns false.
bool rccrash_exception_from_signal(int signo, int code, uint64_t address, int32_t* type, uint64_t codes[2],
                                   uint32_t* code_count) {
    // On Linux a code of 0 or below marks a signal sent by kill, tgkill or sigqueue, not one
    // raised by a fault.
    if (code <= 0) return false;
    switch (signo) {
        case SIGSEGV:
            *type = RCCRASH_EXC_BAD_ACCESS;
            codes[0] = RCCRASH_MACH_INVALID_ADDRESS;
            break;
        case SIGBUS:
            *type = RCCRASH_EXC_BAD_ACCESS;
            codes[0] = 2;  // a protection failure
            break;
        case SIGILL:
            *type = RCCRASH_EXC_BAD_INSTRUCTION;
            // The signal's own code is passed on, as it is for SIGFPE.
            codes[0] = static_cast<uint64_t>(code);
            break;
        case SIGFPE:
            *type = RCCRASH_EXC_ARITHMETIC;
            codes[0] = static_cast<uint64_t>(code);
            break;
        case SIGTRAP:
            *type = RCCRASH_EXC_BREAKPOINT;
            codes[0] = 1;
            break;
        default:
            return false;
    }
    // The second code is the address for each of these signals.
    codes[1] = address;
    *code_count = 2;
    return true;
}
