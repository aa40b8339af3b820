// A collector that cannot start says which device or key stops it, and
// exits with status 2 before polling anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

struct StartCase {
  const char* name;
  const char* config;
  const char* model_file;
  const char* message;
};

// ctest lists the cases by name rather than by their bytes.
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class Startup : public ::testing::TestWithParam<StartCase> {};

TEST_P(Startup, RefusesWithTheReason) {
  const StartCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("config.json"), c.config);
  if (*c.model_file != '\0') {
    mkdir(dir.file("ini").c_str(), 0755);
    write_file(dir.file("ini/701.ini"), c.model_file);
  }
  const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "1"});
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, c.message)) << run.output;
  EXPECT_EQ(0u, count_lines_with(run.output, "rvSize is")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Startup,
    ::testing::Values(
        StartCase{"MisspeltKey",
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1}, "interval": 3,
                                 "devices": [{"data_id": 701}]}]})",
                  "", "config.json: lines[0].interval: unknown key"},
        StartCase{"UnitTwiceOnALine",
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                 "devices": [{"data_id": 701}, {"data_id": 702}]}]})",
                  "", "lines[0].devices[1].unit: two devices on one line share unit 1"},
        StartCase{"EmptyHistoryPath",
                  R"({"history_db": "", "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                                   "devices": [{"data_id": 701}]}]})",
                  "", "config.json: history_db: must not be empty"},
        StartCase{"HistoryKeptNoDays",
                  R"({"history_keep_days": 0, "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                                        "devices": [{"data_id": 701}]}]})",
                  "", "config.json: history_keep_days: must be a positive number of days"},
        StartCase{"ModelFileTheDriverRefuses",
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                 "devices": [{"data_id": 701}]}]})",
                  "[X]\na = 1\n",
                  "data id 701 (unit 1, tcp 127.0.0.1:1): the driver refused its settings: No "
                  "such node (AI)"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
