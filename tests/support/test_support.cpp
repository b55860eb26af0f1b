#include "tests/support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace testsupport {

namespace fs = std::filesystem;

std::vector<fs::path>& tempDirs();  // defined in test_main.cpp

fs::path home() {
    const char* h = std::getenv("DUDIR_HOME");
    return h ? fs::path(h) : fs::path();
}

fs::path sourceDir() {
    if (const char* s = std::getenv("DUDIR_SOURCE_DIR")) return s;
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
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    tempDirs().push_back(templ);
    return templ;
}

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

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace testsupport
