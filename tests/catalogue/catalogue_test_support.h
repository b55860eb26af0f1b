#pragma once
// Where these tests find the built bundle: $DUDIR_BUNDLE when the test runner sets it, else the
// bundle folder of the build these tests belong to.
#include <cstdlib>
#include <filesystem>

#include "tests/support/test_support.h"

namespace catalogue_test {

inline std::filesystem::path bundleDir() {
    if (std::getenv("DUDIR_BUNDLE")) return testsupport::bundleDir();
#ifdef DUDIR_TEST_BUNDLE_DIR
    return DUDIR_TEST_BUNDLE_DIR;
#else
    return testsupport::bundleDir();
#endif
}

inline std::filesystem::path sourceDir() {
    if (std::getenv("DUDIR_SOURCE_DIR")) return testsupport::sourceDir();
#ifdef DUDIR_TEST_SOURCE_DIR
    return DUDIR_TEST_SOURCE_DIR;
#else
    return testsupport::sourceDir();
#endif
}

}  // namespace catalogue_test
