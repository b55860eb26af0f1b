#pragma once
// Facts about a process and the host that the crash path needs and cannot gather safely at crash
// time: the process's kernel record (name, parent, start time, whether it is traced), the kernel
// release, a few named system values ("sysctl" names answered from uname, sysconf and /proc),
// and the valid-UTF-8 prefix length.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Number of leading bytes that form valid UTF-8 (a leading byte-order mark counts; a NUL ends
// the scan; overlong forms and surrogates are not checked). Async-safe.
size_t rccrash_utf8_valid_length(const uint8_t* bytes, size_t length);

// A heap copy (malloc) of the named value, or null with errno set (ENOENT for an unknown name).
// Names: kern.osrelease, kern.osversion, kern.ostype, hw.machine, hw.model.
char* rccrash_sysctl_string(const char* name);
// A 4-byte value: hw.cputype, hw.cpusubtype (Mach numbering of this build's processor),
// hw.physicalcpu_max, hw.logicalcpu_max, sysctl.proc_native. True on success.
bool rccrash_sysctl_int(const char* name, int32_t* out);

struct RCCrashTimeval {
    int64_t tv_sec = 0;
    int32_t tv_usec = 0;
};

class RCCrashProcessInfo {
  public:
    // The current process; null when its record cannot be read.
    static std::shared_ptr<RCCrashProcessInfo> currentProcessInfo();
    // The record of `pid` from /proc; null when it cannot be read.
    static std::shared_ptr<RCCrashProcessInfo> initWithProcessID(pid_t pid);

    int32_t processID() const { return processID_; }
    // The command name (at most 16 bytes) cut to its longest valid UTF-8 prefix; none when empty.
    const std::optional<std::string>& processName() const { return processName_; }
    int32_t parentProcessID() const { return parentProcessID_; }
    RCCrashTimeval startTime() const { return startTime_; }
    bool isTraced() const { return traced_; }

  private:
    int32_t processID_ = 0;
    std::optional<std::string> processName_;
    int32_t parentProcessID_ = 0;
    RCCrashTimeval startTime_;
    bool traced_ = false;
};

struct RCCrashHostInfoVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t revision = 0;
};

class RCCrashHostInfo {
  public:
    // Reads kern.osrelease; null (and a log line) when it cannot be read.
    static std::shared_ptr<RCCrashHostInfo> currentHostInfo();
    // Scans "major.minor.revision"; an unexpected form logs a line and keeps what was scanned.
    static std::shared_ptr<RCCrashHostInfo> initWithRelease(const std::string& release);

    RCCrashHostInfoVersion darwinVersion() const { return version_; }

  private:
    RCCrashHostInfoVersion version_;
};
