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
        if (!home_.empty() && !std::getenv("DUDIR_KEEP_HOME")) {
            // The process's font maps stay made on the faces kept in the fonts folder of the home
            // they were made in (fontconfig reads them through links there): that folder goes only
            // when the program ends, or the text of every later test is drawn with no face.
            if (removeAllBut(home_, kFontsFolder))
                lingering_.push_back(home_);
            else
                fs::remove_all(home_, ec);
        }
        for (auto& d : testsupport::tempDirs()) fs::remove_all(d, ec);
        testsupport::tempDirs().clear();
        home_.clear();
    }
    void OnTestProgramEnd(const testing::UnitTest&) override {
        std::error_code ec;
        for (const fs::path& home : lingering_) fs::remove_all(home, ec);
        lingering_.clear();
    }
    // Removes everything in `dir` except the folder `keep` (a path below it, reached through no
    // link) and the folders on the way to it; false, with nothing removed, when there is no such
    // folder.
    static bool removeAllBut(const fs::path& dir, const fs::path& keep) {
        std::error_code ec;
        const fs::path first = *keep.begin();
        const fs::path rest = keep.lexically_relative(first);
        if (!fs::is_directory(fs::symlink_status(dir / first, ec))) return false;
        if (rest != "." && !removeAllBut(dir / first, rest)) return false;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.path().filename() != first) fs::remove_all(entry.path(), ec);
        return true;
    }
    static inline const fs::path kFontsFolder = fs::path("Library") / "Caches" / "Fonts";
    fs::path home_;
    std::vector<fs::path> lingering_;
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
