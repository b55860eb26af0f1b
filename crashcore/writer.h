#pragma once
// The crash-time report writer: turns the state of the process into one report file ("rccrash",
// version 1, one protocol-buffer message). Everything that needs the heap is gathered beforehand
// into the writer state; at crash time the writer only reads it, stops and walks the threads,
// encodes with its own two-pass protocol-buffer encoder (a size pass, then a write pass, so no
// message is ever built in memory) and writes through the small buffered file with its output
// limit. Nothing reachable from rccrash_log_writer_write or rccrash_write_report allocates, takes
// a lock (other than spin locks), throws or leaves errno changed.
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "crashcore/async.h"
#include "crashcore/image_list.h"
#include "crashcore/mach_port.h"
#include "crashcore/symbols.h"
#include "crashcore/thread_state.h"
#include "crashcore/threads.h"

// The output limit of a report file.
constexpr uint64_t RCCRASH_REPORT_LIMIT_BYTES = 262144;
// Frames written per thread, and per recorded exception.
constexpr uint32_t RCCRASH_MAX_FRAMES = 512;

typedef struct rccrash_log_writer_state {
    uint32_t symbolication_strategy;  // RCCRASH_SYMBOLICATION_* bits
    bool user_requested;
    uint8_t uuid[16];
    char* os_version;
    char* os_build;       // may be null
    char* machine_model;  // may be null
    uint64_t cpu_type;
    uint64_t cpu_subtype;
    uint32_t processor_count;
    uint32_t logical_processor_count;
    char* application_identifier;
    char* application_version;
    char* application_marketing_version;  // may be null
    char* process_name;                   // may be null
    uint32_t process_id;
    char* process_path;  // may be null
    uint64_t start_time;
    char* parent_process_name;  // may be null
    uint32_t parent_process_id;
    bool native;
    struct {
        bool has_exception;
        char* name;
        char* reason;
        uint64_t* callstack;
        size_t callstack_count;
    } uncaught_exception;
} rccrash_log_writer_state_t;

typedef struct rccrash_log_bsd_signal_info {
    int32_t signo;  // in the report's numbering (see rccrash_signal_translate)
    int32_t code;
    uint64_t address;
} rccrash_log_bsd_signal_info_t;

typedef struct rccrash_log_mach_signal_info {
    int32_t type;
    const uint64_t* code;
    uint32_t code_count;
} rccrash_log_mach_signal_info_t;

typedef struct rccrash_log_signal_info {
    const rccrash_log_bsd_signal_info_t* bsd_info;
    const rccrash_log_mach_signal_info_t* mach_info;  // null unless the crash came as a Mach exception
} rccrash_log_signal_info_t;

// What the last write of a report left out to stay within the output limit.
typedef struct rccrash_log_writer_stats {
    uint32_t threads_written;
    uint32_t threads_dropped;
    uint32_t threads_without_state;  // listed threads whose registers could not be had (no frames)
    uint32_t images_written;
    uint32_t images_dropped;
    bool exception_dropped;
    bool thread_listing_failed;
    uint32_t threads_walked;  // stacks walked (and named): the written threads, and one that did not fit
} rccrash_log_writer_stats_t;

// Fills a state (allocates; never at crash time). Ends with a full memory barrier.
rccrash_error_t rccrash_log_writer_init(rccrash_log_writer_state_t* state, const char* application_identifier,
                                        const char* application_version,
                                        const char* application_marketing_version,
                                        uint32_t symbolication_strategy, bool user_requested);
// Records an uncaught exception (name, reason, the return addresses of its call stack). A second
// call on the same state stops the process.
void rccrash_log_writer_set_exception(rccrash_log_writer_state_t* state, const char* name, const char* reason,
                                      const uint64_t* callstack, size_t callstack_count);
// Writes the report. `crashed_thread` is marked crashed; `thread_state` (null when the caller has
// none) is the calling thread's registers, without which the calling thread is not written.
// `stats`, when given, receives what was left out. Async-signal-safe.
rccrash_error_t rccrash_log_writer_write(rccrash_log_writer_state_t* state, rccrash_thread_t crashed_thread,
                                         rccrash_async_image_list_t* image_list, rccrash_async_file_t* file,
                                         const rccrash_log_signal_info_t* siginfo,
                                         const rccrash_async_thread_state_t* thread_state,
                                         rccrash_log_writer_stats_t* stats);
rccrash_error_t rccrash_log_writer_close(rccrash_log_writer_state_t* state);
void rccrash_log_writer_free(rccrash_log_writer_state_t* state);

// What capture found when it made the report's reserve.
typedef enum {
    // The reserve is ours, its space taken.
    RCCRASH_RESERVE_TAKEN = 0,
    // The reserve is ours, empty: too little room, or a file system that cannot take space ahead.
    RCCRASH_RESERVE_NO_SPACE = 1,
    // Something else stands at its name (a link, a pipe, a folder, a file with other names or
    // another owner): left as it is; reports go under the second name.
    RCCRASH_RESERVE_NOT_OURS = 2,
    // The folder cannot be written (read-only, no room for a file): no report can be kept while
    // it stays so.
    RCCRASH_RESERVE_UNWRITABLE = 3,
} rccrash_reserve_state_t;

// Everything the crash path needs, prepared together when capture is enabled.
typedef struct rccrash_crash_context {
    rccrash_log_writer_state_t writer;
    char* report_path;
    // The report's temporary name beside it (report_path + ".reserve"; null when there is no
    // report path): the report is written under it and renamed to report_path only once complete.
    // The file is made when capture is enabled, with its space taken then when the file system
    // can (`reserved`), so that a nearly full disk still takes a whole report. It is used only
    // while it is a regular file of ours (never through a link, never a pipe or a device).
    char* reserve_path;
    bool reserved;
    // A second temporary name (reserve_path + "." + the process id), made only when the reserve
    // cannot be used: something else stands at its name, or it has gone and cannot be made again.
    char* fallback_path;
    // What became of the reserve when capture was enabled, and the error behind it.
    rccrash_reserve_state_t reserve_state;
    int reserve_errno;
    // The report's folder, held open from when capture is enabled (reached then through no link
    // inside the data folder; `folder_held` says whether `folder_fd` is it). At the crash every file
    // is made, renamed and removed relative to it, by the last parts of the names above: a link put
    // in place of the folder (or of one above it) since then is never gone through.
    bool folder_held;
    int folder_fd;
    rccrash_loader_images_t loader_images;
    rccrash_log_writer_stats_t last_stats;
    // The exception port registrations that were in place before the Mach exception server's
    // (all zero when there were none, or the server is not used).
    rccrash_mach_exception_port_set_t previous_mach_ports;
} rccrash_crash_context_t;

// Prepares what the crash path stands on, so that nothing is made first at crash time: the page
// size and the fallback pipe of the memory reads, the process-wide image list, the thread stop
// signal, the storage for libraries found through the loader's list; and copies the report path.
// It also makes the report's temporary file and reserves its space on disk (the output limit's
// size, its blocks allocated with fallocate); where the file system cannot, or the disk is already
// too full, the file is made empty. It follows no link and waits on no pipe: what is not a regular
// file of ours at that name is left as it is (reserve_state says what was found). The report's
// folder is opened here and held for the crash (a folder that cannot be opened: UNWRITABLE). The
// writer state is filled separately, with rccrash_log_writer_init.
rccrash_error_t rccrash_crash_context_prepare(rccrash_crash_context_t* context, const char* report_path);
// Writes the report at the context's path (0644, at most 256 KiB) with the process-wide image
// list: under the temporary name (made again if it has gone; the second name when the first is not
// a regular file of ours), cut to the report's length, and renamed to the path only once complete.
// Without a reserve the report is kept within the room left on the disk (the space is taken before
// the write): with too little for all of it, fewer threads are written, the crashed one first. A
// write that fails leaves nothing new under the path; without a reserve its temporary file is
// removed too. The whole of it, from opening the file to
// closing it, is done under the writer lock with the other threads stopped; they are released once
// the file is closed. INTERNAL when the file cannot be opened, flushed, closed or renamed;
// otherwise the writer's result. Async-signal-safe.
rccrash_error_t rccrash_write_report(rccrash_crash_context_t* context, rccrash_thread_t crashed_thread,
                                     const rccrash_async_thread_state_t* thread_state,
                                     const rccrash_log_signal_info_t* siginfo);

// Crashes that come together: the first crash of the process owns the report. A crash handler
// claims it before writing; only the first claim (keyed by the crashed thread) may write. A later
// crash of another thread must leave the file alone (its thread is written as one of the report's
// threads, with the registers it declared by rccrash_threads_declare_stopped); a second claim for
// the same thread means it crashed again inside its own write. Async-signal-safe.
typedef enum {
    RCCRASH_REPORT_CLAIMED = 0,         // the first crash: the caller writes the report
    RCCRASH_REPORT_TAKEN = 1,           // another thread's crash came first
    RCCRASH_REPORT_CLAIMED_BEFORE = 2,  // this thread's crash came first, and it crashed again since
} rccrash_report_claim_t;
rccrash_report_claim_t rccrash_claim_report(rccrash_thread_t crashed_thread, int linux_signo);
// The Linux signal of the crash that claimed the report (0 before any claim).
int rccrash_report_claim_signal(void);
// Tests: the next report writes fault just after the header.
void rccrash_writer_fault_for_testing(bool fault);

// The callback of rccrash_with_current_thread_state for the Mach path and live reports:
// `context` points at this.
typedef struct rccrash_write_report_with_state_context {
    rccrash_crash_context_t* crash_context;
    rccrash_thread_t crashed_thread;
    const rccrash_log_signal_info_t* siginfo;
} rccrash_write_report_with_state_context_t;
rccrash_error_t rccrash_write_report_with_state(rccrash_async_thread_state_t* state, void* context);

// Linux signal numbers and codes into the numbering of the report's name tables. A Linux signal
// with no counterpart there comes out as RCCRASH_SIGNAL_UNTRANSLATED plus its number, which the
// writer names "#" and the Linux number.
constexpr int32_t RCCRASH_SIGNAL_UNTRANSLATED = 100000;
void rccrash_signal_translate(int linux_signo, int linux_code, int32_t* signo, int32_t* code);
// The tables themselves: the name for a number (null when the table has none).
const char* rccrash_async_signal_name(int32_t signo);
const char* rccrash_async_signal_code_name(int32_t signo, int32_t code);

// The encoder.
typedef enum {
    RCCRASH_PROTO_INT32 = 0,
    RCCRASH_PROTO_SINT32 = 1,
    RCCRASH_PROTO_SFIXED32 = 2,
    RCCRASH_PROTO_INT64 = 3,
    RCCRASH_PROTO_SINT64 = 4,
    RCCRASH_PROTO_SFIXED64 = 5,
    RCCRASH_PROTO_UINT32 = 6,
    RCCRASH_PROTO_FIXED32 = 7,
    RCCRASH_PROTO_UINT64 = 8,
    RCCRASH_PROTO_FIXED64 = 9,
    RCCRASH_PROTO_FLOAT = 10,
    RCCRASH_PROTO_DOUBLE = 11,
    RCCRASH_PROTO_BOOL = 12,
    RCCRASH_PROTO_ENUM = 13,
    RCCRASH_PROTO_STRING = 14,
    RCCRASH_PROTO_BYTES = 15,
    RCCRASH_PROTO_MESSAGE = 16,
} rccrash_proto_type_t;

typedef struct rccrash_proto_bytes {
    size_t len;
    const void* data;
} rccrash_proto_bytes_t;

// Where encoded bytes go: the file, or nowhere (the size pass). A write the file refuses is
// remembered: once anything is refused the output is failed for good.
typedef struct rccrash_writer_output {
    rccrash_async_file_t* file;  // null: count only
    bool failed;
} rccrash_writer_output_t;

// The varint of value into buffer (at least 10 bytes); answers its length, 1 to 10.
size_t rccrash_writer_encode_varint64(uint64_t value, uint8_t* buffer);
// One field: answers the bytes it takes, and writes them unless `out` is null or counting only.
// value points at the field's value: an integer of the type's width, a bool, a NUL-terminated
// string (STRING), an rccrash_proto_bytes_t (BYTES), or the uint32 size of a message body whose
// key and size alone are written (MESSAGE). An unknown type stops the process.
size_t rccrash_writer_pack(rccrash_writer_output_t* out, uint32_t field_id, int type, const void* value);
