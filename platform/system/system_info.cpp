#include "platform/system/system_info.h"

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/runloop/main_loop.h"

extern char** environ;

namespace platform {

namespace {

std::mutex& factsMutex() {
    static std::mutex m;
    return m;
}
std::optional<double> gFoundationVersion;
std::optional<std::string> gOpener;

bool readUname(struct utsname* u) {
    return ::uname(u) == 0;
}

}  // namespace

std::string hardwareModel() {
    struct utsname u;
    return readUname(&u) ? std::string(u.machine) : std::string();
}

std::string systemName() {
    return "Linux";
}

std::string systemVersion() {
    struct utsname u;
    return readUname(&u) ? std::string(u.release) : std::string();
}

std::optional<std::string> distributionNameFromOsRelease(const std::string& text) {
    std::string pretty, name, version;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#') continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            const char quote = value.front();
            std::string plain;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                // Inside double quotes a backslash keeps the next character as it is.
                if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
                plain += value[i];
            }
            value = plain;
        }
        if (key == "PRETTY_NAME")
            pretty = value;
        else if (key == "NAME")
            name = value;
        else if (key == "VERSION")
            version = value;
    }
    if (!pretty.empty()) return pretty;
    if (!name.empty()) return version.empty() ? name : name + " " + version;
    return std::nullopt;
}

std::optional<std::string> distributionName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto name = distributionNameFromOsRelease(text)) return name;
    }
    return std::nullopt;
}

std::optional<std::string> systemBuild() {
    struct utsname u;
    if (!readUname(&u)) return std::nullopt;
    return std::string(u.version);
}

std::optional<bool> debuggerAttached() {
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            long pid = std::strtol(line.c_str() + 10, nullptr, 10);
            return pid != 0;
        }
    }
    return std::nullopt;
}

std::string localeIdentifier() {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (!v || !*v) continue;
        std::string s(v);
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX" || s.empty()) return "en_US";
        return s;
    }
    return "en_US";
}

double foundationVersionNumber() {
    std::lock_guard<std::mutex> lock(factsMutex());
    return gFoundationVersion.value_or(1140.11);
}

void setFoundationVersionNumberForTesting(std::optional<double> value) {
    std::lock_guard<std::mutex> lock(factsMutex());
    gFoundationVersion = value;
}

void setURLOpenerForTesting(std::optional<std::string> program) {
    std::lock_guard<std::mutex> lock(factsMutex());
    gOpener = std::move(program);
}

bool openURL(const std::string& url, std::function<void()> failed) {
    std::string program;
    {
        std::lock_guard<std::mutex> lock(factsMutex());
        program = gOpener.value_or("xdg-open");
    }
    if (url.empty()) return false;
    // The link is one argument of its own: it is never read by a shell.
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    // xdg-open returns at once when a running handler takes the link, but when it has to start one
    // (a browser that was not running, a mail program) it may stay until that handler ends. The
    // caller runs on the main loop, which must go on drawing: a thread of its own waits for the
    // opener and hands a failure back to the main loop; what the opener says after the settle time
    // is its handler's business.
    const auto started = std::chrono::steady_clock::now();
    startThread("dudir.opener", [pid, started, failed = std::move(failed)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const bool opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (!opened && failed && took.count() < kURLOpenerSettleSeconds) MainLoop::main().post(failed);
    }).detach();
    return true;
}

}  // namespace platform
