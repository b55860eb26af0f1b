/*
 * Gives tests their folders, child processes and file checks. The folder lookups read environment
 * variables each time they are called, and most fall back to a path worked out here. Temporary
 * folders go on the list behind tempDirs(), which the test listener empties after each test. Short
 * commands run through a shell and are waited for, while long-lived ones go through spawnLogged
 * and must be handed to endSpawned, which relies on the process group made at the start. The
 * checks for installed programs turn a missing one into a skip or a failure depending on the CI
 * variable.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

std::vector<fs::path>& tempDirs();  // defined in test_main.cpp

// An empty path when DUDIR_HOME is unset.
fs::path home() {
    const char* h = std::getenv("DUDIR_HOME");
    return h ? fs::path(h) : fs::path();
}

fs::path sourceDir() {
    if (const char* s = std::getenv("DUDIR_SOURCE_DIR")) return s;
    // Three steps up from this source file: /r/tests/support/test_support.cpp gives /r. Moving the
    // file to another depth breaks this.
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

fs::path binaryDir() {
    if (const char* s = std::getenv("DUDIR_BINARY_DIR")) return s;
    return fs::current_path();
}

fs::path bundleDir() {
    if (const char* s = std::getenv("DUDIR_BUNDLE")) return s;
    return binaryDir() / "Dudir.app";
}

fs::path tempDir() {
    std::string templ = (fs::temp_directory_path() / "dudir-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so templ holds the real path
    // afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    tempDirs().push_back(templ);
    return templ;
}

// A command ended by a signal gives 128 plus its number, as shells do: SIGKILL (9) gives 137. When
// the pipe cannot be opened the result is -1 and `out` is left as it was.
int runCommand(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool haveProgram(const std::string& program) {
    return runCommand("command -v " + program + " >/dev/null 2>&1") == 0;
}

const char* machineLimitText(MachineLimit limit) {
    switch (limit) {
        case MachineLimit::NoPtrace:
            return "this machine lets no process attach to another (ptrace)";
        case MachineLimit::NoMountNamespace:
            return "this machine makes no mount namespace (unshare -m and -rm are refused)";
        case MachineLimit::NoExtendedAttributes:
            return "the temporary folder's file system keeps no extended attributes";
        case MachineLimit::NoSoundServer:
            return "no private PulseAudio server starts on this machine";
        case MachineLimit::HasCaptureDevices:
            return "this machine has sound capture devices";
        case MachineLimit::LoaderKeptLibrary:
            return "the dynamic loader kept the closed library mapped";
        case MachineLimit::SanitizerBuild:
            return "a sanitizer build cannot do this";
    }
    // Reached only by a value outside the cases. With no default label, compilers can warn when a
    // new enumerator has no text.
    return "this machine cannot run the test";
}

// Only these four spellings count; CI=yes or an empty value is not a CI run.
bool ciRun() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    const std::string v = ci;
    return v == "true" || v == "TRUE" || v == "True" || v == "1";
}

const char* missingNote() {
    return ciRun() ? "missing, and CI=true: a test whose program or build part is missing fails there" : "";
}

testing::TestPartResult::Type missingResult() {
    return ciRun() ? testing::TestPartResult::kFatalFailure : testing::TestPartResult::kSkip;
}

// Returns false for a missing program on CI too, where it also records a non-fatal failure, so the
// caller still has to stop by itself.
bool haveCheckProgram(const char* program) {
    if (haveProgram(program)) return true;
    if (ciRun())
        ADD_FAILURE() << missingNote() << "\nnot installed: " << program
                      << " (scripts/packages.txt lists the packages)";
    return false;
}

std::string missingPrograms(std::initializer_list<const char*> programs) {
    std::string missing;
    // Joined with commas: if the first and third of three are missing, the result is "first,
    // third". Empty means all were found.
    for (const char* p : programs)
        if (!haveProgram(p)) missing += (missing.empty() ? "" : ", ") + std::string(p);
    return missing;
}

pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                  const fs::path& log) {
    if (argv.empty()) return -1;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These arrays point into the strings of argv and env, so neither may change before the spawn.
    std::vector<char*> a, en;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) en.push_back(const_cast<char*>(s.c_str()));
    en.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the open: descriptor 1 is the log by then, so standard error joins it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a group numbered by its own pid, which is what endSpawned
    // signals.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number, and pid is not reliable after a failure.
    if (posix_spawnp(&pid, a[0], &actions, &attr, a.data(), en.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void endSpawned(pid_t& pid, int signal, double graceSeconds) {
    if (pid <= 0) return;
    // A negative pid addresses the whole group, so children of the process get the signal too.
    kill(-pid, signal);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    while (std::chrono::steady_clock::now() < giveUp) {
        // WNOHANG polls without blocking, and a match also reaps the child so no zombie stays.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool waitForFile(const fs::path& path, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::error_code ec;
    // The error code keeps a file that does not exist yet from throwing. One byte is enough to end
    // the wait, so the writer may still be busy.
    while (!(fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string folderState(const fs::path& dir) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // lstat describes a link itself, not its target. An entry that vanished since it was
        // listed is left out.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string line =
            it->path().lexically_relative(dir).string() + " mode=" + std::to_string(st.st_mode) +
            " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec) + " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." +
            std::to_string(st.st_ctim.tv_nsec);
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path(), ec).string();
        if (S_ISREG(st.st_mode)) {
            // The bytes themselves when few, else a digest of them.
            const std::string bytes = readFile(it->path());
            // 200 bytes are shown as they are, 201 become a digest. std::hash is only sure to
            // repeat within one run of the program, so compare states there and don't store them.
            line += bytes.size() <= 200 ? " bytes=" + bytes
                                        : " digest=" + std::to_string(std::hash<std::string>{}(bytes));
        }
        lines.push_back(std::move(line));
    }
    // Directory order is unspecified, so unsorted lines could differ for an unchanged folder.
    std::sort(lines.begin(), lines.end());
    std::string out = "state of " + dir.string() + ":\n";
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace testsupport
