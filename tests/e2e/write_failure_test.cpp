// A write whose request fails on the line is a failed write: no round is
// polled, none is abandoned.
#include <gtest/gtest.h>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

TEST(WriteFailure, IsLoggedAsAFailedWrite) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--hold", "--drop-every", "1"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(301, 1)})}));
  const auto run = run_collector(dir, {"write", "--config", "config.json", "--data-id", "301",
                                       "--register", "0x0105", "--value", "300"});
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, ": write 0x0105 = 300 failed: ")) << run.output;
  EXPECT_EQ(0u, count_lines_with(run.output, "round abandoned")) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, "(code 206): NOT confirmed: no write reply"))
      << run.output;
}

}  // namespace
}  // namespace e2e
