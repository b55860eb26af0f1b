#pragma once
// Helpers shared by every test program.
#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cannot_run.h"

namespace testsupport {

// The per-test home folder (DUDIR_HOME), fresh and empty for every test.
std::filesystem::path home();

// The repository's source folder and the build folder (set by CTest; fall back to guesses).
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();
// The built application bundle (Dudir.app) of this build.
std::filesystem::path bundleDir();

// A fresh empty temporary folder, removed when the test ends.
std::filesystem::path tempDir();

// Runs a shell command; returns its exit status and fills `out` with what it printed on stdout.
int runCommand(const std::string& command, std::string* out = nullptr);

// True when `program` is on PATH.
bool haveProgram(const std::string& program);

// Starts `argv` (its first word found on PATH) with this process's environment plus `extraEnv`,
// standard output and error appended to `log`, in a process group of its own (so a pipeline it
// starts ends with it). -1 when it cannot start.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                  const std::filesystem::path& log);
// Ends the process group of a process from spawnLogged: `signal`, then SIGKILL once `graceSeconds`
// have passed (a hang guard, not a timing); `pid` becomes -1. Nothing happens when `pid` is not above 0.
void endSpawned(pid_t& pid, int signal = SIGTERM, double graceSeconds = 5);

std::string readFile(const std::filesystem::path& path);
// Waits until `path` is a file with something in it (what another process writes); false after
// `seconds`, a hang guard rather than a timing.
bool waitForFile(const std::filesystem::path& path, double seconds = 60);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Everything under `dir`, never through a link: each entry's name, mode, size, times (modification
// and change: a chmod or a rename changes the latter), where a link points and a file's bytes (a
// digest of a large one's), one line each. Equal before and after: nothing there was written, re-moded, moved or deleted.
std::string folderState(const std::filesystem::path& dir);

}  // namespace testsupport
