// The scratch directory of a GoogleTest test that runs processes in it.
#pragma once

#include "tests/support/temp_dir.h"

namespace harness {

// Kept, and named on standard error, when the test that made it failed, so
// that its logs can be read.
class TestDir : public TempDir {
 public:
  TestDir() : TempDir(Cwd::kKept, "tmd-e2e") {}
  ~TestDir();
};

}  // namespace harness
