// The README's first command: the demo shows its rounds, reports and the
// final export.
#include <gtest/gtest.h>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

TEST(Demo, ShowsRoundsReportsAndTheFinalExport) {
  TempDir dir;
  const auto run = e2e::run(dir, {collector_binary(), "demo", "--rounds", "2", "--no-color"},
                            "demo.log", 30s, {"TMPDIR=" + dir.path()});
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ(2u, count_lines_with(run.output, "data id 101, unit 1 on tcp 127.0.0.1:"))
      << run.output;
  EXPECT_GE(count_lines_with(run.output, "AO report 0401001001 = "), 1u);
  EXPECT_GE(count_lines_with(run.output, "alarm: 0406007011 (Transformer 2 cable joint)"), 1u);
  EXPECT_EQ(1u, count_lines_with(run.output, "Final Json export (code 801) of data id 101"));
  EXPECT_EQ(2u, count_lines_with(run.output, "rvSize is 6"));
}

}  // namespace
}  // namespace e2e
