// The process log's two levels as a terminal sees them: a child process writes a line of each level
// with nothing installed in between, and what reached its stderr is read back.
#include "platform/foundation/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What a fresh process prints to stderr for one plain and one debug line, with DUDIR_LOG_LEVEL set
// to `level` (unset when null).
std::string terminalOfChild(const char* level) {
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (level)
            setenv("DUDIR_LOG_LEVEL", level, 1);
        else
            unsetenv("DUDIR_LOG_LEVEL");
        platform::logLine("for the user");
        platform::logDebugLine("Buffer Duration 0.023220");
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(Log, DebugLinesReachTheTerminalOnlyWhenAskedFor) {
    EXPECT_EQ(terminalOfChild(nullptr), "for the user\n");
    EXPECT_EQ(terminalOfChild("info"), "for the user\n");
    EXPECT_EQ(terminalOfChild("debug"), "for the user\nBuffer Duration 0.023220\n");
    // A capture sees both levels, as tests of the modules that write them expect.
    platform::LogCapture capture;
    platform::logDebugLine("A/D inputchannels 1");
    platform::logLine("Port set to X");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"A/D inputchannels 1", "Port set to X"}));
}

}  // namespace
