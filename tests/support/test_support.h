#pragma once
// Helpers shared by every test program.
#include <filesystem>
#include <string>
#include <vector>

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

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testsupport
