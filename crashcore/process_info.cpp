/*
 * Collects facts about a process and its host from /proc, uname and sysconf. A process record is
 * pieced together from three sources: the process's own stat line gives name, parent and start
 * ticks, the system-wide stat file gives the boot time that turns those ticks into a date, and the
 * status file tells whether a tracer is attached. Only a stat line that cannot be parsed makes the
 * record null. The host record asks the named-value lookup for the kernel release and scans it
 * into three numbers.
 */
#include "crashcore/process_info.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "crashcore/elf_image.h"
#include "platform/foundation/log.h"

// The index moves only past whole sequences, so the result falls on a character boundary. For the
// bytes 'a', 'b', 0xC3 with length 3 the last sequence lacks its second byte, and the result is 2.
size_t rccrash_utf8_valid_length(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    if (length >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf) i = 3;
    while (i < length) {
        const uint8_t lead = bytes[i];
        if (lead == 0) break;
        size_t follow;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            follow = 1;
        } else if ((lead & 0xf0) == 0xe0) {
            follow = 2;
        } else if ((lead & 0xf8) == 0xf0) {
            follow = 3;
        } else {
            // Bytes 0x80 to 0xBF (continuations) and 0xF8 upward cannot start a sequence.
            break;
        }
        // Must come before the loop below, which reads up to bytes[i + follow]. As i is less than
        // length here, the subtraction cannot wrap.
        if (length - i - 1 < follow) break;
        bool ok = true;
        for (size_t k = 1; k <= follow; ++k) {
            const uint8_t c = bytes[i + k];
            if (c == 0 || (c & 0xc0) != 0x80) {
                ok = false;
                break;
            }
        }
        if (!ok) break;
        i += follow + 1;
    }
    return i;
}

namespace {

char* copyString(const char* text) {
    char* copy = strdup(text);
    if (!copy) errno = ENOMEM;
    return copy;
}

// Counts distinct pairs of socket and core number. Hardware threads of one core repeat the same
// pair and collapse in the set, while equal core numbers on two sockets stay apart: two sockets
// with cores 0 to 3 give 8. Without any "core id" line the count of configured logical processors
// is returned.
int32_t physicalCores() {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    // The socket starts as "0" so that core lines with no "physical id" before them still form a
    // pair.
    std::string line, physical = "0";
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Cuts the blanks before the colon: in "core id\t\t: 3" the colon is at 9 and the last
        // other character at 6, so the key is the first 7 characters and the value starts at 11.
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "physical id")
            physical = value;
        else if (key == "core id")
            cores.insert({physical, value});
    }
    if (!cores.empty()) return static_cast<int32_t>(cores.size());
    return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_CONF));
}

}  // namespace

char* rccrash_sysctl_string(const char* name) {
    struct utsname u;
    if (uname(&u) != 0) return nullptr;
    // A null name becomes an empty key, which matches nothing and ends in ENOENT.
    const std::string key = name ? name : "";
    if (key == "kern.osrelease") return copyString(u.release);
    if (key == "kern.osversion") return copyString(u.version);
    if (key == "kern.ostype") return copyString(u.sysname);
    if (key == "hw.machine" || key == "hw.model") return copyString(u.machine);
    errno = ENOENT;
    return nullptr;
}

// The processor type is fixed when the code is built, whereas hw.machine is asked of the running
// kernel, so the two can differ for a 32-bit build on a 64-bit kernel. An unknown name leaves *out
// untouched.
bool rccrash_sysctl_int(const char* name, int32_t* out) {
    const std::string key = name ? name : "";
#if defined(__x86_64__)
    const int32_t cpu_type = static_cast<int32_t>(RCCRASH_CPU_TYPE_X86_64),
                  cpu_subtype = RCCRASH_CPU_SUBTYPE_X86_ALL;
#elif defined(__aarch64__)
    const int32_t cpu_type = static_cast<int32_t>(RCCRASH_CPU_TYPE_ARM64),
                  cpu_subtype = RCCRASH_CPU_SUBTYPE_ARM64_ALL;
#elif defined(__i386__)
    const int32_t cpu_type = RCCRASH_CPU_TYPE_X86, cpu_subtype = RCCRASH_CPU_SUBTYPE_X86_ALL;
#elif defined(__arm__)
    const int32_t cpu_type = RCCRASH_CPU_TYPE_ARM, cpu_subtype = RCCRASH_CPU_SUBTYPE_ARM_V7;
#else
    const int32_t cpu_type = -1, cpu_subtype = 0;
#endif
    if (key == "hw.cputype")
        *out = cpu_type;
    else if (key == "hw.cpusubtype")
        *out = cpu_subtype;
    else if (key == "hw.physicalcpu_max")
        *out = physicalCores();
    else if (key == "hw.logicalcpu_max")
        *out = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_CONF));
    else if (key == "sysctl.proc_native")
        *out = 1;
    else {
        errno = ENOENT;
        return false;
    }
    return true;
}

std::shared_ptr<RCCrashProcessInfo> RCCrashProcessInfo::currentProcessInfo() {
    return initWithProcessID(getpid());
}

std::shared_ptr<RCCrashProcessInfo> RCCrashProcessInfo::initWithProcessID(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream statFile(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ..." where comm may itself hold spaces and parentheses.
    const auto open = stat.find('(');
    // The last parenthesis is the right one, because the fields after the name hold none: "12 (a)
    // b) S 1" gives the name "a) b".
    const auto close = stat.rfind(')');
    // A process that does not exist also ends here, since its unopened file leaves the text empty.
    if (open == std::string::npos || close == std::string::npos || close < open) return nullptr;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long long ppid = 0;
    rest >> state >> ppid;
    // Fields 5 to 21, then starttime (field 22), in clock ticks since boot.
    std::string skip;
    for (int field = 5; field <= 21; ++field) rest >> skip;
    unsigned long long startTicks = 0;
    rest >> startTicks;
    // A failed read leaves the stream failed, so this one test covers all the fields read above.
    if (!rest) return nullptr;

    auto info = std::shared_ptr<RCCrashProcessInfo>(new RCCrashProcessInfo());
    info->processID_ = pid;
    info->parentProcessID_ = static_cast<int32_t>(ppid);

    // The kernel keeps at most 16 bytes of the command name (with its NUL).
    std::string comm = stat.substr(open + 1, close - open - 1);
    if (comm.size() > 16) comm.resize(16);
    // Measured after the cut to 16 bytes, which may split a character: 15 ASCII bytes and the
    // first half of a two-byte character give 15.
    const size_t valid =
        rccrash_utf8_valid_length(reinterpret_cast<const uint8_t*>(comm.data()), comm.size());
    if (valid > 0) info->processName_ = comm.substr(0, valid);

    std::ifstream procStat("/proc/stat");
    std::string line;
    long long bootTime = 0;
    while (std::getline(procStat, line)) {
        if (line.rfind("btime ", 0) == 0) bootTime = std::atoll(line.c_str() + 6);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks > 0) {
        // With 100 ticks a second, 12345 ticks are 123 seconds after boot and 45 ticks over, which
        // is 450000 microseconds.
        info->startTime_.tv_sec =
            bootTime + static_cast<int64_t>(startTicks / static_cast<unsigned long long>(ticks));
        info->startTime_.tv_usec =
            static_cast<int32_t>((startTicks % static_cast<unsigned long long>(ticks)) * 1000000 / ticks);
    }

    std::ifstream status(dir + "/status");
    while (std::getline(status, line)) {
        // The kernel writes 0 when nobody traces the process.
        if (line.rfind("TracerPid:", 0) == 0) info->traced_ = std::atoll(line.c_str() + 10) != 0;
    }
    return info;
}

std::shared_ptr<RCCrashHostInfo> RCCrashHostInfo::currentHostInfo() {
    char* release = rccrash_sysctl_string("kern.osrelease");
    if (!release) {
        // Kept first, because logging may change errno.
        const int err = errno;
        platform::logFormat("Failed to fetch kern.osrelease value %d: %s", err, strerror(err));
        return nullptr;
    }
    auto info = initWithRelease(release);
    free(release);
    return info;
}

std::shared_ptr<RCCrashHostInfo> RCCrashHostInfo::initWithRelease(const std::string& release) {
    auto info = std::shared_ptr<RCCrashHostInfo>(new RCCrashHostInfo());
    size_t at = 0;
    auto scanInteger = [&](uint64_t* out) {
        size_t start = at;
        uint64_t value = 0;
        while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
            value = value * 10 + static_cast<uint64_t>(release[at] - '0');
            ++at;
        }
        if (at == start) return false;
        *out = value;
        return true;
    };
    auto scanDot = [&] {
        if (at < release.size() && release[at] == '.') {
            ++at;
            return true;
        }
        return false;
    };
    // The chain stops at the first part that does not match: "6.1" stores 6 and 1, leaves the
    // revision 0 and logs. Text after the third number is not looked at, so "6.1.55-generic" is
    // accepted as 6, 1, 55.
    if (!(scanInteger(&info->version_.major) && scanDot() && scanInteger(&info->version_.minor) &&
          scanDot() && scanInteger(&info->version_.revision)))
        platform::logFormat("Unexpected kern.osrelease string format: %s", release.c_str());
    return info;
}
