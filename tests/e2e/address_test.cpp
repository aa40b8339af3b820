// Host names are resolved by the simulator itself: a name that does not
// resolve is reported as such, a start that the simulator refuses. Nothing
// leaves loopback: the name that does not resolve lies under .invalid
// (RFC 6761).
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

TEST(UnresolvableHost, TheSimulatorRefusesToStart) {
  TempDir dir;
  const auto run =
      e2e::run(dir, {simulator_binary(), "--tcp", "name.invalid:0"}, "simulator.log", 10s);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, "tmd-simulator: cannot resolve name.invalid: "))
      << run.output;
  EXPECT_EQ(0u, count_lines_with(run.output, "serving")) << run.output;
}

}  // namespace
}  // namespace e2e
