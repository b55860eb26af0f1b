// The catalogue the build ships in the application's bundle, which the screen tests read.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "tests/support/test_support.h"

namespace screentest {

inline std::filesystem::path catalogue() { return testsupport::bundleDir() / "shader.o"; }

}  // namespace screentest
