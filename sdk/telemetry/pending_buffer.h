#pragma once
// RVZPendingTelemetryBuffer: the process-wide text of telemetry lines not yet stored in a batch
// file. Each line is one envelope as compact UTF-8 JSON followed by a line feed, so the text is
// JSON Lines as it stands. One channel writes it; the crash-time callback reads it without locks.
//
// The published text is always complete and NUL-terminated: a change builds a new text in full and
// then swaps the pointer. A replaced text is kept for one more change (and longer while a reader
// is inside RVZPendingTelemetryBufferWrite), so a reader that loaded the old pointer never reads
// freed memory.
#include <cstddef>
#include <string>
#include <string_view>

extern "C" {

// Crash-time write of the pending lines to `fd` (for example a telemetry file created with
// O_WRONLY | O_CREAT | O_TRUNC, mode 0644, whose name was taken from the telemetry persistence at
// set-up). Async-signal-safe: no allocation, no locks, only atomic loads and write(2); errno is kept.
// Returns the number of bytes written: 0 when nothing is pending (nothing is written then), -1 when
// write(2) failed before everything was written.
long RVZPendingTelemetryBufferWrite(int fd);

// The pending text itself for a crash-time writer of its own: NUL-terminated, or null when nothing
// is pending. Async-signal-safe (one atomic load). The text stays readable until two more changes
// of the buffer.
const char* RVZPendingTelemetryBufferText(void);

// The same, held as RVZPendingTelemetryBufferWrite holds it: counted among the readers, so the text
// stays readable whatever the other threads append meanwhile, until the matching
// RVZPendingTelemetryBufferRelease (called after a null answer too). Async-signal-safe.
const char* RVZPendingTelemetryBufferAcquire(void);
void RVZPendingTelemetryBufferRelease(void);

}

namespace sdk {

class RVZPendingTelemetryBuffer {
  public:
    // Appends `json` and a line feed; an empty text changes nothing. When memory for the grown
    // text cannot be had, the line is dropped and the old text stays. Returns true when appended.
    static bool appendLine(std::string_view json);
    // The empty text.
    static void reset();
    // A copy of the current text (read the same way as the crash-time write).
    static std::string snapshot();
    // The number of bytes of the current text.
    static std::size_t length();
};

}  // namespace sdk
