/*
 * Calls keep() after a failure, before the base destructor would remove the directory.
 */
#include "tests/support/test_dir.h"

#include <gtest/gtest.h>

#include <iostream>

namespace harness {

TestDir::~TestDir() {
  if (!::testing::Test::HasFailure()) return;
  keep();
  std::cerr << "kept the test's files in " << path() << std::endl;
}

}  // namespace harness
