#pragma once
// Where these tests find the built bundle and the sources: $DUDIR_BUNDLE and $DUDIR_SOURCE_DIR when
// the test runner sets them, else those of the build these tests belong to (the shared test main).
// Paths are never compiled in, so moving the checkout does not defeat the compiler cache.
#include <filesystem>

#include "tests/support/test_support.h"

namespace catalogue_test {

inline std::filesystem::path bundleDir() { return testsupport::bundleDir(); }

inline std::filesystem::path sourceDir() { return testsupport::sourceDir(); }

}  // namespace catalogue_test
