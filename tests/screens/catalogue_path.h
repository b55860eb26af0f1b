// The catalogue the build ships in the application's bundle, which the screen tests read.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "tests/support/test_support.h"

namespace screentest {

inline std::filesystem::path catalogue() {
#ifdef DUDIR_TEST_BUNDLE
    if (!std::getenv("DUDIR_BUNDLE")) return std::filesystem::path(DUDIR_TEST_BUNDLE) / "shader.o";
#endif
    return testsupport::bundleDir() / "shader.o";
}

}  // namespace screentest
