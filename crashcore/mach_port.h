#pragma once
// A small port layer of our own, shaped like Mach's, on which the exception server runs. No kernel
// here delivers exceptions as messages, so this layer plays that part too:
//   - Ports live in one process-wide table. A port is a receive right with a queue of messages
//     (an AF_UNIX SOCK_SEQPACKET socket pair, which keeps message boundaries), a count of send
//     rights and, when asked for, a no-senders notification: when the last send right goes, a
//     message with id RCCRASH_NOTIFY_NO_SENDERS is sent to the notify port (once per request).
//     A port set receives from all its member ports at once.
//   - A message starts with rccrash_msg_header_t; its size is the whole message. On receipt the
//     header reads as Mach's does: remote port = the sender's reply port, local port = the port it
//     came to, and the disposition bits swapped with them.
//   - Exception ports: a table for the task and one per thread, {port, behaviour, flavour} for each
//     exception type, swapped and read as Mach's task and thread exception ports are.
//   - Raising: an exception request to a port in the form its behaviour asks for, waiting for the
//     handler's answer on a reply port from a pool made beforehand.
//   - Delivery: the crash signal handler turns a fault into an exception and hands it to the port
//     registered for it, while the faulting thread waits (see mach_exception.h).
// The task is RCCRASH_MACH_TASK_SELF; a thread is its kernel thread id. Everything a crash handler
// calls (send, receive, raise, delivery, the port lookups) takes no lock and allocates nothing;
// making and destroying ports, rights and registrations take the table's lock.
#include <cstdint>

#include "crashcore/async.h"
#include "crashcore/thread_state.h"

typedef uint32_t rccrash_port_t;
typedef int32_t rccrash_mach_return_t;

enum : rccrash_port_t {
    RCCRASH_PORT_NULL = 0,
    RCCRASH_PORT_DEAD = 0xffffffffu,
    // The task port of this process (never a name of the port table).
    RCCRASH_MACH_TASK_SELF = 0x7fff0001u,
};
// Not null and not dead.
inline bool rccrash_port_valid(rccrash_port_t port) {
    return port != RCCRASH_PORT_NULL && port != RCCRASH_PORT_DEAD;
}

// Results, with the values of their Mach counterparts.
enum : rccrash_mach_return_t {
    RCCRASH_MACH_SUCCESS = 0,
    RCCRASH_MACH_NO_SPACE = 3,
    RCCRASH_MACH_INVALID_ARGUMENT = 4,
    RCCRASH_MACH_FAILURE = 5,
    RCCRASH_MACH_RESOURCE_SHORTAGE = 6,
    RCCRASH_MACH_INVALID_NAME = 15,
    RCCRASH_MACH_INVALID_RIGHT = 17,
    RCCRASH_MACH_INVALID_VALUE = 18,
    RCCRASH_MACH_UREFS_OVERFLOW = 19,
    RCCRASH_MIG_ARRAY_TOO_LARGE = -307,
    RCCRASH_MIG_REPLY_MISMATCH = -301,
    RCCRASH_MSG_SEND_INVALID_DEST = 0x10000003,
    RCCRASH_MSG_SEND_MSG_TOO_SMALL = 0x10000008,
    RCCRASH_MSG_SEND_INVALID_HEADER = 0x10000010,
    RCCRASH_MSG_RCV_INVALID_NAME = 0x10004002,
    RCCRASH_MSG_RCV_TIMED_OUT = 0x10004003,
    RCCRASH_MSG_RCV_TOO_LARGE = 0x10004004,
    RCCRASH_MSG_RCV_PORT_DIED = 0x10004009,
};

// Port dispositions in a header's bits (remote: bits 0-4, local: bits 8-12).
enum : uint32_t {
    RCCRASH_MSG_TYPE_MOVE_RECEIVE = 16,
    RCCRASH_MSG_TYPE_MOVE_SEND = 17,
    RCCRASH_MSG_TYPE_MOVE_SEND_ONCE = 18,
    RCCRASH_MSG_TYPE_COPY_SEND = 19,
    RCCRASH_MSG_TYPE_MAKE_SEND = 20,
    RCCRASH_MSG_TYPE_MAKE_SEND_ONCE = 21,
    RCCRASH_MSGH_BITS_COMPLEX = 0x80000000u,
};
inline uint32_t rccrash_msgh_bits(uint32_t remote, uint32_t local) {
    return remote | (local << 8);
}
inline uint32_t rccrash_msgh_bits_remote(uint32_t bits) {
    return bits & 0x1f;
}
inline uint32_t rccrash_msgh_bits_local(uint32_t bits) {
    return (bits >> 8) & 0x1f;
}

typedef struct rccrash_msg_header {
    uint32_t bits;
    uint32_t size;  // bytes of the whole message
    rccrash_port_t remote_port;
    rccrash_port_t local_port;
    uint32_t voucher_port;
    int32_t id;
} rccrash_msg_header_t;
static_assert(sizeof(rccrash_msg_header_t) == 24);

// A port carried in a complex message (12 bytes).
typedef struct rccrash_msg_port_descriptor {
    rccrash_port_t name;
    uint32_t pad1;
    uint16_t pad2;
    uint8_t disposition;
    uint8_t type;  // 0: a port
} rccrash_msg_port_descriptor_t;
static_assert(sizeof(rccrash_msg_port_descriptor_t) == 12);

// The data representation record that precedes a request's or reply's data (8 bytes).
typedef struct rccrash_ndr_record {
    uint8_t mig_vers, if_vers, reserved1, mig_encoding, int_rep, char_rep, float_rep, reserved2;
} rccrash_ndr_record_t;
// This processor's representation (little-endian integers, ASCII, IEEE floats).
extern const rccrash_ndr_record_t rccrash_ndr_record;

// Message ids.
enum : int32_t {
    RCCRASH_NOTIFY_NO_SENDERS = 70,
    RCCRASH_EXCEPTION_RAISE_ID = 2401,       // then +1 state, +2 state and identity
    RCCRASH_MACH_EXCEPTION_RAISE_ID = 2405,  // the same with 64-bit codes
    RCCRASH_REPLY_ID_OFFSET = 100,
};

// Exception types, behaviours and the mask of a registration.
enum : int32_t {
    RCCRASH_EXC_BAD_ACCESS = 1,
    RCCRASH_EXC_BAD_INSTRUCTION = 2,
    RCCRASH_EXC_ARITHMETIC = 3,
    RCCRASH_EXC_EMULATION = 4,
    RCCRASH_EXC_SOFTWARE = 5,
    RCCRASH_EXC_BREAKPOINT = 6,
    RCCRASH_EXC_GUARD = 12,
    RCCRASH_EXC_TYPES_COUNT = 14,
    RCCRASH_EXCEPTION_DEFAULT = 1,
    RCCRASH_EXCEPTION_STATE = 2,
    RCCRASH_EXCEPTION_STATE_IDENTITY = 3,
};
constexpr uint32_t RCCRASH_MACH_EXCEPTION_CODES = 0x80000000u;  // behaviour flag: 64-bit codes
constexpr rccrash_mach_return_t RCCRASH_MACH_INVALID_ADDRESS = 1;
// Codes carried by one raised request, and words of thread state.
enum : uint32_t { RCCRASH_EXCEPTION_CODE_MAX = 2, RCCRASH_THREAD_STATE_MAX_WORDS = 144 };

// ---------------------------------------------------------------------------------------------
// Ports and rights

// A new port with a receive right (no send rights yet), or a new empty port set.
rccrash_mach_return_t rccrash_port_allocate_receive(rccrash_port_t* name);
rccrash_mach_return_t rccrash_port_allocate_set(rccrash_port_t* name);
// Destroys a receive right (its queued messages go; sends to it fail from now on, and it leaves
// its set) or a port set (its members stay, outside any set). Never while a thread receives on it.
rccrash_mach_return_t rccrash_port_destroy(rccrash_port_t name);
// Makes a send right from the receive right: one more user reference.
rccrash_mach_return_t rccrash_port_insert_send_right(rccrash_port_t name);
// Adds `delta` user references to the port's send right (negative: releases them). Releasing the
// last one sends the no-senders notification when one was requested. INVALID_VALUE for more than
// there are, INVALID_NAME for a name that is not a live port.
rccrash_mach_return_t rccrash_port_mod_send_refs(rccrash_port_t name, int32_t delta);
// The number of user references on the port's send right.
rccrash_mach_return_t rccrash_port_get_send_refs(rccrash_port_t name, uint32_t* refs);
// Asks for one no-senders notification to `notify` (replaces an earlier request). When the port
// has no send rights at the time, the notification is sent at once.
rccrash_mach_return_t rccrash_port_request_no_senders(rccrash_port_t name, rccrash_port_t notify);
// Moves a port into a set (a port is in at most one set; RCCRASH_PORT_NULL takes it out).
rccrash_mach_return_t rccrash_port_move_member(rccrash_port_t name, rccrash_port_t set);

// ---------------------------------------------------------------------------------------------
// Messages

// Sends message->size bytes to message->remote_port (local_port: where a reply should go, or
// null). Blocks only while the queue is full.
rccrash_mach_return_t rccrash_msg_send(const rccrash_msg_header_t* message);
// Receives one message on a port or a port set into `buffer` of `buffer_size` bytes, waiting at
// most `timeout_ms` (negative: for ever). A message larger than the buffer stays queued: the
// answer is RCCRASH_MSG_RCV_TOO_LARGE with the size it needs in buffer->size.
rccrash_mach_return_t rccrash_msg_receive(rccrash_port_t name, rccrash_msg_header_t* buffer,
                                          uint32_t buffer_size, int timeout_ms);

// ---------------------------------------------------------------------------------------------
// Exception ports

// Exception port registrations in a form a crash handler can read (228 bytes): the registrations
// before a swap or at a read, with equal {port, behaviour, flavour} gathered into one entry whose
// mask has all their types. From a swap or a read, every valid port comes with a user reference
// of its send right that the caller owns.
typedef struct rccrash_mach_exception_port_set {
    uint32_t count;
    uint32_t masks[RCCRASH_EXC_TYPES_COUNT];
    rccrash_port_t ports[RCCRASH_EXC_TYPES_COUNT];
    int32_t behaviors[RCCRASH_EXC_TYPES_COUNT];
    int32_t flavors[RCCRASH_EXC_TYPES_COUNT];
} rccrash_mach_exception_port_set_t;
static_assert(sizeof(rccrash_mach_exception_port_set_t) == 228);

// Registers `port` (null: none) for the exception types of `mask` of the task (RCCRASH_MACH_TASK_SELF)
// or of a thread of this process, returning what was registered for them before. The
// registration holds a send-right reference of its own.
rccrash_mach_return_t rccrash_task_swap_exception_ports(rccrash_port_t task, uint32_t mask,
                                                        rccrash_port_t port, int32_t behavior, int32_t flavor,
                                                        rccrash_mach_exception_port_set_t* previous);
rccrash_mach_return_t rccrash_thread_swap_exception_ports(rccrash_thread_t thread, uint32_t mask,
                                                          rccrash_port_t port, int32_t behavior,
                                                          int32_t flavor,
                                                          rccrash_mach_exception_port_set_t* previous);
rccrash_mach_return_t rccrash_task_get_exception_ports(rccrash_port_t task, uint32_t mask,
                                                       rccrash_mach_exception_port_set_t* current);
rccrash_mach_return_t rccrash_thread_get_exception_ports(rccrash_thread_t thread, uint32_t mask,
                                                         rccrash_mach_exception_port_set_t* current);
// The registration that receives an exception of `type` raised on `thread`: the thread's own,
// else the task's. False when there is none. Async-signal-safe.
bool rccrash_exception_port_for(rccrash_thread_t thread, int32_t type, rccrash_port_t* port,
                                int32_t* behavior, int32_t* flavor);

// ---------------------------------------------------------------------------------------------
// Thread state

// The thread's registers in the form `flavor` names (the native register model: its registers in
// model order, 64 bits each, as two 32-bit words, low first); *count is the room in words on the
// way in, the words written on the way out. Known only while the thread is held: declared stopped
// in its crash handler, or suspended by the report writer. Async-signal-safe.
rccrash_mach_return_t rccrash_thread_get_state(rccrash_thread_t thread, int32_t flavor, uint32_t* state,
                                               uint32_t* count);

// ---------------------------------------------------------------------------------------------
// Raising exceptions

// Makes the pool of reply ports that raising waits on (not async-safe; safe to call again).
rccrash_mach_return_t rccrash_exception_reply_ports_prepare(void);

// Sends an exception request of the given form to `port` and waits (timeout_ms; negative: for
// ever) for its reply: the handler's result, or the failure to reach it. At most
// RCCRASH_EXCEPTION_CODE_MAX codes (MIG_ARRAY_TOO_LARGE otherwise). A state the handler hands back
// goes to new_state when given. Async-signal-safe.
typedef struct rccrash_exception_raise_request {
    rccrash_port_t port;
    int32_t behavior;  // 1, 2 or 3, with RCCRASH_MACH_EXCEPTION_CODES for 64-bit codes
    rccrash_thread_t thread;
    rccrash_port_t task;
    int32_t type;
    const uint64_t* codes;  // each truncated to 32 bits without the 64-bit flag
    uint32_t code_count;
    int32_t flavor;             // state forms
    const uint32_t* state;      // state forms
    uint32_t state_count;       // words
    uint32_t* new_state;        // may be null
    uint32_t* new_state_count;  // room in words in, words out
} rccrash_exception_raise_request_t;
rccrash_mach_return_t rccrash_exception_raise_request(const rccrash_exception_raise_request_t* request,
                                                      int timeout_ms);

// The three raises of the 32-bit-code interface, as forwarding uses them.
rccrash_mach_return_t rccrash_exception_raise(rccrash_port_t port, rccrash_thread_t thread,
                                              rccrash_port_t task, int32_t type, const int32_t* codes,
                                              uint32_t code_count);
rccrash_mach_return_t rccrash_exception_raise_state(rccrash_port_t port, int32_t type, const int32_t* codes,
                                                    uint32_t code_count, int32_t* flavor,
                                                    const uint32_t* old_state, uint32_t old_state_count,
                                                    uint32_t* new_state, uint32_t* new_state_count);
rccrash_mach_return_t rccrash_exception_raise_state_identity(rccrash_port_t port, rccrash_thread_t thread,
                                                             rccrash_port_t task, int32_t type,
                                                             const int32_t* codes, uint32_t code_count,
                                                             int32_t* flavor, const uint32_t* old_state,
                                                             uint32_t old_state_count, uint32_t* new_state,
                                                             uint32_t* new_state_count);

// Hands an exception of the calling thread to the port registered for it, in that registration's
// form, and waits for the answer: the handler's result, or KERN_FAILURE when nothing is registered
// or the handler cannot be reached. Async-signal-safe.
rccrash_mach_return_t rccrash_exception_deliver(rccrash_thread_t thread, int32_t type, const uint64_t* codes,
                                                uint32_t code_count, int timeout_ms);

// The exception a fault signal stands for: SIGSEGV is a bad access {KERN_INVALID_ADDRESS,
// address}, SIGBUS a bad access {2, address}, SIGILL a bad instruction {code, address}, SIGFPE an
// arithmetic exception {code, address}, SIGTRAP a breakpoint {1, address}. False for any other
// signal, and for a signal that was sent rather than raised by a fault (code 0 or below).
bool rccrash_exception_from_signal(int signo, int code, uint64_t address, int32_t* type, uint64_t codes[2],
                                   uint32_t* code_count);
