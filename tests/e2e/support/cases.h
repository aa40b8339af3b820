// Case tables of the parameterised end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/e2e/support/e2e.h"

namespace e2e {

// A case that carries its name: ctest lists the case by it, and a failure
// shows it, rather than the case's bytes.
struct NamedCase {
  const char* name;
};

inline std::ostream& operator<<(std::ostream& out, const NamedCase& c) { return out << c.name; }

// A parameterised test of such cases: the case and a scratch directory of
// its own.
template <typename Case>
class CaseTest : public ::testing::TestWithParam<Case> {
 protected:
  const Case& c = this->GetParam();
  TempDir dir;
};

// The name generator of INSTANTIATE_TEST_SUITE_P for such cases.
struct ByName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace e2e
