// The main of every test program: each test runs with its own fresh DUDIR_HOME, so no test sees
// another's user defaults, keychain, catalogue copy or crash reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace testsupport {
std::vector<fs::path>& tempDirs() {
    static std::vector<fs::path> dirs;
    return dirs;
}
}  // namespace testsupport

namespace {

class FreshHome : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        std::string templ = (fs::temp_directory_path() / "dudir-home-XXXXXX").string();
        if (mkdtemp(templ.data())) {
            home_ = templ;
            setenv("DUDIR_HOME", templ.c_str(), 1);
        }
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::error_code ec;
        if (!home_.empty() && !std::getenv("DUDIR_KEEP_HOME")) fs::remove_all(home_, ec);
        for (auto& d : testsupport::tempDirs()) fs::remove_all(d, ec);
        testsupport::tempDirs().clear();
        home_.clear();
    }
    fs::path home_;
};

}  // namespace

int main(int argc, char** argv) {
    // Where the sources, the build and the built bundle are (a runner may set them otherwise).
    setenv("DUDIR_SOURCE_DIR", DUDIR_TEST_SOURCE_DIR, 0);
    setenv("DUDIR_BINARY_DIR", DUDIR_TEST_BINARY_DIR, 0);
    setenv("DUDIR_BUNDLE", DUDIR_TEST_BUNDLE_DIR, 0);
    // The application started by a test never asks the real store: its rating prompt looks itself up
    // on a local port where nothing listens (tests of the prompt point it at their own service).
    setenv("DUDIR_STORE_LOOKUP_URL", "http://127.0.0.1:9", 0);
    // Nor the real distribution service: crash reports it finds go to a local port (tests of the
    // upload point it at their own service).
    setenv("DUDIR_SERVICE_URL", "http://127.0.0.1:9", 0);
    // Its telemetry goes to a local port where nothing listens, unless a test names its own service.
    setenv("DUDIR_TELEMETRY_URL", "http://127.0.0.1:9/", 0);
    testing::InitGoogleMock(&argc, argv);
    // Death tests fork a fresh process that re-runs the test, so threads started by the layers are safe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
    return RUN_ALL_TESTS();
}
