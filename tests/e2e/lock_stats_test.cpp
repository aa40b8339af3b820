// TMD_COLLECTOR_LOCK_STATS: at the end of a run the collector writes how
// long its host lock was held over the poll rounds, for the benchmarks; a
// file it cannot write fails the run.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <sstream>
#include <string>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr int kCycles = 3;
constexpr int kDevices = 2;
constexpr int kReadsPerRound = 16;

class LockStatistics : public ::testing::Test {
 protected:
  LockStatistics() : instrument(dir, {"--tcp", "127.0.0.1:0", "--unit", "1,2"}) {
    write_json(dir.file("config.json"),
               collector_config(
                   {tcp_line(instrument.port(), {device_config(501, 1), device_config(502, 2)})}));
  }

  Finished run_with(const std::string& statistics) {
    return run(dir,
               {collector_binary(), "run", "--config", "config.json", "--rounds",
                std::to_string(kCycles), "--no-color"},
               "collector.log", 30s, {"TMD_COLLECTOR_LOCK_STATS=" + statistics});
  }

  bool read_figures(const std::string& file, Json::Value& figures) const {
    std::istringstream text(read_file(dir.file(file)));
    return Json::parseFromStream(Json::CharReaderBuilder(), text, &figures, nullptr);
  }

  TempDir dir;
  Simulator instrument;
};

TEST_F(LockStatistics, CoverEveryCallIntoTheDevicesWithinTheRun) {
  const auto started = std::chrono::steady_clock::now();
  const auto finished = run_with("lock.json");
  const double run_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(0, finished.status) << finished.output;

  Json::Value figures;
  ASSERT_TRUE(read_figures("lock.json", figures));
  EXPECT_EQ(kCycles * kDevices, figures["completed_rounds"].asInt());
  // Each reply is handed to the driver holding the lock.
  EXPECT_GE(figures["holds"].asUInt64(),
            static_cast<Json::UInt64>(kCycles * kDevices * kReadsPerRound));
  EXPECT_GT(figures["held_us"].asDouble(), 0);
  EXPECT_LT(figures["held_us"].asDouble(), run_us);
  // One line: no other thread ever held it.
  EXPECT_EQ(0u, figures["contended_holds"].asUInt64());
  EXPECT_EQ(0, figures["waited_us"].asDouble());
}

// Each line's rounds count, on its own thread; a round whose unit does
// not answer is no completed one.
TEST_F(LockStatistics, CountTheCompletedRoundsOfEveryLine) {
  Simulator second(dir, {"--tcp", "127.0.0.1:0"}, "second.log");
  constexpr int kUnanswered = 9;
  write_json(dir.file("config.json"),
             collector_config(
                 {tcp_line(instrument.port(), {device_config(501, 1), device_config(502, 2)}),
                  tcp_line(second.port(), {device_config(503, 1), device_config(504, kUnanswered)},
                           0.2, 100)}));
  const auto finished = run_with("lock.json");
  ASSERT_EQ(0, finished.status) << finished.output;

  Json::Value figures;
  ASSERT_TRUE(read_figures("lock.json", figures));
  EXPECT_EQ(kCycles * 3, figures["completed_rounds"].asInt()) << finished.output;
}

TEST_F(LockStatistics, AFileThatCannotBeWrittenFailsTheRun) {
  const auto finished = run_with("missing/lock.json");
  EXPECT_EQ(1, finished.status) << finished.output;
  EXPECT_EQ(1u,
            count_lines_with(finished.output,
                             "tmd-collector: lock statistics missing/lock.json: No such file or "
                             "directory"))
      << finished.output;
}

}  // namespace
}  // namespace e2e
