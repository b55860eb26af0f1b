// The Mach exception server over our own port layer: the exception-to-signal table, the port
// layer's rights, sets and notifications, the server loop's answers (and its silences), the stop
// handshake, registrations and forwarding to an earlier handler that a test thread plays.
#include "crashcore/mach_exception.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crashcore/threads.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Exception to signal

struct MappingCase {
    // Shown as the trace of a failing row, so it names the row rather than taking part in any
    // check.
    const char* what;
    int32_t type;
    // The second code is also the address expected back, so a row with `mapped` set needs at least
    // two codes.
    std::vector<uint64_t> codes;
    bool mapped;
    // Read only when `mapped` is true; the zeros in the other rows are fillers and claim nothing.
    int signo;  // in the report's numbering
    int code;
};

// Each row gives an exception type and its codes and expects a signal number, a signal code and an
// address. Type 1 is split by its first code: 1 gives signal 11 with code 1, while 2 and 0x101
// both give signal 10 with code 2. The rows with one code or none expect a refusal.
TEST(MachExceptionMappingTest, TableGivesSignalCodeAndAddress) {
    const MappingCase cases[] = {
        {"bad access, invalid address", 1, {1, 0x1000}, true, 11, 1},
        {"bad access, protection failure", 1, {2, 0x2000}, true, 10, 2},
        {"bad access, any other code", 1, {0x101, 0x30}, true, 10, 2},
        {"bad instruction", 2, {1, 0x40}, true, 4, 0},
        {"arithmetic", 3, {1, 0x50}, true, 8, 0},
        {"emulation", 4, {0, 0x60}, true, 7, 0},
        {"software, bad system call", 5, {0x10000, 0x70}, true, 12, 0},
        {"software, broken pipe", 5, {0x10001, 0x80}, true, 13, 0},
        {"software, abort", 5, {0x10002, 0x90}, true, 6, 0},
        {"software, killed", 5, {0x10003, 0xa0}, true, 9, 0},
        {"software, anything else", 5, {7, 0xb0}, true, 6, 0},
        {"breakpoint", 6, {1, 0xc0}, true, 5, 1},
        {"three codes: the second is the address", 1, {1, 0xd0, 0xe0}, true, 11, 1},
        {"type 7 has no signal", 7, {1, 0}, false, 0, 0},
        {"type 0 has no signal", 0, {1, 0}, false, 0, 0},
        {"one code is too few", 1, {1}, false, 0, 0},
        {"no codes", 6, {}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        siginfo_t info;
        // The pattern keeps a field that the call left unset from passing as the zero that many
        // rows expect: an unwritten si_code would read 0x5a5a5a5a.
        memset(&info, 0x5a, sizeof info);
        const bool mapped = rccrash_mach_exception_to_signal(c.type, c.codes.data(),
                                                             static_cast<uint32_t>(c.codes.size()), &info);
        ASSERT_EQ(mapped, c.mapped);
        // Stops here for refused rows, because two of them have no second code and the address
        // check below would read past the end of the vector.
        if (!mapped) continue;
        EXPECT_EQ(info.si_signo, c.signo);
        EXPECT_EQ(info.si_code, c.code);
        // The address is the second code, not the last one: the row with {1, 0xd0, 0xe0} must give
        // 0xd0.
        EXPECT_EQ(reinterpret_cast<uint64_t>(info.si_addr), c.codes[1]);
    }
}

// The faults a crash handler turns into exceptions, and the signals it leaves alone.
TEST(MachExceptionMappingTest, FaultSignalsBecomeExceptionsThatMapBack) {
    // `first` is the first exception code expected. Both SIGSEGV rows expect 1, whatever their
    // signal code, while SIGILL and SIGFPE pass their own signal code on. `reportSigno` is the
    // signal after mapping back, in the report's numbering and not in Linux's.
    struct Case {
        int signo;
        int code;
        bool raised;
        int32_t type;
        uint64_t first;
        int reportSigno;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, true, 1, 1, 11},       {SIGSEGV, SEGV_ACCERR, true, 1, 1, 11},
        {SIGBUS, BUS_ADRERR, true, 1, 2, 10},         {SIGILL, ILL_ILLOPN, true, 2, ILL_ILLOPN, 4},
        {SIGFPE, FPE_INTDIV, true, 3, FPE_INTDIV, 8}, {SIGTRAP, 128, true, 6, 1, 5},
        {SIGSEGV, SI_USER, false, 0, 0, 0},           {SIGSEGV, SI_TKILL, false, 0, 0, 0},
        {SIGABRT, SI_TKILL, false, 0, 0, 0},          {SIGUSR1, 1, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + " code " + std::to_string(c.code));
        // Starts at a value that no row expects, so a call that returns true without setting the
        // type fails the comparison.
        int32_t type = -1;
        uint64_t codes[2] = {};
        uint32_t count = 0;
        // The last four rows must be refused. Two of them are SIGSEGV, so the signal number alone
        // does not decide: a SIGSEGV with SI_USER or SI_TKILL is left alone, and one with a fault
        // code is not.
        ASSERT_EQ(rccrash_exception_from_signal(c.signo, c.code, 0x1234, &type, codes, &count), c.raised);
        if (!c.raised) continue;
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(codes[0], c.first);
        EXPECT_EQ(codes[1], 0x1234u);
        siginfo_t info;
        // The way back keeps the signal but need not keep its code: SEGV_ACCERR becomes first code
        // 1, the same as SEGV_MAPERR, so only the signal number is compared. For SIGBUS the codes
        // {2, 0x1234} come back as 10, which is the report's number for it.
        ASSERT_TRUE(rccrash_mach_exception_to_signal(type, codes, count, &info));
        EXPECT_EQ(info.si_signo, c.reportSigno);
    }
}

// ---------------------------------------------------------------------------------------------
// The port layer

struct Message {
    // What the receive call returned. Look at it before `bytes`, which stays empty unless the
    // result was success or a message too large for the buffer.
    rccrash_mach_return_t kr;
    std::vector<uint8_t> bytes;
    // Views the start of `bytes` as a header, so it needs at least 24 bytes there. After a timeout
    // or an invalid name there is nothing to point at.
    const rccrash_msg_header_t* header() const {
        return reinterpret_cast<const rccrash_msg_header_t*>(bytes.data());
    }
    // Reads four bytes at a byte offset from the start of the message, header included. There is
    // no range check, so callers compare the message size first or rely on a layout they know.
    uint32_t word(size_t at) const {
        uint32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    }
};

// Receives one message into a private buffer and copies out what arrived. `room` is the size the
// receive call is told, which lets a test pretend to have a small buffer. A timeout of 0 takes
// what is already queued and does not wait.
Message receive(rccrash_port_t port, int timeout_ms, uint32_t room = 8192) {
    Message m;
    // 64-bit elements keep the header aligned, and the extra one covers the remainder of the
    // division: 8192 gives 1025 elements, or 8200 bytes, so the buffer is at least as large as
    // `room` says.
    std::vector<uint64_t> buffer(room / 8 + 1);
    auto* header = reinterpret_cast<rccrash_msg_header_t*>(buffer.data());
    m.kr = rccrash_msg_receive(port, header, room, timeout_ms);
    if (m.kr == RCCRASH_MACH_SUCCESS) {
        const auto* p = reinterpret_cast<const uint8_t*>(header);
        // The length comes from the header, so `bytes.size()` afterwards is the size the message
        // states, not the size of the buffer.
        m.bytes.assign(p, p + header->size);
    } else if (m.kr == RCCRASH_MSG_RCV_TOO_LARGE) {
        // Just the 24-byte header is kept here, since its size field tells how much room the
        // waiting message needs. Offsets from 24 on must not be read from such a result.
        m.bytes.assign(reinterpret_cast<const uint8_t*>(header),
                       reinterpret_cast<const uint8_t*>(header) + 24);
    }
    return m;
}

// Sends a header followed by zeros. `size` should be a multiple of 4 and at least 24, because the
// buffer has size / 4 words and the header is written into it: 40 gives 10 words, of which the
// last 4 are an empty body.
rccrash_mach_return_t sendSimple(rccrash_port_t to, rccrash_port_t reply, int32_t id, uint32_t size = 24) {
    std::vector<uint32_t> words(size / 4, 0);
    auto* h = reinterpret_cast<rccrash_msg_header_t*>(words.data());
    // The destination is used through a copied send right. A send-once right for the reply is made
    // only if a reply port was given; otherwise its disposition is 0, to go with the null name.
    h->bits = rccrash_msgh_bits(
        RCCRASH_MSG_TYPE_COPY_SEND,
        rccrash_port_valid(reply) ? static_cast<uint32_t>(RCCRASH_MSG_TYPE_MAKE_SEND_ONCE) : 0u);
    h->size = size;
    h->remote_port = to;
    h->local_port = reply;
    h->id = id;
    return rccrash_msg_send(h);
}

// Owns one receive right for the length of a scope. A copy would destroy the same name twice, so
// it is passed on by its `name` and not by value.
struct Port {
    rccrash_port_t name = RCCRASH_PORT_NULL;
    // An EXPECT, since a fatal assertion returns from its function and cannot be used in a
    // constructor.
    Port() { EXPECT_EQ(rccrash_port_allocate_receive(&name), RCCRASH_MACH_SUCCESS); }
    ~Port() { rccrash_port_destroy(name); }
};

// Follows the count of send rights through 0, 1, 3, 1 and 0. The message must come on the last
// step and at no other, and once for each request made.
TEST(MachPortTest, LastSendRightSendsOneNoSendersNotification) {
    Port port, notify;
    // Asked for while the port has no send right yet. The empty receive further down shows that
    // this first zero does not count: the count has to drop to zero to trigger the message.
    ASSERT_EQ(rccrash_port_request_no_senders(port.name, notify.name), RCCRASH_MACH_SUCCESS);
    ASSERT_EQ(rccrash_port_insert_send_right(port.name), RCCRASH_MACH_SUCCESS);
    ASSERT_EQ(rccrash_port_mod_send_refs(port.name, 2), RCCRASH_MACH_SUCCESS);
    uint32_t refs = 0;
    ASSERT_EQ(rccrash_port_get_send_refs(port.name, &refs), RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(refs, 3u);
    ASSERT_EQ(rccrash_port_mod_send_refs(port.name, -2), RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(receive(notify.name, 0).kr, RCCRASH_MSG_RCV_TIMED_OUT) << "a sender is left";

    ASSERT_EQ(rccrash_port_mod_send_refs(port.name, -1), RCCRASH_MACH_SUCCESS);
    // Received with a timeout of 0, so the notification must already be queued when the call that
    // released the last right returns.
    const Message m = receive(notify.name, 0);
    ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(m.header()->id, RCCRASH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(m.header()->local_port, notify.name);

    // Releasing more than there are is refused; the request was used up.
    EXPECT_EQ(rccrash_port_mod_send_refs(port.name, -1), RCCRASH_MACH_INVALID_VALUE);
    // Takes the count from 0 to 1 and back to 0 a second time. No new request was made in between,
    // so the receive below must find nothing.
    ASSERT_EQ(rccrash_port_mod_send_refs(port.name, 1), RCCRASH_MACH_SUCCESS);
    ASSERT_EQ(rccrash_port_mod_send_refs(port.name, -1), RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(receive(notify.name, 0).kr, RCCRASH_MSG_RCV_TIMED_OUT);
}

// A receive on the set must return what was sent to a member, say which member it was, and carry
// the right to answer. The same receive path is then tried with too little room and on a destroyed
// set.
TEST(MachPortTest, PortSetReceivesFromItsMembersWithTheReplyPortAsRemote) {
    Port a, b, reply, outside;
    rccrash_port_t set;
    // The set is a bare name without a `Port` around it, so the test destroys it itself at the
    // end.
    ASSERT_EQ(rccrash_port_allocate_set(&set), RCCRASH_MACH_SUCCESS);
    ASSERT_EQ(rccrash_port_move_member(a.name, set), RCCRASH_MACH_SUCCESS);
    ASSERT_EQ(rccrash_port_move_member(b.name, set), RCCRASH_MACH_SUCCESS);
    // The refused move leaves `a` where it was: the large message sent to it further down still
    // arrives through the set.
    EXPECT_EQ(rccrash_port_move_member(a.name, outside.name), RCCRASH_MACH_INVALID_RIGHT) << "not a set";

    // Queued before the message to `b`, so a set that also took messages from ports outside it
    // would have this one waiting as well.
    ASSERT_EQ(sendSimple(outside.name, RCCRASH_PORT_NULL, 1), RCCRASH_MACH_SUCCESS);
    ASSERT_EQ(sendSimple(b.name, reply.name, 2, 40), RCCRASH_MACH_SUCCESS);
    const Message m = receive(set, 0);
    ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(m.header()->id, 2);
    EXPECT_EQ(m.header()->size, 40u);
    // The local port is the member the message was sent to, not the set. A receiver that serves
    // several ports tells them apart by this field.
    EXPECT_EQ(m.header()->local_port, b.name);
    EXPECT_EQ(m.header()->remote_port, reply.name);
    // The sender asked for a send-once right to be made. The receiver finds it as a right to be
    // moved, which is the disposition it needs for sending its answer.
    EXPECT_EQ(rccrash_msgh_bits_remote(m.header()->bits), RCCRASH_MSG_TYPE_MOVE_SEND_ONCE);
    EXPECT_EQ(receive(set, 0).kr, RCCRASH_MSG_RCV_TIMED_OUT) << "the outside port's message is not the set's";

    // A message larger than the buffer stays queued, with the size it needs.
    ASSERT_EQ(sendSimple(a.name, RCCRASH_PORT_NULL, 3, 6000), RCCRASH_MACH_SUCCESS);
    // 4096 bytes are offered for a message of 6000, so the receive fails but reports the size. The
    // next receive, with 8192 bytes, gets the same message.
    const Message small = receive(set, 0, 4096);
    ASSERT_EQ(small.kr, RCCRASH_MSG_RCV_TOO_LARGE);
    EXPECT_EQ(small.header()->size, 6000u);
    const Message large = receive(set, 0, 8192);
    ASSERT_EQ(large.kr, RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(large.header()->id, 3);

    EXPECT_EQ(rccrash_port_destroy(set), RCCRASH_MACH_SUCCESS);
    // A destroyed name is refused both here and in the receive that follows; the receive returns
    // an error at once instead of timing out.
    EXPECT_EQ(rccrash_port_destroy(set), RCCRASH_MACH_INVALID_NAME);
    EXPECT_EQ(receive(set, 0).kr, RCCRASH_MSG_RCV_INVALID_NAME);
}

// Each call has one thing wrong with it, so the expected error can be put down to that: a
// destroyed, null or dead destination, a size below the header, or a bad mask, behaviour or task.
TEST(MachPortTest, BadNamesAndMessagesAreRefused) {
    rccrash_port_t gone;
    ASSERT_EQ(rccrash_port_allocate_receive(&gone), RCCRASH_MACH_SUCCESS);
    ASSERT_EQ(rccrash_port_destroy(gone), RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(sendSimple(gone, RCCRASH_PORT_NULL, 1), RCCRASH_MSG_SEND_INVALID_DEST);
    EXPECT_EQ(sendSimple(RCCRASH_PORT_NULL, RCCRASH_PORT_NULL, 1), RCCRASH_MSG_SEND_INVALID_DEST);
    EXPECT_EQ(sendSimple(RCCRASH_PORT_DEAD, RCCRASH_PORT_NULL, 1), RCCRASH_MSG_SEND_INVALID_DEST);
    EXPECT_EQ(rccrash_port_mod_send_refs(gone, 1), RCCRASH_MACH_INVALID_NAME);
    Port port;
    // The destination is a live port, which leaves the size as the reason for the refusal: 20
    // bytes is less than the 24-byte header.
    rccrash_msg_header_t tiny = {};
    tiny.remote_port = port.name;
    tiny.size = 20;
    EXPECT_EQ(rccrash_msg_send(&tiny), RCCRASH_MSG_SEND_MSG_TOO_SMALL);
    // A mask holds one bit for each exception type, at the position of its number, so 1u would
    // stand for type 0. The call is refused and registers nothing, so there is nothing to put back
    // afterwards.
    EXPECT_EQ(rccrash_task_swap_exception_ports(RCCRASH_MACH_TASK_SELF, 1u, port.name, 1, 4, nullptr),
              RCCRASH_MACH_INVALID_ARGUMENT)
        << "bit 0 names no exception";
    EXPECT_EQ(rccrash_task_swap_exception_ports(RCCRASH_MACH_TASK_SELF, 2u, port.name, 9, 4, nullptr),
              RCCRASH_MACH_INVALID_ARGUMENT)
        << "no such behaviour";
    EXPECT_EQ(rccrash_task_swap_exception_ports(12345, 2u, port.name, 1, 4, nullptr),
              RCCRASH_MACH_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------------------------------------
// The server loop

struct Call {
    rccrash_port_t task;
    rccrash_thread_t thread;
    int32_t type;
    // A copy of the codes, so the record does not depend on the message buffer after the callback
    // has returned.
    std::vector<uint64_t> codes;
};

// Filled on the server's thread and read on the test's, with `lock` guarding `calls`. The default
// `answer` differs from both success and RCCRASH_MACH_FAILURE, so a reply that carries it can be
// told from one the server made up itself.
struct Recorder {
    std::mutex lock;
    std::vector<Call> calls;
    rccrash_mach_return_t answer = RCCRASH_MACH_INVALID_ARGUMENT;
};

// The callback given to the server; `context` is the `Recorder`. It stores the arguments under the
// lock, and its return value is what the requester finds at offset 32 of the reply.
rccrash_mach_return_t recordCall(rccrash_port_t task, rccrash_thread_t thread, int32_t type,
                                 const uint64_t* codes, uint32_t count, void* context) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(r->lock);
    r->calls.push_back({task, thread, type, std::vector<uint64_t>(codes, codes + count)});
    return r->answer;
}

// An exception request with 64-bit codes; `claimed` is the code count it states.
std::vector<uint8_t> request(rccrash_port_t to, rccrash_port_t reply, int32_t id, uint32_t thread,
                             int32_t type, const std::vector<uint64_t>& codes, uint32_t claimed) {
    // The fixed part is 68 bytes: header 24, descriptor count 4, two descriptors of 12, data
    // representation record 8, type 4 and code count 4. Two codes therefore make 84 bytes, and
    // none leaves 68.
    std::vector<uint8_t> m(68 + 8 * codes.size());
    rccrash_msg_header_t h = {};
    // Marked complex because the body carries port descriptors, one for the thread and one for the
    // task.
    h.bits = RCCRASH_MSGH_BITS_COMPLEX |
             rccrash_msgh_bits(RCCRASH_MSG_TYPE_COPY_SEND, RCCRASH_MSG_TYPE_MAKE_SEND_ONCE);
    // The size follows from the codes really present and not from `claimed`, so a test can send a
    // count that disagrees with the length.
    h.size = static_cast<uint32_t>(m.size());
    h.remote_port = to;
    h.local_port = reply;
    h.id = id;
    memcpy(m.data(), &h, sizeof h);
    const auto put = [&](size_t at, uint32_t v) { memcpy(m.data() + at, &v, 4); };
    // Two descriptors follow, at offsets 28 and 40. Only their names are filled in; the rest of
    // each stays zero.
    put(24, 2);
    put(28, thread);
    put(40, RCCRASH_MACH_TASK_SELF);
    memcpy(m.data() + 52, &rccrash_ndr_record, 8);
    put(60, static_cast<uint32_t>(type));
    put(64, claimed);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!codes.empty()) memcpy(m.data() + 68, codes.data(), 8 * codes.size());
    return m;
}

// Copies the bytes into 32-bit words so that the header is aligned when it is sent. The word count
// is rounded up, while the size in the header stays that of `m`.
rccrash_mach_return_t send(const std::vector<uint8_t>& m) {
    std::vector<uint32_t> aligned((m.size() + 3) / 4);
    memcpy(aligned.data(), m.data(), m.size());
    return rccrash_msg_send(reinterpret_cast<rccrash_msg_header_t*>(aligned.data()));
}

// Gives each test its own running server, with `recordCall` as the callback and a port to receive
// the answers on. Requests go to `ctx_->server_port` or to a copied send right for it, and
// `answer()` then waits up to a minute.
class MachServerTest : public testing::Test {
  protected:
    void SetUp() override {
        platform::Error error;
        server_ = RCCrashMachExceptionServer::initWithCallBack(recordCall, &recorder_, &error);
        ASSERT_TRUE(server_) << error.description();
        ctx_ = server_->context();
    }
    // The next message on the reply port (waits: the server answers in its own time).
    Message answer() { return receive(reply_.name, 60000); }

    // Declared before the server and so destroyed after it: the server's thread holds a pointer to
    // this as the callback's context.
    Recorder recorder_;
    std::unique_ptr<RCCrashMachExceptionServer> server_;
    // Borrowed from `server_`. Once `server_` is reset it must not be used, so anything needed
    // from it has to be copied out before.
    rccrash_exception_server_context_t* ctx_ = nullptr;
    Port reply_;
};

// Sends one well-formed request and checks both ends of it: the arguments that reach the callback,
// and each part of the reply. The second code has its upper half set, so cutting it to 32 bits on
// the way would show.
TEST_F(MachServerTest, RequestIsHandedToTheCallbackAndAnsweredIn36Bytes) {
    const rccrash_port_t port = server_->copySendRightForServerAndReturningError();
    ASSERT_TRUE(rccrash_port_valid(port));
    EXPECT_EQ(server_->serverThread(), ctx_->server_thread);
    EXPECT_NE(server_->serverThread(), rccrash_async_current_thread());
    ASSERT_EQ(send(request(port, reply_.name, 2405, 4242, 1, {1, 0xfffffffffffffff0ull}, 2)),
              RCCRASH_MACH_SUCCESS);
    const Message m = answer();
    ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
    // 24 bytes of header, 8 of data representation record and 4 of result.
    ASSERT_EQ(m.bytes.size(), 36u);
    EXPECT_EQ(m.header()->size, 36u);
    // The reply's id is the request's plus 100.
    EXPECT_EQ(m.header()->id, 2505);
    // Sent to the request's reply port with its (send-once) disposition, and no reply port.
    EXPECT_EQ(m.header()->local_port, reply_.name);
    EXPECT_EQ(m.header()->remote_port, RCCRASH_PORT_NULL);
    EXPECT_EQ(rccrash_msgh_bits_local(m.header()->bits), RCCRASH_MSG_TYPE_MOVE_SEND_ONCE);
    EXPECT_EQ(m.header()->bits & RCCRASH_MSGH_BITS_COMPLEX, 0u);
    EXPECT_EQ(memcmp(m.bytes.data() + 24, &rccrash_ndr_record, 8), 0);
    EXPECT_EQ(static_cast<int32_t>(m.word(32)), RCCRASH_MACH_INVALID_ARGUMENT) << "the callback's result";

    std::lock_guard<std::mutex> lock(recorder_.lock);
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls[0].task, RCCRASH_MACH_TASK_SELF);
    EXPECT_EQ(recorder_.calls[0].thread, 4242);
    EXPECT_EQ(recorder_.calls[0].type, 1);
    EXPECT_EQ(recorder_.calls[0].codes, (std::vector<uint64_t>{1, 0xfffffffffffffff0ull}));
    // Gives back the send right that `copySendRightForServerAndReturningError` handed to the
    // caller.
    rccrash_port_mod_send_refs(port, -1);
}

TEST_F(MachServerTest, ShortMessagesGetFailureAndStopNeedsTheFlag) {
    // A message of 75 bytes or fewer is answered KERN_FAILURE without the callback; so is the stop
    // message while no stop was asked for.
    const auto shortRequest = request(ctx_->server_port, reply_.name, 77, 1, 1, {}, 0);
    // Pins the size that puts this request under the limit: without codes it is just the fixed
    // part.
    ASSERT_EQ(shortRequest.size(), 68u);
    ASSERT_EQ(send(shortRequest), RCCRASH_MACH_SUCCESS);
    Message m = answer();
    ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
    // The id is not one of an exception request, yet the answer still follows the rule of adding
    // 100: 77 becomes 177.
    EXPECT_EQ(m.header()->id, 177);
    EXPECT_EQ(static_cast<int32_t>(m.word(32)), RCCRASH_MACH_FAILURE);

    // Goes to the notification port, where the stop message belongs, but nobody has asked the
    // server to stop. It must be refused like a request that makes no sense, and the thread must
    // carry on.
    ASSERT_EQ(sendSimple(ctx_->notify_port, reply_.name, RCCRASH_EXCEPTION_SERVER_STOP_ID),
              RCCRASH_MACH_SUCCESS);
    m = answer();
    ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(m.header()->id, RCCRASH_EXCEPTION_SERVER_STOP_ID + 100);
    EXPECT_EQ(static_cast<int32_t>(m.word(32)), RCCRASH_MACH_FAILURE);

    // The loop goes on.
    ASSERT_EQ(send(request(ctx_->server_port, reply_.name, 2405, 7, 6, {1, 2}, 2)), RCCRASH_MACH_SUCCESS);
    m = answer();
    ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(m.header()->id, 2505);
    std::lock_guard<std::mutex> lock(recorder_.lock);
    // Of the three messages answered in this test, just the last one reached the callback.
    EXPECT_EQ(recorder_.calls.size(), 1u);
}

TEST_F(MachServerTest, NoSendersNotificationDoesNotStopTheLoop) {
    const rccrash_port_t port = server_->copySendRightForServerAndReturningError();
    ASSERT_TRUE(rccrash_port_valid(port));
    // The count goes from 1 to 0, which queues the notification for the server's loop.
    ASSERT_EQ(rccrash_port_mod_send_refs(port, -1), RCCRASH_MACH_SUCCESS);  // the last sender: notified

    ASSERT_EQ(send(request(ctx_->server_port, reply_.name, 2405, 9, 3, {1, 5}, 2)), RCCRASH_MACH_SUCCESS);
    const Message m = answer();
    ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(m.header()->id, 2505);
    // Nothing but that answer: the notification itself was not answered anywhere or handed on.
    EXPECT_EQ(receive(reply_.name, 0).kr, RCCRASH_MSG_RCV_TIMED_OUT);
    std::lock_guard<std::mutex> lock(recorder_.lock);
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls[0].type, 3);
}

// Each round sends a bad request and then a good one with the next id. Both name the same reply
// port, so an answer to the bad one would show up in place of the expected one. No waiting for
// silence is needed.
TEST_F(MachServerTest, RequestWhoseCodeCountDoesNotFitIsDroppedUnanswered) {
    // `sent` is what the message really holds, and `claimed` what it states. 0x20000001 codes of 8
    // bytes are 0x100000008 bytes, which cut to 32 bits is 8 and would look like a single code. A
    // claim of 3 needs 92 bytes where 84 were received.
    struct Case {
        const char* what;
        std::vector<uint64_t> sent;
        uint32_t claimed;
    } cases[] = {
        {"more codes than the buffer holds", {1, 2}, 1000000},
        {"a count that overflows 32 bits when multiplied", {1, 2}, 0x20000001u},
        {"room in the buffer, but more than was received", {1, 2}, 40},
        {"one more than was received", {1, 2}, 3},
    };
    int32_t id = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(send(request(ctx_->server_port, reply_.name, id, 11, 1, c.sent, c.claimed)),
                  RCCRASH_MACH_SUCCESS);
        // A good request after it: its answer is the first on the reply port.
        ASSERT_EQ(send(request(ctx_->server_port, reply_.name, id + 1, 12, 1, {1, 0}, 2)),
                  RCCRASH_MACH_SUCCESS);
        const Message m = answer();
        ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
        // With id 3000 for the bad request and 3001 for the good one, the answer must be 3101;
        // 3100 would mean that the bad one had been answered.
        EXPECT_EQ(m.header()->id, id + 1 + 100);
        id += 10;
    }
    std::lock_guard<std::mutex> lock(recorder_.lock);
    ASSERT_EQ(recorder_.calls.size(), 4u) << "only the good requests reach the callback";
    // The bad requests carry thread 11 and the good ones 12, so this shows which of them were
    // recorded.
    for (const auto& call : recorder_.calls) EXPECT_EQ(call.thread, 12);
}

TEST_F(MachServerTest, MessageLargerThanAPageIsReceivedAfterTheBufferGrows) {
    // About 6 KiB: 759 codes.
    std::vector<uint64_t> codes(759);
    // Makes the codes differ by position, so that a lost, repeated or shifted part shows in the
    // comparison. Codes 200 apart share the multiplier but still differ by the added index.
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = 0x0101010101010101ull * (i % 200) + i;
    const auto m = request(ctx_->server_port, reply_.name, 2405, 13, 5, codes, 759);
    // 68 + 759 * 8 is 6140 bytes, more than a 4096-byte page.
    ASSERT_GT(m.size(), 6000u);
    ASSERT_EQ(send(m), RCCRASH_MACH_SUCCESS);
    const Message a = answer();
    ASSERT_EQ(a.kr, RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(a.header()->id, 2505);
    std::lock_guard<std::mutex> lock(recorder_.lock);
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls[0].codes, codes);
}

// Asks the kernel instead of the server: the directory of a thread exists for as long as the
// process still lists that thread.
bool threadAlive(rccrash_thread_t tid) {
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

TEST_F(MachServerTest, StopHandshakeEndsTheThreadAndReleasesThePorts) {
    // Both values are copied now, because the reset below destroys the server that `ctx_` points
    // into.
    const rccrash_thread_t thread = server_->serverThread();
    const rccrash_port_t port = ctx_->server_port;
    // Shows that the check finds a running thread, without which its later false would prove
    // nothing.
    ASSERT_TRUE(threadAlive(thread));
    server_.reset();  // returns once the thread has said it stopped
    // The thread ends right after (a hang guard only: no timing is asserted).
    for (int i = 0; i < 60000 && threadAlive(thread); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(threadAlive(thread));
    // The name the server used to receive on must be refused, which shows that the port went away
    // with the server.
    EXPECT_EQ(send(request(port, reply_.name, 2405, 1, 1, {1, 0}, 2)), RCCRASH_MSG_SEND_INVALID_DEST);
    std::lock_guard<std::mutex> lock(recorder_.lock);
    EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(MachServerTest, ExceptionPortHoldsItsOwnReference) {
    // A value that the count cannot plausibly have, so a call that leaves it unset is noticed.
    uint32_t refs = 99;
    {
        // 110 is 2 + 4 + 8 + 32 + 64, that is the bits for types 1, 2, 3, 5 and 6.
        std::shared_ptr<RCCrashMachExceptionPort> port = server_->exceptionPortWithMask(110);
        ASSERT_TRUE(port);
        EXPECT_EQ(port->server_port(), ctx_->server_port);
        EXPECT_EQ(port->mask(), 110u);
        // Behaviour 1 with the top bit set, which asks for 64-bit codes.
        EXPECT_EQ(static_cast<uint32_t>(port->behavior()), 0x80000001u);
        EXPECT_EQ(port->flavor(), 1);
        ASSERT_EQ(rccrash_port_get_send_refs(ctx_->server_port, &refs), RCCRASH_MACH_SUCCESS);
        EXPECT_EQ(refs, 1u);
    }
    ASSERT_EQ(rccrash_port_get_send_refs(ctx_->server_port, &refs), RCCRASH_MACH_SUCCESS);
    // The count is back at 0 once the object is gone, so the reference was the object's own and
    // the server counts none for itself.
    EXPECT_EQ(refs, 0u);
}

// ---------------------------------------------------------------------------------------------
// Registrations and forwarding

// An earlier exception handler played by a test thread: answers one request with `result`.
class PreviousHandler {
  public:
    // Starts a thread that waits for one message, answers it and ends, so a handler serves a
    // single request. `received_` is written there without a lock and may be read only through
    // `join()`, which waits for the thread first.
    explicit PreviousHandler(rccrash_mach_return_t result) {
        thread_ = std::thread([this, result] {
            received_ = receive(port_.name, 60000);
            if (received_.kr != RCCRASH_MACH_SUCCESS) return;
            struct {
                rccrash_msg_header_t header;
                rccrash_ndr_record_t ndr;
                int32_t result;
                int32_t flavor;
                uint32_t count;
                uint32_t state[2];
            } answer = {};
            // Answers through the right that came with the request, so the disposition is taken
            // over from the received header.
            answer.header.bits = rccrash_msgh_bits_remote(received_.header()->bits);
            answer.header.size = sizeof answer;
            answer.header.remote_port = received_.header()->remote_port;
            // The same rule as for the server: 2401 is answered with 2501.
            answer.header.id = received_.header()->id + 100;
            answer.ndr = rccrash_ndr_record;
            answer.result = result;
            // The answer carries a flavour and two words of state as well as the result, and it
            // has this form whichever behaviour the request came with.
            answer.flavor = 4;
            answer.count = 2;
            rccrash_msg_send(&answer.header);
        });
    }
    // Ends the wait when nothing came.
    const Message& join() {
        // Makes the call repeatable: the destructor comes through here again after a test has
        // already joined.
        if (thread_.joinable()) {
            // Wakes a thread that is still waiting. It then records id -1, which is how tests
            // recognise a handler that got no request. If a request was handled before,
            // `received_` already holds that one and this message stays unread.
            sendSimple(port_.name, RCCRASH_PORT_NULL, -1);
            thread_.join();
        }
        return received_;
    }
    ~PreviousHandler() { join(); }
    rccrash_port_t port() const { return port_.name; }

  private:
    // Destroyed after the destructor's body has joined the thread, so the thread does not lose its
    // port or its message while it runs.
    Port port_;
    Message received_;
    std::thread thread_;
};

// Fills the parallel arrays of a port set, with the same index in each belonging to one entry. The
// order of the list is kept, which matters because forwarding picks the first entry that fits. The
// list must not be longer than those arrays.
rccrash_mach_exception_port_set_t setOf(
    std::initializer_list<std::tuple<rccrash_port_t, uint32_t, int32_t>> entries) {
    rccrash_mach_exception_port_set_t set = {};
    for (const auto& [port, mask, behavior] : entries) {
        set.ports[set.count] = port;
        set.masks[set.count] = mask;
        set.behaviors[set.count] = behavior;
        set.flavors[set.count] = static_cast<int32_t>(rccrash_async_thread_state_native_flavor());
        set.count += 1;
    }
    return set;
}

constexpr uint32_t kBadAccess = 1u << 1;
constexpr uint32_t kBreakpoint = 1u << 6;

// The null and dead ports are passed over, the third entry covers just type 6, and the fourth
// covers type 1 and is taken. The fifth would fit too but comes too late.
TEST(MachForwardTest, FirstValidEntryCoveringTheTypeGetsCodesCutTo32Bits) {
    // The tests that forward do this before their first forward, since forwarding needs a port to
    // receive the handler's answer on.
    ASSERT_EQ(rccrash_exception_reply_ports_prepare(), RCCRASH_MACH_SUCCESS);
    PreviousHandler other(RCCRASH_MACH_SUCCESS), chosen(RCCRASH_MACH_SUCCESS), later(RCCRASH_MACH_SUCCESS);
    const auto set = setOf({{RCCRASH_PORT_NULL, kBadAccess, 1},
                            {RCCRASH_PORT_DEAD, kBadAccess, 1},
                            {other.port(), kBreakpoint, 1},
                            {chosen.port(), kBreakpoint | kBadAccess, 1},
                            {later.port(), kBadAccess, 1}});
    // The upper halves are set on purpose. Behaviour 1 carries 32-bit codes, so the handler must
    // see 2 and 5.
    const uint64_t codes[2] = {0x100000002ull, 0xffffffff00000005ull};
    EXPECT_EQ(rccrash_forward_mach_exception(RCCRASH_MACH_TASK_SELF, 77, 1, codes, 2, &set),
              RCCRASH_MACH_SUCCESS);
    const Message& m = chosen.join();
    ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(m.header()->id, 2401);
    // 76 bytes: the same 68 before the codes as in `request`, then two codes of 4 bytes instead of
    // 8.
    ASSERT_EQ(m.bytes.size(), 24u + 4 + 24 + 8 + 8 + 8);
    EXPECT_EQ(m.word(28), 77u) << "the thread";
    EXPECT_EQ(m.word(40), RCCRASH_MACH_TASK_SELF);
    EXPECT_EQ(m.word(60), 1u);
    EXPECT_EQ(m.word(64), 2u);
    EXPECT_EQ(m.word(68), 2u);
    EXPECT_EQ(m.word(72), 5u);
    // Joining a handler that was passed over ends its wait with the message of id -1, so anything
    // but 2401 means that no exception reached it.
    EXPECT_NE(other.join().header()->id, 2401);
    EXPECT_NE(later.join().header()->id, 2401);
}

TEST(MachForwardTest, NothingToForwardToIsAFailure) {
    ASSERT_EQ(rccrash_exception_reply_ports_prepare(), RCCRASH_MACH_SUCCESS);
    PreviousHandler wide(RCCRASH_MACH_SUCCESS), after(RCCRASH_MACH_SUCCESS);
    const uint64_t codes[2] = {1, 0};
    const rccrash_mach_exception_port_set_t empty = {};
    EXPECT_EQ(rccrash_forward_mach_exception(RCCRASH_MACH_TASK_SELF, 1, 1, codes, 2, &empty),
              RCCRASH_MACH_FAILURE);
    // There is an entry with a live port, but its mask holds type 6 and the exception is of type
    // 1.
    const auto other = setOf({{after.port(), kBreakpoint, 1}});
    EXPECT_EQ(rccrash_forward_mach_exception(RCCRASH_MACH_TASK_SELF, 1, 1, codes, 2, &other),
              RCCRASH_MACH_FAILURE);
    // The first entry wants 64-bit codes: not forwarded, and not passed to the next one either.
    const auto set =
        setOf({{wide.port(), kBadAccess, static_cast<int32_t>(0x80000001u)}, {after.port(), kBadAccess, 1}});
    EXPECT_EQ(rccrash_forward_mach_exception(RCCRASH_MACH_TASK_SELF, 1, 1, codes, 2, &set),
              RCCRASH_MACH_FAILURE);
    EXPECT_NE(wide.join().header()->id, 2401);
    EXPECT_NE(after.join().header()->id, 2401);
}

TEST(MachForwardTest, HandlersAnswerIsTheResult) {
    ASSERT_EQ(rccrash_exception_reply_ports_prepare(), RCCRASH_MACH_SUCCESS);
    const uint64_t codes[2] = {1, 0};
    for (rccrash_mach_return_t answer :
         {RCCRASH_MACH_SUCCESS, RCCRASH_MACH_FAILURE, RCCRASH_MACH_INVALID_ARGUMENT}) {
        // A new handler for each round, as one answers a single request.
        PreviousHandler handler(answer);
        const auto set = setOf({{handler.port(), kBadAccess, 1}});
        // The call waits for the handler and returns what it put into its answer. A handler's
        // refusal therefore looks the same as having nobody to forward to, which is
        // RCCRASH_MACH_FAILURE too.
        EXPECT_EQ(rccrash_forward_mach_exception(RCCRASH_MACH_TASK_SELF, 1, 1, codes, 2, &set), answer);
    }
}

// Behaviours 2 and 3 send the thread's registers along, so forwarding depends on a declared state.
// The registers get a recognisable pattern first: register 3 is 0x1111000000000003, which arrives
// as the words 3 and 0x11110000.
TEST(MachForwardTest, StateBehavioursCarryTheDeclaredRegisters) {
    ASSERT_EQ(rccrash_exception_reply_ports_prepare(), RCCRASH_MACH_SUCCESS);
    const uint64_t codes[2] = {1, 0x40};
    const rccrash_thread_t self = rccrash_async_current_thread();
    rccrash_async_thread_state_t state;
    rccrash_async_thread_state_init(&state, rccrash_async_thread_state_native_flavor());
    const uint32_t regs = rccrash_async_thread_state_reg_count(&state);
    for (uint32_t r = 0; r < regs; ++r)
        rccrash_async_thread_state_set_reg(&state, r, 0x1111000000000000ull + r);

    // Without registers to send, nothing is sent.
    {
        PreviousHandler handler(RCCRASH_MACH_SUCCESS);
        const auto set = setOf({{handler.port(), kBadAccess, 2}});
        EXPECT_EQ(rccrash_forward_mach_exception(RCCRASH_MACH_TASK_SELF, self, 1, codes, 2, &set),
                  RCCRASH_MACH_FAILURE);
        EXPECT_NE(handler.join().header()->id, 2402);
    }

    // From here on the forwarding code can find registers for this thread, which it could not in
    // the block above.
    ASSERT_TRUE(rccrash_threads_declare_stopped(&state));
    // Behaviour 2 names no thread or task, so its data begins after the header and the
    // representation record, at 24 + 8. Behaviour 3 has the descriptors as well, which moves it to
    // 60.
    struct Case {
        int32_t behavior;
        int32_t id;
        uint32_t dataAt;  // where the type is
    } cases[] = {{2, 2402, 32}, {3, 2403, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behavior);
        PreviousHandler handler(RCCRASH_MACH_SUCCESS);
        const auto set = setOf({{handler.port(), kBadAccess, c.behavior}});
        EXPECT_EQ(rccrash_forward_mach_exception(RCCRASH_MACH_TASK_SELF, self, 1, codes, 2, &set),
                  RCCRASH_MACH_SUCCESS);
        const Message& m = handler.join();
        ASSERT_EQ(m.kr, RCCRASH_MACH_SUCCESS);
        EXPECT_EQ(m.header()->id, c.id);
        if (c.behavior == 3) {
            EXPECT_EQ(m.word(28), static_cast<uint32_t>(self));
        }
        // From here the layout is the same for both: type, code count, two 32-bit codes, then the
        // flavour, the state's length and the registers.
        uint32_t at = c.dataAt;
        EXPECT_EQ(m.word(at), 1u);
        EXPECT_EQ(m.word(at + 4), 2u);
        EXPECT_EQ(m.word(at + 12), 0x40u);
        at += 16;
        EXPECT_EQ(m.word(at), rccrash_async_thread_state_native_flavor());
        // The length counts 32-bit words, two for each 64-bit register. It is a fatal check
        // because the loop below reads that many words.
        ASSERT_EQ(m.word(at + 4), regs * 2);
        for (uint32_t r = 0; r < regs; ++r) {
            EXPECT_EQ(m.word(at + 8 + 8 * r), r);
            EXPECT_EQ(m.word(at + 12 + 8 * r), 0x11110000u);
        }
        // The registers are the end of the message, with nothing after them.
        EXPECT_EQ(m.bytes.size(), at + 8 + 8 * regs);
    }
    // Takes the declaration back before `state` goes out of scope, so later tests in this process
    // do not find this thread declared.
    rccrash_threads_withdraw_declaration();
}

// Registers a handler, then the server's port over it, and uses what the second registration
// returned to reach the first. At the end the registration is cleared and the send rights are
// counted to show that none leaked.
TEST(MachRegistrationTest, SwapReturnsEarlierRegistrationsThatForwardingReaches) {
    ASSERT_EQ(rccrash_exception_reply_ports_prepare(), RCCRASH_MACH_SUCCESS);
    PreviousHandler handler(RCCRASH_MACH_SUCCESS);
    Recorder recorder;
    auto server = RCCrashMachExceptionServer::initWithCallBack(recordCall, &recorder);
    ASSERT_TRUE(server);
    {
        // The object lives only in this block, but its registration stays with the task, as the
        // next one finds it there.
        RCCrashMachExceptionPort earlier(handler.port(), kBadAccess | kBreakpoint, 1, 4);
        std::shared_ptr<RCCrashMachExceptionPortSet> none;
        ASSERT_TRUE(earlier.registerForTask(RCCRASH_MACH_TASK_SELF, &none));
        ASSERT_TRUE(none);
        EXPECT_EQ(none->asyncSafeRepresentation().count, 1u) << "the two types had nothing, gathered as one";
    }
    std::shared_ptr<RCCrashMachExceptionPort> ours = server->exceptionPortWithMask(110);
    ASSERT_TRUE(ours);
    std::shared_ptr<RCCrashMachExceptionPortSet> previous;
    platform::Error error;
    ASSERT_TRUE(ours->registerForTask(RCCRASH_MACH_TASK_SELF, &previous, &error)) << error.description();
    ASSERT_TRUE(previous);
    const rccrash_mach_exception_port_set_t& rep = previous->asyncSafeRepresentation();
    // Types 1 and 6 went to the handler, types 2, 3 and 5 to nobody.
    ASSERT_EQ(rep.count, 2u);
    EXPECT_EQ(previous->set().size(), 2u);
    bool sawHandler = false;
    // Looks entries up by port because their order is not part of what is tested. The two masks,
    // 66 and 44, add up to the 110 that was registered.
    for (uint32_t i = 0; i < rep.count; ++i) {
        if (rep.ports[i] == handler.port()) {
            sawHandler = true;
            EXPECT_EQ(rep.masks[i], kBadAccess | kBreakpoint);
            EXPECT_EQ(rep.behaviors[i], 1);
        } else {
            EXPECT_EQ(rep.ports[i], RCCRASH_PORT_NULL);
            EXPECT_EQ(rep.masks[i], (1u << 2) | (1u << 3) | (1u << 5));
        }
    }
    EXPECT_TRUE(sawHandler);
    // The task's registration is ours now.
    auto current = RCCrashMachExceptionPort::exceptionPortsForTask(RCCRASH_MACH_TASK_SELF, 110);
    ASSERT_TRUE(current);
    // The five types share one port and behaviour, so they are gathered into a single entry.
    ASSERT_EQ(current->asyncSafeRepresentation().count, 1u);
    EXPECT_EQ(current->asyncSafeRepresentation().ports[0], server->context()->server_port);

    const uint64_t codes[2] = {1, 8};
    EXPECT_EQ(rccrash_forward_mach_exception(RCCRASH_MACH_TASK_SELF, 5, 1, codes, 2, &rep),
              RCCRASH_MACH_SUCCESS);
    // The handler was no longer registered with the task, so the request reached it through the
    // returned set.
    EXPECT_EQ(handler.join().header()->id, 2401);

    // Put back as it was: nothing registered. Every reference taken here is given back.
    RCCrashMachExceptionPort nothing(RCCRASH_PORT_NULL, 110, 1, 4);
    ASSERT_TRUE(nothing.registerForTask(RCCRASH_MACH_TASK_SELF, nullptr));
    // Both sets hold references to the ports in them, so they have to go before the counts are
    // read.
    previous.reset();
    current.reset();
    uint32_t refs = 99;
    ASSERT_EQ(rccrash_port_get_send_refs(handler.port(), &refs), RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(refs, 0u);
    ASSERT_EQ(rccrash_port_get_send_refs(server->context()->server_port, &refs), RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(refs, 1u) << "only `ours` still holds one";
}

// Registers one port for the task and another for this thread, both for type 1. The behaviours 1
// and 3 differ, so a lookup that mixed the two registrations would be noticed.
TEST(MachRegistrationTest, ThreadRegistrationComesBeforeTheTasks) {
    Port taskPort, threadPort;
    const rccrash_thread_t self = rccrash_async_current_thread();
    ASSERT_EQ(
        rccrash_task_swap_exception_ports(RCCRASH_MACH_TASK_SELF, kBadAccess, taskPort.name, 1, 4, nullptr),
        RCCRASH_MACH_SUCCESS);
    ASSERT_EQ(rccrash_thread_swap_exception_ports(self, kBadAccess, threadPort.name, 3, 4, nullptr),
              RCCRASH_MACH_SUCCESS);
    rccrash_port_t port;
    int32_t behavior, flavor;
    ASSERT_TRUE(rccrash_exception_port_for(self, 1, &port, &behavior, &flavor));
    EXPECT_EQ(port, threadPort.name);
    EXPECT_EQ(behavior, 3);
    // A second thread has no registration of its own and must fall back to the task's, which shows
    // that the first one was tied to a thread.
    std::thread([&] {
        rccrash_port_t p;
        int32_t b, f;
        ASSERT_TRUE(rccrash_exception_port_for(rccrash_async_current_thread(), 1, &p, &b, &f));
        EXPECT_EQ(p, taskPort.name);
    }).join();
    // Neither registration covers type 6, so the lookup fails.
    EXPECT_FALSE(rccrash_exception_port_for(self, 6, &port, &behavior, &flavor));
    // Registering the null port clears an entry. Both are cleared here because they would outlast
    // the test and name ports that are destroyed at its end.
    EXPECT_EQ(rccrash_thread_swap_exception_ports(self, kBadAccess, RCCRASH_PORT_NULL, 1, 4, nullptr),
              RCCRASH_MACH_SUCCESS);
    EXPECT_EQ(rccrash_task_swap_exception_ports(RCCRASH_MACH_TASK_SELF, kBadAccess, RCCRASH_PORT_NULL, 1, 4,
                                                nullptr),
              RCCRASH_MACH_SUCCESS);
    EXPECT_FALSE(rccrash_exception_port_for(self, 1, &port, &behavior, &flavor));
}

}  // namespace
