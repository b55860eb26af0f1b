#include "crashcore/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <new>

#include "crashcore/frame_cursor.h"
#include "crashcore/process_info.h"
#include "platform/foundation/folder.h"

// ---------------------------------------------------------------------------------------------
// Encoder

size_t rccrash_writer_encode_varint64(uint64_t value, uint8_t* buffer) {
    size_t n = 0;
    while (value >= 0x80) {
        buffer[n++] = static_cast<uint8_t>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    buffer[n++] = static_cast<uint8_t>(value);
    return n;
}

namespace {

bool emit(rccrash_writer_output_t* out, const void* data, size_t length) {
    if (!out || !out->file || length == 0) return true;
    if (out->failed) return false;
    if (!rccrash_async_file_write(out->file, data, length)) out->failed = true;
    return !out->failed;
}

size_t stringLength(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

}  // namespace

size_t rccrash_writer_pack(rccrash_writer_output_t* out, uint32_t field_id, int type, const void* value) {
    uint8_t buf[24];  // key (at most 10 bytes) and the longest scalar value (10 bytes)
    uint32_t wire;
    switch (type) {
        case RCCRASH_PROTO_FIXED32:
        case RCCRASH_PROTO_SFIXED32:
        case RCCRASH_PROTO_FLOAT:
            wire = 5;
            break;
        case RCCRASH_PROTO_FIXED64:
        case RCCRASH_PROTO_SFIXED64:
        case RCCRASH_PROTO_DOUBLE:
            wire = 1;
            break;
        case RCCRASH_PROTO_STRING:
        case RCCRASH_PROTO_BYTES:
        case RCCRASH_PROTO_MESSAGE:
            wire = 2;
            break;
        case RCCRASH_PROTO_INT32:
        case RCCRASH_PROTO_SINT32:
        case RCCRASH_PROTO_INT64:
        case RCCRASH_PROTO_SINT64:
        case RCCRASH_PROTO_UINT32:
        case RCCRASH_PROTO_UINT64:
        case RCCRASH_PROTO_BOOL:
        case RCCRASH_PROTO_ENUM:
            wire = 0;
            break;
        default:
            abort();
    }
    size_t n = rccrash_writer_encode_varint64((static_cast<uint64_t>(field_id) << 3) | wire, buf);

    const void* payload = nullptr;
    size_t payload_length = 0;
    switch (type) {
        case RCCRASH_PROTO_INT32: {
            int32_t v;
            rccrash_async_memcpy(&v, value, sizeof(v));
            // Negative values take the ten bytes of their 64-bit sign extension.
            n += rccrash_writer_encode_varint64(static_cast<uint64_t>(static_cast<int64_t>(v)), buf + n);
            break;
        }
        case RCCRASH_PROTO_SINT32: {
            int32_t v;
            rccrash_async_memcpy(&v, value, sizeof(v));
            const uint32_t zz = (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
            n += rccrash_writer_encode_varint64(zz, buf + n);
            break;
        }
        case RCCRASH_PROTO_SINT64: {
            int64_t v;
            rccrash_async_memcpy(&v, value, sizeof(v));
            const uint64_t zz = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
            n += rccrash_writer_encode_varint64(zz, buf + n);
            break;
        }
        case RCCRASH_PROTO_INT64:
        case RCCRASH_PROTO_UINT64: {
            uint64_t v;
            rccrash_async_memcpy(&v, value, sizeof(v));
            n += rccrash_writer_encode_varint64(v, buf + n);
            break;
        }
        case RCCRASH_PROTO_UINT32:
        case RCCRASH_PROTO_ENUM: {
            uint32_t v;
            rccrash_async_memcpy(&v, value, sizeof(v));
            n += rccrash_writer_encode_varint64(v, buf + n);
            break;
        }
        case RCCRASH_PROTO_BOOL: {
            bool v;
            rccrash_async_memcpy(&v, value, sizeof(v));
            buf[n++] = v ? 1 : 0;
            break;
        }
        case RCCRASH_PROTO_FIXED32:
        case RCCRASH_PROTO_SFIXED32:
        case RCCRASH_PROTO_FLOAT: {
            uint32_t v;
            rccrash_async_memcpy(&v, value, sizeof(v));
            for (int i = 0; i < 4; ++i) buf[n++] = static_cast<uint8_t>(v >> (8 * i));
            break;
        }
        case RCCRASH_PROTO_FIXED64:
        case RCCRASH_PROTO_SFIXED64:
        case RCCRASH_PROTO_DOUBLE: {
            uint64_t v;
            rccrash_async_memcpy(&v, value, sizeof(v));
            for (int i = 0; i < 8; ++i) buf[n++] = static_cast<uint8_t>(v >> (8 * i));
            break;
        }
        case RCCRASH_PROTO_STRING: {
            const char* s = static_cast<const char*>(value);
            payload_length = stringLength(s);
            payload = s;
            n += rccrash_writer_encode_varint64(payload_length, buf + n);
            break;
        }
        case RCCRASH_PROTO_BYTES: {
            rccrash_proto_bytes_t b;
            rccrash_async_memcpy(&b, value, sizeof(b));
            payload_length = b.len;
            payload = b.data;
            n += rccrash_writer_encode_varint64(payload_length, buf + n);
            break;
        }
        case RCCRASH_PROTO_MESSAGE: {
            uint32_t size;
            rccrash_async_memcpy(&size, value, sizeof(size));
            n += rccrash_writer_encode_varint64(size, buf + n);
            break;
        }
    }
    emit(out, buf, n);
    if (payload_length > 0) emit(out, payload, payload_length);
    return n + payload_length;
}

// ---------------------------------------------------------------------------------------------
// Signal names

namespace {

struct SignalName {
    int32_t signo;
    const char* name;
};

// Keyed by the report's signal numbers; the first match wins.
const SignalName kSignalNames[] = {
    {1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"},    {4, "SIGILL"},   {5, "SIGTRAP"},   {6, "SIGABRT"},
    {6, "SIGIOT"},   {7, "SIGEMT"},   {8, "SIGFPE"},     {9, "SIGKILL"},  {10, "SIGBUS"},   {11, "SIGSEGV"},
    {12, "SIGSYS"},  {13, "SIGPIPE"}, {14, "SIGALRM"},   {15, "SIGTERM"}, {16, "SIGURG"},   {17, "SIGSTOP"},
    {18, "SIGTSTP"}, {19, "SIGCONT"}, {20, "SIGCHLD"},   {21, "SIGTTIN"}, {22, "SIGTTOU"},  {23, "SIGIO"},
    {24, "SIGXCPU"}, {25, "SIGXFSZ"}, {26, "SIGVTALRM"}, {27, "SIGPROF"}, {28, "SIGWINCH"}, {29, "SIGINFO"},
    {30, "SIGUSR1"}, {31, "SIGUSR2"},
};

struct CodeName {
    int32_t signo;
    int32_t code;
    const char* name;
};

const CodeName kCodeNames[] = {
    {4, 0, "ILL_NOOP"},     {4, 1, "ILL_ILLOPC"}, {4, 2, "ILL_ILLTRP"},  {4, 3, "ILL_PRVOPC"},
    {4, 4, "ILL_ILLOPN"},   {4, 5, "ILL_ILLADR"}, {4, 6, "ILL_PRVREG"},  {4, 7, "ILL_COPROC"},
    {4, 8, "ILL_BADSTK"},   {8, 0, "FPE_NOOP"},   {8, 1, "FPE_FLTDIV"},  {8, 2, "FPE_FLTOVF"},
    {8, 3, "FPE_FLTUND"},   {8, 4, "FPE_FLTRES"}, {8, 5, "FPE_FLTINV"},  {8, 6, "FPE_FLTSUB"},
    {8, 7, "FPE_INTDIV"},   {8, 8, "FPE_INTOVF"}, {11, 0, "SEGV_NOOP"},  {11, 1, "SEGV_MAPERR"},
    {11, 2, "SEGV_ACCERR"}, {10, 0, "BUS_NOOP"},  {10, 1, "BUS_ADRALN"}, {10, 2, "BUS_ADRERR"},
    {10, 3, "BUS_OBJERR"},  {5, 1, "TRAP_BRKPT"}, {5, 2, "TRAP_TRACE"},  {6, 0, "#0"},
};

static_assert(sizeof(kSignalNames) / sizeof(kSignalNames[0]) == 32);
static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == 28);

// "#" and the decimal number, into a buffer of at least 16 bytes ("#-2147483648" needs 13).
void formatNumber(int32_t value, char* out, size_t size) {
    char digits[12];
    size_t n = 0;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0 && n < sizeof(digits));
    size_t at = 0;
    out[at++] = '#';
    if (value < 0) out[at++] = '-';
    while (n > 0 && at + 1 < size) out[at++] = digits[--n];
    out[at] = '\0';
}

}  // namespace

const char* rccrash_async_signal_name(int32_t signo) {
    for (const auto& row : kSignalNames)
        if (row.signo == signo) return row.name;
    return nullptr;
}

const char* rccrash_async_signal_code_name(int32_t signo, int32_t code) {
    for (const auto& row : kCodeNames)
        if (row.signo == signo && row.code == code) return row.name;
    return nullptr;
}

void rccrash_signal_translate(int linux_signo, int linux_code, int32_t* signo, int32_t* code) {
    int32_t s;
    switch (linux_signo) {
        case SIGBUS:
            s = 10;
            break;
        case SIGUSR1:
            s = 30;
            break;
        case SIGUSR2:
            s = 31;
            break;
        case SIGCHLD:
            s = 20;
            break;
        case SIGCONT:
            s = 19;
            break;
        case SIGSTOP:
            s = 17;
            break;
        case SIGTSTP:
            s = 18;
            break;
        case SIGURG:
            s = 16;
            break;
        case SIGIO:
            s = 23;
            break;
        case SIGSYS:
            s = 12;
            break;
#ifdef SIGSTKFLT
        case SIGSTKFLT:
#endif
        case SIGPWR:
            // No counterpart: marked, so it is written as "#" and its Linux number.
            s = RCCRASH_SIGNAL_UNTRANSLATED + linux_signo;
            break;
        default:
            s = linux_signo;
            break;
    }
    int32_t c = linux_code;
    if (linux_code <= 0) {
        c = 0;  // sent by a process (kill, tgkill, abort): the table's "no code"
    } else if (linux_signo == SIGFPE) {
        static const int32_t fpe[] = {0, 7, 8, 1, 2, 3, 4, 5, 6};
        if (linux_code <= 8) c = fpe[linux_code];
    } else if (linux_signo == SIGILL) {
        static const int32_t ill[] = {0, 1, 4, 5, 2, 3, 6, 7, 8};
        if (linux_code <= 8) c = ill[linux_code];
    } else if (linux_signo == SIGTRAP && linux_code == SI_KERNEL) {
        c = 1;  // int3 on x86-64
    }
    *signo = s;
    *code = c;
}

// ---------------------------------------------------------------------------------------------
// Writer state

namespace {

char* copyOrNull(const char* s) {
    return s ? strdup(s) : nullptr;
}

char* copyOrEmpty(const char* s) {
    return strdup(s ? s : "");
}

void fullBarrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace

rccrash_error_t rccrash_log_writer_init(rccrash_log_writer_state_t* state, const char* application_identifier,
                                        const char* application_version,
                                        const char* application_marketing_version,
                                        uint32_t symbolication_strategy, bool user_requested) {
    memset(state, 0, sizeof(*state));
    state->symbolication_strategy = symbolication_strategy & RCCRASH_SYMBOLICATION_ALL;
    state->user_requested = user_requested;
    if (getrandom(state->uuid, sizeof(state->uuid), 0) != static_cast<ssize_t>(sizeof(state->uuid))) {
        // Without the kernel's randomness: time and address bits, still unique enough per report.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        const uint64_t a = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20);
        const uint64_t b = reinterpret_cast<uintptr_t>(state) ^ static_cast<uint64_t>(getpid());
        memcpy(state->uuid, &a, 8);
        memcpy(state->uuid + 8, &b, 8);
    }
    state->uuid[6] = static_cast<uint8_t>((state->uuid[6] & 0x0f) | 0x40);  // version 4
    state->uuid[8] = static_cast<uint8_t>((state->uuid[8] & 0x3f) | 0x80);  // variant 1

    state->application_identifier = copyOrEmpty(application_identifier);
    state->application_version = copyOrEmpty(application_version);
    state->application_marketing_version = copyOrNull(application_marketing_version);

    state->os_version = rccrash_sysctl_string("kern.osrelease");
    if (!state->os_version) state->os_version = strdup("");
    state->os_build = rccrash_sysctl_string("kern.osversion");
    state->machine_model = rccrash_sysctl_string("hw.machine");
    int32_t v;
    if (rccrash_sysctl_int("hw.cputype", &v)) state->cpu_type = static_cast<uint32_t>(v);
    if (rccrash_sysctl_int("hw.cpusubtype", &v)) state->cpu_subtype = static_cast<uint32_t>(v);
    if (rccrash_sysctl_int("hw.physicalcpu_max", &v)) state->processor_count = static_cast<uint32_t>(v);
    if (rccrash_sysctl_int("hw.logicalcpu_max", &v))
        state->logical_processor_count = static_cast<uint32_t>(v);
    state->native = !(rccrash_sysctl_int("sysctl.proc_native", &v) && v == 0);

    auto self = RCCrashProcessInfo::currentProcessInfo();
    if (self) {
        state->process_id = static_cast<uint32_t>(self->processID());
        if (self->processName()) state->process_name = strdup(self->processName()->c_str());
        state->start_time = static_cast<uint64_t>(self->startTime().tv_sec);
        state->parent_process_id = static_cast<uint32_t>(self->parentProcessID());
        auto parent = RCCrashProcessInfo::initWithProcessID(self->parentProcessID());
        if (parent && parent->processName())
            state->parent_process_name = strdup(parent->processName()->c_str());
    } else {
        state->process_id = static_cast<uint32_t>(getpid());
        state->parent_process_id = static_cast<uint32_t>(getppid());
    }
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n > 0) {
        path[n] = '\0';
        state->process_path = strdup(path);
    }
    fullBarrier();
    return RCCRASH_ERROR_NONE;
}

void rccrash_log_writer_set_exception(rccrash_log_writer_state_t* state, const char* name, const char* reason,
                                      const uint64_t* callstack, size_t callstack_count) {
    if (state->uncaught_exception.has_exception) {
        static const char kMessage[] =
            "Assertion failed: writer->uncaught_exception.has_exception == false\n";
        (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
        abort();
    }
    state->uncaught_exception.name = copyOrEmpty(name);
    state->uncaught_exception.reason = copyOrEmpty(reason);
    state->uncaught_exception.callstack = nullptr;
    state->uncaught_exception.callstack_count = 0;
    if (callstack && callstack_count > 0) {
        state->uncaught_exception.callstack =
            static_cast<uint64_t*>(malloc(callstack_count * sizeof(uint64_t)));
        if (state->uncaught_exception.callstack) {
            memcpy(state->uncaught_exception.callstack, callstack, callstack_count * sizeof(uint64_t));
            state->uncaught_exception.callstack_count = callstack_count;
        }
    }
    state->uncaught_exception.has_exception = true;
    fullBarrier();
}

rccrash_error_t rccrash_log_writer_close(rccrash_log_writer_state_t*) {
    return RCCRASH_ERROR_NONE;
}

void rccrash_log_writer_free(rccrash_log_writer_state_t* state) {
    char** strings[] = {&state->os_version,
                        &state->os_build,
                        &state->machine_model,
                        &state->application_identifier,
                        &state->application_version,
                        &state->application_marketing_version,
                        &state->process_name,
                        &state->process_path,
                        &state->parent_process_name,
                        &state->uncaught_exception.name,
                        &state->uncaught_exception.reason};
    for (char** s : strings) {
        free(*s);
        *s = nullptr;
    }
    free(state->uncaught_exception.callstack);
    state->uncaught_exception.callstack = nullptr;
    state->uncaught_exception.callstack_count = 0;
    state->uncaught_exception.has_exception = false;
}

// ---------------------------------------------------------------------------------------------
// Sections

namespace {

// The images a report names: the list, and what the loader's own list added.
struct Images {
    rccrash_async_image_list_t* list;
    rccrash_loader_images_t* extra;

    rccrash_async_image_t* containing(uint64_t address) const {
        if (list) {
            if (rccrash_async_image_t* image = rccrash_async_image_containing_address(list, address))
                return image;
        }
        if (extra) {
            for (uint32_t i = 0; i < extra->count; ++i)
                if (rccrash_async_image_contains_address(&extra->images[i], address))
                    return &extra->images[i];
        }
        return nullptr;
    }
};

struct Writer {
    rccrash_log_writer_state_t* state;
    Images images;
    rccrash_async_objc_cache_t cache;
    rccrash_async_image_t* last_image;  // frames of one thread mostly stay in a few images

    rccrash_async_image_t* containing(uint64_t address) {
        if (last_image && rccrash_async_image_contains_address(last_image, address)) return last_image;
        rccrash_async_image_t* image = images.containing(address);
        if (image) last_image = image;
        return image;
    }
};

size_t packString(rccrash_writer_output_t* out, uint32_t field, const char* s) {
    return rccrash_writer_pack(out, field, RCCRASH_PROTO_STRING, s ? s : "");
}
size_t packU64(rccrash_writer_output_t* out, uint32_t field, uint64_t v) {
    return rccrash_writer_pack(out, field, RCCRASH_PROTO_UINT64, &v);
}
size_t packU32(rccrash_writer_output_t* out, uint32_t field, uint32_t v) {
    return rccrash_writer_pack(out, field, RCCRASH_PROTO_UINT32, &v);
}
size_t packBool(rccrash_writer_output_t* out, uint32_t field, bool v) {
    return rccrash_writer_pack(out, field, RCCRASH_PROTO_BOOL, &v);
}
size_t packEnum(rccrash_writer_output_t* out, uint32_t field, uint32_t v) {
    return rccrash_writer_pack(out, field, RCCRASH_PROTO_ENUM, &v);
}

// A message field: the key and the body's size, then the body, each body produced by
// `body(out)`: first counted, then written.
template <typename Body>
size_t packMessage(rccrash_writer_output_t* out, uint32_t field, Body&& body) {
    const uint32_t size = static_cast<uint32_t>(body(nullptr));
    size_t n = rccrash_writer_pack(out, field, RCCRASH_PROTO_MESSAGE, &size);
    if (out && out->file) body(out);
    return n + size;
}

// The bytes a message field takes for a body of `size` bytes.
size_t messageFieldSize(uint32_t field, uint64_t size) {
    uint8_t buf[10];
    return rccrash_writer_encode_varint64(static_cast<uint64_t>(field) << 3 | 2, buf) +
           rccrash_writer_encode_varint64(size, buf) + size;
}

size_t writeProcessor(rccrash_writer_output_t* out, uint64_t type, uint64_t subtype) {
    return packEnum(out, 1, 1 /* TYPE_ENCODING_MACH */) + packU64(out, 2, type) + packU64(out, 3, subtype);
}

size_t writeReportInfo(rccrash_writer_output_t* out, const rccrash_log_writer_state_t* st) {
    rccrash_proto_bytes_t uuid = {sizeof(st->uuid), st->uuid};
    return packBool(out, 1, st->user_requested) + rccrash_writer_pack(out, 2, RCCRASH_PROTO_BYTES, &uuid);
}

size_t writeSystemInfo(rccrash_writer_output_t* out, const rccrash_log_writer_state_t* st,
                       int64_t timestamp) {
    size_t n = packEnum(out, 1, 3 /* OS_UNKNOWN: the system is named by its version and build */);
    n += packString(out, 2, st->os_version);
    if (st->os_build) n += packString(out, 5, st->os_build);
    n += packEnum(out, 3, 6 /* ARCHITECTURE_UNKNOWN */);
    n += rccrash_writer_pack(out, 4, RCCRASH_PROTO_INT64, &timestamp);
    return n;
}

size_t writeMachineInfo(rccrash_writer_output_t* out, const rccrash_log_writer_state_t* st) {
    size_t n = 0;
    if (st->machine_model) n += packString(out, 1, st->machine_model);
    n += packMessage(
        out, 2, [&](rccrash_writer_output_t* o) { return writeProcessor(o, st->cpu_type, st->cpu_subtype); });
    n += packU32(out, 3, st->processor_count);
    n += packU32(out, 4, st->logical_processor_count);
    return n;
}

size_t writeAppInfo(rccrash_writer_output_t* out, const rccrash_log_writer_state_t* st) {
    size_t n = packString(out, 1, st->application_identifier) + packString(out, 2, st->application_version);
    if (st->application_marketing_version) n += packString(out, 3, st->application_marketing_version);
    return n;
}

size_t writeProcessInfo(rccrash_writer_output_t* out, const rccrash_log_writer_state_t* st) {
    size_t n = 0;
    if (st->process_name) n += packString(out, 1, st->process_name);
    n += packU32(out, 2, st->process_id);
    if (st->process_path) n += packString(out, 3, st->process_path);
    if (st->parent_process_name) n += packString(out, 4, st->parent_process_name);
    n += packU32(out, 5, st->parent_process_id);
    n += packBool(out, 6, st->native);
    n += packU64(out, 7, st->start_time);
    return n;
}

struct FoundSymbol {
    bool found;
    uint64_t start;
    char name[RCCRASH_SYMBOL_NAME_MAX];
};

void keepSymbol(uint64_t address, const char* name, void* context) {
    auto* found = static_cast<FoundSymbol*>(context);
    size_t i = 0;
    for (; i < sizeof(found->name) - 1 && name[i] != '\0'; ++i) found->name[i] = name[i];
    found->name[i] = '\0';
    found->start = address;
    found->found = true;
}

// Names lookup_pc, which `image` holds (null: none does), into `symbol` when the strategy asks
// for names.
void nameIn(Writer& w, rccrash_async_image_t* image, uint64_t lookup_pc, FoundSymbol* symbol) {
    symbol->found = false;
    if (!image || w.state->symbolication_strategy == RCCRASH_SYMBOLICATION_NONE) return;
    if (rccrash_async_find_symbol(image, w.state->symbolication_strategy, &w.cache, lookup_pc, keepSymbol,
                                  symbol) != RCCRASH_ERROR_NONE)
        symbol->found = false;
}

// Names lookup_pc into `symbol` when the strategy asks for names and an image holds it.
void lookupSymbol(Writer& w, uint64_t lookup_pc, FoundSymbol* symbol) {
    symbol->found = false;
    if (w.state->symbolication_strategy == RCCRASH_SYMBOLICATION_NONE) return;
    nameIn(w, w.containing(lookup_pc), lookup_pc, symbol);
}

// One StackFrame field: the pc, and its symbol when one was found.
size_t writeFrameField(rccrash_writer_output_t* out, uint32_t field, uint64_t pc, const FoundSymbol& symbol) {
    return packMessage(out, field, [&](rccrash_writer_output_t* o) {
        size_t n = packU64(o, 3, pc);
        if (symbol.found) {
            n += packMessage(o, 6, [&](rccrash_writer_output_t* so) {
                return packString(so, 1, symbol.name) + packU64(so, 2, symbol.start);
            });
        }
        return n;
    });
}

// One thread's stack, walked once and named once, then counted and written from here. Static:
// far too big for an alternate signal stack, and the writer lock keeps it to one writer.
struct WalkedThread {
    bool stopped;  // its registers were had: it stood still while the report was written
    bool has_registers;
    uint32_t register_count;
    const char* register_names[RCCRASH_THREAD_STATE_MAX_REGS];
    uint64_t register_values[RCCRASH_THREAD_STATE_MAX_REGS];
    uint32_t frame_count;
    uint64_t pc[RCCRASH_MAX_FRAMES];
    const rccrash_async_image_t* image[RCCRASH_MAX_FRAMES];  // the image each frame points into (or null)
    FoundSymbol symbol[RCCRASH_MAX_FRAMES];
};

WalkedThread g_walked;
WalkedThread g_walkedCrashed;

// Our own memory as the stack walks read it: the stacks of stopped threads do not change while
// the report is written, so their blocks are read once.
rccrash_task g_stackTask;
rccrash_task_block_cache_t g_stackCache;

// Walks the stack of a thread with registers `ts` (null: none, no frames). The registers of the
// innermost frame are kept for the crashed thread.
void walkThread(Writer& w, const rccrash_async_thread_state_t* ts, bool crashed, WalkedThread* walked,
                rccrash_log_writer_stats_t* stats) {
    walked->stopped = ts != nullptr;
    walked->has_registers = false;
    walked->register_count = 0;
    walked->frame_count = 0;
    if (!ts) return;
    stats->threads_walked += 1;
    rccrash_frame_cursor_t cursor;
    if (rccrash_frame_cursor_init(&cursor, &g_stackTask, ts, w.images.list) != RCCRASH_FRAME_OK) return;
    if (rccrash_frame_cursor_next(&cursor) != RCCRASH_FRAME_OK) {
        rccrash_frame_cursor_free(&cursor);
        return;
    }
    for (uint32_t depth = 0; depth < RCCRASH_MAX_FRAMES; ++depth) {
        if (depth == 0 && crashed) {
            const uint32_t count = rccrash_frame_cursor_get_regcount(&cursor);
            walked->has_registers = true;
            walked->register_count = count;
            for (uint32_t r = 0; r < count && r < RCCRASH_THREAD_STATE_MAX_REGS; ++r) {
                walked->register_names[r] = rccrash_frame_cursor_get_regname(&cursor, r);
                uint64_t value = 0;
                if (rccrash_frame_cursor_get_reg(&cursor, r, &value) != RCCRASH_FRAME_OK) value = 0;
                walked->register_values[r] = value;
            }
        }
        uint64_t pc;
        if (rccrash_frame_cursor_get_reg(&cursor, RCCRASH_REG_PC, &pc) != RCCRASH_FRAME_OK) break;
        walked->pc[depth] = pc;
        const uint64_t lookup_pc = rccrash_frame_cursor_lookup_pc(&cursor);
        rccrash_async_image_t* image = w.containing(lookup_pc);
        walked->image[depth] = image;
        nameIn(w, image, lookup_pc, &walked->symbol[depth]);
        walked->frame_count = depth + 1;
        if (rccrash_frame_cursor_next(&cursor) != RCCRASH_FRAME_OK) break;
    }
    rccrash_frame_cursor_free(&cursor);
}

size_t writeThread(rccrash_writer_output_t* out, uint32_t number, bool crashed, const WalkedThread& walked) {
    size_t n = packU32(out, 1, number) + packBool(out, 3, crashed);
    // A thread that could not be stopped (it blocks the stop signal, or never ran to take it) has
    // no frames; it says so. Written only then: other threads' bytes are as they always were.
    if (!walked.stopped) n += packBool(out, 5, false);
    if (crashed && walked.has_registers) {
        for (uint32_t r = 0; r < walked.register_count; ++r) {
            n += packMessage(out, 4, [&](rccrash_writer_output_t* o) {
                return packString(o, 1, walked.register_names[r]) + packU64(o, 2, walked.register_values[r]);
            });
        }
    }
    for (uint32_t i = 0; i < walked.frame_count; ++i)
        n += writeFrameField(out, 2, walked.pc[i], walked.symbol[i]);
    return n;
}

size_t writeBinaryImage(rccrash_writer_output_t* out, const rccrash_async_image_t* image) {
    size_t n = packU64(out, 2, rccrash_async_image_text_size(image));
    n += packU64(out, 1, rccrash_async_image_header_address(image));
    n += packString(out, 3, rccrash_async_image_name(image));
    uint8_t uuid[16];
    if (rccrash_async_image_uuid(image, uuid)) {
        rccrash_proto_bytes_t bytes = {sizeof(uuid), uuid};
        n += rccrash_writer_pack(out, 4, RCCRASH_PROTO_BYTES, &bytes);
    }
    n += packMessage(out, 5, [&](rccrash_writer_output_t* o) {
        return writeProcessor(o, rccrash_async_image_cpu_type(image), rccrash_async_image_cpu_subtype(image));
    });
    return n;
}

// The images that the frames kept in the report point into: without them no address of those
// frames can be named, so room for them is kept before any further thread is written, and no
// other image takes it. Static: the writer lock keeps it to one writer.
enum { kMaxNeededImages = 1024 };
struct NeededImages {
    uint32_t count;
    uint64_t bytes;  // what their BinaryImage fields take together
    const rccrash_async_image_t* images[kMaxNeededImages];

    bool holds(const rccrash_async_image_t* image) const {
        for (uint32_t i = 0; i < count; ++i)
            if (images[i] == image) return true;
        return false;
    }
    // Adds an image not yet held (one beyond the capacity is not kept: it is written only if room
    // is left at the end).
    void add(const rccrash_async_image_t* image) {
        if (!image || count >= kMaxNeededImages || holds(image)) return;
        images[count++] = image;
        bytes += messageFieldSize(4, writeBinaryImage(nullptr, image));
    }
    void addFramesOf(const WalkedThread& walked) {
        const rccrash_async_image_t* last = nullptr;
        for (uint32_t i = 0; i < walked.frame_count; ++i) {
            if (walked.image[i] == last) continue;  // a stack mostly stays in one image for a while
            last = walked.image[i];
            add(last);
        }
    }
};

NeededImages g_needed;

size_t writeException(rccrash_writer_output_t* out, Writer& w) {
    const auto& e = w.state->uncaught_exception;
    size_t n = packString(out, 1, e.name) + packString(out, 2, e.reason);
    const size_t count = e.callstack_count < RCCRASH_MAX_FRAMES ? e.callstack_count : RCCRASH_MAX_FRAMES;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t pc = e.callstack[i];
        FoundSymbol symbol;
        lookupSymbol(w, pc > 0 ? pc - 1 : pc, &symbol);  // return addresses: named inside the call
        n += writeFrameField(out, 3, pc, symbol);
    }
    return n;
}

size_t writeSignal(rccrash_writer_output_t* out, const rccrash_log_signal_info_t* siginfo) {
    const rccrash_log_bsd_signal_info_t* bsd = siginfo->bsd_info;
    char name_buffer[16], code_buffer[16];
    const char* name = rccrash_async_signal_name(bsd->signo);
    if (!name) {
        const bool untranslated =
            bsd->signo > RCCRASH_SIGNAL_UNTRANSLATED && bsd->signo < RCCRASH_SIGNAL_UNTRANSLATED + 1000;
        formatNumber(untranslated ? bsd->signo - RCCRASH_SIGNAL_UNTRANSLATED : bsd->signo, name_buffer,
                     sizeof(name_buffer));
        name = name_buffer;
    }
    const char* code = rccrash_async_signal_code_name(bsd->signo, bsd->code);
    if (!code) {
        formatNumber(bsd->code, code_buffer, sizeof(code_buffer));
        code = code_buffer;
    }
    size_t n = packString(out, 1, name) + packString(out, 2, code) + packU64(out, 3, bsd->address);
    if (const rccrash_log_mach_signal_info_t* mach = siginfo->mach_info) {
        n += packMessage(out, 4, [&](rccrash_writer_output_t* o) {
            size_t m = packU64(o, 1, static_cast<uint64_t>(static_cast<int64_t>(mach->type)));
            for (uint32_t i = 0; i < mach->code_count; ++i) m += packU64(o, 2, mach->code[i]);
            return m;
        });
    }
    return n;
}

// One writer at a time (a live report and a crash can meet): a spin lock held by the writing
// thread's id. A crash inside the writer itself finds its own id and gives up.
std::atomic<int32_t> g_writerOwner{0};

bool lockWriter(rccrash_thread_t self) {
    int32_t expected = 0;
    for (long spins = 0; !g_writerOwner.compare_exchange_weak(expected, self, std::memory_order_acquire);
         ++spins) {
        if (expected == self) return false;
        expected = 0;
        if (spins > 2000000) {
            // Held far too long: wait a little between tries (nanosleep is async-signal-safe).
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
            if (spins > 2005000) return false;
        }
    }
    return true;
}

void unlockWriter() {
    g_writerOwner.store(0, std::memory_order_release);
}

// Tests: a fault inside the write, just after the header.
std::atomic<bool> g_faultWhileWriting{false};
int* volatile g_faultAddress = reinterpret_cast<int*>(16);

// The thread list of one report (static: too big for an alternate signal stack; the writer lock
// keeps it to one writer).
rccrash_thread_list_t g_threads;

uint64_t remainingBytes(const rccrash_async_file_t* file) {
    if (file->limit_bytes == 0) return UINT64_MAX;
    return file->limit_bytes > file->total_bytes ? file->limit_bytes - file->total_bytes : 0;
}

// Puts `thread` in the list when it is not there: appended while there is room, else in place of
// the last entry that is neither `keep` nor already one of the threads that must be written.
void ensureListed(rccrash_thread_list_t* threads, rccrash_thread_t thread, rccrash_thread_t keep) {
    for (uint32_t i = 0; i < threads->count; ++i)
        if (threads->threads[i] == thread) return;
    if (threads->count < RCCRASH_MAX_THREADS) {
        threads->threads[threads->count++] = thread;
        return;
    }
    for (uint32_t i = threads->count; i-- > 0;) {
        if (threads->threads[i] == keep) continue;
        threads->threads[i] = thread;
        return;
    }
}

// Writes the report with the writer lock held by the caller. The listed threads are left stopped
// (*suspended says whether they were): the caller releases them once the file is complete.
rccrash_error_t writeReport(rccrash_log_writer_state_t* state, rccrash_thread_t crashed_thread,
                            rccrash_async_image_list_t* image_list, rccrash_loader_images_t* loader_images,
                            rccrash_async_file_t* file, const rccrash_log_signal_info_t* siginfo,
                            const rccrash_async_thread_state_t* thread_state,
                            rccrash_log_writer_stats_t* stats, bool* suspended_out) {
    const rccrash_thread_t self = rccrash_async_current_thread();
    rccrash_log_writer_stats_t local_stats;
    if (!stats) stats = &local_stats;
    rccrash_async_memset(stats, 0, sizeof(*stats));

    // 1-2. The threads, held still. A failed listing still writes the calling thread and the
    // crashed one: a report without threads would be refused by the reader. So does a listing cut
    // at its size (a process of more threads than it holds): they take the places of the last
    // listed threads.
    rccrash_thread_list_t* threads = &g_threads;
    if (rccrash_task_threads(threads) != RCCRASH_ERROR_NONE) {
        stats->thread_listing_failed = true;
        threads->count = 0;
    }
    if (thread_state) ensureListed(threads, self, crashed_thread);
    ensureListed(threads, crashed_thread, self);
    const bool suspended =
        rccrash_threads_suspend(threads, self, RCCRASH_THREADS_DEFAULT_DEADLINE_NS) == RCCRASH_ERROR_NONE;
    *suspended_out = suspended;

    if (image_list) rccrash_async_image_list_set_reading(image_list, true);
    if (loader_images && image_list) rccrash_loader_images_collect(loader_images, image_list);

    rccrash_task_self_cached_init(&g_stackTask, &g_stackCache);
    Writer w = {state, {image_list, loader_images}, {}, nullptr};
    rccrash_async_objc_cache_init(&w.cache);
    rccrash_writer_output_t out = {file, false};

    // 4. The header.
    emit(&out, "rccrash", 7);
    const uint8_t version = 1;
    emit(&out, &version, 1);
    if (g_faultWhileWriting.load(std::memory_order_relaxed)) *g_faultAddress = 1;

    // 5. The top-level fields, each counted and then written.
    packMessage(&out, 9, [&](rccrash_writer_output_t* o) { return writeReportInfo(o, state); });
    struct timespec now;
    const int64_t timestamp = clock_gettime(CLOCK_REALTIME, &now) == 0 ? static_cast<int64_t>(now.tv_sec) : 0;
    packMessage(&out, 1, [&](rccrash_writer_output_t* o) { return writeSystemInfo(o, state, timestamp); });
    packMessage(&out, 8, [&](rccrash_writer_output_t* o) { return writeMachineInfo(o, state); });
    packMessage(&out, 2, [&](rccrash_writer_output_t* o) { return writeAppInfo(o, state); });
    packMessage(&out, 7, [&](rccrash_writer_output_t* o) { return writeProcessInfo(o, state); });

    // Room kept for what must come after the threads: the signal (required), the exception, and
    // the crashed thread wherever it stands in the list. A thread or image that would eat into it
    // is left out whole, so the report never ends inside a message.
    const uint64_t signal_size = messageFieldSize(6, writeSignal(nullptr, siginfo));
    const uint64_t exception_size =
        state->uncaught_exception.has_exception ? messageFieldSize(5, writeException(nullptr, w)) : 0;

    const auto stateOf = [&](rccrash_thread_t thread,
                             rccrash_async_thread_state_t* ts) -> const rccrash_async_thread_state_t* {
        if (thread == self) return thread_state;
        // A thread that crashed too and waits in its handler gave the registers of its fault.
        if (rccrash_threads_declared_state(thread, ts)) return ts;
        if (suspended && rccrash_async_thread_state_init_from_thread(ts, thread) == RCCRASH_ERROR_NONE)
            return ts;
        return nullptr;
    };
    // What names the addresses comes right after the crashed thread: the images its frames (and
    // the exception's) point into are kept room for first, then those of each further thread
    // written. Once a thread does not fit, the threads after it are left out without being walked.
    NeededImages* needed = &g_needed;
    needed->count = 0;
    needed->bytes = 0;
    uint64_t crashed_reserve = 0;
    bool crashed_listed = false;
    for (uint32_t i = 0; i < threads->count; ++i) {
        const rccrash_thread_t thread = threads->threads[i];
        if (thread != crashed_thread || (thread == self && !thread_state)) continue;
        rccrash_async_thread_state_t ts;
        const rccrash_async_thread_state_t* registers = stateOf(thread, &ts);
        if (!registers) stats->threads_without_state += 1;
        walkThread(w, registers, true, &g_walkedCrashed, stats);
        // The number it will carry is at most the thread count: a varint of up to 2 bytes.
        crashed_reserve =
            messageFieldSize(3, writeThread(nullptr, RCCRASH_MAX_THREADS, true, g_walkedCrashed));
        crashed_listed = true;
        needed->addFramesOf(g_walkedCrashed);
        break;
    }
    if (state->uncaught_exception.has_exception) {
        const auto& e = state->uncaught_exception;
        for (size_t i = 0; i < e.callstack_count && i < RCCRASH_MAX_FRAMES; ++i)
            needed->add(w.containing(e.callstack[i] > 0 ? e.callstack[i] - 1 : 0));
    }
    // Images that do not fit beside what must be written are not kept room for: they get what is
    // left at the end.
    if (needed->bytes + crashed_reserve + signal_size + exception_size > remainingBytes(file)) {
        needed->count = 0;
        needed->bytes = 0;
    }

    uint32_t number = 0;
    bool full = false;
    for (uint32_t i = 0; i < threads->count; ++i) {
        const rccrash_thread_t thread = threads->threads[i];
        // The calling thread's registers are known only from the caller.
        if (thread == self && !thread_state) continue;
        const bool crashed = thread == crashed_thread;
        const WalkedThread* walked = &g_walkedCrashed;
        const uint32_t needed_count = needed->count;
        const uint64_t needed_bytes = needed->bytes;
        if (!crashed) {
            if (full) {
                stats->threads_dropped += 1;
                continue;
            }
            rccrash_async_thread_state_t ts;
            const rccrash_async_thread_state_t* registers = stateOf(thread, &ts);
            if (!registers) stats->threads_without_state += 1;
            walkThread(w, registers, false, &g_walked, stats);
            walked = &g_walked;
            needed->addFramesOf(g_walked);
        } else if (!crashed_listed) {
            continue;  // listed twice: written once
        }
        const uint64_t body = writeThread(nullptr, number, crashed, *walked);
        const uint64_t need = messageFieldSize(3, body);
        const uint64_t keep = signal_size + exception_size + needed->bytes +
                              (crashed || !crashed_listed ? 0 : crashed_reserve);
        if (need + keep > remainingBytes(file)) {
            needed->count = needed_count;  // its images are not needed after all
            needed->bytes = needed_bytes;
            stats->threads_dropped += 1;
            if (!crashed) full = true;
            continue;
        }
        const uint32_t size = static_cast<uint32_t>(body);
        rccrash_writer_pack(&out, 3, RCCRASH_PROTO_MESSAGE, &size);
        writeThread(&out, number, crashed, *walked);
        if (crashed) crashed_listed = false;  // its room is used
        number += 1;
        stats->threads_written += 1;
    }

    // The images in the list's order: a needed one whenever it fits, any other only when the
    // needed ones after it keep their room.
    uint64_t needed_left = needed->bytes;
    const auto writeImage = [&](const rccrash_async_image_t* image) {
        const bool is_needed = needed->holds(image);
        const uint64_t body = writeBinaryImage(nullptr, image);
        const uint64_t field = messageFieldSize(4, body);
        if (is_needed) needed_left -= field < needed_left ? field : needed_left;
        if (field + signal_size + exception_size + (is_needed ? 0 : needed_left) > remainingBytes(file)) {
            stats->images_dropped += 1;
            return;
        }
        const uint32_t size = static_cast<uint32_t>(body);
        rccrash_writer_pack(&out, 4, RCCRASH_PROTO_MESSAGE, &size);
        writeBinaryImage(&out, image);
        stats->images_written += 1;
    };
    if (image_list) {
        for (auto* image = rccrash_async_image_list_next(image_list, nullptr); image;
             image = rccrash_async_image_list_next(image_list, image))
            writeImage(image);
    }
    if (loader_images) {
        for (uint32_t i = 0; i < loader_images->count; ++i) writeImage(&loader_images->images[i]);
    }

    if (state->uncaught_exception.has_exception) {
        if (exception_size + signal_size <= remainingBytes(file))
            packMessage(&out, 5, [&](rccrash_writer_output_t* o) { return writeException(o, w); });
        else
            stats->exception_dropped = true;
    }
    packMessage(&out, 6, [&](rccrash_writer_output_t* o) { return writeSignal(o, siginfo); });

    // 6. The threads stay stopped until the caller has the file complete.
    rccrash_async_objc_cache_free(&w.cache);
    if (image_list) rccrash_async_image_list_set_reading(image_list, false);
    return out.failed ? RCCRASH_ERROR_OUTPUT : RCCRASH_ERROR_NONE;
}

// Says on stderr what the last report left out (no field of the report can say it).
void logLeftOut(const rccrash_log_writer_stats_t* stats) {
    if (stats->threads_dropped > 0 || stats->images_dropped > 0 || stats->exception_dropped) {
        // No field of the report can say it; the log can.
        char line[160];
        size_t at = 0;
        const auto put = [&](const char* s) {
            for (; *s && at < sizeof(line) - 1; ++s) line[at++] = *s;
        };
        const auto putNumber = [&](uint32_t v) {
            char digits[16];
            formatNumber(static_cast<int32_t>(v), digits, sizeof(digits));
            put(digits + 1);
        };
        put("rccrash: report cut at the output limit: ");
        putNumber(stats->threads_dropped);
        put(" threads, ");
        putNumber(stats->images_dropped);
        put(" images");
        put(stats->exception_dropped ? " and the exception left out\n" : " left out\n");
        (void)!write(STDERR_FILENO, line, at);
    }
}

// A report into a file the caller owns: under the writer lock, the threads released after it.
rccrash_error_t writeLockedReport(rccrash_log_writer_state_t* state, rccrash_thread_t crashed_thread,
                                  rccrash_async_image_list_t* image_list, rccrash_loader_images_t* loader_images,
                                  rccrash_async_file_t* file, const rccrash_log_signal_info_t* siginfo,
                                  const rccrash_async_thread_state_t* thread_state,
                                  rccrash_log_writer_stats_t* stats) {
    rccrash_log_writer_stats_t local_stats;
    if (!stats) stats = &local_stats;
    if (!lockWriter(rccrash_async_current_thread())) return RCCRASH_ERROR_INTERNAL;
    bool suspended = false;
    const rccrash_error_t err = writeReport(state, crashed_thread, image_list, loader_images, file, siginfo,
                                            thread_state, stats, &suspended);
    if (suspended) rccrash_threads_resume();
    unlockWriter();
    logLeftOut(stats);
    return err;
}

}  // namespace

rccrash_error_t rccrash_log_writer_write(rccrash_log_writer_state_t* state, rccrash_thread_t crashed_thread,
                                         rccrash_async_image_list_t* image_list, rccrash_async_file_t* file,
                                         const rccrash_log_signal_info_t* siginfo,
                                         const rccrash_async_thread_state_t* thread_state,
                                         rccrash_log_writer_stats_t* stats) {
    const int saved_errno = errno;
    const rccrash_error_t err =
        writeLockedReport(state, crashed_thread, image_list, nullptr, file, siginfo, thread_state, stats);
    errno = saved_errno;
    return err;
}

// ---------------------------------------------------------------------------------------------
// Crash context

namespace {

// A file the report may be written into: a regular file of ours, by this one name only (a file
// with other names would carry the report, or the reserve's blocks, to them too).
bool isOurFile(int fd, struct stat* st) {
    return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid() && st->st_nlink == 1;
}

// The last part of `path` (the name in its folder). Async-signal-safe.
const char* nameIn(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Opens `name` in the folder `dir` for writing as a regular file of ours, or not at all (-1): no
// link is followed, and a pipe, a device or a folder is never waited on or written. With `create`,
// a file that is not there is made. Async-signal-safe.
int openOurFile(int dir, const char* name, int access, bool create, struct stat* st) {
    const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(dir, name, flags);
    if (fd < 0 && errno == ENOENT && create) fd = openat(dir, name, flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return -1;
    if (!isOurFile(fd, st)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// Makes the second temporary name afresh in the folder `dir` (a leftover file of ours under it, from
// a process that ended while it wrote, is replaced; anything else is left as it is). -1 when it
// cannot be made. Async-signal-safe.
int createFallbackFile(int dir, const char* name) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(dir, name, flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        const int old = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        const bool leftover = old >= 0 && isOurFile(old, &st);
        if (old >= 0) close(old);
        if (leftover && unlinkat(dir, name, 0) == 0) fd = openat(dir, name, flags, 0644);
    }
    return fd;
}

// How much of the report fits into `fd`, a file of ours without a reserve: the room left on its
// disk (at most the output limit), taken now so that writing it cannot run out. 0: none.
// Async-signal-safe.
uint64_t takeRoomLeft(int fd) {
    uint64_t room = RCCRASH_REPORT_LIMIT_BYTES;
    uint64_t block = 4096;
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0) {
        const uint64_t left = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
        if (fs.f_bsize > 0) block = static_cast<uint64_t>(fs.f_bsize);
        if (left < room) room = left;
    }
    // Blocks taken for the file system's own records may leave less than it said: ask for less
    // until it gives. A file system that cannot take space ahead gets what it said is left.
    for (int tries = 0; room > 0 && tries < 16; ++tries) {
        if (fallocate(fd, 0, 0, static_cast<off_t>(room)) == 0) return room;
        if (errno != ENOSPC) return room;
        const uint64_t less = room / 8 > block ? room / 8 : block;
        room = room > less ? room - less : 0;
    }
    return room;
}

char* joinPath(const char* path, const char* suffix) {
    const size_t length = strlen(path), extra = strlen(suffix);
    char* joined = static_cast<char*>(malloc(length + extra + 1));
    if (!joined) return nullptr;
    memcpy(joined, path, length);
    memcpy(joined + length, suffix, extra + 1);
    return joined;
}

}  // namespace

rccrash_error_t rccrash_crash_context_prepare(rccrash_crash_context_t* context, const char* report_path) {
    rccrash_task_prepare();
    (void)rccrash_shared_image_list();
    if (rccrash_threads_prepare() != RCCRASH_ERROR_NONE) return RCCRASH_ERROR_INTERNAL;
    if (!context->loader_images.images &&
        !rccrash_loader_images_prepare(&context->loader_images, RCCRASH_LOADER_IMAGES_DEFAULT))
        return RCCRASH_ERROR_NO_MEMORY;
    free(context->report_path);
    context->report_path = strdup(report_path ? report_path : "");
    if (!context->report_path) return RCCRASH_ERROR_NO_MEMORY;
    free(context->reserve_path);
    free(context->fallback_path);
    context->reserve_path = nullptr;
    context->fallback_path = nullptr;
    if (context->folder_held) close(context->folder_fd);
    context->folder_held = false;
    context->folder_fd = -1;
    context->reserved = false;
    context->reserve_state = RCCRASH_RESERVE_UNWRITABLE;
    context->reserve_errno = 0;
    if (context->report_path[0] != '\0') {
        char pid[24];
        formatNumber(static_cast<int32_t>(getpid()), pid, sizeof(pid));
        pid[0] = '.';  // in place of the "#"
        context->reserve_path = joinPath(context->report_path, ".reserve");
        context->fallback_path = context->reserve_path ? joinPath(context->reserve_path, pid) : nullptr;
        if (!context->reserve_path || !context->fallback_path) return RCCRASH_ERROR_NO_MEMORY;
        // The folder, reached now without following a link inside the data folder, is the one the
        // crash writes into, whatever is put in its place meanwhile.
        std::filesystem::path dir = std::filesystem::path(context->report_path).parent_path();
        const platform::Folder folder =
            platform::Folder::open(dir.empty() ? std::filesystem::path(".") : dir);
        const int held = folder ? fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0) : -1;
        if (held < 0) {
            context->reserve_errno = folder ? errno : static_cast<int>(folder.error().code);
            fullBarrier();
            return RCCRASH_ERROR_NONE;
        }
        context->folder_fd = held;
        context->folder_held = true;
        // The blocks themselves are allocated (not a sparse file), so writing them cannot run out
        // of space. A file system that cannot do that, or a disk already too full: the file stays,
        // empty (what a failed allocation may have taken is given back), and the report is still
        // written under this name first.
        struct stat st;
        const int fd = openOurFile(held, nameIn(context->reserve_path), O_RDWR, true, &st);
        if (fd >= 0) {
            context->reserved = fallocate(fd, 0, 0, static_cast<off_t>(RCCRASH_REPORT_LIMIT_BYTES)) == 0;
            if (!context->reserved) {
                context->reserve_errno = errno;
                (void)!ftruncate(fd, 0);
            }
            context->reserve_state = context->reserved ? RCCRASH_RESERVE_TAKEN : RCCRASH_RESERVE_NO_SPACE;
            close(fd);
            // The reserve of an earlier start can still be written where the folder no longer takes
            // a new name (its mode changed since): the report could never take its own. Asked of the
            // folder held, for this process; errno says why not.
            if (faccessat(held, ".", W_OK | X_OK, AT_EACCESS) != 0) {
                context->reserve_errno = errno;
                context->reserve_state = RCCRASH_RESERVE_UNWRITABLE;
            }
        } else {
            // Whether a report could be made at all: the second name, made and removed again.
            context->reserve_errno = errno;
            const int probe = createFallbackFile(held, nameIn(context->fallback_path));
            if (probe >= 0) {
                close(probe);
                unlinkat(held, nameIn(context->fallback_path), 0);
                context->reserve_state = RCCRASH_RESERVE_NOT_OURS;
            } else {
                context->reserve_errno = errno;
            }
        }
    }
    fullBarrier();
    return RCCRASH_ERROR_NONE;
}

rccrash_error_t rccrash_write_report(rccrash_crash_context_t* context, rccrash_thread_t crashed_thread,
                                     const rccrash_async_thread_state_t* thread_state,
                                     const rccrash_log_signal_info_t* siginfo) {
    const int saved_errno = errno;
    // The file is written, cut to length, flushed and closed under the writer lock, and only then
    // are the stopped threads released: no other writer, and no thread that ran on, can cut it.
    if (!lockWriter(rccrash_async_current_thread())) {
        errno = saved_errno;
        return RCCRASH_ERROR_INTERNAL;
    }
    rccrash_error_t result = RCCRASH_ERROR_INTERNAL;
    bool suspended = false;
    // Under the temporary name (its blocks are ours already when it was reserved); made again
    // if it has gone. Never into the report's path itself: only a complete report takes its name.
    // Something other than a file of ours there (put in its place since capture was enabled) is
    // left alone, and the second name used.
    // All in the folder held since capture was enabled, never by a path that could lead elsewhere now.
    const int dir = context->folder_held ? context->folder_fd : -1;
    const char* temporary = dir >= 0 && context->reserve_path ? nameIn(context->reserve_path) : nullptr;
    bool reserved = false;
    int fd = -1;
    if (temporary) {
        struct stat st;
        fd = openOurFile(dir, temporary, O_WRONLY, false, &st);
        if (fd >= 0) {
            // Its blocks still taken (not a file put in its place since).
            reserved =
                context->reserved && static_cast<uint64_t>(st.st_blocks) * 512 >= RCCRASH_REPORT_LIMIT_BYTES;
        } else if (errno == ENOENT) {
            fd = openOurFile(dir, temporary, O_WRONLY, true, &st);
        }
        if (fd < 0 && context->fallback_path) {
            temporary = nameIn(context->fallback_path);
            fd = createFallbackFile(dir, temporary);
        }
    }
    // Without a reserve, the report is kept to the room there is.
    const uint64_t limit = fd < 0 ? 0 : reserved ? RCCRASH_REPORT_LIMIT_BYTES : takeRoomLeft(fd);
    if (fd >= 0 && limit > 0) {
        rccrash_async_file_t file;
        rccrash_async_file_init(&file, fd, limit);
        const rccrash_error_t written =
            writeReport(&context->writer, crashed_thread, rccrash_shared_image_list(), &context->loader_images,
                        &file, siginfo, thread_state, &context->last_stats, &suspended);
        rccrash_log_writer_close(&context->writer);
        bool flushed = rccrash_async_file_flush(&file);
        if (flushed) flushed = ftruncate(fd, static_cast<off_t>(file.total_bytes)) == 0;
        const bool closed = close(fd) == 0;
        result = flushed && closed ? written : RCCRASH_ERROR_INTERNAL;
        if (result == RCCRASH_ERROR_NONE) {
            if (renameat(dir, temporary, dir, nameIn(context->report_path)) == 0) {
                if (temporary == nameIn(context->reserve_path))
                    context->reserved = false;  // the reserve is the report now
            } else {
                result = RCCRASH_ERROR_INTERNAL;
            }
        }
        // A cut report stays under no name; without a reserve its blocks are given back too.
        if (result != RCCRASH_ERROR_NONE && !reserved) unlinkat(dir, temporary, 0);
    } else if (fd >= 0) {
        close(fd);
        if (!reserved) unlinkat(dir, temporary, 0);
    }
    if (suspended) rccrash_threads_resume();
    unlockWriter();
    if (fd >= 0 && limit > 0) logLeftOut(&context->last_stats);
    errno = saved_errno;
    return result;
}

namespace {
// The thread whose crash the report is written for (0: none yet), and the Linux signal it had.
std::atomic<int32_t> g_reportOwner{0};
std::atomic<int> g_reportSignal{0};
}  // namespace

rccrash_report_claim_t rccrash_claim_report(rccrash_thread_t crashed_thread, int linux_signo) {
    int32_t owner = 0;
    if (g_reportOwner.compare_exchange_strong(owner, static_cast<int32_t>(crashed_thread),
                                              std::memory_order_acq_rel)) {
        g_reportSignal.store(linux_signo, std::memory_order_release);
        return RCCRASH_REPORT_CLAIMED;
    }
    return owner == static_cast<int32_t>(crashed_thread) ? RCCRASH_REPORT_CLAIMED_BEFORE : RCCRASH_REPORT_TAKEN;
}

int rccrash_report_claim_signal(void) {
    return g_reportSignal.load(std::memory_order_acquire);
}

void rccrash_writer_fault_for_testing(bool fault) {
    g_faultWhileWriting.store(fault);
}

rccrash_error_t rccrash_write_report_with_state(rccrash_async_thread_state_t* state, void* context) {
    auto* c = static_cast<rccrash_write_report_with_state_context_t*>(context);
    return rccrash_write_report(c->crash_context, c->crashed_thread, state, c->siginfo);
}
