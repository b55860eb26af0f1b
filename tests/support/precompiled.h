#pragma once
// GoogleTest, parsed once per build tree and shared by every test source as a precompiled header
// (dudir_test_precompiled_header in cmake/Dudir.cmake): it is most of what a test source costs to
// compile. Only headers from outside the project belong here, so a change to the project's own
// headers rebuilds no more than it did.
#include <gtest/gtest.h>
