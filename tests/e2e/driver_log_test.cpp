// On a service the driver's diagnostic lines go to a file of their own,
// rotated by size, and the collector's own lines stay on standard output
// without the tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 101;

long file_size(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

class DriverLog : public ::testing::Test {
 protected:
  void SetUp() override {
    instrument_.emplace(dir, std::vector<std::string>{"--tcp", "127.0.0.1:0"});
    install_example_model(dir);
    write_json(
        dir.file("config.json"),
        collector_config({tcp_line(instrument_->port(), {device_config(kDataId, 1)}, 0.05)}));
  }
  TempDir dir;
  std::optional<Simulator> instrument_;
};

TEST_F(DriverLog, TakesTheDriversLinesAndRotatesAtItsSize) {
  const auto run =
      run_collector(dir, {"run", "--config", "config.json", "--rounds", "16", "--no-table",
                          "--driver-log", "driver.log", "--driver-log-kib", "4"});
  ASSERT_EQ(0, run.status) << run.output;

  // The collector's own lines, without the driver's or a table among them.
  EXPECT_GE(count_lines_with(run.output, "tmd-collector: data id 101 (unit 1, tcp"), 1u)
      << run.output;
  EXPECT_EQ(0u, count_lines_with(run.output, "before test ao")) << run.output;
  EXPECT_EQ(0u, count_lines_with(run.output, "data id 101, unit 1 on tcp")) << run.output;

  // A file past 4 KiB was moved aside whole, between rounds, and the
  // driver went on in a new one.
  const std::string rotated = read_file(dir.file("driver.log.1"));
  EXPECT_GE(rotated.size(), 4096u);
  ASSERT_FALSE(rotated.empty());
  EXPECT_EQ('\n', rotated.back());
  EXPECT_GE(count_lines_with(rotated, "before test ao"), 1u);
  EXPECT_GE(count_lines_with(read_file(dir.file("driver.log")), "before test ao"), 1u);
  EXPECT_LT(file_size(dir.file("driver.log")), 2 * 4096);
}

TEST_F(DriverLog, ThatCannotBeOpenedStopsTheRunNamingIt) {
  const auto run =
      e2e::run(dir,
               {"/bin/sh", "-c", "exec \"$@\" 2>stderr.log", "sh", collector_binary(), "run",
                "--config", "config.json", "--rounds", "1", "--driver-log", "missing/driver.log"},
               "collector.log");
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_EQ(
      "tmd-collector: driver log missing/driver.log: cannot open: No such file or directory\n",
      read_file(dir.file("stderr.log")));
  EXPECT_EQ(-1, file_size(dir.file("history.db")));
}

}  // namespace
}  // namespace e2e
